// The names catalogue (--names FILE or GDFS_NAMES): what the variables and
// the fields inside them mean, so that a command takes admin.timeout where
// it takes VAR, and listings say which variable is which.
#pragma once

#include "Args.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class TValueKind { Unsigned, Signed, Float, Hex, Text };

// How get --as and a catalogue's "type" read a value's bytes.
struct TValueType {
    const char* name;
    TValueKind kind;
    std::size_t size; // 0: hex and text, to the variable's end or a length
    bool bigEndian;
};

// Nullptr for a name that is none of them.
const TValueType* findValueType(std::string_view name);
// "u8 i8 ... hex text"
std::string valueTypeNames();
// Every type, the numbers first, in the order of valueTypeNames().
std::span<const TValueType> valueTypes();

// The value as get --as writes it: bytes of a number in the type's order,
// hex, or text with \xHH for what is not printable ASCII.
std::string valueText(const TValueType& type, std::span<const uint8_t> bytes);
// --at OFFSET: decimal, or hexadecimal after 0x as grep prints offsets.
// Throws UsageError.
std::size_t parseAtOffset(std::string_view text);
// A number's bytes, the way valueText reads them back: integers in decimal
// (or 0x hex), floating point as written by get. Throws UsageError saying what
// the type takes. Not for hex and text.
std::vector<uint8_t> valueBytes(const TValueType& type, std::string_view text);

struct TNameEntry {
    std::string name;
    TVarAddress var;
    std::size_t at = 0;
    const TValueType* type = nullptr;
    std::optional<std::size_t> length; // hex and text only
    std::string unit, description;
    // No offset and no length: the name of the whole variable.
    bool wholeVariable() const;
};

class TCatalogue {
public:
    // Throws CommandError naming `source` and the entry at fault.
    static TCatalogue parse(const std::string& text, const std::string& source);

    const std::vector<TNameEntry>& entries() const { return entries_; }
    const TNameEntry* find(std::string_view name) const;
    // The variable's own name, else its fields' names joined by commas; "" if
    // the catalogue does not know it.
    std::string nameOf(int32_t block, int32_t unit) const;
    // The entry for exactly this field, if any.
    const TNameEntry* field(const TVarAddress& v, std::size_t at, const TValueType& type) const;

private:
    std::vector<TNameEntry> entries_;
};

// Reads the catalogue given with --names, else the one GDFS_NAMES names, if
// any. Throws CommandError when it cannot be read or is wrong.
void loadNames(const std::optional<std::string>& given);
// The catalogue in use, or nullptr.
const TCatalogue* catalogue();
// True when --names was given: listings then show the names.
bool namesShown();

// VAR, or a name from the catalogue in use; `entry` (when given) is set to the
// name's entry, or nullptr for a VAR. Throws UsageError for neither.
TVarAddress parseVarOrName(std::string_view text, const TNameEntry** entry = nullptr);

} // namespace cli
