// Saving a whole backup; reading and writing files is the platform's part.
#pragma once

#include "BackupFormat.h"
#include "Platform.h"
#include "SavePolicy.h"
#include "VariableTable.h"

#include <cstdint>
#include <span>
#include <string>

// The backup TBackupWriter makes, written by WriteFileSafely as it is made.
void SaveBackup(const std::string& path, const TVariableTable& table, std::span<const int32_t> order);
void SaveBackup(const std::string& path, TBackupWriter& writer);
