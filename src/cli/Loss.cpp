/*
 * Turns a save's loss into a refusal or a note. DescribeLoss names what a save would lose, and a
 * non-empty loss throws before anything is written unless allowLoss is set. Otherwise the allowed
 * loss and DescribeLeftOut's lossless omissions are joined into the returned note.
 */
#include "Loss.h"

#include "Commands.h"
#include "Output.h"

using namespace cli;

std::string GuardSaveLoss(const std::string& file, const TSaveLoss& loss, bool allowLoss)
{
    const std::string lost = DescribeLoss(loss);
    if (!lost.empty() && !allowLoss)
        throw CommandError(file + ": a save would lose what the edit does not touch: " + lost +
                           ". Nothing was written; gdfs check " + commandWord(file) +
                           " lists it, and --allow-loss saves anyway");
    std::string note = lost.empty() ? "" : "left out, as allowed: " + lost;
    // Lost parts come first: a loss "A" with left-out "B" gives "left out, as allowed: A; also
    // left out: B", and "B" alone gives "left out, losing nothing: B".
    if (const std::string out = DescribeLeftOut(loss); !out.empty())
        note += (note.empty() ? "left out, losing nothing: " : "; also left out: ") + out;
    return note;
}
