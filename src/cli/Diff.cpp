#include "Commands.h"

#include "CommandSupport.h"
#include "Output.h"

#include "BackupFormat.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace cli;

namespace {

struct TChange {
    int32_t rowA, rowB;
    int64_t firstDifference;
    int64_t differing;
};

// Positions whose bytes differ, a byte present on one side only counting too.
bool compareData(const TVariableRecord& a, const TVariableRecord& b, int64_t& first, int64_t& differing)
{
    // Most variables of two related backups are equal: settle those in place.
    if (a.Size == b.Size && a.Data.allocated() >= static_cast<std::size_t>(a.Size) &&
        b.Data.allocated() >= static_cast<std::size_t>(b.Size) &&
        (a.Size == 0 ||
         std::memcmp(a.Data.allocatedBytes(), b.Data.allocatedBytes(), static_cast<std::size_t>(a.Size)) == 0)) {
        first = -1;
        differing = 0;
        return false;
    }
    uint8_t da[MaxVariableData], db[MaxVariableData];
    a.Data.copyTo(da, static_cast<std::size_t>(a.Size));
    b.Data.copyTo(db, static_cast<std::size_t>(b.Size));
    const int32_t common = std::min(a.Size, b.Size);
    first = -1;
    differing = std::abs(a.Size - b.Size);
    if (std::memcmp(da, db, static_cast<std::size_t>(common)) != 0) {
        for (int32_t i = 0; i < common; ++i)
            if (da[i] != db[i]) {
                if (first < 0)
                    first = i;
                ++differing;
            }
    }
    if (first < 0 && a.Size != b.Size)
        first = common;
    return differing != 0;
}

std::vector<uint64_t> sortedKeys(const TWorkingCopy& wc)
{
    std::vector<uint64_t> keys(static_cast<std::size_t>(wc.Rows()));
    for (int32_t i = 0; i < wc.Rows(); ++i)
        keys[static_cast<std::size_t>(i)] = uint64_t{KeyOf(wc.RowRecord(i))} << 32 | static_cast<uint32_t>(i);
    // Keys are 24 bits and unique: three byte-wide counting passes beat a
    // comparison sort on a million rows.
    std::vector<uint64_t> other(keys.size());
    for (int shift = 32; shift < 56; shift += 8) {
        std::size_t counts[257] = {};
        for (uint64_t k : keys)
            ++counts[((k >> shift) & 0xFF) + 1];
        for (int d = 0; d < 256; ++d)
            counts[d + 1] += counts[d];
        for (uint64_t k : keys)
            other[counts[(k >> shift) & 0xFF]++] = k;
        keys.swap(other);
    }
    return keys;
}

} // namespace

int DiffCommand(const std::string& a, const std::string& b, bool asJson)
{
    const auto wa = load(a);
    if (!wa->LoadError().empty())
        throw CommandError(a + ": " + loadProblem(*wa) +
                           "; cannot compare a damaged backup (gdfs check shows what is readable)");
    const auto wb = load(b);
    if (!wb->LoadError().empty())
        throw CommandError(b + ": " + loadProblem(*wb) +
                           "; cannot compare a damaged backup (gdfs check shows what is readable)");

    const std::vector<uint64_t> ka = sortedKeys(*wa), kb = sortedKeys(*wb);
    std::vector<int32_t> onlyA, onlyB;
    std::vector<TChange> changed;
    std::vector<int32_t> rowInB(ka.size(), -1);
    std::size_t i = 0, j = 0;
    while (i < ka.size() || j < kb.size()) {
        const uint64_t keyA = i < ka.size() ? ka[i] >> 32 : UINT64_MAX;
        const uint64_t keyB = j < kb.size() ? kb[j] >> 32 : UINT64_MAX;
        if (keyA < keyB) {
            onlyA.push_back(static_cast<int32_t>(ka[i++] & 0xFFFFFFFF));
        } else if (keyB < keyA) {
            onlyB.push_back(static_cast<int32_t>(kb[j++] & 0xFFFFFFFF));
        } else {
            const auto ra = static_cast<int32_t>(ka[i++] & 0xFFFFFFFF);
            const auto rb = static_cast<int32_t>(kb[j++] & 0xFFFFFFFF);
            rowInB[static_cast<std::size_t>(ra)] = rb;
        }
    }
    // In list order, so the data of both files is read front to back.
    for (std::size_t ra = 0; ra < rowInB.size(); ++ra) {
        const int32_t rb = rowInB[ra];
        if (rb < 0)
            continue;
        TChange c{static_cast<int32_t>(ra), rb, -1, 0};
        if (compareData(wa->RowRecord(c.rowA), wb->RowRecord(rb), c.firstDifference, c.differing))
            changed.push_back(c);
    }
    std::sort(onlyA.begin(), onlyA.end());
    std::sort(onlyB.begin(), onlyB.end());
    // The variables both hold must come in the same relative order.
    bool orderDiffers = false;
    int32_t lastB = -1;
    for (int32_t rb : rowInB) {
        if (rb < 0)
            continue;
        if (rb < lastB) {
            orderDiffers = true;
            break;
        }
        lastB = rb;
    }

    std::string text;
    auto flushSome = [&] {
        if (text.size() > (1 << 20)) {
            emit(text);
            text.clear();
        }
    };
    if (asJson) {
        auto side = [&](const char* name, const std::vector<int32_t>& rows, const TWorkingCopy& wc) {
            text += std::string("\"") + name + "\": [";
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const int32_t rec = wc.Order()[static_cast<std::size_t>(rows[k])];
                const TVariableRecord& r = wc.Table()[rec];
                text += k == 0 ? "\n" : ",\n";
                text += "{\"block\": " + std::to_string(r.Block) + ", \"unit\": " + std::to_string(unitOf(r)) +
                        ", \"size\": " + std::to_string(r.Size) + ", \"record\": " + std::to_string(rec) + "}";
                flushSome();
            }
            text += rows.empty() ? "]" : "\n]";
        };
        text = "{";
        side("only_a", onlyA, *wa);
        text += ", ";
        side("only_b", onlyB, *wb);
        text += ", \"changed\": [";
        for (std::size_t k = 0; k < changed.size(); ++k) {
            const TChange& c = changed[k];
            const TVariableRecord& ra = wa->RowRecord(c.rowA);
            const TVariableRecord& rb = wb->RowRecord(c.rowB);
            text += k == 0 ? "\n" : ",\n";
            text += "{\"block\": " + std::to_string(ra.Block) + ", \"unit\": " + std::to_string(unitOf(ra)) +
                    ", \"size_a\": " + std::to_string(ra.Size) + ", \"size_b\": " + std::to_string(rb.Size) +
                    ", \"record_a\": " + std::to_string(wa->Order()[static_cast<std::size_t>(c.rowA)]) +
                    ", \"record_b\": " + std::to_string(wb->Order()[static_cast<std::size_t>(c.rowB)]) +
                    ", \"first_difference\": " + std::to_string(c.firstDifference) +
                    ", \"differing_bytes\": " + std::to_string(c.differing) + "}";
            flushSome();
        }
        text += changed.empty() ? "]" : "\n]";
        text += std::string(", \"order_differs\": ") + (orderDiffers ? "true" : "false") + "}\n";
    } else {
        auto sideText = [&](const std::string& name, const std::vector<int32_t>& rows, const TWorkingCopy& wc) {
            for (int32_t row : rows) {
                const TVariableRecord& r = wc.RowRecord(row);
                text += "only in " + name + ": " + varOf(r) + " (";
                appendHexText(text, static_cast<uint64_t>(r.Size));
                text += " bytes)\n";
                flushSome();
            }
        };
        sideText(a, onlyA, *wa);
        sideText(b, onlyB, *wb);
        for (const TChange& c : changed) {
            const TVariableRecord& ra = wa->RowRecord(c.rowA);
            const TVariableRecord& rb = wb->RowRecord(c.rowB);
            text += "changed: " + varOf(ra) + ": ";
            appendHexText(text, static_cast<uint64_t>(ra.Size));
            if (ra.Size != rb.Size) {
                text += " -> ";
                appendHexText(text, static_cast<uint64_t>(rb.Size));
            }
            text += " bytes, first difference at ";
            appendHexText(text, static_cast<uint64_t>(c.firstDifference));
            text += ", " + std::to_string(c.differing) + (c.differing == 1 ? " byte differs\n" : " bytes differ\n");
            flushSome();
        }
        if (orderDiffers)
            text += "the variables both hold are listed in a different order\n";
    }
    emit(text);
    const bool same = onlyA.empty() && onlyB.empty() && changed.empty() && !orderDiffers;
    return same ? ExitOk : ExitDiffers;
}
