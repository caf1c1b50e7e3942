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

const char* const Format = "gdfs-patch";
const int64_t Version = 1;

std::string shown(const json& value)
{
    std::string s = value.dump(-1, ' ', false, json::error_handler_t::replace);
    // A message is one line of sensible length, whatever the patch holds.
    if (s.size() > 60)
        s = s.substr(0, 48) + "...(" + std::to_string(s.size()) + " characters)";
    return s;
}

[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw PatchError(where + what);
}

// Pairs of hex digits, spaces between bytes allowed; 1 to 8192 bytes.
std::vector<uint8_t> hexBytes(const json& value, const char* field, const std::string& where)
{
    const std::string at = where + "\"" + field + "\": ";
    const std::string expected = " (expected bytes as pairs of hex digits, such as \"0A FF 3C\")";
    if (!value.is_string())
        fail(at, "is " + shown(value) + ", not text" + expected);
    const auto& text = value.get_ref<const std::string&>();
    std::vector<uint8_t> out;
    const std::size_t bad = ParseHexBytes(std::string_view(text), out);
    if (out.size() > static_cast<std::size_t>(MaxVariableData))
        fail(at, "more than 8192 bytes; a variable holds at most 8192");
    if (bad != std::string_view::npos) {
        const std::string character = "character " + std::to_string(bad + 1) + ": ";
        if (HexDigitValue(text[bad]) >= 0)
            fail(at, character + "a byte with one hex digit" + expected);
        fail(at, character + shown(json(std::string(1, text[bad]))) + " is not a hex digit" + expected);
    }
    if (out.empty())
        fail(at, "no bytes; a variable holds 1 to 8192 (leave \"old\" out for a variable the patch adds, \"new\" "
                 "for one it removes)");
    return out;
}

// nlohmann keeps one of two equal keys without a word; a patch with "old"
// twice is ambiguous, so the parse is watched for it.
class TRepeatedKeys {
public:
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
    std::vector<uint8_t> b(static_cast<std::size_t>(r.Size));
    r.Data.copyTo(b.data(), b.size());
    return b;
}

// Listed, non-empty variables by block and unit: their rows.
std::unordered_map<TVariableKey, int32_t> rowsByKey(const TWorkingCopy& wc)
{
    std::unordered_map<TVariableKey, int32_t> rows;
    rows.reserve(static_cast<std::size_t>(wc.Rows()));
    for (int32_t row = 0; row < wc.Rows(); ++row)
        if (wc.RowRecord(row).Size > 0)
            rows.emplace(KeyOf(wc.RowRecord(row)), row);
    return rows;
}

} // namespace

TPatch ParsePatch(std::string_view text)
{
    json doc;
    TRepeatedKeys repeated;
    try {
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
    if (!version.is_number_integer() || version.get<int64_t>() != Version)
        fail("", "\"version\" is " + shown(version) + " (expected 1; a newer gdfs may read it)");
    const json& changes = doc["changes"];
    if (!changes.is_array())
        fail("", "\"changes\" is " + std::string(changes.type_name()) + " (expected an array)");

    TPatch patch;
    patch.changes.reserve(changes.size());
    std::unordered_map<int32_t, std::size_t> seen;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const json& c = changes[i];
        std::string where = "changes[" + std::to_string(i) + "]";
        if (!c.is_object())
            fail(where + ": ", "expected an object with var and old, new or both, found " + std::string(c.type_name()));
        const auto var = c.find("var");
        if (var == c.end())
            fail(where + ": ", "the field \"var\" is missing (expected var and old, new or both)");
        if (!var->is_string())
            fail(where + ": ", "\"var\" is " + shown(*var) + " (expected BLOCK:UNIT in hex, such as \"0x12:0x0A3C\")");
        TVarAddress address;
        try {
            address = ParseVar(var->get_ref<const std::string&>());
        } catch (const UsageError& e) {
            if (var->get_ref<const std::string&>().size() > 24)
                fail(where + ": ", "\"var\" is " + shown(*var) + " (expected BLOCK:UNIT in hex, such as \"0x12:0x0A3C\")");
            fail(where + ": \"var\": ", e.what());
        }
        where += " (" + VarText(address.block, address.unit) + "): ";
        checkFields(c, {"var", "old", "new"}, where, "var and old, new or both");
        TPatchChange change;
        change.block = address.block;
        change.unit = address.unit;
        if (c.contains("old"))
            change.before = hexBytes(c["old"], "old", where);
        if (c.contains("new"))
            change.after = hexBytes(c["new"], "new", where);
        if (!change.before && !change.after)
            fail(where, "neither \"old\" nor \"new\" is given (old alone removes the variable, new alone adds it)");
        if (change.before == change.after)
            fail(where, "\"old\" and \"new\" are the same bytes, so this is no change");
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
    std::string s = "{\n  \"format\": \"gdfs-patch\",\n  \"version\": 1,\n  \"changes\": [";
    for (std::size_t i = 0; i < patch.changes.size(); ++i) {
        const TPatchChange& c = patch.changes[i];
        s += i == 0 ? "\n    " : ",\n    ";
        s += "{\"var\": \"" + VarText(c.block, c.unit) + "\"";
        if (c.before)
            s += ", \"old\": \"" + HexBytesText(*c.before) + "\"";
        if (c.after)
            s += ", \"new\": \"" + HexBytesText(*c.after) + "\"";
        s += "}";
    }
    s += patch.changes.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return s;
}

TPatch ReversePatch(const TPatch& patch)
{
    TPatch r = patch;
    for (TPatchChange& c : r.changes)
        std::swap(c.before, c.after);
    return r;
}

TPatch MakePatch(const TWorkingCopy& a, const TWorkingCopy& b)
{
    const auto rowsA = rowsByKey(a), rowsB = rowsByKey(b);
    TPatch patch;
    for (int32_t row = 0; row < a.Rows(); ++row) {
        const TVariableRecord& ra = a.RowRecord(row);
        if (ra.Size == 0)
            continue;
        const auto it = rowsB.find(KeyOf(ra));
        TPatchChange c{ra.Block, ra.UnitHi << 8 | ra.UnitLo, bytesOf(ra), std::nullopt};
        if (it != rowsB.end()) {
            c.after = bytesOf(b.RowRecord(it->second));
            if (c.after == c.before)
                continue;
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

} // namespace

bool TJudgement::applies() const
{
    return std::all_of(states.begin(), states.end(), [](TChangeState s) { return s == TChangeState::Applies; });
}

bool TJudgement::alreadyApplied() const
{
    return std::all_of(states.begin(), states.end(), [](TChangeState s) { return s == TChangeState::Already; });
}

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
        if (held[i] == c.before)
            j.states[i] = TChangeState::Applies;
        else if (held[i] == c.after)
            j.states[i] = TChangeState::Already;
        anyApplies = anyApplies || j.states[i] == TChangeState::Applies;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const bool partial = j.states[i] == TChangeState::Already && anyApplies;
        if (j.states[i] != TChangeState::Differs && !partial)
            continue;
        const TPatchChange& c = patch.changes[i];
        TMismatch m;
        m.change = i;
        m.expected = c.before ? static_cast<int32_t>(c.before->size()) : 0;
        m.found = held[i] ? static_cast<int32_t>(held[i]->size()) : 0;
        if (held[i])
            m.firstDifference = firstDifference(*held[i], c.before ? *c.before : *c.after);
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
    for (std::size_t i = 0; i < n; ++i)
        if (wc.IsListed(keyOf(patch.changes[i])))
            wanted.emplace(keyOf(patch.changes[i]), i);
    for (int32_t row = 0; row < wc.Rows() && !wanted.empty(); ++row) {
        const auto it = wanted.find(KeyOf(wc.RowRecord(row)));
        if (it != wanted.end()) {
            rows[it->second] = row;
            wanted.erase(it);
        }
    }
    std::vector<std::optional<std::vector<uint8_t>>> held(n);
    for (std::size_t i = 0; i < n; ++i)
        if (rows[i] >= 0 && wc.RowRecord(rows[i]).Size > 0)
            held[i] = bytesOf(wc.RowRecord(rows[i]));
    return JudgeHeld(patch, std::move(rows), held);
}

void ApplyPatch(TWorkingCopy& wc, const TPatch& patch, const TJudgement& judged)
{
    std::vector<int32_t> removed;
    for (std::size_t i = 0; i < patch.changes.size(); ++i) {
        const TPatchChange& c = patch.changes[i];
        if (!c.after)
            removed.push_back(judged.rows[i]);
        else if (judged.rows[i] >= 0) // changed, or added where an empty variable is listed
            wc.Store(judged.rows[i], *c.after);
    }
    std::sort(removed.begin(), removed.end(), std::greater<>());
    for (int32_t row : removed)
        wc.Remove(row);
    for (std::size_t i = 0; i < patch.changes.size(); ++i) {
        const TPatchChange& c = patch.changes[i];
        if (c.after && judged.rows[i] < 0)
            wc.Store(wc.Add(c.block, c.unit >> 8, c.unit & 0xFF), *c.after);
    }
}
