// A backup as list and check read it, record by record in file order. A file
// that reads whole is scanned straight from its bytes (a bit per key and the
// first record of each), which keeps every key the format allows within a
// few hundred megabytes; a damaged one is loaded as the window loads it, so
// the reader's own message says what is wrong.
#pragma once

#include "KeySet.h"
#include "Platform.h"
#include "WorkingCopy.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct TRecordInfo {
    int32_t index;
    int32_t block, unit;
    int64_t length;     // as stored; the window keeps at most 8192
    std::size_t offset; // of the record's head
    int32_t duplicateOf; // the listed record it repeats, or -1 when listed
};

class TRecordSource {
public:
    explicit TRecordSource(const std::string& path);

    int32_t Count() const { return count_; }
    int32_t Listed() const { return count_ - dropped_; }
    int32_t Dropped() const { return dropped_; }
    int32_t Empty() const { return empty_; }
    int32_t Overlong() const { return overlong_; }
    std::size_t FileSize() const { return bytes_.size(); }
    std::size_t EndOfRecords() const { return end_; }
    int32_t UncountedRecords() const { return uncounted_; }

    // The load of a damaged file, null for a whole one.
    const TWorkingCopy* Damaged() const { return wc_.get(); }

    void ForEach(const std::function<void(const TRecordInfo&)>& visit) const;

private:
    bool scan();
    void countFrom(const TWorkingCopy& wc);

    TFileBytes bytes_;
    std::unique_ptr<TWorkingCopy> wc_;
    TKeySet seen_;
    std::vector<int32_t, BulkAllocator<int32_t>> first_; // per key, written only for keys seen
    // Per record, whether it is the first of its key: ForEach reads it in
    // order and looks up first_ (a cache miss each) only for a repeat.
    std::vector<uint64_t> listedBits_;
    int32_t count_ = 0, dropped_ = 0, empty_ = 0, overlong_ = 0, uncounted_ = 0;
    std::size_t end_ = 0;
};
