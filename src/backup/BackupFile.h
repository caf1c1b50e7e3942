// Saving a whole backup; reading and writing files is the platform's part.
#pragma once

#include "Platform.h"
#include "SavePolicy.h"
#include "VariableTable.h"

#include <cstdint>
#include <span>
#include <string>

// WriteBackup into memory, then WriteFileSafely.
void SaveBackup(const std::string& path, const TVariableTable& table, std::span<const int32_t> order);
