// gdfs: list, check, compare and patch GDFS backups from a shell, with the
// same rules as the Tavilon window.
#include "Apply.h"
#include "Commands.h"
#include "Manifest.h"
#include "Platform.h"
#include "VariableTable.h"

#include <CLI/CLI.hpp>

#include <map>
#include <new>
#include <string>

#ifndef GDFS_VERSION
#error "GDFS_VERSION comes from the build"
#endif

namespace {

const char* const VarHelp =
    "BLOCK:UNIT in hexadecimal, an optional 0x on either side, any case: 12:0A3C, 0x12:0x0a3c. The unit is the "
    "whole unit number: 1:ABC is block 0x01, unit 0x0ABC (the window's Unit box would take ABC as 0xAB0C). It names the variable "
    "the window lists: the first record with that block and unit";
const char* const RecordHelp = "a record by its index in the file (from 0, as gdfs list --all shows)";

const std::map<std::string, std::string> Usages = {
    {"", "usage: gdfs COMMAND ARGS...  (commands: list dump check diff set add remove normalize export import "
         "apply; gdfs --help)"},
    {"list", "usage: gdfs list FILE [--all] [--json]"},
    {"dump", "usage: gdfs dump FILE (VAR | --record N) [--raw [-o OUT]]"},
    {"check", "usage: gdfs check FILE [--json]"},
    {"diff", "usage: gdfs diff A B [--json | --patch [-o PATCH]]"},
    {"set", "usage: gdfs set FILE (VAR | --record N) (--hex BYTES | --from FILE) (-o OUT | --in-place) "
            "[--allow-loss]"},
    {"add", "usage: gdfs add FILE VAR (--hex BYTES | --from FILE) (-o OUT | --in-place) [--allow-loss]"},
    {"remove", "usage: gdfs remove FILE (VAR | --record N) (-o OUT | --in-place) [--allow-loss]"},
    {"normalize", "usage: gdfs normalize FILE (-o OUT | --in-place)"},
    {"export", "usage: gdfs export FILE DIR"},
    {"import", "usage: gdfs import DIR -o OUT"},
    {"apply", "usage: gdfs apply PATCH FILE... (-o DIR | --in-place | --check) [-R] [--json] [--allow-loss]"},
};

void printError(const std::string& text)
{
    std::string ignored; // nowhere left to report a failing stderr
    os::Write(os::TStream::Err, text, ignored);
}

void printUsage(const std::string& command)
{
    const auto it = Usages.find(command);
    printError((it == Usages.end() ? Usages.at("") : it->second) + "\n");
    if (!command.empty())
        printError("(gdfs " + command + " --help shows an example)\n");
}

int fail(const std::string& message)
{
    FlushStdout();
    printError("gdfs: " + message + "\n");
    return ExitError;
}

void addTarget(CLI::App* cmd, TTarget& t, const std::string& recordNote)
{
    cmd->add_option("VAR", t.var, VarHelp);
    cmd->add_option("--record", t.record, RecordHelp + recordNote)->type_name("N");
}

void addData(CLI::App* cmd, TDataSource& d)
{
    cmd->add_option("--hex", d.hex, "the bytes as hex digit pairs, spaces optional: \"AA BB CC\"")->type_name("BYTES");
    cmd->add_option("--from", d.from, "the bytes from a file, - for standard input")->type_name("FILE");
}

void addOutput(CLI::App* cmd, TOutput& o)
{
    cmd->add_option("-o,--output", o.out, "write the result to OUT (replaced safely if it exists)")
        ->type_name("OUT");
    cmd->add_flag("--in-place", o.inPlace, "replace FILE itself, safely (a failure leaves it as it was)");
}

void addAllowLoss(CLI::App* cmd, TOutput& o)
{
    cmd->add_flag("--allow-loss", o.allowLoss,
                  "save even when the save would lose what the edit does not touch (a duplicate with bytes of its "
                  "own, an over-long record's tail, bytes after the last record); without it such an edit is "
                  "refused");
}

std::string footer(const char* examples)
{
    return std::string("\nExample:\n") + examples;
}

int diffPatch(const std::string& a, const std::string& b, bool asJson, bool asPatch,
              const std::optional<std::string>& out)
{
    if (!asPatch)
        throw UsageError("-o PATCH goes with --patch");
    if (asJson)
        throw UsageError("give either --json or --patch, not both");
    return DiffPatchCommand(a, b, out);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args = os::Arguments(argc, argv);
    std::vector<const char*> argp;
    for (const std::string& a : args)
        argp.push_back(a.c_str());

    CLI::App app("Lists, checks, compares and patches GDFS backup files with the same rules as the Tavilon "
                 "window: it lists the first record of each block and unit, adds where \"Add variable\" adds, and "
                 "saves in list order leaving empty variables out.\n\nVAR is BLOCK:UNIT in hex (12:0A3C); the unit "
                 "is the whole unit number, so 1:ABC is unit 0x0ABC.",
                 "gdfs");
    // The same options everywhere: on Windows CLI11 would read /path as an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "gdfs " GDFS_VERSION);
    app.require_subcommand(1);
    app.footer("\nExit status: 0 success; 1 check found changes a save would make / diff found differences; 2 error.\n"
               "Run gdfs COMMAND --help for each command's options and an example.");

    std::string file, fileB, dir;
    bool all = false, asJson = false, raw = false;
    TTarget target;
    TDataSource data;
    TOutput output;
    std::optional<std::string> dumpOut;
    std::string importOut;

    auto* list = app.add_subcommand("list", "one line per listed variable: block, unit, size, record, offset");
    list->add_option("FILE", file, "the backup")->required();
    list->add_flag("--all", all, "also the records the window drops, each saying which record it repeats");
    list->add_flag("--json", asJson, "one JSON document: {file, count, variables: [{block, unit, size, record, offset, listed}]}");
    list->footer(footer("  gdfs list examples/example.gdfs\n  gdfs list --all --json backup.gdfs > vars.json"));

    auto* dump = app.add_subcommand("dump", "a variable's bytes as the hex view shows them");
    dump->add_option("FILE", file, "the backup")->required();
    addTarget(dump, target, ", also a duplicate the window drops");
    dump->add_flag("--raw", raw, "the bare bytes instead of the hex view's text");
    dump->add_option("-o,--output", dumpOut, "with --raw: write the bytes to OUT instead of stdout")->type_name("OUT");
    dump->footer(footer("  gdfs dump examples/example.gdfs 12:0A3C\n  gdfs dump backup.gdfs --record 7 --raw -o var.bin"));

    auto* check = app.add_subcommand("check", "whether a load and a save give back the same file, and if not why");
    check->add_option("FILE", file, "the backup")->required();
    check->add_flag("--json", asJson, "one JSON document: {file, count, listed, findings: [{kind, record, offset, message}], error}");
    check->footer(footer("  gdfs check backup.gdfs || echo \"a save would change backup.gdfs\"") +
                  "\n\nExit status: 0 the file round-trips; 1 it loads but a save would change it; 2 damaged or "
                  "unreadable.");

    auto* diff = app.add_subcommand("diff", "compare two backups variable by variable");
    diff->add_option("A", file, "the first backup")->required();
    diff->add_option("B", fileB, "the second backup")->required();
    diff->add_flag("--json", asJson, "one JSON document: {only_a, only_b, changed, order_differs}");
    bool asPatch = false;
    std::optional<std::string> patchOut;
    diff->add_flag("--patch", asPatch,
                   "instead of the report, the patch that turns A into B (JSON, see gdfs apply and gdfs(1))");
    diff->add_option("-o,--output", patchOut, "with --patch: write the patch to PATCH instead of stdout")
        ->type_name("PATCH");
    diff->footer(footer("  gdfs diff before.gdfs after.gdfs\n  gdfs diff --patch before.gdfs after.gdfs -o change.json") +
                 "\n\nExit status: 0 same; 1 different; 2 error.");

    auto* set = app.add_subcommand("set", "replace a variable's bytes");
    set->add_option("FILE", file, "the backup")->required();
    addTarget(set, target, ", listed only: a duplicate the window drops cannot be set");
    addData(set, data);
    addOutput(set, output);
    addAllowLoss(set, output);
    set->footer(footer("  gdfs set backup.gdfs 12:0A3C --hex \"01 02 03\" -o patched.gdfs\n"
                       "  gdfs set backup.gdfs 12:0A3C --from value.bin --in-place"));

    auto* add = app.add_subcommand("add", "add a variable where the window's \"Add variable\" would put it");
    add->add_option("FILE", file, "the backup")->required();
    add->add_option("VAR", target.var, VarHelp)->required();
    addData(add, data);
    addOutput(add, output);
    addAllowLoss(add, output);
    add->footer(footer("  gdfs add backup.gdfs 12:0A3C --hex \"AA BB CC\" -o patched.gdfs"));

    auto* remove = app.add_subcommand("remove", "leave a variable out");
    remove->add_option("FILE", file, "the backup")->required();
    addTarget(remove, target, ", also a duplicate the window drops, to leave that record out");
    addOutput(remove, output);
    addAllowLoss(remove, output);
    remove->footer(footer("  gdfs remove backup.gdfs 12:0A3C -o smaller.gdfs"));

    auto* normalize = app.add_subcommand(
        "normalize", "write exactly what the window saves after loading FILE, leaving out what it drops");
    normalize->add_option("FILE", file, "the backup")->required();
    addOutput(normalize, output);
    normalize->footer(footer("  gdfs normalize backup.gdfs -o clean.gdfs"));

    auto* exp = app.add_subcommand("export", "write each listed variable to a file of its own, with a manifest");
    exp->add_option("FILE", file, "the backup")->required();
    exp->add_option("DIR", dir, "a new (or empty) folder: manifest.json and one BB-UUUU.bin per variable")
        ->required();
    exp->footer(footer("  gdfs export backup.gdfs backup-vars"));

    auto* imp = app.add_subcommand("import", "build a backup from a folder written by export, in manifest order");
    imp->add_option("DIR", dir, "the folder")->required();
    imp->add_option("-o,--output", importOut, "the backup to write")->required()->type_name("OUT");
    imp->footer(footer("  gdfs import backup-vars -o rebuilt.gdfs"));

    TApplyOptions applyOpts;
    auto* apply = app.add_subcommand("apply", "make the changes of a patch in each backup that matches it");
    apply->add_option("PATCH", applyOpts.patch, "the patch gdfs diff --patch wrote (- for standard input)")
        ->required();
    apply->add_option("FILE", applyOpts.files, "the backups; each is changed only if every change of the patch "
                                               "matches it")
        ->required();
    apply->add_option("-o,--output", applyOpts.output.out,
                      "write each result to DIR/<name of FILE> (DIR is made if missing; FILE stays as it is)")
        ->type_name("DIR");
    apply->add_flag("--in-place", applyOpts.output.inPlace, "replace each FILE itself, safely");
    apply->add_flag("--check", applyOpts.check, "only say which files match; write nothing");
    apply->add_flag("-R,--reverse", applyOpts.reverse, "undo the patch: apply it from new to old");
    addAllowLoss(apply, applyOpts.output);
    apply->add_flag("--json", applyOpts.asJson,
                    "one JSON object per file and line: {file, result, changes, output, mismatches, error, note}");
    apply->footer(footer("  gdfs apply change.json fleet/*.gdfs --check\n"
                         "  gdfs apply change.json fleet/*.gdfs -o patched\n"
                         "  gdfs apply -R change.json patched/*.gdfs --in-place") +
                  "\n\nA FILE is changed only when each changed or removed variable holds exactly the patch's old "
                  "bytes and each added one is not there yet; then all its changes are written at once. A FILE "
                  "that holds the new bytes already is left alone, and any other is left alone with each variable "
                  "that differs named.\n\nExit status: 0 every FILE applied or already applied; 1 some FILE did "
                  "not match; 2 error (a bad patch, a damaged backup, a failed write).");

    std::string command;
    try {
        // CLI11 would only say that a command is required.
        if (args.size() > 1 && args[1][0] != '-' && Usages.count(args[1]) == 0)
            throw UsageError("\"" + args[1] +
                             "\" is not a command: expected list, dump, check, diff, set, add, remove, normalize, "
                             "export, import or apply");
        try {
            app.parse(static_cast<int>(argp.size()), argp.data());
        } catch (const CLI::CallForHelp& e) {
            return app.exit(e);
        } catch (const CLI::CallForVersion& e) {
            return app.exit(e);
        } catch (const CLI::ParseError& e) {
            for (CLI::App* sub : app.get_subcommands())
                command = sub->get_name();
            if (command.empty())
                for (const auto* sub : {list, dump, check, diff, set, add, remove, normalize, exp, imp, apply})
                    if (sub->parsed())
                        command = sub->get_name();
            throw UsageError(e.what());
        }
        command = app.get_subcommands().front()->get_name();

        int status = ExitOk;
        if (list->parsed())
            status = ListCommand(file, all, asJson);
        else if (dump->parsed())
            status = DumpCommand(file, target, raw, dumpOut);
        else if (check->parsed())
            status = CheckCommand(file, asJson);
        else if (diff->parsed())
            status = asPatch || patchOut ? diffPatch(file, fileB, asJson, asPatch, patchOut)
                                         : DiffCommand(file, fileB, asJson);
        else if (set->parsed())
            status = SetCommand(file, target, data, output);
        else if (add->parsed())
            status = AddCommand(file, *target.var, data, output);
        else if (remove->parsed())
            status = RemoveCommand(file, target, output);
        else if (normalize->parsed())
            status = NormalizeCommand(file, output);
        else if (exp->parsed())
            status = ExportCommand(file, dir);
        else if (imp->parsed())
            status = ImportCommand(dir, importOut);
        else if (apply->parsed())
            status = ApplyCommand(applyOpts);
        if (std::string reason; !FlushStdout(&reason))
            return fail("Cannot write standard output. " + reason);
        return status;
    } catch (const UsageError& e) {
        const int status = fail(e.what());
        printUsage(command);
        return status;
    } catch (const std::bad_alloc&) {
        return fail("Out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
