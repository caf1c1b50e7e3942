// The Windows file layer's own promises: the replaced file keeps its
// attributes, a file another program holds is left alone, devices are written
// to rather than replaced.
#include "Platform.h"
#include "SavePolicy.h"
#include "VariableTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The two contents differ in length and in nearly every byte, so a save that wrote nothing, wrote
// only part, or left old bytes past the new end fails the comparison with contents().
const Bytes oldBytes{0x01, 0x00, 0x00, 0x00, 0x12, 0x3C, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x0A};
const Bytes newBytes{0x0D, 0x0A, 0x1A, 0x0A};

// Each test gets its own folder under the system temp directory, with a random number in its name,
// and a target already saved once through WriteFileSafely, so every test starts from a file
// holding oldBytes.
class PlatformWindowsTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("tavilon-windows-" + std::to_string(rd()));
        fs::create_directory(dir);
        // The name holds a non-ASCII letter, so every call below passes through the UTF-8 to
        // wide-path conversion.
        target = dir / L"b\u00E4ckup.gdfs";
        WriteFileSafely(os::TextOf(target), oldBytes);
    }
    // Attributes are reset to normal first because Windows will not delete a read-only file, and
    // remove_all would then leave the folder behind. The error_code overloads keep cleanup from
    // throwing.
    void TearDown() override
    {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(dir, ec);
    }
    Bytes contents() const
    {
        const TFileBytes b = ReadWholeFile(os::TextOf(target));
        return Bytes(b.begin(), b.end());
    }
    // Wide native names are compared exactly, and a set equal to the target's name alone proves
    // that no temporary file was left beside it.
    std::set<std::wstring> names() const
    {
        std::set<std::wstring> out;
        for (const auto& e : fs::directory_iterator(dir))
            out.insert(e.path().filename().native());
        return out;
    }

    fs::path dir;
    fs::path target;
};

TEST_F(PlatformWindowsTest, ReplacedFileKeepsItsAttributes)
{
    ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    // Some file systems drop the hidden attribute silently, so the test is skipped rather than
    // failed when the attribute did not stick.
    if (!(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN))
        GTEST_SKIP() << "this file system keeps no hidden attribute";
    WriteFileSafely(os::TextOf(target), newBytes);
    EXPECT_EQ(contents(), newBytes);
    EXPECT_TRUE(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(names(), std::set<std::wstring>{target.filename().native()});
}

TEST_F(PlatformWindowsTest, ReadOnlyAttributeRefusesTheSaveAndStays)
{
    ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    // The old bytes and the read-only attribute must both survive the refused save.
    EXPECT_THROW(WriteFileSafely(os::TextOf(target), newBytes), BackupError);
    EXPECT_EQ(contents(), oldBytes);
    EXPECT_TRUE(::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(names(), std::set<std::wstring>{target.filename().native()});
}

TEST_F(PlatformWindowsTest, FileHeldOpenElsewhereIsLeftWholeWithNothingBeside)
{
    // Another program has it open and lets nobody delete or rename it: the
    // save refuses it as it opens it, before anything is written.
    const HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // If no error is thrown, message stays empty and the prefix check below fails.
    std::string message;
    try {
        WriteFileSafely(os::TextOf(target), newBytes);
    } catch (const BackupError& e) {
        message = e.what();
    }
    ::CloseHandle(held);
    // rfind with position 0 tests for a prefix only, because the reason that follows varies
    // between systems.
    EXPECT_EQ(message.rfind("Cannot create file \"" + FullPath(os::TextOf(target)) + "\". ", 0), 0u) << message;
    EXPECT_EQ(contents(), oldBytes);
    EXPECT_EQ(names(), std::set<std::wstring>{target.filename().native()});
}

TEST_F(PlatformWindowsTest, ThroughASymbolicLinkTheFileItNamesIsSaved)
{
    const fs::path link = dir / L"link.gdfs";
    // Windows wants a privilege or developer mode; wine 8 only says yes.
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), 0) || !fs::is_symlink(link))
        GTEST_SKIP() << "symbolic links cannot be made here";
    WriteFileSafely(os::TextOf(link), newBytes);
    EXPECT_EQ(contents(), newBytes);
    EXPECT_TRUE(fs::is_symlink(link));
    // Both names remain and the link is still a link, so the save wrote through it to the target
    // rather than replacing the link.
    EXPECT_EQ(names(), (std::set<std::wstring>{target.filename().native(), L"link.gdfs"}));
}

TEST_F(PlatformWindowsTest, DeviceIsWrittenToNotReplaced)
{
    const fs::path cwd = fs::current_path();
    // Running from the scratch folder means that any temporary file made while saving to NUL would
    // show up in names().
    fs::current_path(dir);
    EXPECT_NO_THROW(WriteFileSafely("NUL", newBytes));
    // EXPECT_NO_THROW does not end the test, so the working directory is always restored here.
    fs::current_path(cwd);
    EXPECT_EQ(names(), std::set<std::wstring>{target.filename().native()});
}

} // namespace
