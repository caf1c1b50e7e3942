/*
 * A toolkit-free editing model for the hex view. It keeps the bytes, per-byte changed marks that
 * are created lazily, a caret/anchor pair, the pane and the mode. Key, typing and mouse handlers
 * turn into three primitives (insertAt, removeRange, writeAt) plus resize and setBytes, and each
 * of them calls replacing() before it touches data_. That way every registered ChangeTracker can
 * copy the bytes about to go while they are still there. Trackers add themselves to the model's
 * mutable list when they are built and remove themselves when destroyed, and glyphOf/byteOfGlyph
 * convert between bytes and the character pane's characters.
 */
#include "HexEditModel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Windows-1252 characters 0x80..0x9F; 0 marks codes with no character.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

} // namespace

// Clears each tracker's back pointer, so a tracker that outlives the model skips unregistering and
// its take() returns nothing.
THexEditModel::~THexEditModel()
{
    for (ChangeTracker* t : trackers_)
        t->model_ = nullptr;
}

// ---- characters ----

// The soft hyphen is only drawn at a line break, so it shows as the hyphen
// it stands for.
char16_t THexEditModel::glyphOf(std::uint8_t b)
{
    // Control codes and DEL show as '.', so nothing unprintable reaches the character pane.
    if (b < 0x20 || b == 0x7F)
        return u'.';
    if (b == 0xAD)
        return u'-';
    // Only 0x80..0x9F go through the table; a zero entry has no character and shows as '.'. Every
    // other byte maps to the code point with its own value.
    if (b >= 0x80 && b < 0xA0) {
        const char16_t u = kCp1252High[b - 0x80];
        return u ? u : u'.';
    }
    return char16_t(b);
}

// The inverse for typed characters: printable ASCII and 0xA0..0xFF map to themselves, so typing
// '-' gives 0x2D even though 0xAD is also shown as '-'.
int THexEditModel::byteOfGlyph(char16_t u)
{
    if ((u >= 0x20 && u < 0x7F) || (u >= 0xA0 && u <= 0xFF))
        return u;
    // A linear search over the 32 entries; skipping the zero entries keeps a typed U+0000 from
    // matching a code that has no character.
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] && kCp1252High[i] == u)
            return 0x80 + i;
    return -1;
}

int THexEditModel::hexDigitValue(char16_t u)
{
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// ---- bytes ----

std::uint8_t THexEditModel::at(std::int64_t i) const
{
    // Any index outside 0..size()-1, including every index on empty data, throws.
    if (i < 0 || i >= size())
        throw std::out_of_range("Byte index out of range");
    return data_[size_t(i)];
}

void THexEditModel::resize(std::int64_t n)
{
    // A negative size is treated as 0.
    n = std::max<std::int64_t>(n, 0);
    const std::int64_t old = size();
    // Trackers hear of the change before data_ moves: growing is an insertion at the old end, and
    // shrinking removes the tail. For example, 10 bytes cut to 4 reports replacing(4, 6, 0).
    if (n > old)
        replacing(old, 0, n - old);
    else if (n < old)
        replacing(n, old - n, 0);
    data_.resize(size_t(n), 0);
    // Marks are resized only when some exist, which keeps changed_ either empty or exactly
    // data_.size() long.
    if (n == 0)
        changed_.clear();
    else if (!changed_.empty())
        changed_.resize(size_t(n), 0);
    // The caret and anchor are clamped to the new end, and a half-typed byte is dropped.
    caret_ = std::min(caret_, n);
    anchor_ = std::min(anchor_, n);
    lowNibble_ = false;
}

void THexEditModel::setByte(std::int64_t i, std::uint8_t v)
{
    if (i < 0 || i >= size())
        throw std::out_of_range("Byte index out of range");
    // Goes through writeAt and not markChanged, so program writes never show as user changes.
    writeAt(i, v);
}

void THexEditModel::setBytes(std::int64_t index, const std::uint8_t* src, std::int64_t count)
{
    // Writing the check as count > size() - index avoids overflowing index + count.
    if (index < 0 || count < 0 || count > size() - index)
        throw std::out_of_range("Byte range out of range");
    if (count == 0)
        return;
    // Reported as one same-length replacement for the whole range, not one call per byte.
    replacing(index, count, count);
    std::memcpy(data_.data() + index, src, size_t(count));
}

void THexEditModel::getBytes(std::int64_t index, std::uint8_t* dst, std::int64_t count) const
{
    if (index < 0 || count < 0 || count > size() - index)
        throw std::out_of_range("Byte range out of range");
    if (count > 0)
        std::memcpy(dst, data_.data() + index, size_t(count));
}

bool THexEditModel::isChanged(std::int64_t i) const
{
    // Indices outside changed_, which covers everything while no mark exists, read as unchanged.
    return i >= 0 && i < std::int64_t(changed_.size()) && changed_[size_t(i)];
}

std::vector<std::int64_t> THexEditModel::changedBytes() const
{
    std::vector<std::int64_t> out;
    for (size_t i = 0; i < changed_.size(); ++i)
        if (changed_[i])
            out.push_back(std::int64_t(i));
    return out;
}

void THexEditModel::setBytesPerRow(int n)
{
    bytesPerRow_ = std::clamp(n, 1, kMaxBytesPerRow);
}

void THexEditModel::replacing(std::int64_t pos, std::int64_t count, std::int64_t newCount)
{
    for (ChangeTracker* t : trackers_)
        t->replacing(pos, count, newCount);
}

void THexEditModel::insertAt(std::int64_t pos, std::uint8_t b)
{
    // The tracker is told first, and the inserted byte gets a clear mark when marks exist.
    replacing(pos, 0, 1);
    data_.insert(data_.begin() + pos, b);
    if (!changed_.empty())
        changed_.insert(changed_.begin() + pos, 0);
}

void THexEditModel::removeRange(std::int64_t pos, std::int64_t count)
{
    replacing(pos, count, 0);
    data_.erase(data_.begin() + pos, data_.begin() + pos + count);
    if (!changed_.empty())
        changed_.erase(changed_.begin() + pos, changed_.begin() + pos + count);
}

void THexEditModel::writeAt(std::int64_t pos, std::uint8_t b)
{
    // Reported even when the value does not change; take() later trims runs whose bytes came out
    // equal.
    replacing(pos, 1, 1);
    data_[size_t(pos)] = b;
}

void THexEditModel::markChanged(std::int64_t i)
{
    // The first mark allocates a mark for every byte, which establishes the size invariant that
    // insertAt and removeRange then keep.
    if (changed_.empty())
        changed_.assign(data_.size(), 0);
    changed_[size_t(i)] = 1;
}

// ---- caret, selection, mode ----

void THexEditModel::setInsertMode(bool on)
{
    insertMode_ = on;
    lowNibble_ = false;
}

THexEditResult THexEditModel::setCaret(std::int64_t caret, std::int64_t anchor)
{
    // Compared before the assignment, so placing the caret where it already is gives CaretKept.
    const bool moved = caret != caret_ || anchor != anchor_;
    caret_ = caret;
    anchor_ = anchor;
    lowNibble_ = false;
    return moved ? THexEditResult::CaretMoved : THexEditResult::CaretKept;
}

THexEditResult THexEditModel::setCursorPos(std::int64_t pos)
{
    pos = std::clamp<std::int64_t>(pos, 0, size());
    return setCaret(pos, pos);
}

THexEditResult THexEditModel::selectBytes(std::int64_t start, std::int64_t end)
{
    const std::int64_t n = size();
    // On empty data both ends go to 0 and nothing can be selected.
    if (n == 0)
        return setCaret(0, 0);
    // Both ends are clamped to real bytes. Forward, selectBytes(2, 5) gives caret 6 and anchor 2;
    // backward, selectBytes(5, 2) gives caret 2 and anchor 6, and selStart() then reports 5.
    start = std::clamp<std::int64_t>(start, 0, n - 1);
    end = std::clamp<std::int64_t>(end, 0, n - 1);
    if (start <= end)
        return setCaret(end + 1, start);
    return setCaret(end, start + 1);
}

THexEditResult THexEditModel::moveCaret(std::int64_t pos, bool extend)
{
    pos = std::clamp<std::int64_t>(pos, 0, size());
    // Shift keeps the anchor and stretches the selection; otherwise the selection collapses onto
    // the new caret.
    return setCaret(pos, extend ? anchor_ : pos);
}

// ---- keys ----

THexEditResult THexEditModel::pressKey(THexKey key, THexKeyMods mods, std::int64_t pageLines)
{
    const std::int64_t bpr = bytesPerRow_;
    switch (key) {
    case THexKey::Left:
        // With one digit typed the caret is inside its byte; Left goes to the byte's start.
        return moveCaret(lowNibble_ ? caret_ : caret_ - 1, mods.shift);
    case THexKey::Right:
        return moveCaret(caret_ + 1, mods.shift);
    case THexKey::Up:
        return moveCaret(caret_ - bpr, mods.shift);
    case THexKey::Down:
        return moveCaret(caret_ + bpr, mods.shift);
    case THexKey::Home:
        // Line start: with 16 bytes per row, caret 37 goes to 32. End from 37 goes to 47, and
        // moveCaret clamps it to size().
        return moveCaret(mods.ctrl ? 0 : caret_ - caret_ % bpr, mods.shift);
    case THexKey::End:
        // The last byte of the line: its end is drawn on the next line.
        return moveCaret(mods.ctrl ? size() : caret_ - caret_ % bpr + bpr - 1, mods.shift);
    case THexKey::PageUp:
        return moveCaret(caret_ - pageLines * bpr, mods.shift);
    case THexKey::PageDown:
        return moveCaret(caret_ + pageLines * bpr, mods.shift);
    case THexKey::Tab:
        // Switches the pane without moving the caret, but ends a half-typed byte.
        charPane_ = !charPane_;
        lowNibble_ = false;
        return THexEditResult::PaneSwitched;
    case THexKey::Insert:
        setInsertMode(!insertMode_);
        return THexEditResult::ModeSwitched;
    case THexKey::Delete:
        // A selection is deleted as a whole; otherwise the byte after the caret is removed and the
        // caret stays where it is.
        if (hasSelection())
            deleteSelection();
        else if (caret_ < size())
            removeRange(caret_, 1);
        else
            return THexEditResult::Nothing;
        return edited();
    case THexKey::Backspace:
        if (hasSelection()) {
            deleteSelection();
        } else if (lowNibble_) {
            // The half-typed byte is what stands before the caret.
            removeRange(caret_, 1);
        } else if (caret_ > 0) {
            // Removes the byte before the caret and steps back over it.
            removeRange(caret_ - 1, 1);
            --caret_;
        } else {
            return THexEditResult::Nothing;
        }
        return edited();
    }
    return THexEditResult::Nothing;
}

THexEditResult THexEditModel::edited()
{
    // After an edit nothing is selected and no digit is pending.
    lowNibble_ = false;
    anchor_ = caret_;
    return THexEditResult::DataEdited;
}

// ---- typing ----

THexEditResult THexEditModel::typeChar(char16_t ch)
{
    // Characters that map to no byte, or that are not hex digits in the hex pane, are ignored with
    // Nothing.
    if (charPane_) {
        const int b = byteOfGlyph(ch);
        return b >= 0 ? typeByte(std::uint8_t(b)) : THexEditResult::Nothing;
    }
    const int d = hexDigitValue(ch);
    return d >= 0 ? typeHexDigit(d) : THexEditResult::Nothing;
}

// Typing over a selection replaces it in insert mode; in overwrite mode it
// starts overwriting at the selection's first byte.
void THexEditModel::typeOverSelection()
{
    if (!hasSelection())
        return;
    if (insertMode_)
        deleteSelection();
    else
        caret_ = anchor_ = selLow();
    lowNibble_ = false;
}

THexEditResult THexEditModel::typeHexDigit(int digit)
{
    typeOverSelection();
    const std::int64_t c = caret_;
    // Second digit: it keeps the typed high nibble, fills in the low one and moves past the byte.
    // For example, typing 'A' then '7' makes 0xA7.
    if (lowNibble_) {
        writeAt(c, std::uint8_t((data_[size_t(c)] & 0xF0) | digit));
        if (!insertMode_)
            markChanged(c);
        caret_ = c + 1;
        lowNibble_ = false;
    } else if (insertMode_ || c == size()) {
        // Overwrite mode appends at the end rather than refusing the digit.
        insertAt(c, std::uint8_t(digit << 4));
        if (!insertMode_)
            markChanged(c);
        lowNibble_ = true;
    } else {
        // First digit over an existing byte: it replaces the high nibble and keeps the low one
        // until the second digit arrives.
        writeAt(c, std::uint8_t((digit << 4) | (data_[size_t(c)] & 0x0F)));
        markChanged(c);
        lowNibble_ = true;
    }
    anchor_ = caret_;
    return THexEditResult::DataEdited;
}

THexEditResult THexEditModel::typeByte(std::uint8_t b)
{
    typeOverSelection();
    lowNibble_ = false;
    const std::int64_t c = caret_;
    // Past the last byte even overwrite mode inserts; bytes inserted in insert mode get no changed
    // mark.
    if (insertMode_ || c == size())
        insertAt(c, b);
    else
        writeAt(c, b);
    if (!insertMode_)
        markChanged(c);
    caret_ = c + 1;
    anchor_ = caret_;
    return THexEditResult::DataEdited;
}

void THexEditModel::deleteSelection()
{
    const std::int64_t lo = selLow();
    removeRange(lo, selHigh() - lo);
    caret_ = anchor_ = lo;
    lowNibble_ = false;
}

// ---- mouse ----

THexEditResult THexEditModel::pressAt(std::int64_t index, bool charPane, bool extend)
{
    charPane_ = charPane;
    if (extend)
        return setCaret(index, anchor_);
    // A plain press places the caret and records the pressed byte for a possible drag.
    const THexEditResult r = setCaret(index, index);
    dragging_ = true;
    dragMoved_ = false;
    pressIndex_ = index;
    return r;
}

// Whole bytes from the pressed one to the one under the mouse, both
// included, in the direction of the drag.
THexEditResult THexEditModel::dragTo(std::int64_t index)
{
    if (!dragging_)
        return THexEditResult::Nothing;
    // dragMoved_ latches, so once the mouse has left, coming back to the pressed byte still
    // selects that one byte.
    if (index != pressIndex_)
        dragMoved_ = true;
    if (!dragMoved_)
        return THexEditResult::Nothing;
    const std::int64_t n = size();
    // Press 3 and drag to 7 gives caret 8 and anchor 3; drag back to 1 gives caret 1 and anchor 4.
    // The min keeps index == size() from passing the end.
    if (index >= pressIndex_)
        return setCaret(std::min(index + 1, n), pressIndex_);
    return setCaret(index, std::min(pressIndex_ + 1, n));
}

// ---- change tracking ----

THexEditModel::ChangeTracker::ChangeTracker(const THexEditModel& model)
    : model_(&model)
{
    // Registers through a const model, which trackers_ allows because it is mutable.
    model.trackers_.push_back(this);
}

THexEditModel::ChangeTracker::~ChangeTracker()
{
    if (model_)
        std::erase(model_->trackers_, this);
}

// Grows the one replaced run to cover the new change too; the bytes between
// two runs are still as they were, so they join the old bytes as they stand.
void THexEditModel::ChangeTracker::replacing(std::int64_t pos, std::int64_t count, std::int64_t newCount)
{
    const std::vector<std::uint8_t>& cur = model_->data_;
    if (!dirty_) {
        dirty_ = true;
        lo_ = pos;
        newLen_ = newCount;
        // First edit since take(): the run is exactly the count bytes about to be replaced, copied
        // before the model overwrites them.
        old_.assign(cur.begin() + pos, cur.begin() + pos + count);
        return;
    }
    const std::int64_t hi = lo_ + newLen_;
    // The union of the old run and the new edit in current positions. Bytes of it outside the run
    // are still original, so they are copied onto old_'s ends now, before the edit can change
    // them. For example, replacing(10, 2, 5) followed by replacing(3, 1, 0) gives lo_ 3, old_ 9
    // bytes and newLen_ 11.
    const std::int64_t from = std::min(lo_, pos);
    const std::int64_t to = std::max(hi, pos + count);
    old_.insert(old_.begin(), cur.begin() + from, cur.begin() + lo_);
    old_.insert(old_.end(), cur.begin() + hi, cur.begin() + to);
    lo_ = from;
    newLen_ = (to - from) - count + newCount;
}

std::optional<THexEditModel::ChangeTracker::Change> THexEditModel::ChangeTracker::take()
{
    if (!model_ || !dirty_)
        return std::nullopt;
    const std::vector<std::uint8_t>& cur = model_->data_;
    const std::int64_t curSize = std::int64_t(cur.size());
    const std::int64_t oldLen = std::int64_t(old_.size());
    // The data's old length: the current length with the run swapped back for old_.
    const std::int64_t oldSize = curSize - newLen_ + oldLen;
    // Byte k of the data as it was at the last take().
    const auto oldAt = [&](std::int64_t k) {
        if (k < lo_)
            return cur[size_t(k)];
        if (k < lo_ + oldLen)
            return old_[size_t(k - lo_)];
        return cur[size_t(k - oldLen + newLen_)];
    };
    const std::int64_t shorter = std::min(curSize, oldSize);
    // Everything before the run and after it is equal by construction.
    std::int64_t head = lo_;
    // Bytes before lo_ are known equal, so the head scan starts at lo_ and goes into the run while
    // old and new bytes still match.
    while (head < shorter && oldAt(head) == cur[size_t(head)])
        ++head;
    // Bytes after the run are known equal, capped so that head and tail never overlap within the
    // shorter length. The scan then moves backward into the run.
    std::int64_t tail = std::min(curSize - (lo_ + newLen_), shorter - head);
    while (tail < shorter - head && oldAt(oldSize - 1 - tail) == cur[size_t(curSize - 1 - tail)])
        ++tail;

    std::optional<Change> out;
    // Overwriting a byte with its own value lets head reach shorter with equal sizes, so nothing
    // is reported.
    if (head < shorter || oldSize != curSize) {
        Change c;
        c.pos = head;
        c.removed.reserve(size_t(oldSize - tail - head));
        for (std::int64_t k = head; k < oldSize - tail; ++k)
            c.removed.push_back(oldAt(k));
        c.inserted = curSize - tail - head;
        out = std::move(c);
    }
    dirty_ = false;
    // Swapping with an empty vector also releases old_'s capacity, which a large replaced run
    // would otherwise keep.
    std::vector<std::uint8_t>().swap(old_);
    return out;
}
