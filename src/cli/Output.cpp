/*
 * Holds the one stdout buffer every command writes through, plus small text helpers, note output
 * and error reporting. emit appends to a process-wide string and flushes it once it reaches a
 * megabyte. FlushStdout writes it and remembers the first failure, so later output is dropped and
 * the reason can be read back. printNote and reportError flush stdout before writing to stderr so
 * that both streams keep their order; printNote instead appends to the current thread's innermost
 * TNoteCapture when one exists.
 */
#include "Output.h"

#include "Args.h"
#include "Commands.h"
#include "Platform.h"

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

namespace {

// stdout through one big buffer: a listing of a million lines must not pay
// for a write or a flush per line.
std::string g_out;
// Once a write fails this stays true, and every later flush drops its text; g_outReason keeps the
// first failure's reason.
bool g_outFailed = false;
std::string g_outReason;
bool g_jsonWritten = false;

} // namespace

namespace cli {

void emit(std::string_view s)
{
    g_out.append(s);
    // 1 << 20 is 1,048,576 bytes, reached or passed.
    if (g_out.size() >= (std::size_t{1} << 20))
        FlushStdout();
}

void emitIfLarge(std::string& text)
{
    if (text.size() > (std::size_t{1} << 20)) {
        emit(text);
        text.clear();
    }
}

void appendUtf8(std::string& s, char32_t c)
{
    // Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void padTo(std::string& s, std::size_t lineStart, std::size_t column)
{
    // s.size() - lineStart is the current line's width; a line already at or past `column` is left
    // as it is.
    if (s.size() - lineStart < column)
        s.append(column - (s.size() - lineStart), ' ');
}

std::string jsonText(const std::string& s)
{
    // With the replace handler, invalid UTF-8 becomes U+FFFD in the output instead of throwing.
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

int32_t unitOf(const TVariableRecord& r)
{
    // Example: UnitHi 0x0A and UnitLo 0x3C give 0x0A3C.
    return r.UnitHi << 8 | r.UnitLo;
}

std::string varOf(const TVariableRecord& r)
{
    return VarText(r.Block, unitOf(r));
}

std::string commandWord(const std::string& path)
{
    if (path.find_first_of(" \t") == std::string::npos)
        return path;
    return "\"" + path + "\"";
}

namespace {
thread_local TNoteCapture* t_capture = nullptr;
}

// Each capture saves the one before it and puts itself in its place, and the destructor restores
// it, so captures nest like a stack.
TNoteCapture::TNoteCapture() : outer_(std::exchange(t_capture, this)) {}

TNoteCapture::~TNoteCapture()
{
    t_capture = outer_;
}

void printNote(const std::string& text)
{
    if (t_capture) {
        t_capture->text_ += "gdfs: note: " + text + "\n";
        return;
    }
    // Flushing first puts the note after the stdout text written before it.
    FlushStdout();
    std::string ignored; // nowhere left to report a failing stderr
    os::Write(os::TStream::Err, "gdfs: note: " + text + "\n", ignored);
}

void markJsonWritten()
{
    g_jsonWritten = true;
}

void clearJsonWritten()
{
    g_jsonWritten = false;
}

int reportError(const std::string& message, bool asJson, const std::string* file)
{
    // A document already written by the command stands for this error, so only the stderr line
    // follows.
    if (asJson && !g_jsonWritten) {
        json doc = json::object();
        if (file)
            doc["file"] = *file;
        doc["error"] = message;
        emit(doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    }
    FlushStdout();
    std::string ignored; // nowhere left to report a failing stderr
    os::Write(os::TStream::Err, "gdfs: " + message + "\n", ignored);
    return ExitError;
}

} // namespace cli

bool FlushStdout(std::string* reason)
{
    if (!g_out.empty() && !g_outFailed && !os::Write(os::TStream::Out, g_out, g_outReason))
        g_outFailed = true;
    g_out.clear();
    if (g_outFailed && reason)
        *reason = g_outReason;
    return !g_outFailed;
}
