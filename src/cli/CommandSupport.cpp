/*
 * Holds the steps the commands share between the command line and a backup. Each "-" path stands
 * for standard input or output. Files are read with recovery notes and the save lock's wait, and
 * written after a read-only check. A load failure is turned into messages that say what it means.
 * Targets, data sources and destinations are checked before anything is read. A VAR or --record is
 * resolved to a row and a record of a loaded working copy. Tree outputs are laid out under a
 * folder, and every collision is refused up front.
 */
#include "CommandSupport.h"
#include "Names.h"

#include "Args.h"
#include "BackupFormat.h"
#include "Output.h"
#include "Platform.h"
#include "RecordSource.h"
#include "SavePolicy.h"

#include <algorithm>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace cli {

std::string theWindow()
{
    return os::IsWindows() ? "the Tavilon desktop program" : "the window";
}

TFileBytes readInput(const std::string& path)
{
    // A named file is read with ReadFileSafely, waiting for a writer and the save lock. Standard
    // input is read whole.
    if (path != StdStream) {
        NoteRecoveries(path);
        return ReadFileSafely(path, TPipeWait::WaitForWriter, TSaveLock::DefaultWait());
    }
    const std::vector<uint8_t> in = os::ReadStandardInput();
    return TFileBytes(in.begin(), in.end());
}

void refuseReadOnly(const std::string& path)
{
    // The backup layer refuses it too, but only with the system's
    // "Permission denied" (or not at all for root).
    std::error_code ec;
    // Refuses only an existing regular file with no write bit at all. A failed status, such as a
    // file that does not yet exist, lets the write go ahead.
    const fs::file_status st = fs::status(os::PathOf(path), ec);
    const auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if (!ec && fs::is_regular_file(st) && (st.permissions() & writable) == fs::perms::none)
        throw CommandError("Cannot create file \"" + FullPath(path) +
                           "\". It is read-only, which keeps it as it is; make it writable first, or write "
                           "elsewhere");
}

void writeOutput(const std::string& path, std::span<const uint8_t> bytes)
{
    if (path != StdStream) {
        refuseReadOnly(path);
        WriteFileSafely(path, bytes);
        NoteRecoveries(path);
        return;
    }
    // Pending text is flushed first, so it comes before the raw bytes on standard output.
    FlushStdout();
    os::UseBinaryOutput(); // Windows would turn each 0x0A into 0x0D 0x0A
    emit(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::unique_ptr<TWorkingCopy> load(const std::string& path)
{
    auto wc = std::make_unique<TWorkingCopy>();
    wc->Load(readInput(path));
    return wc;
}

// The reader's message, made to say what it means where it says little.
std::string loadProblem(const TWorkingCopy& wc)
{
    std::string msg = wc.LoadError();
    // The reader's bare "Range check error" gets a clearer message when the header count is
    // negative. For example, a count of -3 gives "the header's record count is -3, below zero".
    if (msg == "Range check error" && wc.HeaderCount() < 0)
        msg = "the header's record count is " + std::to_string(wc.HeaderCount()) + ", below zero";
    return msg;
}

std::string readerDamage(const std::string& path, const TWorkingCopy& wc)
{
    // The reader's message already says how many records were read.
    if (wc.Table().length() == 0)
        return path + ": " + loadProblem(wc) + " (the file is damaged or not a GDFS backup)";
    return path + ": " + loadProblem(wc) + " (the backup is damaged: nothing after that record can be read)";
}

void refuseDamaged(const std::string& path, const TWorkingCopy& wc)
{
    // Any load error refuses the edit, however many records were read.
    if (!wc.LoadError().empty())
        throw CommandError(path + ": " + loadProblem(wc) +
                           "; refusing to edit a damaged backup, as a save would lose everything after the damage "
                           "(gdfs check shows what is readable, gdfs export saves it)");
}

std::string damagedAt(const TRecordSource& src)
{
    return src.Damaged() ? std::to_string(src.EndOfRecords()) : "null";
}

// Checks only the syntax, so a mistake is reported before any file is loaded. Exactly one of VAR
// and --record must be given, and the parse calls throw UsageError on bad text.
void checkTarget(const TTarget& t, bool listedOnly)
{
    if (t.var && t.record)
        throw UsageError("give either VAR or --record N, not both");
    if (!t.var && !t.record)
        throw UsageError(listedOnly ? "name the variable as VAR, such as 12:0A3C"
                                    : "name the variable as VAR (such as 12:0A3C) or --record N");
    if (t.var)
        parseVarOrName(*t.var);
    else
        ParseRecordIndex(*t.record);
}

TResolved resolve(const TWorkingCopy& wc, const std::string& path, const TTarget& t, bool mustBeListed)
{
    TResolved r;
    if (t.var) {
        const TVarAddress v = parseVarOrName(*t.var);
        // A VAR finds its listed row by key, and the record comes from the row's place in Order.
        r.row = wc.RowOf(MakeKey(v.block, v.unitHi(), v.unitLo()));
        if (r.row < 0)
            throw CommandError(VarText(v.block, v.unit) + " is not listed in " + path + " (gdfs list " +
                               commandWord(path) + " shows its variables)");
        r.record = wc.Order()[static_cast<std::size_t>(r.row)];
        return r;
    }
    r.record = ParseRecordIndex(*t.record);
    const int32_t n = wc.Table().length();
    // ParseRecordIndex accepts digits only, so only the upper bound needs testing. For example,
    // with 5 records, record 7 gives "holds records 0 to 4".
    if (r.record >= n)
        throw CommandError("record " + std::to_string(r.record) + " does not exist: " + path +
                           (n == 0 ? " holds no records" : " holds records 0 to " + std::to_string(n - 1)));
    r.row = wc.RowOfRecord(r.record);
    // A negative row means the record is a dropped duplicate. It is refused only when the caller
    // needs a listed variable; otherwise it is returned with row -1.
    if (r.row < 0 && mustBeListed) {
        const int32_t first = wc.DuplicateOf(r.record);
        throw CommandError("record " + std::to_string(r.record) + " repeats " + varOf(wc.Table()[r.record]) +
                           " of record " + std::to_string(first) +
                           ", so " + theWindow() + " drops it and a save leaves it out: its bytes cannot be set (gdfs dump " +
                           commandWord(path) + " --record " + std::to_string(r.record) + " shows them)");
    }
    return r;
}

void checkOutput(const TOutput& o, const std::string& input)
{
    // Exactly one destination is needed, and --in-place needs a named file.
    if (o.out && o.inPlace)
        throw UsageError("give either -o OUT or --in-place, not both");
    if (!o.out && !o.inPlace)
        throw UsageError("say where the result goes: -o OUT, or --in-place to replace the input");
    if (o.inPlace && input == StdStream)
        throw UsageError("--in-place cannot replace standard input: give -o OUT (- for standard output)");
}

void checkOneStdin(const std::vector<const std::string*>& inputs)
{
    int n = 0;
    // Null entries, meaning no such input, are skipped.
    for (const std::string* in : inputs)
        n += in && *in == StdStream;
    if (n > 1)
        throw UsageError("standard input (-) can be only one of the inputs");
}

void checkData(const TDataSource& d)
{
    if (d.hex && d.from)
        throw UsageError("give the bytes either with --hex or with --from, not both");
    if (!d.hex && !d.from)
        throw UsageError("give the bytes with --hex \"AA BB CC\" or --from FILE (- for standard input)");
    // --hex is parsed and sized now. A --from file is sized only when readData reads it.
    if (d.hex)
        CheckDataSize(ParseHexBytes(*d.hex).size(), "--hex \"" + *d.hex + "\"");
}

std::vector<uint8_t> readData(const TDataSource& d)
{
    if (d.hex)
        return ParseHexBytes(*d.hex);
    const TFileBytes b = readInput(*d.from);
    CheckDataSize(b.size(), *d.from == StdStream ? "--from - (standard input)" : "--from " + *d.from);
    return std::vector<uint8_t>(b.begin(), b.end());
}

std::vector<uint8_t> readEditData(const std::string& file, const TDataSource& data, const TOutput& output)
{
    // Every usage check runs before readData, so a mistaken command reads neither a data file nor
    // standard input.
    checkData(data);
    checkOutput(output, file);
    checkOneStdin({&file, data.from ? &*data.from : nullptr});
    return readData(data);
}

TSaveLock lockForEdit(const std::string& file, const TOutput& o)
{
    // Locks only for an in-place edit of a named file; any other edit gets an empty lock.
    if (!o.inPlace || file == StdStream)
        return {};
    return TSaveLock::Take(file, TSaveLock::DefaultWait());
}

namespace {

// Where two paths meet: their common leading folders.
fs::path commonFolder(const fs::path& a, const fs::path& b)
{
    fs::path common;
    // Compares path components in turn. For example, /a/b/c and /a/b/d share /a/b.
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end() && *i == *j; ++i, ++j)
        common /= *i;
    return common;
}

// Two names of one output, as the file system compares them.
std::string collisionKey(const std::string& path)
{
    std::string key = path;
    // Only ASCII letters are folded to lower case.
    if (os::IsWindows()) // names differing in case only are one file there
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return key;
}

} // namespace

// Maps each FILE to the output folder plus its path below the folders all FILEs share. For
// example, /x/a/1.gdfs and /x/b/2.gdfs with -o out give out/a/1.gdfs and out/b/2.gdfs, and a
// single file goes straight into out. Before anything is written, it refuses two FILEs sharing an
// output and an output that lands on any FILE.
std::vector<std::string> treeOutputs(const std::string& dir, const std::vector<std::string>& files)
{
    std::error_code ec;
    const fs::path top = os::PathOf(dir);
    if (dir == StdStream)
        throw UsageError("-o - (standard output) takes one result; name a folder for the results");
    if (fs::exists(top, ec) && !fs::is_directory(top, ec))
        throw UsageError("-o " + dir + ": it exists and is not a folder; name a folder for the results");
    // Lexically: a FILE's "..", and its folders' links, are as the user wrote them.
    std::vector<fs::path> full;
    fs::path common;
    for (const std::string& file : files) {
        if (file == StdStream)
            throw UsageError("standard input (-) has no name to keep under -o " + dir +
                             "; give the backup's file name");
        const fs::path p = fs::absolute(os::PathOf(file), ec).lexically_normal();
        if (ec || !p.has_filename() || p.filename() == "." || p.filename() == "..")
            throw UsageError(file + " names a folder, not a backup");
        common = full.empty() ? p.parent_path() : commonFolder(common, p.parent_path());
        full.push_back(p);
    }
    std::vector<std::string> outputs;
    std::map<std::string, std::size_t> taken; // output key -> FILE
    std::map<fs::path, std::size_t> inputs;   // canonical FILE -> FILE
    // Inputs whose path cannot be resolved are left out of the overwrite check.
    for (std::size_t i = 0; i < files.size(); ++i)
        if (fs::path c = fs::weakly_canonical(full[i], ec); !ec)
            inputs.emplace(std::move(c), i);
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Apart from the root (which may differ on Windows), the whole path.
        const fs::path below = common.empty() ? full[i].relative_path() : full[i].lexically_relative(common);
        const std::string out = os::TextOf(top / below);
        if (const auto [at, fresh] = taken.emplace(collisionKey(out), i); !fresh)
            throw UsageError(files[at->second] + " and " + files[i] + " would both be written to " + out +
                             "; name each file once");
        // Canonical forms are compared, so a link or a different spelling of an input is still
        // caught.
        if (const auto it = inputs.find(fs::weakly_canonical(os::PathOf(out), ec)); !ec && it != inputs.end()) {
            if (it->second == i)
                throw UsageError("-o " + dir + " would replace " + files[i] +
                                 " itself; use --in-place for that (or name another folder)");
            throw UsageError("-o " + dir + " would write the result of " + files[i] + " over " +
                             files[it->second] + ", another FILE; name another folder");
        }
        outputs.push_back(out);
    }
    return outputs;
}

void makeTreeFolders(const std::string& dir, const std::string& output)
{
    const fs::path top = os::PathOf(dir);
    // Creates the folders from the output folder down to the output's parent.
    MakeFoldersSafely(dir, os::TextOf(os::PathOf(output).parent_path().lexically_relative(top)));
}

void save(const TWorkingCopy& wc, const std::string& input, const TOutput& o, const std::string& note)
{
    // An in-place save writes back to the input path, and any other save to -o. The note is
    // printed only after the write succeeds.
    writeOutput(o.inPlace ? input : *o.out, wc.Save());
    if (!note.empty())
        printNote(note);
}

} // namespace cli
