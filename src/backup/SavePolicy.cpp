// The save's rules, the same on every system: Platform.h only says how a
// step is done, this file says which steps a save takes and when.
#include "SavePolicy.h"

#include "Platform.h"
#include "Recovery.h"
#include "VariableTable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// ---- saying that a signal came ------------------------------------------------

std::function<void(const std::string&)>& reporter()
{
    static std::function<void(const std::string&)> r;
    return r;
}

// ---- the save lock ----------------------------------------------------------------

// One entry for each file (or new path) this program holds locked; a save
// inside a command that already holds it shares the entry.
struct TLockEntry {
    os::TFile file;
    // A lock file of ours standing for a path: removed while still held, so
    // a waiter that then gets it finds it unlinked and takes a new one.
    os::TFile folder;
    std::string name, folderPath;
    ~TLockEntry()
    {
        if (name.empty())
            return;
        os::RemoveAt(folder, name);
        file.close();
        folder.close();
        std::error_code ec;
        std::filesystem::remove(os::PathOf(folderPath), ec); // only if empty
    }
};

std::mutex registryMutex;
std::map<std::string, std::weak_ptr<TLockEntry>>& registry()
{
    static std::map<std::string, std::weak_ptr<TLockEntry>> r;
    return r;
}

std::string fileKey(const os::TFileInfo& i)
{
    return "f:" + std::to_string(i.device) + ":" + std::to_string(i.inode);
}

std::shared_ptr<TLockEntry> heldHere(const std::string& key)
{
    const std::lock_guard guard(registryMutex);
    auto it = registry().find(key);
    return it == registry().end() ? nullptr : it->second.lock();
}

std::shared_ptr<TLockEntry> remember(const std::string& key, os::TFile&& f)
{
    auto e = std::make_shared<TLockEntry>();
    e->file = std::move(f);
    const std::lock_guard guard(registryMutex);
    registry()[key] = e;
    return e;
}

[[noreturn]] void busy(const std::string& path, const std::string& holder)
{
    throw BackupError("another save of \"" + path + "\" is running" + (holder.empty() ? "" : " (" + holder + ")") +
                      "; nothing was changed. Try again once it has finished");
}

// Waits for a lock `tryLock` takes; false if the wait ran out. An
// interrupt stops the wait with `interrupted`.
template <typename Try>
bool waitFor(Try tryLock, std::chrono::steady_clock::time_point until, const std::string& interrupted)
{
    for (;;) {
        switch (tryLock()) {
        case os::TLockResult::Held:
            return true;
        case os::TLockResult::Failed:
            // A file system without locks: nothing to wait for.
            return true;
        case os::TLockResult::Busy:
            break;
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
        if (os::InterruptPending())
            throw InterruptedError(interrupted);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Waits for the save lock on `f`; false if the wait ran out.
bool waitForLock(const os::TFile& f, std::chrono::steady_clock::time_point until, const std::string& path)
{
    return waitFor([&] { return os::TryLock(f); }, until,
                   "Cannot write file \"" + path + "\". Interrupted while waiting for another save of it; it is as it was");
}

// The name of the lock file that stands for a path.
std::string lockName(const std::string& path)
{
    TByteHash h;
    h.add(reinterpret_cast<const uint8_t*>(path.data()), path.size());
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.lock", static_cast<unsigned long long>(h.value()));
    return name;
}

// The lock file that stands for a path with no file at it yet.
std::shared_ptr<TLockEntry> lockPath(const std::string& path, std::chrono::steady_clock::time_point until)
{
    const std::string state = MadeRecoveryFolder();
    if (state.empty())
        return nullptr;
    const std::string key = "p:" + path;
    if (auto e = heldHere(key))
        return e;
    const std::string locks = os::TextOf(os::PathOf(state) / "locks");
    const std::string name = lockName(path);
    // Without a lock file the file's own lock still holds once it exists.
    auto without = [&] {
        std::error_code ec;
        std::filesystem::remove(os::PathOf(locks), ec); // only if empty
        return nullptr;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The last holder removes the folder when it is empty: make it again.
        std::error_code ec;
        std::filesystem::create_directory(os::PathOf(locks), ec);
        os::TFile folder = os::OpenFolder(locks);
        if (!folder.valid())
            return without();
        os::TFile f = os::OpenOrCreateAt(folder, name, 0600);
        if (!f.valid() && os::Classify(os::LastError()) == os::TErr::Missing)
            continue;
        os::TFileInfo info;
        if (!f.valid() || !os::InfoOf(f, info) || info.kind != os::TFileInfo::Kind::Regular ||
            info.owner != os::UserId()) {
            // Removed only while held: nobody else can be relying on it then.
            if (f.valid() && info.kind != os::TFileInfo::Kind::Other && os::TryLock(f) == os::TLockResult::Held)
                os::RemoveAt(folder, name);
            return without();
        }
        if (!waitForLock(f, until, path))
            busy(path, os::LockHolder(info));
        // Removed by the holder before we got it: take the one at the name now.
        os::TFileInfo named;
        if (!os::InfoAt(folder, name, named) || !named.sameFile(info))
            continue;
        auto e = remember(key, std::move(f));
        e->folder = std::move(folder);
        e->name = name;
        e->folderPath = locks;
        return e;
    }
    return without();
}

// A lock file a killed save left for a path that has a file now: removed
// once nobody holds it, so the state folder does not fill with them.
void sweepPathLock(const std::string& path)
{
    const std::string state = RecoveryFolder();
    if (state.empty())
        return;
    const std::string locks = os::TextOf(os::PathOf(state) / "locks");
    const os::TFile folder = os::OpenFolder(locks);
    if (!folder.valid())
        return;
    const std::string name = lockName(path);
    const os::TFile f = os::OpenAt(folder, name, os::TAccess::Read);
    os::TFileInfo held, named;
    if (f.valid() && os::TryLock(f) == os::TLockResult::Held && os::InfoOf(f, held) &&
        held.owner == os::UserId() && os::InfoAt(folder, name, named) && held.sameFile(named))
        os::RemoveAt(folder, name);
    std::error_code ec;
    std::filesystem::remove(os::PathOf(locks), ec); // only if empty
}

} // namespace

struct TSaveLock::TState {
    std::shared_ptr<TLockEntry> pathLock, fileLock;
};

TSaveLock::TSaveLock() = default;
TSaveLock::~TSaveLock() = default;
TSaveLock::TSaveLock(TSaveLock&&) noexcept = default;
TSaveLock& TSaveLock::operator=(TSaveLock&&) noexcept = default;

bool TSaveLock::held() const
{
    return state_ != nullptr;
}

std::chrono::milliseconds TSaveLock::DefaultWait()
{
    if (const char* s = std::getenv("GDFS_LOCK_WAIT"); s && *s) {
        char* end = nullptr;
        const double secs = std::strtod(s, &end);
        if (end && *end == '\0' && secs >= 0 && secs < 86400)
            return std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
    }
    return std::chrono::seconds(10);
}

TFileBytes ReadFileSafely(const std::string& path, TPipeWait wait, std::chrono::milliseconds rewriteWait)
{
    return ReadWholeFile(path, wait, [&](const os::TFile& f) {
        const auto until = std::chrono::steady_clock::now() + rewriteWait;
        const std::string shown = FullPath(path);
        if (waitFor([&] { return os::TryLockRewrite(f, false); }, until,
                    "Cannot read file \"" + shown + "\". Interrupted while waiting for a save of it"))
            return;
        os::TFileInfo info;
        const std::string holder = os::InfoOf(f, info) ? os::LockHolder(info) : std::string();
        throw BackupError("Cannot read file \"" + shown + "\". A save" + (holder.empty() ? "" : " (" + holder + ")") +
                          " is rewriting it in place and its bytes are half old, half new until it ends; nothing "
                          "was read. Try again once it has finished");
    });
}

TSaveLock TSaveLock::Take(const std::string& path, std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    TSaveLock lock;
    lock.state_ = std::make_unique<TState>();
    for (int attempt = 0; attempt < 100; ++attempt) {
        os::TPlace place = os::LookUpForSave(path);
        os::TFileInfo named;
        if (!os::InfoAt(place.folder, place.name, named))
            throw BackupError("Cannot create file \"" + place.shown + "\". " + os::Describe(os::LastError()));
        if (named.kind == os::TFileInfo::Kind::Missing) {
            // Nothing there to lock yet: its path stands in for it. Path
            // first, then file: every save takes them in this order.
            if (!lock.state_->pathLock)
                lock.state_->pathLock = lockPath(place.path, until);
            if (!os::InfoAt(place.folder, place.name, named))
                throw BackupError("Cannot create file \"" + place.shown + "\". " + os::Describe(os::LastError()));
            if (named.kind == os::TFileInfo::Kind::Missing)
                return lock;
        }
        if (named.kind != os::TFileInfo::Kind::Regular)
            return lock; // nothing to tear
        if (auto e = heldHere(fileKey(named))) {
            lock.state_->fileLock = e;
            return lock;
        }
        os::TFile f = os::OpenAt(place.folder, place.name, os::TAccess::Read);
        if (!f.valid())
            f = os::OpenAt(place.folder, place.name, os::TAccess::Write);
        if (!f.valid()) {
            if (os::Classify(os::LastError()) == os::TErr::Missing || os::Classify(os::LastError()) == os::TErr::IsLink)
                continue; // replaced meanwhile: look again
            return lock;  // the save itself will say why it cannot open it
        }
        if (!waitForLock(f, until, place.shown))
            busy(place.shown, os::LockHolder(named));
        // A save that held it may have put a new file in its place.
        os::TFileInfo mine, now;
        if (os::InfoOf(f, mine) && os::InfoAt(place.folder, place.name, now) && mine.sameFile(now)) {
            lock.state_->fileLock = remember(fileKey(mine), std::move(f));
            if (!lock.state_->pathLock)
                sweepPathLock(place.path);
            return lock;
        }
    }
    busy(FullPath(path), {});
}

void MakeFoldersSafely(const std::string& folder, const std::string& below)
{
    std::filesystem::path at = os::PathOf(folder);
    std::vector<std::filesystem::path> steps{at};
    for (const std::filesystem::path& part : os::PathOf(below)) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            throw BackupError("Cannot create folder \"" + FullPath(os::TextOf(at / part)) + "\". It leads out of \"" +
                              FullPath(folder) + "\"");
        at /= part;
        steps.push_back(at);
    }
    for (const std::filesystem::path& step : steps) {
        // One there already: the look-up of the next step, or the save's own,
        // judges any link on the way to it.
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::status(step, ec)))
            continue;
        const std::string text = os::TextOf(step);
        os::TPlace place;
        try {
            place = os::LookUpForSave(text);
        } catch (const BackupError& e) {
            // Made meanwhile by another save of a tree beside this one.
            if (std::filesystem::is_directory(std::filesystem::symlink_status(step, ec)))
                continue;
            std::string m = e.what();
            const std::string asFile = "Cannot create file";
            if (m.rfind(asFile, 0) == 0)
                m.replace(0, asFile.size(), "Cannot create folder");
            throw BackupError(m);
        }
        if (os::MakeFolderAt(place.folder, place.name))
            continue;
        const int err = os::LastError();
        os::TFileInfo info;
        const bool there = os::InfoAt(place.folder, place.name, info);
        if (there && info.kind == os::TFileInfo::Kind::Folder)
            continue; // made meanwhile
        throw BackupError("Cannot create folder \"" + FullPath(text) + "\". " +
                          (there && info.kind != os::TFileInfo::Kind::Missing
                               ? std::string("Something that is not a folder has that name")
                               : os::Describe(err)));
    }
}

TFileStamp StampOf(const std::string& path)
{
    TFileStamp s;
    try {
        const os::TPlace place = os::LookUpForSave(path);
        os::TFileInfo i;
        if (os::InfoAt(place.folder, place.name, i) && i.kind == os::TFileInfo::Kind::Regular)
            s = {true, i.device, i.inode, i.size, i.changedNs};
    } catch (const BackupError&) {
    }
    return s;
}

void SetInterruptReporter(std::function<void(const std::string&)> report)
{
    reporter() = std::move(report);
}

void ReportInterrupt(const std::string& line)
{
    if (reporter())
        reporter()(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

namespace {

// ---- failures that say which step failed ----------------------------------------

[[noreturn]] void fail(const char* what, const os::TPlace& p, const std::string& reason)
{
    throw BackupError(std::string(what) + " \"" + p.shown + "\". " + reason);
}

[[noreturn]] void fail(const char* what, const os::TPlace& p, int err)
{
    fail(what, p, os::Describe(err));
}

[[noreturn]] void failStep(const os::TPlace& p, int err, const std::string& step)
{
    throw BackupError("Cannot write file \"" + p.shown + "\". " + os::Describe(err) + " (" + step + ")");
}

[[noreturn]] void interrupted(const os::TPlace& p)
{
    throw InterruptedError("Cannot write file \"" + p.shown + "\". Interrupted; it is as it was");
}

// ---- leftovers ----------------------------------------------------------------------

// Temporary files, and copies cut short before their note, that stopped
// saves of this file left behind: ours, and locked by nobody.
void removeLeftovers(const os::TPlace& p)
{
    for (const TLeftover& l : Leftovers(p.folderPath)) {
        const bool mine = l.kind == TLeftover::Kind::NewContents ? LeftoverOf(l, p.path, NewTag)
                          : l.kind == TLeftover::Kind::PartialCopy ? LeftoverOf(l, p.path, OldTag) ||
                                                                         LeftoverOf(l, p.path, InfoTag)
                                                                   : false;
        if (!mine)
            continue;
        const std::string name = os::TextOf(os::PathOf(l.path).filename());
        const os::TFile f = os::OpenAt(p.folder, name, os::TAccess::Read);
        os::TFileInfo held, named;
        if (!f.valid() || os::TryLock(f) != os::TLockResult::Held || !os::InfoOf(f, held) ||
            held.kind != os::TFileInfo::Kind::Regular || held.owner != os::UserId() ||
            !os::InfoAt(p.folder, name, named) || !held.sameFile(named))
            continue;
        os::RemoveAt(p.folder, name);
        if (name.find(OldTag) != std::string::npos) {
            // Its note, if cut short; never a whole note of a pending copy.
            const std::string note = os::TextOf(os::PathOf(NoteOf(l.path)).filename());
            os::TFileInfo n;
            if (os::InfoAt(p.folder, note, n) && n.kind == os::TFileInfo::Kind::Regular && n.owner == os::UserId())
                os::RemoveAt(p.folder, note);
        }
    }
}

// ---- the rename path ------------------------------------------------------------------

constexpr int64_t Slice = RecoverySlice;

// The bytes to write: in memory already, or made as they are written.
struct TBytes {
    std::span<const uint8_t> whole; // empty when made piece by piece
    TByteSource* source = nullptr;
};

// All of it in memory, for the paths that compare or send it whole.
std::span<const uint8_t> inMemory(const TBytes& b, std::vector<uint8_t>& keep)
{
    if (!b.source)
        return b.whole;
    try {
        std::size_t at = 0;
        for (;;) {
            if (keep.size() - at < TByteSource::MinPiece)
                keep.resize(std::max(keep.size() * 2, at + TByteSource::MinPiece));
            const std::size_t n = b.source->next(std::span(keep).subspan(at));
            if (n == 0)
                break;
            at += n;
        }
        keep.resize(at);
        keep.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    }
    const std::span<const uint8_t> head = b.source->head();
    std::copy(head.begin(), head.end(), keep.begin());
    return keep;
}

// Writes in slices, so that an interrupting signal is answered within one.
bool writeInterruptibly(const os::TFile& f, const TBytes& b, bool& stopped)
{
    std::vector<uint8_t> piece;
    if (b.source)
        piece.resize(static_cast<std::size_t>(std::max<int64_t>(Slice, TByteSource::MinPiece)));
    for (int64_t done = 0;;) {
        if (os::InterruptPending()) {
            stopped = true;
            return false;
        }
        std::span<const uint8_t> next;
        if (b.source) {
            next = std::span(piece.data(), b.source->next(piece));
        } else {
            const auto at = static_cast<std::size_t>(done);
            next = b.whole.subspan(at, std::min<std::size_t>(static_cast<std::size_t>(Slice), b.whole.size() - at));
        }
        if (next.empty())
            return !b.source || os::WriteAt(f, 0, b.source->head());
        if (!os::WriteAt(f, done, next))
            return false;
        done += static_cast<int64_t>(next.size());
    }
}

enum class Swap { Done, NotPossible };

// Writes the bytes to a temporary file beside the target, flushes it and
// renames it over the target. For an existing target the swap is only made
// when nobody could tell the file was replaced: when the folder takes no
// new file or the new one cannot be given all that protects the old,
// NotPossible is returned with nothing left behind.
Swap replaceThroughTemporary(const os::TPlace& p, const TBytes& bytes, const os::TFile* old,
                             const os::TFileInfo* oldInfo)
{
    std::string tmp = TaggedName(".", p.name, NewTag);
    // A new file gets the usual mode (the system applies the umask); a
    // replacement starts private and takes the old file's protection.
    const os::TFile f = os::CreateAt(p.folder, tmp, old ? 0600 : 0666);
    if (!f.valid()) {
        if (old)
            return Swap::NotPossible;
        fail("Cannot create file", p, os::LastError());
    }
    auto discard = [&] { os::RemoveAt(p.folder, tmp); };
    auto abandon = [&](int err, const char* step) {
        discard();
        failStep(p, err, step);
    };
    if (old && !os::CarryProtection(*old, *oldInfo, f)) {
        discard();
        return Swap::NotPossible;
    }
    bool stopped = false;
    bool written = false;
    try {
        written = writeInterruptibly(f, bytes, stopped);
    } catch (...) {
        discard(); // what made the bytes failed: nothing half-made stays
        throw;
    }
    if (!written) {
        if (stopped) {
            discard();
            interrupted(p);
        }
        abandon(os::LastError(), "writing the new copy beside it");
    }
    if (!os::Flush(f))
        abandon(os::LastError(), "flushing the new copy to disk");
    if (!os::RenameAt(p.folder, tmp, p.name))
        abandon(os::LastError(), "putting the new copy in its place");
    // Make the rename itself durable; the data is already safe if this fails.
    os::SyncFolderOf(p.folder);
    return Swap::Done;
}

// ---- the in-place path ------------------------------------------------------------------

struct TKept {
    TRecoveryCopy copy;
    os::TFile folder;
    std::string copyName, noteName;
    os::TFile copyFile; // open, and so locked, for the whole save
    std::shared_ptr<TIndexEntry> indexed;
    bool live = false;
};

void dropKept(TKept& k)
{
    if (!k.live)
        return;
    // The note first: a copy without its whole note is no longer offered,
    // and the next save removes it. Only ever by name in our folder: nothing
    // that could be a link is written through.
    if (!os::RemoveAt(k.folder, k.noteName) && os::Classify(os::LastError()) != os::TErr::Missing)
        ReportInterrupt("note: could not remove \"" + k.copy.info + "\" (" + os::Describe(os::LastError()) +
                        "); the save finished, and gdfs recover --discard \"" + k.copy.file + "\" removes it");
    os::RemoveAt(k.folder, k.copyName);
    os::SyncFolderOf(k.folder);
    UnindexRecoveryNote(k.indexed);
    k.copyFile.close();
    k.live = false;
}

// What an in-place save changes: the range from the first differing byte
// to the last (to the end, when the size changes).
struct TRange {
    int64_t offset = 0;
    int64_t oldLength = 0; // bytes of the old file the range covers
    int64_t newLength = 0; // bytes of the new contents written there
    uint64_t prefixHash = 0, suffixHash = 0;
};

bool findRange(const os::TFile& f, int64_t oldSize, std::span<const uint8_t> bytes, TRange& r)
{
    const auto newSize = static_cast<int64_t>(bytes.size());
    const int64_t common = std::min(oldSize, newSize);
    std::vector<uint8_t> buf(static_cast<std::size_t>(std::min<int64_t>(Slice, std::max<int64_t>(common, 1))));
    TByteHash prefix;
    int64_t first = common;
    for (int64_t at = 0; at < common; at += Slice) {
        const int64_t n = std::min(Slice, common - at);
        std::size_t got = 0;
        if (!os::ReadAt(f, at, buf.data(), static_cast<std::size_t>(n), got) || static_cast<int64_t>(got) != n)
            return false;
        const auto mismatch = std::mismatch(buf.begin(), buf.begin() + n, bytes.begin() + at);
        const int64_t same = mismatch.first - buf.begin();
        prefix.add(buf.data(), static_cast<std::size_t>(same));
        if (same < n) {
            first = at + same;
            break;
        }
    }
    r.offset = first;
    r.prefixHash = prefix.value();
    int64_t end = std::max(oldSize, newSize);
    if (oldSize == newSize && first < oldSize) {
        // Same size: the range ends after the last differing byte.
        TByteHash suffixRev;
        int64_t last = oldSize;
        for (int64_t stop = oldSize; stop > first;) {
            const int64_t at = std::max(first, stop - Slice), n = stop - at;
            std::size_t got = 0;
            if (!os::ReadAt(f, at, buf.data(), static_cast<std::size_t>(n), got) || static_cast<int64_t>(got) != n)
                return false;
            int64_t k = n;
            while (k > 0 && buf[static_cast<std::size_t>(k - 1)] == bytes[static_cast<std::size_t>(at + k - 1)])
                --k;
            if (k > 0) {
                last = at + k;
                break;
            }
            stop = at;
        }
        end = last;
        TByteHash suffix;
        for (int64_t at = end; at < oldSize; at += Slice) {
            const int64_t n = std::min(Slice, oldSize - at);
            suffix.add(bytes.data() + at, static_cast<std::size_t>(n)); // the same bytes as the old ones there
        }
        r.suffixHash = suffix.value();
    }
    r.oldLength = std::max<int64_t>(0, std::min(end, oldSize) - first);
    r.newLength = std::max<int64_t>(0, std::min(end, newSize) - first);
    if (oldSize != newSize) {
        r.oldLength = oldSize - first;
        r.newLength = newSize - first;
    }
    return true;
}

// A flushed copy of the range with its note in `folder`. False with `err`
// set, nothing left behind, if not.
// Where a copy's bytes come from: `n` bytes at `at` in the copy into `into`;
// false on a failed read, `got` 0 when the file has grown short.
using TOldBytes = std::function<bool(int64_t at, uint8_t* into, std::size_t n, std::size_t& got)>;

TOldBytes rangeOf(const os::TFile& from, int64_t offset)
{
    return [&from, offset](int64_t at, uint8_t* into, std::size_t n, std::size_t& got) {
        return os::ReadAt(from, offset + at, into, n, got);
    };
}

bool keepCopyIn(const std::string& folderPath, bool hidden, const os::TPlace& p, const TOldBytes& from,
                const TRecoveryCopy& note, TKept& kept, int& err)
{
    os::TFile folder = os::OpenFolder(folderPath);
    if (!folder.valid()) {
        err = os::LastError();
        return false;
    }
    // Room first: a copy that cannot fit is refused before it fills the disk.
    const int64_t free = os::FreeSpace(folder);
    if (free >= 0 && free < note.size + (int64_t{8} << 10)) { // and room for the note
        err = -1;
        return false;
    }
    // Cut to leave room for its note's longer tag.
    std::string copyName = CopyOf(TaggedName(hidden ? "." : "", p.name, InfoTag));
    os::TFile out = os::CreateAt(folder, copyName, 0600);
    if (!out.valid()) {
        err = os::LastError();
        return false;
    }
    const std::string noteName = os::TextOf(os::PathOf(NoteOf(copyName)));
    auto giveUp = [&](int e) {
        err = e;
        os::RemoveAt(folder, noteName);
        os::RemoveAt(folder, copyName);
        return false;
    };
    std::vector<uint8_t> buf(static_cast<std::size_t>(std::min<int64_t>(std::max<int64_t>(note.size, 1), 4 << 20)));
    for (int64_t done = 0; done < note.size;) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(buf.size()), note.size - done);
        std::size_t got = 0;
        if (!from(done, buf.data(), static_cast<std::size_t>(n), got))
            return giveUp(os::LastError());
        if (got == 0) // shorter than it was a moment ago: someone else is changing it
            return giveUp(0);
        if (!os::WriteAll(out, std::span(buf.data(), got)))
            return giveUp(os::LastError());
        done += static_cast<int64_t>(got);
    }
    if (!os::Flush(out))
        return giveUp(os::LastError());

    TRecoveryCopy copy = note;
    copy.copy = os::TextOf(os::PathOf(folderPath) / os::PathOf(copyName));
    copy.info = os::TextOf(os::PathOf(folderPath) / os::PathOf(noteName));
    const std::string text = RecoveryInfoText(copy);
    // The note's own name, exclusively: CreateAt wants a pattern, so make it
    // under a temporary name and rename it into place.
    std::string tmp = TaggedName(hidden ? "." : "", p.name, NewTag);
    const os::TFile n = os::CreateAt(folder, tmp, 0600);
    if (!n.valid())
        return giveUp(os::LastError());
    if (!os::WriteAll(n, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) || !os::Flush(n) ||
        !os::RenameAt(folder, tmp, noteName) || !os::SyncFolderOf(folder)) {
        const int e = os::LastError();
        os::RemoveAt(folder, tmp);
        return giveUp(e);
    }
    kept.indexed = IndexRecoveryNote(copy);
    kept.copy = copy;
    kept.folder = std::move(folder);
    kept.copyName = copyName;
    kept.noteName = noteName;
    kept.copyFile = std::move(out);
    kept.live = true;
    return true;
}

// Beside the file if its folder takes one, else in the state folder.
void keepOldContents(const os::TPlace& p, const TOldBytes& from, const TRecoveryCopy& note, TKept& kept)
{
    int err = 0;
    if (keepCopyIn(p.folderPath, true, p, from, note, kept, err))
        return;
    const std::string state = MadeRecoveryFolder();
    if (!state.empty()) {
        int stateErr = 0;
        if (keepCopyIn(state, false, p, from, note, kept, stateErr))
            return;
        if (stateErr != 0 && os::Classify(stateErr) != os::TErr::Denied)
            err = stateErr; // no room there either: say so rather than why the folder refused
    }
    // No room found by looking first is said as the system says it.
    const std::string reason = err == -1  ? "No space left on device"
                               : err == 0 ? "It changed while its old contents were copied"
                                          : os::Describe(err);
    throw BackupError("Cannot write file \"" + p.shown + "\". " + reason + " (keeping a copy of its old contents, beside it or in " +
                      (RecoveryFolder().empty() ? std::string("the state folder") : "\"" + RecoveryFolder() + "\"") +
                      ", before rewriting it in place; it is unchanged)");
}

// The old bytes back from the copy, after a failed rewrite.
bool putBack(const os::TFile& f, const TKept& kept)
{
    std::vector<uint8_t> buf(static_cast<std::size_t>(std::min<int64_t>(std::max<int64_t>(kept.copy.size, 1), 4 << 20)));
    for (int64_t done = 0; done < kept.copy.size;) {
        std::size_t got = 0;
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(buf.size()), kept.copy.size - done);
        if (!os::ReadAt(kept.copyFile, done, buf.data(), static_cast<std::size_t>(n), got) || got == 0)
            return false;
        if (!os::WriteAt(f, kept.copy.offset + done, std::span(buf.data(), got)))
            return false;
        done += static_cast<int64_t>(got);
    }
    return os::SetSize(f, kept.copy.fileOldSize()) && os::Flush(f);
}

// Readers see torn bytes from a rewrite's first write to its last: they are
// held off (the rewrite lock, exclusive) until the returned guard goes.
struct TReadersHeldOff {
    const os::TFile& f;
    explicit TReadersHeldOff(const os::TFile& file) : f(file) {}
    TReadersHeldOff(const TReadersHeldOff&) = delete;
    ~TReadersHeldOff() { os::UnlockRewrite(f); }
};

[[nodiscard]] TReadersHeldOff holdOffReaders(const os::TPlace& p, const os::TFile& f)
{
    const auto until = std::chrono::steady_clock::now() + TSaveLock::DefaultWait();
    if (!waitFor([&] { return os::TryLockRewrite(f, true); }, until,
                 "Cannot write file \"" + p.shown + "\". Interrupted while waiting for a read of it to end; it is as it was"))
        throw BackupError("Cannot write file \"" + p.shown + "\". Another program has been reading it for " +
                          std::to_string(TSaveLock::DefaultWait().count() / 1000) +
                          " s and has not finished; it is unchanged. Try again once it has finished");
    return TReadersHeldOff{f};
}

// Some files cannot be replaced without someone noticing: another user's
// file (its owner would change), a file with more than one name (the other
// names would keep the old bytes), a file in a folder we may not write, one
// whose protection a new file cannot be given. They are rewritten where
// they lie, after a flushed copy of the bytes about to change is kept:
// whenever the program dies, the old bytes can be had back, and any failed
// step puts them back at once.
void rewriteInPlace(const os::TPlace& p, const os::TFile& f, const os::TFileInfo& info, std::span<const uint8_t> bytes)
{
    const TReadersHeldOff heldOff = holdOffReaders(p, f);
    const int64_t oldSize = info.size;
    const auto newSize = static_cast<int64_t>(bytes.size());
    TRange range;
    if (!findRange(f, oldSize, bytes, range))
        failStep(p, os::LastError(), "reading its old contents to keep a copy; it is unchanged");
    if (range.oldLength == 0 && range.newLength == 0)
        return; // already holds these bytes

    TRecoveryCopy note;
    note.file = p.path;
    note.size = range.oldLength;
    note.offset = range.offset;
    note.oldSize = oldSize;
    note.newSize = newSize;
    note.identified = true;
    note.device = info.device;
    note.inode = info.inode;
    note.prefixHash = range.prefixHash;
    note.suffixHash = range.suffixHash;
    for (int64_t at = 0; at < range.newLength; at += Slice) {
        TByteHash h;
        h.add(bytes.data() + range.offset + at, static_cast<std::size_t>(std::min(Slice, range.newLength - at)));
        note.newHashes.push_back(h.value());
    }
    note.madeAt = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    TKept kept;
    keepOldContents(p, rangeOf(f, range.offset), note, kept);
    if (os::InterruptPending()) {
        dropKept(kept);
        interrupted(p);
    }

    // From the first changed byte on, a failure puts the old bytes back.
    auto undo = [&](int err, const std::string& step) {
        if (putBack(f, kept)) {
            dropKept(kept);
            failStep(p, err, step + "; its old contents were put back");
        }
        throw BackupError("Cannot write file \"" + p.shown + "\". " + os::Describe(err) + " (" + step +
                          "); its old contents are kept in \"" + kept.copy.copy + "\": gdfs recover \"" +
                          kept.copy.file + "\" puts them back");
    };

    if (newSize > oldSize && !os::Reserve(f, newSize)) {
        const int err = os::LastError();
        // Only the length can have changed yet.
        if (os::SetSize(f, oldSize)) {
            dropKept(kept);
            failStep(p, err, "reserving its new size; it is unchanged");
        }
        undo(err, "reserving its new size");
    }
    // Slice by slice from the range's start, as the note's hashes expect.
    for (int64_t at = 0; at < range.newLength; at += Slice) {
        const auto n = static_cast<std::size_t>(std::min(Slice, range.newLength - at));
        if (!os::WriteAt(f, range.offset + at, bytes.subspan(static_cast<std::size_t>(range.offset + at), n)))
            undo(os::LastError(), "writing it");
    }
    if (newSize != oldSize && !os::SetSize(f, newSize))
        undo(os::LastError(), "cutting it to its new size");
    if (!os::Flush(f))
        undo(os::LastError(), "flushing it to disk");
    dropKept(kept);
}

// ---- the byte-run path ------------------------------------------------------------------

// More runs than this make a note too long to read back: such an edit takes
// the whole-file path instead.
constexpr std::size_t MaxRuns = 4096;

// An exact edit that keeps the file's length: only its changed runs are
// written, where they lie, whoever owns the file and however many names it
// has. A flushed copy of just the old bytes of the runs is kept first, with
// a note of where each run lies, so that a kill at any write leaves the old
// bytes to be put back; a failed step puts them back at once. False when the
// runs turn out to be no business of this path (the file is not the one
// read, or too many runs): the caller then saves the whole file.
bool writeRunsInPlace(const os::TPlace& p, const os::TFile& f, const os::TFileInfo& info,
                      std::span<const TFileRun> runs)
{
    if (runs.size() > MaxRuns)
        return false;
    const TReadersHeldOff heldOff = holdOffReaders(p, f);

    // The runs' old bytes as they are now: the edit was made from them.
    std::vector<uint8_t> old;
    TRecoveryCopy note;
    for (const TFileRun& r : runs) {
        const std::size_t at = old.size();
        old.resize(at + r.before.size());
        std::size_t got = 0;
        if (r.before.size() != r.after.size() || r.offset < 0 || r.offset + static_cast<int64_t>(r.before.size()) > info.size)
            return false;
        if (!os::ReadAt(f, r.offset, old.data() + at, r.before.size(), got))
            failStep(p, os::LastError(), "reading the bytes it is about to change; it is unchanged");
        if (got != r.before.size() || !std::equal(r.before.begin(), r.before.end(), old.begin() + static_cast<std::ptrdiff_t>(at)))
            throw BackupError("Cannot write file \"" + p.shown + "\". Its bytes at offset " + std::to_string(r.offset) +
                              " changed after they were read (another program is writing it); it is unchanged");
        note.runs.push_back({r.offset, static_cast<int64_t>(r.before.size())});
        TByteHash h;
        h.add(r.after.data(), r.after.size());
        note.newHashes.push_back(h.value());
    }
    if (runs.empty())
        return true;
    note.file = p.path;
    note.size = static_cast<int64_t>(old.size());
    note.offset = runs.front().offset;
    note.oldSize = note.newSize = info.size;
    note.identified = true;
    note.device = info.device;
    note.inode = info.inode;
    note.madeAt = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    TKept kept;
    keepOldContents(
        p,
        [&old](int64_t at, uint8_t* into, std::size_t n, std::size_t& got) {
            got = std::min(n, old.size() - static_cast<std::size_t>(at));
            std::copy_n(old.begin() + at, got, into);
            return true;
        },
        note, kept);
    if (os::InterruptPending()) {
        dropKept(kept);
        interrupted(p);
    }
    auto undo = [&](int err, const std::string& step) {
        bool back = true;
        for (const TFileRun& r : runs)
            back = back && os::WriteAt(f, r.offset, r.before);
        if (back && os::Flush(f)) {
            dropKept(kept);
            failStep(p, err, step + "; its old bytes were put back");
        }
        throw BackupError("Cannot write file \"" + p.shown + "\". " + os::Describe(err) + " (" + step +
                          "); its old bytes are kept in \"" + kept.copy.copy + "\": gdfs recover \"" +
                          kept.copy.file + "\" puts them back");
    };
    for (const TFileRun& r : runs)
        if (!os::WriteAt(f, r.offset, r.after))
            undo(os::LastError(), "writing it");
    if (!os::Flush(f))
        undo(os::LastError(), "flushing it to disk");
    dropKept(kept);
    return true;
}

// A pipe or a device: nothing to reserve, cut or tear, only bytes to send;
// a signal stops it as it would any program.
void writeStraight(const os::TPlace& p, std::span<const uint8_t> bytes)
{
    const os::TFile f = os::OpenAt(p.folder, p.name, os::TAccess::Write);
    if (!f.valid()) {
        fail("Cannot create file", p, os::LastError());
    }
    if (!os::WriteAll(f, bytes))
        failStep(p, os::LastError(), "writing to it");
    if (!os::Flush(f) && os::Classify(os::LastError()) == os::TErr::NoSpace)
        failStep(p, os::LastError(), "flushing it");
}

void refuseStrangersFile(const os::TPlace& p, const os::TFileInfo& info)
{
    uint32_t folderOwner = 0;
    if (!os::SharedFolder(p.folder, folderOwner) || info.owner == os::UserId() || info.owner == folderOwner)
        return;
    throw BackupError("Cannot create file \"" + p.shown + "\". It belongs to " + os::OwnerName(info.owner) +
                      " and lies in \"" + p.folderPath + "\", a folder everyone may write, so its owner could read "
                      "or change what is written into it; write to another path, or remove it first");
}

} // namespace

namespace {

void writeSafely(const std::string& path, const TBytes& bytes)
{
    if (path.empty())
        throw BackupError("Cannot create file \"\". No such file or directory");
    const TSaveLock lock = TSaveLock::Take(path, TSaveLock::DefaultWait());
    const os::TPlace p = os::LookUpForSave(path);
    os::TFileInfo info;
    if (!os::InfoAt(p.folder, p.name, info))
        fail("Cannot create file", p, os::LastError());

    // Held only while a file that can be left whole is being changed.
    std::optional<os::TInterruptHold> hold;
    switch (info.kind) {
    case os::TFileInfo::Kind::Missing: {
        hold.emplace();
        removeLeftovers(p);
        replaceThroughTemporary(p, bytes, nullptr, nullptr);
        break;
    }
    case os::TFileInfo::Kind::Folder:
        fail("Cannot create file", p, "Is a directory");
    case os::TFileInfo::Kind::Link:
        // It became a link after it was looked up: look again next time.
        throw BackupError("Cannot create file \"" + p.shown + "\". It was replaced by a link while it was saved; "
                          "nothing was written");
    case os::TFileInfo::Kind::Other: {
        refuseStrangersFile(p, info);
        std::vector<uint8_t> keep;
        writeStraight(p, inMemory(bytes, keep));
        return;
    }
    case os::TFileInfo::Kind::Regular: {
        refuseStrangersFile(p, info);
        os::TFile f = os::OpenAt(p.folder, p.name, os::TAccess::ReadWrite);
        if (!f.valid() && os::Classify(os::LastError()) == os::TErr::Denied)
            f = os::OpenAt(p.folder, p.name, os::TAccess::Write);
        if (!f.valid())
            fail("Cannot create file", p, os::LastError());
        os::TFileInfo opened;
        if (!os::InfoOf(f, opened) || !opened.sameFile(info))
            throw BackupError("Cannot create file \"" + p.shown + "\". It was replaced while it was saved; nothing "
                              "was written");
        // Read-only for everyone is how people keep a known-good backup; root
        // may write anything, but should not overwrite that by accident either.
        if (opened.readOnly)
            fail("Cannot create file", p, "Permission denied");
        hold.emplace();
        removeLeftovers(p);
        const bool replaceable = opened.owner == os::UserId() && opened.links == 1;
        if (!replaceable || replaceThroughTemporary(p, bytes, &f, &opened) == Swap::NotPossible) {
            std::vector<uint8_t> keep;
            rewriteInPlace(p, f, opened, inMemory(bytes, keep));
        }
        break;
    }
    }
    RetireRecoveries(path);
    if (os::InterruptPending())
        ReportInterrupt("Interrupted; the save of \"" + p.shown + "\" finished first");
    hold.reset();
}

} // namespace

void WriteFileSafely(const std::string& path, std::span<const uint8_t> bytes)
{
    writeSafely(path, TBytes{bytes, nullptr});
}

void WriteFileSafely(const std::string& path, TByteSource& source)
{
    writeSafely(path, TBytes{{}, &source});
}

void WriteExactEditSafely(const std::string& path, int64_t oldSize, int64_t newSize,
                          const std::function<std::vector<TFileRun>()>& runs,
                          const std::function<std::vector<uint8_t>()>& whole)
{
    // One rule: the same length, and the file is still the regular file of
    // that length that was read, writes the runs in place; any other edit
    // is a whole save.
    if (path.empty() || oldSize != newSize) {
        WriteFileSafely(path, whole());
        return;
    }
    const TSaveLock lock = TSaveLock::Take(path, TSaveLock::DefaultWait());
    const os::TPlace p = os::LookUpForSave(path);
    os::TFileInfo info;
    if (!os::InfoAt(p.folder, p.name, info))
        fail("Cannot create file", p, os::LastError());
    if (info.kind != os::TFileInfo::Kind::Regular || info.size != oldSize) {
        WriteFileSafely(path, whole());
        return;
    }
    refuseStrangersFile(p, info);
    const os::TFile f = os::OpenAt(p.folder, p.name, os::TAccess::ReadWrite);
    if (!f.valid())
        fail("Cannot create file", p, os::LastError());
    os::TFileInfo opened;
    if (!os::InfoOf(f, opened) || !opened.sameFile(info) || opened.size != oldSize)
        throw BackupError("Cannot create file \"" + p.shown + "\". It was replaced while it was saved; nothing "
                          "was written");
    if (opened.readOnly)
        fail("Cannot create file", p, "Permission denied");
    std::optional<os::TInterruptHold> hold;
    hold.emplace();
    removeLeftovers(p);
    const std::vector<TFileRun> changed = runs();
    if (!writeRunsInPlace(p, f, opened, changed)) {
        hold.reset();
        WriteFileSafely(path, whole());
        return;
    }
    RetireRecoveries(path);
    if (os::InterruptPending())
        ReportInterrupt("Interrupted; the save of \"" + p.shown + "\" finished first");
    hold.reset();
}
