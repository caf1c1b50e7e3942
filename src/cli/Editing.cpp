/*
 * Implements set, add, remove and normalize without --exact: the file is loaded as a working copy
 * and saved in its normalised form. Each command checks its arguments and reads any new bytes
 * first, then takes the save lock, loads the file, refuses a damaged one, and judges what the save
 * would lose before making its change. GuardSaveLoss turns that loss into a refusal or into the
 * note that save reports.
 */
#include "Commands.h"

#include "Args.h"
#include "CommandSupport.h"
#include "Loss.h"

using namespace cli;

namespace {

// The new bytes of set and add, once all their arguments are known good.
std::vector<uint8_t> readEditData(const std::string& file, const TDataSource& data, const TOutput& output)
{
    checkData(data);
    checkOutput(output, file);
    // The data source's path is passed only when the bytes come from a file; otherwise null stands
    // in its place.
    checkOneStdin({&file, data.from ? &*data.from : nullptr});
    // The bytes are read before the lock is taken, so a slow or failing source never holds the
    // file locked.
    return readData(data);
}

} // namespace

int SetCommand(const std::string& file, const TTarget& target, const TDataSource& data, const TOutput& output)
{
    checkTarget(target, false);
    const std::vector<uint8_t> bytes = readEditData(file, data, output);
    // The lock is taken before the load and lives until the command returns, so the load and the
    // save both happen under it.
    const TSaveLock lock = lockForEdit(file, output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    const TResolved r = resolve(*wc, file, target, true);
    // Loss is judged before the store, with the target record passed alone as a span of one.
    const std::string note = GuardSaveLoss(file, FindSaveLoss(*wc, std::span(&r.record, 1)), output.allowLoss);
    wc->Store(r.row, bytes);
    save(*wc, file, output, note);
    return ExitOk;
}

int AddCommand(const std::string& file, const std::string& var, const TDataSource& data, const TOutput& output)
{
    const TVarAddress v = ParseVar(var);
    const std::vector<uint8_t> bytes = readEditData(file, data, output);
    const TSaveLock lock = lockForEdit(file, output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    // A listed key is refused here; replacing its bytes is set's job.
    const int32_t listedRow = wc->RowOf(MakeKey(v.block, v.unitHi(), v.unitLo()));
    if (listedRow >= 0)
        throw CommandError(VarText(v.block, v.unit) + " is already listed in " + file + " (row " +
                           std::to_string(listedRow) + "); use gdfs set to replace its bytes");
    // No record is named, so the loss is that of the whole file.
    const std::string note = GuardSaveLoss(file, FindSaveLoss(*wc), output.allowLoss);
    const int32_t row = wc->Add(v.block, v.unitHi(), v.unitLo());
    wc->Store(row, bytes);
    save(*wc, file, output, note);
    return ExitOk;
}

int RemoveCommand(const std::string& file, const TTarget& target, const TOutput& output)
{
    checkTarget(target, false);
    checkOutput(output, file);
    const TSaveLock lock = lockForEdit(file, output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    // A dropped duplicate named by --record has no row: a save leaves it out
    // anyway, and naming it says that is meant.
    const TResolved r = resolve(*wc, file, target, false);
    const std::string note = GuardSaveLoss(file, FindSaveLoss(*wc, std::span(&r.record, 1)), output.allowLoss);
    // A negative row means the record has no row, so only the save drops it.
    if (r.row >= 0)
        wc->Remove(r.row);
    save(*wc, file, output, note);
    return ExitOk;
}

int NormalizeCommand(const std::string& file, const TOutput& output)
{
    checkOutput(output, file);
    const TSaveLock lock = lockForEdit(file, output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    // Normalising is the loss itself, so it is always allowed, but the note still goes to save.
    const std::string note = GuardSaveLoss(file, FindSaveLoss(*wc), true);
    save(*wc, file, output, note);
    return ExitOk;
}
