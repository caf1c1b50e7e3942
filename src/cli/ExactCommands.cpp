/*
 * Implements --exact for set, add, remove and patch apply by editing the file's own bytes through
 * TExactEdit. Each command takes the save lock, loads the file (mapped when edited in place,
 * otherwise read whole) and refuses a damaged one. It then finds its record, makes the change and
 * hands the result to saveExact. saveExact writes the whole result to the output or, in place,
 * passes the old and new sizes, byte runs and bytes to WriteExactEditSafely. ExactEditError from
 * an edit becomes a CommandError naming the variable and the file.
 */
#include "ExactCommands.h"

#include "Args.h"
#include "CommandSupport.h"
#include "ExactEdit.h"
#include "Names.h"
#include "Output.h"
#include "SavePolicy.h"
#include "WorkingCopy.h"

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace cli {

const char* const ExactRemark =
    "With --exact the edit is made on the file's own bytes: only the bytes it names change, and everything else "
    "stays byte for byte (empty variables, duplicates, over-long records, records past the header's count, bytes "
    "after the last record, the order of records), so nothing is lost and --allow-loss is not needed. An exact "
    "edit that keeps the file's length writes only the changed bytes, in place. Use --exact for a fleet of devices "
    "and for edits you may undo; without it the file is saved as the window saves it, in its normalised form.";

void addExact(CLI::App& cmd, TOutput& o)
{
    cmd.add_flag("--exact", o.exact, "change only the bytes the edit names, nothing else");
}

namespace {

// FILE's bytes and their records, read under the edit's save lock.
struct TExactFile {
    // Holds the whole file only when it was read rather than mapped.
    TFileBytes bytes;
    TMappedFile mapped;
    std::unique_ptr<TExactEdit> edit;
    std::span<const uint8_t> all() const
    {
        // The mapping is preferred; otherwise the bytes read into memory are used.
        return mapped.valid() ? mapped.bytes() : std::span<const uint8_t>(bytes.data(), bytes.size());
    }
};

// An edit in place holds the file's save lock, so no save is rewriting it:
// it is mapped, and only the record heads and the edited data are read,
// not the whole of a big file.
TExactFile loadExact(const std::string& file, bool inPlace)
{
    TExactFile f;
    // Standard input cannot be mapped, and a copy to another output reads the file whole.
    if (inPlace && file != StdStream) {
        NoteRecoveries(file);
        f.mapped = TMappedFile::Map(file);
    }
    // Mapping can still fail in place, and then the file is read whole instead.
    if (f.mapped.valid()) {
        const TMappedFile& m = f.mapped;
        // The editor is given a reader that fetches ranges straight from the mapping, so only what
        // it asks for is touched.
        f.edit = std::make_unique<TExactEdit>(
            f.all(), [&m](std::size_t offset, uint8_t* into, std::size_t n) { return m.Read(offset, into, n); });
    } else {
        f.bytes = readInput(file);
        f.edit = std::make_unique<TExactEdit>(f.all());
    }
    if (f.edit->Damaged()) {
        // The window's load says what and where.
        TWorkingCopy wc;
        // The working copy's load is used only to word the refusal.
        wc.Load(f.all());
        refuseDamaged(file, wc);
        // This is reached only if refuseDamaged did not throw.
        throw CommandError(file + ": the records the header counts cannot be read; refusing to edit it");
    }
    return f;
}

void saveExact(const TExactEdit& e, const std::string& file, const std::string& output, bool inPlace)
{
    if (!inPlace) {
        // Not in place, the whole result goes to the output, which may be stdout.
        writeOutput(output, e.Bytes());
        return;
    }
    refuseReadOnly(file);
    // The runs and the whole bytes are passed as callbacks, so each is built only if it is called.
    WriteExactEditSafely(
        file, e.OldSize(), e.NewSize(), [&] { return e.Runs(); }, [&] { return e.Bytes(); });
    NoteRecoveries(file);
}

std::string outputOf(const std::string& file, const TOutput& o)
{
    // Without --in-place, -o's value is read, so an output must have been given.
    return o.inPlace ? file : *o.out;
}

uint32_t keyOf(const TVarAddress& v)
{
    return MakeKey(v.block, v.unitHi(), v.unitLo());
}

std::string varText(const TExactEdit& e, int32_t record)
{
    // The key keeps the block in its upper 16 bits and the unit in its lower 16: 0x001A9E3F gives
    // block 0x1A and unit 0x9E3F.
    const uint32_t k = e.KeyOf(record);
    return VarText(static_cast<int32_t>(k >> 16), static_cast<int32_t>(k & 0xFFFF));
}

// VAR: the record a load lists; --record N: that counted record, whichever.
int32_t exactRecord(const TExactEdit& e, const std::string& file, const TTarget& t)
{
    if (t.var) {
        const TVarAddress v = parseVarOrName(*t.var);
        // A negative result means no record of that key is listed.
        const int32_t r = e.Listed(keyOf(v));
        if (r < 0)
            throw CommandError(VarText(v.block, v.unit) + " is not listed in " + file + " (gdfs list " +
                               commandWord(file) + " shows its variables)");
        return r;
    }
    const int32_t index = ParseRecordIndex(*t.record);
    // The index counts records as the header does, so it can name a duplicate that a load would
    // drop.
    const int32_t r = e.RecordAt(index);
    if (r < 0)
        throw CommandError("record " + std::to_string(index) + " does not exist: " + file +
                           (e.HeaderCount() == 0 ? " counts no records"
                                                 : " counts records 0 to " + std::to_string(e.HeaderCount() - 1)));
    return r;
}

std::string plural(int64_t n, const char* one, const char* many)
{
    // One gives "1 record"; zero and two give "0 records" and "2 records".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

int exactSet(const std::string& file, const TTarget& target, const TExactSetEdit& edit, const TOutput& output)
{
    checkTarget(target, false);
    const TSaveLock lock = lockForEdit(file, output);
    TExactFile f = loadExact(file, output.inPlace);
    const int32_t record = exactRecord(*f.edit, file, target);
    const std::optional<std::vector<uint8_t>> bytes = edit(f.edit->Data(record), varText(*f.edit, record));
    // The edit has already said why it made nothing, so the file is left unwritten and the command
    // still succeeds.
    if (!bytes)
        return ExitOk;
    try {
        f.edit->SetVariable(record, *bytes);
    } catch (const ExactEditError& e) {
        throw CommandError(varText(*f.edit, record) + " in " + file + ": " + e.what());
    }
    saveExact(*f.edit, file, outputOf(file, output), output.inPlace);
    return ExitOk;
}

int exactAdd(const std::string& file, const std::string& var, const TDataSource& data, const TOutput& output)
{
    const TVarAddress v = parseVarOrName(var);
    // New bytes are read before the lock, as in the other edits.
    const std::vector<uint8_t> bytes = readEditData(file, data, output);
    const TSaveLock lock = lockForEdit(file, output);
    TExactFile f = loadExact(file, output.inPlace);
    if (const int32_t listed = f.edit->Listed(keyOf(v)); listed >= 0)
        throw CommandError(VarText(v.block, v.unit) + " is already listed in " + file + " (record " +
                           std::to_string(listed) + "); use gdfs set to replace its bytes");
    // Adding changes the file's length, so saveExact writes it whole.
    f.edit->AddVariable(keyOf(v), bytes);
    saveExact(*f.edit, file, outputOf(file, output), output.inPlace);
    return ExitOk;
}

int exactRemove(const std::string& file, const TTarget& target, const TOutput& output)
{
    checkTarget(target, false);
    checkOutput(output, file);
    const TSaveLock lock = lockForEdit(file, output);
    TExactFile f = loadExact(file, output.inPlace);
    const int32_t record = exactRecord(*f.edit, file, target);
    const std::string var = varText(*f.edit, record);
    std::string said;
    if (target.var) {
        // Every record of the key: none left behind to become the listed one.
        int32_t counted = 0;
        // counted receives how many of the removed records lie within the header's count; the rest
        // lay past it.
        const int32_t removed = f.edit->RemoveEvery(f.edit->KeyOf(record), &counted);
        said = "removed " + plural(removed, "record", "records") + " of " + var;
        // With 4 removed and 2 counted, this reads "removed 4 records of X (the listed one, 1
        // duplicate, 2 past the header's count)".
        if (removed > 1) {
            said += " (the listed one";
            if (counted > 1)
                said += ", " + plural(counted - 1, "duplicate", "duplicates");
            if (removed > counted)
                said += ", " + std::to_string(removed - counted) + " past the header's count";
            said += ")";
        }
    } else {
        // --record removes just that one record, even when other records share its key.
        f.edit->RemoveRecord(record);
        said = "removed 1 record (record " + *target.record + ", " + var + ")";
    }
    saveExact(*f.edit, file, outputOf(file, output), output.inPlace);
    const std::string out = outputOf(file, output);
    // When the result went to stdout, the summary goes through printNote rather than emit, so it
    // is kept out of the output's bytes.
    if (out == StdStream) {
        printNote(said);
    } else {
        emit(file + ": " + said + "\n");
        FlushStdout();
    }
    return ExitOk;
}

std::vector<TExactChange> exactChanges(const TPatch& patch, const TJudgement&)
{
    std::vector<TExactChange> out;
    for (const TPatchChange& c : patch.changes) {
        TExactChange x;
        x.block = c.block;
        x.unit = c.unit;
        // A change that neither adds nor removes is a Set.
        x.kind = c.adds() ? TExactChange::Kind::Add : c.removes() ? TExactChange::Kind::Remove : TExactChange::Kind::Set;
        if (c.byRuns())
            x.runs = &c;
        else if (c.after)
            x.bytes = *c.after;
        out.push_back(std::move(x));
    }
    return out;
}

void applyExactly(std::span<const uint8_t> bytes, const std::vector<TExactChange>& changes, const std::string& file,
                  const std::string& output, bool inPlace)
{
    // The editor here works on bytes already in memory, with no mapping.
    TExactEdit e(bytes);
    if (e.Damaged())
        throw CommandError(file + ": the records the header counts cannot be read; refusing to edit it");
    // The unit is split into its high and low bytes: unit 0x9E3F gives 0x9E and 0x3F.
    auto key = [](const TExactChange& c) { return MakeKey(c.block, c.unit >> 8, c.unit & 0xFF); };
    // Errors are rewrapped to name the variable, and nothing is written because the save comes
    // only after every change.
    auto made = [&](const TExactChange& c, auto&& make) {
        try {
            make();
        } catch (const ExactEditError& x) {
            throw CommandError(VarText(c.block, c.unit) + " in " + file + ": " + x.what() + "; nothing was written");
        }
    };
    // As ApplyPatch: changed bytes, then removals, then additions in order.
    for (const TExactChange& c : changes)
        if (c.kind == TExactChange::Kind::Set)
            made(c, [&] {
                const int32_t r = e.Listed(key(c));
                if (r < 0)
                    throw ExactEditError("it is not listed");
                // Byte runs: the variable's own bytes with the runs made.
                e.SetVariable(r, c.runs ? ChangedBytes(*c.runs, e.Data(r)) : c.bytes);
            });
    for (const TExactChange& c : changes)
        if (c.kind == TExactChange::Kind::Remove)
            e.RemoveVariable(key(c));
    for (const TExactChange& c : changes)
        if (c.kind == TExactChange::Kind::Add)
            made(c, [&] { e.AddVariable(key(c), c.bytes); });
    // The file is written once, after every set, removal and addition has been made.
    saveExact(e, file, output, inPlace);
}

} // namespace cli
