/*
 * Reads, writes, builds, reverses, judges and applies gdfs patches: JSON documents that list
 * changes to variables, each with whole "old" and/or "new" bytes or, from version 2, byte runs at
 * offsets. ParsePatch checks the text strictly and throws PatchError whose message starts with
 * where the fault is, such as "changes[3] (0x12:0x0A3C): ". WritePatch turns a patch back into
 * text, and MakePatch builds one by comparing two working copies. JudgePatch finds each named
 * variable's row and bytes, and JudgeHeld sorts each change into Applies, Already or Differs and
 * records mismatches. ApplyPatch trusts those judged rows, so it must get the judgement of the
 * same working copy and patch.
 */
#include "Patch.h"

#include "Args.h"
#include "WorkingCopy.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

// ParsePatch refuses any document whose "format" is not exactly this text.
const char* const Format = "gdfs-patch";
// 1: whole variables; 2: also byte runs.
const int64_t OldestVersion = 1, Version = 2;

// Example: a 100-character dump becomes its first 48 characters followed by "...(100 characters)".
std::string shown(const json& value)
{
    std::string s = value.dump(-1, ' ', false, json::error_handler_t::replace);
    // A message is one line of sensible length, whatever the patch holds.
    if (s.size() > 60)
        s = s.substr(0, 48) + "...(" + std::to_string(s.size()) + " characters)";
    return s;
}

// `where` already ends in ": " when it is not empty, so the message reads as location then fault.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw PatchError(where + what);
}

// Pairs of hex digits, spaces between bytes allowed; 1 to 8192 bytes.
std::vector<uint8_t> hexBytes(const json& value, const char* field, const std::string& where,
                              const char* emptyHint = " (leave \"old\" out for a variable the patch adds, \"new\" "
                                                      "for one it removes)")
{
    // Example: where "changes[0]: " and field "new" give the prefix changes[0]: "new": .
    const std::string at = where + "\"" + field + "\": ";
    const std::string expected = " (expected bytes as pairs of hex digits, such as \"0A FF 3C\")";
    if (!value.is_string())
        fail(at, "is " + shown(value) + ", not text" + expected);
    const auto& text = value.get_ref<const std::string&>();
    std::vector<uint8_t> out;
    // `bad` is the position of the first character the parse refused, or npos if every character
    // was accepted.
    const std::size_t bad = ParseHexBytes(std::string_view(text), out);
    // The size is checked before `bad`, so a value that is both too long and malformed is reported
    // as too long.
    if (out.size() > static_cast<std::size_t>(MaxVariableData))
        fail(at, "more than 8192 bytes; a variable holds at most 8192");
    if (bad != std::string_view::npos) {
        const std::string character = "character " + std::to_string(bad + 1) + ": ";
        // If the refused character is itself a hex digit, the message calls it a byte with only
        // one digit; any other character is quoted in the message.
        if (HexDigitValue(text[bad]) >= 0)
            fail(at, character + "a byte with one hex digit" + expected);
        fail(at, character + shown(json(std::string(1, text[bad]))) + " is not a hex digit" + expected);
    }
    // An empty string parses without error but yields no bytes, so it is refused here, with a hint
    // that fits where the bytes were found.
    if (out.empty())
        fail(at, std::string("no bytes; a variable holds 1 to 8192") + emptyHint);
    return out;
}

// nlohmann keeps one of two equal keys without a word; a patch with "old"
// twice is ambiguous, so the parse is watched for it.
class TRepeatedKeys {
public:
    // Parser callback: keeps one key set for each open object, so the same key may appear in
    // different objects. Only the first repeat is kept, and returning true keeps every parsed
    // value.
    bool operator()(int /*depth*/, json::parse_event_t event, json& parsed)
    {
        if (event == json::parse_event_t::object_start)
            keys_.emplace_back();
        else if (event == json::parse_event_t::object_end)
            keys_.pop_back();
        else if (event == json::parse_event_t::key && !keys_.empty() && !repeated_ &&
                 !keys_.back().insert(parsed.get<std::string>()).second)
            repeated_ = parsed.get<std::string>();
        return true;
    }
    const std::optional<std::string>& repeated() const { return repeated_; }

private:
    std::vector<std::unordered_set<std::string>> keys_;
    std::optional<std::string> repeated_;
};

// Only rejects keys that are not in `allowed`; callers check for missing keys themselves.
void checkFields(const json& object, std::initializer_list<const char*> allowed, const std::string& where,
                 const char* listed)
{
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* f : allowed)
            known = known || key == f;
        if (!known)
            fail(where, "unexpected field " + shown(json(key)) + " (expected " + listed + ")");
    }
}

std::vector<uint8_t> bytesOf(const TVariableRecord& r)
{
    // Copies exactly Size bytes of the record's data.
    std::vector<uint8_t> b(static_cast<std::size_t>(r.Size));
    r.Data.copyTo(b.data(), b.size());
    return b;
}

// Listed, non-empty variables by block and unit: their rows.
std::unordered_map<TVariableKey, int32_t> rowsByKey(const TWorkingCopy& wc)
{
    // Rows with Size 0 are left out, so an empty variable counts as absent. When two rows share a
    // key, emplace keeps the first.
    std::unordered_map<TVariableKey, int32_t> rows;
    rows.reserve(static_cast<std::size_t>(wc.Rows()));
    for (int32_t row = 0; row < wc.Rows(); ++row)
        if (wc.RowRecord(row).Size > 0)
            rows.emplace(KeyOf(wc.RowRecord(row)), row);
    return rows;
}

} // namespace

namespace {

// Text without ':' is first offered to `names` (when one is given); if the lookup returns nothing,
// the text is parsed as BLOCK:UNIT. A PatchError from the lookup is thrown again with this
// change's location in front.
TVarAddress parseVarField(const json& var, const std::string& where, const TVarNameLookup& names)
{
    const char* const expected = " (expected BLOCK:UNIT in hex, such as \"0x12:0x0A3C\")";
    if (!var.is_string())
        fail(where + ": ", "\"var\" is " + shown(var) + expected);
    const std::string& text = var.get_ref<const std::string&>();
    if (names && text.find(':') == std::string::npos) {
        std::optional<TVarAddress> named;
        try {
            named = names(text);
        } catch (const PatchError& e) {
            fail(where + ": ", e.what());
        }
        if (named)
            return *named;
    }
    try {
        return ParseVar(text);
    } catch (const UsageError& e) {
        // Over 24 characters, the general message with the value shortened is given, not
        // ParseVar's own text.
        if (text.size() > 24)
            fail(where + ": ", "\"var\" is " + shown(var) + expected);
        fail(where + ": \"var\": ", e.what());
    }
}

std::string offsetText(std::size_t at)
{
    return HexText(static_cast<uint64_t>(at));
}

// A change's byte runs: each at, old and new of as many bytes, in order of
// offset, none overlapping another, all within what a variable holds.
std::vector<TByteRun> parseRuns(const json& runs, const std::string& where)
{
    const char* const shape = "an array of one or more {\"at\": OFFSET, \"old\": BYTES, \"new\": BYTES}";
    if (!runs.is_array() || runs.empty())
        fail(where, "\"runs\" is " + (runs.is_array() ? std::string("empty") : shown(runs)) + " (expected " + shape +
                        ")");
    std::vector<TByteRun> out;
    out.reserve(runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const json& r = runs[k];
        const std::string at = where + "runs[" + std::to_string(k) + "]: ";
        if (!r.is_object())
            fail(at, "expected an object with at, old and new, found " + std::string(r.type_name()));
        checkFields(r, {"at", "old", "new"}, at, "at, old and new");
        for (const char* f : {"at", "old", "new"})
            if (!r.contains(f))
                fail(at, "the field \"" + std::string(f) + "\" is missing (expected at, old and new)");
        const json& offset = r["at"];
        // The offset must be an integer from 0 to 8191; 8192 or a negative number is refused.
        if (!offset.is_number_integer() || offset.get<int64_t>() < 0 || offset.get<int64_t>() >= MaxVariableData)
            fail(at, "\"at\" is " + shown(offset) + " (expected the offset in the variable as a number, 0 to 8191)");
        TByteRun run;
        run.at = static_cast<std::size_t>(offset.get<int64_t>());
        const char* const hint = " (a run changes 1 or more)";
        run.before = hexBytes(r["old"], "old", at, hint);
        run.after = hexBytes(r["new"], "new", at, hint);
        // A run swaps bytes in place, so a length change must be written as a whole old/new
        // change.
        if (run.before.size() != run.after.size())
            fail(at, "\"old\" holds " + std::to_string(run.before.size()) + " bytes and \"new\" " +
                         std::to_string(run.after.size()) +
                         "; a run replaces bytes with as many (a change with whole \"old\" and \"new\" changes a "
                         "variable's length)");
        if (run.before == run.after)
            fail(at, "\"old\" and \"new\" are the same bytes, so this is no change");
        // A run that fits its start offset can still end past 8192, so its end is checked as well.
        if (run.end() > static_cast<std::size_t>(MaxVariableData))
            fail(at, "it ends at " + offsetText(run.end()) + ", past 8192 bytes, where no variable does");
        // Runs are in offset order and do not overlap, so comparing with the previous run is
        // enough. Example: after a run at 0x10 ending at 0x14, a run at 0x12 is inside it and a
        // run at 0x08 is before it.
        if (!out.empty() && run.at < out.back().end())
            fail(at, run.at < out.back().at
                         ? "it starts at " + offsetText(run.at) + ", before runs[" + std::to_string(k - 1) + "] at " +
                               offsetText(out.back().at) + " (runs go in order of offset)"
                         : "it starts at " + offsetText(run.at) + ", inside runs[" + std::to_string(k - 1) +
                               "], which ends at " + offsetText(out.back().end()) + " (runs may not overlap)");
        out.push_back(std::move(run));
    }
    return out;
}

} // namespace

TPatch ParsePatch(std::string_view text, const TVarNameLookup& names)
{
    json doc;
    TRepeatedKeys repeated;
    try {
        // The callback watches the parse, since json itself would silently keep only one of two
        // equal keys.
        doc = json::parse(text.begin(), text.end(), std::ref(repeated));
    } catch (const json::exception& e) {
        std::string msg = e.what();
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (const auto close = msg.find("] "); !msg.empty() && msg[0] == '[' && close != std::string::npos)
            msg.erase(0, close + 2);
        // What the parser read last can be the whole patch: a few characters say enough.
        if (const auto last = msg.find("; last read: '"); last != std::string::npos && msg.size() - last > 60)
            msg = msg.substr(0, last + 40) + "...'";
        fail("", "not valid JSON: " + msg);
    }
    // Checked only after a successful parse: the document is valid JSON yet ambiguous.
    if (repeated.repeated())
        fail("", "the field " + shown(json(*repeated.repeated())) +
                     " appears twice in one object (each field may appear once)");
    if (!doc.is_object())
        fail("", "expected a JSON object with format, version and changes, found " + std::string(doc.type_name()));
    checkFields(doc, {"format", "version", "changes"}, "", "format, version and changes");
    for (const char* f : {"format", "version", "changes"})
        if (!doc.contains(f))
            fail("", "the field \"" + std::string(f) + "\" is missing (expected format, version and changes)");
    const json& format = doc["format"];
    if (!format.is_string() || format.get<std::string>() != Format)
        fail("", "\"format\" is " + shown(format) + " (expected \"gdfs-patch\": this is not a patch gdfs wrote)");
    const json& version = doc["version"];
    // Both 1 and 2 are accepted; a version outside that range is refused, not guessed at.
    if (!version.is_number_integer() || version.get<int64_t>() < OldestVersion || version.get<int64_t>() > Version)
        fail("", "\"version\" is " + shown(version) + " (expected 1 or 2; a newer gdfs may read it)");
    const bool withRuns = version.get<int64_t>() >= 2;
    const json& changes = doc["changes"];
    if (!changes.is_array())
        fail("", "\"changes\" is " + std::string(changes.type_name()) + " (expected an array)");

    TPatch patch;
    patch.changes.reserve(changes.size());
    // Maps each variable's packed block and unit to the index of the change that first named it,
    // so a repeat can point back to it.
    std::unordered_map<int32_t, std::size_t> seen;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const json& c = changes[i];
        std::string where = "changes[" + std::to_string(i) + "]";
        if (!c.is_object())
            fail(where + ": ", "expected an object with var and old, new or both, found " + std::string(c.type_name()));
        const auto var = c.find("var");
        if (var == c.end())
            fail(where + ": ", "the field \"var\" is missing (expected var and old, new or both)");
        const TVarAddress address = parseVarField(*var, where, names);
        where += " (" + VarText(address.block, address.unit) + "): ";
        // Version 1 has no runs, so a "runs" field there gets its own message instead of
        // "unexpected field".
        if (!withRuns && c.contains("runs"))
            fail(where, "unexpected field \"runs\" (byte runs need \"version\": 2)");
        if (withRuns)
            checkFields(c, {"var", "old", "new", "runs"}, where, "var and old, new or both, or var and runs");
        else
            checkFields(c, {"var", "old", "new"}, where, "var and old, new or both");
        TPatchChange change;
        change.block = address.block;
        change.unit = address.unit;
        if (c.contains("runs")) {
            // A change uses either runs or whole bytes, never both.
            if (c.contains("old") || c.contains("new"))
                fail(where, "\"runs\" goes without \"old\" and \"new\" (runs change bytes of a variable that "
                            "stays)");
            change.runs = parseRuns(c["runs"], where);
        }
        if (c.contains("old"))
            change.before = hexBytes(c["old"], "old", where);
        if (c.contains("new"))
            change.after = hexBytes(c["new"], "new", where);
        if (!change.byRuns() && !change.before && !change.after)
            fail(where, "neither \"old\" nor \"new\" is given (old alone removes the variable, new alone adds it)");
        // Both present and equal is no change; both absent was already refused just above.
        if (!change.byRuns() && change.before == change.after)
            fail(where, "\"old\" and \"new\" are the same bytes, so this is no change");
        // Example: block 0x12 with unit 0x0A3C packs to 0x120A3C.
        const auto [it, fresh] = seen.emplace(address.block << 16 | address.unit, i);
        if (!fresh)
            fail(where, "the variable is named again (first in changes[" + std::to_string(it->second) +
                            "]); a patch names each variable once");
        patch.changes.push_back(std::move(change));
    }
    return patch;
}

std::string WritePatch(const TPatch& patch)
{
    // The text says version 2 only when some change uses runs; otherwise it writes version 1.
    const bool runs = std::any_of(patch.changes.begin(), patch.changes.end(), [](const TPatchChange& c) { return c.byRuns(); });
    std::string s = std::string("{\n  \"format\": \"gdfs-patch\",\n  \"version\": ") + (runs ? "2" : "1") +
                    ",\n  \"changes\": [";
    for (std::size_t i = 0; i < patch.changes.size(); ++i) {
        const TPatchChange& c = patch.changes[i];
        s += i == 0 ? "\n    " : ",\n    ";
        s += "{\"var\": \"" + VarText(c.block, c.unit) + "\"";
        if (c.before)
            s += ", \"old\": \"" + HexBytesText(*c.before) + "\"";
        if (c.after)
            s += ", \"new\": \"" + HexBytesText(*c.after) + "\"";
        if (c.byRuns()) {
            s += ", \"runs\": [";
            for (std::size_t k = 0; k < c.runs.size(); ++k)
                s += std::string(k ? ", " : "") + "{\"at\": " + std::to_string(c.runs[k].at) + ", \"old\": \"" +
                     HexBytesText(c.runs[k].before) + "\", \"new\": \"" + HexBytesText(c.runs[k].after) + "\"}";
            s += "]";
        }
        s += "}";
    }
    // With no changes the output ends in "[]" directly, without an empty indented line.
    s += patch.changes.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return s;
}

TPatch ReversePatch(const TPatch& patch)
{
    // Swapping old and new turns an add into a remove and back again, and flips each run. Applying
    // the result to the patched copy leads back to the original.
    TPatch r = patch;
    for (TPatchChange& c : r.changes) {
        std::swap(c.before, c.after);
        for (TByteRun& run : c.runs)
            std::swap(run.before, run.after);
    }
    return r;
}

// Bytes past the shorter span always count as different. A difference closer than 4 bytes to the
// end of the last run extends that run. Example: differences at 0 and 3 give one run {0,4};
// differences at 0 and 5 give {0,1} and {5,6}, since 5 - 1 = 4.
std::vector<TChangedRun> ChangedRuns(std::span<const uint8_t> a, std::span<const uint8_t> b)
{
    std::vector<TChangedRun> runs;
    const std::size_t common = std::min(a.size(), b.size()), longer = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < longer; ++i) {
        if (i < common && a[i] == b[i])
            continue;
        if (!runs.empty() && i - runs.back().end < 4)
            runs.back().end = i + 1;
        else
            runs.push_back({i, i + 1});
    }
    return runs;
}

TPatch MakePatch(const TWorkingCopy& a, const TWorkingCopy& b, bool byteRuns)
{
    // The first pass over `a` finds changed and removed variables, the second pass over `b` finds
    // added ones; changes follow a's row order, then b's.
    const auto rowsA = rowsByKey(a), rowsB = rowsByKey(b);
    TPatch patch;
    for (int32_t row = 0; row < a.Rows(); ++row) {
        const TVariableRecord& ra = a.RowRecord(row);
        if (ra.Size == 0)
            continue;
        const auto it = rowsB.find(KeyOf(ra));
        // Starts as a removal: old bytes from `a` and no "new".
        TPatchChange c{ra.Block, ra.UnitHi << 8 | ra.UnitLo, bytesOf(ra), std::nullopt};
        if (it != rowsB.end()) {
            c.after = bytesOf(b.RowRecord(it->second));
            if (c.after == c.before)
                continue;
            // Runs are used only when the length stays the same; a length change keeps whole old
            // and new bytes.
            if (byteRuns && c.after->size() == c.before->size()) {
                for (const TChangedRun& run : ChangedRuns(*c.before, *c.after))
                    c.runs.push_back({run.offset,
                                      std::vector<uint8_t>(c.before->begin() + static_cast<std::ptrdiff_t>(run.offset),
                                                           c.before->begin() + static_cast<std::ptrdiff_t>(run.end)),
                                      std::vector<uint8_t>(c.after->begin() + static_cast<std::ptrdiff_t>(run.offset),
                                                           c.after->begin() + static_cast<std::ptrdiff_t>(run.end))});
                // A runs change carries neither whole "old" nor whole "new", the same shape
                // ParsePatch requires.
                c.before.reset();
                c.after.reset();
            }
        }
        patch.changes.push_back(std::move(c));
    }
    for (int32_t row = 0; row < b.Rows(); ++row) {
        const TVariableRecord& rb = b.RowRecord(row);
        if (rb.Size > 0 && rowsA.count(KeyOf(rb)) == 0)
            patch.changes.push_back({rb.Block, rb.UnitHi << 8 | rb.UnitLo, std::nullopt, bytesOf(rb)});
    }
    return patch;
}

namespace {

// Returns -1 for equal vectors. When one is a prefix of the other, returns the shorter length;
// e.g. 3 and 5 bytes that share their first 3 give 3.
int64_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (a[i] != b[i])
            return static_cast<int64_t>(i);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(common);
}

TVariableKey keyOf(const TPatchChange& c)
{
    return MakeKey(c.block, c.unit >> 8, c.unit & 0xFF);
}

// `at <= size` is tested first so the unsigned subtraction after it cannot wrap.
bool holdsAt(const std::vector<uint8_t>& held, std::size_t at, const std::vector<uint8_t>& bytes)
{
    return at <= held.size() && held.size() - at >= bytes.size() &&
           std::equal(bytes.begin(), bytes.end(), held.begin() + static_cast<std::ptrdiff_t>(at));
}

// An absent variable always differs. If every run holds its old bytes the change applies; if every
// run holds its new bytes it is already done; a mix of the two differs.
TChangeState runsState(const TPatchChange& c, const std::optional<std::vector<uint8_t>>& held)
{
    if (!held)
        return TChangeState::Differs;
    if (std::all_of(c.runs.begin(), c.runs.end(), [&](const TByteRun& r) { return holdsAt(*held, r.at, r.before); }))
        return TChangeState::Applies;
    if (std::all_of(c.runs.begin(), c.runs.end(), [&](const TByteRun& r) { return holdsAt(*held, r.at, r.after); }))
        return TChangeState::Already;
    return TChangeState::Differs;
}

// The first byte of a run that is not its old byte (or that the variable
// lacks), and the run.
void runsMismatch(const TPatchChange& c, const std::optional<std::vector<uint8_t>>& held, TMismatch& m)
{
    // `expected` is the length the runs need: the end of the last run.
    m.expected = static_cast<int32_t>(c.runs.back().end());
    if (!held) {
        m.run = 0;
        return;
    }
    for (std::size_t k = 0; k < c.runs.size(); ++k) {
        const TByteRun& r = c.runs[k];
        // A byte past the variable's end counts as a mismatch, just like a wrong byte.
        for (std::size_t j = 0; j < r.before.size(); ++j) {
            if (r.at + j < held->size() && (*held)[r.at + j] == r.before[j])
                continue;
            m.firstDifference = static_cast<int64_t>(r.at + j);
            m.run = static_cast<int64_t>(k);
            // The bytes found are cut off at the variable's end, so a short variable reports only
            // what it holds.
            const std::size_t to = std::min(r.end(), held->size());
            if (r.at < to)
                m.foundBytes.assign(held->begin() + static_cast<std::ptrdiff_t>(r.at),
                                    held->begin() + static_cast<std::ptrdiff_t>(to));
            return;
        }
    }
}

} // namespace

bool TJudgement::applies() const
{
    return std::all_of(states.begin(), states.end(), [](TChangeState s) { return s == TChangeState::Applies; });
}

bool TJudgement::alreadyApplied() const
{
    return std::all_of(states.begin(), states.end(), [](TChangeState s) { return s == TChangeState::Already; });
}

// held[i] is the variable's bytes, or nullopt when it is absent or empty. For whole-byte changes
// nullopt compares equal to a missing "old", so an add to an absent variable is judged Applies.
TJudgement JudgeHeld(const TPatch& patch, std::vector<int32_t> rows,
                     const std::vector<std::optional<std::vector<uint8_t>>>& held)
{
    const std::size_t n = patch.changes.size();
    TJudgement j;
    j.rows = std::move(rows);
    j.states.assign(n, TChangeState::Differs);
    bool anyApplies = false;
    for (std::size_t i = 0; i < n; ++i) {
        const TPatchChange& c = patch.changes[i];
        if (c.byRuns())
            j.states[i] = runsState(c, held[i]);
        else if (held[i] == c.before)
            j.states[i] = TChangeState::Applies;
        else if (held[i] == c.after)
            j.states[i] = TChangeState::Already;
        anyApplies = anyApplies || j.states[i] == TChangeState::Applies;
    }
    // Mismatches are recorded for every change that differs, and for every already-done change
    // when some other change still applies. That second case is a half-applied patch, marked by
    // holdsResult.
    for (std::size_t i = 0; i < n; ++i) {
        const bool partial = j.states[i] == TChangeState::Already && anyApplies;
        if (j.states[i] != TChangeState::Differs && !partial)
            continue;
        const TPatchChange& c = patch.changes[i];
        TMismatch m;
        m.change = i;
        m.found = held[i] ? static_cast<int32_t>(held[i]->size()) : 0;
        if (c.byRuns()) {
            runsMismatch(c, held[i], m);
        } else {
            m.expected = c.before ? static_cast<int32_t>(c.before->size()) : 0;
            if (held[i])
                m.firstDifference = firstDifference(*held[i], c.before ? *c.before : *c.after);
        }
        m.holdsResult = partial;
        j.mismatches.push_back(m);
    }
    return j;
}

TJudgement JudgePatch(const TWorkingCopy& wc, const TPatch& patch)
{
    const std::size_t n = patch.changes.size();
    std::vector<int32_t> rows(n, -1);
    // One pass over the rows finds every variable the patch names.
    std::unordered_map<TVariableKey, std::size_t> wanted;
    // Only keys the working copy lists are looked for; the others keep row -1.
    for (std::size_t i = 0; i < n; ++i)
        if (wc.IsListed(keyOf(patch.changes[i])))
            wanted.emplace(keyOf(patch.changes[i]), i);
    // Each key is erased when found, so the scan stops once all are found, and the first row with
    // a key wins.
    for (int32_t row = 0; row < wc.Rows() && !wanted.empty(); ++row) {
        const auto it = wanted.find(KeyOf(wc.RowRecord(row)));
        if (it != wanted.end()) {
            rows[it->second] = row;
            wanted.erase(it);
        }
    }
    std::vector<std::optional<std::vector<uint8_t>>> held(n);
    // A listed row of Size 0 gets no bytes but keeps its row number, so ApplyPatch stores an add
    // into it instead of adding a new row.
    for (std::size_t i = 0; i < n; ++i)
        if (rows[i] >= 0 && wc.RowRecord(rows[i]).Size > 0)
            held[i] = bytesOf(wc.RowRecord(rows[i]));
    return JudgeHeld(patch, std::move(rows), held);
}

// For runs it starts from the held bytes and overwrites each run; `held` must reach every run's
// end, which an Applies judgement makes sure of.
std::vector<uint8_t> ChangedBytes(const TPatchChange& change, std::span<const uint8_t> held)
{
    if (!change.byRuns())
        return *change.after;
    std::vector<uint8_t> out(held.begin(), held.end());
    for (const TByteRun& r : change.runs)
        std::copy(r.after.begin(), r.after.end(), out.begin() + static_cast<std::ptrdiff_t>(r.at));
    return out;
}

void ApplyPatch(TWorkingCopy& wc, const TPatch& patch, const TJudgement& judged)
{
    // Stores and removals use judged row numbers, so they run before any Add. Removals go from the
    // highest row down, so removing one row does not shift rows still to be removed.
    std::vector<int32_t> removed;
    for (std::size_t i = 0; i < patch.changes.size(); ++i) {
        const TPatchChange& c = patch.changes[i];
        if (c.removes())
            removed.push_back(judged.rows[i]);
        else if (judged.rows[i] >= 0) // changed, or added where an empty variable is listed
            wc.Store(judged.rows[i], c.byRuns() ? ChangedBytes(c, bytesOf(wc.RowRecord(judged.rows[i]))) : *c.after);
    }
    std::sort(removed.begin(), removed.end(), std::greater<>());
    for (int32_t row : removed)
        wc.Remove(row);
    for (std::size_t i = 0; i < patch.changes.size(); ++i) {
        const TPatchChange& c = patch.changes[i];
        // Only adds with no listed row get a new row; adds into a listed empty row were stored in
        // the first loop.
        if (c.adds() && judged.rows[i] < 0)
            wc.Store(wc.Add(c.block, c.unit >> 8, c.unit & 0xFF), *c.after);
    }
}
