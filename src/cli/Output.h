// What every command prints through: one buffered stdout, number and JSON
// texts, and the names a variable goes by.
#pragma once

#include "Codec.h"
#include "VariableTable.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace cli {

void emit(std::string_view s);
// Emits and empties `text` once it holds a megabyte: long reports are built
// in pieces without holding all of it.
void emitIfLarge(std::string& text);
// "0x" and at least two upper-case hex digits.
inline void appendHexText(std::string& s, uint64_t v)
{
    AppendHexNumber(s, v);
}
// One character, as UTF-8.
void appendUtf8(std::string& s, char32_t c);
void padTo(std::string& s, std::size_t lineStart, std::size_t column);
std::string jsonText(const std::string& s);
int32_t unitOf(const TVariableRecord& r);
std::string varOf(const TVariableRecord& r);
// A path as it goes into a command the user may copy from a hint: in double
// quotes when it holds a space, which both cmd and POSIX shells read back.
std::string commandWord(const std::string& path);
// One "gdfs: note: TEXT" line on stderr, after what stdout holds so far.
void printNote(const std::string& text);
// While one lives on a thread, that thread's notes gather in it instead of
// going to stderr: files worked on side by side are then reported in the
// order they were named, each with its own notes.
class TNoteCapture {
public:
    TNoteCapture();
    ~TNoteCapture();
    TNoteCapture(const TNoteCapture&) = delete;
    TNoteCapture& operator=(const TNoteCapture&) = delete;
    // The "gdfs: note: " lines gathered so far; emptied.
    std::string take() { return std::exchange(text_, {}); }

private:
    friend void printNote(const std::string& text);
    TNoteCapture* outer_;
    std::string text_;
};

// With --json every outcome is JSON on stdout. A command that has written a
// whole document saying what went wrong marks it, so that its error adds no
// second one.
void markJsonWritten();
void clearJsonWritten();
// A failure: {"file": FILE, "error": MESSAGE} on stdout when `asJson` and no
// document has said it yet (no "file" when `file` is null), then
// "gdfs: MESSAGE" on stderr. Returns ExitError.
int reportError(const std::string& message, bool asJson, const std::string* file = nullptr);

// One output line built in place: a listing of a million rows spends its time
// here, so no temporary strings per field.
class TLine {
public:
    void clear() { start_ = p_ = buf_; }
    // Everything written and not yet emitted: the lines done and this one.
    std::string_view view() const { return {buf_, static_cast<std::size_t>(p_ - buf_)}; }
    // The current line's length, the column padTo counts from.
    std::size_t size() const { return static_cast<std::size_t>(p_ - start_); }
    // Ends a piece of at most Piece characters (a line or a JSON object) and
    // starts the next; the lines go out a few thousand at a time, not one
    // emit each.
    void done()
    {
        if (p_ > buf_ + sizeof buf_ - Piece)
            flush();
        start_ = p_;
    }
    void flush()
    {
        emit(view());
        clear();
    }
    // A literal's length is known here, so its copy needs no call.
    template <std::size_t N>
    TLine& text(const char (&s)[N])
    {
        std::memcpy(p_, s, N - 1);
        p_ += N - 1;
        return *this;
    }
    TLine& text(std::string_view s)
    {
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
        return *this;
    }
    TLine& ch(char c)
    {
        *p_++ = c;
        return *this;
    }
    TLine& spaces(std::size_t n)
    {
        for (char* const end = p_ + n; p_ != end;)
            *p_++ = ' ';
        return *this;
    }
    TLine& padTo(std::size_t column) { return size() < column ? spaces(column - size()) : *this; }
    // Right-aligned in `width` columns, written in place from the right.
    TLine& dec(uint64_t v, std::size_t width = 0)
    {
        std::size_t n = 1;
        for (uint64_t tens = 10; n < 20 && v >= tens; tens *= 10)
            ++n;
        if (n < width)
            spaces(width - n);
        p_ += n;
        char* d = p_;
        // Two digits a step: half the divisions.
        static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                        "8081828384858687888990919293949596979899";
        for (; v >= 100; v /= 100) {
            d -= 2;
            std::memcpy(d, pairs + 2 * (v % 100), 2);
        }
        if (v >= 10) {
            d -= 2;
            std::memcpy(d, pairs + 2 * v, 2);
        } else {
            *--d = static_cast<char>('0' + v);
        }
        return *this;
    }
    // "0x" and at least `digits` upper-case hex digits.
    TLine& hex(uint64_t v, int digits = 2)
    {
        p_ = FormatHexNumber(p_, v, digits);
        return *this;
    }

    // The longest piece any caller writes between two done().
    static constexpr std::size_t Piece = 1024;

private:
    char buf_[64 * 1024];
    char* p_ = buf_;
    char* start_ = buf_;
};

} // namespace cli
