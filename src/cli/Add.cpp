// gdfs add: add a variable where the window's "Add variable" puts it.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "ExactCommands.h"
#include "Names.h"
#include "Loss.h"

using namespace cli;

namespace {

// Work happens in a set order: VAR is parsed and the data is read before the save lock is taken,
// so a malformed VAR or unreadable data fails before the file is locked or loaded. The
// already-listed check and the save-loss guard then run before Add reserves a record.
int addCommand(const std::string& file, const std::string& var, const TDataSource& data, const TOutput& output)
{
    const TVarAddress v = parseVarOrName(var);
    const std::vector<uint8_t> bytes = readEditData(file, data, output);
    const TSaveLock lock = lockForEdit(file, output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    // Add would return -1 for a block and unit already listed, so this check turns that case into
    // a message naming the listed row instead.
    const int32_t listedRow = wc->RowOf(MakeKey(v.block, v.unitHi(), v.unitLo()));
    if (listedRow >= 0)
        throw CommandError(VarText(v.block, v.unit) + " is already listed in " + file + " (row " +
                           std::to_string(listedRow) + "); use gdfs set to replace its bytes");
    const std::string note = GuardSaveLoss(file, FindSaveLoss(*wc), output.allowLoss);
    // The new row goes where AddPositionAmong finds it: with rows of units 0A10 and 0B3C, adding
    // 0A3C gives row 1, since row 0's low byte 10 is under 3C.
    const int32_t row = wc->Add(v.block, v.unitHi(), v.unitLo());
    wc->Store(row, bytes);
    save(*wc, file, output, note);
    return ExitOk;
}

} // namespace

void RegisterAdd(CLI::App& cmd, TCommandLine& line)
{
    const auto a = describe<TEditArgs>(
        cmd, line, "add a variable where \"Add variable\" would put it",
        "gdfs add FILE VAR (--hex BYTES | --from FILE) (-o OUT | --in-place) [--exact | --allow-loss]");
    addFile(cmd, a->file);
    cmd.add_option("VAR", a->target.var, "BLOCK:UNIT in hex, such as 12:0A3C (see below)")->required();
    addData(cmd, a->data);
    addOutput(cmd, a->output);
    addAllowLoss(cmd, a->output);
    addExact(cmd, a->output);
    cmd.footer(footer("  gdfs add backup.gdfs 12:0A3C --hex \"AA BB CC\" -o patched.gdfs",
                      std::string(VarRemark) + "\n\n" + LossRemark + "\n\n" + ExactRemark +
                          " An exact add puts a new record where \"Add variable\" would list it; the header's count "
                          "grows by one."));
    line.run = [a, name = cmd.get_name()] {
        // With --exact the add goes to exactAdd instead of a working copy's load and save.
        if (a->output.exact)
            return exactAdd(givenFile(a->file, name), *a->target.var, a->data, a->output);
        return addCommand(givenFile(a->file, name), *a->target.var, a->data, a->output);
    };
}
