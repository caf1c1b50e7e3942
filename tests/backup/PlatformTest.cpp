// What the file layer promises on every system: run by the Linux build and,
// under wine, by the Windows build. Reasons differ by system, so messages are
// checked for the program's wording, the full path and a clean reason.
#include "Platform.h"
#include "SavePolicy.h"
#include "VariableTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const Bytes& b)
{
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::set<std::string> names(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(os::TextOf(e.path().filename()));
    return out;
}

std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const BackupError& e) {
        return e.what();
    }
    return "(no error)";
}

// "<what> "<full path>". <reason>", the reason the system's own: not empty,
// and without the full stop or line break some systems end it with.
void expectMessage(const std::string& message, const std::string& what, const std::string& path)
{
    const std::string head = what + " \"" + FullPath(path) + "\". ";
    ASSERT_EQ(message.substr(0, head.size()), head) << message;
    const std::string reason = message.substr(head.size());
    EXPECT_FALSE(reason.empty()) << message;
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(reason.back(), '.') << message;
}

class PlatformTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("tavilon-platform-" + std::to_string(rd()));
        fs::create_directory(dir);
    }
    void TearDown() override
    {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    // A path inside the scratch folder, as UTF-8 text.
    std::string at(const std::string& utf8) const { return os::TextOf(dir / os::PathOf(utf8)); }

    fs::path dir;
};

const Bytes oldBytes{0x01, 0x00, 0x00, 0x00, 0x12, 0x3C, 0x0A, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x1A};
const Bytes newBytes{0x0D, 0x0A, 0x1A, 0x00, 0xFF, 0x0A, 0x0A};

TEST_F(PlatformTest, PathsAreUtf8BothWays)
{
    for (const std::string name : {"S\xC3\xA4kerhetskopior", "\xE3\x83\x90\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xA2\xE3\x83\x83\xE3\x83\x97"}) {
        EXPECT_EQ(os::TextOf(os::PathOf(name)), name);
        EXPECT_EQ(os::TextOf(os::PathOf(name).filename()), name);
    }
}

TEST_F(PlatformTest, ReadsBackEveryByteOfSmallAndBigFiles)
{
    // Past a few megabytes the buffer comes straight from the system.
    Bytes big(3'000'000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 31 + i / 977);
    put(dir / "big.gdfs", big);
    put(dir / "empty.gdfs", {});
    const TFileBytes read = ReadWholeFile(at("big.gdfs"));
    EXPECT_EQ(Bytes(read.begin(), read.end()), big);
    EXPECT_TRUE(ReadWholeFile(at("empty.gdfs")).empty());
}

// Folder names people really use: Swedish and Japanese for "backups".
class UnicodeFolder : public PlatformTest, public testing::WithParamInterface<const char*> {};

TEST_P(UnicodeFolder, SavesReplacesAndReadsBackWithNothingLeftBeside)
{
    const std::string folder = at(GetParam());
    fs::create_directory(os::PathOf(folder));
    const std::string file = folder + "/" + GetParam() + ".gdfs";

    WriteFileSafely(file, oldBytes);
    const TFileBytes first = ReadWholeFile(file);
    EXPECT_EQ(Bytes(first.begin(), first.end()), oldBytes);
    WriteFileSafely(file, newBytes);
    const TFileBytes second = ReadWholeFile(file);
    EXPECT_EQ(Bytes(second.begin(), second.end()), newBytes);
    EXPECT_EQ(names(os::PathOf(folder)), std::set<std::string>{std::string(GetParam()) + ".gdfs"});

    // The name comes back in messages exactly as given.
    const std::string missing = folder + "/missing.gdfs";
    const std::string message = errorOf([&] { ReadWholeFile(missing); });
    expectMessage(message, "Cannot open file", missing);
    EXPECT_NE(message.find(GetParam()), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Names, UnicodeFolder,
                         testing::Values("S\xC3\xA4kerhetskopior",
                                         "\xE3\x83\x90\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xA2\xE3\x83\x83\xE3\x83\x97"));

// A save that cannot be made leaves the old file exactly as it was and no
// temporary file beside it.
struct Refusal {
    const char* name;
    const char* target;       // inside the scratch folder
    void (*prepare)(const fs::path& target);
};

std::ostream& operator<<(std::ostream& os, const Refusal& r)
{
    return os << r.name;
}

class RefusedSave : public PlatformTest, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedSave, LeavesEverythingAsItWas)
{
    const fs::path target = dir / os::PathOf(GetParam().target);
    GetParam().prepare(target);
    const std::set<std::string> before = names(dir);
    const bool existed = fs::is_regular_file(target);

    expectMessage(errorOf([&] { WriteFileSafely(os::TextOf(target), newBytes); }), "Cannot create file",
                  os::TextOf(target));

    EXPECT_EQ(names(dir), before);
    if (existed) {
        EXPECT_EQ(slurp(target), oldBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RefusedSave,
    testing::Values(
        Refusal{"ReadOnlyFile", "read-only.gdfs",
                [](const fs::path& t) {
                    put(t, oldBytes);
                    fs::permissions(t, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                }},
        Refusal{"MissingFolder", "missing/b\xC3\xA4" "ckup.gdfs", [](const fs::path&) {}},
        Refusal{"Folder", "a-folder", [](const fs::path& t) { fs::create_directory(t); }}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(PlatformTest, EmptyPathIsRefusedWithTheProgramsWording)
{
    const std::string read = errorOf([] { ReadWholeFile(""); });
    EXPECT_EQ(read.rfind("Cannot open file \"\". ", 0), 0u) << read;
    const std::string write = errorOf([] { WriteFileSafely("", newBytes); });
    EXPECT_EQ(write.rfind("Cannot create file \"\". ", 0), 0u) << write;
}

} // namespace
