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

// Writes `bytes` to a temporary file beside the target, flushes it to disk
// and renames it over the target, so a failure at any point leaves the old
// file exactly as it was. Keeps an existing target's permissions; a symbolic
// link is followed and the file it points to replaced. Throws BackupError
// "Cannot create file "<full path>". <reason>" or "Cannot write file ...".
void WriteFileSafely(const std::string& path, std::span<const uint8_t> bytes);

// WriteBackup into memory, then WriteFileSafely.
void SaveBackup(const std::string& path, const TVariableTable& table, std::span<const int32_t> order);
