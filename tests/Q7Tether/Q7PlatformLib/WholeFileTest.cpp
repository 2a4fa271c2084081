// A file written whole or not at all (WholeFile_Posix): bytes land at their
// positions in a file of its own, the target changes only at the commit, and
// a discarded file leaves nothing and takes no later write.

#include "Q7PlatformWholeFile_Posix.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using Q7::Platform::WholeFile_Posix;

std::string Contents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Catches a target changed before the commit, pieces written at the wrong
// place (the last one first, as a camera that seeks back re-sends), and a
// file of its own left beside the target after the commit.
TEST(WholeFileTest, PiecesLandAtTheirPositionsAndReplaceTheTargetOnlyAtTheCommit)
{
    TestSupport::TempFolder folder;
    const std::string target = folder.Path("target.bin");
    std::ofstream(target) << "old";
    WholeFile_Posix file;
    ASSERT_EQ(file.Create(target), 0);
    EXPECT_EQ(file.WriteAt(6, Bytes("world")), 0);
    EXPECT_EQ(file.WriteAt(0, Bytes("hello ")), 0);
    EXPECT_EQ(Contents(target), "old");
    EXPECT_EQ(folder.Names().size(), 2U) << "no file of its own beside the target";
    EXPECT_EQ(file.Commit(), 0);
    EXPECT_EQ(file.WriteError(), 0);
    EXPECT_EQ(Contents(target), "hello world");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"target.bin"});
}

// Catches a discarded file left behind, the target touched by it, and a write
// after the discard that reaches a file (the descriptor's number may belong to
// another file by then): it fails with EBADF, which is kept.
TEST(WholeFileTest, ADiscardedFileLeavesNothingAndTakesNoLaterWrite)
{
    TestSupport::TempFolder folder;
    const std::string target = folder.Path("target.bin");
    std::ofstream(target) << "old";
    WholeFile_Posix file;
    ASSERT_EQ(file.Create(target), 0);
    EXPECT_EQ(file.WriteAt(0, Bytes("new")), 0);
    file.Discard();
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"target.bin"});
    EXPECT_EQ(file.WriteAt(0, Bytes("late")), EBADF);
    EXPECT_EQ(file.WriteError(), EBADF);
    EXPECT_EQ(file.Commit(), EBADF);
    EXPECT_EQ(Contents(target), "old");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"target.bin"});
}

} // namespace
