#include "Args.h"

#include "VariableTable.h"

#include <algorithm>

namespace {

const char HexDigits[] = "0123456789ABCDEF";

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// One side of a VAR: optional 0x, then hex digits; -1 when malformed, and
// values too large to matter are capped so "more than allowed" still shows.
int64_t hexNumber(std::string_view s)
{
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    if (s.empty())
        return -1;
    int64_t v = 0;
    for (char c : s) {
        const int d = HexDigitValue(c);
        if (d < 0)
            return -1;
        v = std::min<int64_t>(v * 16 + d, int64_t{1} << 40);
    }
    return v;
}

} // namespace

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

TVarAddress ParseVar(std::string_view text)
{
    const std::string expected =
        "expected BLOCK:UNIT in hexadecimal, such as 12:0A3C or 0x12:0x0A3C (block 00 to FF, unit 0000 to FFFF)";
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        throw UsageError(quoted(text) + " is not a variable: " + expected);
    const int64_t block = hexNumber(text.substr(0, colon));
    const int64_t unit = hexNumber(text.substr(colon + 1));
    if (block < 0 || unit < 0)
        throw UsageError(quoted(text) + " is not a variable: " + expected);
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
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && HexDigitValue(text[end]) >= 0)
            ++end;
        const std::string_view word = text.substr(i, end - i);
        if (end < text.size() && (text[end] == 'x' || text[end] == 'X') && word == "0")
            throw UsageError("--hex: " + quoted(text) +
                             " uses 0x: expected bare pairs of hex digits without 0x, such as \"AA BB CC\"");
        if (word.empty())
            throw UsageError("--hex: " + quoted(text) + " holds " + quoted(std::string(1, c)) +
                             ", which is not a hex digit: expected bytes as pairs of hex digits, such as \"AA BB CC\"");
        if (word.size() % 2 != 0)
            throw UsageError("--hex: " + quoted(word) + " in " + quoted(text) +
                             " has an odd number of digits: expected bytes as pairs of hex digits, such as \"AA BB CC\"");
        for (std::size_t k = 0; k < word.size(); k += 2)
            out.push_back(static_cast<uint8_t>(HexDigitValue(word[k]) * 16 + HexDigitValue(word[k + 1])));
        i = end;
    }
    return out;
}

void CheckDataSize(std::size_t n, const std::string& source)
{
    if (n == 0)
        throw UsageError(source + " gives no bytes: a variable holds 1 to 8192 bytes (to leave a variable out, use "
                                  "gdfs remove)");
    if (n > static_cast<std::size_t>(MaxVariableData))
        throw UsageError(source + " gives " + std::to_string(n) +
                         " bytes: a variable holds at most 8192, and nothing is cut silently");
}

std::string HexText(uint64_t value)
{
    char buf[16];
    int n = 0;
    do {
        buf[n++] = HexDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    if (n < 2)
        buf[n++] = '0';
    std::string s = "0x";
    while (n > 0)
        s += buf[--n];
    return s;
}

std::string UnitText(int32_t unit)
{
    std::string s = "0x";
    for (int shift = 12; shift >= 0; shift -= 4)
        s += HexDigits[(unit >> shift) & 0xF];
    return s;
}

std::string VarText(int32_t block, int32_t unit)
{
    std::string s = "0x";
    s += HexDigits[(block >> 4) & 0xF];
    s += HexDigits[block & 0xF];
    return s + ":" + UnitText(unit);
}
