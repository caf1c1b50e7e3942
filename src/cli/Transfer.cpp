/*
 * Converts between a backup and a folder holding one file per variable plus a manifest. Export
 * loads the backup, checks the target folder, and builds the manifest before anything is created.
 * It then writes every variable and the manifest into a temporary folder under an interrupt hold
 * and publishes that folder under the target name, removing the temporary one on any failure.
 * Import opens the folder once, reads the size-capped manifest, reads each listed file and checks
 * its length against the manifest, then fills a variable table in manifest order and writes it as
 * a backup.
 */
#include "Commands.h"

#include "Args.h"
#include "BackupFormat.h"
#include "CommandSupport.h"
#include "Manifest.h"
#include "Output.h"
#include "Platform.h"

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

namespace fs = std::filesystem;
using namespace cli;

namespace {

// Used both for the up-front check and by PublishFolder, so either refusal reads alike.
const char* const NotEmptyReason = "It already exists and is not empty; name a new folder or empty this one";

[[noreturn]] void failFolder(const fs::path& p, const std::string& reason)
{
    throw CommandError("Cannot create folder \"" + os::TextOf(p) + "\". " + reason);
}

// Import follows no link: where the link leads decides the words only.
std::string linkReason(const os::LinkRefusedError& e)
{
    // The wording depends on whether a path part was named, the platform's term for the link, and
    // whether the link leads outside the folder; the link itself is never followed.
    const std::string to = e.leadsTo.empty() ? std::string() : " to \"" + e.leadsTo + "\"";
    const std::string link =
        e.part.empty() ? "a link or junction on the way leads" + to
                       : "\"" + e.part + "\" is a " +
                             (os::IsWindows() ? "link or another reparse point" : "symbolic link") + to;
    if (e.outside)
        return "the file lies outside the folder (" + link + "); import follows no links: expected a regular file "
               "inside the folder";
    return link + "; import follows no links: expected a regular file inside the folder";
}

} // namespace

int ExportCommand(const std::string& file, const std::string& dir)
{
    const auto wc = load(file);
    // Checked after the load, so an unreadable backup is reported first.
    if (dir.empty())
        throw UsageError("DIR is empty: name the folder to create");
    // A trailing separator leaves an empty filename, so parent_path strips it: "out/" names "out".
    fs::path target = fs::absolute(os::PathOf(dir)).lexically_normal();
    if (!target.has_filename())
        target = target.parent_path();
    std::error_code ec;
    // symlink_status does not follow a link, so a link with the target's name counts as something
    // that is not a folder. A missing target passes straight through.
    const fs::file_status st = fs::symlink_status(target, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st))
            failFolder(target, "Something that is not a folder has that name; name a new folder");
        if (!fs::is_empty(target, ec))
            failFolder(target, NotEmptyReason);
    }

    // Written before anything is made: an export the import could not read
    // back is refused while nothing exists yet.
    std::vector<TManifestEntry> entries;
    entries.reserve(static_cast<std::size_t>(wc->Rows()));
    for (int32_t row = 0; row < wc->Rows(); ++row) {
        const TVariableRecord& r = wc->RowRecord(row);
        // One entry per row, in row order. The export loop later indexes entries by the same row.
        entries.push_back({r.Block, unitOf(r), r.Size, ExportFileName(r.Block, unitOf(r))});
    }
    const std::string manifest = WriteManifest(entries);
    // The cap is the same one import reads with. Shifting it right by 20 states it in MiB. The
    // refusal comes before any folder exists.
    if (manifest.size() > MaxManifestBytes)
        throw CommandError(file + ": its " + std::to_string(entries.size()) + " variables need a manifest of " +
                           std::to_string(manifest.size()) + " bytes, more than the " +
                           std::to_string(MaxManifestBytes >> 20) + " MiB gdfs import reads; nothing was written");
    // The source's privacy carries over: a file only its owner may read
    // gives a folder and files only its owner may read.
    const os::TExportModes modes = os::ExportModes(file == StdStream ? std::string() : file);

    const std::string targetText = os::TextOf(target);
    // Earlier unfinished exports to this target are removed before the new temporary folder is
    // made, each with a note.
    for (const std::string& stale : os::RemoveStaleExports(targetText))
        printNote("removed \"" + stale + "\", an unfinished export to that folder left by an interrupted run");
    // Held while the folder is made; an interruption removes it before the
    // program stops.
    const os::TInterruptHold hold;
    const std::string tmp = os::MakeTemporaryFolder(targetText);
    const fs::path tmpPath = os::PathOf(tmp);
    try {
        // One buffer sized to the largest variable is reused for every row; each copy fills only
        // that record's Size bytes.
        std::vector<uint8_t> buf(MaxVariableData);
        for (int32_t row = 0; row < wc->Rows(); ++row) {
            // Interruption is checked between files, and the catch below removes the partial
            // folder.
            if (os::InterruptPending())
                throw InterruptedError("Export to \"" + targetText + "\" interrupted; nothing was left behind");
            const TVariableRecord& r = wc->RowRecord(row);
            const TManifestEntry& e = entries[static_cast<std::size_t>(row)];
            r.Data.copyTo(buf.data(), static_cast<std::size_t>(r.Size));
            os::WriteNewFile(os::TextOf(tmpPath / e.file), std::span(buf.data(), static_cast<std::size_t>(r.Size)),
                             modes.file);
        }
        os::WriteNewFile(os::TextOf(tmpPath / ManifestName),
                         std::span(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()), modes.file);
        // Only a finished folder, manifest included, is published under the target name.
        os::PublishFolder(tmp, targetText, NotEmptyReason, modes.folder);
    } catch (...) {
        // Any exception removes the temporary folder (its own error ignored) and is rethrown
        // unchanged.
        fs::remove_all(tmpPath, ec);
        throw;
    }
    // A backup read with damage is still exported in full as far as it was read, and then the
    // command fails, naming the folder that holds those records.
    if (!wc->LoadError().empty())
        throw CommandError(readerDamage(file, *wc) + "; " + dir + " holds those records");
    return ExitOk;
}

int ImportCommand(const std::string& dir, const std::string& out)
{
    // Appended to every error about the folder or its manifest.
    const char* const Expected = " (expected a folder written by gdfs export)";
    // Opened once; every file is read beneath this descriptor, so nothing
    // renamed inside the folder meanwhile can lead a read outside it.
    std::optional<os::TFolderReader> folder;
    TFileBytes text;
    try {
        folder.emplace(dir);
        int64_t size = 0;
        // Reading one byte past the cap detects an oversized manifest without reading all of it.
        // The message reports the larger of the returned size and the bytes read.
        text = folder->Read(ManifestName, MaxManifestBytes + 1, size);
        if (text.size() > MaxManifestBytes)
            throw CommandError(dir + "/" + ManifestName + ": it holds " + std::to_string(std::max<int64_t>(
                                   size, static_cast<int64_t>(text.size()))) +
                               " bytes, more than the " + std::to_string(MaxManifestBytes >> 20) +
                               " MiB a manifest may hold" + Expected);
    } catch (const os::LinkRefusedError& e) {
        throw CommandError(dir + "/" + ManifestName + ": " + linkReason(e) + Expected);
    } catch (const BackupError& e) {
        throw CommandError(std::string(e.what()) + Expected);
    }
    std::vector<TManifestEntry> entries;
    try {
        entries = ParseManifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const ManifestError& e) {
        throw CommandError(dir + "/" + e.what());
    }

    TVariableTable table;
    // The table gets one record per entry, and order is 0..n-1, so the backup keeps manifest
    // order.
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
        if (bytes.size() != static_cast<std::size_t>(e.size)) {
            // When longer, the reported size is the larger of size and the bytes read. When
            // shorter, it is the bytes actually read.
            const int64_t held = bytes.size() > static_cast<std::size_t>(e.size)
                                     ? std::max<int64_t>(size, static_cast<int64_t>(bytes.size()))
                                     : static_cast<int64_t>(bytes.size());
            throw CommandError(where + "\"size\" is " + std::to_string(e.size) + " but the file holds " +
                               std::to_string(held) + " bytes; make them agree");
        }
        TVariableRecord& r = table[static_cast<int64_t>(i)];
        r.Block = e.block;
        // The unit is split into bytes: 0x9E3F gives UnitHi 0x9E and UnitLo 0x3F.
        r.UnitHi = e.unit >> 8;
        r.UnitLo = e.unit & 0xFF;
        r.Size = e.size;
        r.Data.assign(bytes.data(), bytes.size());
    }
    std::vector<uint8_t> bytes;
    // The whole backup is built in memory before writeOutput, so a failed read above writes
    // nothing.
    WriteBackup(table, order, bytes);
    writeOutput(out, bytes);
    std::vector<std::string> empty;
    // Zero-size entries are counted for the note, which names the first one and adds "..." when
    // there are more.
    for (const TManifestEntry& e : entries)
        if (e.size == 0)
            empty.push_back(VarText(e.block, e.unit));
    if (!empty.empty())
        printNote("left out, losing nothing: " + std::to_string(empty.size()) +
                  (empty.size() == 1 ? " empty variable (" : " empty variables (") + empty.front() +
                  (empty.size() > 1 ? ", ...)" : ")"));
    return ExitOk;
}
