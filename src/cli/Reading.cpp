#include "Commands.h"

#include "CommandSupport.h"
#include "Output.h"

#include "BackupFormat.h"
#include "Platform.h"

#include <cstring>
#include <string_view>
#include <vector>

using namespace cli;

namespace {

// ---- dump -----------------------------------------------------------------

// Windows-1252 0x80..0x9F; 0 for codes without a character.
constexpr char16_t Cp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

void appendGlyph(std::string& s, uint8_t b)
{
    char16_t u = b;
    if (b < 0x20 || b == 0x7F)
        u = '.';
    else if (b >= 0x80 && b < 0xA0)
        u = Cp1252High[b - 0x80] ? Cp1252High[b - 0x80] : u'.';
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
    std::size_t width = 1;
    for (std::size_t last = (n / 16) * 16; last >= 16; last >>= 4)
        ++width;
    std::string s(2 + width + 2, ' ');
    for (int c = 0; c < 16; ++c) {
        s += digits[c >> 4 & 0xF];
        s += digits[c & 0xF];
        s += ' ';
    }
    s.back() = '\n';
    if (n == 0)
        return s + "0x" + std::string(width - 1, '0') + "0\n";
    for (std::size_t at = 0; at < n; at += 16) {
        const std::size_t lineStart = s.size();
        s += "0x";
        for (std::size_t k = width; k-- > 0;)
            s += digits[(at >> (4 * k)) & 0xF];
        s += "  ";
        const std::size_t end = std::min(n, at + 16);
        for (std::size_t i = at; i < end; ++i) {
            s += digits[data[i] >> 4];
            s += digits[data[i] & 0xF];
            s += ' ';
        }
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
    const char* kind;
    int64_t record; // -1: none
    std::size_t offset;
    std::string message;
};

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
        const std::size_t extra = wc.FileSize() - wc.EndOfRecords();
        out.push_back({"trailing", -1, wc.EndOfRecords(),
                       std::to_string(extra) + (extra == 1 ? " byte follows" : " bytes follow") +
                           " the last record; a save leaves " + (extra == 1 ? "it" : "them") + " out"});
    }
    return out;
}

} // namespace

int ListCommand(const std::string& file, bool all, bool asJson)
{
    const auto wc = load(file);
    const TVariableTable& t = wc->Table();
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
        std::size_t recordWidth = 6;
        for (int64_t m = t.length() - 1; m >= 1000000; m /= 10)
            ++recordWidth;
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
    if (!wc->LoadError().empty())
        throw CommandError(readerDamage(file, *wc));
    return ExitOk;
}

int DumpCommand(const std::string& file, const TTarget& target, bool raw, const std::optional<std::string>& out)
{
    checkTarget(target, false);
    if (out && !raw)
        throw UsageError("-o OUT writes the bare bytes and needs --raw");
    const auto wc = load(file);
    if (out && !wc->LoadError().empty())
        throw CommandError(readerDamage(file, *wc) + "; nothing was written");
    const TResolved r = resolve(*wc, file, target, false);
    const TVariableRecord& rec = wc->Table()[r.record];
    std::vector<uint8_t> bytes(static_cast<std::size_t>(rec.Size));
    rec.Data.copyTo(bytes.data(), bytes.size());
    if (out) {
        WriteFileSafely(*out, bytes);
    } else if (raw) {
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
    return found.empty() ? ExitOk : ExitDiffers;
}
