// What the main window's commands do, apart from any widget: the Qt window
// (src/app) is one face over it, and another toolkit's window can be a second
// without copying a rule. Standard C++ only.
//
// The face's list is the working copy's order: a row per listed variable,
// each naming its record in the table. The logic keeps no second copy of it,
// since a load lists up to 16 million rows.
#pragma once

#include "SavePolicy.h"
#include "TRowStore.h"
#include "VariableTable.h"
#include "WorkingCopy.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The numbers a row of the list holds besides its block and unit.
enum class TRowNumber { Size, Record };

// What the logic asks of a face while a command runs.
class TFormFace {
public:
    virtual ~TFormFace() = default;

    // The list, top to bottom.
    virtual int32_t Rows() = 0;
    // Throws when the row's text is not such a number.
    virtual int32_t RowNumber(int32_t row, TRowNumber what) = 0;
    // Whether a row shows this block and unit.
    virtual bool Listed(TVariableKey key) = 0;
    virtual void InsertRow(int32_t at, const TNumberRow& row) = 0;
    // Appends rows in order, as a load reads them.
    virtual void AppendRows(std::span<const TNumberRow> rows) = 0;
    virtual void SetRowSize(int32_t row, int32_t size) = 0;
    // -1 when no row is selected.
    virtual int32_t SelectedRow() = 0;
    virtual void SelectRow(int32_t row) = 0;

    // Process: empty the list and the byte view (the logic is resetting).
    virtual void Empty() = 0;
    // Once emptied, before the file is read: no records read, none counted.
    virtual void LoadStarting() = 0;
    // The header's record count, and how many records the table holds.
    virtual void LoadCounted(int32_t count, int32_t records) = 0;
    // Records read so far, after each batch of rows.
    virtual void LoadRead(int32_t read) = 0;
    // The whole file was read; not called when a fault ends the load.
    virtual void LoadEnded() = 0;

    // The byte view: resized to `size` bytes, or given `n` bytes from the start.
    virtual void SizeBytes(int32_t size) = 0;
    virtual void ShowBytes(const uint8_t* bytes, int32_t n) = 0;
    // Copies at most `max` bytes from its start; returns how many.
    virtual int32_t ShownBytes(uint8_t* out, int32_t max) = 0;
    // How many bytes it holds.
    virtual int64_t ShownSize() = 0;

    enum class TBox { Plain, Warning };
    // A box with an OK button.
    virtual void Tell(TBox kind, const std::string& text) = 0;
    // A warning with Yes and No, No the default and Escape's; true for Yes.
    virtual bool Ask(const std::string& question) = 0;
};

// The status line under the byte view: each field's caption and text.
struct TStatusField {
    std::string_view caption;
    std::string text;
};
struct TStatusLine {
    TStatusField offset, length, selection;
};

class TFormLogic {
public:
    // The working copy's records are kept in `table`, and `resetting` is true
    // while Process empties the face; both must outlive the logic.
    TFormLogic(TVariableTable& table, bool& resetting) : table_(table), resetting_(resetting) {}

    // Process (Button1): notes interrupted saves of the file, reads it and
    // lists the first record of each block and unit, then says what a save
    // would not write back, if anything. A fault keeps the rows read before
    // it and is thrown, saying how many.
    void Process(const std::string& path, TFormFace& face);
    // A row selected: the byte view shows its bytes (only its size while
    // resetting). Throws RangeError past MaxVariableData.
    void Select(int32_t row, TFormFace& face);
    // "Save temporary modified variable" (Button5): the selected row's
    // variable takes the bytes shown, and says so when they were cut.
    void Store(TFormFace& face);
    // "Add variable" (Button6) with the texts typed: the block, and the unit
    // as its high byte's two digits then its low byte's.
    void Add(std::u16string_view block, std::u16string_view unit, TFormFace& face);
    // Save (Button3): the rows' records in list order. Takes the file's save
    // lock without waiting; asks, holding no lock, before writing over a file
    // that changed on disk since this logic read or saved it.
    void Save(const std::string& path, TFormFace& face);

    static TStatusLine Status(int64_t selStart, int64_t selEnd, int64_t selCount);
    // Strict hex: one to eight digits 0-9, a-f, A-F and nothing else.
    static std::optional<int32_t> ParseHex(std::u16string_view text);

private:
    bool mayOverwrite(const std::string& path, TFormFace& face);

    TVariableTable& table_;
    bool& resetting_;
    // What each file this logic read or wrote looked like then, by the path
    // a save writes.
    std::map<std::string, TFileStamp> known_;
};
