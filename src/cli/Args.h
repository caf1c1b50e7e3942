// Parsing of gdfs's own argument texts (variables, record indexes, hex
// bytes). CLI11 splits the command line; these give meaning to the pieces.
#pragma once

#include "Codec.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A mistake in how the command was called: shown with the command's usage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TVarAddress {
    int32_t block = 0;
    int32_t unit = 0; // the whole unit number, 0..0xFFFF
    int32_t unitHi() const { return unit >> 8; }
    int32_t unitLo() const { return unit & 0xFF; }
};

// BLOCK:UNIT in hexadecimal, an optional 0x on either side, any case:
// "12:0A3C", "0x12:0x0a3c", "1:ABC" (unit 0x0ABC). Throws UsageError quoting
// the text and saying what was expected.
TVarAddress ParseVar(std::string_view text);

// A block alone: "1A", "0x1a", "7" (block 0x07). Throws UsageError.
int32_t ParseBlock(std::string_view text);

// A record index: decimal digits only, 0 or more. Throws UsageError.
int32_t ParseRecordIndex(std::string_view text);

// Hex bytes, two digits each, whitespace between bytes optional:
// "AA BB CC", "aabbcc". Throws UsageError.
std::vector<uint8_t> ParseHexBytes(std::string_view text);

// The bytes a variable may take: 1 to 8192. Throws UsageError.
void CheckDataSize(std::size_t n, const std::string& source);

// HexText ("0x1F4"), UnitText ("0x0A3C") and VarText ("0x12:0x0A3C", also
// valid as VAR) come from Codec.h.
