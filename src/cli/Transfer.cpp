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

} // namespace

int ExportCommand(const std::string& file, const std::string& dir)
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

    const std::string targetText = os::TextOf(target);
    const std::string tmp = os::MakeTemporaryFolder(targetText);
    const fs::path tmpPath = os::PathOf(tmp);
    try {
        std::vector<TManifestEntry> entries;
        entries.reserve(static_cast<std::size_t>(wc->Rows()));
        std::vector<uint8_t> buf(MaxVariableData);
        for (int32_t row = 0; row < wc->Rows(); ++row) {
            const TVariableRecord& r = wc->RowRecord(row);
            TManifestEntry e{r.Block, unitOf(r), r.Size, ExportFileName(r.Block, unitOf(r))};
            r.Data.copyTo(buf.data(), static_cast<std::size_t>(r.Size));
            os::WriteNewFile(os::TextOf(tmpPath / e.file), std::span(buf.data(), static_cast<std::size_t>(r.Size)));
            entries.push_back(std::move(e));
        }
        const std::string manifest = WriteManifest(entries);
        os::WriteNewFile(os::TextOf(tmpPath / ManifestName),
                         std::span(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()));
        os::PublishFolder(tmp, targetText, NotEmptyReason);
    } catch (...) {
        fs::remove_all(tmpPath, ec);
        throw;
    }
    if (!wc->LoadError().empty())
        throw CommandError(readerDamage(file, *wc) + "; " + dir + " holds those records");
    return ExitOk;
}

int ImportCommand(const std::string& dir, const std::string& out)
{
    const fs::path folder = os::PathOf(dir);
    TFileBytes text;
    try {
        text = ReadWholeFile(os::TextOf(folder / ManifestName));
    } catch (const BackupError& e) {
        throw CommandError(std::string(e.what()) + " (expected a folder written by gdfs export)");
    }
    std::vector<TManifestEntry> entries;
    try {
        entries = ParseManifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const ManifestError& e) {
        throw CommandError(dir + "/" + e.what());
    }

    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec)
        throw CommandError("Cannot open folder \"" + FullPath(dir) + "\". " + ec.message());
    TVariableTable table;
    table.setLength(static_cast<int64_t>(entries.size()));
    std::vector<int32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TManifestEntry& e = entries[i];
        const std::string where = dir + "/" + ManifestName + ": variables[" + std::to_string(i) + "] (\"" + e.file + "\"): ";
        // The name stays inside lexically; a symbolic link must not lead out either.
        const fs::path real = fs::weakly_canonical(root / os::PathOf(e.file), ec);
        const auto [rootEnd, realIt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        if (ec || rootEnd != root.end())
            throw CommandError(where + "the file lies outside the folder (through a symbolic link); expected a file "
                                       "inside it");
        TFileBytes bytes;
        try {
            bytes = ReadWholeFile(os::TextOf(real));
        } catch (const BackupError& err) {
            throw CommandError(where + err.what());
        }
        if (bytes.size() != static_cast<std::size_t>(e.size))
            throw CommandError(where + "\"size\" is " + std::to_string(e.size) + " but the file holds " +
                               std::to_string(bytes.size()) + " bytes; make them agree");
        TVariableRecord& r = table[static_cast<int64_t>(i)];
        r.Block = e.block;
        r.UnitHi = e.unit >> 8;
        r.UnitLo = e.unit & 0xFF;
        r.Size = e.size;
        r.Data.assign(bytes.data(), bytes.size());
    }
    std::vector<uint8_t> bytes;
    WriteBackup(table, order, bytes);
    writeOutput(out, bytes);
    std::vector<std::string> empty;
    for (const TManifestEntry& e : entries)
        if (e.size == 0)
            empty.push_back(VarText(e.block, e.unit));
    if (!empty.empty())
        printNote("left out, losing nothing: " + std::to_string(empty.size()) +
                  (empty.size() == 1 ? " empty variable (" : " empty variables (") + empty.front() +
                  (empty.size() > 1 ? ", ...)" : ")"));
    return ExitOk;
}
