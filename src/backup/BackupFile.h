// Whole-file reading and crash-safe writing of backup files.
#pragma once

#include "BulkAllocator.h"
#include "VariableTable.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The absolute, lexically normal form of a path as messages show it; empty
// for an empty path.
std::string FullPath(const std::string& path);

using TFileBytes = TBulkBytes;

// Reads a whole file into memory. Throws BackupError
// "Cannot open file "<full path>". <reason>" or "Cannot read file ...".
TFileBytes ReadWholeFile(const std::string& path);

// Writes `bytes` to `path` so that a failure never leaves a half-written
// file behind, and keeps what protects the file. A symbolic link is followed
// to the file it names.
// - An existing file the user may not write is refused, left untouched.
// - A new file, or one of the user's own with one link whose folder takes a
//   new file, is written to a temporary file beside it, flushed and renamed
//   over it (mode and group carried over).
// - Any other file (someone else's, hard-linked, in a closed folder) is
//   rewritten in place, with its new size reserved first.
// Throws BackupError "Cannot create file "<full path>". <reason>" or
// "Cannot write file ...".
void WriteFileSafely(const std::string& path, std::span<const uint8_t> bytes);

// WriteBackup into memory, then WriteFileSafely.
void SaveBackup(const std::string& path, const TVariableTable& table, std::span<const int32_t> order);
