#include "Loss.h"

#include "Commands.h"
#include "Output.h"

#include <algorithm>
#include <cstring>

using namespace cli;

namespace {

constexpr std::size_t ShownRecords = 3;

bool sameBytes(const TVariableRecord& a, const TVariableRecord& b)
{
    if (a.Size != b.Size)
        return false;
    uint8_t da[MaxVariableData], db[MaxVariableData];
    a.Data.copyTo(da, static_cast<std::size_t>(a.Size));
    b.Data.copyTo(db, static_cast<std::size_t>(b.Size));
    return std::memcmp(da, db, static_cast<std::size_t>(a.Size)) == 0;
}

// "record 5" or "records 5, 6, 9 ..." for the first few.
std::string recordList(const std::vector<int32_t>& records)
{
    std::string s = records.size() == 1 ? "record " : "records ";
    for (std::size_t i = 0; i < records.size() && i < ShownRecords; ++i)
        s += (i ? ", " : "") + std::to_string(records[i]);
    if (records.size() > ShownRecords)
        s += ", ...";
    return s;
}

std::string counted(std::size_t n, const std::string& one, const std::string& many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void join(std::string& s, const std::string& part)
{
    s += (s.empty() ? "" : ", ") + part;
}

} // namespace

TSaveLoss FindSaveLoss(const TWorkingCopy& wc, std::span<const int32_t> asked)
{
    TSaveLoss loss;
    auto isAsked = [&](int32_t r) { return std::find(asked.begin(), asked.end(), r) != asked.end(); };
    const TVariableTable& t = wc.Table();
    const auto& dropped = wc.DroppedRecords();
    for (std::size_t k = 0; k < dropped.size(); ++k) {
        const int32_t d = dropped[k];
        if (isAsked(d))
            continue;
        if (sameBytes(t[d], t[wc.DuplicateOf(d)]) && wc.StoredLength(d) == wc.StoredLength(wc.DuplicateOf(d)))
            loss.sameDuplicates.push_back(d);
        else
            loss.duplicates.push_back(d);
    }
    for (int32_t r : wc.OverlongRecords()) {
        // A dropped duplicate is lost whole, counted above.
        if (isAsked(r) || wc.DuplicateOf(r) >= 0)
            continue;
        loss.overlong.push_back(r);
        loss.overlongBytes += wc.StoredLength(r) - MaxVariableData;
    }
    for (int32_t r : wc.Order())
        if (t[r].Size == 0 && !isAsked(r))
            loss.empty.push_back(r);
    if (wc.LoadError().empty() && wc.EndOfRecords() < wc.FileSize()) {
        loss.trailingAt = wc.EndOfRecords();
        loss.trailingBytes = wc.FileSize() - wc.EndOfRecords();
        loss.uncountedRecords = wc.UncountedRecords();
    }
    return loss;
}

std::string DescribeLoss(const TSaveLoss& loss)
{
    std::string s;
    if (!loss.duplicates.empty())
        join(s, counted(loss.duplicates.size(), "duplicate", "duplicates") + " with bytes of " +
                    (loss.duplicates.size() == 1 ? "its" : "their") + " own (" + recordList(loss.duplicates) + ")");
    if (!loss.overlong.empty())
        join(s, counted(static_cast<std::size_t>(loss.overlongBytes), "byte", "bytes") + " past 8192 in " +
                    counted(loss.overlong.size(), "over-long record", "over-long records") + " (" +
                    recordList(loss.overlong) + ")");
    if (loss.uncountedRecords > 0) {
        std::string at;
        appendHexText(at, loss.trailingAt);
        join(s, counted(static_cast<std::size_t>(loss.uncountedRecords), "record", "records") +
                    " after the header's count (" + counted(loss.trailingBytes, "byte", "bytes") + " from " + at +
                    ")");
    } else if (loss.trailingBytes > 0) {
        std::string at;
        appendHexText(at, loss.trailingAt);
        join(s, counted(loss.trailingBytes, "byte", "bytes") + " after the last record (from " + at + ")");
    }
    return s;
}

std::string DescribeLeftOut(const TSaveLoss& loss)
{
    std::string s;
    if (!loss.empty.empty())
        join(s, counted(loss.empty.size(), "empty variable", "empty variables") + " (" + recordList(loss.empty) +
                    ")");
    if (!loss.sameDuplicates.empty())
        join(s, counted(loss.sameDuplicates.size(), "duplicate", "duplicates") + " equal to the listed " +
                    (loss.sameDuplicates.size() == 1 ? "variable" : "variables") + " (" +
                    recordList(loss.sameDuplicates) + ")");
    return s;
}

std::string GuardSaveLoss(const std::string& file, const TSaveLoss& loss, bool allowLoss)
{
    const std::string lost = DescribeLoss(loss);
    if (!lost.empty() && !allowLoss)
        throw CommandError(file + ": a save would lose what the edit does not touch: " + lost +
                           ". Nothing was written; gdfs check " + commandWord(file) +
                           " lists it, and --allow-loss saves anyway");
    std::string note = lost.empty() ? "" : "left out, as allowed: " + lost;
    if (const std::string out = DescribeLeftOut(loss); !out.empty())
        note += (note.empty() ? "left out, losing nothing: " : "; also left out: ") + out;
    return note;
}
