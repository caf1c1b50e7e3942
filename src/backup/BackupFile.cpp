/*
 * Saves a backup by wrapping a TBackupWriter as a TByteSource, so WriteFileSafely writes the file
 * piece by piece as the writer makes it.
 */
#include "BackupFile.h"

#include "BackupFormat.h"

namespace {

// Any piece the source is given holds at least MinPiece bytes, so it always fits the largest
// record next() needs room for.
static_assert(TBackupWriter::MaxPiece <= TByteSource::MinPiece);

// The backup made as the save writes it.
class TBackupSource : public TByteSource {
public:
    explicit TBackupSource(TBackupWriter& w) : w_(w) {}
    std::size_t next(std::span<uint8_t> into) override { return w_.next(into); }
    // The record count, known only after the last piece, for the file's first bytes.
    std::span<const uint8_t> head() const override { return w_.head(); }

private:
    TBackupWriter& w_;
};

} // namespace

void SaveBackup(const std::string& path, const TVariableTable& table, std::span<const int32_t> order)
{
    TBackupWriter w(table, order);
    SaveBackup(path, w);
}

void SaveBackup(const std::string& path, TBackupWriter& writer)
{
    TBackupSource source(writer);
    WriteFileSafely(path, source);
}
