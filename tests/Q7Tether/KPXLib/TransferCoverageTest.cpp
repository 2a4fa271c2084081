// The coverage record of a transfer assembled from blocks: a transfer counts
// as whole only when [0, size) was written, whatever order, overlaps and
// re-sends the camera chose, and a camera cannot make the record grow without
// bound by scattering small blocks.

#include "Agents/Common/KPXTransferCoverage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace
{

using Q7::KPX::TransferCoverage;
using Range = std::pair<std::uint64_t, std::uint64_t>;

struct CoverageCase
{
    const char* name;
    std::vector<Range> written;
    std::uint64_t size;
    bool covers;
    std::uint64_t end;
    std::uint64_t fromStart;
    std::uint64_t bytes;
    std::size_t ranges;
};

// Catches a transfer judged whole from its highest offset (a seek forward, a
// lone last byte), overlaps counted twice, and touching ranges kept apart.
TEST(TransferCoverageTest, CoversOnlyWhatWasWritten)
{
    const std::vector<CoverageCase> cases{
        {"nothing", {}, 0, true, 0, 0, 0, 0},
        {"nothing of a size", {}, 10, false, 0, 0, 0, 0},
        {"in order", {{0, 4}, {4, 8}, {8, 10}}, 10, true, 10, 10, 10, 1},
        {"second half after a seek forward", {{100000, 200000}}, 200000, false, 200000, 0, 100000, 1},
        {"one byte at the end", {{1999, 2000}}, 2000, false, 2000, 0, 1, 1},
        {"a hole in the middle", {{0, 4}, {6, 10}}, 10, false, 10, 4, 8, 2},
        {"the hole filled later", {{0, 4}, {6, 10}, {4, 6}}, 10, true, 10, 10, 10, 1},
        {"tail first, then the head", {{5, 10}, {0, 5}}, 10, true, 10, 10, 10, 1},
        {"overlaps and re-sends", {{0, 6}, {3, 9}, {0, 9}, {2, 3}, {8, 10}}, 10, true, 10, 10, 10, 1},
        {"one range spanning several", {{1, 2}, {4, 5}, {7, 8}, {0, 9}}, 9, true, 9, 9, 9, 1},
        {"more than the size", {{0, 12}}, 10, true, 12, 12, 12, 1},
        {"empty ranges", {{5, 5}, {0, 0}}, 0, true, 0, 0, 0, 0},
        {"ranges out of order", {{20, 30}, {0, 5}, {10, 15}}, 30, false, 30, 5, 20, 3},
    };
    for (const CoverageCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TransferCoverage coverage;
        for (const auto& [begin, end] : c.written)
            ASSERT_TRUE(coverage.Add(begin, end));
        EXPECT_EQ(coverage.Covers(c.size), c.covers);
        EXPECT_EQ(coverage.End(), c.end);
        EXPECT_EQ(coverage.CoveredFromStart(), c.fromStart);
        EXPECT_EQ(coverage.CoveredBytes(), c.bytes);
        EXPECT_EQ(coverage.RangeCount(), c.ranges);
        coverage.Clear();
        EXPECT_FALSE(coverage.Covers(1));
        EXPECT_EQ(coverage.End(), 0u);
    }
}

// A camera that writes one byte and skips one, again and again, is refused
// once the record would hold more than kMaxRanges separate ranges; what is
// recorded stays as it was, and writes that join ranges are still taken.
TEST(TransferCoverageTest, ScatteredBlocksAreRefusedPastTheCap)
{
    TransferCoverage coverage;
    for (std::uint64_t i = 0; i < TransferCoverage::kMaxRanges; ++i)
        ASSERT_TRUE(coverage.Add(2 * i, 2 * i + 1));
    EXPECT_EQ(coverage.RangeCount(), TransferCoverage::kMaxRanges);
    const std::uint64_t next = 2 * TransferCoverage::kMaxRanges;
    EXPECT_FALSE(coverage.Add(next, next + 1));
    EXPECT_EQ(coverage.RangeCount(), TransferCoverage::kMaxRanges);
    EXPECT_EQ(coverage.End(), next - 1);
    // Extending or joining ranges needs no new one.
    EXPECT_TRUE(coverage.Add(next - 1, next + 5));
    EXPECT_TRUE(coverage.Add(1, 2));
    EXPECT_EQ(coverage.RangeCount(), TransferCoverage::kMaxRanges - 1);
    EXPECT_TRUE(coverage.Add(0, next + 5));
    EXPECT_EQ(coverage.RangeCount(), 1u);
    EXPECT_TRUE(coverage.Covers(next + 5));
}

} // namespace
