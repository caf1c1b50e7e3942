// gdfs dump: a variable's bytes as the hex view shows them, or bare.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Names.h"
#include "Output.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace cli;

namespace {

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
    else if (b == 0xAD)
        u = '-'; // the soft hyphen is invisible on its own; the window shows it so too
    appendUtf8(s, u);
}

// The hex view's layout: a ruler, then per 16 bytes the offset ("0x", padded
// to the digits of the last line's offset), the bytes and their characters.
std::string hexViewText(const uint8_t* data, std::size_t n)
{
    std::size_t width = 1;
    for (std::size_t last = (n / 16) * 16; last >= 16; last >>= 4)
        ++width;
    std::string s(2 + width + 2, ' ');
    for (int c = 0; c < 16; ++c) {
        AppendHexDigits(s, static_cast<uint64_t>(c), 2);
        s += ' ';
    }
    s.back() = '\n';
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
        padTo(s, lineStart, 2 + width + 2 + 16 * 3);
        s += ' ';
        for (std::size_t i = at; i < end; ++i)
            appendGlyph(s, data[i]);
        s += '\n';
    }
    return s;
}

int dumpCommand(const std::string& file, const TTarget& target, bool raw, const std::optional<std::string>& out)
{
    checkTarget(target, false);
    if (out && !raw)
        throw UsageError("-o OUT writes the bare bytes and needs --raw");
    const auto wc = load(file);
    const bool damaged = !wc->LoadError().empty();
    // A record before the damage is whole: its bytes go out wherever they are
    // asked for, and the damage is reported after them. One the damage hides
    // is not said to be missing.
    TResolved r;
    try {
        r = resolve(*wc, file, target, false);
    } catch (const CommandError&) {
        if (!damaged)
            throw;
        std::string what = "record " + (target.record ? *target.record : std::string());
        if (target.var) {
            const TVarAddress v = parseVarOrName(*target.var);
            what = VarText(v.block, v.unit);
        }
        throw CommandError(readerDamage(file, *wc) + "; " + what + " is not among them");
    }
    const TVariableRecord& rec = wc->Table()[r.record];
    std::vector<uint8_t> bytes(static_cast<std::size_t>(rec.Size));
    rec.Data.copyTo(bytes.data(), bytes.size());
    if (out || raw) {
        writeOutput(out ? *out : StdStream, bytes);
    } else {
        if (namesShown())
            if (const std::string n = catalogue()->nameOf(rec.Block, unitOf(rec)); !n.empty())
                emit(varOf(rec) + " (" + n + ")\n");
        emit(hexViewText(bytes.data(), bytes.size()));
    }
    if (damaged)
        throw CommandError(readerDamage(file, *wc));
    return ExitOk;
}

} // namespace

void RegisterDump(CLI::App& cmd, TCommandLine& line)
{
    struct TArgs {
        std::string file;
        TTarget target;
        bool raw = false;
        std::optional<std::string> out;
    };
    const auto a = describe<TArgs>(cmd, line, "a variable's bytes as the hex view shows them",
                                   "gdfs dump FILE (VAR | --record N) [--raw [-o OUT]]");
    addFile(cmd, a->file);
    addTarget(cmd, a->target, "a record by its index (from 0), dropped ones too");
    cmd.add_flag("--raw", a->raw, "the bare bytes instead of the hex view's text");
    cmd.add_option("-o,--output", a->out, "with --raw: write the bytes to OUT (- for stdout)")->type_name("OUT");
    cmd.footer(footer("  gdfs dump examples/example.gdfs 1A:9E3F\n  gdfs dump backup.gdfs --record 7 --raw -o "
                      "var.bin",
                      VarRemark));
    line.run = [a, name = cmd.get_name()] {
        return dumpCommand(givenFile(a->file, name), a->target, a->raw, a->out);
    };
}
