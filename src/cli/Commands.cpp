/*
 * Carries out the gdfs commands on backups of variables: list, dump, check, diff, set, add,
 * remove, export and import. Each command loads a file into a TWorkingCopy through load and reads
 * two views of it: Table holds every record in file order, and Order maps each listed row to its
 * record. Results go out as text or JSON through emit, which gathers stdout in one buffer that
 * FlushStdout writes out. Edit commands check every argument and read the new bytes before they
 * load the file, refuse a damaged backup, resolve the target to a row, change the copy and save
 * it. Reading commands first write what could be read and only then report the damage as a
 * CommandError.
 */
#include "Commands.h"

#include "BackupFile.h"
#include "BackupFormat.h"
#include "Manifest.h"
#include "WorkingCopy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <span>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// ---- output ---------------------------------------------------------------

// stdout through one big buffer: a listing of a million lines must not pay
// for a write or a flush per line.
std::string g_out;
// Set by the first failed write and never cleared, so FlushStdout drops all later output rather
// than trying again.
bool g_outFailed = false;
// The message os::Write gave for that first failure; FlushStdout hands it to callers that ask for
// it.
std::string g_outReason;

// Output under 1 MiB stays in g_out until FlushStdout runs; at 1 << 20 = 1048576 bytes it is
// written out, so memory stays bounded while each write stays large.
void emit(std::string_view s)
{
    g_out.append(s);
    if (g_out.size() >= (std::size_t{1} << 20))
        FlushStdout();
}

// Upper-case hex with "0x" and at least two digits. Digits are gathered least significant first,
// then copied out in reverse: v = 5 gives buf "50" after padding and prints "0x05"; v = 0 still
// makes one digit in the do-while and prints "0x00". Sixteen digits plus the pad fit in buf.
void appendHexText(std::string& s, uint64_t v)
{
    static const char digits[] = "0123456789ABCDEF";
    char buf[18];
    int n = 0;
    do {
        buf[n++] = digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    if (n < 2)
        buf[n++] = '0';
    s += "0x";
    while (n > 0)
        s += buf[--n];
}

// Measures only the current line, from lineStart, and does nothing when it is already at or past
// `column`.
void padTo(std::string& s, std::size_t lineStart, std::size_t column)
{
    if (s.size() - lineStart < column)
        s.append(column - (s.size() - lineStart), ' ');
}

// Makes a quoted, escaped JSON string. With the replace handler, bytes that are not valid UTF-8,
// such as those in a file name, become U+FFFD instead of throwing.
std::string jsonText(const std::string& s)
{
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// UnitHi is the high byte: UnitHi 0x0A and UnitLo 0x3C give 0x0A3C. The shift binds tighter than
// the |, so no parentheses are needed.
int32_t unitOf(const TVariableRecord& r)
{
    return r.UnitHi << 8 | r.UnitLo;
}

// The text form of the record's variable, as messages and the diff listing print it.
std::string varOf(const TVariableRecord& r)
{
    return VarText(r.Block, unitOf(r));
}

// ---- loading --------------------------------------------------------------

std::unique_ptr<TWorkingCopy> load(const std::string& path)
{
    // A file that cannot be read throws from ReadWholeFile. Damage in the contents is left in
    // LoadError, which each caller checks for itself.
    auto wc = std::make_unique<TWorkingCopy>();
    wc->Load(ReadWholeFile(path));
    return wc;
}

// The reader's message, made to say what it means where it says little.
std::string loadProblem(const TWorkingCopy& wc)
{
    // Only one message is extended. "Range check error" with a header count of -3 becomes "Range
    // check error: the header's record count is -3, below zero"; any other message passes through
    // unchanged.
    std::string msg = wc.LoadError();
    if (msg == "Range check error" && wc.HeaderCount() < 0)
        msg += ": the header's record count is " + std::to_string(wc.HeaderCount()) + ", below zero";
    return msg;
}

std::string readerDamage(const std::string& path, const TWorkingCopy& wc)
{
    // Table holds only the records read before the damage, so its length counts the readable part.
    // With 1 it says "only the record", with 5 "only the 5 records".
    const int32_t n = wc.Table().length();
    if (n == 0)
        return path + ": " + loadProblem(wc) + " (no record is readable: the file is damaged or not a GDFS backup)";
    return path + ": " + loadProblem(wc) + " (the backup is damaged: only the " +
           (n == 1 ? std::string("record") : std::to_string(n) + " records") + " before the damage could be read)";
}

void refuseDamaged(const std::string& path, const TWorkingCopy& wc)
{
    // Any load problem at all stops an edit before the copy is changed or anything is written.
    if (!wc.LoadError().empty())
        throw CommandError(path + ": " + loadProblem(wc) +
                           "; refusing to edit a damaged backup, as a save would lose everything after the damage "
                           "(gdfs check shows what is readable, gdfs export saves it)");
}

// ---- arguments ------------------------------------------------------------

struct TResolved {
    // Index into Table, in file order; resolve sets it on every path that returns.
    int32_t record = -1;
    // When not -1, Order()[row] == record.
    int32_t row = -1; // -1: a record the window drops
};

void checkTarget(const TTarget& t, bool listedOnly)
{
    // Exactly one of VAR and --record must be given. listedOnly changes only the wording of the
    // message.
    if (t.var && t.record)
        throw UsageError("give either VAR or --record N, not both");
    if (!t.var && !t.record)
        throw UsageError(listedOnly ? "name the variable as VAR, such as 12:0A3C"
                                    : "name the variable as VAR (such as 12:0A3C) or --record N");
    // Parsed here only so that a malformed value is a usage error before any file is read; resolve
    // parses it again.
    if (t.var)
        ParseVar(*t.var);
    else
        ParseRecordIndex(*t.record);
}

TResolved resolve(const TWorkingCopy& wc, const std::string& path, const TTarget& t, bool mustBeListed)
{
    TResolved r;
    if (t.var) {
        // A VAR is looked up by its key among the listed rows, so it can only name a listed
        // variable.
        const TVarAddress v = ParseVar(*t.var);
        r.row = wc.RowOf(MakeKey(v.block, v.unitHi(), v.unitLo()));
        if (r.row < 0)
            throw CommandError(VarText(v.block, v.unit) + " is not listed in " + path + " (gdfs list " + path +
                               " shows its variables)");
        // Order turns the row into the record's index in the file.
        r.record = wc.Order()[static_cast<std::size_t>(r.row)];
        return r;
    }
    // An index is checked only against the records actually read. For a table of 3 records,
    // --record 3 gives "record 3 does not exist: F holds records 0 to 2".
    r.record = ParseRecordIndex(*t.record);
    const int32_t n = wc.Table().length();
    if (r.record >= n)
        throw CommandError("record " + std::to_string(r.record) + " does not exist: " + path +
                           (n == 0 ? " holds no records" : " holds records 0 to " + std::to_string(n - 1)));
    // A record that repeats an earlier variable has no row (-1). dump passes mustBeListed false so
    // such a record can still be shown; set and remove pass true and are refused.
    r.row = wc.RowOfRecord(r.record);
    if (r.row < 0 && mustBeListed) {
        // DuplicateOf names the earlier, listed record with the same variable, which the message
        // points to instead.
        const int32_t first = wc.DuplicateOf(r.record);
        throw CommandError("record " + std::to_string(r.record) + " repeats " + varOf(wc.Table()[r.record]) +
                           " of record " + std::to_string(first) +
                           ", so the window drops it and a save leaves it out; change record " +
                           std::to_string(first) + " instead");
    }
    return r;
}

void checkOutput(const TOutput& o)
{
    // Exactly one of -o OUT and --in-place; save relies on this to choose its path.
    if (o.out && o.inPlace)
        throw UsageError("give either -o OUT or --in-place, not both");
    if (!o.out && !o.inPlace)
        throw UsageError("say where the result goes: -o OUT, or --in-place to replace the input");
}

void checkData(const TDataSource& d)
{
    // Exactly one source. A --hex string is parsed and its size checked here, so it fails as a
    // usage error; a --from source is checked only when readData reads it.
    if (d.hex && d.from)
        throw UsageError("give the bytes either with --hex or with --from, not both");
    if (!d.hex && !d.from)
        throw UsageError("give the bytes with --hex \"AA BB CC\" or --from FILE (- for standard input)");
    if (d.hex)
        CheckDataSize(ParseHexBytes(*d.hex).size(), "--hex \"" + *d.hex + "\"");
}

std::vector<uint8_t> readData(const TDataSource& d)
{
    // --hex is parsed a second time; checkData has already accepted it.
    if (d.hex)
        return ParseHexBytes(*d.hex);
    std::vector<uint8_t> bytes;
    std::string source;
    // "-" is standard input. The source label only names where the bytes came from in
    // CheckDataSize's message.
    if (*d.from == "-") {
        bytes = os::ReadStandardInput();
        source = "--from - (standard input)";
    } else {
        const TFileBytes b = ReadWholeFile(*d.from);
        bytes.assign(b.begin(), b.end());
        source = "--from " + *d.from;
    }
    CheckDataSize(bytes.size(), source);
    return bytes;
}

void save(const TWorkingCopy& wc, const std::string& input, const TOutput& o)
{
    // --in-place writes over the input; otherwise -o OUT, which checkOutput has made sure is
    // present.
    WriteFileSafely(o.inPlace ? input : *o.out, wc.Save());
}

// ---- dump -----------------------------------------------------------------

// Windows-1252 0x80..0x9F; 0 for codes without a character.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

void appendGlyph(std::string& s, uint8_t b)
{
    // Maps a byte to a character for the dump's character column. Control bytes and 0x7F show as
    // '.'; 0x80..0x9F go through Cp1252High, with '.' where it holds 0; every other byte keeps its
    // own value as a code point.
    char16_t u = b;
    if (b < 0x20 || b == 0x7F)
        u = '.';
    else if (b >= 0x80 && b < 0xA0)
        u = Cp1252High[b - 0x80] ? Cp1252High[b - 0x80] : u'.';
    else if (b == 0xAD)
        u = '-'; // the soft hyphen is invisible on its own; the window shows it so too
    // UTF-8 encoding: one byte below 0x80, two below 0x800, three otherwise, which covers every
    // char16_t value this function makes. For example 0xE9 becomes 0xC3 0xA9.
    if (u < 0x80) {
        s += static_cast<char>(u);
    } else if (u < 0x800) {
        s += static_cast<char>(0xC0 | (u >> 6));
        s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (u >> 12));
        s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (u & 0x3F));
    }
}

// The hex view's layout: a ruler, then per 16 bytes the offset ("0x", padded
// to the digits of the last line's offset), the bytes and their characters.
std::string hexViewText(const uint8_t* data, std::size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    // The number of hex digits taken by (n / 16) * 16, at least 1. For n = 40 that is 32: width 2,
    // so the offsets print as 0x00, 0x10, 0x20.
    std::size_t width = 1;
    for (std::size_t last = (n / 16) * 16; last >= 16; last >>= 4)
        ++width;
    // The ruler is indented by the offset column: "0x", width digits and two spaces.
    std::string s(2 + width + 2, ' ');
    for (int c = 0; c < 16; ++c) {
        s += digits[c >> 4 & 0xF];
        s += digits[c & 0xF];
        s += ' ';
    }
    // Turns the space after the last column heading ("0F ") into the newline ending the ruler.
    s.back() = '\n';
    // Empty data gives the ruler and one offset line of zeros with no bytes; width is 1 here, so
    // the line is "0x0".
    if (n == 0)
        return s + "0x" + std::string(width - 1, '0') + "0\n";
    for (std::size_t at = 0; at < n; at += 16) {
        const std::size_t lineStart = s.size();
        s += "0x";
        // Offset digits, most significant first; k runs from width - 1 down to 0.
        for (std::size_t k = width; k-- > 0;)
            s += digits[(at >> (4 * k)) & 0xF];
        s += "  ";
        const std::size_t end = std::min(n, at + 16);
        for (std::size_t i = at; i < end; ++i) {
            s += digits[data[i] >> 4];
            s += digits[data[i] & 0xF];
            s += ' ';
        }
        // Pads a short last line to the width of a full one (2 + width + 2 + 48), so its
        // characters line up under those of the lines above.
        padTo(s, lineStart, 2 + width + 2 + 16 * 3);
        s += ' ';
        for (std::size_t i = at; i < end; ++i)
            appendGlyph(s, data[i]);
        s += '\n';
    }
    return s;
}

// ---- check ----------------------------------------------------------------

struct TFinding {
    // "duplicate", "empty", "overlong" or "trailing". CheckCommand pads kinds to 11 columns, so
    // none may be longer.
    const char* kind;
    int64_t record; // -1: none
    // Byte offset in the file: the record's offset, or where the records end for trailing bytes.
    std::size_t offset;
    std::string message;
};

// Walks the records in file order, merging the dropped and overlong index lists with two cursors
// that only move forward, so an index is matched only when each list is in ascending order. A
// record gives at most one finding: duplicate first, then empty, then overlong. Trailing bytes are
// reported only when withTrailing is set, and CheckCommand sets it only for an undamaged file.
std::vector<TFinding> findings(const TWorkingCopy& wc, bool withTrailing)
{
    std::vector<TFinding> out;
    const TVariableTable& t = wc.Table();
    const auto& dropped = wc.DroppedRecords();
    const auto& overlong = wc.OverlongRecords();
    std::size_t nextDrop = 0, nextOver = 0;
    for (int32_t i = 0; i < t.length(); ++i) {
        const TVariableRecord& r = t[i];
        const bool isDrop = nextDrop < dropped.size() && dropped[nextDrop] == i;
        const bool isOver = nextOver < overlong.size() && overlong[nextOver] == i;
        // A bool adds 0 or 1, moving a cursor past the entry just matched.
        nextDrop += isDrop;
        nextOver += isOver;
        if (isDrop) {
            const int32_t first = wc.DuplicateOf(i);
            out.push_back({"duplicate", i, wc.RecordOffset(i),
                           "repeats " + varOf(r) + " of record " + std::to_string(first) +
                               "; the window lists only the first, so a save leaves this one out"});
        } else if (r.Size == 0) {
            out.push_back({"empty", i, wc.RecordOffset(i), varOf(r) + " holds no data; a save leaves it out"});
        } else if (isOver) {
            out.push_back({"overlong", i, wc.RecordOffset(i),
                           varOf(r) + " holds " + std::to_string(wc.StoredLength(i)) +
                               " data bytes; a save keeps only the first 8192"});
        }
    }
    if (withTrailing && wc.EndOfRecords() < wc.FileSize()) {
        // With FileSize 1000 and EndOfRecords 997, extra is 3: "3 bytes follow the last record; a
        // save leaves them out".
        const std::size_t extra = wc.FileSize() - wc.EndOfRecords();
        out.push_back({"trailing", -1, wc.EndOfRecords(),
                       std::to_string(extra) + (extra == 1 ? " byte follows" : " bytes follow") +
                           " the last record; a save leaves " + (extra == 1 ? "it" : "them") + " out"});
    }
    return out;
}

// ---- diff -----------------------------------------------------------------

struct TChange {
    // Positions in each file's list, not record indexes.
    int32_t rowA, rowB;
    // Offset of the first byte that differs, or -1 when no byte does.
    int64_t firstDifference;
    // Positions that differ, counting each byte beyond the shorter side as one.
    int64_t differing;
};

// Positions whose bytes differ, a byte present on one side only counting too.
bool compareData(const TVariableRecord& a, const TVariableRecord& b, int64_t& first, int64_t& differing)
{
    // Most variables of two related backups are equal: settle those in place.
    if (a.Size == b.Size && a.Data.allocated() >= static_cast<std::size_t>(a.Size) &&
        b.Data.allocated() >= static_cast<std::size_t>(b.Size) &&
        (a.Size == 0 ||
         std::memcmp(a.Data.allocatedBytes(), b.Data.allocatedBytes(), static_cast<std::size_t>(a.Size)) == 0)) {
        // Equal sizes and equal stored bytes: no difference, found without copying.
        first = -1;
        differing = 0;
        return false;
    }
    // Stack copies sized for the largest variable. Data is read through copyTo because the
    // in-place bytes were not shown to hold Size bytes.
    uint8_t da[MaxVariableData], db[MaxVariableData];
    a.Data.copyTo(da, static_cast<std::size_t>(a.Size));
    b.Data.copyTo(db, static_cast<std::size_t>(b.Size));
    const int32_t common = std::min(a.Size, b.Size);
    first = -1;
    // The size difference is counted first. A of 10 bytes and B of 12 bytes, differing at 3 and 7,
    // give differing 2 + 2 = 4 and first 3.
    differing = std::abs(a.Size - b.Size);
    // One memcmp settles the common part; the byte loop runs only when something there differs.
    if (std::memcmp(da, db, static_cast<std::size_t>(common)) != 0) {
        for (int32_t i = 0; i < common; ++i)
            if (da[i] != db[i]) {
                if (first < 0)
                    first = i;
                ++differing;
            }
    }
    // Equal common bytes but different sizes: the first difference is where the shorter side ends.
    // 10 and 12 equal bytes give first 10 and differing 2.
    if (first < 0 && a.Size != b.Size)
        first = common;
    return differing != 0;
}

std::vector<uint64_t> sortedKeys(const TWorkingCopy& wc)
{
    std::vector<uint64_t> keys(static_cast<std::size_t>(wc.Rows()));
    for (int32_t i = 0; i < wc.Rows(); ++i)
        keys[static_cast<std::size_t>(i)] = uint64_t{KeyOf(wc.RowRecord(i))} << 32 | static_cast<uint32_t>(i);
    // Keys are 24 bits and unique: three byte-wide counting passes beat a
    // comparison sort on a million rows.
    std::vector<uint64_t> other(keys.size());
    // A least-significant-digit radix sort over the key's bytes at shifts 32, 40 and 48. Each pass
    // is stable, so after the third the keys are in order. The row bits are never sorted on, which
    // is fine only because keys are unique.
    for (int shift = 32; shift < 56; shift += 8) {
        std::size_t counts[257] = {};
        for (uint64_t k : keys)
            ++counts[((k >> shift) & 0xFF) + 1];
        for (int d = 0; d < 256; ++d)
            counts[d + 1] += counts[d];
        for (uint64_t k : keys)
            other[counts[(k >> shift) & 0xFF]++] = k;
        // The swap leaves this pass's result in keys for the next pass, and the last one is what
        // is returned.
        keys.swap(other);
    }
    return keys;
}

// ---- export ---------------------------------------------------------------

const char* const NotEmptyReason = "It already exists and is not empty; name a new folder or empty this one";

[[noreturn]] void failFolder(const fs::path& p, const std::string& reason)
{
    throw CommandError("Cannot create folder \"" + os::TextOf(p) + "\". " + reason);
}

} // namespace

bool FlushStdout(std::string* reason)
{
    // Writes the buffer only while nothing has failed. It is cleared in every case, so output
    // after a failure is thrown away instead of piling up. Each later call returns false with the
    // first failure's reason.
    if (!g_out.empty() && !g_outFailed && !os::Write(os::TStream::Out, g_out, g_outReason))
        g_outFailed = true;
    g_out.clear();
    if (g_outFailed && reason)
        *reason = g_outReason;
    return !g_outFailed;
}

namespace {

// One output line built in place: a listing of a million rows spends its time
// here, so no temporary strings per field.
class TLine {
public:
    // Rewinds to an empty line. Everything written between two clears must fit in buf_'s 256
    // bytes.
    void clear() { p_ = buf_; }
    std::string_view view() const { return {buf_, static_cast<std::size_t>(p_ - buf_)}; }
    std::size_t size() const { return static_cast<std::size_t>(p_ - buf_); }
    TLine& text(std::string_view s)
    {
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
        return *this;
    }
    TLine& ch(char c)
    {
        *p_++ = c;
        return *this;
    }
    TLine& spaces(std::size_t n)
    {
        std::memset(p_, ' ', n);
        p_ += n;
        return *this;
    }
    // Pads with spaces up to `column`; a longer line is left as it is.
    TLine& padTo(std::size_t column) { return size() < column ? spaces(column - size()) : *this; }
    // Right-aligned in `width` columns: dec(42, 7) gives five spaces, then "42"; a wider number is
    // written in full.
    TLine& dec(uint64_t v, std::size_t width = 0)
    {
        char tmp[24];
        const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        const auto n = static_cast<std::size_t>(r.ptr - tmp);
        if (n < width)
            spaces(width - n);
        return text({tmp, n});
    }
    // "0x" and at least `digits` upper-case hex digits.
    TLine& hex(uint64_t v, int digits = 2)
    {
        static const char d[] = "0123456789ABCDEF";
        // n counts significant digits, 1 to 16, and is then raised to `digits`: hex(0x3C, 4) gives
        // "0x003C", hex(0x123, 2) gives "0x123".
        int n = 1;
        while (n < 16 && (v >> (4 * n)) != 0)
            ++n;
        n = std::max(n, digits);
        *p_++ = '0';
        *p_++ = 'x';
        for (int k = n - 1; k >= 0; --k)
            *p_++ = d[(v >> (4 * k)) & 0xF];
        return *this;
    }

private:
    char buf_[256];
    char* p_ = buf_;
};

} // namespace

int ListCommand(const std::string& file, bool all, bool asJson)
{
    const auto wc = load(file);
    const TVariableTable& t = wc->Table();
    // With --all every record read, dropped duplicates included; otherwise only the listed rows.
    const int32_t entries = all ? t.length() : wc->Rows();
    // A fresh load lists in file order, so walking the records with --all
    // keeps the listed ones in list order.
    auto recordAt = [&](int32_t i) { return all ? i : wc->Order()[static_cast<std::size_t>(i)]; };

    TLine line;
    if (asJson) {
        emit("{\"file\": " + jsonText(file) + ", \"count\": " + std::to_string(entries) + ", \"variables\": [");
        for (int32_t i = 0; i < entries; ++i) {
            const int32_t rec = recordAt(i);
            const TVariableRecord& r = t[rec];
            // Only --all shows dropped records, so without it every entry is listed.
            const int32_t dupOf = all ? wc->DuplicateOf(rec) : -1;
            line.clear();
            line.text(i == 0 ? "\n{\"block\": " : ",\n{\"block\": ").dec(static_cast<uint64_t>(r.Block));
            line.text(", \"unit\": ").dec(static_cast<uint64_t>(unitOf(r)));
            line.text(", \"size\": ").dec(static_cast<uint64_t>(r.Size));
            line.text(", \"record\": ").dec(static_cast<uint64_t>(rec));
            line.text(", \"offset\": ").dec(wc->RecordOffset(rec));
            if (dupOf < 0)
                line.text(", \"listed\": true}");
            else
                line.text(", \"listed\": false, \"duplicates\": ").dec(static_cast<uint64_t>(dupOf)).ch('}');
            emit(line.view());
        }
        emit("\n]}\n");
    } else {
        // The record column widens past six digits for a million records or more: 12,345,678
        // records leave m at 12,345,677, which takes two steps to drop below a million, so the
        // width is 8.
        std::size_t recordWidth = 6;
        for (int64_t m = t.length() - 1; m >= 1000000; m /= 10)
            ++recordWidth;
        // The header's fixed columns end at 32, the same as a row's, provided Block fits in two
        // hex digits and Size in four: 4 + 3 + 6 + 2 = 15 before Size, then padTo(23) and a 7-wide
        // decimal. Extra spaces keep "Record" right-aligned over a wider column.
        line.text("Block  Unit    Size    Decimal  ").spaces(recordWidth - 6).text("Record  Offset\n");
        emit(line.view());
        for (int32_t i = 0; i < entries; ++i) {
            const int32_t rec = recordAt(i);
            const TVariableRecord& r = t[rec];
            line.clear();
            line.hex(static_cast<uint64_t>(r.Block)).text("   ").hex(static_cast<uint64_t>(unitOf(r)), 4).text("  ");
            line.hex(static_cast<uint64_t>(r.Size)).padTo(23).dec(static_cast<uint64_t>(r.Size), 7).text("  ");
            line.dec(static_cast<uint64_t>(rec), recordWidth).text("  ").hex(wc->RecordOffset(rec));
            if (all) {
                const int32_t dupOf = wc->DuplicateOf(rec);
                if (dupOf >= 0)
                    line.text("  dropped: repeats record ").dec(static_cast<uint64_t>(dupOf));
            }
            line.ch('\n');
            emit(line.view());
        }
    }
    // Damage is reported after the readable records have been listed, so the output stands and the
    // command still fails.
    if (!wc->LoadError().empty())
        throw CommandError(readerDamage(file, *wc));
    return ExitOk;
}

int DumpCommand(const std::string& file, const TTarget& target, bool raw, const std::optional<std::string>& out)
{
    checkTarget(target, false);
    // -o writes bare bytes only, so it needs --raw.
    if (out && !raw)
        throw UsageError("-o OUT writes the bare bytes and needs --raw");
    const auto wc = load(file);
    // With -o, a damaged backup is refused before anything is written; on stdout the readable
    // record is still dumped and the damage is reported afterwards.
    if (out && !wc->LoadError().empty())
        throw CommandError(readerDamage(file, *wc) + "; nothing was written");
    // mustBeListed is false, so a dropped duplicate can still be dumped by --record.
    const TResolved r = resolve(*wc, file, target, false);
    const TVariableRecord& rec = wc->Table()[r.record];
    std::vector<uint8_t> bytes(static_cast<std::size_t>(rec.Size));
    rec.Data.copyTo(bytes.data(), bytes.size());
    if (out) {
        WriteFileSafely(*out, bytes);
    } else if (raw) {
        // Text already buffered is written before the stream switches to binary.
        FlushStdout();
        os::UseBinaryOutput(); // Windows would turn each 0x0A into 0x0D 0x0A
        emit(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else {
        emit(hexViewText(bytes.data(), bytes.size()));
    }
    if (!wc->LoadError().empty())
        throw CommandError(readerDamage(file, *wc));
    return ExitOk;
}

int CheckCommand(const std::string& file, bool asJson)
{
    const auto wc = load(file);
    const bool damaged = !wc->LoadError().empty();
    // A damaged file gets no trailing-bytes finding.
    const std::vector<TFinding> found = findings(*wc, !damaged);
    const int32_t count = wc->Table().length();
    const int32_t listed = wc->Rows();
    std::string text;
    if (asJson) {
        text = "{\"file\": " + jsonText(file) + ", \"count\": " + std::to_string(count) +
               ", \"listed\": " + std::to_string(listed) + ", \"findings\": [";
        for (std::size_t i = 0; i < found.size(); ++i) {
            const TFinding& f = found[i];
            text += i == 0 ? "\n" : ",\n";
            text += "{\"kind\": \"" + std::string(f.kind) + "\", \"record\": " +
                    (f.record < 0 ? std::string("null") : std::to_string(f.record)) +
                    ", \"offset\": " + std::to_string(f.offset) + ", \"message\": " + jsonText(f.message) + "}";
            // Long reports go out in chunks of about 1 MiB, so the whole report is never held in
            // memory at once.
            if (text.size() > (1 << 20)) {
                emit(text);
                text.clear();
            }
        }
        text += found.empty() ? "]" : "\n]";
        text += ", \"error\": " + (damaged ? jsonText(loadProblem(*wc)) : std::string("null")) + "}\n";
    } else {
        const std::string counts = std::to_string(count) + (count == 1 ? " record, " : " records, ") +
                                   std::to_string(listed) + " listed";
        // The headline takes one of four forms: nothing readable, damaged with a readable part,
        // unchanged by a load and a save, or changed by a save.
        if (damaged && count == 0)
            text = file + ": damaged; no record is readable\n";
        else if (damaged)
            text = file + ": damaged; readable before the damage: " + counts + (found.empty() ? "\n" : ":\n");
        else if (found.empty())
            text = file + ": a load and a save give back the same file (" + counts + ")\n";
        else
            text = file + ": a save would change the file (" + counts + "):\n";
        for (const TFinding& f : found) {
            text += "  ";
            text += f.kind;
            // Pads each kind to 11 columns: "duplicate" gets two spaces, "empty" six.
            text.append(11 - std::strlen(f.kind), ' ');
            if (f.record >= 0)
                text += "record " + std::to_string(f.record) + " at ";
            else
                text += "at ";
            appendHexText(text, f.offset);
            text += ": " + f.message + "\n";
            if (text.size() > (1 << 20)) {
                emit(text);
                text.clear();
            }
        }
    }
    emit(text);
    if (damaged)
        throw CommandError(readerDamage(file, *wc));
    // Findings exit with ExitDiffers; damage exits through the CommandError above, after the
    // report is out.
    return found.empty() ? ExitOk : ExitDiffers;
}

int DiffCommand(const std::string& a, const std::string& b, bool asJson)
{
    // Neither side may be damaged: a comparison with half a file would report the missing part as
    // removed variables.
    const auto wa = load(a);
    if (!wa->LoadError().empty())
        throw CommandError(a + ": " + loadProblem(*wa) +
                           "; cannot compare a damaged backup (gdfs check shows what is readable)");
    const auto wb = load(b);
    if (!wb->LoadError().empty())
        throw CommandError(b + ": " + loadProblem(*wb) +
                           "; cannot compare a damaged backup (gdfs check shows what is readable)");

    const std::vector<uint64_t> ka = sortedKeys(*wa), kb = sortedKeys(*wb);
    std::vector<int32_t> onlyA, onlyB;
    std::vector<TChange> changed;
    std::vector<int32_t> rowInB(ka.size(), -1);
    std::size_t i = 0, j = 0;
    // Merges the two sorted key lists. A key found on one side only goes to that side's list;
    // equal keys pair A's row with B's row in rowInB.
    while (i < ka.size() || j < kb.size()) {
        // An exhausted side reads as UINT64_MAX, which no real key reaches, since keys shifted
        // down by 32 fit in 32 bits.
        const uint64_t keyA = i < ka.size() ? ka[i] >> 32 : UINT64_MAX;
        const uint64_t keyB = j < kb.size() ? kb[j] >> 32 : UINT64_MAX;
        if (keyA < keyB) {
            onlyA.push_back(static_cast<int32_t>(ka[i++] & 0xFFFFFFFF));
        } else if (keyB < keyA) {
            onlyB.push_back(static_cast<int32_t>(kb[j++] & 0xFFFFFFFF));
        } else {
            const auto ra = static_cast<int32_t>(ka[i++] & 0xFFFFFFFF);
            const auto rb = static_cast<int32_t>(kb[j++] & 0xFFFFFFFF);
            rowInB[static_cast<std::size_t>(ra)] = rb;
        }
    }
    // In list order, so the data of both files is read front to back.
    for (std::size_t ra = 0; ra < rowInB.size(); ++ra) {
        const int32_t rb = rowInB[ra];
        if (rb < 0)
            continue;
        TChange c{static_cast<int32_t>(ra), rb, -1, 0};
        if (compareData(wa->RowRecord(c.rowA), wb->RowRecord(rb), c.firstDifference, c.differing))
            changed.push_back(c);
    }
    // The merge produced rows in key order; sorting them gives list order for the output.
    std::sort(onlyA.begin(), onlyA.end());
    std::sort(onlyB.begin(), onlyB.end());
    // The variables both hold must come in the same relative order.
    bool orderDiffers = false;
    int32_t lastB = -1;
    // B's rows, taken in A's list order, must rise. A listing X, Y and B listing Y, X give rowInB
    // [1, 0], and 0 < 1 sets orderDiffers.
    for (int32_t rb : rowInB) {
        if (rb < 0)
            continue;
        if (rb < lastB) {
            orderDiffers = true;
            break;
        }
        lastB = rb;
    }

    std::string text;
    auto flushSome = [&] {
        if (text.size() > (1 << 20)) {
            emit(text);
            text.clear();
        }
    };
    if (asJson) {
        auto side = [&](const char* name, const std::vector<int32_t>& rows, const TWorkingCopy& wc) {
            text += std::string("\"") + name + "\": [";
            for (std::size_t k = 0; k < rows.size(); ++k) {
                // Rows are mapped to record indexes so the JSON can name each variable's record in
                // its own file.
                const int32_t rec = wc.Order()[static_cast<std::size_t>(rows[k])];
                const TVariableRecord& r = wc.Table()[rec];
                text += k == 0 ? "\n" : ",\n";
                text += "{\"block\": " + std::to_string(r.Block) + ", \"unit\": " + std::to_string(unitOf(r)) +
                        ", \"size\": " + std::to_string(r.Size) + ", \"record\": " + std::to_string(rec) + "}";
                flushSome();
            }
            text += rows.empty() ? "]" : "\n]";
        };
        text = "{";
        side("only_a", onlyA, *wa);
        text += ", ";
        side("only_b", onlyB, *wb);
        text += ", \"changed\": [";
        for (std::size_t k = 0; k < changed.size(); ++k) {
            const TChange& c = changed[k];
            const TVariableRecord& ra = wa->RowRecord(c.rowA);
            const TVariableRecord& rb = wb->RowRecord(c.rowB);
            text += k == 0 ? "\n" : ",\n";
            text += "{\"block\": " + std::to_string(ra.Block) + ", \"unit\": " + std::to_string(unitOf(ra)) +
                    ", \"size_a\": " + std::to_string(ra.Size) + ", \"size_b\": " + std::to_string(rb.Size) +
                    ", \"record_a\": " + std::to_string(wa->Order()[static_cast<std::size_t>(c.rowA)]) +
                    ", \"record_b\": " + std::to_string(wb->Order()[static_cast<std::size_t>(c.rowB)]) +
                    ", \"first_difference\": " + std::to_string(c.firstDifference) +
                    ", \"differing_bytes\": " + std::to_string(c.differing) + "}";
            flushSome();
        }
        text += changed.empty() ? "]" : "\n]";
        text += std::string(", \"order_differs\": ") + (orderDiffers ? "true" : "false") + "}\n";
    } else {
        auto sideText = [&](const std::string& name, const std::vector<int32_t>& rows, const TWorkingCopy& wc) {
            for (int32_t row : rows) {
                const TVariableRecord& r = wc.RowRecord(row);
                text += "only in " + name + ": " + varOf(r) + " (";
                appendHexText(text, static_cast<uint64_t>(r.Size));
                text += " bytes)\n";
                flushSome();
            }
        };
        sideText(a, onlyA, *wa);
        sideText(b, onlyB, *wb);
        for (const TChange& c : changed) {
            const TVariableRecord& ra = wa->RowRecord(c.rowA);
            const TVariableRecord& rb = wb->RowRecord(c.rowB);
            text += "changed: " + varOf(ra) + ": ";
            appendHexText(text, static_cast<uint64_t>(ra.Size));
            if (ra.Size != rb.Size) {
                text += " -> ";
                appendHexText(text, static_cast<uint64_t>(rb.Size));
            }
            text += " bytes, first difference at ";
            appendHexText(text, static_cast<uint64_t>(c.firstDifference));
            text += ", " + std::to_string(c.differing) + (c.differing == 1 ? " byte differs\n" : " bytes differ\n");
            flushSome();
        }
        if (orderDiffers)
            text += "the variables both hold are listed in a different order\n";
    }
    emit(text);
    // Same only with no one-sided variable, no changed bytes and the same order.
    const bool same = onlyA.empty() && onlyB.empty() && changed.empty() && !orderDiffers;
    return same ? ExitOk : ExitDiffers;
}

int SetCommand(const std::string& file, const TTarget& target, const TDataSource& data, const TOutput& output)
{
    // Every argument is checked and the new bytes are read before the backup is loaded, so a bad
    // argument fails without loading the file.
    checkTarget(target, false);
    checkData(data);
    checkOutput(output);
    const std::vector<uint8_t> bytes = readData(data);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    // mustBeListed is true, so r.row is a listed row for Store.
    const TResolved r = resolve(*wc, file, target, true);
    wc->Store(r.row, bytes);
    save(*wc, file, output);
    return ExitOk;
}

int AddCommand(const std::string& file, const std::string& var, const TDataSource& data, const TOutput& output)
{
    const TVarAddress v = ParseVar(var);
    checkData(data);
    checkOutput(output);
    const std::vector<uint8_t> bytes = readData(data);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    // Adding a variable that is already listed is refused; set replaces bytes instead.
    const int32_t listedRow = wc->RowOf(MakeKey(v.block, v.unitHi(), v.unitLo()));
    if (listedRow >= 0)
        throw CommandError(VarText(v.block, v.unit) + " is already listed in " + file + " (row " +
                           std::to_string(listedRow) + "); use gdfs set to replace its bytes");
    // Add returns the new variable's row, and Store fills it.
    const int32_t row = wc->Add(v.block, v.unitHi(), v.unitLo());
    wc->Store(row, bytes);
    save(*wc, file, output);
    return ExitOk;
}

int RemoveCommand(const std::string& file, const TTarget& target, const TOutput& output)
{
    checkTarget(target, false);
    checkOutput(output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    // mustBeListed is true: a dropped duplicate is refused, as a save already leaves it out.
    const TResolved r = resolve(*wc, file, target, true);
    wc->Remove(r.row);
    save(*wc, file, output);
    return ExitOk;
}

int ExportCommand(const std::string& file, const std::string& dir)
{
    const auto wc = load(file);
    if (dir.empty())
        throw UsageError("DIR is empty: name the folder to create");
    // Made absolute and normal. "out/" leaves an empty file name, so parent_path takes the folder
    // itself.
    fs::path target = fs::absolute(os::PathOf(dir)).lexically_normal();
    if (!target.has_filename())
        target = target.parent_path();
    std::error_code ec;
    // symlink_status does not follow a link, so a link at that name counts as "not a folder". A
    // folder that exists but is empty is accepted.
    const fs::file_status st = fs::symlink_status(target, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st))
            failFolder(target, "Something that is not a folder has that name; name a new folder");
        if (!fs::is_empty(target, ec))
            failFolder(target, NotEmptyReason);
    }

    const std::string targetText = os::TextOf(target);
    // Everything is written into a temporary folder first, then published under the target name;
    // any failure removes the temporary folder and rethrows, so no half-written export is left.
    const std::string tmp = os::MakeTemporaryFolder(targetText);
    const fs::path tmpPath = os::PathOf(tmp);
    try {
        std::vector<TManifestEntry> entries;
        entries.reserve(static_cast<std::size_t>(wc->Rows()));
        std::vector<uint8_t> buf(MaxVariableData);
        // One file per listed row, in list order; dropped duplicates are not exported. buf is
        // reused for each record.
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
    // Damage is reported after publishing: the folder holds the records read before it.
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
        // A folder without a readable manifest gets a hint that it should come from gdfs export.
        throw CommandError(std::string(e.what()) + " (expected a folder written by gdfs export)");
    }
    std::vector<TManifestEntry> entries;
    try {
        entries = ParseManifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const ManifestError& e) {
        throw CommandError(dir + "/" + e.what());
    }

    std::error_code ec;
    // The canonical folder is the root that every file named in the manifest must lie under.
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
        // A file whose size disagrees with the manifest fails the import, naming both sizes.
        if (bytes.size() != static_cast<std::size_t>(e.size))
            throw CommandError(where + "\"size\" is " + std::to_string(e.size) + " but the file holds " +
                               std::to_string(bytes.size()) + " bytes; make them agree");
        // Records are built in manifest order, and order is 0, 1, 2 and so on, so the list order
        // is the manifest's order too.
        TVariableRecord& r = table[static_cast<int64_t>(i)];
        r.Block = e.block;
        // The reverse of unitOf: 0x0A3C splits into UnitHi 0x0A and UnitLo 0x3C.
        r.UnitHi = e.unit >> 8;
        r.UnitLo = e.unit & 0xFF;
        r.Size = e.size;
        r.Data.assign(bytes.data(), bytes.size());
    }
    std::vector<uint8_t> bytes;
    // The whole backup is built in memory and then written in one go by WriteFileSafely.
    WriteBackup(table, order, bytes);
    WriteFileSafely(out, bytes);
    return ExitOk;
}
