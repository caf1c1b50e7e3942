#include "Commands.h"

#include "Args.h"
#include "CommandSupport.h"

using namespace cli;

int SetCommand(const std::string& file, const TTarget& target, const TDataSource& data, const TOutput& output)
{
    checkTarget(target, false);
    checkData(data);
    checkOutput(output);
    const std::vector<uint8_t> bytes = readData(data);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    const TResolved r = resolve(*wc, file, target, true);
    wc->Store(r.row, bytes);
    save(*wc, file, output);
    return ExitOk;
}

int AddCommand(const std::string& file, const std::string& var, const TDataSource& data, const TOutput& output)
{
    const TVarAddress v = ParseVar(var);
    checkData(data);
    checkOutput(output);
    const std::vector<uint8_t> bytes = readData(data);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    const int32_t listedRow = wc->RowOf(MakeKey(v.block, v.unitHi(), v.unitLo()));
    if (listedRow >= 0)
        throw CommandError(VarText(v.block, v.unit) + " is already listed in " + file + " (row " +
                           std::to_string(listedRow) + "); use gdfs set to replace its bytes");
    const int32_t row = wc->Add(v.block, v.unitHi(), v.unitLo());
    wc->Store(row, bytes);
    save(*wc, file, output);
    return ExitOk;
}

int RemoveCommand(const std::string& file, const TTarget& target, const TOutput& output)
{
    checkTarget(target, false);
    checkOutput(output);
    const auto wc = load(file);
    refuseDamaged(file, *wc);
    const TResolved r = resolve(*wc, file, target, true);
    wc->Remove(r.row);
    save(*wc, file, output);
    return ExitOk;
}
