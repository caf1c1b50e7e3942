/*
 * Keeps list rows as texts. A row in the usual layout is packed into one small Row: a two-digit
 * hex block, a four-digit hex unit, a hex size, the same size in decimal and a decimal record. Any
 * other row keeps its texts in a general_ slot, reused through freeGeneral_, and its size field
 * holds that slot. Beside the rows is an index of each row's first two texts. A usual pair sets
 * one bit of a 2^24-bit map, and moreKeys_ counts further rows with that key. Other pairs are
 * counted in textPairs_. Rows being inserted or edited are pending and out of the index until
 * flushPending adds them back, before any query or shift of positions.
 */
#include "TRowStore.h"

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <sys/mman.h>

namespace {

// The usual texts, each with exactly one spelling per value, so that turning
// a text into a number and back gives the same text.

int hexDigit(char16_t c)
{
    // Only upper-case digits are accepted, so "0xab" and "0xAB" cannot both stand for one value.
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

bool hasHexPrefix(std::u16string_view t)
{
    return t.size() >= 2 && t[0] == u'0' && t[1] == u'x';
}

// "0x" and exactly `digits` upper-case hex digits.
bool parseHexFixed(std::u16string_view t, size_t digits, uint32_t& value)
{
    // Up to eight digits fit in 32 bits; callers ask for 2, 4 or at most 8.
    if (t.size() != 2 + digits || !hasHexPrefix(t))
        return false;
    uint32_t v = 0;
    for (size_t i = 2; i < t.size(); ++i) {
        const int d = hexDigit(t[i]);
        if (d < 0)
            return false;
        v = v << 4 | uint32_t(d);
    }
    value = v;
    return true;
}

// "0x" and at least two upper-case hex digits, more only as the value needs.
bool parseHexText(std::u16string_view t, uint32_t& value)
{
    // Two to eight digits, and beyond two a leading zero is refused. Example: "0x05" and "0x100"
    // parse, "0x5" and "0x005" do not, matching what hexText(v, 2) writes.
    if (t.size() < 4 || t.size() > 10 || (t.size() > 4 && t[2] == u'0'))
        return false;
    return parseHexFixed(t, t.size() - 2, value);
}

// Decimal without sign or leading zeros.
bool parseDecimal(std::u16string_view t, uint32_t& value)
{
    // Ten digits cover UINT32_MAX; the sum is kept in 64 bits so "9999999999" cannot wrap before
    // the range check rejects it.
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

const char16_t kHex[] = u"0123456789ABCDEF";

std::u16string hexText(uint32_t v, int minDigits)
{
    // Eight hex digits hold any 32-bit value; digits are collected lowest first and copied out in
    // reverse, so hexText(5, 2) gives "0x05".
    char16_t buf[8];
    int n = 0;
    do {
        buf[n++] = kHex[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (n < minDigits)
        buf[n++] = u'0';
    std::u16string s(u"0x");
    while (n > 0)
        s.push_back(buf[--n]);
    return s;
}

std::u16string decimalText(uint32_t v)
{
    // Ten decimal digits hold any 32-bit value.
    char16_t buf[10];
    int n = 0;
    do {
        buf[n++] = char16_t(u'0' + v % 10);
        v /= 10;
    } while (v != 0);
    std::u16string s;
    while (n > 0)
        s.push_back(buf[--n]);
    return s;
}

// One bit for each 24-bit key, an 8-bit block and a 16-bit unit: 2^24 / 8 bytes = 2 MiB, the size
// of one large page.
constexpr size_t kKeyBytes = (size_t(1) << 24) / 8;
constexpr size_t kLargePage = size_t(2) << 20;

} // namespace

TRowStore::KeyBits::~KeyBits()
{
    if (words_)
        ::munmap(words_, kKeyBytes);
}

// A large page needs an aligned start: map twice the size and keep the
// aligned middle.
void TRowStore::KeyBits::allocate()
{
    // Example: if the mapping starts at 0x7f0000301000, the kept part begins at 0x7f0000400000;
    // 0xff000 bytes in front and 0x101000 behind are unmapped, which with the 0x200000 kept makes
    // up the 0x400000 mapped.
    const size_t span = kKeyBytes + kLargePage;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mapping is reported the way a failed new is.
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kLargePage - 1) & ~(uintptr_t(kLargePage) - 1);
    if (aligned > start)
        ::munmap(p, aligned - start);
    if (start + span > aligned + kKeyBytes)
        ::munmap(reinterpret_cast<void*>(aligned + kKeyBytes), start + span - (aligned + kKeyBytes));
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), kKeyBytes, MADV_HUGEPAGE);
#endif
    // An anonymous mapping starts zeroed, so every key begins absent.
    words_ = reinterpret_cast<uint64_t*>(aligned);
}

void TRowStore::KeyBits::zero()
{
    if (words_)
        std::memset(words_, 0, kKeyBytes);
}

TRowStore::TRowStore() = default;

void TRowStore::clear()
{
    // Swapping with empty vectors gives their memory back, which clear() on them would keep.
    std::vector<Row, BulkAllocator<Row>>().swap(rows_);
    std::vector<std::vector<std::u16string>>().swap(general_);
    freeGeneral_.clear();
    // kept for the next load; a fresh one would be faulted in page by page
    bits_.zero();
    moreKeys_.clear();
    textPairs_.clear();
    pending_.clear();
}

void TRowStore::insert(int pos)
{
    // count() is an int, so the row count stays within INT_MAX.
    if (rows_.size() >= size_t(INT_MAX))
        throw std::length_error("Too many rows in the list");
    if (pos < 0 || pos > count())
        throw std::out_of_range("Row position out of range");
    // Pending rows are remembered by position; a row inserted before them
    // would move them.
    if (pos < count())
        flushPending();
    // A new row has no fields and is pending, so it enters the index only after its fields are set
    // and the next flush.
    rows_.insert(rows_.begin() + pos, Row{kPending, 0, 0});
    pending_.push_back(uint32_t(pos));
}

void TRowStore::truncate(int first)
{
    // A first row at or past the end leaves nothing to remove.
    if (first < 0 || first >= count())
        return;
    // Flushed first so every row being removed is in the index; removing a pending row would take
    // away a pair it never added.
    flushPending();
    for (size_t i = size_t(first); i < rows_.size(); ++i) {
        Row& r = rows_[i];
        indexRemove(r);
        // A general row's slot is emptied and put on the free list for store() to reuse.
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
    // For a packed row the shape is how many leading fields it holds, 0 to 5.
    return shape == kGeneral ? int(general_[r.size].size()) : int(shape);
}

std::u16string TRowStore::field(int row, int f) const
{
    const Row& r = rows_[size_t(row)];
    const uint32_t shape = shapeOf(r);
    if (shape == kGeneral) {
        const auto& texts = general_[r.size];
        return f >= 0 && size_t(f) < texts.size() ? texts[size_t(f)] : std::u16string();
    }
    if (f < 0 || uint32_t(f) >= shape)
        return std::u16string();
    // Fields are rebuilt from the packed numbers in their one spelling: 0 the block as two hex
    // digits, 1 the unit as four, 2 the size as hex of at least two, 3 the size in decimal, 4 the
    // record.
    switch (f) {
    case 0:
        return hexText((r.key >> 16) & 0xFF, 2);
    case 1:
        return hexText(r.key & 0xFFFF, 4);
    case 2:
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
    // Only fields 3 and 4 of a packed row are held as numbers; anything else answers false and
    // leaves value unchanged.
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
        // Keeps the bits outside kKeyMask, so the shape and pending flag survive, and clears the
        // key bits; the unit is then ORed onto bits this just cleared.
        r.key = (r.key & ~kKeyMask) | v << 16;
        break;
    case 1:
        if (!parseHexFixed(text, 4, v))
            return false;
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
    // The shape grows one field at a time, so a packed row holds its fields in order from field 0.
    setShape(r, shape + 1);
    return true;
}

void TRowStore::store(Row& r, std::vector<std::u16string>&& texts)
{
    const bool wasGeneral = shapeOf(r) == kGeneral;
    // The texts are tried against the usual layout from scratch, keeping only the pending flag;
    // more than five texts, or any that do not parse in order, go to a general slot.
    Row usual{r.key & kPending, 0, 0};
    bool fits = texts.size() <= 5;
    for (size_t f = 0; fits && f < texts.size(); ++f)
        fits = appendUsual(usual, uint32_t(f), texts[f]);
    if (fits) {
        // A row going back to the packed form frees its general slot.
        if (wasGeneral) {
            std::vector<std::u16string>().swap(general_[r.size]);
            freeGeneral_.push_back(r.size);
        }
        r = usual;
        return;
    }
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
    // The general shape goes in the bits from 24 up and size holds the slot index.
    r = Row{(r.key & kPending) | kGeneral << 24, slot, 0};
}

void TRowStore::setField(int row, int f, std::u16string_view text)
{
    const int n = fieldCount(row);
    // f may equal the count, which appends one field; anything further is refused.
    if (f < 0 || f > n)
        throw std::out_of_range("Field out of range");
    // The pair leaves the index now, while its old texts can be read, and
    // comes back at the next question.
    if (f <= 1 && !(rows_[size_t(row)].key & kPending))
        markPending(row);
    Row& r = rows_[size_t(row)];
    const uint32_t shape = shapeOf(r);
    // Appending the next field of a packed row that parses needs no copy of the texts; any other
    // change rebuilds the full list and lets store() choose the form.
    if (shape != kGeneral && uint32_t(f) == shape && appendUsual(r, shape, text))
        return;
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
    // Example: "0x12" and "0x0034" give 0x120034.
    key = block << 16 | unit;
    return true;
}

// The two texts in one, the first one's length in front so that no two
// pairs give the same key.
std::u16string TRowStore::textPair(std::u16string_view caption, std::u16string_view sub0)
{
    std::u16string k;
    k.reserve(2 + caption.size() + sub0.size());
    // The length takes two UTF-16 units, high half first. Example: ("ab", "c") becomes 0, 2, a, b,
    // c and ("a", "bc") becomes 0, 1, a, b, c, so the two differ.
    k.push_back(char16_t(caption.size() >> 16));
    k.push_back(char16_t(caption.size()));
    k.append(caption);
    k.append(sub0);
    return k;
}

void TRowStore::pairOf(const Row& r, bool& usual, uint32_t& key, std::u16string& text) const
{
    const uint32_t shape = shapeOf(r);
    // A packed row with at least two fields already holds the pair as its key.
    if (shape != kGeneral && shape >= 2) {
        usual = true;
        key = r.key & kKeyMask;
        return;
    }
    std::u16string caption, sub0;
    // Otherwise the pair is rebuilt from the texts, missing ones empty, and parsed, so a pair gets
    // the same entry whether its row is packed or general.
    if (shape == kGeneral) {
        const auto& texts = general_[r.size];
        if (!texts.empty())
            caption = texts[0];
        if (texts.size() > 1)
            sub0 = texts[1];
    } else if (shape == 1) {
        caption = hexText((r.key >> 16) & 0xFF, 2);
    }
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
    if (bits_.empty())
        bits_.allocate();
    uint64_t& word = bits_.words()[key >> 6];
    const uint64_t bit = uint64_t(1) << (key & 63);
    // The first row with a key sets its bit; each further one only counts in moreKeys_. Example:
    // three rows with one key leave the bit set and a count of 2.
    if (word & bit)
        ++moreKeys_[key];
    else
        word |= bit;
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
    const auto it = moreKeys_.find(key);
    // Extra rows come off the count first, and the bit is cleared only when the last row with that
    // key goes, so it stays set while any row holds the key.
    if (it != moreKeys_.end()) {
        if (--it->second == 0)
            moreKeys_.erase(it);
    } else {
        bits_.words()[key >> 6] &= ~(uint64_t(1) << (key & 63));
    }
}

void TRowStore::markPending(int row)
{
    Row& r = rows_[size_t(row)];
    // Removed while the row still holds its old texts, so the entry taken out is the one that was
    // added.
    indexRemove(r);
    r.key |= kPending;
    pending_.push_back(uint32_t(row));
}

void TRowStore::flushPending()
{
    for (const uint32_t pos : pending_) {
        // Positions past the end are skipped, and a row whose flag is already cleared is not added
        // twice if its position is listed again.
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
    flushPending();
    if (bits_.empty())
        bits_.allocate();
    uint64_t* const words = bits_.words();
    // A first pass prefetches every word the batch will touch, so the scattered reads into the 2
    // MiB map overlap instead of waiting one by one.
    for (const TNumberRow& n : rows)
        __builtin_prefetch(&words[(uint32_t(n.block) << 16 | n.unit) >> 6]);
    int added = 0;
    for (const TNumberRow& n : rows) {
        const uint32_t key = uint32_t(n.block) << 16 | n.unit;
        // A key already in the map, from earlier rows or earlier in this batch, is skipped; rows
        // added here set their bit at once and are never pending. Example: a batch K, K, L with K
        // already stored adds only L and returns 1.
        if (words[key >> 6] >> (key & 63) & 1)
            continue;
        if (rows_.size() >= size_t(INT_MAX))
            throw std::length_error("Too many rows in the list");
        // Shape 5: all five usual fields, packed.
        rows_.push_back(Row{key | 5u << 24, n.size, n.record});
        words[key >> 6] |= uint64_t(1) << (key & 63);
        ++added;
    }
    return added;
}

void TRowStore::reserve(int rows)
{
    // A quarter more room is reserved: 1,000,000 rows reserve 1,250,000.
    if (rows > 0)
        rows_.reserve(size_t(rows) + size_t(rows) / 4);
}

bool TRowStore::containsPair(std::u16string_view caption, std::u16string_view sub0)
{
    // Flushed first so rows inserted or edited since then count under their current texts; this is
    // why the query is not const.
    flushPending();
    uint32_t key = 0;
    if (usualPair(caption, sub0, key))
        return !bits_.empty() && (bits_.words()[key >> 6] >> (key & 63) & 1);
    return textPairs_.count(textPair(caption, sub0)) != 0;
}
