/*
 * Implements the list, dump and check commands, all reading a backup record by record in file
 * order. List and check walk a TRecordSource, so a whole file is scanned from its bytes and a
 * damaged one through the window's own load. After printing what they could read, they throw the
 * reader's damage message as a CommandError. Check never stores its findings: it counts them up
 * front with countFindings and builds each one as forEachFinding visits it. Dump loads a full
 * working copy instead, because it must resolve a named target to a record.
 */
#include "Commands.h"

#include "CommandSupport.h"
#include "Output.h"

#include "BackupFormat.h"
#include "Platform.h"
#include "RecordSource.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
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

// Maps one byte to the character the hex view shows for it. Bytes 0xA0 to 0xFF are already their
// own code points, since Windows-1252 agrees with Latin-1 there; only the controls, DEL, the 0x80
// to 0x9F range and the soft hyphen need a different character.
void appendGlyph(std::string& s, uint8_t b)
{
    // Defaults to the byte's own code point, which holds for printable ASCII and most of the upper
    // half.
    char16_t u = b;
    if (b < 0x20 || b == 0x7F)
        u = '.';
    else if (b >= 0x80 && b < 0xA0)
        u = Cp1252High[b - 0x80] ? Cp1252High[b - 0x80] : u'.';
    else if (b == 0xAD)
        u = '-'; // the soft hyphen is invisible on its own; the window shows it so too
    appendUtf8(s, u);
}

// The hex view's layout: a ruler, then per 16 bytes the offset ("0x", padded
// to the digits of the last line's offset), the bytes and their characters.
std::string hexViewText(const uint8_t* data, std::size_t n)
{
    // Width counts the hex digits of the last line's offset. For n = 300 the last line starts at
    // 288 (0x120): the loop runs twice (288, then 18), giving width 3. For n = 15 the last line is
    // at 0, so width stays 1.
    std::size_t width = 1;
    for (std::size_t last = (n / 16) * 16; last >= 16; last >>= 4)
        ++width;
    // The ruler is indented by the "0x", the offset digits and the two spaces, so that its column
    // numbers sit above the bytes.
    std::string s(2 + width + 2, ' ');
    for (int c = 0; c < 16; ++c) {
        AppendHexDigits(s, static_cast<uint64_t>(c), 2);
        s += ' ';
    }
    // Turns the space after the ruler's last column ("0F ") into the line's end.
    s.back() = '\n';
    // An empty variable still shows the ruler and a single offset line with no bytes, "0x0" since
    // width is 1.
    if (n == 0)
        return s + "0x" + std::string(width - 1, '0') + "0\n";
    for (std::size_t at = 0; at < n; at += 16) {
        const std::size_t lineStart = s.size();
        s += "0x";
        AppendHexDigits(s, at, static_cast<int>(width));
        s += "  ";
        const std::size_t end = std::min(n, at + 16);
        for (std::size_t i = at; i < end; ++i) {
            AppendHexDigits(s, data[i], 2);
            s += ' ';
        }
        // Pads a short last line to the full 16 byte columns, so that its characters start in the
        // same column as every other line's.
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
    // One of "duplicate", "empty", "overlong" or "trailing"; checkOne pads it to 11 columns.
    const char* kind;
    int64_t record; // -1: none
    std::size_t offset;
    std::string message;
    std::string var; // empty: none
};

// Each thing a save would change, in file order, one at a time: a file with
// ten million of them must not hold ten million messages.
template <typename Visit>
void forEachFinding(const TRecordSource& src, bool withTrailing, Visit&& visit)
{
    // One finding is reused for every visit, so visit must copy anything it keeps beyond the call.
    TFinding f;
    src.ForEach([&](const TRecordInfo& r) {
        const bool isDrop = r.duplicateOf >= 0;
        // A listed record holding 1 to MaxVariableData bytes survives a save unchanged, so it
        // yields no finding.
        if (!isDrop && r.length != 0 && r.length <= MaxVariableData)
            return;
        f.record = r.index;
        f.offset = r.offset;
        const std::string var = VarText(r.block, r.unit);
        if (isDrop) {
            f.kind = "duplicate";
            f.message = "repeats " + var + " of record " + std::to_string(r.duplicateOf) +
                        "; " + theWindow() + " lists only the first, so a save leaves this one out";
        } else if (r.length == 0) {
            f.kind = "empty";
            f.message = var + " holds no data; a save leaves it out";
        } else {
            f.kind = "overlong";
            f.message = var + " holds " + std::to_string(r.length) + " data bytes; a save keeps only the first 8192";
        }
        f.var = var;
        visit(f);
    });
    // Trailing bytes are reported only when asked; checkOne leaves them out for a damaged file,
    // where the damage already explains the end.
    if (withTrailing && src.EndOfRecords() < src.FileSize()) {
        const std::size_t extra = src.FileSize() - src.EndOfRecords();
        const int32_t uncounted = src.UncountedRecords();
        f = {"trailing", -1, src.EndOfRecords(),
             std::to_string(extra) + (extra == 1 ? " byte follows" : " bytes follow") + " the last record" +
                 (uncounted > 0 ? " (" + std::to_string(uncounted) +
                                      (uncounted == 1 ? " whole record" : " whole records") +
                                      " the header does not count)"
                                : std::string()) +
                 "; a save leaves " + (extra == 1 ? "it" : "them") + " out",
             {}};
        visit(f);
    }
}

// How many findings forEachFinding would visit, without making one.
std::size_t countFindings(const TRecordSource& src, bool withTrailing)
{
    // This must match forEachFinding case by case. The source counts empty and overlong records
    // only among first-of-key records, and a duplicate is reported as a duplicate whatever its
    // length, so each record adds at most one finding.
    return static_cast<std::size_t>(src.Dropped() + src.Empty() + src.Overlong()) +
           (withTrailing && src.EndOfRecords() < src.FileSize());
}

// Where a damaged file's readable part ends, for JSON: null when whole.
std::string damagedAt(const TRecordSource& src)
{
    // Written as a bare JSON number or null, not as a quoted string.
    return src.Damaged() ? std::to_string(src.EndOfRecords()) : "null";
}

} // namespace

int ListCommand(const std::string& file, const TListShape& shape)
{
    const bool all = shape.all, asJson = shape.json;
    // The name forms print plain text lines, so they cannot be combined with --all's dropped
    // records or with JSON.
    if ((shape.keys || shape.blocks) && (all || asJson))
        throw UsageError(std::string(shape.keys ? "--keys" : "--blocks") +
                         " lists the names of the listed variables only; leave out --all and --json");
    if (shape.keys && shape.blocks)
        throw UsageError("--keys and --blocks are two forms of the names; give one");
    std::array<bool, 256> inBlock{};
    for (const std::string& b : shape.onlyBlocks)
        inBlock[static_cast<std::size_t>(ParseBlock(b))] = true;
    // With no --block given, every block passes the filter.
    if (shape.onlyBlocks.empty())
        inBlock.fill(true);
    const TRecordSource src(file);
    const TWorkingCopy* const damaged = src.Damaged();
    const auto shown = [&](const TRecordInfo& r) {
        return (all || r.duplicateOf < 0) && inBlock[static_cast<std::size_t>(r.block)];
    };
    // Entries is used only for the JSON "count". Unfiltered it comes straight from the source's
    // totals; with a block filter it needs a full pass to count the records that pass.
    int32_t entries = all ? src.Count() : src.Listed();
    if (asJson && !shape.onlyBlocks.empty()) {
        entries = 0;
        src.ForEach([&](const TRecordInfo& r) { entries += shown(r) ? 1 : 0; });
    }
    // A fresh load lists in file order: walking the records in file order
    // and skipping the dropped ones gives the list.
    TLine line;
    if (shape.blocks) {
        // One counter per possible block byte; a line such as "1A 37" is printed for each block
        // that has any shown records.
        std::vector<int32_t> counts(256);
        src.ForEach([&](const TRecordInfo& r) {
            if (shown(r))
                ++counts[static_cast<std::size_t>(r.block)];
        });
        std::string out;
        for (std::size_t b = 0; b < counts.size(); ++b) {
            if (counts[b] == 0)
                continue;
            AppendHexDigits(out, b, 2);
            out += ' ' + std::to_string(counts[b]) + '\n';
        }
        emit(out);
    } else if (shape.keys) {
        std::vector<std::vector<uint16_t>> units(256);
        src.ForEach([&](const TRecordInfo& r) {
            if (shown(r))
                units[static_cast<std::size_t>(r.block)].push_back(static_cast<uint16_t>(r.unit));
        });
        std::string out;
        for (std::size_t b = 0; b < units.size(); ++b) {
            if (units[b].empty())
                continue;
            // Units are gathered in file order and sorted per block, so each line lists its keys
            // in ascending order. Each line is emitted as soon as it is built.
            std::sort(units[b].begin(), units[b].end());
            out.clear();
            // Each unit takes 5 characters (a space and four hex digits), plus room for the block
            // and its count.
            out.reserve(units[b].size() * 5 + 16);
            AppendHexDigits(out, b, 2);
            out += ' ' + std::to_string(units[b].size());
            for (const uint16_t u : units[b]) {
                out += ' ';
                AppendHexDigits(out, u, 4);
            }
            out += '\n';
            emit(out);
        }
    } else if (asJson) {
        // The header is emitted before any record, so the records can stream out one by one.
        emit("{\"file\": " + jsonText(file) + ", \"count\": " + std::to_string(entries) + ", \"variables\": [");
        bool first = true;
        src.ForEach([&](const TRecordInfo& r) {
            if (!shown(r))
                return;
            line.clear();
            line.text(first ? "\n{\"var\": \"" : ",\n{\"var\": \"").hex(static_cast<uint64_t>(r.block));
            // The first record opens without a comma; every later one starts with ",\n".
            first = false;
            line.ch(':').hex(static_cast<uint64_t>(r.unit), 4);
            line.text("\", \"block\": ").dec(static_cast<uint64_t>(r.block));
            line.text(", \"unit\": ").dec(static_cast<uint64_t>(r.unit));
            // The size is capped at MaxVariableData, which is what the window keeps of an overlong
            // record.
            line.text(", \"size\": ").dec(static_cast<uint64_t>(std::min<int64_t>(r.length, MaxVariableData)));
            line.text(", \"record\": ").dec(static_cast<uint64_t>(r.index));
            line.text(", \"offset\": ").dec(r.offset);
            if (r.duplicateOf < 0)
                line.text(", \"listed\": true}");
            else
                line.text(", \"listed\": false, \"duplicates\": ").dec(static_cast<uint64_t>(r.duplicateOf)).ch('}');
            emit(line.view());
        });
        // An empty array closes on the same line. The error and damaged_at fields end the object
        // whether or not the file was damaged.
        emit(std::string(entries == 0 ? "]" : "\n]") + ", \"error\": " +
             (damaged ? jsonText(loadProblem(*damaged)) : std::string("null")) + ", \"damaged_at\": " +
             damagedAt(src) + "}\n");
        if (damaged)
            markJsonWritten();
    } else {
        std::size_t recordWidth = 6;
        // The record column is 6 wide and grows with the largest index. For 12,345,678 records the
        // last index, 12,345,677, passes 1,000,000 twice, giving 8.
        for (int64_t m = src.Count() - 1; m >= 1000000; m /= 10)
            ++recordWidth;
        // The extra spaces keep the "Record" heading right-aligned over the wider number column.
        line.text("Block  Unit    Size    Decimal  ").spaces(recordWidth - 6).text("Record  Offset\n");
        emit(line.view());
        src.ForEach([&](const TRecordInfo& r) {
            if (!shown(r))
                return;
            const auto size = static_cast<uint64_t>(std::min<int64_t>(r.length, MaxVariableData));
            line.clear();
            line.hex(static_cast<uint64_t>(r.block)).text("   ").hex(static_cast<uint64_t>(r.unit), 4).text("  ");
            // Pads to column 23 so the decimal size lines up however many hex digits the size
            // took.
            line.hex(size).padTo(23).dec(size, 7).text("  ");
            line.dec(static_cast<uint64_t>(r.index), recordWidth).text("  ").hex(r.offset);
            if (all && r.duplicateOf >= 0)
                line.text("  dropped: repeats record ").dec(static_cast<uint64_t>(r.duplicateOf));
            line.ch('\n');
            emit(line.view());
        });
    }
    // Damage is raised only after everything readable was printed, so the output shows the part
    // before the damage.
    if (damaged)
        throw CommandError(readerDamage(file, *damaged));
    return ExitOk;
}

int DumpCommand(const std::string& file, const TTarget& target, bool raw, const std::optional<std::string>& out)
{
    checkTarget(target, false);
    // Only raw bytes can go to a file; the hex view always goes to standard output.
    if (out && !raw)
        throw UsageError("-o OUT writes the bare bytes and needs --raw");
    const auto wc = load(file);
    // When writing to a file, a damaged load stops before anything is written, so no partial file
    // is left.
    if (out && !wc->LoadError().empty())
        throw CommandError(readerDamage(file, *wc) + "; nothing was written");
    const TResolved r = resolve(*wc, file, target, false);
    const TVariableRecord& rec = wc->Table()[r.record];
    std::vector<uint8_t> bytes(static_cast<std::size_t>(rec.Size));
    rec.Data.copyTo(bytes.data(), bytes.size());
    if (out || raw) {
        writeOutput(out ? *out : StdStream, bytes);
    } else {
        emit(hexViewText(bytes.data(), bytes.size()));
    }
    // To standard output, the bytes read are shown first and the damage reported after.
    if (!wc->LoadError().empty())
        throw CommandError(readerDamage(file, *wc));
    return ExitOk;
}

namespace {

// Text findings beyond this many are counted, not listed, unless --all.
constexpr std::size_t ShownFindings = 100;

int checkOne(const std::string& file, bool all, bool asJson)
{
    const TRecordSource src(file);
    const TWorkingCopy* const wc = src.Damaged();
    const bool damaged = wc != nullptr;
    const int32_t count = src.Count();
    const int32_t listed = src.Listed();
    // The total is known before any finding is built, so the "... and N more" line needs no second
    // pass.
    const std::size_t total = countFindings(src, !damaged);
    std::string text;
    if (asJson) {
        // One line per file, so that many files make JSON Lines.
        text = "{\"file\": " + jsonText(file) + ", \"count\": " + std::to_string(count) +
               ", \"listed\": " + std::to_string(listed) + ", \"findings\": [";
        bool first = true;
        forEachFinding(src, !damaged, [&](const TFinding& f) {
            text += first ? "{\"kind\": \"" : ", {\"kind\": \"";
            first = false;
            text += f.kind;
            text += "\", \"record\": ";
            text += f.record < 0 ? std::string("null") : std::to_string(f.record);
            text += ", \"var\": ";
            text += f.var.empty() ? std::string("null") : jsonText(f.var);
            text += ", \"offset\": " + std::to_string(f.offset) + ", \"message\": " + jsonText(f.message) + "}";
            emitIfLarge(text);
        });
        text += "], \"error\": " + (damaged ? jsonText(loadProblem(*wc)) : std::string("null")) +
                ", \"damaged_at\": " + damagedAt(src) + "}\n";
    } else {
        const std::string counts = std::to_string(count) + (count == 1 ? " record, " : " records, ") +
                                   std::to_string(listed) + " listed";
        // Four headings: nothing readable, damaged with some readable records, unchanged by a
        // save, or changed by a save. Only the last two can end with a status other than an error.
        if (damaged && count == 0)
            text = file + ": damaged; no record is readable\n";
        else if (damaged)
            text = file + ": damaged; readable before the damage: " + counts + (total == 0 ? "\n" : ":\n");
        else if (total == 0)
            text = file + ": a load and a save give back the same file (" + counts + ")\n";
        else
            text = file + ": a save would change the file (" + counts + "):\n";
        std::size_t shown = 0;
        forEachFinding(src, !damaged, [&](const TFinding& f) {
            // Beyond ShownFindings, findings are still visited but not printed, unless --all; the
            // rest appear only as a count.
            if (!all && shown == ShownFindings)
                return;
            ++shown;
            text += "  ";
            text += f.kind;
            // The 11 columns fit the longest kind, "duplicate", plus at least two spaces.
            text.append(11 - std::strlen(f.kind), ' ');
            if (f.record >= 0)
                text += "record " + std::to_string(f.record) + " at ";
            else
                text += "at ";
            appendHexText(text, f.offset);
            text += ": " + f.message + "\n";
            emitIfLarge(text);
        });
        if (shown < total)
            text += "  ... and " + std::to_string(total - shown) + " more (gdfs check --all " + file +
                    " lists every one)\n";
    }
    emit(text);
    if (damaged) {
        if (asJson)
            markJsonWritten();
        throw CommandError(readerDamage(file, *wc));
    }
    // Any finding means a save would change the file, reported as ExitDiffers rather than as an
    // error.
    return total == 0 ? ExitOk : ExitDiffers;
}

} // namespace

int CheckCommand(const std::vector<std::string>& files, bool all, bool asJson)
{
    std::vector<const std::string*> inputs;
    for (const std::string& f : files)
        inputs.push_back(&f);
    // Every file argument is passed to checkOneStdin before any file is checked.
    checkOneStdin(inputs);
    int worst = ExitOk;
    for (const std::string& file : files) {
        // One file's failure is that file's finding; the others are still checked.
        const int status = runReportingErrors(asJson, file, [&] { return checkOne(file, all, asJson); });
        // The command's status is the worst of the statuses the files returned.
        worst = std::max(worst, status);
    }
    return worst;
}
