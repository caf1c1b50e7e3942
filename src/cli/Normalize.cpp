// gdfs normalize: write exactly what the window saves after loading FILE.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Loss.h"

using namespace cli;

namespace {

int normalizeCommand(const std::string& file, const TOutput& output)
{
    checkOutput(output, file);
    const TSaveLock lock = lockForEdit(file, output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    const std::string note = GuardSaveLoss(file, FindSaveLoss(*wc), true);
    save(*wc, file, output, note);
    return ExitOk;
}

} // namespace

void RegisterNormalize(CLI::App& cmd, TCommandLine& line)
{
    const auto a = describe<TEditArgs>(cmd, line, "write exactly what the window's save writes",
                                       "gdfs normalize FILE (-o OUT | --in-place)");
    addFile(cmd, a->file);
    addOutput(cmd, a->output);
    cmd.footer(footer("  gdfs normalize backup.gdfs -o clean.gdfs",
                      "Leaves out what a load and a save leave out (gdfs check FILE lists it) and says so in one "
                      "line on standard error."));
    line.run = [a, name = cmd.get_name()] { return normalizeCommand(givenFile(a->file, name), a->output); };
}
