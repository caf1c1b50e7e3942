#include "Recovery.h"

#include "Platform.h"
#include "VariableTable.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MaxName = 255;
constexpr std::string_view InfoHeader = "Tavilon recovery copy\n";
constexpr std::string_view InfoEnd = "end\n";

// Paths may hold any byte but NUL; the note keeps one per line.
std::string escaped(std::string_view s)
{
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

std::optional<std::string> unescaped(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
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

bool isRandomPart(std::string_view s)
{
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// For a name made by TaggedName: what it was made for (the name as far as it
// was kept), or nullopt if it is not of that form.
std::optional<std::string> taggedOwner(std::string_view fileName, std::string_view tag, bool hidden)
{
    if (hidden) {
        if (fileName.empty() || fileName.front() != '.')
            return std::nullopt;
        fileName.remove_prefix(1);
    }
    const auto at = fileName.rfind(tag);
    if (at == std::string_view::npos || at == 0 || !isRandomPart(fileName.substr(at + tag.size())))
        return std::nullopt;
    return std::string(fileName.substr(0, at));
}

std::vector<TRecoveryCopy> notesIn(const fs::path& folder, bool hidden)
{
    std::vector<TRecoveryCopy> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = os::TextOf(it->path().filename());
        if (!taggedOwner(name, InfoTag, hidden) || !it->is_regular_file(ec))
            continue;
        TFileBytes text;
        try {
            text = ReadWholeFile(os::TextOf(it->path()));
        } catch (const BackupError&) {
            continue;
        }
        auto r = ParseRecoveryInfo(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                   os::TextOf(it->path()));
        std::error_code sizeEc;
        if (r && fs::file_size(os::PathOf(r->copy), sizeEc) == static_cast<uintmax_t>(r->size) && !sizeEc)
            out.push_back(std::move(*r));
    }
    return out;
}

void addUnique(std::vector<TRecoveryCopy>& to, std::vector<TRecoveryCopy>&& more)
{
    for (auto& r : more)
        if (std::none_of(to.begin(), to.end(), [&](const TRecoveryCopy& o) { return o.info == r.info; }))
            to.push_back(std::move(r));
}

} // namespace

std::string TaggedName(std::string_view prefix, std::string_view name, std::string_view tag, std::string_view tail)
{
    const std::size_t room = MaxName - std::min(MaxName, prefix.size() + tag.size() + 6 + tail.size());
    std::size_t keep = std::min(room, name.size());
    // Never cut a UTF-8 character in two.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return std::string(prefix) + std::string(name.substr(0, keep)) + std::string(tag) + "XXXXXX" + std::string(tail);
}

std::string RecoveryInfoText(const TRecoveryCopy& r)
{
    return std::string(InfoHeader) + "file: " + escaped(r.file) + "\ncopy: " + escaped(r.copy) +
           "\nsize: " + std::to_string(r.size) + "\n" + std::string(InfoEnd);
}

std::optional<TRecoveryCopy> ParseRecoveryInfo(std::string_view text, const std::string& infoPath)
{
    // A note cut short by a crash is no note: it must end as written.
    if (text.substr(0, InfoHeader.size()) != InfoHeader || text.size() < InfoHeader.size() + InfoEnd.size() ||
        text.substr(text.size() - InfoEnd.size()) != InfoEnd)
        return std::nullopt;
    text = text.substr(InfoHeader.size(), text.size() - InfoHeader.size() - InfoEnd.size());
    TRecoveryCopy r;
    r.info = infoPath;
    bool haveFile = false, haveCopy = false, haveSize = false;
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
            if (!v || v->empty())
                return std::nullopt;
            (key == "file" ? r.file : r.copy) = *v;
            (key == "file" ? haveFile : haveCopy) = true;
        } else if (key == "size") {
            if (value.empty() || value.size() > 18 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            r.size = std::stoll(std::string(value));
            haveSize = true;
        }
    }
    if (!haveFile || !haveCopy || !haveSize)
        return std::nullopt;
    return r;
}

std::vector<TRecoveryCopy> PendingRecoveries(const std::string& path)
{
    if (path.empty())
        return {};
    const std::string target = os::SaveTarget(path);
    std::vector<TRecoveryCopy> found;
    addUnique(found, notesIn(os::PathOf(target).parent_path(), true));
    if (const std::string state = RecoveryFolder(); !state.empty())
        addUnique(found, notesIn(os::PathOf(state), false));
    std::erase_if(found, [&](const TRecoveryCopy& r) { return r.file != target; });
    // Oldest first: the note's name carries no time, the copy's age does.
    std::stable_sort(found.begin(), found.end(), [](const TRecoveryCopy& a, const TRecoveryCopy& b) {
        std::error_code ea, eb;
        return fs::last_write_time(os::PathOf(a.info), ea) < fs::last_write_time(os::PathOf(b.info), eb);
    });
    return found;
}

std::vector<TRecoveryCopy> AllPendingRecoveries(const std::vector<std::string>& folders)
{
    std::vector<TRecoveryCopy> found;
    if (const std::string state = RecoveryFolder(); !state.empty())
        addUnique(found, notesIn(os::PathOf(state), false));
    for (const std::string& f : folders)
        addUnique(found, notesIn(os::PathOf(f), true));
    return found;
}

std::vector<TLeftover> Leftovers(const std::string& folder)
{
    std::vector<TLeftover> out;
    const fs::path dir = fs::absolute(os::PathOf(folder)).lexically_normal();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = os::TextOf(it->path().filename());
        std::error_code tec;
        const auto add = [&](const std::string& owner, TLeftover::Kind kind) {
            out.push_back({os::TextOf(it->path()), os::TextOf(dir / os::PathOf(owner)), kind});
        };
        if (auto owner = taggedOwner(name, NewTag, true); owner && it->is_regular_file(tec)) {
            add(*owner, TLeftover::Kind::NewContents);
        } else if (auto owner2 = taggedOwner(name, ExportTag, true); owner2 && it->is_directory(tec)) {
            add(*owner2, TLeftover::Kind::Export);
        } else if (auto owner3 = taggedOwner(name, OldTag, true); owner3 && it->is_regular_file(tec)) {
            // A copy whose note is missing or cut short was never relied on.
            const std::string note = NoteOf(os::TextOf(it->path()));
            bool noted = false;
            try {
                const TFileBytes text = ReadWholeFile(note);
                noted = ParseRecoveryInfo(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                                          note)
                            .has_value();
            } catch (const BackupError&) {
            }
            if (!noted)
                add(*owner3, TLeftover::Kind::PartialCopy);
        } else if (auto owner4 = taggedOwner(name, InfoTag, true); owner4 && it->is_regular_file(tec)) {
            // A note whose copy is gone: a save that finished but could not tidy up.
            std::string copy = name;
            copy.replace(copy.rfind(InfoTag), InfoTag.size(), OldTag);
            if (!fs::exists(dir / os::PathOf(copy), tec))
                add(*owner4, TLeftover::Kind::PartialCopy);
        }
    }
    std::sort(out.begin(), out.end(), [](const TLeftover& a, const TLeftover& b) { return a.path < b.path; });
    return out;
}

std::string NoteOf(const std::string& copyPath)
{
    std::string note = copyPath;
    const auto at = note.rfind(OldTag);
    if (at != std::string::npos)
        note.replace(at, OldTag.size(), InfoTag);
    return note;
}

bool LeftoverOf(const TLeftover& l, const std::string& target, std::string_view tag)
{
    const fs::path a = os::PathOf(l.owner), b = os::PathOf(target);
    return a.parent_path() == b.parent_path() &&
           TaggedName(".", os::TextOf(a.filename()), tag) == TaggedName(".", os::TextOf(b.filename()), tag);
}

std::string RecoveryNotice(const TRecoveryCopy& r)
{
    return "A save of \"" + r.file + "\" was interrupted; its previous contents are kept in \"" + r.copy +
           "\". gdfs recover \"" + r.file + "\" puts them back";
}

void RestoreRecovery(const TRecoveryCopy& r)
{
    const TFileBytes old = ReadWholeFile(r.copy);
    if (static_cast<int64_t>(old.size()) != r.size)
        throw BackupError("Cannot read file \"" + r.copy + "\". It holds " + std::to_string(old.size()) +
                          " bytes, not the " + std::to_string(r.size) + " its note \"" + r.info + "\" records");
    WriteFileSafely(r.file, std::span(old.data(), old.size()));
    DiscardRecovery(r);
}

void DiscardRecovery(const TRecoveryCopy& r)
{
    // The note first: a copy without its note is no longer offered.
    std::error_code ec;
    if (!fs::remove(os::PathOf(r.info), ec) && ec)
        throw BackupError("Cannot delete file \"" + r.info + "\". " + ec.message());
    fs::remove(os::PathOf(r.copy), ec);
    os::SyncFolder(os::TextOf(os::PathOf(r.info).parent_path()));
}
