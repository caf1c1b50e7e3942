// libFuzzer target: any bytes at all must either load or fail with a
// BackupError, never read outside the buffer, and a successful load must
// survive a write and a second read unchanged. Handing the buffer over to the
// table must give exactly what reading borrowed bytes gives.
#include "BackupFormat.h"

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool sameRecord(const TVariableRecord& a, const TVariableRecord& b)
{
    if (a.Block != b.Block || a.UnitHi != b.UnitHi || a.UnitLo != b.UnitLo || a.Size != b.Size)
        return false;
    std::vector<uint8_t> da(static_cast<std::size_t>(a.Size)), db(da.size());
    a.Data.copyTo(da.data(), da.size());
    b.Data.copyTo(db.data(), db.size());
    return da == db;
}

bool sameTable(const TVariableTable& a, const TVariableTable& b)
{
    if (a.length() != b.length())
        return false;
    for (int32_t i = 0; i < a.length(); ++i)
        if (!sameRecord(a[i], b[i]))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    TVariableTable table;
    int32_t counted = -1;
    int32_t calls = 0;
    std::size_t consumed = BackupHeaderSize;
    TReadProgress progress;
    progress.OnCount = [&](int32_t n) {
        check(counted == -1 && calls == 0);
        counted = n;
    };
    progress.OnRecord = [&](int32_t i, int32_t index, int32_t recordSize) {
        ++calls;
        check(i == calls && index == i - 1);
        check(recordSize >= 0 && recordSize <= MaxVariableData);
        check(table[index].Size == recordSize);
        // Sizes below 8192 are exact, so the position of the next record is known.
        consumed += RecordHeadSize + static_cast<std::size_t>(recordSize);
    };

    TVariableTable handed;
    std::string handedError = "(none)";
    try {
        ReadBackup(TBulkBytes(data, data + size), handed);
    } catch (const BackupError& e) {
        handedError = e.what();
    }

    try {
        ReadBackup(bytes, table, progress);
    } catch (const BackupError& e) {
        // Whatever was reported stays, and nothing more.
        check(table.length() == calls);
        check(handedError == e.what() && sameTable(table, handed));
        return 0;
    }
    check(handedError == "(none)" && sameTable(table, handed));
    check(counted >= 0 && calls == counted && table.length() == counted);

    std::vector<int32_t> order(static_cast<std::size_t>(table.length()));
    std::iota(order.begin(), order.end(), 0);
    std::vector<uint8_t> written;
    WriteBackup(table, order, written);

    TVariableTable again;
    ReadBackup(written, again);
    int32_t k = 0;
    bool anyEmpty = false;
    bool anyCut = false;
    for (int32_t i = 0; i < table.length(); ++i) {
        if (table[i].Size == 0) {
            anyEmpty = true;
            continue;
        }
        anyCut = anyCut || table[i].Size == MaxVariableData;
        check(k < again.length() && sameRecord(table[i], again[k]));
        ++k;
    }
    check(k == again.length());

    // Nothing left out, nothing cut (a full-size record may have been) and
    // nothing trailing: the write reproduces the input exactly.
    if (!anyEmpty && !anyCut && consumed == size)
        check(written.size() == size && std::memcmp(written.data(), data, size) == 0);
    return 0;
}
