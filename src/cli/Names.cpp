/*
 * Converts between a variable's bytes and readable values, and loads the names catalogue. Types is
 * the single table of value types; findValueType hands out pointers into it, and TCatalogue::field
 * compares types by those addresses. valueText reads bytes as a type, and valueBytes writes text
 * back as the same bytes. TCatalogue::parse checks a JSON catalogue entry by entry. loadNames
 * stores the result in file-level state that catalogue, namesShown and parseVarOrName read, so
 * names resolve only after loadNames has run.
 */
#include "Names.h"

#include "CommandSupport.h"
#include "Commands.h"

#include "BackupFormat.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>

namespace cli {

namespace {

// The table order is the order valueTypeNames and valueTypes give, with the number types before
// hex and text; findValueType returns the first match.
constexpr TValueType Types[] = {
    {"u8", TValueKind::Unsigned, 1, false},    {"i8", TValueKind::Signed, 1, false},
    {"u16le", TValueKind::Unsigned, 2, false}, {"u16be", TValueKind::Unsigned, 2, true},
    {"i16le", TValueKind::Signed, 2, false},   {"i16be", TValueKind::Signed, 2, true},
    {"u32le", TValueKind::Unsigned, 4, false}, {"u32be", TValueKind::Unsigned, 4, true},
    {"i32le", TValueKind::Signed, 4, false},   {"i32be", TValueKind::Signed, 4, true},
    {"u64le", TValueKind::Unsigned, 8, false}, {"u64be", TValueKind::Unsigned, 8, true},
    {"i64le", TValueKind::Signed, 8, false},   {"i64be", TValueKind::Signed, 8, true},
    {"f32le", TValueKind::Float, 4, false},    {"f32be", TValueKind::Float, 4, true},
    {"f64le", TValueKind::Float, 8, false},    {"f64be", TValueKind::Float, 8, true},
    {"hex", TValueKind::Hex, 0, false},        {"text", TValueKind::Text, 0, false},
};

using json = nlohmann::json;

// Letters, digits, . _ - after a letter or _: never a VAR, and one word in
// any shell.
bool validName(const std::string& n)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (n.empty() || !letter(n[0]))
        return false;
    for (char c : n)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-')
            return false;
    return true;
}

// An offset or length: a number, or a string in decimal or 0x hex.
std::optional<std::size_t> sizeField(const json& v)
{
    // A JSON number must be a non-negative integer no larger than MaxVariableData; negatives and
    // floats give nullopt.
    if (v.is_number_unsigned())
        return v.get<uint64_t>() <= MaxVariableData ? std::optional<std::size_t>(v.get<uint64_t>()) : std::nullopt;
    if (!v.is_string())
        return std::nullopt;
    const std::string t = v.get<std::string>();
    uint64_t n = 0;
    bool ok = false;
    // "0x1F" gives 31.
    if (HasHexPrefix(std::string_view(t))) {
        ok = ParseHexDigits(std::string_view(t).substr(2), n);
    } else {
        // At most seven decimal digits, so stoull cannot go out of range; the range check below
        // then applies to both forms.
        ok = !t.empty() && t.find_first_not_of("0123456789") == std::string::npos && t.size() < 8;
        if (ok)
            n = std::stoull(t);
    }
    return ok && n <= MaxVariableData ? std::optional<std::size_t>(n) : std::nullopt;
}

// Set only by loadNames. g_shown is true when the catalogue path came from --names rather than
// GDFS_NAMES.
std::optional<TCatalogue> g_catalogue;
bool g_shown = false;

} // namespace

// Linear search over the table. The pointer returned points into Types, which TCatalogue::field
// relies on when it compares types by address.
const TValueType* findValueType(std::string_view name)
{
    for (const TValueType& t : Types)
        if (name == t.name)
            return &t;
    return nullptr;
}

std::string valueTypeNames()
{
    std::string s;
    for (const TValueType& t : Types)
        s += (s.empty() ? "" : " ") + std::string(t.name);
    return s;
}

std::span<const TValueType> valueTypes()
{
    return Types;
}

namespace {

// Printable ASCII as it is; any other byte, and the backslash, as \xHH.
std::string escapedText(std::span<const uint8_t> bytes)
{
    std::string s;
    for (uint8_t b : bytes) {
        // The backslash is escaped too, so every \x in the output began as an escape: a byte 0x5C
        // prints as \x5C.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            s += static_cast<char>(b);
        } else {
            s += "\\x";
            AppendHexDigits(s, b, 2);
        }
    }
    return s;
}

// The value's bytes as a number, in the order the type names.
uint64_t numberAt(const uint8_t* p, std::size_t n, bool bigEndian)
{
    // Builds the value most significant byte first: for u16le bytes 3C 0A, i = 0 puts p[1] = 0x0A
    // in the high byte and i = 1 puts p[0] = 0x3C in the low byte, giving 0x0A3C.
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= uint64_t{p[bigEndian ? i : n - 1 - i]} << (8 * (n - 1 - i));
    return v;
}

template <typename T>
std::string shortest(T v)
{
    char buf[64];
    // std::to_chars without a precision writes the shortest text that reads back to the same
    // value, so a float printed here parses back to the same bits in valueBytes.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

} // namespace

std::string valueText(const TValueType& t, std::span<const uint8_t> bytes)
{
    // Hex and text use every byte given, while the number types read the first t.size bytes, so
    // the caller must pass at least that many.
    if (t.kind == TValueKind::Hex)
        return HexBytesText(bytes);
    if (t.kind == TValueKind::Text)
        return escapedText(bytes);
    const uint64_t v = numberAt(bytes.data(), t.size, t.bigEndian);
    switch (t.kind) {
    case TValueKind::Unsigned:
        return shortest(v);
    case TValueKind::Signed: {
        const unsigned bits = static_cast<unsigned>(t.size * 8);
        const uint64_t sign = uint64_t{1} << (bits - 1);
        // Sign extension by flipping, then subtracting, the sign bit: for i8, byte 0xFF gives
        // (0xFF ^ 0x80) - 0x80 = 0x7F - 0x80, which wraps to all ones, that is -1, and 0x7F stays
        // 127. A 64-bit value already has its sign in place.
        const uint64_t extended = bits == 64 ? v : (v ^ sign) - sign;
        return shortest(static_cast<int64_t>(extended));
    }
    case TValueKind::Float:
        if (t.size == 4) {
            const auto u = static_cast<uint32_t>(v);
            float f;
            // The bits are copied, not converted, so the result is the float whose bit pattern the
            // bytes hold.
            std::memcpy(&f, &u, sizeof f);
            return shortest(f);
        } else {
            double d;
            std::memcpy(&d, &v, sizeof d);
            return shortest(d);
        }
    default:
        return {};
    }
}

// Takes 0x hex, or decimal that must use every character: "31" and "0x1F" give 31, while "31x" or
// an empty string fail. Values above UINT32_MAX are refused.
std::size_t parseAtOffset(std::string_view t)
{
    uint64_t v = 0;
    bool ok = false;
    if (HasHexPrefix(t)) {
        ok = ParseHexDigits(t.substr(2), v);
    } else {
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        ok = r.ec == std::errc() && r.ptr == t.data() + t.size();
    }
    if (!ok || v > UINT32_MAX)
        throw UsageError("--at " + std::string(t) +
                         ": expected an offset in the variable, decimal (31) or hexadecimal (0x1F)");
    return static_cast<std::size_t>(v);
}

std::vector<uint8_t> valueBytes(const TValueType& t, std::string_view text)
{
    const unsigned bits = static_cast<unsigned>(t.size * 8);
    // The mask covers the type's bits, e.g. 0xFFFF for 16. At 64 bits all ones is written
    // directly, because shifting by 64 is not allowed.
    const uint64_t mask = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    // At most 40 characters of the input are quoted in the message.
    const std::string quoted = "\"" + std::string(text.substr(0, 40)) + (text.size() > 40 ? "...\"" : "\"");
    const char* end = text.data() + text.size();
    uint64_t v = 0;
    bool ok = false;
    std::string takes;
    switch (t.kind) {
    case TValueKind::Unsigned:
    case TValueKind::Signed: {
        if (HasHexPrefix(text)) {
            // 0x gives the bits themselves, for a signed type too.
            ok = ParseHexDigits(text.substr(2), v) && text.size() <= 18 && v <= mask;
        } else if (t.kind == TValueKind::Unsigned) {
            const auto r = std::from_chars(text.data(), end, v);
            ok = !text.empty() && r.ec == std::errc() && r.ptr == end && v <= mask;
        } else {
            // Signed decimal is range-checked against the type, then masked to its two's
            // complement bits: for i16, -2 becomes 0xFFFE.
            int64_t n = 0;
            const auto r = std::from_chars(text.data(), end, n);
            const int64_t high = bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
            const int64_t low = bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1));
            ok = !text.empty() && r.ec == std::errc() && r.ptr == end && n >= low && n <= high;
            v = static_cast<uint64_t>(n) & mask;
        }
        // high and low are built only for the error message.
        const std::string high = t.kind == TValueKind::Unsigned
                                     ? shortest(mask)
                                     : shortest(bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1);
        const std::string low = t.kind == TValueKind::Unsigned
                                    ? "0"
                                    : shortest(bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1)));
        takes = "a whole number from " + low + " to " + high + " (or its bits in hex after 0x)";
        break;
    }
    case TValueKind::Float:
        // from_chars reports result_out_of_range for a value the type cannot hold, which leaves ok
        // false; inf and nan parse. The float's bits go into v for the byte loop below.
        if (t.size == 4) {
            float f = 0;
            const auto r = std::from_chars(text.data(), end, f);
            ok = !text.empty() && r.ec == std::errc() && r.ptr == end;
            uint32_t u;
            std::memcpy(&u, &f, sizeof u);
            v = u;
        } else {
            double d = 0;
            const auto r = std::from_chars(text.data(), end, d);
            ok = !text.empty() && r.ec == std::errc() && r.ptr == end;
            std::memcpy(&v, &d, sizeof v);
        }
        takes = "a number such as 1.5, -2e-3, inf or nan, within the type's range";
        break;
    // Hex and text throw here, before the general message.
    default:
        throw UsageError(std::string(t.name) + " is not a number type");
    }
    if (!ok)
        throw UsageError(quoted + " as " + t.name + ": expected " + takes);
    // Byte i takes bits 8i upward, and big-endian puts it at the far end: -2 as i16be gives FF FE,
    // as i16le FE FF.
    std::vector<uint8_t> out(t.size);
    for (std::size_t i = 0; i < t.size; ++i)
        out[t.bigEndian ? t.size - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

bool TNameEntry::wholeVariable() const
{
    // Only hex and text can qualify, since every number type has a size.
    return at == 0 && !length && type->size == 0;
}

TCatalogue TCatalogue::parse(const std::string& text, const std::string& source)
{
    json doc;
    try {
        // Only parse errors are caught; each failure below throws a CommandError naming source.
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        throw CommandError(source + ": not a names catalogue: " + e.what());
    }
    if (!doc.is_object() || !doc.contains("names") || !doc["names"].is_array())
        throw CommandError(source + ": a names catalogue is a JSON object with a \"names\" array (man 5 gdfs)");
    // Any top-level key other than names is refused, so a misspelt key is reported rather than
    // ignored.
    for (const auto& [key, value] : doc.items())
        if (key != "names")
            throw CommandError(source + ": unknown field \"" + key + "\" (a catalogue holds \"names\")");
    TCatalogue c;
    std::map<std::string, std::size_t> seen;
    const json& list = doc["names"];
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& e = list[i];
        // The entry is counted from 1 for people and also shown as a 0-based JSON pointer, e.g.
        // entry 3 (/names/2).
        const std::string where = source + ": entry " + std::to_string(i + 1) + " (/names/" + std::to_string(i) + ")";
        // fail throws, so no check after a failed one runs.
        auto fail = [&](const std::string& what) { throw CommandError(where + ": " + what); };
        if (!e.is_object())
            fail("expected an object such as {\"name\": \"pump.speed\", \"var\": \"1A:9E3F\", \"type\": \"u16le\"}");
        for (const auto& [key, value] : e.items())
            if (key != "name" && key != "var" && key != "at" && key != "type" && key != "length" && key != "unit" &&
                key != "description")
                fail("unknown field \"" + key + "\" (expected name, var, at, type, length, unit, description)");
        // Reads a string field: a missing optional one gives "", and a present one that is not a
        // string fails.
        auto text = [&](const char* key, bool required) -> std::string {
            if (!e.contains(key)) {
                if (required)
                    fail(std::string("no \"") + key + "\"");
                return {};
            }
            if (!e[key].is_string())
                fail(std::string("\"") + key + "\" is not a string");
            return e[key].get<std::string>();
        };
        TNameEntry n;
        n.name = text("name", true);
        if (!validName(n.name))
            fail("name \"" + n.name + "\": expected letters, digits, . _ or - after a letter or _");
        const std::string var = text("var", true);
        try {
            // ParseVar's UsageError is rethrown as a CommandError that names the entry.
            n.var = ParseVar(var);
        } catch (const UsageError& err) {
            fail(err.what());
        }
        // An entry without a type reads as hex.
        const std::string type = e.contains("type") ? text("type", false) : "hex";
        n.type = findValueType(type);
        if (!n.type)
            fail("type \"" + type + "\": expected one of " + valueTypeNames());
        if (e.contains("at")) {
            const auto at = sizeField(e["at"]);
            if (!at)
                fail("\"at\" is not an offset in a variable: 0 to 8192, as a number or a string (\"0x1F\")");
            n.at = *at;
        }
        // length is refused for fixed-size types and must be at least 1; without it, hex and text
        // run to the variable's end.
        if (e.contains("length")) {
            if (n.type->size != 0)
                fail(std::string("\"length\" goes with hex and text; ") + n.type->name + " has its own");
            const auto length = sizeField(e["length"]);
            if (!length || *length == 0)
                fail("\"length\" is not a length: 1 to 8192, as a number or a string (\"0x10\")");
            n.length = *length;
        }
        // need is 0 for hex or text without a length, so at may equal MaxVariableData; at 8190
        // with u32le ends at 8194 and fails.
        const std::size_t need = n.length ? *n.length : n.type->size;
        if (n.at + need > MaxVariableData)
            fail("it ends past 8192 bytes, where no variable does");
        n.unit = text("unit", false);
        n.description = text("description", false);
        // Names must be unique across the catalogue; the message cites the first entry that used
        // the name.
        if (const auto it = seen.find(n.name); it != seen.end())
            fail("the name \"" + n.name + "\" is already defined by entry " + std::to_string(it->second + 1));
        seen[n.name] = i;
        c.entries_.push_back(std::move(n));
    }
    return c;
}

// Linear search; parse keeps names unique, so a parsed catalogue has at most one match.
const TNameEntry* TCatalogue::find(std::string_view name) const
{
    for (const TNameEntry& e : entries_)
        if (e.name == name)
            return &e;
    return nullptr;
}

// An entry for the whole variable wins at once. Otherwise field names are joined in catalogue
// order: pump.speed and pump.mode on the same variable give "pump.speed,pump.mode".
std::string TCatalogue::nameOf(int32_t block, int32_t unit) const
{
    std::string fields;
    for (const TNameEntry& e : entries_) {
        if (e.var.block != block || e.var.unit != unit)
            continue;
        if (e.wholeVariable())
            return e.name;
        fields += (fields.empty() ? "" : ",") + e.name;
    }
    return fields;
}

// type is matched by address, so it must come from the Types table (findValueType or valueTypes),
// as the entries' types do.
const TNameEntry* TCatalogue::field(const TVarAddress& v, std::size_t at, const TValueType& type) const
{
    for (const TNameEntry& e : entries_)
        if (e.var.block == v.block && e.var.unit == v.unit && e.at == at && e.type == &type)
            return &e;
    return nullptr;
}

void loadNames(const std::optional<std::string>& given)
{
    // g_shown follows whether --names was given and is set before any reading. With neither
    // --names nor a non-empty GDFS_NAMES, the function returns without loading.
    g_shown = given.has_value();
    std::string path;
    if (given) {
        path = *given;
    } else {
        const char* env = std::getenv("GDFS_NAMES");
        if (!env || !*env)
            return;
        path = env;
    }
    TFileBytes bytes;
    try {
        bytes = readInput(path);
    } catch (const std::exception& e) {
        // Read failures are rewrapped so the message says the names catalogue was being read.
        throw CommandError(std::string("cannot read the names catalogue: ") + e.what());
    }
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The source label marks a path taken from GDFS_NAMES, so errors show where it came from.
    g_catalogue = TCatalogue::parse(text, given ? path : path + " (GDFS_NAMES)");
}

const TCatalogue* catalogue()
{
    return g_catalogue ? &*g_catalogue : nullptr;
}

bool namesShown()
{
    // Names show only when a catalogue is loaded and its path came from --names; one from
    // GDFS_NAMES resolves names without changing listings.
    return g_shown && g_catalogue;
}

TVarAddress parseVarOrName(std::string_view text, const TNameEntry** entry)
{
    // entry is cleared first so that a VAR leaves it nullptr.
    if (entry)
        *entry = nullptr;
    // With a catalogue, text without a colon is looked up only as a name and never tried as a VAR.
    if (g_catalogue && text.find(':') == std::string_view::npos) {
        const TNameEntry* e = g_catalogue->find(text);
        if (!e)
            throw UsageError("\"" + std::string(text) +
                             "\" is neither a VAR (BLOCK:UNIT, such as 1A:9E3F) nor a name in the catalogue");
        if (entry)
            *entry = e;
        return e->var;
    }
    try {
        return ParseVar(text);
    } catch (const UsageError& e) {
        // The hint about --names is added only without a catalogue and only to non-empty text with
        // no colon, which could have been a name; other errors pass through unchanged.
        if (g_catalogue || text.find(':') != std::string_view::npos || text.empty())
            throw;
        throw UsageError(std::string(e.what()) + "; a name takes a catalogue: --names NAMES or GDFS_NAMES");
    }
}

} // namespace cli
