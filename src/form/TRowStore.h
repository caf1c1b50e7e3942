// The rows of the variable list: per row a list of texts (the caption, then
// the sub-items), and a quick answer to "is this caption and first sub-item
// already listed?". Standard C++ only (its big blocks are mapped through the
// backup layer's os::MapBulk); the view converts its strings.
//
// A loaded backup lists millions of rows whose texts all have one shape:
// "0xHH", "0xHHHH", the size in hexadecimal and in decimal, the record index
// in decimal. Such a row is kept as three numbers (12 bytes) and its texts
// are made when read. Any other row keeps its texts as they are, so every
// text comes back exactly as it was put in.
#pragma once

#include "BulkAllocator.h"
#include "KeySet.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A loaded row as numbers: the block, the unit, the size and the record.
struct TNumberRow {
    uint8_t block;
    uint16_t unit;
    uint32_t size;
    uint32_t record;
};

class TRowStore {
public:
    TRowStore();

    int count() const { return int(rows_.size()); }
    void clear();
    // Inserts a row without texts so that it becomes row `pos` (0..count()).
    void insert(int pos);
    // Drops rows from `first` to the end.
    void truncate(int first);

    int fieldCount(int row) const;
    // Field f of the row, or an empty text when it has no field f.
    std::u16string field(int row, int f) const;
    // Field f as the number its decimal text spells, where the row keeps it
    // as a number (the usual layout's fields 3 and 4); false otherwise.
    bool decimalField(int row, int f, uint32_t& value) const;
    // Replaces field f (f < fieldCount), or appends one (f == fieldCount).
    void setField(int row, int f, std::u16string_view text);

    // Whether some row has this first field and this second field; a missing
    // field counts as an empty text. Exact, case-sensitive comparison.
    bool containsPair(std::u16string_view caption, std::u16string_view sub0);

    // A loaded row straight from its numbers: unless containsPair(caption,
    // sub0) holds for its texts, appends the row "0xBB", "0xUUUU", the size
    // as hex text and in decimal, the record in decimal, and returns true.
    // The same as the calls with those texts, without making and reading them.
    bool appendNumbers(const TNumberRow& row) { return appendNumbers(std::span<const TNumberRow>(&row, 1)) == 1; }
    // The same for each row in turn; returns how many were appended. The
    // pair index is asked for the whole batch at once, which a load of 16
    // million rows in random key order spends most of its time waiting for.
    int appendNumbers(std::span<const TNumberRow> rows);
    // Room for this many rows (and some more) without moving them as they come.
    void reserve(int rows);

private:
    struct Row {
        uint32_t key;    // block << 16 | unit, shape << 24, kPending
        uint32_t size;   // a general row: its slot in general_
        uint32_t record;
    };
    // Shapes 0..5: that many fields in the usual layout.
    static constexpr uint32_t kGeneral = 0x7F;
    static constexpr uint32_t kPending = 1u << 31; // pair not in the index
    static constexpr uint32_t kKeyMask = 0xFFFFFF;

    static uint32_t shapeOf(const Row& r) { return (r.key >> 24) & 0x7F; }
    static void setShape(Row& r, uint32_t shape) { r.key = (r.key & ~(0x7Fu << 24)) | (shape << 24); }

    std::vector<std::u16string> textsOf(int row) const;
    // Keeps the texts as numbers when they have the usual layout, else as
    // texts; frees or takes a general slot as needed.
    void store(Row& r, std::vector<std::u16string>&& texts);
    bool appendUsual(Row& r, uint32_t shape, std::u16string_view text);

    // The pair index: a bit per (block, unit) for the usual texts, counted
    // texts for all others.
    static bool usualPair(std::u16string_view caption, std::u16string_view sub0, uint32_t& key);
    static std::u16string textPair(std::u16string_view caption, std::u16string_view sub0);
    void pairOf(const Row& r, bool& usual, uint32_t& key, std::u16string& text) const;
    void indexAdd(const Row& r);
    void indexRemove(const Row& r);
    void markPending(int row);
    void flushPending();

    std::vector<Row, BulkAllocator<Row>> rows_; // in list order
    std::vector<std::vector<std::u16string>> general_;
    std::vector<uint32_t> freeGeneral_;
    TKeySet bits_;
    std::unordered_map<uint32_t, uint32_t> moreKeys_;  // rows beyond the first per key
    std::unordered_map<std::u16string, uint32_t> textPairs_;
    std::vector<uint32_t> pending_; // rows (positions) whose pair is not indexed
};
