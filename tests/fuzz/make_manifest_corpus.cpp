// Writes a small starting corpus for fuzz_import_manifest into the given
// folder: manifests as export writes them for generated backups, and a few
// near misses of each kind import refuses.
#include "BackupGen.h"
#include "CorpusFolder.h"
#include "Manifest.h"
#include "WorkingCopy.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    const std::string folder = corpus::folderArgument(argc, argv);
    // folderArgument has already printed the usage line, so the program just stops. Status 2 keeps
    // a usage error apart from the 1 that finish returns when a write fails.
    if (folder.empty())
        return 2;
    bool ok = true;
    int files = 0;
    // Four backups with none, one, six and twelve variables, so the corpus holds an empty list, a
    // single entry and longer lists.
    const int32_t counts[] = {0, 1, 6, 12};
    for (int k = 0; k < 4; ++k) {
        backupgen::Options o;
        o.count = counts[k];
        o.minSize = 0;
        o.maxSize = 20;
        o.duplicates = o.count > 2 ? 1 : 0;
        o.variant = static_cast<uint64_t>(k + 1);
        TWorkingCopy wc;
        wc.Load(backupgen::generate(o).bytes);
        std::vector<TManifestEntry> entries;
        for (int32_t row = 0; row < wc.Rows(); ++row) {
            const TVariableRecord& r = wc.RowRecord(row);
            // The unit is rebuilt from its two halves, so UnitHi 0x12 and UnitLo 0x34 give 0x1234.
            // The entry and its export file name both use this value.
            const int32_t unit = r.UnitHi << 8 | r.UnitLo;
            entries.push_back({r.Block, unit, r.Size, ExportFileName(r.Block, unit)});
        }
        // save runs before the &&, so every file is still attempted after a failure, and ok stays
        // false once any write has failed.
        ok = corpus::save(folder, "export-" + std::to_string(k), WriteManifest(entries)) && ok;
        ++files;
    }
    // Each near miss differs from an acceptable manifest in one point: a ".." segment, a leading
    // "/", size 9000 above the fuzz target's 8192, the pair 1:2 listed twice, no "file" field, or
    // an unknown top-level key.
    const char* const misses[][2] = {
        {"dotdot", R"({"format":"gdfs-export","version":1,"variables":[{"block":1,"unit":2,"size":3,"file":"../x"}]})"},
        {"absolute", R"({"format":"gdfs-export","version":1,"variables":[{"block":1,"unit":2,"size":3,"file":"/x"}]})"},
        {"big", R"({"format":"gdfs-export","version":1,"variables":[{"block":1,"unit":2,"size":9000,"file":"x"}]})"},
        {"dup", R"({"format":"gdfs-export","version":1,"variables":[{"block":1,"unit":2,"size":1,"file":"a"},)"
                R"({"block":1,"unit":2,"size":1,"file":"b"}]})"},
        {"missing", R"({"format":"gdfs-export","version":1,"variables":[{"block":1,"unit":2,"size":1}]})"},
        {"extra", R"({"format":"gdfs-export","version":1,"variables":[],"x":null})"},
    };
    for (const auto& m : misses) {
        ok = corpus::save(folder, m[0], m[1]) && ok;
        ++files;
    }
    return corpus::finish(ok, files, folder);
}
