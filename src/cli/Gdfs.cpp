// gdfs: list, check, compare and patch GDFS backups from a shell, with the
// same rules as the Tavilon window.
#include "CommandLine.h"
#include "Commands.h"
#include "Names.h"
#include "Output.h"
#include "Platform.h"
#include "Recovery.h"
#include "SavePolicy.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#ifndef GDFS_VERSION
#error "GDFS_VERSION comes from the build"
#endif

// Each defined in its command's file.
void RegisterList(CLI::App&, cli::TCommandLine&);
void RegisterDump(CLI::App&, cli::TCommandLine&);
void RegisterGet(CLI::App&, cli::TCommandLine&);
void RegisterGrep(CLI::App&, cli::TCommandLine&);
void RegisterCheck(CLI::App&, cli::TCommandLine&);
void RegisterDiff(CLI::App&, cli::TCommandLine&);
void RegisterSet(CLI::App&, cli::TCommandLine&);
void RegisterAdd(CLI::App&, cli::TCommandLine&);
void RegisterRemove(CLI::App&, cli::TCommandLine&);
void RegisterNormalize(CLI::App&, cli::TCommandLine&);
void RegisterExport(CLI::App&, cli::TCommandLine&);
void RegisterImport(CLI::App&, cli::TCommandLine&);
void RegisterApply(CLI::App&, cli::TCommandLine&);
void RegisterRecover(CLI::App&, cli::TCommandLine&);

namespace {

using cli::TCommandLine;
using cli::wrap;

struct TCommand {
    const char* name;
    cli::TRegisterCommand add;
};

// gdfs's commands, in the order its help and its messages list them.
constexpr TCommand CommandTable[] = {
    {"list", RegisterList},
    {"dump", RegisterDump},
    {"get", RegisterGet},
    {"grep", RegisterGrep},
    {"check", RegisterCheck},
    {"diff", RegisterDiff},
    {"set", RegisterSet},
    {"add", RegisterAdd},
    {"remove", RegisterRemove},
    {"normalize", RegisterNormalize},
    {"export", RegisterExport},
    {"import", RegisterImport},
    {"apply", RegisterApply},
    {"recover", RegisterRecover},
};

// "list, dump, ... or recover"
std::string commandNames()
{
    std::string text;
    for (const TCommand& c : CommandTable)
        text += (text.empty() ? "" : &c == std::end(CommandTable) - 1 ? " or " : ", ") + std::string(c.name);
    return text;
}

// What follows "usage: ", by command; "" for gdfs itself.
std::map<std::string, std::string> g_usages;

// Help columns: names in the first 24, descriptions in the rest of 80.
constexpr std::size_t HelpColumn = 24;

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

void printError(const std::string& text)
{
    std::string ignored; // nowhere left to report a failing stderr
    os::Write(os::TStream::Err, text, ignored);
}

void printUsage(const std::string& command)
{
    const auto it = g_usages.find(command);
    printError("usage: " + (it == g_usages.end() ? g_usages.at("") : it->second) + "\n");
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

// /? and -? ask for help, as Windows programs take them; words after -- are
// left alone.
std::vector<std::string> helpWordsTranslated(std::vector<std::string> args)
{
    for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i)
        if (args[i] == "/?" || args[i] == "-?")
            args[i] = "--help";
    return args;
}

// Ends every help page of the Windows build: the window there is another program.
const char* const WindowOnWindows =
    "\"The window\" is Tavilon, tavilon.exe beside gdfs.exe; gdfs.exe reads and saves backups exactly as it does.";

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
                      std::string(cli::VarRemark)) +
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

    std::vector<CLI::App*> commands;
    std::vector<TCommandLine> lines(std::size(CommandTable));
    std::string names;
    // Every command takes a catalogue: its names stand for VARs everywhere.
    std::optional<std::string> catalogueFile;
    for (std::size_t i = 0; i < std::size(CommandTable); ++i) {
        commands.push_back(app.add_subcommand(CommandTable[i].name));
        CommandTable[i].add(*commands[i], lines[i]);
        commands[i]
            ->add_option("--names", catalogueFile, "names that stand for VARs (man 5 gdfs; or GDFS_NAMES)")
            ->type_name("NAMES");
        g_usages[CommandTable[i].name] = lines[i].usage;
        names += " " + std::string(CommandTable[i].name);
    }
    g_usages[""] = "gdfs COMMAND ARGS...  (commands:" + names + "; gdfs --help)";
    const std::string Commands = commandNames();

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
        if (args.size() > 1 && args[1][0] != '-' && g_usages.count(args[1]) == 0)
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
        const CLI::App* const chosen = app.get_subcommands().front();
        command = chosen->get_name();
        const auto at = std::find(commands.begin(), commands.end(), chosen) - commands.begin();
        cli::loadNames(catalogueFile);
        const int status = lines[static_cast<std::size_t>(at)].run();
        if (std::string reason; !FlushStdout(&reason))
            return fail("Cannot write standard output. " + reason);
        // A command of many files says a stopped save's error and goes on to
        // report the rest; the signal takes effect once all that is said.
        os::RaiseDeferredInterrupt();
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
