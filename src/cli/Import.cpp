// gdfs import: a backup built from a folder that gdfs export wrote, read
// without following links out of it.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Manifest.h"
#include "Output.h"

#include "BackupFormat.h"
#include "Platform.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

using namespace cli;

namespace {

// Import follows no link: where the link leads decides the words only.
std::string linkReason(const os::LinkRefusedError& e)
{
    // An empty part means the link on the way was not named, so the message speaks of one only in
    // general.
    const std::string to = e.leadsTo.empty() ? std::string() : " to \"" + e.leadsTo + "\"";
    const std::string link =
        e.part.empty() ? "a link or junction on the way leads" + to
                       : "\"" + e.part + "\" is a " +
                             (os::IsWindows() ? "link or another reparse point" : "symbolic link") + to;
    // When the link leads outside the folder, that is said first and the link details follow in
    // parentheses.
    if (e.outside)
        return "the file lies outside the folder (" + link + "); import follows no links: expected a regular file "
               "inside the folder";
    return link + "; import follows no links: expected a regular file inside the folder";
}

int importCommand(const std::string& dir, const std::string& out)
{
    // Appended to every error about the folder's layout, so a wrong folder is recognisable as
    // such.
    const char* const Expected = " (expected a folder written by gdfs export)";
    // Opened once; every file is read beneath this descriptor, so nothing
    // renamed inside the folder meanwhile can lead a read outside it.
    std::optional<os::TFolderReader> folder;
    TFileBytes text;
    try {
        folder.emplace(dir);
        int64_t size = 0;
        // Asking for one byte more than the limit shows an oversized manifest without reading all
        // of it; the reported size is the larger of the size given back and the bytes read.
        text = folder->Read(ManifestName, MaxManifestBytes + 1, size);
        if (text.size() > MaxManifestBytes)
            throw CommandError(dir + "/" + ManifestName + ": it holds " + std::to_string(std::max<int64_t>(
                                   size, static_cast<int64_t>(text.size()))) +
                               " bytes, more than the " + std::to_string(MaxManifestBytes >> 20) +
                               " MiB a manifest may hold" + Expected);
    } catch (const os::LinkRefusedError& e) {
        // Link refusals and backup errors are rewritten to name the manifest path and add
        // Expected.
        throw CommandError(dir + "/" + ManifestName + ": " + linkReason(e) + Expected);
    } catch (const BackupError& e) {
        throw CommandError(std::string(e.what()) + Expected);
    }
    std::vector<TManifestEntry> entries;
    try {
        // The manifest bytes are parsed as text in place, without copying them into a string.
        entries = ParseManifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const ManifestError& e) {
        throw CommandError(dir + "/" + e.what());
    }

    // One record per manifest entry, and order is 0, 1, 2, ..., so the backup is written in
    // manifest order.
    TVariableTable table;
    table.setLength(static_cast<int64_t>(entries.size()));
    std::vector<int32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TManifestEntry& e = entries[i];
        const std::string where = dir + "/" + ManifestName + ": variables[" + std::to_string(i) + "] (\"" + e.file + "\"): ";
        TFileBytes bytes;
        int64_t size = 0;
        try {
            // One byte more than it should hold tells a longer file without reading all of it.
            bytes = folder->Read(e.file, static_cast<std::size_t>(e.size) + 1, size);
        } catch (const os::LinkRefusedError& err) {
            throw CommandError(where + linkReason(err));
        } catch (const BackupError& err) {
            throw CommandError(where + err.what());
        }
        // A file shorter or longer than its "size" is refused: with size 10 and a 25-byte file, 11
        // bytes come back and the message gives the larger of that and the size reported.
        if (bytes.size() != static_cast<std::size_t>(e.size)) {
            const int64_t held = bytes.size() > static_cast<std::size_t>(e.size)
                                     ? std::max<int64_t>(size, static_cast<int64_t>(bytes.size()))
                                     : static_cast<int64_t>(bytes.size());
            throw CommandError(where + "\"size\" is " + std::to_string(e.size) + " but the file holds " +
                               std::to_string(held) + " bytes; make them agree");
        }
        TVariableRecord& r = table[static_cast<int64_t>(i)];
        r.Block = e.block;
        // The 16-bit unit is split into its high and low bytes: 0x0A3C gives UnitHi 0x0A and
        // UnitLo 0x3C.
        r.UnitHi = e.unit >> 8;
        r.UnitLo = e.unit & 0xFF;
        r.Size = e.size;
        r.Data.assign(bytes.data(), bytes.size());
    }
    std::vector<uint8_t> bytes;
    WriteBackup(table, order, bytes);
    writeOutput(out, bytes);
    std::vector<std::string> empty;
    // Every manifest entry of size 0 is collected for the note.
    for (const TManifestEntry& e : entries)
        if (e.size == 0)
            empty.push_back(VarText(e.block, e.unit));
    // The note names only the first empty variable and ends in ", ..." when there are more.
    if (!empty.empty())
        printNote("left out, losing nothing: " + std::to_string(empty.size()) +
                  (empty.size() == 1 ? " empty variable (" : " empty variables (") + empty.front() +
                  (empty.size() > 1 ? ", ...)" : ")"));
    return ExitOk;
}

} // namespace

void RegisterImport(CLI::App& cmd, TCommandLine& line)
{
    struct TArgs {
        std::string dir;
        std::string out;
    };
    const auto a = describe<TArgs>(cmd, line, "build a backup from a folder written by export",
                                   "gdfs import DIR -o OUT");
    cmd.add_option("DIR", a->dir, "a folder written by gdfs export")->required();
    cmd.add_option("-o,--output", a->out, "the backup to write (- for standard output)")
        ->required()
        ->type_name("OUT")
        ->group("Required");
    cmd.footer(footer("  gdfs import backup-vars -o rebuilt.gdfs",
                      "The variables come in manifest order; empty ones are left out, with a note."));
    line.run = [a] { return importCommand(a->dir, a->out); };
}
