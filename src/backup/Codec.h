// The one place bytes and hex texts are read and written: the layout's
// little-endian numbers and record heads, the walk over records, and the hex
// texts the window and gdfs print and read back. Standard C++ only, no
// library to link: the window, the hex view and gdfs all include it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---- Little-endian numbers ----

inline uint16_t ReadUInt16LE(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline int32_t ReadInt32LE(const uint8_t* p)
{
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

inline void AppendInt32LE(std::vector<uint8_t>& out, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// ---- Records ----
// A little-endian 32-bit record count, then per record block, unit low byte,
// unit high byte, a 32-bit data length and the data bytes.

inline constexpr std::size_t BackupHeaderSize = 4;
inline constexpr std::size_t RecordHeadSize = 7;

// Block in bits 16..23, unit in bits 0..15: the key of a block and unit.
inline uint32_t RecordKey(const uint8_t* head)
{
    return uint32_t{head[0]} << 16 | ReadUInt16LE(head + 1);
}

inline uint16_t RecordUnit(const uint8_t* head)
{
    return ReadUInt16LE(head + 1);
}

// As stored: may be negative or exceed what a variable holds.
inline int32_t RecordLength(const uint8_t* head)
{
    return ReadInt32LE(head + 3);
}

inline void PutInt32LE(uint8_t* p, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void PutRecordHead(uint8_t* p, int32_t block, int32_t unitLo, int32_t unitHi, int32_t length)
{
    p[0] = static_cast<uint8_t>(block);
    p[1] = static_cast<uint8_t>(unitLo);
    p[2] = static_cast<uint8_t>(unitHi);
    PutInt32LE(p + 3, length);
}

inline void AppendRecordHead(std::vector<uint8_t>& out, int32_t block, int32_t unitLo, int32_t unitHi, int32_t length)
{
    out.push_back(static_cast<uint8_t>(block));
    out.push_back(static_cast<uint8_t>(unitLo));
    out.push_back(static_cast<uint8_t>(unitHi));
    AppendInt32LE(out, length);
}

// Walks whole records from offset `at`, at most `limit` of them, calling
// visit(offset, length) for each, `length` being the data length as stored
// (it may exceed MaxVariableData). Stops at the first record that does not
// fit in `bytes`. Returns where it stopped; `walked` counts the records seen.
// Whether a record whose head lies at `at` with data `length` fits in a
// file of `size` bytes (the head itself fits).
inline bool RecordFits(std::size_t size, std::size_t at, int32_t length)
{
    return length >= 0 && static_cast<std::size_t>(length) <= size - at - RecordHeadSize;
}

template <typename Visit>
std::size_t WalkRecords(std::span<const uint8_t> bytes, std::size_t at, int64_t limit, int64_t& walked, Visit&& visit)
{
    walked = 0;
    while (walked < limit && bytes.size() - at >= RecordHeadSize) {
        const int32_t length = RecordLength(bytes.data() + at);
        if (!RecordFits(bytes.size(), at, length))
            break;
        visit(at, length);
        at += RecordHeadSize + static_cast<std::size_t>(length);
        ++walked;
    }
    return at;
}

// The same walk over a file of `size` bytes read in pieces by
// read(offset, into, n) (returning how many bytes it read), calling
// visit(offset, length, head): only the heads are looked at, through one
// buffer, not a page of the file for each record.
template <typename Read, typename Visit>
std::size_t WalkRecordHeads(Read&& read, std::size_t size, std::size_t at, int64_t limit, int64_t& walked,
                            Visit&& visit)
{
    constexpr std::size_t Piece = std::size_t{256} << 10;
    std::vector<uint8_t> buffer(Piece);
    std::size_t from = 0, to = 0; // the file's bytes the buffer holds
    walked = 0;
    while (walked < limit && size - at >= RecordHeadSize) {
        if (at < from || at + RecordHeadSize > to) {
            const std::size_t got = read(at, buffer.data(), std::min(Piece, size - at));
            if (got < RecordHeadSize)
                break;
            from = at;
            to = at + got;
        }
        const uint8_t* head = buffer.data() + (at - from);
        const int32_t length = RecordLength(head);
        if (!RecordFits(size, at, length))
            break;
        visit(at, length, head);
        at += RecordHeadSize + static_cast<std::size_t>(length);
        ++walked;
    }
    return at;
}

// ---- Hex texts ----
// Written always in upper case. The forms: a number "0x1A", "0x1F4" (at
// least two digits, four for a unit: "0x0A3C"); a variable "0x1A:0x9E3F";
// bare digits of a fixed width "1A", "0A3C"; bytes "AA BB CC".

inline constexpr char HexDigitChars[] = "0123456789ABCDEF";
// "0x" and the 16 digits of the largest number.
inline constexpr std::size_t HexNumberMaxChars = 18;

// Which digits a reader takes: the window's own list reads back only what it
// wrote; what people type may be in either case.
enum class THexCase { Any, UpperOnly };

// 0 to 15 for a hex digit, -1 for any other character.
template <typename Char>
constexpr int HexDigitValue(Char c, THexCase accept = THexCase::Any)
{
    if (c >= Char('0') && c <= Char('9'))
        return int(c - Char('0'));
    if (c >= Char('A') && c <= Char('F'))
        return int(c - Char('A')) + 10;
    if (accept == THexCase::Any && c >= Char('a') && c <= Char('f'))
        return int(c - Char('a')) + 10;
    return -1;
}

template <typename Char>
constexpr bool IsHexSpace(Char c)
{
    return c == Char(' ') || c == Char('\t') || c == Char('\n') || c == Char('\r');
}

// Exactly `digits` digits of v's low bits, no prefix; returns the end.
template <typename Char>
Char* FormatHexDigits(Char* out, uint64_t v, int digits)
{
    // Filled from the right: no shift by a varying amount per digit.
    Char* const end = out + digits;
    for (Char* p = end; p != out; v >>= 4)
        *--p = Char(HexDigitChars[v & 0xF]);
    return end;
}

// "0x" and v's digits, at least minDigits of them (zeros in front), more as
// the value needs; returns the end. `out` has room for HexNumberMaxChars.
template <typename Char>
Char* FormatHexNumber(Char* out, uint64_t v, int minDigits = 2)
{
    // A listing of the whole key space formats 50 million of these.
    const int n = static_cast<int>(std::bit_width(v | 1) + 3) / 4;
    *out++ = Char('0');
    *out++ = Char('x');
    return FormatHexDigits(out, v, n > minDigits ? n : minDigits);
}

template <typename Char>
void AppendHexDigits(std::basic_string<Char>& s, uint64_t v, int digits)
{
    Char buf[16];
    s.append(buf, FormatHexDigits(buf, v, digits));
}

template <typename Char>
void AppendHexNumber(std::basic_string<Char>& s, uint64_t v, int minDigits = 2)
{
    Char buf[HexNumberMaxChars];
    s.append(buf, FormatHexNumber(buf, v, minDigits));
}

// Each byte as two digits, one space between them: "AA BB CC".
template <typename Char>
void AppendHexBytes(std::basic_string<Char>& s, std::span<const uint8_t> bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            s.push_back(Char(' '));
        AppendHexDigits(s, bytes[i], 2);
    }
}

// "0x1F4": a number as the window writes it, at least two digits.
inline std::string HexText(uint64_t value)
{
    std::string s;
    AppendHexNumber(s, value);
    return s;
}

// "0x0A3C": the unit's high and low byte, two digits each.
inline std::string UnitText(int32_t unit)
{
    std::string s;
    AppendHexNumber(s, static_cast<uint64_t>(unit) & 0xFFFF, 4);
    return s;
}

// "0x12:0x0A3C": how gdfs names a variable.
inline std::string VarText(int32_t block, int32_t unit)
{
    std::string s;
    AppendHexNumber(s, static_cast<uint64_t>(block) & 0xFF, 2);
    s += ':';
    AppendHexNumber(s, static_cast<uint64_t>(unit) & 0xFFFF, 4);
    return s;
}

inline std::string HexBytesText(std::span<const uint8_t> bytes)
{
    std::string s;
    s.reserve(bytes.size() * 3);
    AppendHexBytes(s, bytes);
    return s;
}

// Digits only, no prefix, at least one: false for an empty text or any other
// character. A value past 64 bits reads as UINT64_MAX, so a long text still
// reads as too large.
template <typename Char>
bool ParseHexDigits(std::basic_string_view<Char> t, uint64_t& value, THexCase accept = THexCase::Any)
{
    if (t.empty())
        return false;
    uint64_t v = 0;
    for (Char c : t) {
        const int d = HexDigitValue(c, accept);
        if (d < 0)
            return false;
        v = v > (UINT64_MAX >> 4) ? UINT64_MAX : v << 4 | uint64_t(d);
    }
    value = v;
    return true;
}

// Whether t starts with "0x" (or "0X" where any case is taken).
template <typename Char>
bool HasHexPrefix(std::basic_string_view<Char> t, THexCase accept = THexCase::Any)
{
    return t.size() >= 2 && t[0] == Char('0') &&
           (t[1] == Char('x') || (accept == THexCase::Any && t[1] == Char('X')));
}

// Exactly what FormatHexNumber(v, minDigits) writes for a v of at most
// maxDigits digits, and nothing else, so that text and number turn into each
// other one to one: "0x", upper case, no zeros beyond minDigits.
template <typename Char>
bool ParseHexNumber(std::basic_string_view<Char> t, uint64_t& value, int minDigits, int maxDigits)
{
    if (!HasHexPrefix(t, THexCase::UpperOnly))
        return false;
    t.remove_prefix(2);
    const auto n = static_cast<std::ptrdiff_t>(t.size());
    if (n < minDigits || n > maxDigits || (n > minDigits && t[0] == Char('0')))
        return false;
    return ParseHexDigits(t, value, THexCase::UpperOnly);
}

// Bytes as pairs of hex digits of either case, white space between bytes
// optional: "AA BB CC", "aabbcc". Appends the bytes read to `out` and returns
// std::string_view::npos, or the index where the text stops being bytes:
// either a character that is no hex digit, or a digit whose pair ends there.
template <typename Char>
std::size_t ParseHexBytes(std::basic_string_view<Char> t, std::vector<uint8_t>& out)
{
    std::size_t i = 0;
    while (i < t.size()) {
        if (IsHexSpace(t[i])) {
            ++i;
            continue;
        }
        const int hi = HexDigitValue(t[i]);
        if (hi < 0 || i + 1 == t.size() || IsHexSpace(t[i + 1]))
            return i;
        const int lo = HexDigitValue(t[i + 1]);
        if (lo < 0)
            return i + 1;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
    }
    return std::string_view::npos;
}
