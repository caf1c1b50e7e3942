// gdfs set: replace a variable's bytes.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "ExactCommands.h"
#include "Loss.h"

using namespace cli;

namespace {

int setCommand(const std::string& file, const TTarget& target, const TDataSource& data, const TOutput& output)
{
    checkTarget(target, false);
    const std::vector<uint8_t> bytes = readEditData(file, data, output);
    const TSaveLock lock = lockForEdit(file, output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    const TResolved r = resolve(*wc, file, target, true);
    const std::string note = GuardSaveLoss(file, FindSaveLoss(*wc, std::span(&r.record, 1)), output.allowLoss);
    wc->Store(r.row, bytes);
    save(*wc, file, output, note);
    return ExitOk;
}

} // namespace

void RegisterSet(CLI::App& cmd, TCommandLine& line)
{
    const auto a = describe<TEditArgs>(
        cmd, line, "replace a variable's bytes",
        "gdfs set FILE (VAR | --record N) (--hex BYTES | --from FILE) (-o OUT | --in-place) [--exact | --allow-loss]");
    addFile(cmd, a->file);
    addTarget(cmd, a->target, "a listed record by its index in the file (from 0)");
    addData(cmd, a->data);
    addOutput(cmd, a->output);
    addAllowLoss(cmd, a->output);
    addExact(cmd, a->output);
    cmd.footer(footer("  gdfs set backup.gdfs 1A:9E3F --hex \"01 02 03\" -o patched.gdfs\n"
                      "  gdfs set backup.gdfs 1A:9E3F --from value.bin --in-place",
                      std::string(VarRemark) +
                          " A duplicate the window drops cannot be set: a save leaves it out. With --exact, --record N "
                          "may name any counted record, a duplicate too.\n\n" + LossRemark + "\n\n" + ExactRemark));
    line.run = [a, name = cmd.get_name()] {
        if (a->output.exact)
            return exactSet(givenFile(a->file, name), a->target, a->data, a->output);
        return setCommand(givenFile(a->file, name), a->target, a->data, a->output);
    };
}
