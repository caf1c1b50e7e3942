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
    void clear() { p_ = buf_; }
    std::string_view view() const { return {buf_, static_cast<std::size_t>(p_ - buf_)}; }
    std::size_t size() const { return static_cast<std::size_t>(p_ - buf_); }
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
        std::memset(p_, ' ', n);
        p_ += n;
        return *this;
    }
    TLine& padTo(std::size_t column) { return size() < column ? spaces(column - size()) : *this; }
    TLine& dec(uint64_t v, std::size_t width = 0)
    {
        char tmp[24];
        const auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        const auto n = static_cast<std::size_t>(r.ptr - tmp);
        if (n < width)
            spaces(width - n);
        return text({tmp, n});
    }
    // "0x" and at least `digits` upper-case hex digits.
    TLine& hex(uint64_t v, int digits = 2)
    {
        p_ = FormatHexNumber(p_, v, digits);
        return *this;
    }

private:
    char buf_[256];
    char* p_ = buf_;
};

} // namespace cli
