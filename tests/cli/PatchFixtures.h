// Generated backups of every kind the generator makes, and the window's kind
// of edits on them: the sources and targets of the patch round trips.
#pragma once

#include "BackupGen.h"
#include "WorkingCopy.h"

#include <cstdint>
#include <vector>

namespace patchfix {

// The window's edits on a copy of `source`: some variables changed, one
// removed, one filled where it was empty, two added.
inline std::vector<uint8_t> edited(const std::vector<uint8_t>& source, uint64_t seed)
{
    TWorkingCopy wc;
    wc.Load(source);
    backupgen::Rng rng(seed);
    for (int k = 0; k < 3; ++k) {
        const auto row = static_cast<int32_t>(rng.between(0, static_cast<uint64_t>(wc.Rows() - 1)));
        std::vector<uint8_t> b(static_cast<std::size_t>(rng.between(1, 9000)), static_cast<uint8_t>(rng.next()));
        wc.Store(row, b);
    }
    for (int32_t row = 0; row < wc.Rows(); ++row)
        if (wc.RowRecord(row).Size == 0) {
            wc.Store(row, std::vector<uint8_t>{0x42});
            break;
        }
    wc.Remove(static_cast<int32_t>(rng.between(0, static_cast<uint64_t>(wc.Rows() - 1))));
    for (int k = 0; k < 2; ++k) {
        uint32_t key;
        do
            key = static_cast<uint32_t>(rng.next() & 0xFFFFFF);
        while (wc.IsListed(key));
        const int32_t row = wc.Add(static_cast<int32_t>(key >> 16), (key >> 8) & 0xFF, key & 0xFF);
        wc.Store(row, std::vector<uint8_t>(static_cast<std::size_t>(rng.between(1, 50)), 0xEE));
    }
    return wc.Save();
}

struct Kind {
    const char* name;
    backupgen::Options options;
};

inline std::vector<Kind> kinds()
{
    auto make = [](const char* name, auto change) {
        backupgen::Options o;
        o.count = 60;
        o.minSize = 1;
        o.maxSize = 200;
        change(o);
        return Kind{name, o};
    };
    return {
        make("random", [](backupgen::Options&) {}),
        make("text", [](backupgen::Options& o) { o.data = backupgen::DataKind::Text; }),
        make("mixed-with-empty", [](backupgen::Options& o) { o.data = backupgen::DataKind::Mixed, o.minSize = 0; }),
        make("duplicates", [](backupgen::Options& o) { o.duplicates = 8; }),
        make("overlong", [](backupgen::Options& o) { o.overlong = 3; }),
        make("everything", [](backupgen::Options& o) { o.duplicates = 5, o.overlong = 2, o.minSize = 0; }),
    };
}

} // namespace patchfix
