// What the hex view edits, with no toolkit: the bytes, their changed marks,
// the caret and selection, the pane and mode, and what each key, typed
// character or mouse press does to them. A window only paints this and turns
// its own events into these calls, so every front end edits the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The keys the view handles itself, whatever the toolkit calls them.
enum class THexKey {
    Left,
    Right,
    Up,
    Down,
    Home,       // with Ctrl: the first byte
    End,        // the last byte of the line; with Ctrl: after the last byte
    PageUp,
    PageDown,
    Tab,        // switches between the hex and the character pane
    Insert,     // switches between insert and overwrite
    Delete,
    Backspace,
};

struct THexKeyMods {
    bool shift = false;   // extends the selection from its anchor
    bool ctrl = false;
};

// What an operation did, so the window knows what to redraw and report.
enum class THexEditResult {
    Nothing,        // the key or character had no use here
    CaretKept,      // the caret was set where it already was
    CaretMoved,     // the caret or the selection moved
    PaneSwitched,
    ModeSwitched,
    DataEdited,     // the bytes changed; the caret stands after the edit, nothing selected
};

class THexEditModel {
public:
    static constexpr int kMaxBytesPerRow = 1024;

    THexEditModel() = default;
    ~THexEditModel();
    THexEditModel(const THexEditModel&) = delete;
    THexEditModel& operator=(const THexEditModel&) = delete;

    // ---- bytes ----
    std::int64_t size() const { return std::int64_t(data_.size()); }
    std::span<const std::uint8_t> bytes() const { return data_; }
    std::uint8_t at(std::int64_t i) const;   // throws std::out_of_range
    // Keeps the first bytes, new ones 0; drops the marks when emptied.
    void resize(std::int64_t n);
    // Program writes: no changed marks. Throw std::out_of_range unless the
    // whole range lies in the data.
    void setByte(std::int64_t i, std::uint8_t v);
    void setBytes(std::int64_t index, const std::uint8_t* src, std::int64_t count);
    void getBytes(std::int64_t index, std::uint8_t* dst, std::int64_t count) const;

    // Bytes the user overwrote; marks move with inserts and deletes.
    bool isChanged(std::int64_t i) const;
    std::vector<std::int64_t> changedBytes() const;

    // ---- rows ----
    int bytesPerRow() const { return bytesPerRow_; }
    void setBytesPerRow(int n);   // clamped to 1..kMaxBytesPerRow
    // One line more than the full lines hold, for the caret after the last byte.
    std::int64_t lineCount() const { return size() / bytesPerRow_ + 1; }

    // ---- caret, selection, pane, mode ----
    // The caret stands between bytes, 0..size(); the selection is the bytes
    // between the anchor and the caret.
    std::int64_t caret() const { return caret_; }
    std::int64_t anchor() const { return anchor_; }
    bool hasSelection() const { return caret_ != anchor_; }
    std::int64_t selLow() const { return caret_ < anchor_ ? caret_ : anchor_; }
    std::int64_t selHigh() const { return caret_ < anchor_ ? anchor_ : caret_; }
    std::int64_t selCount() const { return selHigh() - selLow(); }
    // The byte where the selection began and the one where it ends, both
    // included: a backward selection starts after its end.
    std::int64_t selStart() const { return caret_ < anchor_ ? anchor_ - 1 : anchor_; }
    std::int64_t selEnd() const { return caret_ > anchor_ ? caret_ - 1 : caret_; }
    bool lowNibble() const { return lowNibble_; }   // the caret's byte has its first hex digit typed
    bool charPane() const { return charPane_; }
    bool insertMode() const { return insertMode_; }
    void setInsertMode(bool on);

    // Each returns CaretMoved or CaretKept and ends a half-typed byte.
    THexEditResult setCaret(std::int64_t caret, std::int64_t anchor);   // no clamping
    THexEditResult setCursorPos(std::int64_t pos);                      // clamped, nothing selected
    THexEditResult selectBytes(std::int64_t start, std::int64_t end);   // inclusive; start > end selects backwards

    // ---- input ----
    // pageLines: how many lines PageUp and PageDown move.
    THexEditResult pressKey(THexKey key, THexKeyMods mods, std::int64_t pageLines = 1);
    // A character typed: a hex digit in the hex pane, a byte's character in
    // the other. DataEdited or Nothing.
    THexEditResult typeChar(char16_t ch);

    // The mouse: a press on byte `index` (size() for after the last byte)
    // of a pane; with extend it stretches the selection from its anchor,
    // otherwise it places the caret and starts a drag that selects whole
    // bytes from the pressed one to the one under the mouse.
    THexEditResult pressAt(std::int64_t index, bool charPane, bool extend);
    bool dragging() const { return dragging_; }
    // Nothing until the drag has left the pressed byte.
    THexEditResult dragTo(std::int64_t index);
    void release() { dragging_ = false; }

    // ---- characters ----
    // The character pane's character for a byte: its Windows-1252 character,
    // '.' for control codes and codes without one, '-' for the soft hyphen.
    static char16_t glyphOf(std::uint8_t b);
    // The byte a typed character stands for, or -1.
    static int byteOfGlyph(char16_t ch);
    static int hexDigitValue(char16_t ch);   // 0..15, or -1

    // Tells what the bytes became since it last asked, keeping only the
    // bytes that were replaced (not a copy of them all), for a listener
    // that must say what was removed.
    class ChangeTracker {
    public:
        explicit ChangeTracker(const THexEditModel& model);
        ~ChangeTracker();
        ChangeTracker(const ChangeTracker&) = delete;
        ChangeTracker& operator=(const ChangeTracker&) = delete;

        // The shortest run that differs, between the longest equal head and
        // tail: `removed` stood at `pos`, and the model's `inserted` bytes
        // from `pos` stand there now.
        struct Change {
            std::int64_t pos = 0;
            std::vector<std::uint8_t> removed;
            std::int64_t inserted = 0;
        };
        // What changed since the last call or since this was made; nothing
        // when the bytes are as they were.
        std::optional<Change> take();

    private:
        friend class THexEditModel;
        void replacing(std::int64_t pos, std::int64_t count, std::int64_t newCount);

        const THexEditModel* model_;
        // The model's bytes [lo_, lo_ + newLen_) replaced old_; all else is
        // as it was at the last take().
        bool dirty_ = false;
        std::int64_t lo_ = 0;
        std::int64_t newLen_ = 0;
        std::vector<std::uint8_t> old_;
    };

private:
    // Every change of the bytes comes through here first, so trackers see
    // the bytes about to go.
    void replacing(std::int64_t pos, std::int64_t count, std::int64_t newCount);
    THexEditResult moveCaret(std::int64_t pos, bool extend);
    void typeOverSelection();
    THexEditResult typeHexDigit(int digit);
    THexEditResult typeByte(std::uint8_t b);
    void deleteSelection();
    void insertAt(std::int64_t pos, std::uint8_t b);
    void removeRange(std::int64_t pos, std::int64_t count);
    void writeAt(std::int64_t pos, std::uint8_t b);
    void markChanged(std::int64_t i);
    THexEditResult edited();

    std::vector<std::uint8_t> data_;
    std::vector<std::uint8_t> changed_;   // empty until the first mark
    int bytesPerRow_ = 16;
    std::int64_t caret_ = 0;
    std::int64_t anchor_ = 0;             // == caret_ when nothing is selected
    bool lowNibble_ = false;
    bool charPane_ = false;
    bool insertMode_ = true;

    bool dragging_ = false;
    bool dragMoved_ = false;
    std::int64_t pressIndex_ = 0;

    mutable std::vector<ChangeTracker*> trackers_;
};
