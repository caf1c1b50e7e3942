/*
 * Finds, checks, explains, restores and removes the copies that a save keeps of the bytes it
 * overwrites, each copy paired with a small text note beside it. RecoveryInfoText writes a note
 * and ParseRecoveryInfo reads it back. A note may also be listed in an index folder keyed by the
 * file's device and inode, so it is still found after the file is renamed. PendingRecoveries,
 * AllPendingRecoveries and Leftovers scan folders for tagged names, vet each note through
 * readNote, and sort the copies into interrupted, in-progress, superseded or replaced.
 * RestoreRecovery takes the save lock, refuses a save that is still running, compares the file
 * with the note's hashes through ChangedSinceCopy, rebuilds the old bytes, and then discards the
 * note and copy. RetireRecoveries marks older notes superseded once a later save of the same file
 * finishes.
 */
#include "Recovery.h"

#include "BackupFormat.h"
#include "Platform.h"
#include "SavePolicy.h"
#include "VariableTable.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// TaggedName cuts the file name so that the prefix, the name, the tag, six placeholder characters
// and the tail together fit in this many bytes.
constexpr std::size_t MaxName = 255;
// readNote and Leftovers pass this as the cap to readSmall, so a larger file is refused with a
// reason instead of being read.
constexpr std::size_t MaxNote = 1 << 20; // a note is a few lines and one hash per MiB written
// ParseRecoveryInfo requires a note to start with this header and end with InfoEnd, so a note that
// stops partway through a write does not parse.
constexpr std::string_view InfoHeader = "Tavilon recovery copy\n";
constexpr std::string_view InfoEnd = "end\n";
// A subfolder of RecoveryFolder() with one entry per indexed note. Each entry is named
// "<device>-<inode>-" plus six characters and holds the note's path followed by a newline.
constexpr std::string_view IndexFolder = "index";

// Paths may hold any byte but NUL; the note keeps one per line.
std::string escaped(std::string_view s)
{
    // A backslash becomes two backslashes and a newline becomes a backslash followed by n; every
    // other byte is kept. unescaped reverses exactly this mapping.
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Returns nullopt for a backslash at the very end, or before anything other than a backslash or n.
// A path written with a stray escape such as backslash-t is rejected, not guessed at.
std::optional<std::string> unescaped(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        // The increment moves onto the escaped character; reaching the end here means the text
        // ended on a lone backslash.
        if (++i == s.size())
            return std::nullopt;
        if (s[i] == '\\')
            out += '\\';
        else if (s[i] == 'n')
            out += '\n';
        else
            return std::nullopt;
    }
    return out;
}

// Accepts exactly six ASCII letters or digits, the part standing where TaggedName puts "XXXXXX".
// TaggedOwner uses it so that a name which merely contains a tag is not taken as one of ours.
bool isRandomPart(std::string_view s)
{
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// Reads an unsigned number with no sign, spaces or upper-case hex digits; empty text or more than
// 20 characters gives nullopt. For example, "1f" gives 31 in base 16 but nullopt in base 10,
// because 'f' is only read as a digit in base 16.
std::optional<uint64_t> number(std::string_view v, int base = 10)
{
    if (v.empty() || v.size() > 20)
        return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        if (d >= base)
            return std::nullopt;
        n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return n;
}

// Always 16 zero-padded lower-case hex digits, the form number(v, 16) reads back. For example, 255
// becomes "00000000000000ff".
std::string hex64(uint64_t v)
{
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string nameOf(const std::string& path)
{
    return os::TextOf(os::PathOf(path).filename());
}

std::string folderOf(const std::string& path)
{
    return os::TextOf(os::PathOf(path).parent_path());
}

std::string joined(const std::string& folder, const std::string& name)
{
    return os::TextOf(os::PathOf(folder) / os::PathOf(name));
}

// Reads a small file of ours through `folder`: regular, never waiting, at
// most `cap` bytes. Empty `why` when read.
std::string readSmall(const os::TFile& folder, const std::string& name, std::size_t cap, std::string& why,
                      os::TFileInfo* infoOut = nullptr)
{
    // The name is opened relative to the folder handle, so it is looked up in that folder even if
    // the folder's path has since changed. An open that fails because the name is a link is
    // reported as such.
    const os::TFile f = os::OpenAt(folder, name, os::TAccess::Read);
    if (!f.valid()) {
        why = os::Classify(os::LastError()) == os::TErr::IsLink ? "it is a link"
                                                                 : "it cannot be opened: " + os::Describe(os::LastError());
        return {};
    }
    os::TFileInfo info;
    if (!os::InfoOf(f, info)) {
        why = "it cannot be looked at: " + os::Describe(os::LastError());
        return {};
    }
    // The info is handed back before the kind and size checks, so a caller gets it even when the
    // file is then refused.
    if (infoOut)
        *infoOut = info;
    if (info.kind != os::TFileInfo::Kind::Regular) {
        why = "it is not a regular file";
        return {};
    }
    // The size comes from the open handle, so it describes the file that will be read. A file of
    // exactly cap bytes is still accepted.
    if (info.size > static_cast<int64_t>(cap)) {
        why = "it is larger than a note can be";
        return {};
    }
    std::string text(static_cast<std::size_t>(info.size), '\0');
    std::size_t got = 0;
    if (!os::ReadAt(f, 0, reinterpret_cast<uint8_t*>(text.data()), text.size(), got)) {
        why = "it cannot be read: " + os::Describe(os::LastError());
        return {};
    }
    // The read may return fewer bytes than the size seen, for example if the file shrank; the text
    // keeps only what was actually read.
    text.resize(got);
    // Callers detect success by an empty why, so a reused string still holding an earlier reason
    // must be cleared here.
    why.clear();
    return text;
}

// Set only by KeepFolderListings and never cleared; while it is false, every call lists the folder
// afresh.
bool keepListings = false;

// The names of ours in a folder. A short-lived command lists a folder once
// (KeepFolderListings): over many files in one folder it would otherwise list
// it once for each, and what matters there (what earlier, stopped runs left)
// does not change under it, as its own saves remove what they make.
std::vector<std::string> ourNamesIn(const os::TFile& folder)
{
    // The cache is keyed by the folder's device and inode, not its path, so one folder reached
    // through two paths is listed once. The mutex guards the cache across threads.
    static std::mutex m;
    static std::map<std::pair<uint64_t, uint64_t>, std::vector<std::string>> listed;
    os::TFileInfo id;
    // InfoOf runs before the lock is taken. If it fails, the folder is still listed but the result
    // is not cached.
    const bool known = keepListings && os::InfoOf(folder, id);
    const std::lock_guard guard(m);
    if (known) {
        if (auto it = listed.find({id.device, id.inode}); it != listed.end())
            return it->second;
    }
    std::vector<std::string> ours;
    // Any name holding the common marker shared by our tags is kept; callers still check the exact
    // tag through TaggedOwner.
    for (std::string& name : os::NamesIn(folder))
        if (name.find(".tavilon-") != std::string::npos)
            ours.push_back(std::move(name));
    // The cache stores a copy of the list, so later calls return the listing as it was, even if
    // files have since come or gone.
    if (known)
        listed[{id.device, id.inode}] = ours;
    return ours;
}

// Mode bits are not consulted on Windows. Elsewhere, 022 selects the group and other write bits: a
// mode of 0664 counts as writable by others, 0644 does not.
bool othersMayWrite(const os::TFileInfo& i)
{
    return !os::IsWindows() && (i.mode & 022) != 0;
}

// A note in `folder` (whose full path is `folderPath`), checked as ours.
// nullopt with `why` set when it does not count; nullopt with `why` empty
// when it is no whole note (a leftover, not a copy).
std::optional<TRecoveryCopy> readNote(const os::TFile& folder, const std::string& folderPath, const std::string& name,
                                      std::string& why)
{
    os::TFileInfo info;
    const std::string text = readSmall(folder, name, MaxNote, why, &info);
    if (!why.empty())
        return std::nullopt;
    // Owner and write permission are checked before the text is parsed, so a note another user
    // could have written never decides which copy is offered.
    if (info.owner != os::UserId()) {
        why = "it belongs to another user";
        return std::nullopt;
    }
    if (othersMayWrite(info)) {
        why = "others may write it";
        return std::nullopt;
    }
    // A note that does not parse returns with why empty, so scanNotes counts it as a leftover
    // rather than reporting it as foreign.
    auto r = ParseRecoveryInfo(text, joined(folderPath, name));
    if (!r)
        return std::nullopt;
    // The expected copy name comes from the note's own path, with InfoTag swapped for OldTag. The
    // copy path written inside the note must end in that same file name.
    const std::string copyName = nameOf(CopyOf(r->info));
    if (nameOf(r->copy) != copyName) {
        why = "its copy is named as \"" + r->copy + "\", not beside it";
        return std::nullopt;
    }
    os::TFileInfo copy;
    // A copy that is missing or cannot be examined also returns with why empty, making the note a
    // leftover.
    if (!os::InfoAt(folder, copyName, copy) || copy.kind == os::TFileInfo::Kind::Missing)
        return std::nullopt; // a finished save that could not tidy up: a leftover
    if (copy.kind != os::TFileInfo::Kind::Regular) {
        why = "its copy is not a regular file";
        return std::nullopt;
    }
    if (copy.owner != os::UserId()) {
        why = "its copy belongs to another user";
        return std::nullopt;
    }
    // A copy whose size differs from the recorded one is likewise treated as a leftover, not as a
    // foreign note.
    if (copy.size != r->size)
        return std::nullopt;
    // The copy is the one beside the note, wherever the folder now is.
    r->copy = joined(folderPath, copyName);
    // A save still running holds its copy locked.
    if (const os::TFile c = os::OpenAt(folder, copyName, os::TAccess::Read); c.valid()) {
        // Busy means another process holds the copy's lock, which marks the save as running; the
        // holder is described from the copy's file info.
        if (os::TryLock(c) == os::TLockResult::Busy) {
            r->state = TRecoveryCopy::State::InProgress;
            r->holder = os::LockHolder(copy);
        }
    }
    // A running save is never reported as superseded, even if an earlier note carries a superseded
    // time.
    if (r->state != TRecoveryCopy::State::InProgress && r->supersededAt > 0)
        r->state = TRecoveryCopy::State::Superseded;
    return r;
}

// Holds what one or more folder scans found: notes that passed readNote, and notes refused with a
// reason, stored as their path and that reason.
struct TFolderScan {
    std::vector<TRecoveryCopy> copies;
    std::vector<TForeignNote> foreign;
};

// hidden tells TaggedOwner whether the names begin with '.': they do beside the file but not in
// the recovery folder. A folder that cannot be opened adds nothing.
void scanNotes(const std::string& folderPath, bool hidden, TFolderScan& out)
{
    const os::TFile folder = os::OpenFolder(folderPath);
    if (!folder.valid())
        return;
    for (const std::string& name : ourNamesIn(folder)) {
        if (!TaggedOwner(name, InfoTag, hidden))
            continue;
        std::string why;
        // why separates the two failure cases: a refused note is reported as foreign, while a
        // leftover (why empty) is silently skipped.
        if (auto r = readNote(folder, folderPath, name, why))
            out.copies.push_back(std::move(*r));
        else if (!why.empty())
            out.foreign.push_back({joined(folderPath, name), why});
    }
}

// The same note can be found both beside the file and through the index; it is kept once, and the
// first one found wins.
void addUnique(std::vector<TRecoveryCopy>& to, std::vector<TRecoveryCopy>&& more)
{
    for (auto& r : more)
        if (std::none_of(to.begin(), to.end(), [&](const TRecoveryCopy& o) { return o.info == r.info; }))
            to.push_back(std::move(r));
}

// For example, device 2049 and inode 131 give "2049-131-". The trailing dash stops a search for
// inode 13 from matching entries for inode 131.
std::string indexPrefix(uint64_t device, uint64_t inode)
{
    return std::to_string(device) + "-" + std::to_string(inode) + "-";
}

// Notes the index names for a file's identity, wherever they are now.
void scanIndex(uint64_t device, uint64_t inode, TFolderScan& out)
{
    // With no recovery folder configured there is no index to read.
    const std::string state = RecoveryFolder();
    if (state.empty())
        return;
    const std::string indexPath = joined(state, std::string(IndexFolder));
    const os::TFile index = os::OpenFolder(indexPath);
    if (!index.valid())
        return;
    const std::string prefix = indexPrefix(device, inode);
    bool pruned = false;
    for (const std::string& entry : os::NamesIn(index)) {
        // rfind with a start position of 0 works as a starts-with test on the entry name.
        if (entry.rfind(prefix, 0) != 0)
            continue;
        std::string why;
        os::TFileInfo info;
        std::string notePath = readSmall(index, entry, 64 * 1024, why, &info);
        // Entries that cannot be read, or that belong to another user, are skipped but left in
        // place.
        if (!why.empty() || info.owner != os::UserId())
            continue;
        if (notePath.empty() || notePath.back() != '\n') {
            // Cut short by a kill as it was made; its maker holds it while alive.
            if (const os::TFile f = os::OpenAt(index, entry, os::TAccess::Read);
                f.valid() && os::TryLock(f) == os::TLockResult::Held) {
                // Held means this process obtained the lock, so no live maker is still writing the
                // entry, and the partial entry can be removed.
                os::RemoveAt(index, entry);
                pruned = true;
            }
            continue;
        }
        // Drops the trailing newline, leaving the note's full path.
        notePath.pop_back();
        const std::string folderPath = folderOf(notePath);
        const os::TFile folder = os::OpenFolder(folderPath);
        os::TFileInfo note;
        // An entry is removed only when its folder opens and reports the note as missing. Any
        // other failure, such as the folder being gone, keeps the entry.
        if (folder.valid() && os::InfoAt(folder, nameOf(notePath), note) &&
            note.kind == os::TFileInfo::Kind::Missing) {
            os::RemoveAt(index, entry); // its save finished but could not tidy up
            pruned = true;
            continue;
        }
        if (!folder.valid())
            continue;
        // A note found through the index is vetted exactly like one found by scanning; a refusal
        // reason from here is not reported.
        if (auto r = readNote(folder, folderPath, nameOf(notePath), why))
            out.copies.push_back(std::move(*r));
    }
    // An empty index folder is what a failed or killed tidy-up leaves.
    (void)pruned;
    // This runs after any pruning, so the index folder disappears once its last entry is gone.
    if (const os::TFile stateFolder = os::OpenFolder(state); stateFolder.valid())
        os::RemoveFolderAt(stateFolder, std::string(IndexFolder)); // only if empty
}

// A note that carries an identity matches by device and inode, so it follows a rename: a note
// naming "a" matches a lookup of "b" if "b" has the same inode. Otherwise, or when the file is
// missing, the note's path must equal the target exactly.
bool belongsTo(const TRecoveryCopy& r, const std::string& target, const os::TFileInfo& now)
{
    if (r.identified && now.kind != os::TFileInfo::Kind::Missing && r.device == now.device && r.inode == now.inode)
        return true;
    return r.file == target;
}

// Sorts by made time first. Ties, including notes with no made time (0), are broken by the note
// file's modification time, and stable_sort keeps scan order when both are equal.
void sortOldestFirst(std::vector<TRecoveryCopy>& found)
{
    std::stable_sort(found.begin(), found.end(), [](const TRecoveryCopy& a, const TRecoveryCopy& b) {
        if (a.madeAt != b.madeAt)
            return a.madeAt < b.madeAt;
        std::error_code ea, eb;
        return fs::last_write_time(os::PathOf(a.info), ea) < fs::last_write_time(os::PathOf(b.info), eb);
    });
}

} // namespace

// Formats the time as local "YYYY-MM-DD HH:MM:SS". Zero or a negative value means the note
// recorded no time.
std::string RecoveryDateText(int64_t seconds)
{
    if (seconds <= 0)
        return "an unknown time";
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

namespace {

// Whole seconds since the epoch on the system clock, the unit used by the made and superseded
// fields.
int64_t now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Rewrites a note of ours in one step (a new file renamed over it).
bool rewriteNote(const TRecoveryCopy& r)
{
    const os::TFile folder = os::OpenFolder(folderOf(r.info));
    if (!folder.valid())
        return false;
    // The temporary file sits in the same folder, hidden and tagged with NewTag, so the rename
    // stays within one folder. If the process dies before the rename, Leftovers reports the
    // temporary file as NewContents.
    std::string name = TaggedName(".", nameOf(r.info), NewTag);
    const os::TFile f = os::CreateAt(folder, name, 0600);
    if (!f.valid())
        return false;
    const std::string text = RecoveryInfoText(r);
    // On any failure the temporary file is removed and the old note stays exactly as it was.
    if (!os::WriteAll(f, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) ||
        !os::Flush(f) || !os::RenameAt(folder, name, nameOf(r.info))) {
        os::RemoveAt(folder, name);
        return false;
    }
    os::SyncFolderOf(folder);
    return true;
}

} // namespace

// Turns on listing caching in ourNamesIn for the rest of the process; nothing turns it off again.
void KeepFolderListings()
{
    keepListings = true;
}

// XORs the word in, multiplies by an odd constant, then folds the high half into the low half.
void TByteHash::mix(uint64_t w)
{
    h_ ^= w;
    h_ *= 0xff51afd7ed558ccdull;
    h_ ^= h_ >> 32;
}

// len_ counts every byte, so value() can tell inputs apart by length. A partly filled word from an
// earlier call is finished first, then whole words are taken, and up to seven bytes wait in tail_.
void TByteHash::add(const uint8_t* p, std::size_t n)
{
    len_ += n;
    while (n > 0 && tailLen_ != 0) {
        // Each new byte goes above the bytes already waiting, at bit 8 times tailLen_.
        tail_ |= static_cast<uint64_t>(*p++) << (8 * tailLen_);
        --n;
        if (++tailLen_ == 8) {
            mix(tail_);
            tail_ = 0;
            tailLen_ = 0;
        }
    }
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        mix(w);
    }
    for (; n > 0; --n)
        tail_ |= static_cast<uint64_t>(*p++) << (8 * tailLen_++);
}

// Does not change the state. The waiting tail and the total length are both folded in, so {1} and
// {1, 0}, which leave the same tail_ of 1, still differ because their lengths are 1 and 2.
uint64_t TByteHash::value() const
{
    uint64_t h = h_ ^ tail_ ^ (len_ * 0xc4ceb9fe1a85ec53ull);
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    return h;
}

std::string TaggedName(std::string_view prefix, std::string_view name, std::string_view tag, std::string_view tail)
{
    // For example, a prefix of "." and a 10-byte tag with no tail leave 255 − (1 + 10 + 6) = 238
    // bytes, so a 300-byte name keeps its first 238. If the fixed parts exceed 255, room becomes 0
    // and the name is dropped entirely.
    const std::size_t room = MaxName - std::min(MaxName, prefix.size() + tag.size() + 6 + tail.size());
    std::size_t keep = std::min(room, name.size());
    // Never cut a UTF-8 character in two.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return std::string(prefix) + std::string(name.substr(0, keep)) + std::string(tag) + "XXXXXX" + std::string(tail);
}

// Gives the owner's name for a tagged file name, or nullopt if it is not one. The last occurrence
// of the tag must be followed by exactly the six random characters and nothing else, so names
// built with a tail are not recognised.
std::optional<std::string> TaggedOwner(std::string_view fileName, std::string_view tag, bool hidden)
{
    if (hidden) {
        if (fileName.empty() || fileName.front() != '.')
            return std::nullopt;
        fileName.remove_prefix(1);
    }
    const auto at = fileName.rfind(tag);
    // at == 0 would mean an empty owner name; it is rejected.
    if (at == std::string_view::npos || at == 0 || !isRandomPart(fileName.substr(at + tag.size())))
        return std::nullopt;
    return std::string(fileName.substr(0, at));
}

// Optional fields appear only when set: offset, old-size and both hashes when oldSize >= 0;
// new-size when it is >= 0; device and inode when identified; made and superseded when above 0.
// The text always ends with InfoEnd.
std::string RecoveryInfoText(const TRecoveryCopy& r)
{
    std::string text = std::string(InfoHeader) + "file: " + escaped(r.file) + "\ncopy: " + escaped(r.copy) +
                       "\nsize: " + std::to_string(r.size) + "\n";
    if (r.oldSize >= 0)
        text += "offset: " + std::to_string(r.offset) + "\nold-size: " + std::to_string(r.oldSize) + "\n";
    if (r.newSize >= 0)
        text += "new-size: " + std::to_string(r.newSize) + "\n";
    if (r.identified)
        text += "device: " + std::to_string(r.device) + "\ninode: " + std::to_string(r.inode) + "\n";
    if (r.oldSize >= 0)
        text += "prefix-hash: " + hex64(r.prefixHash) + "\nsuffix-hash: " + hex64(r.suffixHash) + "\n";
    for (uint64_t h : r.newHashes)
        text += "new-hash: " + hex64(h) + "\n";
    for (const TRecoveryCopy::TRun& run : r.runs)
        text += "run: " + std::to_string(run.offset) + " " + std::to_string(run.length) + "\n";
    if (r.madeAt > 0)
        text += "made: " + std::to_string(r.madeAt) + "\n";
    if (r.supersededAt > 0)
        text += "superseded: " + std::to_string(r.supersededAt) + "\n";
    return text + std::string(InfoEnd);
}

std::optional<TRecoveryCopy> ParseRecoveryInfo(std::string_view text, const std::string& infoPath)
{
    // A note cut short by a crash is no note: it must end as written.
    if (text.substr(0, InfoHeader.size()) != InfoHeader || text.size() < InfoHeader.size() + InfoEnd.size() ||
        text.substr(text.size() - InfoEnd.size()) != InfoEnd)
        return std::nullopt;
    // Removes the header and the end marker, leaving lines that each still end in a newline.
    text = text.substr(InfoHeader.size(), text.size() - InfoHeader.size() - InfoEnd.size());
    TRecoveryCopy r;
    r.info = infoPath;
    // Repeated keys overwrite earlier ones, except run and new-hash, which accumulate in order.
    bool haveFile = false, haveCopy = false, haveSize = false, haveDevice = false, haveInode = false;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        if (eol == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = line.substr(0, colon), value = line.substr(colon + 2);
        if (key == "file" || key == "copy") {
            auto v = unescaped(value);
            // An empty path or a bad escape rejects the whole note.
            if (!v || v->empty())
                return std::nullopt;
            (key == "file" ? r.file : r.copy) = *v;
            (key == "file" ? haveFile : haveCopy) = true;
            continue;
        }
        if (key == "run") {
            const auto space = value.find(' ');
            // A run is written as "offset length" with one space. A missing length gives empty
            // text, which number rejects.
            const auto at = number(value.substr(0, space)), n = number(space == std::string_view::npos ? std::string_view() : value.substr(space + 1));
            // Offsets and lengths are capped at 2^62, so their sums stay within int64_t; a
            // zero-length run is refused.
            if (!at || !n || *at > (uint64_t{1} << 62) || *n == 0 || *n > (uint64_t{1} << 62))
                return std::nullopt;
            r.runs.push_back({static_cast<int64_t>(*at), static_cast<int64_t>(*n)});
            continue;
        }
        const bool hex = key == "prefix-hash" || key == "suffix-hash" || key == "new-hash";
        const auto n = number(value, hex ? 16 : 10);
        // Decimal values are capped at 2^62 so sums like offset + size cannot overflow. Hashes use
        // all 64 bits. An unknown key is accepted and ignored if its value is a decimal number;
        // otherwise the note is rejected.
        if (!n || (!hex && *n > (uint64_t{1} << 62)))
            return std::nullopt;
        const auto i = static_cast<int64_t>(*n);
        if (key == "size")
            r.size = i, haveSize = true;
        else if (key == "offset")
            r.offset = i;
        else if (key == "old-size")
            r.oldSize = i;
        else if (key == "new-size")
            r.newSize = i;
        else if (key == "device")
            r.device = *n, haveDevice = true;
        else if (key == "inode")
            r.inode = *n, haveInode = true;
        else if (key == "prefix-hash")
            r.prefixHash = *n;
        else if (key == "suffix-hash")
            r.suffixHash = *n;
        else if (key == "new-hash")
            r.newHashes.push_back(*n);
        else if (key == "made")
            r.madeAt = i;
        else if (key == "superseded")
            r.supersededAt = i;
    }
    if (!haveFile || !haveCopy || !haveSize)
        return std::nullopt;
    // Both device and inode must be present for the note to be matched by identity.
    r.identified = haveDevice && haveInode;
    // Without runs, a range-style copy must end within the old file. For example, oldSize 100,
    // offset 90 and size 20 gives 110 > 100, so the note is rejected.
    if (r.oldSize >= 0 && r.offset + r.size > std::max(r.oldSize, r.offset) && r.runs.empty())
        return std::nullopt;
    if (!r.runs.empty()) {
        // Ascending, apart, inside the file, each with the hash of its new
        // bytes, and together the copy.
        int64_t end = 0, total = 0;
        for (const TRecoveryCopy::TRun& run : r.runs) {
            // run.offset < end catches runs that overlap or are out of order: runs (10,4) then
            // (12,2) fail because 12 < 14.
            if (run.offset < end || run.offset + run.length > r.oldSize)
                return std::nullopt;
            end = run.offset + run.length;
            total += run.length;
        }
        // For example, runs (0,4) and (100,8) need size 12, two new-hash lines, and equal old and
        // new sizes.
        if (r.oldSize < 0 || r.newSize != r.oldSize || total != r.size || r.newHashes.size() != r.runs.size())
            return std::nullopt;
    }
    return r;
}

// Creates the folder and any parents, then sets owner-only permissions; a failure to set
// permissions is ignored. Returns empty when no folder is configured or creation fails.
std::string MadeRecoveryFolder()
{
    const std::string state = RecoveryFolder();
    if (state.empty())
        return {};
    std::error_code ec;
    fs::create_directories(os::PathOf(state), ec);
    if (ec)
        return {};
    fs::permissions(os::PathOf(state), fs::perms::owner_all, ec);
    return state;
}

std::vector<TRecoveryCopy> PendingRecoveries(const std::string& path)
{
    if (path.empty())
        return {};
    os::TPlace place;
    try {
        // If the path cannot be resolved for a save, nothing is reported as pending for it.
        place = os::LookUpForSave(path);
    } catch (const BackupError&) {
        return {};
    }
    os::TFileInfo now;
    os::InfoAt(place.folder, place.name, now);
    TFolderScan scan;
    // Gathers notes from three places: beside the file (hidden names), the recovery folder (plain
    // names), and the index, which is read only for a regular file since entries are keyed by its
    // identity.
    scanNotes(place.folderPath, true, scan);
    if (const std::string state = RecoveryFolder(); !state.empty())
        scanNotes(state, false, scan);
    if (now.kind == os::TFileInfo::Kind::Regular)
        scanIndex(now.device, now.inode, scan);
    std::vector<TRecoveryCopy> found;
    addUnique(found, std::move(scan.copies));
    std::erase_if(found, [&](const TRecoveryCopy& r) { return !belongsTo(r, place.path, now); });
    for (TRecoveryCopy& r : found) {
        // Found through another name: say the name the user gave.
        if (r.identified && r.device == now.device && r.inode == now.inode)
            r.file = place.path;
        else if (r.identified && r.state == TRecoveryCopy::State::Interrupted)
            r.state = TRecoveryCopy::State::Replaced;
    }
    sortOldestFirst(found);
    return found;
}

// Without a target file, each interrupted note that carries an identity is checked against
// whatever its path now holds.
std::vector<TRecoveryCopy> AllPendingRecoveries(const std::vector<std::string>& folders,
                                                std::vector<TForeignNote>* foreign)
{
    TFolderScan scan;
    if (const std::string state = RecoveryFolder(); !state.empty())
        scanNotes(state, false, scan);
    for (const std::string& f : folders)
        scanNotes(f, true, scan);
    std::vector<TRecoveryCopy> found;
    addUnique(found, std::move(scan.copies));
    for (TRecoveryCopy& r : found) {
        if (r.state != TRecoveryCopy::State::Interrupted || !r.identified)
            continue;
        try {
            os::TPlace place = os::LookUpForSave(r.file);
            os::TFileInfo now;
            os::InfoAt(place.folder, place.name, now);
            // A missing file, a file that is not regular, or a different inode at the path all
            // count as replaced; so does a path that cannot be resolved (below).
            if (now.kind != os::TFileInfo::Kind::Regular || now.device != r.device || now.inode != r.inode)
                r.state = TRecoveryCopy::State::Replaced;
        } catch (const BackupError&) {
            r.state = TRecoveryCopy::State::Replaced;
        }
    }
    sortOldestFirst(found);
    // Refused notes are handed back only when the caller asks for them.
    if (foreign)
        *foreign = std::move(scan.foreign);
    return found;
}

std::vector<TLeftover> Leftovers(const std::string& folderPath)
{
    std::vector<TLeftover> out;
    // The path is made absolute and normalised, so every path in the result is a full path.
    const std::string dir = os::TextOf(fs::absolute(os::PathOf(folderPath)).lexically_normal());
    const os::TFile folder = os::OpenFolder(dir);
    if (!folder.valid())
        return out;
    for (const std::string& name : ourNamesIn(folder)) {
        os::TFileInfo info;
        if (!os::InfoAt(folder, name, info) || info.owner != os::UserId())
            continue;
        const bool regular = info.kind == os::TFileInfo::Kind::Regular;
        const auto add = [&](const std::string& owner, TLeftover::Kind kind) {
            out.push_back({joined(dir, name), joined(dir, owner), kind});
        };
        // Only one branch applies per name, tried in this order: regular NewTag files, ExportTag
        // folders, OldTag copies, then InfoTag notes.
        if (auto owner = TaggedOwner(name, NewTag, true); owner && regular) {
            add(*owner, TLeftover::Kind::NewContents);
        } else if (auto owner2 = TaggedOwner(name, ExportTag, true);
                   owner2 && info.kind == os::TFileInfo::Kind::Folder) {
            add(*owner2, TLeftover::Kind::Export);
        } else if (auto owner3 = TaggedOwner(name, OldTag, true); owner3 && regular) {
            // A copy whose note is missing or cut short was never relied on.
            std::string why;
            // A copy is a leftover only when its note is unreadable or does not parse; a copy with
            // a good note is a pending recovery, not a leftover.
            const std::string note = nameOf(NoteOf(name));
            const std::string text = readSmall(folder, note, MaxNote, why);
            if (!why.empty() || !ParseRecoveryInfo(text, note))
                add(*owner3, TLeftover::Kind::PartialCopy);
        } else if (auto owner4 = TaggedOwner(name, InfoTag, true); owner4 && regular) {
            // A note whose copy is gone: a save that finished but could not tidy up.
            os::TFileInfo copy;
            // Only a note whose copy is reported missing counts; one whose copy cannot be examined
            // is left out.
            if (os::InfoAt(folder, nameOf(CopyOf(name)), copy) && copy.kind == os::TFileInfo::Kind::Missing)
                add(*owner4, TLeftover::Kind::PartialCopy);
        }
    }
    // Sorted by path, so the output order does not depend on listing order.
    std::sort(out.begin(), out.end(), [](const TLeftover& a, const TLeftover& b) { return a.path < b.path; });
    return out;
}

// Swaps the last OldTag in the path for InfoTag; a path without that tag comes back unchanged.
// CopyOf makes the reverse swap.
std::string NoteOf(const std::string& copyPath)
{
    std::string note = copyPath;
    const auto at = note.rfind(OldTag);
    if (at != std::string::npos)
        note.replace(at, OldTag.size(), InfoTag);
    return note;
}

std::string CopyOf(const std::string& notePath)
{
    std::string copy = notePath;
    const auto at = copy.rfind(InfoTag);
    if (at != std::string::npos)
        copy.replace(at, InfoTag.size(), OldTag);
    return copy;
}

bool LeftoverOf(const TLeftover& l, const std::string& target, std::string_view tag)
{
    const fs::path a = os::PathOf(l.owner), b = os::PathOf(target);
    // Both names are passed through TaggedName with the same tag, so they are compared as cut to
    // the length limit. Two long names sharing their first few hundred bytes can therefore match.
    return a.parent_path() == b.parent_path() &&
           TaggedName(".", os::TextOf(a.filename()), tag) == TaggedName(".", os::TextOf(b.filename()), tag);
}

std::string RecoveryNotice(const TRecoveryCopy& r)
{
    // Interrupted has no case message; it falls through to the general message after the switch.
    switch (r.state) {
    case TRecoveryCopy::State::InProgress:
        return "A save of \"" + r.file + "\" is in progress" + (r.holder.empty() ? "" : " (" + r.holder + ")") +
               "; \"" + r.copy + "\" is its copy of the bytes it is replacing, not an interrupted save's";
    case TRecoveryCopy::State::Superseded:
        return "A save of \"" + r.file + "\" was interrupted" + (r.madeAt > 0 ? " on " + RecoveryDateText(r.madeAt) : "") +
               ", but a later save of it finished on " + RecoveryDateText(r.supersededAt) + "; \"" + r.copy +
               "\" still holds bytes from before the interrupted save. gdfs recover --discard \"" + r.file +
               "\" removes it";
    case TRecoveryCopy::State::Replaced:
        return "A save of \"" + r.file + "\" was interrupted" + (r.madeAt > 0 ? " on " + RecoveryDateText(r.madeAt) : "") +
               ", and a different file is at that path now; \"" + r.copy +
               "\" holds bytes of the file that was there. gdfs recover --list shows it; gdfs recover --discard \"" +
               r.file + "\" removes it";
    case TRecoveryCopy::State::Interrupted:
        break;
    }
    return "A save of \"" + r.file + "\" was interrupted; its previous contents are kept in \"" + r.copy +
           "\". gdfs recover \"" + r.file + "\" puts them back";
}

namespace {

// The file's bytes that the copy does not hold, read as they are now.
struct TAround {
    std::vector<uint8_t> prefix, suffix;
};

// A negative n reads nothing. The result is true only if all n bytes were read, so a range running
// past the file's end gives false.
bool readRange(const os::TFile& f, int64_t at, int64_t n, std::vector<uint8_t>& into)
{
    into.resize(static_cast<std::size_t>(std::max<int64_t>(n, 0)));
    std::size_t got = 0;
    return os::ReadAt(f, at, into.data(), into.size(), got) && got == into.size();
}

std::vector<uint8_t> readCopy(const TRecoveryCopy& r)
{
    const os::TFile folder = os::OpenFolder(folderOf(r.copy));
    const os::TFile f = folder.valid() ? os::OpenAt(folder, nameOf(r.copy), os::TAccess::Read) : os::TFile();
    os::TFileInfo info;
    std::vector<uint8_t> bytes;
    // The copy must still be a regular file of exactly the recorded size before any of it is used;
    // otherwise a BackupError explains why.
    if (!f.valid() || !os::InfoOf(f, info) || info.kind != os::TFileInfo::Kind::Regular || info.size != r.size ||
        !readRange(f, 0, r.size, bytes))
        throw BackupError("Cannot read file \"" + r.copy + "\". " +
                          (f.valid() ? "It does not hold the " + std::to_string(r.size) + " bytes its note \"" +
                                           r.info + "\" records"
                                     : os::Describe(os::LastError())));
    return bytes;
}

// An exact edit writes its runs in order: runs with their new bytes, then
// at most one run part written, then runs with their old bytes. What lies
// between the runs is not read: that would cost a whole file's reading for
// a few bytes' edit.
std::string runsChanged(const TRecoveryCopy& r, const os::TFile& f)
{
    const std::vector<uint8_t> old = readCopy(r);
    std::vector<uint8_t> buf;
    bool writing = true;
    std::size_t at = 0;
    for (std::size_t i = 0; i < r.runs.size(); ++i) {
        const TRecoveryCopy::TRun& run = r.runs[i];
        if (!readRange(f, run.offset, run.length, buf))
            return "it cannot be read";
        // The copy holds the runs' old bytes back to back, so at walks the copy while the runs
        // walk the file.
        const bool isOld = std::equal(buf.begin(), buf.end(), old.begin() + static_cast<std::ptrdiff_t>(at));
        at += static_cast<std::size_t>(run.length);
        TByteHash h;
        h.add(buf.data(), buf.size());
        if (writing && h.value() == r.newHashes[i])
            continue;
        // The first run that does not match its new hash may be the partly written one, and is
        // accepted either way. After it, every run must equal its old bytes. For example, new,
        // partial, old passes, but new, old, new fails on the third run.
        if (isOld || writing) {
            writing = false;
            continue;
        }
        return "bytes at offset " + std::to_string(run.offset) + " are neither the old ones nor the new ones";
    }
    return {};
}

} // namespace

// Returns empty when the file is still as the note allows, or a reason saying how it differs. A
// note marked superseded is reported as changed without reading the file.
std::string ChangedSinceCopy(const TRecoveryCopy& r)
{
    if (r.supersededAt > 0)
        return "a later save of it finished on " + RecoveryDateText(r.supersededAt);
    os::TPlace place;
    try {
        place = os::LookUpForSave(r.file);
    } catch (const BackupError& e) {
        return e.what();
    }
    os::TFileInfo info;
    os::InfoAt(place.folder, place.name, info);
    if (info.kind == os::TFileInfo::Kind::Missing)
        return "it no longer exists";
    if (info.kind != os::TFileInfo::Kind::Regular)
        return "it is no longer a regular file";
    // Only a note that carries an identity can detect that a different file now sits at the path.
    if (r.identified && (info.device != r.device || info.inode != r.inode))
        return "a different file is at that path now (a later save replaced it, or another program did)";
    if (r.oldSize < 0 || r.newSize < 0)
        return {}; // an older note: nothing more to compare
    const int64_t oldSize = r.oldSize, newSize = r.newSize;
    // The allowed sizes are the old one, the new one, or the larger of the two, where a save
    // reserved room. With old 100 and new 80, only 100 or 80 pass.
    if (info.size != oldSize && info.size != newSize && info.size != std::max(oldSize, newSize))
        return "its size is " + std::to_string(info.size) + " bytes, neither the " + std::to_string(oldSize) +
               " it had nor the " + std::to_string(newSize) + " the save was writing";
    const os::TFile f = os::OpenAt(place.folder, place.name, os::TAccess::Read);
    if (!f.valid())
        return "it cannot be read: " + os::Describe(os::LastError());
    if (!r.runs.empty())
        return runsChanged(r, f);
    // Before the range: as it was.
    TByteHash prefix;
    std::vector<uint8_t> buf;
    // Hashes the bytes before the range slice by slice, up to r.offset, and compares them with the
    // prefix hash.
    for (int64_t at = 0; at < r.offset; at += RecoverySlice) {
        if (!readRange(f, at, std::min(RecoverySlice, r.offset - at), buf))
            return "it cannot be read";
        prefix.add(buf.data(), buf.size());
    }
    if (prefix.value() != r.prefixHash)
        return "bytes before offset " + std::to_string(r.offset) + " have changed";
    // The range: slices the save wrote, then at most one slice part written,
    // then the old bytes (zeros past the old end, where the save had reserved room).
    const std::vector<uint8_t> old = readCopy(r);
    // With old 100, new 150, offset 90, size 10 and a file now 150 long: rangeEnd = max(100,
    // min(150, 150)) = 150. Bytes 90 to 149 are checked, and bytes past 100 are expected to be
    // zeros if unwritten.
    const int64_t rangeEnd = std::max(r.offset + r.size, std::min(info.size, std::max(oldSize, newSize)));
    const int64_t sameSizeEnd = oldSize == newSize ? r.offset + r.size : rangeEnd;
    // When the old and new sizes are equal, only the copied range is checked here; the bytes after
    // it are checked by the suffix hash below.
    const int64_t end = std::min(info.size, oldSize == newSize ? sameSizeEnd : rangeEnd);
    bool writing = true;
    std::size_t slice = 0;
    for (int64_t at = r.offset; at < end; at += RecoverySlice, ++slice) {
        const int64_t n = std::min(RecoverySlice, end - at);
        if (!readRange(f, at, n, buf))
            return "it cannot be read";
        // The slice index matches the order of the new-hash lines. Past the last hash, only old
        // bytes are accepted.
        if (writing && slice < r.newHashes.size()) {
            TByteHash h;
            h.add(buf.data(), buf.size());
            if (h.value() == r.newHashes[slice])
                continue;
        }
        // From here on, old bytes; in the first such slice only its end.
        const bool first = writing;
        writing = false;
        int64_t k = n;
        // Walks back from the slice's end while bytes equal the old ones (zero past the copy). k
        // is left as the length of the leading part that differs.
        while (k > 0) {
            const int64_t pos = at - r.offset + k - 1;
            const uint8_t was = pos < r.size ? old[static_cast<std::size_t>(pos)] : 0;
            if (buf[static_cast<std::size_t>(k - 1)] != was)
                break;
            --k;
        }
        // Only the first slice that is not wholly new may have a differing head, the part written
        // before the save stopped. For example, 3 new bytes followed by 5 old ones gives k = 3 and
        // passes.
        if (k > 0 && !first)
            return "bytes at offset " + std::to_string(at + k - 1) + " are neither the old ones nor the new ones";
    }
    // Suffix hashing applies only to same-size saves that left bytes after the range. Otherwise
    // the range loop above already covered the file's tail.
    if (oldSize == newSize && r.offset + r.size < oldSize) {
        TByteHash suffix;
        for (int64_t at = r.offset + r.size; at < oldSize; at += RecoverySlice) {
            if (!readRange(f, at, std::min(RecoverySlice, oldSize - at), buf))
                return "it cannot be read";
            suffix.add(buf.data(), buf.size());
        }
        if (suffix.value() != r.suffixHash)
            return "bytes after offset " + std::to_string(r.offset + r.size) + " have changed";
    }
    return {};
}

// Returns true only if the file is at least offset bytes long and its first offset bytes hash to
// the recorded prefix. Any lookup, open or read failure gives false.
bool PrefixIntact(const TRecoveryCopy& r)
{
    try {
        const os::TPlace place = os::LookUpForSave(r.file);
        const os::TFile f = os::OpenAt(place.folder, place.name, os::TAccess::Read);
        os::TFileInfo info;
        if (!f.valid() || !os::InfoOf(f, info) || info.size < r.offset)
            return false;
        TByteHash prefix;
        std::vector<uint8_t> buf;
        for (int64_t at = 0; at < r.offset; at += RecoverySlice) {
            if (!readRange(f, at, std::min(RecoverySlice, r.offset - at), buf))
                return false;
            prefix.add(buf.data(), buf.size());
        }
        return prefix.value() == r.prefixHash;
    } catch (const BackupError&) {
        return false;
    }
}

// Parses the whole file as a backup into a throwaway table; any BackupError means it does not read
// whole.
bool ReadsWhole(const std::string& file)
{
    try {
        TVariableTable table;
        ReadBackup(ReadWholeFile(file), table);
        return true;
    } catch (const BackupError&) {
        return false;
    }
}

namespace {

// Throws while another process holds the copy's lock, naming the holder when one is known, so a
// running save's copy is never restored or deleted.
void refuseInProgress(const TRecoveryCopy& r)
{
    // The save holds its copy locked for as long as it runs.
    const os::TFile folder = os::OpenFolder(folderOf(r.copy));
    const os::TFile c = folder.valid() ? os::OpenAt(folder, nameOf(r.copy), os::TAccess::Read) : os::TFile();
    if (c.valid() && os::TryLock(c) == os::TLockResult::Busy) {
        os::TFileInfo info;
        os::InfoOf(c, info);
        const std::string holder = os::LockHolder(info);
        throw BackupError("a save of \"" + r.file + "\" is still running" + (holder.empty() ? "" : " (" + holder + ")") +
                          "; \"" + r.copy + "\" is its copy, not an interrupted save's: let it finish");
    }
}

} // namespace

void RestoreRecovery(const TRecoveryCopy& r, bool force)
{
    // The lock is held in this local for the whole restore, so another save of the same file waits
    // until the restore finishes.
    const TSaveLock lock = TSaveLock::Take(r.file, TSaveLock::DefaultWait());
    refuseInProgress(r);
    if (!force) {
        if (const std::string changed = ChangedSinceCopy(r); !changed.empty())
            throw BackupError("\"" + r.file + "\" has changed since the interrupted save: " + changed +
                              ". Putting the copy back would throw that away and give back the file as it was "
                              "before the interrupted save (" + std::to_string(r.fileOldSize()) +
                              " bytes); give --force to do so anyway, or --discard to keep the file as it is");
    }
    const std::vector<uint8_t> copy = readCopy(r);
    // For example, with runs (10,4) and (100,2), copy bytes 0 to 3 go back to offsets 10 to 13 and
    // bytes 4 to 5 to offsets 100 to 101. Every other byte keeps its current value.
    if (!r.runs.empty()) {
        // Each run's old bytes where it lies; the rest as it is.
        const TFileBytes now = ReadWholeFile(r.file);
        // Runs are ascending, so the last run fixes how long the file must be.
        if (static_cast<int64_t>(now.size()) < r.runs.back().offset + r.runs.back().length)
            throw BackupError("cannot put back the old bytes of \"" + r.file + "\": it is " +
                              std::to_string(now.size()) + " bytes long now, too short to hold them");
        std::vector<uint8_t> old(now.begin(), now.end());
        std::size_t from = 0;
        for (const TRecoveryCopy::TRun& run : r.runs) {
            std::copy_n(copy.begin() + static_cast<std::ptrdiff_t>(from), run.length,
                        old.begin() + static_cast<std::ptrdiff_t>(run.offset));
            from += static_cast<std::size_t>(run.length);
        }
        WriteFileSafely(r.file, old);
        TRecoveryCopy done = r;
        done.supersededAt = 0;
        // force is passed so DiscardRecovery skips its whole-backup check on the file just
        // written.
        DiscardRecovery(done, true);
        return;
    }
    // This runs even with --force: the prefix is not in the copy, so without it the old file
    // cannot be rebuilt.
    if (r.oldSize >= 0 && !PrefixIntact(r))
        throw BackupError("cannot put back the old contents of \"" + r.file + "\": its first " +
                          std::to_string(r.offset) + " bytes, which the copy does not hold, are no longer what they "
                          "were, so the old file cannot be rebuilt; --discard removes the copy");
    std::vector<uint8_t> old;
    // A note without sizes comes from a save whose copy is the whole old file.
    if (r.oldSize < 0) {
        old = copy;
    } else {
        // The bytes around the range are as they were (checked above, or
        // taken as they are with --force).
        const TFileBytes now = ReadWholeFile(r.file);
        // For example, with offset 10, size 5, oldSize 20 and a file now 18 bytes long: bytes 0 to
        // 9 come from the file, 10 to 14 from the copy, 15 to 17 from the file, and 18 to 19 are
        // zeros.
        old.assign(now.begin(), now.begin() + std::min<int64_t>(r.offset, static_cast<int64_t>(now.size())));
        old.resize(static_cast<std::size_t>(r.offset), 0);
        old.insert(old.end(), copy.begin(), copy.end());
        for (int64_t at = r.offset + r.size; at < r.oldSize; ++at)
            old.push_back(at < static_cast<int64_t>(now.size()) ? now[static_cast<std::size_t>(at)] : 0);
    }
    WriteFileSafely(r.file, old);
    TRecoveryCopy done = r;
    done.supersededAt = 0;
    DiscardRecovery(done, true);
}

void DiscardRecovery(const TRecoveryCopy& r, bool force)
{
    refuseInProgress(r);
    // Without force, removal is refused unless the file was replaced or it still parses as a whole
    // backup.
    if (!force && r.state != TRecoveryCopy::State::Replaced && !ReadsWhole(r.file))
        throw BackupError("\"" + r.file + "\" does not read as a whole backup, so \"" + r.copy +
                          "\" may hold the only good copy of its bytes; gdfs recover \"" + r.file +
                          "\" puts them back, and --discard --force removes the copy anyway");
    const os::TFile folder = os::OpenFolder(folderOf(r.info));
    if (!folder.valid())
        throw BackupError("Cannot delete file \"" + r.info + "\". " + os::Describe(os::LastError()));
    // The note first: a copy without its note is no longer offered.
    if (!os::RemoveAt(folder, nameOf(r.info)) && os::Classify(os::LastError()) != os::TErr::Missing)
        throw BackupError("Cannot delete file \"" + r.info + "\". " + os::Describe(os::LastError()));
    // A failure to remove the copy is not reported. Without its note, Leftovers lists the copy as
    // PartialCopy.
    os::RemoveAt(folder, nameOf(r.copy));
    os::SyncFolderOf(folder);
    UnindexRecoveryNote(r);
}

// Keeps the recovery folder and index folder handles, plus the entry's name, so the entry can
// later be removed by handle even if paths change.
struct TIndexEntry {
    os::TFile state, index;
    std::string name;
};

// Adds an index entry for a note with an identity, returning nullptr when none could be made; the
// note is then found only beside the file.
std::shared_ptr<TIndexEntry> IndexRecoveryNote(const TRecoveryCopy& r)
{
    if (!r.identified)
        return nullptr;
    const std::string state = MadeRecoveryFolder();
    if (state.empty())
        return nullptr;
    auto e = std::make_shared<TIndexEntry>();
    e->state = os::OpenFolder(state);
    if (!e->state.valid())
        return nullptr;
    const std::string indexPath = joined(state, std::string(IndexFolder));
    // Another run may remove the folder when it finds it empty: make it again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::error_code ec;
        fs::create_directory(os::PathOf(indexPath), ec);
        e->index = os::OpenFolder(indexPath);
        if (!e->index.valid())
            continue;
        std::string name = indexPrefix(r.device, r.inode) + "XXXXXX";
        const os::TFile f = os::CreateAt(e->index, name, 0600);
        if (!f.valid()) {
            // Missing means the folder vanished in the meantime, so the loop tries again; any
            // other error ends the attempts.
            if (os::Classify(os::LastError()) == os::TErr::Missing)
                continue;
            break;
        }
        // The trailing newline marks a complete entry; scanIndex treats an entry without one as
        // cut short.
        const std::string text = r.info + "\n";
        if (os::WriteAll(f, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) {
            e->name = name;
            return e;
        }
        os::RemoveAt(e->index, name);
        break;
    }
    // Without it the copy is still found beside the file, by its name.
    os::RemoveFolderAt(e->state, std::string(IndexFolder));
    return nullptr;
}

// Removes the entry through the saved handles and resets the pointer, so a second call does
// nothing.
void UnindexRecoveryNote(std::shared_ptr<TIndexEntry>& e)
{
    if (!e)
        return;
    os::RemoveAt(e->index, e->name);
    os::RemoveFolderAt(e->state, std::string(IndexFolder)); // only if empty
    e.reset();
}

// Removes every index entry of this user under the note's identity whose content is exactly this
// note's path; entries for other notes of the same file stay.
void UnindexRecoveryNote(const TRecoveryCopy& r)
{
    const std::string state = RecoveryFolder();
    if (state.empty() || !r.identified)
        return;
    const os::TFile index = os::OpenFolder(joined(state, std::string(IndexFolder)));
    if (!index.valid())
        return;
    const std::string prefix = indexPrefix(r.device, r.inode);
    for (const std::string& entry : os::NamesIn(index)) {
        if (entry.rfind(prefix, 0) != 0)
            continue;
        std::string why;
        os::TFileInfo info;
        const std::string text = readSmall(index, entry, 64 * 1024, why, &info);
        if (why.empty() && info.owner == os::UserId() && text == r.info + "\n")
            os::RemoveAt(index, entry);
    }
    if (const os::TFile stateFolder = os::OpenFolder(state); stateFolder.valid())
        os::RemoveFolderAt(stateFolder, std::string(IndexFolder)); // only if empty
}

// Stamps the current time into each other pending note of the path by rewriting it, which makes it
// Superseded. The excluded note, running saves and notes already superseded are skipped, and a
// failed rewrite is ignored.
void RetireRecoveries(const std::string& path, const std::string& excludeInfo)
{
    for (TRecoveryCopy r : PendingRecoveries(path)) {
        if (r.info == excludeInfo || r.state == TRecoveryCopy::State::InProgress || r.supersededAt > 0)
            continue;
        r.supersededAt = now();
        rewriteNote(r);
    }
}
