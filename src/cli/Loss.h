// What saving a freshly loaded backup would leave out of the file, beyond the
// bytes an edit was asked to change. Every command that writes a backup from
// a loaded one asks this first, so nothing the file held is dropped without
// the user having said so.
#pragma once

#include "WorkingCopy.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

// Surveys a working copy straight after Load (before any edit). `asked` are
// the records the edit replaces or removes: their own bytes are not counted
// as lost.
TSaveLoss FindSaveLoss(const TWorkingCopy& wc, std::span<const int32_t> asked = {});

// "2 duplicates with bytes of their own (records 5, 6), ..." : how many of
// each kind and the first few records; empty when nothing is lost.
std::string DescribeLoss(const TSaveLoss& loss);
// The same for what is left out without loss; empty when nothing is.
std::string DescribeLeftOut(const TSaveLoss& loss);

// The rule for a command about to save a loaded `file`: a lossy save is
// refused with a CommandError (exit 2) naming the loss and `gdfs check FILE`,
// unless `allowLoss`. Returns the note to print (printNote) once the save has
// succeeded: what is left out, lost as allowed or without loss; empty when
// nothing is.
std::string GuardSaveLoss(const std::string& file, const TSaveLoss& loss, bool allowLoss);
