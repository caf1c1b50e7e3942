/*
 * Builds the UTF-8 texts for the message boxes from values a command passes in: it quotes file
 * names, picks singular or plural wording and adds full stops. Each function returns a new string
 * and keeps no state.
 */
#include "FormTexts.h"

#include "Codec.h"
#include "Recovery.h"
#include "VariableTable.h"

namespace FormTexts {

std::string ChangedOnDisk(const std::string& target)
{
    return "\"" + target +
           "\" has changed on disk since this window last read or saved it. Save over it, and lose those changes?";
}

std::string LoadLoss(const std::string& file, const std::vector<std::string>& lost)
{
    std::string text = "\"" + file + "\" holds more than a save of this list writes back. A save leaves out:";
    // Each lost part gets its own line behind "- ", under the heading that ends in a colon.
    for (const std::string& part : lost)
        text += "\n- " + part;
    // The byte cap quoted here is the same MaxVariableData constant that limits what a row shows
    // and stores.
    return text + "\n\nThe list shows the first variable of each block and unit, at most " +
           std::to_string(MaxVariableData) + " bytes of each, from the records the header counts. "
           "gdfs check \"" + file + "\" lists all that a save leaves out.";
}

std::string LossRecord(int32_t block, int32_t unit, int32_t record)
{
    return VarText(block, unit) + " at record " + std::to_string(record);
}

std::string DamagedLoad(const std::string& message, int32_t read, int32_t rows)
{
    // The reader's message names the record in lower case; here it starts the box.
    std::string text = message;
    // Only an ASCII lower-case first byte is raised. Any other first byte, including one outside
    // ASCII, stays as it is.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    if (read == 0)
        return text + ". The list is empty.";
    // `read` counts records and `rows` counts listed variables. They differ because repeats of a
    // block and unit get no row. For example, read 3 and rows 1 give "keeps those 3 records as 1
    // variable".
    const std::string records = read == 1 ? "that record" : "those " + std::to_string(read) + " records";
    const std::string variables = rows == 1 ? "1 variable" : std::to_string(rows) + " variables";
    return text + ". The list keeps " + records + " as " + variables + "; a save writes only them.";
}

std::string StoreCut(int64_t past)
{
    // Any `past` other than 1 takes the plural wording.
    const bool one = past == 1;
    return "Only the first " + std::to_string(MaxVariableData) + " bytes were stored: a variable holds no more. The " +
           std::to_string(past) + (one ? " byte past them was" : " bytes past them were") +
           " not stored; the byte view still shows " + (one ? "it" : "them") + " until another variable is selected.";
}

std::string DropNotLocal(const std::string& url)
{
    return "Only a file on this computer can be dropped here; \"" + url + "\" is not one.";
}

std::string DropSeveral(int32_t count)
{
    return "Drop one file at a time; " + std::to_string(count) + " were dropped.";
}

std::string PendingRecoveries(const std::vector<TRecoveryCopy>& copies)
{
    std::string text;
    for (const TRecoveryCopy& r : copies) {
        if (!text.empty())
            text += '\n';
        // Lines are joined by '\n' with none after the last. No copies gives an empty string,
        // which callers take to mean that no box is shown.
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
