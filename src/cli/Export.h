// How export gets its folder onto disk: the one choice, shared with its tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether an export of `files` files (variables and the manifest) flushes
// the whole file system rather than each of its own files, given what the
// system holds unwritten (-1: it does not say).
bool ExportFlushesFileSystem(std::size_t files, int64_t unwritten);
