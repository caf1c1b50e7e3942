// What saving a freshly loaded backup would leave out of the file. gdfs asks
// before every command that writes a loaded backup; the window says it once
// after a load. One survey, so that both count the same things.
#pragma once

#include "VariableTable.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

class TWorkingCopy;

// What a load saw of the file besides the records the table keeps.
struct TFileShape {
    std::size_t fileSize = 0;
    // The record count the header claims (0 for a file too short to hold one).
    int32_t headerCount = 0;
    // Where the bytes after the last readable record begin.
    std::size_t endOfRecords = 0;
    // How many whole records follow the header's count, when the bytes after
    // the last record are nothing but such records; 0 otherwise.
    int32_t uncounted = 0;
    // The records whose data length is over MaxVariableData, ascending, and
    // each one's length as stored.
    std::vector<int32_t> overlong;
    std::vector<int64_t> overlongLength;

    // The data length written in the record's head.
    int64_t StoredLength(int32_t record, const TVariableTable& table) const;
};

// Walks the record heads of a whole file's bytes; `offsets`, when given,
// takes where each readable record starts.
TFileShape SurveyFile(std::span<const uint8_t> bytes, std::vector<std::size_t>* offsets = nullptr);

// For each record of `dropped` (ascending), the first record of the table
// with the same block and unit: the one a load lists.
std::vector<int32_t> FirstOfEach(const TVariableTable& table, std::span<const int32_t> dropped);

struct TSaveLoss {
    // Lost: dropped duplicates whose bytes differ from the listed record's.
    std::vector<int32_t> duplicates;
    // Lost: the bytes past 8192 of these over-long records.
    std::vector<int32_t> overlong;
    int64_t overlongBytes = 0;
    // Lost: whole records after the header's count, and any other bytes
    // after the last record (the two never both).
    int32_t uncountedRecords = 0;
    std::size_t trailingBytes = 0;
    std::size_t trailingAt = 0;

    // Left out without loss: records of size 0, and dropped duplicates equal
    // to the listed record.
    std::vector<int32_t> empty;
    std::vector<int32_t> sameDuplicates;

    bool Lossy() const { return !duplicates.empty() || !overlong.empty() || trailingBytes != 0; }
    bool LeavesOut() const { return Lossy() || !empty.empty() || !sameDuplicates.empty(); }
};

// What FindSaveLoss reads of a load.
struct TLoadFacts {
    const TVariableTable& table;
    const TFileShape& shape;
    // Records left without a row (ascending), and the listed record each repeats.
    std::span<const int32_t> dropped;
    std::span<const int32_t> droppedOf;
    // The listed records, for the empty ones; none, where they are not asked for.
    std::span<const int32_t> order;
    // The read stopped at damage: what follows it is not judged here.
    bool damaged = false;
};

// Surveys a load straight after it (before any edit). `asked` are the
// records an edit replaces or removes: their own bytes are not counted as
// lost.
TSaveLoss FindSaveLoss(const TLoadFacts& load, std::span<const int32_t> asked = {});
TSaveLoss FindSaveLoss(const TWorkingCopy& wc, std::span<const int32_t> asked = {});

// How a description names the records of one kind: "record 5" or "records
// 5, 6, 9, ..." (RecordList, the first few), or as a window names them.
using TNameRecords = std::function<std::string(const std::vector<int32_t>& records)>;
std::string RecordList(const std::vector<int32_t>& records);
// The first few records a description names.
inline constexpr std::size_t ShownRecords = 3;

// One part per kind lost: "2 duplicates with bytes of their own (records 5,
// 6)", "100 bytes past 8192 in 1 over-long record (record 4)", ...
std::vector<std::string> LossParts(const TSaveLoss& loss, const TNameRecords& names = RecordList);
// The parts joined by ", "; empty when nothing is lost.
std::string DescribeLoss(const TSaveLoss& loss);
// The same for what is left out without loss; empty when nothing is.
std::string DescribeLeftOut(const TSaveLoss& loss);
