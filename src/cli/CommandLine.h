// How a gdfs command meets the command line: its file declares the command's
// options, help, footer and usage on its CLI11 subcommand in one registration
// function, which Gdfs.cpp's table names; and the pieces those share.
#pragma once

#include "Commands.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cli {

// What a registration leaves beside its subcommand.
struct TCommandLine {
    std::string usage;        // how it is called, after "usage: "
    std::function<int()> run; // the command, with what the parsed line gave it
};

// Declares a command on `cmd`, already named, and fills in `line`.
using TRegisterCommand = void (*)(CLI::App& cmd, TCommandLine& line);

// Gives the command its line in gdfs --help and its usage; returns the place
// for its arguments, which its run keeps.
template <typename TArgs>
std::shared_ptr<TArgs> describe(CLI::App& cmd, TCommandLine& line, const char* help, const char* usage)
{
    cmd.description(help);
    line.usage = usage;
    return std::make_shared<TArgs>();
}

// What the commands that edit FILE take: set, add, remove, normalize.
struct TEditArgs {
    std::string file;
    TTarget target;
    TDataSource data;
    TOutput output;
};

// Paragraphs filled to the help's width; lines that begin with two spaces
// (examples) are kept as they are.
std::string wrap(const std::string& text);

// The text after a command's options: its examples, then any remarks.
std::string footer(const char* examples, const std::string& remarks = {});

inline constexpr const char* VarRemark =
    "VAR is BLOCK:UNIT in hexadecimal, an optional 0x on either side, any case: 1A:9E3F, 0x1a:0x9e3f. The unit is "
    "the whole unit number: 1:ABC is block 0x01, unit 0x0ABC (the window's Unit box would take ABC as 0xAB0C). It "
    "names the variable the window lists: the first record with that block and unit. With a names catalogue "
    "(--names NAMES, or GDFS_NAMES; man 5 gdfs), a name from it stands for its VAR.";

inline constexpr const char* LossRemark =
    "An edit whose save would lose what it does not touch (a duplicate with bytes of its own, the part of an "
    "over-long record past 8192, records past the header's count, bytes after the last record) is refused with exit "
    "status 2; gdfs check FILE shows why, --allow-loss saves anyway. Empty variables are left out, as the window "
    "does, with a note.";

// The options several commands take, with the same help everywhere.
void addFile(CLI::App& cmd, std::string& file);
void addTarget(CLI::App& cmd, TTarget& t, const char* recordHelp);
void addData(CLI::App& cmd, TDataSource& d);
void addOutput(CLI::App& cmd, TOutput& o);
void addAllowLoss(CLI::App& cmd, TOutput& o);

// A FILE argument with * or ? that cmd left to us (os::MatchingFiles): all
// its matches, or the one file a command that takes one needs.
std::vector<std::string> matching(const std::string& name);
std::string oneMatching(const std::string& name, const std::string& command);
// FILE as one file; an empty one is left for the command to refuse.
std::string givenFile(const std::string& name, const std::string& command);

} // namespace cli
