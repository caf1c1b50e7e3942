#include "BackupFile.h"

#include "BackupFormat.h"

#include <new>

void SaveBackup(const std::string& path, const TVariableTable& table, std::span<const int32_t> order)
{
    std::vector<uint8_t> bytes;
    try {
        WriteBackup(table, order, bytes);
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    WriteFileSafely(path, bytes);
}
