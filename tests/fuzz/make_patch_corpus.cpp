// Writes a small starting corpus for fuzz_read_patch into the given folder:
// patches between generated backups and edited copies, as gdfs diff --patch
// writes them, and a few near misses of each kind apply refuses.
#include "BackupGen.h"
#include "CorpusFolder.h"
#include "Patch.h"
#include "WorkingCopy.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    const std::string folder = corpus::folderArgument(argc, argv);
    // Status 2 marks a usage error. finish returns 1 only when a write fails.
    if (folder.empty())
        return 2;
    bool ok = true;
    int files = 0;
    for (int k = 0; k < 4; ++k) {
        backupgen::Options o;
        // k from 0 to 3 gives 3, 7, 11 and 15 variables, with 0 to 3 duplicates.
        o.count = 3 + 4 * k;
        o.minSize = 0;
        o.maxSize = 24;
        o.duplicates = k;
        o.variant = static_cast<uint64_t>(k + 1);
        const std::vector<uint8_t> bytes = backupgen::generate(o).bytes;
        TWorkingCopy a, b;
        a.Load(bytes);
        // a and b load the same bytes, so the patch between them holds only the edits made to b
        // below.
        b.Load(bytes);
        // Row 0 gets k + 1 bytes of 0x5A, so k = 0 stores the single byte 0x5A.
        b.Store(0, std::vector<uint8_t>(static_cast<std::size_t>(k + 1), 0x5A));
        // Removing only when more than two rows exist leaves at least two rows.
        if (b.Rows() > 2)
            b.Remove(b.Rows() - 1);
        // The row index that Add returns goes straight to Store, which fills that row with 01 02.
        b.Store(b.Add(0x40 + k, k, 0x10 * k), std::vector<uint8_t>{0x01, 0x02});
        ok = corpus::save(folder, "made-" + std::to_string(k), WritePatch(MakePatch(a, b))) && ok;
        ++files;
        // A field changed in place: byte runs (version 2).
        TWorkingCopy c;
        c.Load(bytes);
        for (int32_t row = 0; row < c.Rows(); ++row) {
            const TVariableRecord& r = c.RowRecord(row);
            // Rows under two bytes are skipped so that the two flips below land on different
            // bytes. A row of size 0 has no front or back at all.
            if (r.Size < 2)
                continue;
            std::vector<uint8_t> d(static_cast<std::size_t>(r.Size));
            r.Data.copyTo(d.data(), d.size());
            // A row 12 .. 34 becomes ED .. 3B: the first byte is fully inverted and the last byte
            // only in its low half.
            d.front() ^= 0xFF;
            d.back() ^= 0x0F;
            c.Store(row, d);
        }
        ok = corpus::save(folder, "made-runs-" + std::to_string(k), WritePatch(MakePatch(a, c, true))) && ok;
        ++files;
    }
    // head opens the changes array. Each miss supplies one or two changes and the closing ]}.
    const char* const head = R"({"format":"gdfs-patch","version":1,"changes":[)";
    // "twice" names 1:2 and 01:0002, the same variable spelled two ways, so it is caught only if
    // the numbers are compared rather than the text.
    const char* const misses[][2] = {
        {"bad-var", R"({"var":"1-2","old":"01"}]})"},
        {"bad-hex", R"({"var":"1:2","old":"0G"}]})"},
        {"odd-hex", R"({"var":"1:2","new":"012"}]})"},
        {"twice", R"({"var":"1:2","old":"01"},{"var":"01:0002","new":"02"}]})"},
        {"same", R"({"var":"1:2","old":"01","new":"01"}]})"},
        {"extra", R"({"var":"1:2","old":"01","x":1}]})"},
        {"field-twice", R"({"var":"1:2","old":"01","old":"02"}]})"},
        {"neither", R"({"var":"1:2"}]})"},
    };
    for (const auto& m : misses) {
        ok = corpus::save(folder, m[0], std::string(head) + m[1]) && ok;
        ++files;
    }
    ok = corpus::save(folder, "version-2", R"({"format":"gdfs-patch","version":2,"changes":[]})") && ok;
    ++files;
    ok = corpus::save(folder, "version-3", R"({"format":"gdfs-patch","version":3,"changes":[]})") && ok;
    ++files;
    // Byte runs that apply refuses.
    const char* const runsHead = R"({"format":"gdfs-patch","version":2,"changes":[{"var":"1:2","runs":[)";
    // In runs-overlap the first run covers offsets 0 and 1 and the second starts at 1. In
    // runs-past-the-end, 8191 plus two bytes ends at 8193, past 8192. runs-empty leaves the array
    // with no runs, and runs-beside-old puts old next to runs.
    const char* const runMisses[][2] = {
        {"runs-overlap", R"({"at":0,"old":"01 02","new":"03 04"},{"at":1,"old":"05","new":"06"}]}]})"},
        {"runs-out-of-order", R"({"at":5,"old":"01","new":"02"},{"at":1,"old":"05","new":"06"}]}]})"},
        {"runs-past-the-end", R"({"at":8191,"old":"01 02","new":"03 04"}]}]})"},
        {"runs-odd-hex", R"({"at":0,"old":"012","new":"034"}]}]})"},
        {"runs-lengths", R"({"at":0,"old":"01","new":"03 04"}]}]})"},
        {"runs-same", R"({"at":0,"old":"01","new":"01"}]}]})"},
        {"runs-negative", R"({"at":-1,"old":"01","new":"02"}]}]})"},
        {"runs-empty", R"(]}]})"},
        {"runs-beside-old", R"({"at":0,"old":"01","new":"02"}],"old":"01"}]})"},
    };
    for (const auto& m : runMisses) {
        ok = corpus::save(folder, m[0], std::string(runsHead) + m[1]) && ok;
        ++files;
    }
    ok = corpus::save(folder, "runs-in-version-1",
                      R"({"format":"gdfs-patch","version":1,"changes":[{"var":"1:2","runs":[{"at":0,"old":"01","new":"02"}]}]})") &&
         ok;
    ++files;
    return corpus::finish(ok, files, folder);
}
