#include "FormTexts.h"

#include "Recovery.h"

namespace FormTexts {

std::string ChangedOnDisk(const std::string& target)
{
    return "\"" + target +
           "\" has changed on disk since this window last read or saved it. Save over it, and lose those changes?";
}

std::string PendingRecoveries(const std::vector<TRecoveryCopy>& copies)
{
    std::string text;
    for (const TRecoveryCopy& r : copies) {
        if (!text.empty())
            text += '\n';
        text += RecoveryNotice(r) + '.';
    }
    return text;
}

std::string ErrorText(const std::string& message)
{
    // Compared as a byte: every byte of a character outside ASCII is above '.'.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + '.';
    return message;
}

std::string NotAnInteger(std::string_view text)
{
    return "'" + std::string(text) + "' is not a valid integer value";
}

} // namespace FormTexts
