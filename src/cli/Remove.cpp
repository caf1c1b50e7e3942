// gdfs remove: leave a variable out.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "ExactCommands.h"
#include "Loss.h"

using namespace cli;

namespace {

// Order matters. The target and output are checked before anything is opened. The save lock is
// taken before loading and held until return, so the load, the change and the save all happen
// under it. A damaged file is refused before any edit.
int removeCommand(const std::string& file, const TTarget& target, const TOutput& output)
{
    checkTarget(target, false);
    checkOutput(output, file);
    const TSaveLock lock = lockForEdit(file, output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    // A dropped duplicate named by --record has no row: a save leaves it out
    // anyway, and naming it says that is meant.
    const TResolved r = resolve(*wc, file, target, false);
    // The loss check is made on the targeted record before it is taken out of the table. Its note
    // travels with the save.
    const std::string note = GuardSaveLoss(file, FindSaveLoss(*wc, std::span(&r.record, 1)), output.allowLoss);
    // A negative row is a dropped duplicate named by --record. Nothing is removed from the table,
    // yet the save still runs and leaves that record out.
    if (r.row >= 0)
        wc->Remove(r.row);
    save(*wc, file, output, note);
    return ExitOk;
}

} // namespace

void RegisterRemove(CLI::App& cmd, TCommandLine& line)
{
    const auto a = describe<TEditArgs>(cmd, line, "leave a variable out",
                                       "gdfs remove FILE (VAR | --record N) (-o OUT | --in-place) [--exact | --allow-loss]");
    addFile(cmd, a->file);
    addTarget(cmd, a->target, "a record by its index (from 0), dropped ones too");
    addOutput(cmd, a->output);
    addAllowLoss(cmd, a->output);
    addExact(cmd, a->output);
    cmd.footer(footer("  gdfs remove backup.gdfs 1A:9E3F -o smaller.gdfs",
                      std::string(VarRemark) +
                          " --record N may name a duplicate the window drops: that record is left out.\n\n" +
                          LossRemark + "\n\n" + ExactRemark +
                          " An exact remove of VAR removes every record of its block and unit (duplicates and "
                          "records past the header's count too), so that no hidden one becomes the listed one, and "
                          "says how many; --record N removes that record alone. The header's count falls by the "
                          "counted records removed."));
    // --exact is routed to exactRemove; everything else takes the table path. The command's name
    // is captured at registration and passed to givenFile with the file argument.
    line.run = [a, name = cmd.get_name()] {
        if (a->output.exact)
            return exactRemove(givenFile(a->file, name), a->target, a->output);
        return removeCommand(givenFile(a->file, name), a->target, a->output);
    };
}
