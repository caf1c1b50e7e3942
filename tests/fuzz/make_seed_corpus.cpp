// Writes a small starting corpus for fuzz_read_backup into the given folder:
// valid files of several shapes and one file of every kind of damage.
#include "BackupGen.h"
#include "CorpusFolder.h"

#include <cstdio>
#include <string>

using backupgen::DataKind;
using backupgen::Malformed;
using backupgen::Options;

namespace {

Options shape(int32_t count, int32_t minSize, int32_t maxSize, uint64_t variant)
{
    Options o;
    o.count = count;
    o.minSize = minSize;
    o.maxSize = maxSize;
    o.variant = variant;
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string folder = corpus::folderArgument(argc, argv);
    if (folder.empty())
        return 2;
    int files = 0;
    bool ok = true;
    auto put = [&](const std::string& name, const Options& o) {
        ok = corpus::save(folder, name, backupgen::generate(o).bytes) && ok;
        ++files;
    };

    put("empty", shape(0, 0, 0, 1));
    put("one", shape(1, 5, 5, 2));
    put("few-small", shape(8, 0, 12, 3));
    Options text = shape(5, 1, 40, 4);
    text.data = DataKind::Text;
    put("text", text);
    Options dups = shape(10, 1, 8, 5);
    dups.duplicates = 3;
    put("duplicates", dups);
    Options over = shape(2, 3, 3, 6);
    over.overlong = 1;
    put("overlong", over);
    put("full-size", shape(1, 8192, 8192, 7));

    // Bytes after the last record are ignored by the reader.
    auto trailing = backupgen::generate(shape(3, 2, 6, 8)).bytes;
    trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE});
    ok = corpus::save(folder, "trailing", trailing) && ok;
    ++files;

    for (const auto& m : backupgen::MalformedNames) {
        Options o = shape(4, 1, 10, 9);
        o.malformed = m.kind;
        o.damaged = 2;
        put(std::string("bad-") + m.name, o);
    }

    return corpus::finish(ok, files, folder);
}
