/*
 * Tests the held-count registry: four threads report counts to one static kind, ReadHeldCounts is
 * searched by name for that kind's cap and high water, and a reset zeroes the high water so the
 * next Observe sets it afresh.
 */
#include "Q7UniversalHeldCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace
{

using Q7::Universal::HeldCountKind;
using Q7::Universal::HeldCountReading;

// Returns a pointer into readings, so it is valid only while that vector lives.
const HeldCountReading* Find(const std::vector<HeldCountReading>& readings, const char* name)
{
    const auto found = std::find_if(readings.begin(), readings.end(), [&](const auto& r) { return r.name == name; });
    return found == readings.end() ? nullptr : &*found;
}

// The registry must list every kind with the most any one holder held, also
// when holders report from several threads at once, and forget it on reset.
TEST(HeldCountTest, KeepsTheHighestCountOfAnyHolderAcrossThreadsUntilReset)
{
    static HeldCountKind kind{"test: held count", 64};
    std::vector<std::thread> holders;
    for (std::size_t t = 0; t < 4; ++t)
    {
        holders.emplace_back(
            [t]
            {
                // The last thread (t = 3) runs to n = 1021, whose last even n is 1020: the
                // expected high water, above the cap of 64.
                for (std::size_t n = 0; n <= 1000 + t * 7; ++n)
                {
                    kind.Observe(n % 2 == 0 ? n : 3);
                }
            });
    }
    for (auto& holder : holders)
    {
        holder.join();
    }
    const auto readings = Q7::Universal::ReadHeldCounts();
    const HeldCountReading* reading = Find(readings, "test: held count");
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(reading->cap, 64u);
    EXPECT_EQ(reading->highWater, 1020u);

    Q7::Universal::ResetHeldCountHighWaters();
    EXPECT_EQ(kind.HighWater(), 0u);
    kind.Observe(5);
    EXPECT_EQ(Find(Q7::Universal::ReadHeldCounts(), "test: held count")->highWater, 5u);
}

} // namespace
