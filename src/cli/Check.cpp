// gdfs check: whether a save would give back the same file, and if not,
// what it would change.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Output.h"

#include "BackupFormat.h"
#include "RecordSource.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace cli;

namespace {

// One thing a save would change. `kind` points at a string literal. `record` is -1 and `var` is
// empty only for the trailing-bytes finding; the JSON writes these as null and the text as a bare
// "at". `offset` is a byte position in the file.
struct TFinding {
    const char* kind;
    int64_t record; // -1: none
    std::size_t offset;
    std::string message;
    std::string var; // empty: none
};

// Each thing a save would change, in file order, one at a time: a file with
// ten million of them must not hold ten million messages.
template <typename Visit>
void forEachFinding(const TRecordSource& src, bool withTrailing, Visit&& visit)
{
    // The same TFinding is overwritten for each visit, so a visitor must copy anything it keeps
    // past its call.
    TFinding f;
    src.ForEach([&](const TRecordInfo& r) {
        // A record that repeats an earlier block and unit is a drop. A kept record is skipped
        // unless it is empty or longer than MaxVariableData. For example, a length of 8192 is no
        // finding, while 8193 is "overlong".
        const bool isDrop = r.duplicateOf >= 0;
        if (!isDrop && r.length != 0 && r.length <= MaxVariableData)
            return;
        f.record = r.index;
        f.offset = r.offset;
        const std::string var = VarText(r.block, r.unit);
        // Duplicate is tested first, so an empty or over-long duplicate is reported once, as a
        // duplicate.
        if (isDrop) {
            f.kind = "duplicate";
            f.message = "repeats " + var + " of record " + std::to_string(r.duplicateOf) +
                        "; " + theWindow() + " lists only the first, so a save leaves this one out";
        } else if (r.length == 0) {
            f.kind = "empty";
            f.message = var + " holds no data; a save leaves it out";
        } else {
            f.kind = "overlong";
            f.message = var + " holds " + std::to_string(r.length) + " data bytes; a save keeps only the first 8192";
        }
        f.var = var;
        visit(f);
    });
    // checkOne asks for this only when the file is not damaged. For a damaged file, EndOfRecords
    // is where the damage starts, not where the records end.
    if (withTrailing && src.EndOfRecords() < src.FileSize()) {
        const std::size_t extra = src.FileSize() - src.EndOfRecords();
        // Whole records lying in the extra bytes are named in parentheses. For example, extra 12
        // with uncounted 0 reads "12 bytes follow the last record; a save leaves them out".
        const int32_t uncounted = src.UncountedRecords();
        f = {"trailing", -1, src.EndOfRecords(),
             std::to_string(extra) + (extra == 1 ? " byte follows" : " bytes follow") + " the last record" +
                 (uncounted > 0 ? " (" + std::to_string(uncounted) +
                                      (uncounted == 1 ? " whole record" : " whole records") +
                                      " the header does not count)"
                                : std::string()) +
                 "; a save leaves " + (extra == 1 ? "it" : "them") + " out",
             {}};
        visit(f);
    }
}

// How many findings forEachFinding would visit, without making one.
std::size_t countFindings(const TRecordSource& src, bool withTrailing)
{
    // The bool adds 0 or 1 for the trailing finding. This total must match what forEachFinding
    // visits, since checkOne uses it for the summary line, the exit status and the "... and N
    // more" count.
    return static_cast<std::size_t>(src.Dropped() + src.Empty() + src.Overlong()) +
           (withTrailing && src.EndOfRecords() < src.FileSize());
}

// Text findings beyond this many are counted, not listed, unless --all.
constexpr std::size_t ShownFindings = 100;

// Builds one file's whole report in `text`, in JSON or in prose, and writes it with emit. Returns
// ExitOk when there are no findings and ExitDiffers when there are. A damaged file raises
// CommandError after its report.
int checkOne(const std::string& file, bool all, bool asJson)
{
    const TRecordSource src(file);
    const TWorkingCopy* const wc = src.Damaged();
    const bool damaged = wc != nullptr;
    const int32_t count = src.Count();
    const int32_t listed = src.Listed();
    // Trailing bytes count only for an undamaged file, the same choice both forEachFinding calls
    // make.
    const std::size_t total = countFindings(src, !damaged);
    std::string text;
    if (asJson) {
        // One line per file, so that many files make JSON Lines.
        text = "{\"file\": " + jsonText(file) + ", \"count\": " + std::to_string(count) +
               ", \"listed\": " + std::to_string(listed) + ", \"findings\": [";
        // Puts a comma before every finding but the first.
        bool first = true;
        forEachFinding(src, !damaged, [&](const TFinding& f) {
            text += first ? "{\"kind\": \"" : ", {\"kind\": \"";
            first = false;
            text += f.kind;
            text += "\", \"record\": ";
            text += f.record < 0 ? std::string("null") : std::to_string(f.record);
            text += ", \"var\": ";
            text += f.var.empty() ? std::string("null") : jsonText(f.var);
            text += ", \"offset\": " + std::to_string(f.offset) + ", \"message\": " + jsonText(f.message) + "}";
            emitIfLarge(text);
        });
        // "error" is null unless the file is damaged. "damaged_at" is the damage offset or null,
        // as damagedAt gives it.
        text += "], \"error\": " + (damaged ? jsonText(loadProblem(*wc)) : std::string("null")) +
                ", \"damaged_at\": " + damagedAt(src) + "}\n";
    } else {
        const std::string counts = std::to_string(count) + (count == 1 ? " record, " : " records, ") +
                                   std::to_string(listed) + " listed";
        // Four summary lines: damaged with nothing readable, damaged with some records readable,
        // no findings, and findings.
        if (damaged && count == 0)
            text = file + ": damaged; no record is readable\n";
        else if (damaged)
            text = file + ": damaged; readable before the damage: " + counts + (total == 0 ? "\n" : ":\n");
        else if (total == 0)
            text = file + ": a load and a save give back the same file (" + counts + ")\n";
        else
            text = file + ": a save would change the file (" + counts + "):\n";
        std::size_t shown = 0;
        forEachFinding(src, !damaged, [&](const TFinding& f) {
            // forEachFinding cannot stop early, so past the limit the callback returns without
            // adding text. Every finding is still visited.
            if (!all && shown == ShownFindings)
                return;
            ++shown;
            text += "  ";
            text += f.kind;
            // Pads the kind to 11 columns. The longest kind, "duplicate", has 9 letters, so at
            // least two spaces follow. For example, "empty" gets six.
            text.append(11 - std::strlen(f.kind), ' ');
            if (f.record >= 0)
                text += "record " + std::to_string(f.record) + " at ";
            else
                text += "at ";
            appendHexText(text, f.offset);
            text += ": " + f.message + "\n";
            emitIfLarge(text);
        });
        // shown falls short of total only when the limit applied. For example, 250 findings
        // without --all give 100 lines and "... and 150 more".
        if (shown < total)
            text += "  ... and " + std::to_string(total - shown) + " more (gdfs check --all " + file +
                    " lists every one)\n";
    }
    emit(text);
    // The report goes out before the error is raised, so what is readable is still shown for a
    // damaged file.
    if (damaged) {
        if (asJson)
            markJsonWritten();
        throw CommandError(readerDamage(file, *wc));
    }
    return total == 0 ? ExitOk : ExitDiffers;
}

// Each file in turn; the exit status is the worst of them. With --json one
// line of JSON per file.
int checkCommand(const std::vector<std::string>& files, bool all, bool asJson)
{
    // Rejects more than one "-" among the files before any file is read.
    std::vector<const std::string*> inputs;
    for (const std::string& f : files)
        inputs.push_back(&f);
    checkOneStdin(inputs);
    int worst = ExitOk;
    for (const std::string& file : files) {
        // One file's failure is that file's finding; the others are still checked.
        const int status = runReportingErrors(asJson, file, [&] { return checkOne(file, all, asJson); });
        // The statuses rank 0 < 1 < 2, so the maximum is the worst.
        worst = std::max(worst, status);
    }
    return worst;
}

} // namespace

void RegisterCheck(CLI::App& cmd, TCommandLine& line)
{
    struct TArgs {
        std::vector<std::string> files;
        bool all = false;
        bool asJson = false;
    };
    const auto a = describe<TArgs>(cmd, line, "whether a save would give back the same file",
                                   "gdfs check FILE... [--all] [--json]");
    cmd.add_option("FILE", a->files, "the backups, one after the other")->required();
    cmd.add_flag("--all", a->all, "every finding, not only the first 100");
    cmd.add_flag("--json", a->asJson, "one line of JSON per file (fields in man gdfs)");
    cmd.footer(footer("  gdfs check backup.gdfs > /dev/null; [ $? -eq 1 ] && echo \"a save changes it\"",
                      "Exit status: 0 the file round-trips; 1 it loads but a save would change it; 2 damaged or "
                      "unreadable. For many files, the worst of them."));
    // Patterns are expanded before any file is checked. A pattern that matches nothing throws from
    // matching, outside runReportingErrors, and no file is checked.
    line.run = [a] {
        std::vector<std::string> named;
        for (const std::string& f : a->files)
            for (std::string& m : matching(f))
                named.push_back(std::move(m));
        return checkCommand(named, a->all, a->asJson);
    };
}
