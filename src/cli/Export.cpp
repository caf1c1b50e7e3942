// gdfs export: each variable to a file of its own, with a manifest, in a
// folder that appears whole or not at all.
#include "CommandLine.h"
#include "Export.h"
#include "CommandSupport.h"
#include "Manifest.h"
#include "Output.h"

#include "BackupFormat.h"
#include "Platform.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace cli;

namespace {

const char* const NotEmptyReason = "It already exists and is not empty; name a new folder or empty this one";

// Up to this many files (variables and the manifest) an export flushes its
// own files, and waits for no other program's writes. Above it, the file
// system's flush (syncfs), which also writes whatever other programs have
// left unwritten there. Measured on ext4 (bench/bench_export.sh): on a quiet
// disk these flushes cost about 10 ms more per export of 20 to 60 variables
// than syncfs, 0.3 s more at 1000 files, 0.6 s at 3000; beside a program
// writing all along, syncfs took 2 s an export, these flushes 0.07 s.
constexpr std::size_t SyncFileSystemAbove = 256;
// Whatever the size, when the system holds less than this unwritten (a quiet
// disk), the file system's flush is taken: it is one commit where the
// flushes of each file are several, and there is next to nothing of others
// to wait for. Measured, 300 small exports on a quiet disk: 5.17 s always
// flushing the file system, 5.18 s with this rule; with 2000 MB of another
// program's pending, and beside one writing all along, as flushing each file.
constexpr int64_t QuietBelow = int64_t{4} << 20;
// Flushes waiting side by side: more gained nothing measurable.
constexpr unsigned FlushThreads = 16;

} // namespace

bool ExportFlushesFileSystem(std::size_t files, int64_t unwritten)
{
    const bool quiet = unwritten >= 0 && unwritten < QuietBelow;
    return files > SyncFileSystemAbove || quiet;
}

namespace {

// Flushes the files handed to it a batch at a time, each batch's files at
// once on threads of their own. Written first and flushed together, a
// batch's files reach the file system's journal in one commit, and the
// flushes that follow wait for the disk side by side, not one after another.
class TFlusher {
public:
    explicit TFlusher(unsigned threads) : threads_(threads) {}
    TFlusher(const TFlusher&) = delete;
    TFlusher& operator=(const TFlusher&) = delete;

    void add(os::TFile file, std::string path)
    {
        batch_.push_back({std::move(file), std::move(path)});
        if (batch_.size() >= Batch)
            flushBatch();
    }
    // Once every file is handed over: all of them are on disk.
    void finish() { flushBatch(); }

private:
    // Files open at once, at most.
    static constexpr std::size_t Batch = 256;
    struct TItem {
        os::TFile file;
        std::string path;
    };

    void flushBatch()
    {
        std::string error;
        std::mutex mutex;
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; (i = next++) < batch_.size();) {
                if (os::Flush(batch_[i].file))
                    continue;
                const int err = os::LastError();
                const std::lock_guard lock(mutex);
                if (error.empty())
                    error = "Cannot write file \"" + batch_[i].path + "\". " + os::Describe(err) +
                            " (flushing it to disk)";
            }
        };
        // All of their bytes on their way first: the file system then places
        // them together, and one commit of its journal covers them all.
        for (const TItem& item : batch_)
            os::StartFlush(item.file);
        std::vector<std::thread> helpers;
        try {
            for (std::size_t t = 1; t < threads_ && t < batch_.size(); ++t)
                helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // No more threads to be had: those there are do the rest.
        }
        work();
        for (std::thread& h : helpers)
            h.join();
        batch_.clear();
        if (!error.empty())
            throw BackupError(error);
    }

    unsigned threads_;
    std::vector<TItem> batch_;
};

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
        // The files and the manifest.
        const std::size_t files = entries.size() + 1;
        const bool wholeFileSystem = ExportFlushesFileSystem(files, os::UnwrittenBytes()) && os::CanSyncFileSystem();
        TFlusher flusher(FlushThreads);
        auto written = [&](os::TFile made, const fs::path& path) {
            if (!wholeFileSystem)
                flusher.add(std::move(made), os::TextOf(path));
        };
        std::vector<uint8_t> buf(MaxVariableData);
        for (int32_t row = 0; row < wc->Rows(); ++row) {
            if (os::InterruptPending())
                throw InterruptedError("Export to \"" + targetText + "\" interrupted; nothing was left behind");
            const TVariableRecord& r = wc->RowRecord(row);
            const TManifestEntry& e = entries[static_cast<std::size_t>(row)];
            r.Data.copyTo(buf.data(), static_cast<std::size_t>(r.Size));
            const fs::path path = tmpPath / e.file;
            written(os::WriteNewFile(os::TextOf(path), std::span(buf.data(), static_cast<std::size_t>(r.Size)),
                                     modes.file),
                    path);
        }
        const fs::path manifestPath = tmpPath / ManifestName;
        written(os::WriteNewFile(os::TextOf(manifestPath),
                                 std::span(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()),
                                 modes.file),
                manifestPath);
        flusher.finish();
        if (wholeFileSystem && !os::SyncFileSystem(tmp))
            throw BackupError("Cannot create folder \"" + targetText + "\". " + os::Describe(os::LastError()) +
                              " (flushing its files to disk)");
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
