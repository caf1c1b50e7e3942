// The rule for a command that writes a backup it loaded: what a save would
// leave out (SaveLoss.h, shared with the window) is refused unless allowed.
#pragma once

#include "SaveLoss.h"

#include <string>

// The rule for a command about to save a loaded `file`: a lossy save is
// refused with a CommandError (exit 2) naming the loss and `gdfs check FILE`,
// unless `allowLoss`. Returns the note to print (printNote) once the save has
// succeeded: what is left out, lost as allowed or without loss; empty when
// nothing is.
std::string GuardSaveLoss(const std::string& file, const TSaveLoss& loss, bool allowLoss);
