// What the commands share beyond output: loading a backup, saying what its
// damage means, and checking and resolving the arguments that name a variable,
// its new bytes and where the result goes.
#pragma once

#include "Args.h"
#include "Commands.h"
#include "Output.h"
#include "Platform.h"
#include "SavePolicy.h"
#include "WorkingCopy.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

class TRecordSource;

namespace cli {

// "-" as an input is standard input, as an output standard output.
inline constexpr const char* StdStream = "-";
// All of a file, pipe or FIFO (waiting for its writer), or of standard input.
TFileBytes readInput(const std::string& path);
// Safely to a file, or as bytes to standard output.
// A read-only file is left as it is: refused with a message saying so.
void refuseReadOnly(const std::string& path);
void writeOutput(const std::string& path, std::span<const uint8_t> bytes);
// At most one input of a command may be standard input.
void checkOneStdin(const std::vector<const std::string*>& inputs);

// Runs one file's part of a command that takes many: its failure is reported
// (reportError) and becomes its exit status, and the next file goes on. A
// usage error still ends the command.
template <typename Run>
int runReportingErrors(bool asJson, const std::string& file, Run&& run)
{
    clearJsonWritten();
    try {
        return run();
    } catch (const UsageError&) {
        throw;
    } catch (const std::bad_alloc&) {
        return reportError("Out of memory", asJson, &file);
    } catch (const std::exception& e) {
        return reportError(e.what(), asJson, &file);
    }
}

// How a message names the Tavilon window: "the window" where it runs; the
// Windows build, which has only the command line, names the program.
std::string theWindow();

std::unique_ptr<TWorkingCopy> load(const std::string& path);
// The reader's message, made to say what it means where it says little.
std::string loadProblem(const TWorkingCopy& wc);
std::string readerDamage(const std::string& path, const TWorkingCopy& wc);
void refuseDamaged(const std::string& path, const TWorkingCopy& wc);
// Where a damaged file's readable part ends, for JSON: null when whole.
std::string damagedAt(const TRecordSource& src);

struct TResolved {
    int32_t record = -1;
    int32_t row = -1; // -1: a record the window drops
};

void checkTarget(const TTarget& t, bool listedOnly);
TResolved resolve(const TWorkingCopy& wc, const std::string& path, const TTarget& t, bool mustBeListed);
void checkOutput(const TOutput& o, const std::string& input);
void checkData(const TDataSource& d);
std::vector<uint8_t> readData(const TDataSource& d);
// The new bytes of set and add, once all their arguments are known good.
std::vector<uint8_t> readEditData(const std::string& file, const TDataSource& data, const TOutput& output);
// An edit of FILE itself holds the file's save lock from before it reads
// the file until it has saved it: no other save can come in between.
TSaveLock lockForEdit(const std::string& file, const TOutput& o);
// -o DIR for many FILEs: where each one's result goes. Each keeps its path
// below the folder all the FILEs lie in, so the files of one folder stay
// flat and the sites of a fleet keep their folders. Throws UsageError before
// anything is written for a DIR that is not a folder, a FILE that is
// standard input or a folder, two FILEs that would land on one path, and a
// result that would replace one of the FILEs.
std::vector<std::string> treeOutputs(const std::string& dir, const std::vector<std::string>& files);
// Makes DIR and the folders below it that `output` (from treeOutputs) lies in.
void makeTreeFolders(const std::string& dir, const std::string& output);
// Writes what the window would save; then `note`, if any, on stderr.
void save(const TWorkingCopy& wc, const std::string& input, const TOutput& o, const std::string& note = {});

} // namespace cli
