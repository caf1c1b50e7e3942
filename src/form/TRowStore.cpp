/*
 * Keeps the list's rows compactly. A row in the usual layout holds a two-digit hex block, a
 * four-digit hex unit, the size in hex, the same size in decimal and the record in decimal; it is
 * stored as three numbers, with its field count in the key's bits from 24 up. Any other row keeps
 * its texts in a slot of general_, and freed slots are reused through freeGeneral_. An index of
 * block-unit pairs answers containsPair and lets appendNumbers skip repeats: bits_ holds usual
 * pairs, moreKeys_ counts their extra rows and textPairs_ counts all other pairs. Rows being
 * inserted, or having their first two fields edited, leave the index as pending until flushPending
 * puts them back.
 */
#include "TRowStore.h"

#include "Codec.h"

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

// The usual texts, each with exactly one spelling per value, so that turning
// a text into a number and back gives the same text.

// "0x" and exactly `digits` upper-case hex digits.
bool parseHexFixed(std::u16string_view t, int digits, uint32_t& value)
{
    uint64_t v = 0;
    if (!ParseHexNumber(t, v, digits, digits))
        return false;
    value = uint32_t(v);
    return true;
}

// "0x" and at least two upper-case hex digits, more only as the value needs.
bool parseHexText(std::u16string_view t, uint32_t& value)
{
    uint64_t v = 0;
    if (!ParseHexNumber(t, v, 2, 8))
        return false;
    value = uint32_t(v);
    return true;
}

// Decimal without sign or leading zeros.
bool parseDecimal(std::u16string_view t, uint32_t& value)
{
    // Ten digits is the most a 32-bit value needs. A leading zero is refused so that each value
    // has one spelling, though "0" itself passes. Ten-digit values above UINT32_MAX are caught
    // after the loop, and a uint64_t cannot overflow on ten digits.
    if (t.empty() || t.size() > 10 || (t.size() > 1 && t[0] == u'0'))
        return false;
    uint64_t v = 0;
    for (char16_t c : t) {
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + uint64_t(c - u'0');
    }
    if (v > UINT32_MAX)
        return false;
    value = uint32_t(v);
    return true;
}

std::u16string hexText(uint32_t v, int minDigits)
{
    std::u16string s;
    AppendHexNumber(s, v, minDigits);
    return s;
}

std::u16string decimalText(uint32_t v)
{
    char16_t buf[10];
    int n = 0;
    // The do-while writes "0" for zero. Digits come out least significant first and are reversed
    // below.
    do {
        buf[n++] = char16_t(u'0' + v % 10);
        v /= 10;
    } while (v != 0);
    std::u16string s;
    while (n > 0)
        s.push_back(buf[--n]);
    return s;
}

} // namespace

TRowStore::TRowStore() = default;

void TRowStore::clear()
{
    // Swapping with empty vectors gives their memory back, which clear() need not do.
    std::vector<Row, BulkAllocator<Row>>().swap(rows_);
    std::vector<std::vector<std::u16string>>().swap(general_);
    freeGeneral_.clear();
    bits_.clear();
    moreKeys_.clear();
    textPairs_.clear();
    pending_.clear();
}

void TRowStore::insert(int pos)
{
    // count() is an int, so the list stops at INT_MAX rows.
    if (rows_.size() >= size_t(INT_MAX))
        throw std::length_error("Too many rows in the list");
    if (pos < 0 || pos > count())
        throw std::out_of_range("Row position out of range");
    // Pending rows are remembered by position; a row inserted before them
    // would move them.
    if (pos < count())
        flushPending();
    // The new row holds only the pending mark and no fields, so it stays out of the index until a
    // flush.
    rows_.insert(rows_.begin() + pos, Row{kPending, 0, 0});
    pending_.push_back(uint32_t(pos));
}

void TRowStore::truncate(int first)
{
    // An out-of-range `first` is ignored here, where insert would throw.
    if (first < 0 || first >= count())
        return;
    // After the flush, every removed row is in the index. Without it, indexRemove would take out
    // again a pair that markPending already removed.
    flushPending();
    for (size_t i = size_t(first); i < rows_.size(); ++i) {
        Row& r = rows_[i];
        indexRemove(r);
        if (shapeOf(r) == kGeneral) {
            std::vector<std::u16string>().swap(general_[r.size]);
            freeGeneral_.push_back(r.size);
        }
    }
    rows_.resize(size_t(first));
}

int TRowStore::fieldCount(int row) const
{
    const Row& r = rows_[size_t(row)];
    const uint32_t shape = shapeOf(r);
    // A usual row's field count is its shape, from 0 to 5.
    return shape == kGeneral ? int(general_[r.size].size()) : int(shape);
}

std::u16string TRowStore::field(int row, int f) const
{
    const Row& r = rows_[size_t(row)];
    const uint32_t shape = shapeOf(r);
    if (shape == kGeneral) {
        const auto& texts = general_[r.size];
        // A field past the row's end reads as empty text.
        return f >= 0 && size_t(f) < texts.size() ? texts[size_t(f)] : std::u16string();
    }
    if (f < 0 || uint32_t(f) >= shape)
        return std::u16string();
    switch (f) {
    case 0:
        // The key holds the block in bits 16 to 23 and the unit in bits 0 to 15. Block 0x12 and
        // unit 0x0A3C give the key 0x120A3C.
        return hexText((r.key >> 16) & 0xFF, 2);
    case 1:
        return hexText(r.key & 0xFFFF, 4);
    case 2:
        // Fields 2 and 3 are both made from `size`, so they always agree.
        return hexText(r.size, 2);
    case 3:
        return decimalText(r.size);
    default:
        return decimalText(r.record);
    }
}

bool TRowStore::decimalField(int row, int f, uint32_t& value) const
{
    const Row& r = rows_[size_t(row)];
    const uint32_t shape = shapeOf(r);
    // Only fields 3 and 4 of a usual row are read as decimal numbers without parsing.
    if (shape == kGeneral || f < 3 || uint32_t(f) >= shape)
        return false;
    value = f == 3 ? r.size : r.record;
    return true;
}

std::vector<std::u16string> TRowStore::textsOf(int row) const
{
    const Row& r = rows_[size_t(row)];
    if (shapeOf(r) == kGeneral)
        return general_[r.size];
    std::vector<std::u16string> texts;
    for (uint32_t f = 0; f < shapeOf(r); ++f)
        texts.push_back(field(row, int(f)));
    return texts;
}

// Field `shape` of a row that has the usual layout so far.
bool TRowStore::appendUsual(Row& r, uint32_t shape, std::u16string_view text)
{
    uint32_t v = 0;
    switch (shape) {
    case 0:
        if (!parseHexFixed(text, 2, v))
            return false;
        // Clears the pair bits and sets the block, keeping the bits above kKeyMask.
        r.key = (r.key & ~kKeyMask) | v << 16;
        break;
    case 1:
        if (!parseHexFixed(text, 4, v))
            return false;
        // The unit goes into the low 16 bits, which field 0 left clear.
        r.key |= v;
        break;
    case 2:
        if (!parseHexText(text, v))
            return false;
        r.size = v;
        break;
    case 3:
        // The decimal size is kept only as the hex size's twin.
        if (!parseDecimal(text, v) || v != r.size)
            return false;
        break;
    case 4:
        if (!parseDecimal(text, v))
            return false;
        r.record = v;
        break;
    default:
        return false;
    }
    // The shape grows only when a field parses, so it always equals the number of leading fields
    // held.
    setShape(r, shape + 1);
    return true;
}

void TRowStore::store(Row& r, std::vector<std::u16string>&& texts)
{
    const bool wasGeneral = shapeOf(r) == kGeneral;
    // The usual form is rebuilt from every text, so an edit can turn a general row back into a
    // compact one. For example, {"0x12", "0x0A3C"} fits, while a sixth text does not.
    Row usual{r.key & kPending, 0, 0};
    bool fits = texts.size() <= 5;
    for (size_t f = 0; fits && f < texts.size(); ++f)
        fits = appendUsual(usual, uint32_t(f), texts[f]);
    if (fits) {
        if (wasGeneral) {
            std::vector<std::u16string>().swap(general_[r.size]);
            freeGeneral_.push_back(r.size);
        }
        r = usual;
        return;
    }
    // A row that stays general keeps its slot.
    if (wasGeneral) {
        general_[r.size] = std::move(texts);
        return;
    }
    uint32_t slot;
    if (!freeGeneral_.empty()) {
        slot = freeGeneral_.back();
        freeGeneral_.pop_back();
        general_[slot] = std::move(texts);
    } else {
        slot = uint32_t(general_.size());
        general_.push_back(std::move(texts));
    }
    // In a general row, `size` holds the slot index and `record` is unused.
    r = Row{(r.key & kPending) | kGeneral << 24, slot, 0};
}

void TRowStore::setField(int row, int f, std::u16string_view text)
{
    const int n = fieldCount(row);
    // `f == n` appends one field, so rows never have gaps.
    if (f < 0 || f > n)
        throw std::out_of_range("Field out of range");
    // The pair leaves the index now, while its old texts can be read, and
    // comes back at the next question.
    if (f <= 1 && !(rows_[size_t(row)].key & kPending))
        markPending(row);
    Row& r = rows_[size_t(row)];
    const uint32_t shape = shapeOf(r);
    // Appending the next usual field is parsed in place, without gathering texts.
    if (shape != kGeneral && uint32_t(f) == shape && appendUsual(r, shape, text))
        return;
    // Any other edit gathers every text, changes one and stores the whole row again, which may
    // switch its layout.
    std::vector<std::u16string> texts = textsOf(row);
    if (f == n)
        texts.emplace_back(text);
    else
        texts[size_t(f)] = std::u16string(text);
    store(r, std::move(texts));
}

bool TRowStore::usualPair(std::u16string_view caption, std::u16string_view sub0, uint32_t& key)
{
    uint32_t block = 0, unit = 0;
    if (!parseHexFixed(caption, 2, block) || !parseHexFixed(sub0, 4, unit))
        return false;
    // Uses the same layout as a row's key, so bits_ serves appended rows and edited rows alike.
    key = block << 16 | unit;
    return true;
}

// The two texts in one, the first one's length in front so that no two
// pairs give the same key.
std::u16string TRowStore::textPair(std::u16string_view caption, std::u16string_view sub0)
{
    // For caption "ab" and sub0 "c", the key is the length 2 as two char16_t (high half, then low
    // half) followed by "abc". Caption "a" with "bc" starts with 1, so the two pairs differ.
    std::u16string k;
    k.reserve(2 + caption.size() + sub0.size());
    k.push_back(char16_t(caption.size() >> 16));
    k.push_back(char16_t(caption.size()));
    k.append(caption);
    k.append(sub0);
    return k;
}

void TRowStore::pairOf(const Row& r, bool& usual, uint32_t& key, std::u16string& text) const
{
    const uint32_t shape = shapeOf(r);
    // From shape 2 up, both block and unit have parsed, so the key is read straight from the row.
    if (shape != kGeneral && shape >= 2) {
        usual = true;
        key = r.key & kKeyMask;
        return;
    }
    std::u16string caption, sub0;
    if (shape == kGeneral) {
        const auto& texts = general_[r.size];
        if (!texts.empty())
            caption = texts[0];
        if (texts.size() > 1)
            sub0 = texts[1];
    } else if (shape == 1) {
        caption = hexText((r.key >> 16) & 0xFF, 2);
    }
    // A general row whose first two texts parse still counts as a usual pair. With fewer than two
    // fields the unit text is empty, so the pair fails and is counted as text.
    usual = usualPair(caption, sub0, key);
    if (!usual)
        text = textPair(caption, sub0);
}

void TRowStore::indexAdd(const Row& r)
{
    bool usual = false;
    uint32_t key = 0;
    std::u16string text;
    pairOf(r, usual, key, text);
    if (!usual) {
        ++textPairs_[text];
        return;
    }
    // The first row of a key sets bits_, and each further row raises moreKeys_[key], so a count of
    // n means n+1 rows.
    if (bits_.contains(key))
        ++moreKeys_[key];
    else
        bits_.insert(key);
}

void TRowStore::indexRemove(const Row& r)
{
    bool usual = false;
    uint32_t key = 0;
    std::u16string text;
    pairOf(r, usual, key, text);
    if (!usual) {
        const auto it = textPairs_.find(text);
        if (it != textPairs_.end() && --it->second == 0)
            textPairs_.erase(it);
        return;
    }
    // The extra count falls first. The bits_ entry goes only when the last row with that key
    // leaves.
    const auto it = moreKeys_.find(key);
    if (it != moreKeys_.end()) {
        if (--it->second == 0)
            moreKeys_.erase(it);
    } else {
        bits_.erase(key);
    }
}

void TRowStore::markPending(int row)
{
    Row& r = rows_[size_t(row)];
    // The pair leaves the index while the old texts can still be read. The pending mark keeps it
    // from being removed a second time.
    indexRemove(r);
    r.key |= kPending;
    pending_.push_back(uint32_t(row));
}

void TRowStore::flushPending()
{
    for (const uint32_t pos : pending_) {
        // Positions cut off by truncate are skipped, as are rows no longer marked pending.
        if (pos >= rows_.size())
            continue;
        Row& r = rows_[pos];
        if (!(r.key & kPending))
            continue;
        r.key &= ~kPending;
        indexAdd(r);
    }
    pending_.clear();
}

int TRowStore::appendNumbers(std::span<const TNumberRow> rows)
{
    // After the flush, bits_ reflects every row's current pair before repeats are judged.
    flushPending();
    bits_.allocate();
    for (const TNumberRow& n : rows)
        bits_.prefetch(uint32_t(n.block) << 16 | n.unit);
    int added = 0;
    for (const TNumberRow& n : rows) {
        const uint32_t key = uint32_t(n.block) << 16 | n.unit;
        // A key already listed, by an older row or earlier in this batch, is skipped. The return
        // counts only the rows appended.
        if (bits_.contains(key))
            continue;
        if (rows_.size() >= size_t(INT_MAX))
            throw std::length_error("Too many rows in the list");
        // Appended rows have all five usual fields and are not pending.
        rows_.push_back(Row{key | 5u << 24, n.size, n.record});
        bits_.insert(key);
        ++added;
    }
    return added;
}

void TRowStore::reserve(int rows)
{
    // Reserves a quarter more than asked for: 1000 rows reserve 1250.
    if (rows > 0)
        rows_.reserve(size_t(rows) + size_t(rows) / 4);
}

bool TRowStore::containsPair(std::u16string_view caption, std::u16string_view sub0)
{
    // Edited pairs are counted under their current texts before the lookup.
    flushPending();
    uint32_t key = 0;
    if (usualPair(caption, sub0, key))
        return bits_.contains(key);
    return textPairs_.count(textPair(caption, sub0)) != 0;
}
