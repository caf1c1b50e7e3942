#include "FormLogic.h"

#include "BackupFile.h"
#include "BackupFormat.h"
#include "Codec.h"
#include "FormTexts.h"
#include "Platform.h"
#include "Recovery.h"
#include "SaveLoss.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace {

// Rows go to the face in batches: a call per row would cost more than the
// row on a load of 16 million.
constexpr std::size_t RowBatch = 64;

// A save of this file was interrupted earlier and its old contents still
// wait in a copy: say so, once per copy, before anything else happens to it.
void noteRecoveries(const std::string& path, TFormFace& face)
{
    const std::string text = FormTexts::PendingRecoveries(PendingRecoveries(path));
    if (!text.empty())
        face.Tell(TFormFace::TBox::Warning, text);
}

// The records of a batch the face did not list, being repeats of a listed
// block and unit: the rows it appended are the batch's others, in order.
void noteDropped(std::span<const TNumberRow> batch, int32_t firstRow, int32_t appended, TFormFace& face,
                 std::vector<int32_t>& dropped)
{
    int32_t row = 0;
    for (const TNumberRow& r : batch) {
        const auto record = static_cast<int32_t>(r.record);
        if (row < appended && face.RowNumber(firstRow + row, TRowNumber::Record) == record)
            ++row;
        else
            dropped.push_back(record);
    }
}

// Once per load: what a save of the list would not write back.
void tellLoss(const std::string& path, const TVariableTable& table, const TFileShape& shape,
              const std::vector<int32_t>& dropped, TFormFace& face)
{
    const std::vector<int32_t> of = FirstOfEach(table, dropped);
    const TSaveLoss loss = FindSaveLoss(TLoadFacts{table, shape, dropped, of, {}, false});
    if (!loss.Lossy())
        return;
    const auto names = [&table](const std::vector<int32_t>& records) {
        std::string s;
        for (std::size_t i = 0; i < records.size() && i < ShownRecords; ++i) {
            const TVariableRecord& r = table[records[i]];
            const int32_t unit = (r.UnitHi & 0xFF) << 8 | (r.UnitLo & 0xFF);
            s += (i ? ", " : "") + FormTexts::LossRecord(r.Block, unit, records[i]);
        }
        return records.size() > ShownRecords ? s + ", ..." : s;
    };
    face.Tell(TFormFace::TBox::Warning, FormTexts::LoadLoss(os::SaveTarget(path), LossParts(loss, names)));
}

TNumberRow numberRow(const TVariableRecord& r, int32_t size, int32_t record)
{
    return {static_cast<uint8_t>(r.Block), static_cast<uint16_t>((r.UnitHi & 0xFF) << 8 | (r.UnitLo & 0xFF)),
            static_cast<uint32_t>(size), static_cast<uint32_t>(record)};
}

} // namespace

void TFormLogic::Process(const std::string& path, TFormFace& face)
{
    {
        // An emptied list reports its selection gone; Select then copies no bytes.
        resetting_ = true;
        struct Reset {
            bool& on;
            ~Reset() { on = false; }
        } reset{resetting_};
        table_.clear();
        face.Empty();
    }
    face.LoadStarting();

    noteRecoveries(path, face);
    // As it was before the read: a change made while it is read counts as a change.
    const TFileStamp stamp = StampOf(path);
    // A save rewriting it in place is given a moment, not the window.
    TFileBytes bytes = ReadFileSafely(path, TPipeWait::RefuseIdle, std::chrono::seconds(1));
    if (stamp.known)
        known_[os::SaveTarget(path)] = stamp;

    // Read before the reader takes the buffer over: what a save of the list
    // would not write back is judged against the file as it is.
    const TFileShape shape = SurveyFile(std::span<const uint8_t>(bytes.data(), bytes.size()));
    std::vector<int32_t> dropped; // records left without a row

    std::vector<TNumberRow> rows;
    rows.reserve(RowBatch);
    int32_t read = 0;
    const auto addRows = [&] {
        if (rows.empty())
            return;
        const int32_t before = face.Rows();
        face.AppendRows(rows);
        const int32_t appended = face.Rows() - before;
        if (appended < static_cast<int32_t>(rows.size()))
            noteDropped(rows, before, appended, face, dropped);
        rows.clear();
        face.LoadRead(read);
    };
    TReadProgress progress;
    // The table holds only the records the file really has.
    bool counted = false; // past the header: a fault now is damage in the records
    progress.OnCount = [&](int32_t count) {
        counted = true;
        face.LoadCounted(count, table_.length());
    };
    progress.OnRecord = [&](int32_t i, int32_t record, int32_t size) {
        read = i;
        rows.push_back(numberRow(table_[record], size, record));
        if (rows.size() == RowBatch)
            addRows();
    };
    try {
        ReadBackup(std::move(bytes), table_, progress);
    } catch (const BackupError& e) {
        // The records read before damage keep their rows, and the message says so.
        addRows();
        if (!counted)
            throw;
        throw BackupError(FormTexts::DamagedLoad(e.what(), read, face.Rows()));
    } catch (...) {
        addRows();
        throw;
    }
    addRows();
    face.LoadEnded();
    tellLoss(path, table_, shape, dropped, face);
}

void TFormLogic::Select(int32_t row, TFormFace& face)
{
    face.SizeBytes(0);
    const int32_t record = face.RowNumber(row, TRowNumber::Record);
    const int32_t n = face.RowNumber(row, TRowNumber::Size);
    face.SizeBytes(n);
    // The table was just emptied.
    if (resetting_)
        return;
    const TVariableRecord& r = table_[record];
    if (n > MaxVariableData)
        throw RangeError();
    uint8_t buf[MaxVariableData];
    r.Data.copyTo(buf, static_cast<std::size_t>(n));
    face.ShowBytes(buf, n);
}

void TFormLogic::Store(TFormFace& face)
{
    const int32_t row = face.SelectedRow();
    if (row < 0)
        return;
    TVariableRecord& r = table_[face.RowNumber(row, TRowNumber::Record)];
    uint8_t buf[MaxVariableData];
    const int32_t n = face.ShownBytes(buf, MaxVariableData);
    StoreVariable(r, std::span<const uint8_t>(buf, static_cast<std::size_t>(n)));
    face.SetRowSize(row, r.Size);
    if (const int64_t shown = face.ShownSize(); shown > MaxVariableData)
        face.Tell(TFormFace::TBox::Warning, FormTexts::StoreCut(shown - MaxVariableData));
}

void TFormLogic::Add(std::u16string_view block, std::u16string_view unit, TFormFace& face)
{
    // The record is taken before the texts are read; one typed wrong stays
    // without a row, and a save leaves it out.
    const int32_t R = table_.growByOne();
    TVariableRecord& r = table_[R];
    const std::optional<int32_t> b = ParseHex(block);
    const std::optional<int32_t> lo = b ? ParseHex(unit.substr(std::min<std::size_t>(2, unit.size()), 2)) : std::nullopt;
    const std::optional<int32_t> hi = lo ? ParseHex(unit.substr(0, 2)) : std::nullopt;
    if (b)
        r.Block = *b;
    if (lo)
        r.UnitLo = *lo;
    if (!hi) {
        face.Tell(TFormFace::TBox::Plain, std::string(FormTexts::GrowUp));
        return;
    }
    r.UnitHi = *hi;
    r.Size = 0;

    const int32_t P = AddPositionAmong(
        face.Rows(),
        [&](int32_t i) -> const TVariableRecord& { return table_[face.RowNumber(i, TRowNumber::Record)]; },
        r.UnitHi, r.UnitLo);
    if (!face.Listed(KeyOf(r)))
        face.InsertRow(P, numberRow(r, 0, R));
    // An already listed block and unit selects the row where it would go.
    if (P < face.Rows())
        face.SelectRow(P);
}

void TFormLogic::Save(const std::string& path, TFormFace& face)
{
    // Each row's record, read from the list a batch at a time as the file
    // is written: no copy of 16 million of them.
    TBackupWriter writer(
        table_,
        [&face](std::size_t first, std::span<int32_t> into) {
            for (std::size_t i = 0; i < into.size(); ++i)
                into[i] = face.RowNumber(static_cast<int32_t>(first + i), TRowNumber::Record);
        },
        static_cast<std::size_t>(face.Rows()));
    for (;;) {
        if (!mayOverwrite(path, face))
            return;
        // Never waits: another save running says so at once.
        const TSaveLock lock = TSaveLock::Take(path, std::chrono::milliseconds(0));
        if (const auto it = known_.find(os::SaveTarget(path)); it != known_.end() && StampOf(path) != it->second)
            continue; // changed again while the question was open: ask again, holding nothing
        SaveBackup(path, writer);
        known_[os::SaveTarget(path)] = StampOf(path);
        break;
    }
    noteRecoveries(path, face);
}

bool TFormLogic::mayOverwrite(const std::string& path, TFormFace& face)
{
    const auto it = known_.find(os::SaveTarget(path));
    if (it == known_.end())
        return true;
    const TFileStamp now = StampOf(path);
    if (now == it->second)
        return true;
    // No lock is held while the question is open.
    if (!face.Ask(FormTexts::ChangedOnDisk(os::SaveTarget(path))))
        return false;
    // Asked about this version of it: the next Save asks only if it changes again.
    it->second = now;
    return true;
}

TStatusLine TFormLogic::Status(int64_t selStart, int64_t selEnd, int64_t selCount)
{
    const std::string start = HexText(static_cast<uint64_t>(selStart));
    return {{FormTexts::Offset, start},
            {FormTexts::Length, HexText(static_cast<uint64_t>(selCount))},
            {FormTexts::Selection, start + " - " + HexText(static_cast<uint64_t>(selEnd))}};
}

std::optional<int32_t> TFormLogic::ParseHex(std::u16string_view text)
{
    uint64_t v = 0;
    if (text.size() > 8 || !ParseHexDigits(text, v))
        return std::nullopt;
    return static_cast<int32_t>(v);
}
