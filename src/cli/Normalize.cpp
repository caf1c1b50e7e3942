// gdfs normalize: write exactly what the window saves after loading FILE.
#include "CommandLine.h"
#include "CommandSupport.h"
#include "Loss.h"

#include <algorithm>

using namespace cli;

namespace {

// `tree`: the -o DIR that `output` lies in, made only once the file is known good.
int normalizeOne(const std::string& file, const TOutput& output, const std::string* tree = nullptr)
{
    // Held until the function returns, so the load, the checks and the save all happen under it.
    const TSaveLock lock = lockForEdit(file, output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    const std::string note = GuardSaveLoss(file, FindSaveLoss(*wc), true);
    // Folders are made only after the damage and loss checks pass, so a refused FILE leaves no
    // empty folders.
    if (tree)
        makeTreeFolders(*tree, *output.out);
    save(*wc, file, output, note);
    return ExitOk;
}

int normalizeCommand(const std::vector<std::string>& files, const TOutput& output)
{
    // Every FILE's output is checked before any FILE is loaded.
    for (const std::string& file : files)
        checkOutput(output, file);
    // With one FILE, -o is the output path itself, not a folder, and no error is caught here.
    if (files.size() == 1)
        return normalizeOne(files.front(), output);
    std::vector<const std::string*> inputs;
    for (const std::string& file : files)
        inputs.push_back(&file);
    checkOneStdin(inputs);
    // Several FILEs: -o names a folder, which gets their tree.
    const std::vector<std::string> outputs = output.out ? treeOutputs(*output.out, files) : files;
    int worst = ExitOk;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Each FILE gets its own copy of the output settings, so its path can be put in without
        // changing the shared one.
        TOutput one = output;
        if (output.out)
            one.out = outputs[i];
        // A failing FILE becomes a status instead of ending the loop; worst keeps the highest,
        // e.g. 0, 2, 0 gives 2.
        const int status = runReportingErrors(false, files[i], [&] {
            return normalizeOne(files[i], one, output.out ? &*output.out : nullptr);
        });
        worst = std::max(worst, status);
    }
    return worst;
}

} // namespace

void RegisterNormalize(CLI::App& cmd, TCommandLine& line)
{
    // Filled in by the option parser and shared with the run lambda through `a`.
    struct TArgs {
        std::vector<std::string> files;
        TOutput output;
    };
    const auto a = describe<TArgs>(cmd, line, "write exactly what the window's save writes",
                                   "gdfs normalize FILE... (-o OUT | --in-place)");
    cmd.add_option("FILE", a->files, "the backups (- for standard input)")->required();
    cmd.add_option("-o,--output", a->output.out,
                   "write to OUT (a folder for several FILEs; - for stdout)")
        ->type_name("OUT");
    cmd.add_flag("--in-place", a->output.inPlace, "replace each FILE itself, safely (see gdfs recover)");
    cmd.footer(footer("  gdfs normalize backup.gdfs -o clean.gdfs\n"
                      "  gdfs normalize backups/site-a.gdfs fleet/north.gdfs -o clean",
                      "Leaves out what a load and a save leave out (gdfs check FILE lists it) and says so in one "
                      "line on standard error. With several FILEs each result keeps its path below the folder "
                      "the FILEs share (above: clean/backups/site-a.gdfs and clean/fleet/north.gdfs), folders made as needed; "
                      "two FILEs that would land on one path are refused before anything is written. Exit status: "
                      "0 done; 2 error (for several FILEs, some FILE failed and the others were still written)."));
    // Arguments are expanded through matching first, so one argument that matches several files
    // puts the command in several-FILE mode.
    line.run = [a] {
        std::vector<std::string> named;
        for (const std::string& f : a->files)
            for (std::string& m : matching(f))
                named.push_back(std::move(m));
        return normalizeCommand(named, a->output);
    };
}
