// gdfs recover: what an interrupted save or export left behind, found and
// undone; and the one-line notice every command gives for such a file.
#include "Commands.h"

#include "Platform.h"
#include "Recovery.h"
#include "VariableTable.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

void print(const std::string& line)
{
    std::string reason;
    if (!os::Write(os::TStream::Out, line + "\n", reason))
        throw CommandError("Cannot write standard output. " + reason);
}

std::string choices(const std::vector<TRecoveryCopy>& copies)
{
    std::string s;
    for (const TRecoveryCopy& r : copies)
        s += "\n  --copy \"" + r.copy + "\" (" + std::to_string(r.size) + " bytes)";
    return s;
}

} // namespace

void PrintNote(const std::string& line)
{
    std::string ignored; // nowhere left to report a failing stderr
    os::Write(os::TStream::Err, "gdfs: " + line + "\n", ignored);
}

void NoteRecoveries(const std::string& path)
{
    if (path.empty() || path == "-")
        return;
    for (const TRecoveryCopy& r : PendingRecoveries(path))
        PrintNote(RecoveryNotice(r));
}

int RecoverCommand(const std::vector<std::string>& paths, bool list, const std::optional<std::string>& copy,
                   bool discard)
{
    if (list) {
        if (copy || discard)
            throw UsageError("--list only lists; give --copy or --discard with a FILE instead");
        std::vector<std::string> folders;
        for (const std::string& p : paths.empty() ? std::vector<std::string>{"."} : paths) {
            std::error_code ec;
            fs::path full = fs::absolute(os::PathOf(p)).lexically_normal();
            if (!full.has_filename())
                full = full.parent_path();
            folders.push_back(os::TextOf(fs::is_directory(full, ec) ? full : full.parent_path()));
        }
        int found = 0;
        for (const TRecoveryCopy& r : AllPendingRecoveries(folders)) {
            print(r.file + ": interrupted save; its previous contents (" + std::to_string(r.size) +
                  " bytes) are in " + r.copy + "; gdfs recover \"" + r.file + "\" puts them back");
            ++found;
        }
        for (const std::string& folder : folders) {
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
        if (found == 0) {
            const std::string state = RecoveryFolder();
            std::string where;
            for (const std::string& f : folders)
                where += " \"" + f + "\"";
            PrintNote("nothing to recover in" + where + (state.empty() ? "" : " or \"" + state + "\""));
        }
        return found == 0 ? ExitOk : ExitDiffers;
    }

    if (paths.size() != 1)
        throw UsageError(paths.empty() ? "name the FILE whose save was interrupted, or give --list"
                                       : "name one FILE at a time");
    const std::string& file = paths.front();
    std::vector<TRecoveryCopy> copies = PendingRecoveries(file);
    if (copies.empty())
        throw CommandError("nothing to recover for \"" + os::SaveTarget(file) +
                           "\": no copy of its previous contents is pending (gdfs recover --list shows what is)");
    if (copy) {
        const std::string wanted = FullPath(*copy);
        std::erase_if(copies, [&](const TRecoveryCopy& r) { return r.copy != wanted; });
        if (copies.empty())
            throw CommandError("\"" + wanted + "\" is not a pending copy of \"" + os::SaveTarget(file) +
                               "\"; its copies are:" + choices(PendingRecoveries(file)));
    } else if (copies.size() > 1) {
        throw CommandError("\"" + copies.front().file + "\" has " + std::to_string(copies.size()) +
                           " pending copies from interrupted saves, oldest first; name the one to " +
                           (discard ? "discard" : "put back") + " with --copy:" + choices(copies));
    }
    const TRecoveryCopy& r = copies.front();
    if (discard) {
        DiscardRecovery(r);
        print(r.file + ": kept as it is; removed the copy of its previous contents " + r.copy);
    } else {
        RestoreRecovery(r);
        print(r.file + ": previous contents put back (" + std::to_string(r.size) + " bytes) from " + r.copy);
    }
    return ExitOk;
}
