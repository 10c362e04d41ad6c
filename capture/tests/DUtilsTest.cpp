/*
 * Checks small helpers against fixed inputs and expected results. The error, number and name
 * checks work on plain values, while the folder check builds a small tree of files and links under
 * the test temp directory and removes it again. The tests share no data, and the error test sets
 * errno itself before relying on it.
 */
#include <capture/CaptureRun.h>
#include <capture/DUtils.h>
#include <capture/OsApi.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

TEST(BoolToError, SuccessIsZeroAndFailureTakesErrnoOr31) {
    // Set before the successful call as well, to show that success gives 0 whatever errno still
    // holds.
    errno = 13;
    EXPECT_EQ(BoolToError(true), 0u);
    EXPECT_EQ(BoolToError(false), 13u);
    // With errno at 0 a failure must still differ from success, hence the fallback to 31.
    errno = 0;
    EXPECT_EQ(BoolToError(false), 31u);
}

// Negative values print as their 64-bit two's complement pattern, so -1 gives sixteen F digits and
// no minus sign.
TEST(Int64AsHex, UpperCaseWithoutPrefixOrLeadingZeros) {
    const struct {
        std::int64_t Value;
        const char* Text;
    } Cases[] = {{0, "0"},
                 {0xF, "F"},
                 {0x10001, "10001"},
                 {0xABCDEF, "ABCDEF"},
                 {0x104000000, "104000000"},
                 {INT64_MAX, "7FFFFFFFFFFFFFFF"},
                 {-1, "FFFFFFFFFFFFFFFF"}};
    for (const auto& Case : Cases) {
        EXPECT_EQ(Int64AsHex(Case.Value), Case.Text);
    }
}

TEST(CaptureFileName, DateAndTimeZeroPadded) {
    EXPECT_EQ(CaptureFileName({2027, 2, 1, 9, 5, 3}), "20270201 090503.bin");
    EXPECT_EQ(CaptureFileName({2026, 12, 31, 23, 59, 59}), "20261231 235959.bin");
    EXPECT_EQ(CaptureFileName({999, 1, 1, 0, 0, 0}), "09990101 000000.bin");
}

TEST(CaptureFileName, LaterNumbersGoBeforeTheExtension) {
    EXPECT_EQ(NumberedFileName("20270201 090503.bin", 1), "20270201 090503.bin");
    EXPECT_EQ(NumberedFileName("20270201 090503.bin", 2), "20270201 090503 (2).bin");
    EXPECT_EQ(NumberedFileName("20270201 090503.bin", 12), "20270201 090503 (12).bin");
}

} // namespace

// Where a program may put its captures: a folder, also through a link, and nothing else.
TEST(IsFolder, OnlyAFolderOrALinkToOne) {
    const std::filesystem::path Dir = std::filesystem::path(::testing::TempDir()) / "isfolder";
    // A run that stopped early may have left the tree behind, and creating the links again would
    // then throw.
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir / "sub");
    std::ofstream(Dir / "file") << "x";
    std::filesystem::create_directory_symlink(Dir / "sub", Dir / "link");
    std::filesystem::create_symlink(Dir / "missing", Dir / "dangling");
    const std::pair<const char*, bool> Cases[] = {{"sub", true},       {"link", true},
                                                  {"file", false},     {"missing", false},
                                                  {"dangling", false}, {"file/sub", false}};
    for (const auto& [Name, bFolder] : Cases) {
        EXPECT_EQ(IsFolder((Dir / Name).string()), bFolder) << Name;
    }
    EXPECT_TRUE(IsFolder(Dir.string()));
    std::filesystem::remove_all(Dir);
}
