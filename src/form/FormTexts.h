// Every text the window's message boxes show, in one place for every face
// (the Qt window wraps them in TMessageText). UTF-8, standard C++ only; the
// box each one goes in is said beside it.
#pragma once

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
