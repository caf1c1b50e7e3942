// gdfs diff --patch and gdfs apply: carry one change to many backups.
#pragma once

#include "Commands.h"

#include <optional>
#include <string>
#include <vector>

struct TApplyOptions {
    std::string patch; // a file, or - for standard input
    std::vector<std::string> files;
    TOutput output;       // -o DIR (each result as DIR/<name of FILE>) or --in-place; --allow-loss
    bool check = false;   // judge only, write nothing
    bool reverse = false; // -R: undo the patch
    bool asJson = false;  // one JSON object per file, one per line
};

// Writes the patch from A to B to `out` (stdout when absent); with
// `byteRuns`, changed variables of unchanged length as byte runs. Exits as
// diff does: 0 the same (an empty patch), 1 different.
int DiffPatchCommand(const std::string& a, const std::string& b, const std::optional<std::string>& out,
                     bool byteRuns = false);

// Applies the patch to each file on its own; 0 all applied or already
// applied, 1 some file did not match, 2 some file could not be read, judged
// or written (or the patch is bad, and then nothing is touched).
int ApplyCommand(const TApplyOptions& options);
