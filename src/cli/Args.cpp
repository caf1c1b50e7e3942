/*
 * Turns command-line text into checked values: a BLOCK:UNIT variable, a block, a record index and
 * --hex bytes, and checks a data size. Each failure is a UsageError that quotes the bad text and
 * shows an example of the expected form. Limits are checked after parsing, so the message can say
 * which limit was passed.
 */
#include "Args.h"

#include "VariableTable.h"

#include <algorithm>

namespace {

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// One side of a VAR: optional 0x, then hex digits; -1 when malformed, and
// values too large to matter are capped so "more than allowed" still shows.
int64_t hexNumber(std::string_view s)
{
    // "0x1A" gives 26 and "zz" gives -1. "123456789ABCDEF0" is capped at 2^40, which still exceeds
    // FFFF, so the caller's "over" message applies.
    if (HasHexPrefix(s))
        s.remove_prefix(2);
    uint64_t v = 0;
    if (!ParseHexDigits(s, v))
        return -1;
    return static_cast<int64_t>(std::min<uint64_t>(v, uint64_t{1} << 40));
}

} // namespace

TVarAddress ParseVar(std::string_view text)
{
    const std::string expected =
        "expected BLOCK:UNIT in hexadecimal, such as 12:0A3C or 0x12:0x0A3C (block 00 to FF, unit 0000 to FFFF)";
    const auto colon = text.find(':');
    // Exactly one colon is accepted, so "12:0A:3C" is refused.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        throw UsageError(quoted(text) + " is not a variable: " + expected);
    const int64_t block = hexNumber(text.substr(0, colon));
    const int64_t unit = hexNumber(text.substr(colon + 1));
    if (block < 0 || unit < 0)
        throw UsageError(quoted(text) + " is not a variable: " + expected);
    // "12:0A3C" passes both checks as block 18 and unit 2620. "100:0" is refused for its block.
    if (block > 0xFF)
        throw UsageError(quoted(text) + " is not a variable: its block is over FF; " + expected);
    if (unit > 0xFFFF)
        throw UsageError(quoted(text) + " is not a variable: its unit is over FFFF; " + expected);
    return {static_cast<int32_t>(block), static_cast<int32_t>(unit)};
}

int32_t ParseBlock(std::string_view text)
{
    const int64_t block = hexNumber(text);
    if (block < 0 || block > 0xFF)
        throw UsageError("--block: " + quoted(text) + " is not a block: expected 00 to FF in hexadecimal, such as 1A or 0x1A");
    return static_cast<int32_t>(block);
}

int32_t ParseRecordIndex(std::string_view text)
{
    int64_t v = 0;
    // At most 10 digits keeps v within int64 before the range test. "2147483648" has 10 digits but
    // exceeds 0x7FFFFFFF and is refused.
    bool ok = !text.empty() && text.size() <= 10;
    for (char c : text) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        v = v * 10 + (c - '0');
    }
    if (!ok || v > 0x7FFFFFFF)
        throw UsageError("--record: " + quoted(text) +
                         " is not a record index: expected a whole number from 0, as gdfs list --all shows");
    return static_cast<int32_t>(v);
}

std::vector<uint8_t> ParseHexBytes(std::string_view text)
{
    std::vector<uint8_t> out;
    // The shared parser returns npos when every character was read, and otherwise the offset of
    // the first bad character.
    const std::size_t at = ::ParseHexBytes(text, out);
    if (at == std::string_view::npos)
        return out;
    // The run of digits the bad spot is in or follows.
    std::size_t from = at, end = at;
    while (from > 0 && HexDigitValue(text[from - 1]) >= 0)
        --from;
    while (end < text.size() && HexDigitValue(text[end]) >= 0)
        ++end;
    const std::string_view word = text.substr(from, end - from);
    // For "0xAA", the word before the 'x' is "0", so the message points at the 0x prefix.
    if (end < text.size() && (text[end] == 'x' || text[end] == 'X') && word == "0")
        throw UsageError("--hex: " + quoted(text) +
                         " uses 0x: expected bare pairs of hex digits without 0x, such as \"AA BB CC\"");
    // For "ABC DE", the word "ABC" has three digits and is named as the odd run.
    if (word.size() % 2 != 0)
        throw UsageError("--hex: " + quoted(word) + " in " + quoted(text) +
                         " has an odd number of digits: expected bytes as pairs of hex digits, such as \"AA BB CC\"");
    throw UsageError("--hex: " + quoted(text) + " holds " + quoted(std::string(1, text[at])) +
                     ", which is not a hex digit: expected bytes as pairs of hex digits, such as \"AA BB CC\"");
}

void CheckDataSize(std::size_t n, const std::string& source)
{
    // Zero bytes and anything over MaxVariableData are refused rather than stored or cut. For
    // example, 8193 bytes fail here.
    if (n == 0)
        throw UsageError(source + " gives no bytes: a variable holds 1 to 8192 bytes (to leave a variable out, use "
                                  "gdfs remove)");
    if (n > static_cast<std::size_t>(MaxVariableData))
        throw UsageError(source + " gives " + std::to_string(n) +
                         " bytes: a variable holds at most 8192, and nothing is cut silently");
}
