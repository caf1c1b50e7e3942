// gdfs export: each variable to a file of its own, with a manifest, in a
// folder that appears whole or not at all.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Manifest.h"
#include "Output.h"

#include "BackupFormat.h"
#include "Platform.h"

#include <filesystem>
#include <span>
#include <vector>

namespace fs = std::filesystem;
using namespace cli;

namespace {

const char* const NotEmptyReason = "It already exists and is not empty; name a new folder or empty this one";

[[noreturn]] void failFolder(const fs::path& p, const std::string& reason)
{
    throw CommandError("Cannot create folder \"" + os::TextOf(p) + "\". " + reason);
}

int exportCommand(const std::string& file, const std::string& dir)
{
    const auto wc = load(file);
    if (dir.empty())
        throw UsageError("DIR is empty: name the folder to create");
    fs::path target = fs::absolute(os::PathOf(dir)).lexically_normal();
    if (!target.has_filename())
        target = target.parent_path();
    std::error_code ec;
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
        entries.push_back({r.Block, unitOf(r), r.Size, ExportFileName(r.Block, unitOf(r))});
    }
    const std::string manifest = WriteManifest(entries);
    if (manifest.size() > MaxManifestBytes)
        throw CommandError(file + ": its " + std::to_string(entries.size()) + " variables need a manifest of " +
                           std::to_string(manifest.size()) + " bytes, more than the " +
                           std::to_string(MaxManifestBytes >> 20) + " MiB gdfs import reads; nothing was written");
    // The source's privacy carries over: a file only its owner may read
    // gives a folder and files only its owner may read.
    const os::TExportModes modes = os::ExportModes(file == StdStream ? std::string() : file);

    const std::string targetText = os::TextOf(target);
    for (const std::string& stale : os::RemoveStaleExports(targetText))
        printNote("removed \"" + stale + "\", an unfinished export to that folder left by an interrupted run");
    // Held while the folder is made; an interruption removes it before the
    // program stops.
    const os::TInterruptHold hold;
    const std::string tmp = os::MakeTemporaryFolder(targetText);
    const fs::path tmpPath = os::PathOf(tmp);
    try {
        std::vector<uint8_t> buf(MaxVariableData);
        for (int32_t row = 0; row < wc->Rows(); ++row) {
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
        os::PublishFolder(tmp, targetText, NotEmptyReason, modes.folder);
    } catch (...) {
        fs::remove_all(tmpPath, ec);
        throw;
    }
    if (!wc->LoadError().empty())
        throw CommandError(readerDamage(file, *wc) + "; " + dir + " holds those records");
    return ExitOk;
}

} // namespace

void RegisterExport(CLI::App& cmd, TCommandLine& line)
{
    struct TArgs {
        std::string file;
        std::string dir;
    };
    const auto a = describe<TArgs>(cmd, line, "write each variable to a file, with a manifest", "gdfs export FILE DIR");
    addFile(cmd, a->file);
    cmd.add_option("DIR", a->dir, "a new or empty folder for manifest.json and the files")->required();
    cmd.footer(footer("  gdfs export backup.gdfs backup-vars",
                      "Each listed variable goes to DIR/BB-UUUU.bin (block and unit in hex)."));
    line.run = [a, name = cmd.get_name()] { return exportCommand(givenFile(a->file, name), a->dir); };
}
