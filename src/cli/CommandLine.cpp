/*
 * Holds the helpers every command registration shares. They fill help text to 80 columns, build
 * the examples-and-remarks footer, declare the common options with fixed help, and expand FILE
 * arguments that hold wildcards.
 */
#include "CommandLine.h"

#include "Platform.h"

#include <stdexcept>

namespace cli {

namespace {

// Help lines end at 80 columns.
constexpr std::size_t HelpWidth = 80;

} // namespace

std::string wrap(const std::string& text)
{
    // Text is taken paragraph by paragraph between newlines. Words are added to `line` greedily,
    // and each paragraph ends its last line.
    std::string out, line;
    auto endLine = [&] {
        out += line + "\n";
        line.clear();
    };
    std::size_t at = 0;
    // The `<=` makes text ending in a newline yield a final empty paragraph, and makes empty text
    // yield one empty line. The loop therefore runs at least once and pop_back has a character to
    // remove.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string para = text.substr(at, end - at);
        at = end + 1;
        // Empty lines and lines starting with two spaces (examples) are copied unwrapped.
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
            // A word that would push the line past 80 starts a new line. For example, a
            // 78-character line and a 3-character word make 82, so the line breaks. A word longer
            // than 80 is never split and stands alone.
            if (!line.empty() && line.size() + 1 + word.size() > HelpWidth)
                endLine();
            line += (line.empty() ? "" : " ") + word;
        }
        endLine();
    }
    // Drops the newline after the last line, so the result ends without one.
    out.pop_back();
    return out;
}

std::string footer(const char* examples, const std::string& remarks)
{
    // Only the remarks are wrapped; the examples keep their own layout.
    return "\nExample:\n" + std::string(examples) + (remarks.empty() ? "" : "\n\n" + wrap(remarks));
}

void addFile(CLI::App& cmd, std::string& file)
{
    cmd.add_option("FILE", file, "the backup (- for standard input)")->required();
}

void addTarget(CLI::App& cmd, TTarget& t, const char* recordHelp)
{
    cmd.add_option("VAR", t.var, "BLOCK:UNIT in hex, such as 1A:9E3F (see below)");
    cmd.add_option("--record", t.record, recordHelp)->type_name("N");
}

void addData(CLI::App& cmd, TDataSource& d)
{
    cmd.add_option("--hex", d.hex, "the bytes as hex pairs, spaces optional: \"AA BB CC\"")->type_name("BYTES");
    cmd.add_option("--from", d.from, "the bytes from a file (- for standard input)")->type_name("FILE");
}

void addOutput(CLI::App& cmd, TOutput& o)
{
    cmd.add_option("-o,--output", o.out, "write the result to OUT (- for standard output)")->type_name("OUT");
    cmd.add_flag("--in-place", o.inPlace, "replace FILE itself, safely (see gdfs recover)");
}

void addAllowLoss(CLI::App& cmd, TOutput& o)
{
    cmd.add_flag("--allow-loss", o.allowLoss, "save even if that loses what the edit does not touch");
}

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
        // Names at most the first three matches in the message.
        for (std::size_t i = 0; i < files.size() && i < 3; ++i)
            some += (i ? ", \"" : "\"") + files[i] + "\"";
        throw std::runtime_error("\"" + name + "\" matches " + std::to_string(files.size()) + " files (" + some +
                                 (files.size() > 3 ? ", ..." : "") + "); gdfs " + command + " takes one");
    }
    return files.front();
}

std::string givenFile(const std::string& name, const std::string& command)
{
    // An empty name is returned unexpanded, because matching would throw on it.
    return name.empty() ? name : oneMatching(name, command);
}

} // namespace cli
