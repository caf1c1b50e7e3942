// libFuzzer target for the patch reader of gdfs apply: any text must either
// be read or be refused with a PatchError on one line, and what is read must
// keep the promises apply relies on (1 to 8192 bytes per side, at least one
// side, a real change, each variable once; byte runs in order, apart, within
// a variable) and read back the same after the
// writer writes it again.
#include "Patch.h"

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool sizeOk(const std::optional<std::vector<uint8_t>>& bytes)
{
    return !bytes || (!bytes->empty() && bytes->size() <= 8192);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TPatch patch;
    try {
        patch = ParsePatch(text);
    } catch (const PatchError& e) {
        const std::string_view msg = e.what();
        check(!msg.empty() && msg.find('\n') == std::string_view::npos && msg.size() < 1000);
        return 0;
    }
    std::set<int32_t> keys;
    for (const TPatchChange& c : patch.changes) {
        check(c.block >= 0 && c.block <= 0xFF && c.unit >= 0 && c.unit <= 0xFFFF);
        if (c.byRuns()) {
            // Byte runs: in order, apart, as many bytes on each side, a change, within a variable.
            check(!c.before && !c.after);
            std::size_t end = 0;
            for (const TByteRun& r : c.runs) {
                check(r.at >= end && !r.before.empty() && r.before.size() == r.after.size() && r.before != r.after);
                end = r.end();
                check(end <= 8192);
            }
        } else {
            check((c.before || c.after) && c.before != c.after);
        }
        check(sizeOk(c.before) && sizeOk(c.after));
        check(keys.insert(c.block << 16 | c.unit).second);
    }
    check(ParsePatch(WritePatch(patch)) == patch);
    check(ReversePatch(ReversePatch(patch)) == patch);
    return 0;
}
