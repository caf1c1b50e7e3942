// What the commands share beyond output: loading a backup, saying what its
// damage means, and checking and resolving the arguments that name a variable,
// its new bytes and where the result goes.
#pragma once

#include "Commands.h"
#include "WorkingCopy.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cli {

std::unique_ptr<TWorkingCopy> load(const std::string& path);
// The reader's message, made to say what it means where it says little.
std::string loadProblem(const TWorkingCopy& wc);
std::string readerDamage(const std::string& path, const TWorkingCopy& wc);
void refuseDamaged(const std::string& path, const TWorkingCopy& wc);

struct TResolved {
    int32_t record = -1;
    int32_t row = -1; // -1: a record the window drops
};

void checkTarget(const TTarget& t, bool listedOnly);
TResolved resolve(const TWorkingCopy& wc, const std::string& path, const TTarget& t, bool mustBeListed);
void checkOutput(const TOutput& o);
void checkData(const TDataSource& d);
std::vector<uint8_t> readData(const TDataSource& d);
// Writes what the window would save; then `note`, if any, on stderr.
void save(const TWorkingCopy& wc, const std::string& input, const TOutput& o, const std::string& note = {});

} // namespace cli
