// gdfs: list, check, compare and patch GDFS backups from a shell, with the
// same rules as the Tavilon window.
#include "Apply.h"
#include "Commands.h"
#include "Manifest.h"
#include "Output.h"
#include "Platform.h"
#include "Recovery.h"
#include "SavePolicy.h"
#include "VariableTable.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#ifndef GDFS_VERSION
#error "GDFS_VERSION comes from the build"
#endif

namespace {

const char* const VarRemark =
    "VAR is BLOCK:UNIT in hexadecimal, an optional 0x on either side, any case: 1A:9E3F, 0x1a:0x9e3f. The unit is "
    "the whole unit number: 1:ABC is block 0x01, unit 0x0ABC (the window's Unit box would take ABC as 0xAB0C). It "
    "names the variable the window lists: the first record with that block and unit.";

const char* const Commands =
    "list, dump, check, diff, set, add, remove, normalize, export, import, apply or recover";

const std::map<std::string, std::string> Usages = {
    {"", "usage: gdfs COMMAND ARGS...  (commands: list dump check diff set add remove normalize export import "
         "apply recover; gdfs --help)"},
    {"list", "usage: gdfs list FILE [--block B] [--all] [--json] | gdfs list FILE [--block B] --keys|--blocks"},
    {"dump", "usage: gdfs dump FILE (VAR | --record N) [--raw [-o OUT]]"},
    {"check", "usage: gdfs check FILE... [--all] [--json]"},
    {"diff", "usage: gdfs diff A B [--all] [--json | --patch [-o PATCH]]"},
    {"set", "usage: gdfs set FILE (VAR | --record N) (--hex BYTES | --from FILE) (-o OUT | --in-place) "
            "[--allow-loss]"},
    {"add", "usage: gdfs add FILE VAR (--hex BYTES | --from FILE) (-o OUT | --in-place) [--allow-loss]"},
    {"remove", "usage: gdfs remove FILE (VAR | --record N) (-o OUT | --in-place) [--allow-loss]"},
    {"normalize", "usage: gdfs normalize FILE (-o OUT | --in-place)"},
    {"export", "usage: gdfs export FILE DIR"},
    {"import", "usage: gdfs import DIR -o OUT"},
    {"apply", "usage: gdfs apply PATCH FILE... (-o DIR | --in-place | --check) [-R] [--json] [--allow-loss]"},
    {"recover", "usage: gdfs recover FILE [--copy COPY] [--discard] [--force] | gdfs recover --list [FOLDER...]"},
};

// Help columns: names in the first 24, descriptions in the rest of 80.
constexpr std::size_t HelpColumn = 24;
constexpr std::size_t HelpWidth = 80;

// CLI11's help without its parser's words (TEXT, REQUIRED): a value's name
// where it has one, "..." after a positional that takes many.
class THelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* opt) const override
    {
        if (opt->get_type_size() == 0)
            return {};
        if (opt->get_positional())
            return opt->get_expected_max() > 1 ? "..." : "";
        return " " + opt->get_type_name();
    }
};

// Paragraphs filled to HelpWidth; lines that begin with two spaces (examples)
// are kept as they are.
std::string wrap(const std::string& text)
{
    std::string out, line;
    auto endLine = [&] {
        out += line + "\n";
        line.clear();
    };
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string para = text.substr(at, end - at);
        at = end + 1;
        if (para.rfind("  ", 0) == 0 || para.empty()) {
            out += para + "\n";
            continue;
        }
        for (std::size_t w = 0; w < para.size();) {
            std::size_t e = para.find(' ', w);
            if (e == std::string::npos)
                e = para.size();
            const std::string word = para.substr(w, e - w);
            w = e + 1;
            if (!line.empty() && line.size() + 1 + word.size() > HelpWidth)
                endLine();
            line += (line.empty() ? "" : " ") + word;
        }
        endLine();
    }
    out.pop_back();
    return out;
}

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

bool g_wantsJson = false;

// Help and version go to stdout through CLI11: a failed write is an error too.
int exitAfterHelp(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return cli::reportError("Cannot write standard output. " + std::string(std::strerror(errno)), false);
    return status;
}

int fail(const std::string& message)
{
    return cli::reportError(message, g_wantsJson);
}

void addFile(CLI::App* cmd, std::string& file)
{
    cmd->add_option("FILE", file, "the backup (- for standard input)")->required();
}

void addTarget(CLI::App* cmd, TTarget& t, const char* recordHelp)
{
    cmd->add_option("VAR", t.var, "BLOCK:UNIT in hex, such as 1A:9E3F (see below)");
    cmd->add_option("--record", t.record, recordHelp)->type_name("N");
}

void addData(CLI::App* cmd, TDataSource& d)
{
    cmd->add_option("--hex", d.hex, "the bytes as hex pairs, spaces optional: \"AA BB CC\"")->type_name("BYTES");
    cmd->add_option("--from", d.from, "the bytes from a file (- for standard input)")->type_name("FILE");
}

void addOutput(CLI::App* cmd, TOutput& o)
{
    cmd->add_option("-o,--output", o.out, "write the result to OUT (- for standard output)")->type_name("OUT");
    cmd->add_flag("--in-place", o.inPlace, "replace FILE itself, safely (see gdfs recover)");
}

void addAllowLoss(CLI::App* cmd, TOutput& o)
{
    cmd->add_flag("--allow-loss", o.allowLoss, "save even if that loses what the edit does not touch");
}

// The text after a command's options: its examples, then any remarks.
std::string footer(const char* examples, const std::string& remarks = {})
{
    return "\nExample:\n" + std::string(examples) + (remarks.empty() ? "" : "\n\n" + wrap(remarks));
}

const char* const LossRemark =
    "An edit whose save would lose what it does not touch (a duplicate with bytes of its own, the part of an "
    "over-long record past 8192, records past the header's count, bytes after the last record) is refused with exit "
    "status 2; gdfs check FILE shows why, --allow-loss saves anyway. Empty variables are left out, as the window "
    "does, with a note.";

// A word of the command line that looks like an option but is none of the
// command's: most likely a file name that begins with "-".
std::string unknownDashWord(const CLI::App* cmd, const std::vector<std::string>& args)
{
    bool afterCommand = cmd == nullptr;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--")
            return {};
        if (cmd && !afterCommand) {
            afterCommand = a == cmd->get_name();
            continue;
        }
        if (a.size() < 2 || a[0] != '-')
            continue;
        const std::string name = a.substr(0, a.find('='));
        bool known = name == "-h" || name == "--help" || (!cmd && name == "--version");
        if (cmd)
            for (const CLI::Option* opt : cmd->get_options())
                known = known || opt->check_name(name);
        if (!known)
            return a;
    }
    return {};
}

// --json and --all are other forms of the report, which --patch replaces.
int diffPatch(const std::string& a, const std::string& b, bool otherReport, bool asPatch,
              const std::optional<std::string>& out)
{
    if (!asPatch)
        throw UsageError("-o PATCH goes with --patch");
    if (otherReport)
        throw UsageError("--patch writes a patch instead of the report: give it without --json and --all");
    return DiffPatchCommand(a, b, out);
}

// /? and -? ask for help, as Windows programs take them; words after -- are
// left alone.
std::vector<std::string> helpWordsTranslated(std::vector<std::string> args)
{
    for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i)
        if (args[i] == "/?" || args[i] == "-?")
            args[i] = "--help";
    return args;
}

// A FILE argument with * or ? that cmd left to us (os::MatchingFiles).
std::vector<std::string> matching(const std::string& name)
{
    std::vector<std::string> files = os::MatchingFiles(name);
    if (files.empty())
        throw std::runtime_error("no file matches \"" + name + "\"");
    return files;
}

std::string oneMatching(const std::string& name, const std::string& command)
{
    const std::vector<std::string> files = matching(name);
    if (files.size() > 1) {
        std::string some;
        for (std::size_t i = 0; i < files.size() && i < 3; ++i)
            some += (i ? ", \"" : "\"") + files[i] + "\"";
        throw std::runtime_error("\"" + name + "\" matches " + std::to_string(files.size()) + " files (" + some +
                                 (files.size() > 3 ? ", ..." : "") + "); gdfs " + command + " takes one");
    }
    return files.front();
}

// Ends every help page of the Windows build, where the window does not run.
const char* const WindowOnWindows =
    "\"The window\" is Tavilon, the desktop program for Linux; gdfs.exe reads and saves backups exactly as it does.";

// What a double-click on gdfs.exe shows: what it is, and how to run it where
// its output stays on the screen.
std::string consoleIntro()
{
    std::string folder = os::ProgramFolder();
    if (folder.empty())
        folder = "the folder that holds gdfs.exe";
    return wrap("gdfs " GDFS_VERSION " - Tavilon's command-line tool for GDFS backups: it lists, checks, compares "
                "and patches them.\n\n"
                "It runs from a command prompt, not by a double-click. To open one here, type cmd in the address "
                "bar of this folder's Explorer window and press Enter; or open Command Prompt and type:\n"
                "  cd /d \"" + folder + "\"\n"
                "Then, for example:\n"
                "  gdfs.exe /?                  the commands and how to use them\n"
                "  gdfs.exe list site-a.gdfs    the variables in the backup site-a.gdfs\n"
                "(In PowerShell: cd to the folder without /d, and type .\\gdfs.exe for gdfs.exe.)") +
           "\n";
}

bool g_usageError = false;

int run(const std::vector<std::string>& args)
{
    std::vector<const char*> argp;
    for (const std::string& a : args)
        argp.push_back(a.c_str());
    SetInterruptReporter([](const std::string& line) { printError("gdfs: " + line + "\n"); });
    KeepFolderListings();

    CLI::App app(wrap("Lists, checks, compares and patches GDFS backup files with the same rules as the Tavilon "
                      "window: it lists the first record of each block and unit, adds where \"Add variable\" adds, "
                      "and saves in list order leaving empty variables out.\n\n" +
                      std::string(VarRemark)) +
                     "\n",
                 "gdfs");
    app.formatter(std::make_shared<THelpFormatter>());
    app.get_formatter()->column_width(HelpColumn);
    // The same options everywhere: on Windows CLI11 would read /path as an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "gdfs " GDFS_VERSION);
    app.require_subcommand(1);
    app.footer(wrap("\nA FILE given as - is standard input; -o - writes to standard output.\n\nExit status: 0 success; 1 check found "
                    "changes a save would make, or diff found differences; 2 error.\n"
                    "Run gdfs COMMAND --help for each command's options and an example."));

    std::string file, fileB, dir;
    std::vector<std::string> files;
    bool all = false, asJson = false, raw = false;
    TListShape listShape;
    TTarget target;
    TDataSource data;
    TOutput output;
    std::optional<std::string> dumpOut;
    std::string importOut;

    auto* list = app.add_subcommand("list", "one line per listed variable, or JSON");
    addFile(list, file);
    list->add_flag("--all", all, "also the records the window drops");
    list->add_flag("--json", asJson, "one JSON document (fields in man gdfs)");
    list->add_option("--block", listShape.onlyBlocks, "only the variables of block B (such as 1A); repeatable")
        ->type_name("B")
        ->take_all()
        ->allow_extra_args(false);
    list->add_flag("--keys", listShape.keys, "only the names: per block, its count and units");
    list->add_flag("--blocks", listShape.blocks, "only the blocks: per block, its count");
    list->footer(footer("  gdfs list examples/example.gdfs\n  gdfs list --block 1A examples/example.gdfs\n"
                        "  gdfs list --all --json backup.gdfs > vars.json"));

    auto* dump = app.add_subcommand("dump", "a variable's bytes as the hex view shows them");
    addFile(dump, file);
    addTarget(dump, target, "a record by its index (from 0), dropped ones too");
    dump->add_flag("--raw", raw, "the bare bytes instead of the hex view's text");
    dump->add_option("-o,--output", dumpOut, "with --raw: write the bytes to OUT (- for stdout)")->type_name("OUT");
    dump->footer(footer("  gdfs dump examples/example.gdfs 1A:9E3F\n  gdfs dump backup.gdfs --record 7 --raw -o "
                        "var.bin",
                        VarRemark));

    auto* check = app.add_subcommand("check", "whether a save would give back the same file");
    check->add_option("FILE", files, "the backups, one after the other")->required();
    check->add_flag("--all", all, "every finding, not only the first 100");
    check->add_flag("--json", asJson, "one line of JSON per file (fields in man gdfs)");
    check->footer(footer("  gdfs check backup.gdfs > /dev/null; [ $? -eq 1 ] && echo \"a save changes it\"",
                         "Exit status: 0 the file round-trips; 1 it loads but a save would change it; 2 damaged or "
                         "unreadable. For many files, the worst of them."));

    auto* diff = app.add_subcommand("diff", "compare two backups variable by variable");
    diff->add_option("A", file, "the first backup (- for standard input)")->required();
    diff->add_option("B", fileB, "the second backup")->required();
    diff->add_flag("--all", all, "record by record in file order, as the bytes lie");
    diff->add_flag("--json", asJson, "one JSON document (fields in man gdfs)");
    bool asPatch = false;
    std::optional<std::string> patchOut;
    diff->add_flag("--patch", asPatch, "write the patch from A to B instead (see gdfs apply)");
    diff->add_option("-o,--output", patchOut, "with --patch: write the patch to PATCH instead of stdout")
        ->type_name("PATCH");
    diff->footer(footer("  gdfs diff before.gdfs after.gdfs\n  gdfs diff --patch before.gdfs after.gdfs -o change.json",
                        "When the listed variables agree but the files do not (dropped duplicates, over-long "
                        "tails, bytes after the last record, the header's count), one line says so. Exit status: "
                        "0 same; 1 different; 2 error."));

    auto* set = app.add_subcommand("set", "replace a variable's bytes");
    addFile(set, file);
    addTarget(set, target, "a listed record by its index in the file (from 0)");
    addData(set, data);
    addOutput(set, output);
    addAllowLoss(set, output);
    set->footer(footer("  gdfs set backup.gdfs 1A:9E3F --hex \"01 02 03\" -o patched.gdfs\n"
                       "  gdfs set backup.gdfs 1A:9E3F --from value.bin --in-place",
                       std::string(VarRemark) +
                           " A duplicate the window drops cannot be set: a save leaves it out.\n\n" + LossRemark));

    auto* add = app.add_subcommand("add", "add a variable where \"Add variable\" would put it");
    addFile(add, file);
    add->add_option("VAR", target.var, "BLOCK:UNIT in hex, such as 12:0A3C (see below)")->required();
    addData(add, data);
    addOutput(add, output);
    addAllowLoss(add, output);
    add->footer(footer("  gdfs add backup.gdfs 12:0A3C --hex \"AA BB CC\" -o patched.gdfs",
                       std::string(VarRemark) + "\n\n" + LossRemark));

    auto* remove = app.add_subcommand("remove", "leave a variable out");
    addFile(remove, file);
    addTarget(remove, target, "a record by its index (from 0), dropped ones too");
    addOutput(remove, output);
    addAllowLoss(remove, output);
    remove->footer(footer("  gdfs remove backup.gdfs 1A:9E3F -o smaller.gdfs",
                          std::string(VarRemark) +
                              " --record N may name a duplicate the window drops: that record is left out.\n\n" +
                              LossRemark));

    auto* normalize = app.add_subcommand("normalize", "write exactly what the window's save writes");
    addFile(normalize, file);
    addOutput(normalize, output);
    normalize->footer(footer("  gdfs normalize backup.gdfs -o clean.gdfs",
                             "Leaves out what a load and a save leave out (gdfs check FILE lists it) and says "
                             "so in one line on standard error."));

    auto* exp = app.add_subcommand("export", "write each variable to a file, with a manifest");
    addFile(exp, file);
    exp->add_option("DIR", dir, "a new or empty folder for manifest.json and the files")->required();
    exp->footer(footer("  gdfs export backup.gdfs backup-vars",
                       "Each listed variable goes to DIR/BB-UUUU.bin (block and unit in hex)."));

    auto* imp = app.add_subcommand("import", "build a backup from a folder written by export");
    imp->add_option("DIR", dir, "a folder written by gdfs export")->required();
    imp->add_option("-o,--output", importOut, "the backup to write (- for standard output)")
        ->required()
        ->type_name("OUT")
        ->group("Required");
    imp->footer(footer("  gdfs import backup-vars -o rebuilt.gdfs",
                       "The variables come in manifest order; empty ones are left out, with a note."));

    TApplyOptions applyOpts;
    auto* apply = app.add_subcommand("apply", "make a patch's changes in every backup it matches");
    apply->add_option("PATCH", applyOpts.patch, "the patch gdfs diff --patch wrote (- for standard input)")
        ->required();
    apply->add_option("FILE", applyOpts.files, "the backups to change")
        ->required();
    apply->add_option("-o,--output", applyOpts.output.out,
                      "write each result as DIR/<name of FILE>")
        ->type_name("DIR");
    apply->add_flag("--in-place", applyOpts.output.inPlace, "replace each FILE itself, safely");
    apply->add_flag("--check", applyOpts.check, "only say which files match; write nothing");
    apply->add_flag("-R,--reverse", applyOpts.reverse, "undo the patch: apply it from new to old");
    addAllowLoss(apply, applyOpts.output);
    apply->add_flag("--json", applyOpts.asJson,
                    "one line of JSON per file (fields in man gdfs)");
    apply->footer(footer("  gdfs apply change.json fleet/*.gdfs --check\n"
                         "  gdfs apply change.json fleet/*.gdfs -o patched\n"
                         "  gdfs apply -R change.json fleet/west.gdfs --in-place",
                         "A FILE is changed only when each changed or removed variable holds exactly the patch's "
                         "old bytes and each added one is not there yet; then all its changes are written at once. "
                         "A FILE that holds the new bytes already is left alone, and any other is left alone with "
                         "each variable that differs named. Exit status: 0 every FILE applied or already applied; 1 "
                         "some FILE did not match; 2 error (a bad patch, a damaged backup, a failed write)."));

    std::vector<std::string> recoverPaths;
    bool recoverList = false, recoverDiscard = false, recoverForce = false;
    std::optional<std::string> recoverCopy;
    auto* rec = app.add_subcommand("recover", "put back what a killed save was replacing");
    rec->add_option("FILE", recoverPaths, "the file (with --list: folders to look in)");
    rec->add_flag("--list", recoverList, "list what stopped saves and exports left");
    rec->add_option("--copy", recoverCopy, "which copy, when there are several")->type_name("COPY");
    rec->add_flag("--discard", recoverDiscard, "keep FILE as it is; remove the copy");
    rec->add_flag("--force", recoverForce,
                  "put back (or discard) even when FILE changed since the interrupted save (or is damaged)");
    rec->footer(footer("  gdfs recover backup.gdfs\n  gdfs recover --list",
                "A save never leaves a half-written file, and Ctrl-C, SIGTERM or SIGHUP wait until it is done or "
                "undone. A file that cannot be replaced by a new one (another user's, one with a second hard link, one in "
                "a folder you cannot write) is rewritten in place; a flushed copy of the bytes about to change is kept "
                "first, beside it or in $XDG_STATE_HOME/tavilon (~/.local/state/tavilon), and removed once the new "
                "contents are on disk. If the program is killed in between, every gdfs command that touches the "
                "file, by any of its names, says so until this puts the copy back. It takes the file's save lock "
                "first, so it waits for (and then refuses beside) a save that is still running, and without --force "
                "it refuses when the file changed since the interrupted save (a later save, another program, a "
                "different file at that path). --discard refuses, without --force, while the file does not read as "
                "a whole backup: the copy may be the only good one. --list names each pending copy with its date, "
                "size and whether the file now reads whole (in that state folder and the folders given, by default "
                "the current one), notes that are not yours (left alone), and temporary files and unfinished exports "
                "that the next save or export removes.\n\nExit status: 0 done (--list: nothing pending); 1 "
                "--list found something; 2 error."));

    const std::vector<CLI::App*> commands = {list, dump, check, diff, set, add, remove, normalize, exp, imp, apply, rec};
    if (os::IsWindows()) {
        for (CLI::App* page : commands)
            page->footer(page->get_footer() + "\n\n" + wrap(WindowOnWindows));
        app.footer(app.get_footer() + "\n\n" + wrap(WindowOnWindows));
    }

    for (const std::string& a : args)
        g_wantsJson = g_wantsJson || a == "--json";
    std::string command;
    try {
        // CLI11 would only say that a command is required.
        if (args.size() < 2)
            throw UsageError(std::string("name a command: ") + Commands);
        if (args.size() > 1 && args[1][0] != '-' && Usages.count(args[1]) == 0)
            throw UsageError("\"" + args[1] + "\" is not a command: expected " + Commands);
        if (const std::string word = unknownDashWord(nullptr, args); !word.empty() && args[1] == word)
            throw UsageError("\"" + word + "\" is not an option of gdfs: expected a command (" + Commands +
                             "), --help or --version");
        try {
            app.parse(static_cast<int>(argp.size()), argp.data());
        } catch (const CLI::CallForHelp& e) {
            return exitAfterHelp(app.exit(e));
        } catch (const CLI::CallForVersion& e) {
            return exitAfterHelp(app.exit(e));
        } catch (const CLI::ParseError& e) {
            const CLI::App* sub = nullptr;
            for (const CLI::App* s : commands)
                if (s->parsed())
                    sub = s;
            if (sub)
                command = sub->get_name();
            if (const std::string word = unknownDashWord(sub, args); sub && !word.empty())
                throw UsageError("\"" + word + "\" is not an option of gdfs " + command +
                                 "; if it is a file name, put -- before it: gdfs " + command + " -- " + word);
            throw UsageError(e.what());
        }
        command = app.get_subcommands().front()->get_name();
        if (check->parsed()) {
            std::vector<std::string> named;
            for (const std::string& f : files)
                for (std::string& m : matching(f))
                    named.push_back(std::move(m));
            files = std::move(named);
        } else if (!file.empty()) {
            file = oneMatching(file, command);
            if (diff->parsed())
                fileB = oneMatching(fileB, command);
        }

        int status = ExitOk;
        if (list->parsed()) {
            listShape.all = all;
            listShape.json = asJson;
            status = ListCommand(file, listShape);
        } else if (dump->parsed())
            status = DumpCommand(file, target, raw, dumpOut);
        else if (check->parsed())
            status = CheckCommand(files, all, asJson);
        else if (diff->parsed())
            status = asPatch || patchOut ? diffPatch(file, fileB, asJson || all, asPatch, patchOut)
                                         : DiffCommand(file, fileB, all, asJson);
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
        else if (rec->parsed())
            status = RecoverCommand(recoverPaths, recoverList, recoverCopy, recoverDiscard, recoverForce);
        if (std::string reason; !FlushStdout(&reason))
            return fail("Cannot write standard output. " + reason);
        return status;
    } catch (const UsageError& e) {
        g_usageError = true;
        const int status = fail(e.what());
        printUsage(command);
        return status;
    } catch (const std::bad_alloc&) {
        return fail("Out of memory");
    } catch (const std::exception& e) {
        const int status = fail(e.what());
        // A signal that stopped a save takes effect once that has been said.
        os::RaiseDeferredInterrupt();
        return status;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args = helpWordsTranslated(os::Arguments(argc, argv));
    if (!os::ConsoleOfItsOwn())
        return run(args);
    // Double-clicked: the console closes as soon as gdfs ends, so what it
    // says waits for a key. With no command, it says what it is.
    int status = ExitOk;
    std::string text = consoleIntro();
    if (args.size() > 1) {
        status = run(args);
        if (status != ExitError)
            return status;
        text = g_usageError ? "\n" + text : std::string();
    }
    std::string ignored;
    os::Write(os::TStream::Out, text + "\nPress any key to close this window.\n", ignored);
    os::WaitForKey();
    return status;
}
