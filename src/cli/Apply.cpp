/*
 * Makes patches from one backup to another and carries them to many backups. DiffPatchCommand
 * loads A and B whole and writes MakePatch's result. It then applies that patch to a second copy
 * of A and compares its save with B's, so it can report an order the patch cannot carry.
 * ApplyCommand checks the options and parses the patch first, reversing it for -R, before any FILE
 * is touched. It then runs applyToFile on each FILE through cli::inOrder, up to eight at a time.
 * Each outcome is a TFileReport that report prints as text or as a JSON line. applyToFile patches
 * a clean backup on its bytes and any other through a TWorkingCopy.
 */
#include "Apply.h"

#include "Args.h"
#include "CleanBackup.h"
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Commands.h"
#include "ExactCommands.h"
#include "Fleet.h"
#include "Loss.h"
#include "Names.h"
#include "Output.h"
#include "Patch.h"
#include "Platform.h"
#include "WorkingCopy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Flushed file by file: a fleet's report shows as it goes, and an error of
// one file sits between the lines of the others.
void say(const std::string& text)
{
    // A failed flush becomes a CommandError carrying the platform's reason, so a closed standard
    // output stops the command.
    cli::emit(text);
    if (std::string reason; !FlushStdout(&reason))
        throw CommandError("Cannot write standard output. " + reason);
}

void complain(const std::string& text)
{
    std::string ignored; // nowhere left to report a failing stderr
    os::Write(os::TStream::Err, text, ignored);
}

// A damaged backup can be neither judged nor compared: what follows the
// damage is unknown.
void refuseToJudge(const std::string& path, const TWorkingCopy& wc, const char* refusal)
{
    // Only LoadError decides the refusal. The message joins the load problem with the caller's
    // refusal text, such as "cannot compare a damaged backup".
    if (!wc.LoadError().empty())
        throw CommandError(path + ": " + cli::loadProblem(wc) + "; " + refusal +
                           " (gdfs check shows what is readable)");
}

// The bytes come in as a span and are not moved, so the caller can load them again;
// DiffPatchCommand loads A twice.
std::unique_ptr<TWorkingCopy> loadWhole(const std::string& path, std::span<const uint8_t> bytes, const char* refusal)
{
    auto wc = std::make_unique<TWorkingCopy>();
    wc->Load(bytes);
    refuseToJudge(path, *wc, refusal);
    return wc;
}

TPatch readPatch(const std::string& path)
{
    const TFileBytes text = cli::readInput(path);
    // A catalogue's names stand for their variables.
    const TVarNameLookup names = [](const std::string& name) -> std::optional<TVarAddress> {
        const cli::TCatalogue* c = cli::catalogue();
        if (!c) {
            if (name.find_first_of("0123456789") == 0 || name.size() > 40)
                return std::nullopt; // a VAR gone wrong: ParseVar says how
            throw PatchError("\"var\": \"" + name.substr(0, 40) +
                             "\" is no BLOCK:UNIT (such as \"0x12:0x0A3C\"); a name takes a catalogue: --names NAMES "
                             "or GDFS_NAMES");
        }
        if (const cli::TNameEntry* e = c->find(name))
            return e->var;
        throw PatchError("\"var\": \"" + name.substr(0, 40) +
                         "\" is neither BLOCK:UNIT (such as \"0x12:0x0A3C\") nor a name in the catalogue");
    };
    // A PatchError becomes a CommandError that names the file, or "standard input" for "-", and
    // states that nothing was written.
    try {
        return ParsePatch(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), names);
    } catch (const PatchError& e) {
        throw CommandError((path == "-" ? std::string("standard input") : path) + ": " + e.what() +
                           "; nothing was written");
    }
}

std::string plural(std::size_t n, const char* one, const char* many)
{
    // plural(1, "change", "changes") gives "1 change"; plural(0, ...) gives "0 changes".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Bytes in a line of a report: the first 16 of them.
std::string someBytes(const std::vector<uint8_t>& b)
{
    // With 20 bytes, the text is the first 16 in hex followed by " ... (20 bytes)"; with 16 or
    // fewer bytes there is no suffix.
    const std::size_t shown = std::min<std::size_t>(b.size(), 16);
    std::string s = HexBytesText(std::span(b.data(), shown));
    if (shown < b.size())
        s += " ... (" + std::to_string(b.size()) + " bytes)";
    return s;
}

// "0x12:0x0A3C: at 0x04 expected 01 00 00 00, found 07 00 00 00"
std::string runsMismatchText(const TPatchChange& c, const TMismatch& m)
{
    std::string s = VarText(c.block, c.unit) + ": ";
    // A negative m.run is clamped to 0 so that the index into c.runs stays valid.
    const TByteRun& run = c.runs[static_cast<std::size_t>(std::max<int64_t>(m.run, 0))];
    s += "at " + HexText(run.at) + " expected " + someBytes(run.before);
    // A found size of 0 means the variable is absent, so none of its bytes can be compared.
    if (m.found == 0)
        return s + ", found none (the variable is not in the file)";
    s += ", found " + (m.foundBytes.empty() ? std::string("nothing") : someBytes(m.foundBytes));
    // The variable's size is added only when it falls short of the run's end.
    if (static_cast<std::size_t>(m.found) < run.end())
        s += " (the variable holds " + plural(static_cast<std::size_t>(m.found), "byte", "bytes") + ")";
    if (m.holdsResult)
        s += "; they are the patch's new bytes (the patch is applied in part)";
    return s;
}

// "0x1A:0x9E3F: expected 9 bytes, found 12; first difference at 0x03"
std::string mismatchText(const TPatch& patch, const TMismatch& m)
{
    const TPatchChange& c = patch.changes[m.change];
    // Whole-variable changes fall through to here. A change with no before bytes is one the patch
    // adds, so any variable found is itself the mismatch.
    if (c.byRuns())
        return runsMismatchText(c, m);
    std::string s = VarText(c.block, c.unit) + ": ";
    s += c.before ? "expected " + plural(static_cast<std::size_t>(m.expected), "byte", "bytes")
                  : "expected no variable (the patch adds it)";
    if (m.found == 0)
        s += ", found none";
    else
        s += ", found " + std::to_string(m.found) + (c.before ? "" : " bytes");
    if (m.found == 0 && c.before && !m.holdsResult)
        s += " (it is not in the file)";
    if (m.firstDifference >= 0)
        s += std::string("; first difference") + (c.before ? "" : " from the new bytes") + " at " +
             HexText(static_cast<uint64_t>(m.firstDifference));
    if (m.holdsResult)
        s += c.after ? "; they are the patch's new bytes (the patch is applied in part)"
                     : "; it is removed already (the patch is applied in part)";
    return s;
}

json mismatchJson(const TPatch& patch, const TMismatch& m)
{
    const TPatchChange& c = patch.changes[m.change];
    // Run fields are null unless the change is made of byte runs, and "found" is also null when
    // the variable is absent.
    const TByteRun* run = c.byRuns() ? &c.runs[static_cast<std::size_t>(std::max<int64_t>(m.run, 0))] : nullptr;
    return {{"var", VarText(c.block, c.unit)},
            {"expected_size", c.before ? json(m.expected) : json(nullptr)},
            {"size", m.found > 0 ? json(m.found) : json(nullptr)},
            {"first_difference", m.firstDifference >= 0 ? json(m.firstDifference) : json(nullptr)},
            {"holds_new", m.holdsResult},
            {"at", run ? json(run->at) : json(nullptr)},
            {"expected", run ? json(HexBytesText(run->before)) : json(nullptr)},
            {"found", run && m.found > 0 ? json(HexBytesText(m.foundBytes)) : json(nullptr)}};
}

// NotApplied: -R of a file that holds the patch's old bytes, which is not
// the patch applied already but the patch never made (or undone).
enum class TResult { Applied, WouldApply, Already, NotApplied, Mismatch, Error };

const char* resultName(TResult r)
{
    // TResult::Error and any value not listed both give "error".
    switch (r) {
    case TResult::NotApplied:
        return "not_applied";
    case TResult::Applied:
        return "applied";
    case TResult::WouldApply:
        return "would_apply";
    case TResult::Already:
        return "already_applied";
    case TResult::Mismatch:
        return "mismatch";
    case TResult::Error:
        break;
    }
    return "error";
}

// Before any file is read: the options agree, and -o DIR gives every FILE a
// place of its own that is not one of the FILEs. Returns where each FILE's
// result goes: its path below the FILEs' common folder, under DIR.
std::vector<std::string> checkOptions(const TApplyOptions& o)
{
    // Exactly one of -o, --in-place and --check must be given; none, or two or more, is a
    // UsageError before any file is read.
    const std::optional<std::string>& outDir = o.output.out;
    const int outputs = (outDir ? 1 : 0) + (o.output.inPlace ? 1 : 0) + (o.check ? 1 : 0);
    if (outputs > 1)
        throw UsageError("give one of -o DIR, --in-place and --check");
    if (outputs == 0)
        throw UsageError("say where the results go: -o DIR, --in-place to replace each FILE, or --check to write "
                         "nothing");
    // Without -o each FILE is its own destination. With --check that destination is never written.
    if (!outDir)
        return o.files;
    return cli::treeOutputs(*outDir, o.files);
}

struct TFileReport {
    // The report starts as Error, so a report that holds only a caught exception's message reads
    // as an error.
    TResult result = TResult::Error;
    std::string output; // where the result was written
    std::vector<TMismatch> mismatches;
    std::string error;
    std::string note; // what the save left out, as the rule for edits says
};

TFileReport applyToFile(const TApplyOptions& o, const TPatch& patch, const std::string& file,
                        const std::string& destination)
{
    TFileReport r;
    // The lock is held until the function returns, over the read, the judgement and the write.
    const TSaveLock lock = cli::lockForEdit(file, o.output);
    TFileBytes bytes = cli::readInput(file);
    // A file a save gives back unchanged is patched on its bytes; any other
    // through a working copy, as every edit is.
    const std::optional<TCleanBackup> clean = TCleanBackup::Survey(bytes);
    std::unique_ptr<TWorkingCopy> wc;
    // Only a file that Survey does not accept as clean gets a working copy; later, wc being null
    // is what marks the clean path.
    if (!clean) {
        wc = std::make_unique<TWorkingCopy>();
        // An exact edit is made on the bytes themselves: keep them.
        if (o.output.exact)
            wc->Load(std::span<const uint8_t>(bytes.data(), bytes.size()));
        else
            wc->Load(std::move(bytes));
        // With --check, a damaged file is refused with refuseToJudge's wording before
        // refuseDamaged runs.
        if (o.check)
            refuseToJudge(file, *wc, "cannot judge a damaged backup");
        cli::refuseDamaged(file, *wc);
    }
    const TJudgement judged = clean ? clean->Judge(patch) : JudgePatch(*wc, patch);
    if (judged.alreadyApplied()) {
        // An empty patch judges as already applied. With -R it stays Already, because the patch
        // holds no changes to undo.
        r.result = o.reverse && !patch.changes.empty() ? TResult::NotApplied : TResult::Already;
        return r;
    }
    if (!judged.applies()) {
        r.result = TResult::Mismatch;
        r.mismatches = judged.mismatches;
        return r;
    }
    // The same rule as every edit: the bytes the patch replaces or removes
    // are asked for; anything else a save would drop must be allowed. (A
    // clean file's save drops nothing.)
    std::string note;
    // The guard is skipped for a clean file and for --exact. Each judged row of 0 or more is
    // mapped through Order to its record index, and rows below 0 add nothing to the asked list.
    if (wc && !o.output.exact) {
        std::vector<int32_t> asked;
        for (int32_t row : judged.rows)
            if (row >= 0)
                asked.push_back(wc->Order()[static_cast<std::size_t>(row)]);
        note = GuardSaveLoss(file, FindSaveLoss(*wc, asked), o.output.allowLoss);
    }
    // The --check return comes after the guard, so --check goes through the same guard as a write.
    if (o.check) {
        r.result = TResult::WouldApply;
        return r;
    }
    r.output = destination;
    // Folders under DIR are made only for -o, just before the result is written.
    if (o.output.out)
        cli::makeTreeFolders(*o.output.out, destination);
    if (o.output.exact) {
        // The exact path works on the untouched bytes, which is why Load got a span rather than
        // the moved bytes when --exact is set.
        cli::applyExactly(std::span<const uint8_t>(bytes.data(), bytes.size()), cli::exactChanges(patch, judged),
                          file, r.output, o.output.inPlace);
        r.result = TResult::Applied;
        return r;
    }
    std::vector<uint8_t> saved;
    if (clean) {
        saved = clean->Apply(patch, judged);
    } else {
        ApplyPatch(*wc, patch, judged);
        saved = wc->Save();
    }
    cli::writeOutput(r.output, saved);
    r.result = TResult::Applied;
    r.note = note;
    return r;
}

std::string reportText(const TApplyOptions& o, const TPatch& patch, const std::string& file, const TFileReport& r)
{
    const std::string changes = plural(patch.changes.size(), "change", "changes");
    switch (r.result) {
    case TResult::Applied:
        // With --in-place the destination is the FILE itself, so it is not repeated.
        return file + ": " + changes + " applied" + (o.output.inPlace ? "" : ", written to " + r.output) + "\n";
    case TResult::WouldApply:
        return file + ": matches; " + changes + " would be applied\n";
    case TResult::Already:
        return file + (patch.changes.empty() ? ": the patch holds no changes; left as it is\n"
                                             : ": already applied; left as it is\n");
    case TResult::NotApplied:
        return file + ": not applied (it holds the patch's old bytes), so nothing to undo; left as it is\n";
    case TResult::Mismatch: {
        std::string s = file + ": does not match; left as it is:\n";
        for (const TMismatch& m : r.mismatches)
            s += "  " + mismatchText(patch, m) + "\n";
        return s;
    }
    case TResult::Error:
        break;
    }
    // An Error gives no text here; report has already sent the error to standard error.
    return "";
}

std::string reportJson(const TPatch& patch, const std::string& file, const TFileReport& r)
{
    json mismatches = json::array();
    for (const TMismatch& m : r.mismatches)
        mismatches.push_back(mismatchJson(patch, m));
    const json doc = {{"file", file},
                      {"result", resultName(r.result)},
                      {"changes", patch.changes.size()},
                      {"output", r.output.empty() ? json(nullptr) : json(r.output)},
                      {"mismatches", std::move(mismatches)},
                      {"error", r.result == TResult::Error ? json(r.error) : json(nullptr)},
                      {"note", r.note.empty() ? json(nullptr) : json(r.note)}};
    // dump(-1) keeps the object on one line. The replace handler substitutes invalid UTF-8 in
    // paths or messages rather than throwing. ordered_json keeps the fields in the order listed.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// How many FILEs are worked on at once. Each waits mostly on its flushes,
// so a fleet goes faster side by side; but one file named twice (or through
// a second link) is done in turn, as the second must see the first's result,
// and standard input is read by one.
unsigned sideBySide(const TApplyOptions& o)
{
    // No more than eight files run at once. For example, 3 files run 3 at a time and 20 files run
    // 8 at a time.
    constexpr unsigned MostAtOnce = 8;
    if (o.files.size() < 2)
        return 1;
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    for (const std::string& file : o.files) {
        // Any FILE given as standard input makes the whole run sequential.
        if (file == cli::StdStream)
            return 1;
        // Repeats are looked for only with --in-place, by the device and inode of regular files.
        // Sorting puts equal pairs side by side, so that adjacent_find catches a file named twice
        // or reached through a link.
        if (!o.output.inPlace)
            continue;
        try {
            const os::TPlace place = os::LookUpForSave(file);
            os::TFileInfo info;
            if (os::InfoAt(place.folder, place.name, info) && info.kind == os::TFileInfo::Kind::Regular)
                seen.emplace_back(info.device, info.inode);
        } catch (const BackupError&) {
            // Refused here, so refused when its turn comes.
        }
    }
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end())
        return 1;
    return static_cast<unsigned>(std::min<std::size_t>(o.files.size(), MostAtOnce));
}

} // namespace

int DiffPatchCommand(const std::string& a, const std::string& b, const std::optional<std::string>& out,
                     bool byteRuns)
{
    // A and B are both passed to checkOneStdin before either is read.
    cli::checkOneStdin({&a, &b});
    const char* const refusal = "cannot compare a damaged backup";
    // Read once: A may be standard input.
    const TFileBytes bytesA = cli::readInput(a);
    const auto wa = loadWhole(a, bytesA, refusal);
    const TFileBytes bytesB = cli::readInput(b);
    const auto wb = loadWhole(b, bytesB, refusal);
    const TPatch patch = MakePatch(*wa, *wb, byteRuns);

    // What the patch cannot carry is said, not dropped: the order of the
    // variables both hold, and where added ones sit.
    const auto check = loadWhole(a, bytesA, refusal);
    // The patch goes onto a separate copy loaded from A's bytes, so *wa stays as loaded.
    ApplyPatch(*check, patch, JudgePatch(*check, patch));
    // Saves are compared rather than raw bytes, so that what a save leaves out does not count as a
    // lost difference.
    const bool faithful = check->Save() == wb->Save();

    const std::string text = WritePatch(patch);
    if (out && *out != cli::StdStream)
        cli::writeOutput(*out, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    else
        say(text);
    if (!faithful)
        complain("gdfs: note: applied to " + a + ", this patch gives every variable of " + b +
                                  " its bytes but not its place in the list (a patch keeps each backup's order and "
                                  "adds where \"Add variable\" adds); gdfs diff shows the order\n");
    // As diff: the same bytes or not.
    const bool same = std::equal(bytesA.begin(), bytesA.end(), bytesB.begin(), bytesB.end());
    // An empty patch that is faithful while the bytes still differ means the difference lies only
    // in what a save drops or cuts.
    if (patch.changes.empty() && faithful && !same)
        complain("gdfs: note: the patch is empty: " + a + " and " + b +
                 " differ only in what a save leaves out or cuts (gdfs diff says where)\n");
    // The exit status follows the raw bytes, not the patch: 0 only when A and B are byte for byte
    // the same.
    return same ? ExitOk : ExitDiffers;
}

int ApplyCommand(const TApplyOptions& o)
{
    // Bad options and a bad patch throw here, before any FILE is locked or read.
    const std::vector<std::string> destinations = checkOptions(o);
    TPatch patch = readPatch(o.patch);
    if (o.reverse)
        patch = ReversePatch(patch);

    struct TDone {
        TFileReport report;
        std::string notes; // what the save said on the way, said before the report
    };
    auto work = [&](std::size_t i) {
        TDone d;
        cli::TNoteCapture capture;
        // Only BackupError and CommandError become a per-file error; any other exception leaves
        // work.
        try {
            d.report = applyToFile(o, patch, o.files[i], destinations[i]);
        } catch (const BackupError& e) {
            d.report.error = e.what();
        } catch (const CommandError& e) {
            d.report.error = e.what();
        }
        // Notes printed during this file's work are captured, so that report can print them just
        // before this file's result.
        d.notes = capture.take();
        return d;
    };
    int status = ExitOk;
    auto report = [&](std::size_t i, TDone& d) {
        const std::string& file = o.files[i];
        TFileReport& r = d.report;
        if (!d.notes.empty()) {
            // Standard output is flushed before the notes go to standard error, which keeps
            // earlier reports ahead of them.
            FlushStdout();
            complain(d.notes);
        }
        if (r.result == TResult::Error) {
            // The backup layer names the file in its own messages.
            if (r.error.find(file) == std::string::npos && r.error.find(FullPath(file)) == std::string::npos)
                r.error = file + ": " + r.error;
            complain("gdfs: " + r.error + "\n");
            status = ExitError;
        } else if (r.result == TResult::Mismatch && status == ExitOk) {
            status = ExitDiffers;
        }
        if (o.asJson)
            say(reportJson(patch, file, r));
        else
            say(reportText(o, patch, file, r));
        if (!r.note.empty())
            cli::printNote(file + ": " + r.note);
    };
    cli::inOrder(o.files.size(), sideBySide(o), work, report);
    return status;
}

void RegisterApply(CLI::App& cmd, cli::TCommandLine& line)
{
    using namespace cli;
    const auto o = describe<TApplyOptions>(
        cmd, line, "make a patch's changes in every backup it matches",
        "gdfs apply PATCH FILE... (-o DIR | --in-place | --check) [-R] [--json] [--exact | --allow-loss]");
    cmd.add_option("PATCH", o->patch, "the patch gdfs diff --patch wrote (- for standard input)")->required();
    cmd.add_option("FILE", o->files, "the backups to change")->required();
    cmd.add_option("-o,--output", o->output.out, "write the results in DIR, keeping their folders")->type_name("DIR");
    cmd.add_flag("--in-place", o->output.inPlace, "replace each FILE itself, safely");
    cmd.add_flag("--check", o->check, "only say which files match; write nothing");
    cmd.add_flag("-R,--reverse", o->reverse, "undo the patch: apply it from new to old");
    addAllowLoss(cmd, o->output);
    addExact(cmd, o->output);
    cmd.add_flag("--json", o->asJson, "one line of JSON per file (fields in man gdfs)");
    cmd.footer(footer("  gdfs apply change.json fleet/*.gdfs --check\n"
                      "  gdfs apply change.json fleet/*.gdfs -o patched\n"
                      "  gdfs apply -R change.json fleet/west.gdfs --in-place",
                      "A FILE is changed only when each changed or removed variable holds exactly the patch's "
                      "old bytes and each added one is not there yet; then all its changes are written at once. "
                      "A change made of byte runs (gdfs diff --patch --bytes) is checked on those bytes alone, so "
                      "it fits every FILE holding them whatever else the variable holds. A FILE that holds the "
                      "new bytes already is left alone (with -R: that holds the old bytes, so the patch is not "
                      "applied), and any other is left alone with each variable that differs named. A patch may "
                      "name variables by a catalogue's names (see man gdfs, PATCH FILES). With -o DIR each result "
                      "keeps its path below the folder the FILEs share (fleet/north/a.gdfs goes to "
                      "DIR/north/a.gdfs), folders made as needed; two FILEs that would land on one path are "
                      "refused before anything is written. Exit status: 0 every FILE applied, or already as the "
                      "patch leaves it; 1 some FILE did not match; 2 error (a bad patch, a damaged backup, a "
                      "failed write).\n\n" +
                          std::string(ExactRemark) +
                          " So apply --exact PATCH then apply --exact -R PATCH gives back the identical file when "
                          "the patch changes or adds variables. An exact apply makes each change on the record "
                          "the window lists: an added variable goes where \"Add variable\" puts it (just before "
                          "an empty record of its block and unit), and a removed one comes off with any later "
                          "records of its key that would be listed in its place, up to an empty one; a removed "
                          "variable put back by -R is a new record where \"Add variable\" puts it."));
    // The lambda holds o by value, so the options it shares with the parsed arguments are still
    // there when run is called.
    line.run = [o] { return ApplyCommand(*o); };
}
