/*
 * Turns the FILE words of the fleet commands into files to read, and reads each backup's records
 * as they lie. fleetFiles expands each name and walks a folder only with -r. A name that fails
 * becomes an entry carrying its error, so the other names still go on. TFleetBackup's constructor
 * reads the bytes once and walks the header's counted records to find where they end; it then
 * either keeps a damage message or notes whether whole records fill the tail. forEach replays
 * exactly those bounds to a visitor.
 */
#include "Fleet.h"

#include "Args.h"
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Output.h"

#include "BackupFormat.h"
#include "KeySet.h"
#include "WorkingCopy.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace cli {

void addFleetOptions(CLI::App& cmd, TFleetArgs& a)
{
    cmd.add_flag("-r,--recursive", a.recursive, "read the backups in folders, at any depth");
    cmd.add_option("--include", a.include, "with -r: files named like GLOB, any case "
                                           "(not *.gdfs)")
        ->type_name("GLOB")
        ->allow_extra_args(false); // one GLOB each time: the words after it are FILEs
}

namespace {

char lowerAscii(char c)
{
    // Only ASCII letters are folded, so other bytes, such as those of UTF-8 names, must match
    // exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

// On a mismatch, the last * swallows one more name character and matching resumes just after it.
// For "*.gdfs" against "a.GDFS", the '.' fails on 'a', so the * takes 'a' and ".GDFS" then matches
// in any case.
bool globMatches(std::string_view glob, std::string_view name)
{
    // The classic walk with one point to come back to after the last *.
    std::size_t g = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (g < glob.size() && glob[g] == '*') {
            star = g++;
            mark = n;
        } else if (g < glob.size() && (glob[g] == '?' || lowerAscii(glob[g]) == lowerAscii(name[n]))) {
            ++g;
            ++n;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*')
        ++g;
    return g == glob.size();
}

namespace {

// Appends a folder's matching regular files to out, sorted by full path; failures become entries
// with an error, not exceptions.
void walkFolder(const std::string& folder, const std::vector<std::string>& globs, std::vector<TFleetFile>& out)
{
    std::vector<TFleetFile> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(os::PathOf(folder), ec), end;
    if (ec) {
        out.push_back({folder, folder + ": cannot read the folder. " + ec.message()});
        return;
    }
    for (; it != end; it.increment(ec)) {
        // An error partway keeps the files found so far, and its entry is sorted in among them.
        if (ec) {
            found.push_back({folder, folder + ": cannot read all of the folder. " + ec.message()});
            break;
        }
        std::error_code kindEc;
        if (!it->is_regular_file(kindEc))
            continue;
        const std::string name = os::TextOf(it->path().filename());
        if (std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return globMatches(g, name); }))
            found.push_back({os::TextOf(it->path()), {}});
    }
    // Sorting makes the order independent of the order in which the file system lists entries.
    std::sort(found.begin(), found.end(), [](const TFleetFile& a, const TFleetFile& b) { return a.path < b.path; });
    out.insert(out.end(), found.begin(), found.end());
}

} // namespace

std::vector<TFleetFile> fleetFiles(const TFleetArgs& a)
{
    if (!a.include.empty() && !a.recursive)
        throw UsageError("--include chooses the files of the folders -r reads: give -r too");
    std::vector<const std::string*> inputs;
    for (const std::string& f : a.files)
        inputs.push_back(&f);
    checkOneStdin(inputs);
    // Without --include, a folder yields only *.gdfs files; names given directly are never
    // filtered.
    const std::vector<std::string> globs = a.include.empty() ? std::vector<std::string>{"*.gdfs"} : a.include;
    std::vector<TFleetFile> out;
    for (const std::string& named : a.files) {
        std::vector<std::string> names;
        try {
            names = matching(named);
        } catch (const std::exception& e) {
            out.push_back({named, e.what()});
            continue;
        }
        for (const std::string& name : names) {
            std::error_code ec;
            // Standard input, and any name that is not a folder (including one whose status cannot
            // be read), is kept to be read later, where its own error shows.
            if (name == StdStream || !fs::is_directory(os::PathOf(name), ec))
                out.push_back({name, {}});
            else if (a.recursive)
                walkFolder(name, globs, out);
            else
                out.push_back({name, name + " is a folder; gdfs reads the backups in it with -r"});
        }
    }
    return out;
}

TFleetBackup::TFleetBackup(const std::string& path) : bytes_(readInput(path))
{
    const std::span<const uint8_t> b = bytes();
    const int32_t count = b.size() >= BackupHeaderSize ? ReadInt32LE(b.data()) : -1;
    int64_t walked = 0;
    // WalkRecords returns the offset after the last whole record and sets walked to how many it
    // found, so end_ marks where the counted records stop.
    end_ = count < 0 ? BackupHeaderSize : WalkRecords(b, BackupHeaderSize, count, walked, [](std::size_t, int32_t) {});
    count_ = static_cast<int32_t>(walked);
    // The file is damaged if it has no header, a negative count, or fewer whole records than it
    // counts. count_ and end_ still cover the whole records.
    if (count < 0 || walked < count) {
        // The window's load says what and where.
        TWorkingCopy wc;
        wc.Load(b);
        std::string message = readerDamage(path, wc);
        if (message.rfind(path + ": ", 0) == 0)
            message.erase(0, path.size() + 2);
        damage_ = message;
        return;
    }
    int64_t extra = 0;
    // The tail counts as uncounted records only when walking from end_ with no limit lands exactly
    // on the file's end and finds at least one record. Otherwise the tail is never visited.
    uncounted_ = WalkRecords(b, end_, INT32_MAX, extra, [](std::size_t, int32_t) {}) == b.size() && extra > 0;
}

void TFleetBackup::forEach(bool withPlaces, const std::function<bool(const TFleetRecord&)>& visit) const
{
    const std::span<const uint8_t> b = bytes();
    // Holds the keys of listed records seen so far: the first record of each key stays Listed, and
    // any later one with that key is marked Dropped.
    TKeyScratch seen;
    TFleetRecord r{};
    bool going = true;
    int64_t walked = 0;
    auto each = [&](std::size_t at, int32_t length, TRecordPlace place) {
        if (!going)
            return;
        const uint8_t* h = b.data() + at;
        r.block = h[0];
        r.unit = RecordUnit(h);
        r.data = at + RecordHeadSize;
        r.length = static_cast<std::size_t>(length);
        r.place = place;
        if (withPlaces && place == TRecordPlace::Listed) {
            const uint32_t key = RecordKey(h);
            if (seen.contains(key)) {
                r.place = TRecordPlace::Dropped;
            } else {
                seen.insert(key);
            }
        }
        going = visit(r);
        // index runs on across both walks, so uncounted records are numbered after the counted
        // ones.
        ++r.index;
    };
    if (count_ > 0)
        WalkRecords(b, BackupHeaderSize, count_, walked,
                    [&](std::size_t at, int32_t length) { each(at, length, TRecordPlace::Listed); });
    if (uncounted_)
        WalkRecords(b, end_, INT32_MAX, walked,
                    [&](std::size_t at, int32_t length) { each(at, length, TRecordPlace::Uncounted); });
}

void complainAbout(const std::string& message)
{
    // Flushes stdout first, so the rows written before a failure appear before its message when
    // both streams share a terminal.
    FlushStdout();
    std::string ignored; // nowhere left to report a failing stderr
    os::Write(os::TStream::Err, "gdfs: " + message + "\n", ignored);
}

} // namespace cli
