// gdfs set: replace a variable's bytes, or some of them at an offset.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "ExactCommands.h"
#include "Loss.h"
#include "Fleet.h"
#include "Names.h"

#include <algorithm>

using namespace cli;

namespace {

// values and expects hold one slot per entry of numberTypes(), at the same index. Registration
// resizes them to match.
struct TSetArgs {
    TEditArgs edit;
    std::optional<std::string> at;     // a field at OFFSET rather than the whole variable
    bool grow = false;                 // a field may end past the variable's end
    std::optional<std::string> expect; // compare-and-swap: the bytes there before
    // Per number type (valueTypes()' first ones): --u8 VALUE ..., --expect-u8 VALUE ...
    std::vector<std::optional<std::string>> values, expects;
};

// The types a value option takes: every one of get --as but hex and text.
std::vector<const TValueType*> numberTypes()
{
    // Keeps the types with a nonzero size, in valueTypes() order. That order is what ties slot i
    // of values and expects to types[i].
    std::vector<const TValueType*> t;
    for (const TValueType& type : valueTypes())
        if (type.size > 0)
            t.push_back(&type);
    return t;
}

// The one typed option given of `given`, if any: its type and text.
std::optional<std::pair<const TValueType*, std::string>> typed(const std::vector<std::optional<std::string>>& given,
                                                                const char* prefix)
{
    // Assumes given has one slot per number type. It returns nothing when no slot is set. A second
    // set slot throws, naming the prefix with both types, such as --u8 together with another
    // --TYPE.
    const std::vector<const TValueType*> types = numberTypes();
    std::optional<std::pair<const TValueType*, std::string>> found;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (!given[i])
            continue;
        if (found)
            throw UsageError(std::string("give one of ") + prefix + found->first->name + " and " + prefix +
                             types[i]->name + ", not both");
        found.emplace(types[i], *given[i]);
    }
    return found;
}

// The bytes of a typed option's value; a mistake names the option.
std::vector<uint8_t> optionValue(const char* prefix, const std::pair<const TValueType*, std::string>& given)
{
    try {
        // A parse mistake is rethrown with the option in front, such as "--expect-u8 " followed by
        // the original message.
        return valueBytes(*given.first, given.second);
    } catch (const UsageError& e) {
        throw UsageError(prefix + std::string(given.first->name) + " " + e.what());
    }
}

// What the edit writes and checks, as the arguments say it.
struct TFieldEdit {
    // When false, bytes replace the whole variable and at is unused.
    bool field = false; // bytes at `at`, the rest kept; else the whole variable
    std::size_t at = 0;
    std::vector<uint8_t> bytes;
    const TValueType* type = nullptr; // the value's type, for messages
    std::optional<std::vector<uint8_t>> expected;
    const TValueType* expectedType = nullptr;
};

// Checks every argument before any file is loaded: the target, a catalogue name, the typed
// options, and whether the edit is a field or the whole variable. Only then does it check the
// output and read the new bytes. Whatever it returns has passed all of these checks.
TFieldEdit fieldEdit(const TSetArgs& a, const std::string& file)
{
    const TEditArgs& e = a.edit;
    checkTarget(e.target, false);
    TFieldEdit f;
    const TNameEntry* named = nullptr;
    if (e.target.var)
        parseVarOrName(*e.target.var, &named);
    // A catalogue name that covers a whole variable is treated as a plain variable: clearing named
    // sends it down the --at or whole-variable path.
    if (named && named->wholeVariable())
        named = nullptr;
    const auto value = typed(a.values, "--");
    const auto expectTyped = typed(a.expects, "--expect-");
    if (a.expect && expectTyped)
        throw UsageError("give one of --expect and --expect-" + std::string(expectTyped->first->name) + ", not both");

    // A catalogue name fixes both the offset and the type. --at is refused, and a typed value must
    // be of the catalogue's type.
    if (named) {
        // The name gives the field's place and type, as for gdfs get.
        if (a.at)
            throw UsageError(*e.target.var + " is a name from the catalogue, which gives its offset: leave out --at "
                             "(or give " + VarText(named->var.block, named->var.unit) + " with it)");
        f.field = true;
        f.at = named->at;
        if (value && value->first != named->type)
            throw UsageError(*e.target.var + " is " + named->type->name + " in the catalogue: give its " +
                             (named->type->size ? "value with --" + std::string(named->type->name) + " or its "
                                                : std::string()) +
                             "bytes with --hex, not --" + value->first->name);
    } else if (a.at) {
        f.field = true;
        f.at = parseAtOffset(*a.at);
    } else if (value || a.grow || expectTyped) {
        const std::string what = value ? "--" + std::string(value->first->name) + " writes a value"
                                 : a.grow ? std::string("--grow lengthens a variable for a field")
                                          : "--expect-" + std::string(expectTyped->first->name) + " checks a value";
        throw UsageError(what + " at an offset: give --at OFFSET (or a field's name from the catalogue)");
    }

    checkOutput(e.output, file);
    // There is exactly one source of new bytes: a typed value excludes --hex and --from.
    if (value) {
        if (e.data.hex || e.data.from)
            throw UsageError("give the new bytes once: --" + std::string(value->first->name) + ", --hex or --from");
        f.bytes = optionValue("--", *value);
        f.type = value->first;
    } else {
        f.bytes = readEditData(file, e.data, e.output);
        // With a catalogue name, the length must fit. A bytes-only field (type size 0) with a
        // known length needs exactly that many bytes. A number field needs its type's size, so two
        // bytes given for a u8 field are refused. The type is then recorded for messages.
        if (named && named->type->size == 0 && named->length && f.bytes.size() != *named->length)
            throw UsageError(*e.target.var + " is " + std::to_string(*named->length) +
                             " bytes in the catalogue; --hex gives " + std::to_string(f.bytes.size()));
        if (named && named->type->size > 0 && f.bytes.size() != named->type->size)
            throw UsageError(*e.target.var + " is " + named->type->name + " in the catalogue, " +
                             std::to_string(named->type->size) + " bytes; --hex gives " +
                             std::to_string(f.bytes.size()));
        if (named && named->type->size > 0)
            f.type = named->type;
    }
    // Only a field's end is checked against MaxVariableData, before any file is loaded. 4 bytes at
    // 0x1F end at 0x23.
    if (f.field && f.at + f.bytes.size() > static_cast<std::size_t>(MaxVariableData))
        throw UsageError(std::to_string(f.bytes.size()) + (f.bytes.size() == 1 ? " byte" : " bytes") + " at " +
                         HexText(f.at) + " would end at " + HexText(f.at + f.bytes.size()) +
                         ", past 8192 bytes, the most a variable holds");
    if (a.expect) {
        // An empty --expect is refused, so the compare always has bytes to compare.
        f.expected = ParseHexBytes(*a.expect);
        if (f.expected->empty())
            throw UsageError("--expect \"" + *a.expect + "\": no bytes; give the bytes expected there, such as \"01 "
                             "00\"");
    } else if (expectTyped) {
        f.expected = optionValue("--expect-", *expectTyped);
        f.expectedType = expectTyped->first;
    }
    return f;
}

std::string bytesWord(std::size_t n)
{
    // "1 byte", otherwise the count followed by "bytes" (so 0 gives "0 bytes").
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// The expected bytes are not there: what is, said on stderr.
std::string notAsExpected(const std::string& file, const std::string& var, const TFieldEdit& f,
                          const std::vector<uint8_t>& held)
{
    const std::vector<uint8_t>& want = *f.expected;
    std::string s = file + ": " + var;
    auto shown = [&](std::span<const uint8_t> b) {
        std::string t = HexBytesText(b);
        // The typed reading is added only when the shown slice has the expected type's size, so a
        // short slice shows hex alone.
        if (f.expectedType && b.size() == f.expectedType->size)
            t += " (" + std::string(f.expectedType->name) + " " + valueText(*f.expectedType, b) + ")";
        return t;
    };
    // A whole variable is shown by its first bytes: the line stays a line.
    auto first = [](std::span<const uint8_t> b) {
        return b.size() <= 16 ? HexBytesText(b) : HexBytesText(b.first(16)) + " ...";
    };
    // A whole variable shows the first 16 bytes of each side. A field has three cases: an offset
    // at or past the end shows "nothing"; a slice shorter than expected shows what there is plus
    // the variable's size; otherwise the same-length slice is shown. With held at 6 bytes, at 4
    // and 4 expected bytes, to is min(6, 8) = 6, so 2 bytes are shown.
    if (!f.field) {
        s += ": expected " + bytesWord(want.size()) + " " + first(want) + ", found " + bytesWord(held.size()) +
             (held.empty() ? "" : " " + first(held));
    } else {
        s += " at " + HexText(f.at) + ": expected " + shown(want) + ", found ";
        const std::size_t to = std::min(held.size(), f.at + want.size());
        if (f.at >= held.size())
            s += "nothing (the variable holds " + bytesWord(held.size()) + ")";
        else if (to - f.at < want.size())
            s += HexBytesText(std::span(held).subspan(f.at, to - f.at)) + " (the variable holds " +
                 bytesWord(held.size()) + ")";
        else
            s += shown(std::span(held).subspan(f.at, want.size()));
    }
    return s + "; nothing was written";
}

// The variable's new bytes from those it holds; none when --expect finds
// other bytes there (said on stderr).
std::optional<std::vector<uint8_t>> editedBytes(const std::string& file, const std::string& var, const TFieldEdit& f,
                                                bool grow, std::span<const uint8_t> heldBytes)
{
    // The held bytes are copied into a vector of their own, which later becomes the base of a
    // field edit.
    const std::vector<uint8_t> held(heldBytes.begin(), heldBytes.end());
    if (f.expected) {
        const std::vector<uint8_t>& want = *f.expected;
        // For a field, at <= size is tested first, so held.size() - f.at cannot wrap. The
        // remaining length is then checked, so std::equal never reads past the end. A whole
        // variable must match exactly, length included.
        const bool there = f.field ? f.at <= held.size() && held.size() - f.at >= want.size() &&
                                         std::equal(want.begin(), want.end(), held.begin() + static_cast<std::ptrdiff_t>(f.at))
                                   : held == want;
        if (!there) {
            complainAbout(notAsExpected(file, var, f, held));
            // The message has already gone to stderr. Both callers turn the empty result into
            // ExitDiffers without writing.
            return std::nullopt;
        }
    }

    std::vector<uint8_t> bytes = f.bytes;
    if (f.field) {
        const std::size_t end = f.at + f.bytes.size();
        // Without --grow, a field ending past the variable is an error. The message names the
        // value's type, or the byte count when no type is known.
        if (end > held.size() && !grow)
            throw CommandError(var + " in " + file + " holds " + bytesWord(held.size()) + "; " +
                               (f.type ? std::string(f.type->name) : bytesWord(f.bytes.size())) + " at " +
                               HexText(f.at) + " would end at " + HexText(end) +
                               ", past its end (--grow lengthens it, zeros filling any gap)");
        // A field starts from the held bytes, is padded with zeros up to its end, then
        // overwritten. With 4 held bytes, 2 bytes at 6 and --grow: the resize gives 8, bytes 4 and
        // 5 are zero, and 6 and 7 are new. A whole-variable edit keeps f.bytes as they are.
        bytes = held;
        bytes.resize(std::max(held.size(), end), 0);
        std::copy(f.bytes.begin(), f.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(f.at));
    }
    return bytes;
}

int setCommand(const std::string& file, const TSetArgs& a)
{
    // fieldEdit runs first, so argument errors are reported before any lock or load.
    const TFieldEdit f = fieldEdit(a, file);
    const TEditArgs& e = a.edit;
    if (e.output.exact) {
        bool differs = false;
        // exactSet calls the lambda with each record's held bytes. An empty result records a
        // mismatch in differs, and ExitDiffers then takes precedence over exactSet's own status.
        const int status = exactSet(
            file, e.target,
            [&](std::span<const uint8_t> held, const std::string& var) {
                std::optional<std::vector<uint8_t>> bytes = editedBytes(file, var, f, a.grow, held);
                differs = !bytes;
                return bytes;
            },
            e.output);
        return differs ? ExitDiffers : status;
    }
    // Same order as remove: lock, load, refuse damage, resolve, all before the bytes are read.
    const TSaveLock lock = lockForEdit(file, e.output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    const TResolved r = resolve(*wc, file, e.target, true);
    const TVariableRecord& record = wc->RowRecord(r.row);
    std::vector<uint8_t> held(static_cast<std::size_t>(record.Size));
    record.Data.copyTo(held.data(), held.size());
    // The unit joins its two bytes: UnitHi 0x9E and UnitLo 0x3F give 0x9E3F.
    const std::string var = VarText(record.Block, record.UnitHi << 8 | record.UnitLo);
    const std::optional<std::vector<uint8_t>> bytes = editedBytes(file, var, f, a.grow, held);
    // A mismatch returns before the loss check and the save, so nothing is written.
    if (!bytes)
        return ExitDiffers;
    // The loss note is computed before Store changes the row and goes to the save.
    const std::string note = GuardSaveLoss(file, FindSaveLoss(*wc, std::span(&r.record, 1)), e.output.allowLoss);
    wc->Store(r.row, *bytes);
    save(*wc, file, e.output, note);
    return ExitOk;
}

} // namespace

void RegisterSet(CLI::App& cmd, TCommandLine& line)
{
    const auto a = describe<TSetArgs>(
        cmd, line, "replace a variable's bytes, or some of them at an offset",
        "gdfs set FILE (VAR | --record N) [--at OFFSET [--grow]] (--hex BYTES | --from FILE | --TYPE VALUE) "
        "[--expect BYTES | --expect-TYPE VALUE] (-o OUT | --in-place) [--exact | --allow-loss]");
    addFile(cmd, a->edit.file);
    addTarget(cmd, a->edit.target, "a listed record by its index in the file (from 0)");
    addData(cmd, a->edit.data);
    cmd.add_option("--at", a->at, "put the bytes at OFFSET (31 or 0x1F), keep the rest")->type_name("OFFSET");
    cmd.add_flag("--grow", a->grow, "they may end past the variable's end (zeros fill a gap)");
    // One --TYPE and one --expect-TYPE option per number type. values and expects are resized
    // first so that each option binds to the slot at its type's index.
    const std::vector<const TValueType*> types = numberTypes();
    a->values.resize(types.size());
    a->expects.resize(types.size());
    for (std::size_t i = 0; i < types.size(); ++i)
        cmd.add_option("--" + std::string(types[i]->name), a->values[i],
                       "the bytes of VALUE as type " + std::string(types[i]->name) + " (needs --at)")
            ->type_name("VALUE");
    cmd.add_option("--expect", a->expect, "change only if BYTES are there (at OFFSET, or all)")
        ->type_name("BYTES");
    for (std::size_t i = 0; i < types.size(); ++i)
        cmd.add_option("--expect-" + std::string(types[i]->name), a->expects[i],
                       "change only if VALUE as type " + std::string(types[i]->name) + " is at OFFSET")
            ->type_name("VALUE");
    addOutput(cmd, a->edit.output);
    addAllowLoss(cmd, a->edit.output);
    addExact(cmd, a->edit.output);
    cmd.footer(footer("  gdfs set backup.gdfs 1A:9E3F --hex \"01 02 03\" -o patched.gdfs\n"
                      "  gdfs set backup.gdfs 1A:9E3F --from value.bin --in-place\n"
                      "  gdfs set backup.gdfs 1A:9E3F --at 4 --u8 7 --expect-u8 163 --in-place",
                      std::string(VarRemark) +
                          " A duplicate the window drops cannot be set: a save leaves it out. With --exact, "
                          "--record N may name any counted record, a duplicate too.\n\n"
                          "--at OFFSET writes the bytes there and keeps the rest of the variable; TYPE is one of "
                          "the number types of gdfs get --as (" + [&] {
                              // The footer's type list is built from the same types, separated by
                              // spaces, so it always matches the options.
                              std::string s;
                              for (const TValueType* t : types)
                                  s += (s.empty() ? "" : " ") + std::string(t->name);
                              return s;
                          }() + "), written as get writes it: 300, -2, 0x12C, 1.5. Bytes that would end past "
                          "the variable's end are refused unless --grow. A name from the catalogue for a field "
                          "gives its offset and type. --expect refuses the edit when other bytes are there (with "
                          "--at: the expected bytes at OFFSET; without: the whole variable), says what is there, "
                          "writes nothing and exits with status 1.\n\n" +
                          LossRemark + "\n\n" + ExactRemark +
                          "\n\nExit status: 0 set; 1 not as expected (--expect); 2 error."));
    line.run = [a, name = cmd.get_name()] {
        // The parsed arguments are copied so that file can be replaced by givenFile's result
        // without changing a.
        TSetArgs args = *a;
        args.edit.file = givenFile(a->edit.file, name);
        return setCommand(args.edit.file, args);
    };
}
