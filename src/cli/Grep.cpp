// gdfs grep: where bytes occur in the variables of many backups, in every
// record's data, also where a save would not keep it.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Names.h"
#include "Fleet.h"
#include "Output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace cli;
using json = nlohmann::ordered_json;

namespace {

// Only the 26 ASCII capitals are lowered, so 'P' (0x50) becomes 'p' (0x70); every other byte,
// non-ASCII ones included, comes back unchanged.
uint8_t foldAscii(uint8_t b)
{
    return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b - 'A' + 'a') : b;
}

struct TPattern {
    std::vector<uint8_t> bytes; // folded when foldCase
    std::vector<bool> fixed;    // false for ??
    bool foldCase = false;
    // The longest run of fixed bytes, searched for first.
    std::size_t anchorAt = 0, anchorLength = 0;
};

// "59 88 B6", "5988B6", "59 ?? B6": two hex digits or ?? per byte, white
// space between bytes optional.
TPattern parsePattern(const std::string& text)
{
    TPattern p;
    const std::string_view t = text;
    for (std::size_t i = 0; i < t.size();) {
        if (IsHexSpace(t[i])) {
            ++i;
            continue;
        }
        // A lone last character has no partner and falls through to the error.
        const bool pair = i + 1 < t.size();
        if (pair && t[i] == '?' && t[i + 1] == '?') {
            p.bytes.push_back(0);
            p.fixed.push_back(false);
        } else if (pair && HexDigitValue(t[i]) >= 0 && HexDigitValue(t[i + 1]) >= 0) {
            p.bytes.push_back(static_cast<uint8_t>(HexDigitValue(t[i]) << 4 | HexDigitValue(t[i + 1])));
            p.fixed.push_back(true);
        } else {
            // The quoted two characters and the 1-based position point at where parsing stopped:
            // in "59 G8", "G8" at character 4.
            throw UsageError("PATTERN \"" + text + "\": expected hex bytes such as \"59 88 B6\" or 5988B6, ?? for "
                             "any byte; \"" + std::string(t.substr(i, 2)) + "\" at character " +
                             std::to_string(i + 1) + " is not one (--text TEXT searches for text)");
        }
        // Both characters were consumed by one of the branches above; the error branch throws
        // before reaching here.
        i += 2;
    }
    return p;
}

void findAnchor(TPattern& p)
{
    if (p.bytes.empty())
        throw UsageError("the pattern is empty: give at least one byte to look for");
    for (std::size_t i = 0; i < p.bytes.size();) {
        std::size_t j = i;
        while (j < p.bytes.size() && p.fixed[j])
            ++j;
        if (j - i > p.anchorLength) {
            p.anchorAt = i;
            p.anchorLength = j - i;
        }
        // A wildcard at i gives an empty run and is stepped over; otherwise the scan jumps past
        // the whole run just measured.
        i = j == i ? i + 1 : j;
    }
    if (p.anchorLength == 0)
        throw UsageError("the pattern is only ??: give at least one byte to look for");
}

// Why a hit would or would not survive a save; the first case that applies in searchBackup decides
// it.
enum class TWhere { Listed, Dropped, Overlong, Uncounted };

// The word used in JSON output; Listed falls out of the switch to the last return.
const char* whereName(TWhere w)
{
    switch (w) {
    case TWhere::Dropped:
        return "dropped";
    case TWhere::Overlong:
        return "overlong";
    case TWhere::Uncounted:
        return "uncounted";
    case TWhere::Listed:
        break;
    }
    return "listed";
}

// The suffix appended to a text hit line; Listed gets none.
const char* whereMark(TWhere w)
{
    switch (w) {
    case TWhere::Dropped:
        return " (dropped duplicate)";
    case TWhere::Overlong:
        return " (past 8192)";
    case TWhere::Uncounted:
        return " (past the count)";
    case TWhere::Listed:
        break;
    }
    return "";
}

// record points into the backup passed to searchBackup, so a hit stays usable only while that
// backup lives.
struct THit {
    const TFleetRecord* record;
    std::size_t offset; // in the record's data
    TWhere where;
};

// Finds the anchor in a haystack from `from` on; returns its offset or npos.
class TAnchorSearch {
public:
    // needle_ holds a copy of the anchor bytes, and searcher_ is built over needle_'s iterators,
    // so needle_ must be declared, and thus initialized, before searcher_.
    explicit TAnchorSearch(const TPattern& p)
        : needle_(p.bytes.begin() + static_cast<std::ptrdiff_t>(p.anchorAt),
                  p.bytes.begin() + static_cast<std::ptrdiff_t>(p.anchorAt + p.anchorLength)),
          searcher_(needle_.begin(), needle_.end())
    {
    }
    std::size_t find(std::span<const uint8_t> hay, std::size_t from) const
    {
        if (from >= hay.size())
            return std::string_view::npos;
        if (needle_.size() == 1) {
            const void* at = std::memchr(hay.data() + from, needle_[0], hay.size() - from);
            return at ? static_cast<std::size_t>(static_cast<const uint8_t*>(at) - hay.data())
                      : std::string_view::npos;
        }
        const auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), searcher_);
        return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
    }

private:
    std::vector<uint8_t> needle_;
    std::boyer_moore_horspool_searcher<std::vector<uint8_t>::const_iterator> searcher_;
};

// Every hit in the records' data, in file order, none across two records.
void searchBackup(const TFleetBackup& backup, const TPattern& p, const TAnchorSearch& anchor,
                  const std::optional<uint32_t>& onlyKey, const std::function<bool(const THit&)>& visit)
{
    // With -i the whole file is folded once into a copy of the same size, so offsets in hay equal
    // offsets in the raw bytes and the already folded pattern can be compared directly.
    const std::span<const uint8_t> raw = backup.bytes();
    std::vector<uint8_t> folded;
    if (p.foldCase) {
        folded.resize(raw.size());
        std::transform(raw.begin(), raw.end(), folded.begin(), foldAscii);
    }
    const std::span<const uint8_t> hay = p.foldCase ? std::span<const uint8_t>(folded) : raw;
    // L is the full pattern length and k where the anchor sits inside it; a match starting at s
    // has its anchor at s + k.
    const std::size_t L = p.bytes.size(), k = p.anchorAt;
    // found is kept across records so the anchor search runs once over the file instead of once
    // per record; this relies on forEach giving records in rising data order.
    std::size_t found = std::string_view::npos; // the anchor's last match
    bool searched = false;
    auto matchesAt = [&](std::size_t s) {
        for (std::size_t i = 0; i < L; ++i)
            if (p.fixed[i] && hay[s + i] != p.bytes[i])
                return false;
        return true;
    };
    backup.forEach(true, [&](const TFleetRecord& r) {
        // The key is block in the high 16 bits and unit in the low, the same form grepCommand
        // builds from --var.
        if (onlyKey && (uint32_t{r.block} << 16 | r.unit) != *onlyKey)
            return true;
        const std::size_t d = r.data, e = r.data + r.length;
        // A record shorter than the pattern cannot hold a hit; found is left as it is for later
        // records.
        if (e - d < L)
            return true;
        for (;;) {
            // Search again only when nothing was searched yet or the last anchor lies before the
            // first place this record's anchor could be.
            if (!searched || found < d + k) {
                found = anchor.find(hay, d + k);
                searched = true;
            }
            if (found == std::string_view::npos)
                return false; // nothing further in this file
            // found is at least d + k here, so s is never before the record's data.
            const std::size_t s = found - k;
            // For a record with d = 100 and length 10 (e = 110), L = 4, k = 1 and found = 108: s =
            // 107 and s + L = 111 > 110, so the hit would cross into the next record; found is
            // kept for that record.
            if (s + L > e)
                return true; // it belongs to a later record, if to any
            // matchesAt checks every fixed byte, the anchor included, and skips wildcards.
            if (matchesAt(s)) {
                // Dropped and Uncounted win over Overlong; Overlong means the match ends past
                // MaxVariableData bytes into the data, so a hit at offset MaxVariableData - 2 with
                // L = 4 ends 2 bytes past it.
                TWhere where = TWhere::Listed;
                if (r.place == TRecordPlace::Dropped)
                    where = TWhere::Dropped;
                else if (r.place == TRecordPlace::Uncounted)
                    where = TWhere::Uncounted;
                else if (s + L - d > static_cast<std::size_t>(MaxVariableData))
                    where = TWhere::Overlong;
                // A false from visit stops the whole backup, not only this record; -l uses this
                // after its first hit.
                if (!visit({&r, s - d, where}))
                    return false;
            }
            // Searching again from found + 1 finds overlapping hits: "AA AA" in "AA AA AA" is
            // reported at offsets 0 and 1.
            found = anchor.find(hay, found + 1);
        }
    });
}

enum class TMode { Hits, Names, Counts };

// With --text, pattern holds the first FILE word rather than a pattern; grepCommand moves it back
// to the files.
struct TGrepArgs {
    std::optional<std::string> pattern;
    TFleetArgs fleet;
    std::optional<std::string> text;
    bool ignoreCase = false;
    std::optional<std::string> var;
    bool names = false, counts = false, asJson = false;
};

// Context is taken only from the same record's data: at offset 3 in a 20-byte record with L = 4,
// before is 3 and after is min(13, 8) = 8. after cannot underflow because searchBackup only
// reports matches that end inside the record.
std::string hitText(const std::string& file, const TFleetBackup& backup, const TPattern& p, const THit& h)
{
    const TFleetRecord& r = *h.record;
    std::string s = file + ":" + VarText(r.block, r.unit);
    if (namesShown())
        if (const std::string n = catalogue()->nameOf(r.block, r.unit); !n.empty())
            s += " (" + n + ")";
    s += ":" + HexText(h.offset) + ": ";
    const std::size_t before = std::min<std::size_t>(h.offset, 8);
    const std::size_t after = std::min<std::size_t>(r.length - h.offset - p.bytes.size(), 8);
    const std::span<const uint8_t> data = backup.bytes().subspan(r.data, r.length);
    AppendHexBytes(s, data.subspan(h.offset - before, before));
    // The space before '[' and after ']' appears only when there are context bytes on that side.
    s += before ? " [" : "[";
    AppendHexBytes(s, data.subspan(h.offset, p.bytes.size()));
    s += after ? "] " : "]";
    AppendHexBytes(s, data.subspan(h.offset + p.bytes.size(), after));
    return s + whereMark(h.where) + "\n";
}

std::string dumpJson(const json& doc)
{
    // One JSON object per line; invalid UTF-8 in a path or name is replaced instead of making dump
    // throw.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

int grepCommand(TGrepArgs a)
{
    if (a.names && a.counts)
        throw UsageError("give either -l or -c, not both");
    TPattern p;
    if (a.text) {
        // Every word left is a FILE.
        if (a.pattern)
            a.fleet.files.insert(a.fleet.files.begin(), *a.pattern);
        // Text bytes are all fixed; with -i they are folded here to match the folded haystack in
        // searchBackup.
        p.bytes.assign(a.text->begin(), a.text->end());
        p.fixed.assign(p.bytes.size(), true);
        p.foldCase = a.ignoreCase;
        if (p.foldCase)
            std::transform(p.bytes.begin(), p.bytes.end(), p.bytes.begin(), foldAscii);
    } else {
        // Folding only applies to --text, so -i with a hex pattern is a usage error rather than
        // silently ignored.
        if (a.ignoreCase)
            throw UsageError("-i ignores case in --text TEXT; a hex PATTERN is matched byte for byte");
        if (!a.pattern)
            throw UsageError("give the bytes to look for as PATTERN (such as \"59 88 B6\") or --text TEXT");
        p = parsePattern(*a.pattern);
    }
    // Pattern errors are reported before the missing-files error.
    findAnchor(p);
    if (a.fleet.files.empty())
        throw UsageError("name the backups to search: FILE..., or folders with -r");
    std::optional<uint32_t> onlyKey;
    if (a.var) {
        const TVarAddress v = parseVarOrName(*a.var);
        onlyKey = static_cast<uint32_t>(v.block) << 16 | static_cast<uint32_t>(v.unit);
    }
    // Built once and shared by every file, since the pattern does not change.
    const TAnchorSearch anchor(p);
    const std::vector<TFleetFile> files = fleetFiles(a.fleet);
    bool any = false, failed = false;
    for (const TFleetFile& f : files) {
        // A file that fleetFiles already could not list or open carries its error here and is not
        // searched.
        std::string failure = f.error;
        std::size_t count = 0;
        // read records that the backup opened, so -c prints a count for damaged files too, counted
        // up to the damage.
        bool read = false; // up to any damage
        if (failure.empty()) {
            try {
                const TFleetBackup backup(f.path);
                read = true;
                std::string text;
                // -l stops at the first hit, leaving count at 1; -c counts every hit without
                // building lines.
                searchBackup(backup, p, anchor, onlyKey, [&](const THit& h) {
                    ++count;
                    if (a.names)
                        return false;
                    if (a.counts)
                        return true;
                    if (a.asJson) {
                        json hit = {{"file", f.path}, {"var", VarText(h.record->block, h.record->unit)}};
                        if (namesShown()) {
                            const std::string n = catalogue()->nameOf(h.record->block, h.record->unit);
                            hit["name"] = n.empty() ? json(nullptr) : json(n);
                        }
                        hit["record"] = h.record->index;
                        hit["offset"] = h.offset;
                        hit["length"] = p.bytes.size();
                        hit["where"] = whereName(h.where);
                        text += dumpJson(hit);
                    }
                    else
                        text += hitText(f.path, backup, p, h);
                    emitIfLarge(text);
                    return true;
                });
                emit(text);
                // Hits before the damage have already been emitted; the damage is then reported as
                // this file's failure.
                if (!backup.damage().empty())
                    failure = f.path + ": " + backup.damage();
            } catch (const std::bad_alloc&) {
                failure = f.path + ": Out of memory";
            } catch (const std::exception& e) {
                failure = e.what();
                // The backup layer names the file in its own messages.
                if (failure.find(f.path) == std::string::npos && failure.find(FullPath(f.path)) == std::string::npos)
                    failure = f.path + ": " + failure;
            }
        }
        // A file with hits that later failed still counts toward any.
        any = any || count > 0;
        if (a.names && count > 0)
            emit(a.asJson ? dumpJson({{"file", f.path}}) : f.path + "\n");
        if (a.counts && read)
            emit(a.asJson ? dumpJson({{"file", f.path}, {"count", count}}) : f.path + ":" + std::to_string(count) + "\n");
        if (!failure.empty()) {
            failed = true;
            if (a.asJson)
                emit(dumpJson({{"file", f.path}, {"error", failure}}));
            complainAbout(failure);
        }
    }
    // An error wins over hits: one file with a hit and another unreadable still gives ExitError.
    return failed ? ExitError : any ? ExitOk : ExitDiffers;
}

} // namespace

// Options are parsed into *a; grepCommand gets its own copy because it takes TGrepArgs by value
// and changes the file list.
void RegisterGrep(CLI::App& cmd, TCommandLine& line)
{
    const auto a = describe<TGrepArgs>(cmd, line, "find bytes in the variables of many backups",
                                       "gdfs grep (PATTERN | --text TEXT [-i]) FILE... [--var VAR] [-l | -c] "
                                       "[--json] [-r [--include GLOB]]");
    // PATTERN is declared before FILE, so the first positional word always lands in pattern, even
    // with --text.
    cmd.add_option("PATTERN", a->pattern, "hex bytes such as \"59 88 B6\" or 5988B6, ?? for any byte");
    cmd.add_option("FILE", a->fleet.files, "the backups (- for standard input), or folders with -r");
    cmd.add_option("--text", a->text, "look for the bytes of TEXT instead of a PATTERN")->type_name("TEXT");
    cmd.add_flag("-i,--ignore-case", a->ignoreCase, "with --text: ASCII letters in any case");
    cmd.add_option("--var", a->var, "only in the records of VAR (BLOCK:UNIT, or a name)")->type_name("VAR");
    cmd.add_flag("-l,--files-with-matches", a->names, "only the name of each file with a hit");
    cmd.add_flag("-c,--count", a->counts, "only a count of hits per file: FILE:N");
    cmd.add_flag("--json", a->asJson, "one line of JSON per hit (fields in man gdfs)");
    addFleetOptions(cmd, a->fleet);
    cmd.footer(footer("  gdfs grep \"2F 0F AD\" -r fleet\n  gdfs grep --text pump -i -l fleet/*.gdfs",
                      "Each hit is a line FILE:VAR:OFFSET: HEX, OFFSET in the variable's data, HEX the matched "
                      "bytes in [ ] with up to 8 bytes of the same variable on each side. Every record is "
                      "searched, also what a save would leave out: a hit in a dropped duplicate ends with "
                      "\" (dropped duplicate)\", one past the first 8192 bytes of an over-long record with \" (past "
                      "8192)\", one in a record past the header's count with \" (past the count)\". A hit never "
                      "spans two records. With --names NAMES, VAR is followed by its name in ( ).\n\n"
                      "Exit status: 0 a hit; 1 none; 2 some file is damaged (it is searched up to the damage) or "
                      "unreadable (the others are still searched), or a usage error."));
    line.run = [a] { return grepCommand(*a); };
}
