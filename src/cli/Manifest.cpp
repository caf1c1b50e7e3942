/*
 * Checks and writes the export manifest. ParseManifest converts UTF-16 that has a byte order mark
 * to UTF-8, parses the JSON, then checks the top fields and each entry in turn. It stops at the
 * first fault with a ManifestError whose text starts with the manifest's name and the entry's
 * label. The helpers share one shape: fail throws, so a check that returns has passed.
 * WriteManifest emits the same field names ParseManifest requires, in the order written, because
 * ordered_json keeps insertion order.
 */
#include "Manifest.h"

#include "Output.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <unordered_map>

using json = nlohmann::ordered_json;

namespace {

// The fields each object must have and the only ones it may have; checkFields reports a missing
// field before an unknown one.
const char* const TopFields[] = {"format", "version", "variables"};
const char* const EntryFields[] = {"block", "unit", "size", "file"};

std::string shown(const std::string& text)
{
    // JSON-quotes text for messages so quotes and control characters show escaped; invalid UTF-8
    // is replaced rather than thrown on, so a bad key or name cannot break the error report
    // itself.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Labels an entry by its index, adding its file name when that is a string, e.g. variables[3]
// ("12-0A3C.bin"); a malformed entry still gets a label.
std::string entryName(std::size_t i, const json& entry)
{
    std::string name = "variables[" + std::to_string(i) + "]";
    if (entry.is_object()) {
        const auto f = entry.find("file");
        if (f != entry.end() && f->is_string())
            name += " (" + shown(f->get<std::string>()) + ")";
    }
    return name;
}

// Every check ends here; `where` is empty for top-level faults and otherwise ends in ": ".
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw ManifestError(std::string(ManifestName) + ": " + where + what);
}

template <std::size_t N>
void checkFields(const json& object, const char* const (&fields)[N], const std::string& where, const char* listed)
{
    for (const char* f : fields)
        if (!object.contains(f))
            fail(where, "the field \"" + std::string(f) + "\" is missing (expected " + listed + ")");
    // Keys are visited in file order since the JSON type is ordered, so the first unexpected key
    // in the text is the one reported.
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* f : fields)
            known = known || key == f;
        if (!known)
            fail(where, "unexpected field " + shown(key) + " (expected " + listed + ")");
    }
}

// Accepts only a non-negative JSON integer up to max. A negative integer is reported as below 0;
// anything else, including a float such as 2.0 or a string, is reported as not a number. The size
// field gets its own message about the 8192-byte limit.
int64_t wholeNumber(const json& value, const char* field, int64_t max, const std::string& where)
{
    const std::string range = " (a whole number from 0 to " + std::to_string(max) + ")";
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(max))
            fail(where, "\"" + std::string(field) + "\" is " + std::to_string(v) + ", over " + std::to_string(max) +
                            (std::string(field) == "size" ? " (a variable holds at most 8192 bytes)" : range));
        return static_cast<int64_t>(v);
    }
    if (value.is_number_integer())
        fail(where, "\"" + std::string(field) + "\" is " + value.dump() + ", below 0" + range);
    fail(where, "\"" + std::string(field) + "\" is " + value.dump() + ", not a number" + range);
}

// A file name must name something inside the folder: relative, without any
// ".." part, and nothing the file system would cut short. The same manifest is
// judged the same on Linux and Windows, so "\\" separates parts too and a
// drive ("C:") makes a path absolute.
void checkFileName(const std::string& file, const std::string& where)
{
    // An empty name is refused first so that front() and back() below have a character to read.
    if (file.empty())
        fail(where, "\"file\" is empty (expected a file name inside the folder, such as \"12-0A3C.bin\")");
    if (file.find('\0') != std::string::npos)
        fail(where, "\"file\" holds a NUL character (expected a file name inside the folder)");
    // A letter followed by a colon is a drive on Windows, so "C:x" is refused on Linux too.
    const bool drive = file.size() >= 2 && file[1] == ':' && std::isalpha(static_cast<unsigned char>(file[0]));
    if (file.front() == '/' || file.front() == '\\' || drive)
        fail(where, "\"file\" is an absolute path, which leaves the folder (expected a file name inside it)");
    // Splits on both separators and refuses any part that is exactly "..": "a/../b" fails while
    // "..x" or "a..b" pass. The loop runs while start <= size so the part after a final separator
    // is seen too; it ends once start reaches size + 1.
    std::size_t start = 0;
    while (start <= file.size()) {
        std::size_t end = file.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = file.size();
        if (file.compare(start, end - start, "..") == 0)
            fail(where, "\"file\" goes up with \"..\", which leaves the folder (expected a file name inside it)");
        start = end + 1;
    }
    // A trailing separator leaves an empty last part, which the loop lets through, so it is
    // refused here.
    if (file.back() == '/' || file.back() == '\\')
        fail(where, "\"file\" names a folder (expected a file name inside the folder)");
}

const char* const SaveAsUtf8 = "; save it as UTF-8 (in Notepad: Save as, Encoding UTF-8)";

// Notepad's "Unicode" and PowerShell 5 save UTF-16 with a byte order mark:
// read as UTF-8. UTF-16 without the mark is refused with a word on what it is.
std::string utf8FromUtf16(std::string_view text)
{
    // The caller has already seen the two-byte mark, so byte(0) decides the order: FF FE is
    // little-endian, FE FF big-endian.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const bool le = byte(0) == 0xFF;
    if (text.size() % 2 != 0)
        fail("", "saved as UTF-16 but cut off (an odd number of bytes)" + std::string(SaveAsUtf8));
    const auto unit = [&](std::size_t i) -> char32_t {
        return le ? byte(i) | byte(i + 1) << 8 : byte(i) << 8 | byte(i + 1);
    };
    std::string out;
    // Starts at 2 to skip the mark. A high surrogate followed by a low one combines into one code
    // point, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The i + 3 test makes
    // sure the second unit exists. A lone surrogate of either kind fails with its byte offset.
    for (std::size_t i = 2; i < text.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < text.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (c >= 0xD800 && c < 0xE000) {
            fail("", "saved as UTF-16 with a broken character at byte " + std::to_string(i) + SaveAsUtf8);
        }
        cli::appendUtf8(out, c);
    }
    return out;
}

} // namespace

std::vector<TManifestEntry> ParseManifest(std::string_view text)
{
    std::string converted;
    // A mark in either order is converted. Without a mark, a NUL in either of the first two bytes
    // is taken as UTF-16, since JSON text in UTF-8 cannot begin with a NUL.
    if (text.size() >= 2 && (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF")) {
        converted = utf8FromUtf16(text);
        // text now views `converted`, which lives until the function returns, past the parse
        // below.
        text = converted;
    } else if (text.size() >= 2 && (text[0] == '\0' || text[1] == '\0')) {
        fail("", "saved as UTF-16 without a byte order mark" + std::string(SaveAsUtf8));
    }
    json doc;
    try {
        doc = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        std::string msg = e.what();
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (const auto close = msg.find("] "); !msg.empty() && msg[0] == '[' && close != std::string::npos)
            msg.erase(0, close + 2);
        fail("", "not valid JSON: " + msg);
    }
    if (!doc.is_object())
        fail("", "expected a JSON object with format, version and variables, found " + std::string(doc.type_name()));
    checkFields(doc, TopFields, "", "format, version and variables");
    const json& format = doc["format"];
    // Only the exact string "gdfs-export" passes; the value found is shown with invalid UTF-8
    // replaced.
    if (!format.is_string() || format.get<std::string>() != "gdfs-export")
        fail("", "\"format\" is " + format.dump(-1, ' ', false, json::error_handler_t::replace) +
                     " (expected \"gdfs-export\": this folder was not written by gdfs export)");
    const json& version = doc["version"];
    // is_number_integer also holds for unsigned values, so 1 passes while 1.0 or "1" do not.
    if (!version.is_number_integer() || version.get<int64_t>() != 1)
        fail("", "\"version\" is " + version.dump() + " (expected 1; a newer gdfs may read it)");
    const json& variables = doc["variables"];
    if (!variables.is_array())
        fail("", "\"variables\" is " + std::string(variables.type_name()) + " (expected an array)");

    std::vector<TManifestEntry> entries;
    entries.reserve(variables.size());
    std::unordered_map<int32_t, std::size_t> seen;
    // Entries are checked in array order and the first fault stops the parse, so the message names
    // the earliest bad entry.
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const json& v = variables[i];
        const std::string where = entryName(i, v) + ": ";
        if (!v.is_object())
            fail(where, "expected an object with block, unit, size and file, found " + std::string(v.type_name()));
        checkFields(v, EntryFields, where, "block, unit, size and file");
        TManifestEntry e;
        // The ranges make these casts lossless: block fits in a byte, unit in 16 bits, and size is
        // at most 8192.
        e.block = static_cast<int32_t>(wholeNumber(v["block"], "block", 0xFF, where));
        e.unit = static_cast<int32_t>(wholeNumber(v["unit"], "unit", 0xFFFF, where));
        e.size = static_cast<int32_t>(wholeNumber(v["size"], "size", 8192, where));
        // The file must be a JSON string before its text is checked for staying inside the folder.
        if (!v["file"].is_string())
            fail(where, "\"file\" is " + v["file"].dump() + " (expected a file name inside the folder)");
        e.file = v["file"].get<std::string>();
        checkFileName(e.file, where);
        // Block sits above unit in one key, e.g. block 0x12 and unit 0x0A3C give 0x120A3C. Block
        // <= 255 keeps the key inside int32_t, and each pair maps to its own key.
        const int32_t key = e.block << 16 | e.unit;
        // seen keeps the first index for each key, so a repeat names both entries.
        const auto [it, fresh] = seen.emplace(key, i);
        if (!fresh) {
            fail(where, "block and unit " + VarText(e.block, e.unit) + " repeat variables[" +
                            std::to_string(it->second) + "] (each variable may appear once)");
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

std::string WriteManifest(const std::vector<TManifestEntry>& entries)
{
    // Writes the entries as given, without checking them.
    json vars = json::array();
    for (const TManifestEntry& e : entries)
        vars.push_back(json{{"block", e.block}, {"unit", e.unit}, {"size", e.size}, {"file", e.file}});
    const json doc = {{"format", "gdfs-export"}, {"version", 1}, {"variables", std::move(vars)}};
    // The strict handler makes dump throw on a file name that is not valid UTF-8 rather than write
    // it altered; the output is indented by two and ends in a newline.
    return doc.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
}

std::string ExportFileName(int32_t block, int32_t unit)
{
    std::string name;
    // The masks keep exactly two and four hex digits, so block 0x12 and unit 0x0A3C give
    // "12-0A3C.bin", and an out-of-range value cannot widen the name.
    AppendHexDigits(name, static_cast<uint64_t>(block) & 0xFF, 2);
    name += '-';
    AppendHexDigits(name, static_cast<uint64_t>(unit) & 0xFFFF, 4);
    return name + ".bin";
}
