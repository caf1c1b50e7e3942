// gdfs recover: what an interrupted save or export left behind, found and
// undone; and the one-line notice every command gives for such a file.
#include "CommandLine.h"
#include "Commands.h"

#include "Output.h"

#include "Platform.h"
#include "Recovery.h"
#include "VariableTable.h"

#include <filesystem>
#include <ctime>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace {

// Appends the newline here so every listing line ends the same way, then hands the line to
// cli::emit.
void print(const std::string& line)
{
    cli::emit(line + "\n");
}

// Builds the tail of an error message: one indented line per copy, each a ready-to-paste --copy
// argument with the copy's size in bytes; no copies give an empty string.
std::string choices(const std::vector<TRecoveryCopy>& copies)
{
    std::string s;
    for (const TRecoveryCopy& r : copies)
        s += "\n  --copy \"" + r.copy + "\" (" + std::to_string(r.size) + " bytes)";
    return s;
}

} // namespace

// Prints one notice per pending copy of the named file, skipping an empty path and "-" (a standard
// stream). Each copy's info key is told only once in the run, so a command that reads and then
// writes the same file, or saves several files side by side, does not repeat the notice.
void NoteRecoveries(const std::string& path)
{
    // Function-static, so it lives for the whole run and is shared by every call and thread; the
    // mutex guards only this set.
    static std::set<std::string> told; // once a run, though a file is read and written
    static std::mutex toldMutex;       // by files saved side by side
    if (path.empty() || path == "-")
        return;
    for (const TRecoveryCopy& r : PendingRecoveries(path)) {
        // The lock covers just the check-and-insert: insert().second is false when the key was
        // already told, and the lock is released before printing, so the notice itself is written
        // outside it.
        std::unique_lock guard(toldMutex);
        if (!told.insert(r.info).second)
            continue;
        guard.unlock();
        cli::printNote(RecoveryNotice(r));
    }
}

namespace {

// One phrase per state for --list. Interrupted breaks out of the switch to the shared return,
// which also serves any value not named. InProgress adds the holder in parentheses only when one
// is known.
std::string stateText(const TRecoveryCopy& r)
{
    switch (r.state) {
    case TRecoveryCopy::State::InProgress:
        return "a save in progress" + (r.holder.empty() ? std::string() : " (" + r.holder + ")") + ", not interrupted";
    case TRecoveryCopy::State::Superseded:
        return "interrupted, then superseded by a later save";
    case TRecoveryCopy::State::Replaced:
        return "interrupted; a different file is at that path now";
    case TRecoveryCopy::State::Interrupted:
        break;
    }
    return "interrupted save";
}

std::string madeText(const TRecoveryCopy& r)
{
    // A madeAt of zero or less counts as unknown rather than being formatted.
    return r.madeAt <= 0 ? "date unknown" : RecoveryDateText(r.madeAt);
}

std::string wholeText(const TRecoveryCopy& r)
{
    // For a copy whose save is still in progress nothing is said about the file; for every other
    // state ReadsWhole decides which of the two clauses is shown.
    if (r.state == TRecoveryCopy::State::InProgress)
        return "";
    return ReadsWhole(r.file) ? "; the file now reads as a whole backup" : "; the file now does NOT read as a whole backup";
}

// Two modes. With --list it reports what is pending and signals through the exit status. Otherwise
// it acts on exactly one file: putting a copy back or, with --discard, removing it.
int recoverCommand(const std::vector<std::string>& paths, bool list, const std::optional<std::string>& copy,
                   bool discard, bool force)
{
    if (list) {
        // --list refuses the acting options rather than silently ignoring them.
        if (copy || discard || force)
            throw UsageError("--list only lists; give --copy, --discard or --force with a FILE instead");
        std::vector<std::string> folders;
        // With no paths, the current folder is searched. Each path is made absolute and
        // normalized. A trailing separator leaves an empty filename, so parent_path strips it:
        // "/w/a/" becomes "/w/a". A path that is not a directory (a file, or one that does not
        // exist, or one whose check fails) stands for its parent folder: "/w/backup.gdfs" searches
        // "/w".
        for (const std::string& p : paths.empty() ? std::vector<std::string>{"."} : paths) {
            std::error_code ec;
            fs::path full = fs::absolute(os::PathOf(p)).lexically_normal();
            if (!full.has_filename())
                full = full.parent_path();
            folders.push_back(os::TextOf(fs::is_directory(full, ec) ? full : full.parent_path()));
        }
        int found = 0;
        std::vector<TForeignNote> foreign;
        for (const TRecoveryCopy& r : AllPendingRecoveries(folders, &foreign)) {
            // Only a plain interrupted copy is offered for putting back. Superseded and Replaced
            // copies get the --discard hint instead, and an in-progress one gets no hint.
            const bool offer = r.state == TRecoveryCopy::State::Interrupted;
            // The size clause has two forms. With runs, it gives the run count and the offset
            // within the old size. Without runs, the offset is shown only when the old size is
            // known and differs from the copy's size: size 4096, oldSize 10000, offset 4000 reads
            // "(from offset 4000 of 10000)".
            print(r.file + ": " + stateText(r) + " (" + madeText(r) + "); " + std::to_string(r.size) +
                  " bytes of its previous contents" + (!r.runs.empty() ? " (in " + std::to_string(r.runs.size()) + (r.runs.size() == 1 ? " run" : " runs") + " from offset " + std::to_string(r.offset) + " of " + std::to_string(r.oldSize) + ")" : "") + (r.runs.empty() && r.oldSize >= 0 && r.size != r.oldSize ? " (from offset " + std::to_string(r.offset) + " of " + std::to_string(r.oldSize) + ")" : "") +
                  " are in " + r.copy + wholeText(r) +
                  (offer ? "; gdfs recover \"" + r.file + "\" puts them back"
                   : r.state == TRecoveryCopy::State::InProgress ? ""
                                                                 : "; gdfs recover --discard \"" + r.file + "\" removes the copy"));
            // found counts pending copies and leftovers only. Foreign notes are printed but never
            // counted, so they alone still give ExitOk.
            ++found;
        }
        for (const TForeignNote& n : foreign)
            print(n.path + ": not ours (" + n.reason + "); left alone");
        for (const std::string& folder : folders) {
            // Leftovers are searched in each given folder. An Export kind and a PartialCopy kind
            // get their own wording; any other kind is described as unfinished new contents beside
            // a whole file.
            for (const TLeftover& l : Leftovers(folder)) {
                print(l.path + (l.kind == TLeftover::Kind::Export
                                    ? ": unfinished export to " + l.owner +
                                          " (not a finished export; the next gdfs export to it removes it)"
                                : l.kind == TLeftover::Kind::PartialCopy
                                    ? ": leftover of a stopped save of " + l.owner +
                                          ", holding nothing needed (the next save of it removes this)"
                                    : ": unfinished new contents of " + l.owner +
                                          " (the file itself is whole; the next save of it removes this)"));
                ++found;
            }
        }
        // The note names every folder searched, plus the state folder when RecoveryFolder returns
        // one.
        if (found == 0) {
            const std::string state = RecoveryFolder();
            std::string where;
            for (const std::string& f : folders)
                where += " \"" + f + "\"";
            cli::printNote("nothing to recover in" + where + (state.empty() ? "" : " or \"" + state + "\""));
        }
        // The status is inverted for listing: finding anything gives ExitDiffers, so a script can
        // test for pending work.
        return found == 0 ? ExitOk : ExitDiffers;
    }

    // FILE is positional and accepts several values, so the acting mode enforces exactly one here.
    if (paths.size() != 1)
        throw UsageError(paths.empty() ? "name the FILE whose save was interrupted, or give --list"
                                       : "name one FILE at a time");
    const std::string& file = paths.front();
    std::vector<TRecoveryCopy> copies = PendingRecoveries(file);
    if (copies.empty())
        throw CommandError("nothing to recover for \"" + os::SaveTarget(file) +
                           "\": no copy of its previous contents is pending (gdfs recover --list shows what is)");
    if (copy) {
        // The given copy is turned into a full path, then matched by exact string compare with
        // each copy's path. When nothing matches, the error lists every copy, read again because
        // the filter has emptied copies.
        const std::string wanted = FullPath(*copy);
        std::erase_if(copies, [&](const TRecoveryCopy& r) { return r.copy != wanted; });
        if (copies.empty())
            throw CommandError("\"" + wanted + "\" is not a pending copy of \"" + os::SaveTarget(file) +
                               "\"; its copies are:" + choices(PendingRecoveries(file)));
    } else if (copies.size() > 1) {
        // With several copies and no --copy, the command refuses rather than choosing one. The
        // verb in the message follows --discard.
        throw CommandError("\"" + copies.front().file + "\" has " + std::to_string(copies.size()) +
                           " pending copies from interrupted saves, oldest first; name the one to " +
                           (discard ? "discard" : "put back") + " with --copy:" + choices(copies));
    }
    // The first remaining copy is the one acted on; force is passed through unchanged, and the
    // success line is printed only after the call returns.
    const TRecoveryCopy& r = copies.front();
    if (discard) {
        DiscardRecovery(r, force);
        print(r.file + ": kept as it is; removed the copy of its previous contents " + r.copy);
    } else {
        RestoreRecovery(r, force);
        print(r.file + ": previous contents put back (" + std::to_string(r.size) + " bytes) from " + r.copy);
    }
    return ExitOk;
}

} // namespace

// The parsed arguments live in a TArgs reached through a. The run lambda reads them only when the
// command runs, after parsing has filled them.
void RegisterRecover(CLI::App& cmd, cli::TCommandLine& line)
{
    using namespace cli;
    struct TArgs {
        std::vector<std::string> paths;
        bool list = false, discard = false, force = false;
        std::optional<std::string> copy;
    };
    const auto a = describe<TArgs>(
        cmd, line, "put back what a killed save was replacing",
        "gdfs recover FILE [--copy COPY] [--discard] [--force] | gdfs recover --list [FOLDER...]");
    cmd.add_option("FILE", a->paths, "the file (with --list: folders to look in)");
    cmd.add_flag("--list", a->list, "list what stopped saves and exports left");
    cmd.add_option("--copy", a->copy, "which copy, when there are several")->type_name("COPY");
    cmd.add_flag("--discard", a->discard, "keep FILE as it is; remove the copy");
    cmd.add_flag("--force", a->force,
                 "put back (or discard) even when FILE changed since the interrupted save (or is damaged)");
    cmd.footer(footer(
        "  gdfs recover backup.gdfs\n  gdfs recover --list",
        "A save never leaves a half-written file, and Ctrl-C, SIGTERM or SIGHUP wait until it is done or "
        "undone. A file that cannot be replaced by a new one (another user's, one with a second hard link, one in "
        "a folder you cannot write) is rewritten in place; a flushed copy of the bytes about to change is kept "
        "first, beside it or in $XDG_STATE_HOME/tavilon (~/.local/state/tavilon), and removed once the new "
        "contents are on disk. If the program is killed in between, every gdfs command that touches the "
        "file, by any of its names, says so until this puts the copy back. It takes the file's save lock "
        "first, so it waits for (and then refuses beside) a save that is still running, and without --force "
        "it refuses when the file changed since the interrupted save (a later save, another program, a "
        "different file at that path). --discard refuses, without --force, while the file does not read as "
        "a whole backup: the copy may be the only good one. --list names each pending copy with its date, "
        "size and whether the file now reads whole (in that state folder and the folders given, by default "
        "the current one), notes that are not yours (left alone), and temporary files and unfinished exports "
        "that the next save or export removes.\n\nExit status: 0 done (--list: nothing pending); 1 "
        "--list found something; 2 error."));
    line.run = [a] { return recoverCommand(a->paths, a->list, a->copy, a->discard, a->force); };
}
