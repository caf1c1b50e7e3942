// gdfs get: one variable's value from many backups, a row per file.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Fleet.h"
#include "Names.h"
#include "Output.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace cli;
using json = nlohmann::ordered_json;

namespace {

using TType = TValueType;
using TKind = TValueKind;

std::string typeNames()
{
    return valueTypeNames();
}

// Without --as the value is read as hex; an unknown type name is a usage error that lists every
// type.
const TType& parseType(const std::optional<std::string>& name)
{
    if (const TType* t = findValueType(name.value_or("hex")))
        return *t;
    throw UsageError("--as " + *name + ": expected one of " + typeNames());
}

std::size_t parseOffset(const std::optional<std::string>& text)
{
    return text ? parseAtOffset(*text) : 0;
}

// status is one of "ok", "missing", "short", "damaged" or "error"; value and hex are filled only
// for "ok".
struct TRow {
    std::string file;
    const char* status = "ok";
    std::string value, hex, message;
    bool ok() const { return std::strcmp(status, "ok") == 0; }
};

struct TQuery {
    TVarAddress var;
    std::string varText;
    std::size_t offset = 0;
    const TType* type = nullptr;
    std::optional<std::size_t> length; // a catalogue's hex or text field
    std::string name;                  // from the catalogue in use
};

// Builds one file's row. Reading the file may throw, and getCommand turns that into an "error"
// row.
TRow readRow(const std::string& file, const TQuery& q)
{
    TRow row;
    row.file = file;
    const TFleetBackup backup(file);
    if (!backup.damage().empty()) {
        row.status = "damaged";
        row.message = backup.damage();
        return row;
    }
    // Packs the address the same way as the record comparison below: 1A:9E3F gives 0x001A9E3F.
    const uint32_t key = static_cast<uint32_t>(q.var.block) << 16 | static_cast<uint32_t>(q.var.unit);
    std::optional<TFleetRecord> found;
    // Without places, every counted record is Listed. The search therefore stops at the first
    // uncounted record, or at the first listed record with the key, so a later duplicate is never
    // read.
    backup.forEach(false, [&](const TFleetRecord& r) {
        if (r.place != TRecordPlace::Listed)
            return false;
        if ((uint32_t{r.block} << 16 | r.unit) != key)
            return true;
        found = r;
        return false;
    });
    if (!found) {
        row.status = "missing";
        row.message = q.varText + " is not listed";
        return row;
    }
    // What the window holds of it: at most 8192 bytes.
    const std::size_t size = std::min<std::size_t>(found->length, MaxVariableData);
    // A catalogue length wins over the type's size. A need of 0 takes the bytes from the offset to
    // the variable's end.
    const std::size_t need = q.length ? *q.length : q.type->size;
    // The offset is tested first so that size - q.offset cannot wrap. Example: a 4-byte variable
    // with a 4-byte type at offset 2 has 2 bytes left, fewer than 4, so the row is short. An
    // offset equal to the size with a need of 0 gives an empty value.
    if (q.offset > size || size - q.offset < need) {
        row.status = "short";
        row.message = q.varText + " holds " + std::to_string(size) + (size == 1 ? " byte" : " bytes") + "; " +
                      (need ? std::string(q.type->name) + " at " + HexText(q.offset) + " needs " +
                                  std::to_string(need)
                            : "nothing at " + HexText(q.offset));
        return row;
    }
    const std::span<const uint8_t> bytes =
        backup.bytes().subspan(found->data + q.offset, need ? need : size - q.offset);
    row.value = valueText(*q.type, bytes);
    row.hex = HexBytesText(bytes);
    return row;
}

// RFC 4180: quoted when it holds a comma, a quote or a line break.
std::string csvField(const std::string& s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

enum class TFormat { Text, Csv, Json };

std::string rowText(const TRow& r, const TQuery& q, TFormat format)
{
    switch (format) {
    case TFormat::Text:
        return r.file + "\t" + (r.ok() ? r.value : "-\t" + std::string(r.status) + ": " + r.message) + "\n";
    case TFormat::Csv:
        // var, name, offset, type, hex and status go unquoted, and each row ends in CRLF.
        return  csvField(r.file) + "," + q.varText + "," + q.name + "," + std::to_string(q.offset) + "," + q.type->name + "," +
               csvField(r.value) + "," + r.hex + "," + r.status + "," + csvField(r.message) + "\r\n";
    case TFormat::Json:
        break;
    }
    // Fields that do not apply to the row's status, and an absent name, are JSON null, so every
    // line has the same keys.
    const json doc = {{"file", r.file},
                      {"var", q.varText},
                      {"name", q.name.empty() ? json(nullptr) : json(q.name)},
                      {"offset", q.offset},
                      {"type", q.type->name},
                      {"value", r.ok() ? json(r.value) : json(nullptr)},
                      {"hex", r.ok() ? json(r.hex) : json(nullptr)},
                      {"status", r.status},
                      {"message", r.ok() ? json(nullptr) : json(r.message)}};
    // One compact line per file; invalid UTF-8 in a value or message is replaced rather than
    // making dump throw.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

struct TGetArgs {
    TFleetArgs fleet;
    std::string var;
    std::optional<std::string> at, as;
    bool csv = false, asJson = false;
};

// Writes one row per file in the order fleetFiles gives, then returns the worst status seen.
int getCommand(const TGetArgs& a)
{
    if (a.csv && a.asJson)
        throw UsageError("give either --csv or --json, not both");
    TQuery q;
    const TNameEntry* named = nullptr;
    q.var = parseVarOrName(a.var, &named);
    // The address is rebuilt from block and unit, so every row shows it even when VAR was a name.
    q.varText = VarText(q.var.block, q.var.unit);
    if (named) {
        // The name says where and what: a second say would be a contradiction.
        if (a.at || a.as)
            throw UsageError(a.var + " is a name from the catalogue, which gives its offset and type: leave out "
                             "--at and --as (or give " + q.varText + " with them)");
        q.type = named->type;
        q.offset = named->at;
        q.length = named->length;
        q.name = named->name;
    } else {
        q.type = &parseType(a.as);
        q.offset = parseOffset(a.at);
        // For a bare address, the row still carries the catalogue's name for the field at that
        // offset and type, but only for a field with no fixed length.
        if (const TCatalogue* c = catalogue())
            if (const TNameEntry* e = c->field(q.var, q.offset, *q.type); e && !e->length)
                q.name = e->name;
    }
    const TFormat format = a.csv ? TFormat::Csv : a.asJson ? TFormat::Json : TFormat::Text;
    const std::vector<TFleetFile> files = fleetFiles(a.fleet);
    // The header line is written even when no file gives a row.
    if (format == TFormat::Csv)
        emit("file,var,name,offset,type,value,hex,status,message\r\n");
    int status = ExitOk;
    for (const TFleetFile& f : files) {
        TRow row;
        row.file = f.path;
        std::string failure;
        // A name that gave no file still gets its own row, with status error.
        if (!f.error.empty()) {
            row.status = "error";
            row.message = f.error;
        } else {
            try {
                row = readRow(f.path, q);
            } catch (const std::bad_alloc&) {
                row.status = "error";
                row.message = "Out of memory";
            } catch (const std::exception& e) {
                row.status = "error";
                row.message = e.what();
            }
        }
        emit(rowText(row, q, format));
        if (row.ok())
            continue;
        // missing and short are answers about the file, not failures: they raise the status to
        // ExitDiffers and write nothing on stderr.
        if (std::strcmp(row.status, "missing") == 0 || std::strcmp(row.status, "short") == 0) {
            status = std::max(status, ExitDiffers);
            continue;
        }
        // damaged and error rows are also reported on stderr, and the following files are still
        // read.
        status = ExitError;
        // The backup layer names the file in its own messages.
        complainAbout(row.message.find(f.path) == std::string::npos ? f.path + ": " + row.message : row.message);
    }
    return status;
}

} // namespace

void RegisterGet(CLI::App& cmd, TCommandLine& line)
{
    const auto a = describe<TGetArgs>(cmd, line, "one variable's value from many backups, a line per file",
                                      "gdfs get FILE... VAR [--at OFFSET] [--as TYPE] [--csv | --json] [-r "
                                      "[--include GLOB]]");
    cmd.add_option("FILE", a->fleet.files, "the backups (- for standard input), or folders with -r")->required();
    // CLI11 gives every word to FILE...; VAR is its last word (see the run).
    cmd.add_option("VAR", a->var, "BLOCK:UNIT in hex, such as 1A:9E3F, or a name");
    cmd.add_option("--at", a->at, "where the value starts: 31 or 0x1F (default 0)")
        ->type_name("OFFSET");
    cmd.add_option("--as", a->as, "read the value as TYPE (below), not as hex")->type_name("TYPE");
    cmd.add_flag("--csv", a->csv, "CSV with a header line (columns below)");
    cmd.add_flag("--json", a->asJson, "a JSON line per file, the CSV columns as fields");
    addFleetOptions(cmd, a->fleet);
    cmd.footer(footer("  gdfs get fleet/*.gdfs 1A:9E3F --at 2 --as u16le\n"
                      "  gdfs get -r fleet 1A:9E3F --as text --csv > values.csv",
                      "TYPE is one of " + typeNames() +
                          ": u and i unsigned and signed integers, f floating point, le and be the byte order. "
                          "hex and text take the bytes from OFFSET to the variable's end; text writes any byte "
                          "outside printable ASCII, and the backslash, as \\xHH. Floating point values are written "
                          "so that they read back to the same value.\n\n"
                          "Each line is FILE, a tab and the value; a file without one has FILE, a tab, -, a tab "
                          "and STATUS: MESSAGE. STATUS is missing (no such variable), short (the variable ends "
                          "before the value does), damaged (the backup is; no value is read from it) or error "
                          "(it cannot be read). CSV columns: file,var,name,offset,type,value,hex,status,message "
                          "(status ok for a value; name is the catalogue's name for the value, when a catalogue "
                          "is in use and names it).\n\n"
                          "With a catalogue (--names NAMES or GDFS_NAMES, see man 5 gdfs), VAR may be a name from "
                          "it: the name gives the variable, the offset, the type and any length, so it takes no "
                          "--at or --as.\n\n"
                          "Exit status: 0 every file gave a value; 1 some variable is missing or short; 2 some "
                          "file is damaged or unreadable (the others are still read), or a usage error."));
    // Example: gdfs get a.gdfs b.gdfs 1A:9E3F leaves FILE with three words and VAR empty, so
    // 1A:9E3F moves from FILE into VAR. With a single word no backup would remain, hence the usage
    // error.
    line.run = [a] {
        if (a->var.empty()) {
            if (a->fleet.files.size() < 2)
                throw UsageError("name the backups and then the variable: FILE... VAR");
            a->var = a->fleet.files.back();
            a->fleet.files.pop_back();
        }
        return getCommand(*a);
    };
}
