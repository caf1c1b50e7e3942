// Every text the window's message boxes show, in one place for every face
// (the Qt window wraps them in TMessageText). UTF-8, standard C++ only; the
// box each one goes in is said beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TRecoveryCopy;

namespace FormTexts {

// The title of every box.
inline constexpr std::string_view AppName = "Tavilon";

// "Add variable" with a block or unit that is not hexadecimal: no icon, OK.
inline constexpr std::string_view GrowUp = "Grow up...\r\n...enter correct values.";

// Save over a file that changed on disk since the window read or saved it:
// a warning, Yes and No, No the default. `target` is the file a save writes.
std::string ChangedOnDisk(const std::string& target);

// Interrupted saves whose old contents wait in copies: a warning, OK; a line
// a copy, each the notice gdfs prints too. Empty when there are none.
std::string PendingRecoveries(const std::vector<TRecoveryCopy>& copies);

// After a load a save could not write back whole: a warning, OK, once per
// load. `file` is the file read; `lost`, a line each, what a save leaves out
// and the first few variables concerned (LossParts).
std::string LoadLoss(const std::string& file, const std::vector<std::string>& lost);
// How LoadLoss names a record: its variable and its index from 0, as gdfs
// check lists it ("0x12:0x0A3C at record 7").
std::string LossRecord(int32_t block, int32_t unit, int32_t record);

// A load stopped at damage in the records, after `read` records (`rows` of
// them listed): the reader's `message` and what the list keeps. For the
// error box.
std::string DamagedLoad(const std::string& message, int32_t read, int32_t rows);

// "Save temporary modified variable" with more than 8192 bytes in the byte
// view: a warning, OK. `past` is how many were not stored.
std::string StoreCut(int64_t past);

// A drop of something other than one local file: a warning, OK. `what` is
// the address dropped, or how many files were.
std::string DropNotLocal(const std::string& url);
std::string DropSeveral(int32_t count);

// The error box (an error icon, OK) shows an exception's message with a full
// stop, unless it already ends in a character at or below '.'.
std::string ErrorText(const std::string& message);
// An exception that carries no message.
inline constexpr std::string_view UnknownError = "Unknown error";

// A number the window wrote into its list or a hex field that does not read.
std::string NotAnInteger(std::string_view text);

// The status line's captions; a screen reader hears each before its value.
inline constexpr std::string_view Offset = "Offset";
inline constexpr std::string_view Length = "Length";
inline constexpr std::string_view Selection = "Selection";

} // namespace FormTexts
