// gdfs list: the variables the window lists, as lines or JSON, or only
// their names.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Names.h"
#include "Output.h"

#include "BackupFormat.h"
#include "RecordSource.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using namespace cli;

namespace {

// What list prints. `keys`: only the listed variables' names, one line per
// block in order: "1A 2 0A3C 9E3F" (block, how many, the units); `blocks`:
// only "1A 2". Both for scripts and completion, which on a big backup asks
// for the blocks first and one block's units once it is typed. `onlyBlocks`
// (as typed, --block): keeps to those blocks, in every form.
struct TListShape {
    // Also shows records the window drops as duplicates.
    bool all = false;
    bool json = false;
    bool keys = false;
    bool blocks = false;
    std::vector<std::string> onlyBlocks;
};

int listCommand(const std::string& file, const TListShape& shape)
{
    const bool all = shape.all, asJson = shape.json;
    // --keys and --blocks print bare names, so they refuse --all and --json rather than ignore
    // them.
    if ((shape.keys || shape.blocks) && (all || asJson))
        throw UsageError(std::string(shape.keys ? "--keys" : "--blocks") +
                         " lists the names of the listed variables only; leave out --all and --json");
    if (shape.keys && shape.blocks)
        throw UsageError("--keys and --blocks are two forms of the names; give one");
    // One flag per possible block value; with no --block every block is shown.
    std::array<bool, 256> inBlock{};
    for (const std::string& b : shape.onlyBlocks)
        inBlock[static_cast<std::size_t>(ParseBlock(b))] = true;
    if (shape.onlyBlocks.empty())
        inBlock.fill(true);
    const TRecordSource src(file);
    const TWorkingCopy* const damaged = src.Damaged();
    // A record is shown when it is listed (duplicateOf < 0), or always with --all, and its block
    // is selected.
    const auto shown = [&](const TRecordInfo& r) {
        return (all || r.duplicateOf < 0) && inBlock[static_cast<std::size_t>(r.block)];
    };
    // Count and Listed cover every block, so with --block the JSON count is recounted by walking
    // the records through shown.
    int32_t entries = all ? src.Count() : src.Listed();
    if (asJson && !shape.onlyBlocks.empty()) {
        entries = 0;
        src.ForEach([&](const TRecordInfo& r) { entries += shown(r) ? 1 : 0; });
    }
    // A fresh load lists in file order: walking the records in file order
    // and skipping the dropped ones gives the list.
    TLine line;
    // Names only where asked for on the command line: scripts reading a
    // listing do not see it change because of the environment.
    const TCatalogue* const names = namesShown() ? catalogue() : nullptr;
    // Blocks print in rising order with their counts, as "1A 2"; blocks with nothing shown are
    // left out.
    if (shape.blocks) {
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
        // Units are sorted within each block, and each block's line is emitted as soon as it is
        // built; the reserve allows about 5 characters per unit plus the block and count.
        std::vector<std::vector<uint16_t>> units(256);
        src.ForEach([&](const TRecordInfo& r) {
            if (shown(r))
                units[static_cast<std::size_t>(r.block)].push_back(static_cast<uint16_t>(r.unit));
        });
        std::string out;
        for (std::size_t b = 0; b < units.size(); ++b) {
            if (units[b].empty())
                continue;
            std::sort(units[b].begin(), units[b].end());
            out.clear();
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
        // The JSON is written by hand, streaming records instead of building one document; every
        // record after the first is preceded by a comma.
        emit("{\"file\": " + jsonText(file) + ", \"count\": " + std::to_string(entries) + ", \"variables\": [");
        bool first = true;
        src.ForEach([&](const TRecordInfo& r) {
            if (!shown(r))
                return;
            line.text(first ? "\n{\"var\": \"" : ",\n{\"var\": \"").hex(static_cast<uint64_t>(r.block));
            first = false;
            line.ch(':').hex(static_cast<uint64_t>(r.unit), 4);
            line.text("\", \"block\": ").dec(static_cast<uint64_t>(r.block));
            line.text(", \"unit\": ").dec(static_cast<uint64_t>(r.unit));
            // size is capped at MaxVariableData, the same cap the text listing uses.
            line.text(", \"size\": ").dec(static_cast<uint64_t>(std::min<int64_t>(r.length, MaxVariableData)));
            line.text(", \"record\": ").dec(static_cast<uint64_t>(r.index));
            line.text(", \"offset\": ").dec(r.offset);
            if (names) {
                const std::string n = names->nameOf(r.block, r.unit);
                // The name is escaped by jsonText; a variable without a catalogue name gets null.
                line.text(", \"name\": ").text(n.empty() ? std::string("null") : jsonText(n).substr(0, 200));
            }
            if (r.duplicateOf < 0)
                line.text(", \"listed\": true}");
            else
                line.text(", \"listed\": false, \"duplicates\": ").dec(static_cast<uint64_t>(r.duplicateOf)).ch('}');
            line.done();
        });
        line.flush();
        // The document is closed even for a damaged file, with error and damaged_at filled in;
        // markJsonWritten is called before the throw below.
        emit(std::string(entries == 0 ? "]" : "\n]") + ", \"error\": " +
             (damaged ? jsonText(loadProblem(*damaged)) : std::string("null")) + ", \"damaged_at\": " +
             damagedAt(src) + "}\n");
        if (damaged)
            markJsonWritten();
    } else {
        // The record column grows by one per digit beyond six: for Count() - 1 = 12345678 it grows
        // twice, to 8.
        std::size_t recordWidth = 6;
        for (int64_t m = src.Count() - 1; m >= 1000000; m /= 10)
            ++recordWidth;
        // Offsets up to 0xFFFFFFFF fit before the names.
        const std::size_t nameColumn = 52 + recordWidth - 6;
        line.text("Block  Unit    Size    Decimal  ").spaces(recordWidth - 6).text("Record  Offset");
        if (names)
            line.padTo(nameColumn).text("Name");
        line.ch('\n').done();
        src.ForEach([&](const TRecordInfo& r) {
            if (!shown(r))
                return;
            const auto size = static_cast<uint64_t>(std::min<int64_t>(r.length, MaxVariableData));
            line.hex(static_cast<uint64_t>(r.block)).text("   ").hex(static_cast<uint64_t>(r.unit), 4).text("  ");
            // padTo(23) lines up the decimal column whatever the width of the hex size.
            line.hex(size).padTo(23).dec(size, 7).text("  ");
            line.dec(static_cast<uint64_t>(r.index), recordWidth).text("  ").hex(r.offset);
            if (names) {
                if (const std::string n = names->nameOf(r.block, r.unit); !n.empty())
                    line.padTo(nameColumn).text(std::string_view(n).substr(0, 150));
            }
            // The note on which record a dropped one repeats appears only with --all, the only
            // time dropped records are shown.
            if (all && r.duplicateOf >= 0)
                line.text("  dropped: repeats record ").dec(static_cast<uint64_t>(r.duplicateOf));
            line.ch('\n').done();
        });
        line.flush();
    }
    // Everything read before the damage has been printed; the damage is then reported as an error.
    if (damaged)
        throw CommandError(readerDamage(file, *damaged));
    return ExitOk;
}

} // namespace

void RegisterList(CLI::App& cmd, TCommandLine& line)
{
    struct TArgs {
        std::string file;
        TListShape shape;
    };
    const auto a = describe<TArgs>(
        cmd, line, "one line per listed variable, or JSON",
        "gdfs list FILE [--block B] [--all] [--json] | gdfs list FILE [--block B] --keys|--blocks");
    addFile(cmd, a->file);
    cmd.add_flag("--all", a->shape.all, "also the records the window drops");
    cmd.add_flag("--json", a->shape.json, "one JSON document (fields in man gdfs)");
    // Each --block takes one value and every use of it is kept, so "--block 1A FILE" does not
    // swallow FILE.
    cmd.add_option("--block", a->shape.onlyBlocks, "only the variables of block B (such as 1A); repeatable")
        ->type_name("B")
        ->take_all()
        ->allow_extra_args(false);
    cmd.add_flag("--keys", a->shape.keys, "only the names: per block, its count and units");
    cmd.add_flag("--blocks", a->shape.blocks, "only the blocks: per block, its count");
    cmd.footer(footer("  gdfs list examples/example.gdfs\n  gdfs list --block 1A examples/example.gdfs\n"
                      "  gdfs list --all --json backup.gdfs > vars.json"));
    // The file is resolved through givenFile with the subcommand's name.
    line.run = [a, name = cmd.get_name()] { return listCommand(givenFile(a->file, name), a->shape); };
}
