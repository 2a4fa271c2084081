// The seeds CI runs: every seed that once failed (a regression case, kept
// for good with what it found), then a fixed list of fresh seeds. Each runs
// on the transport named (regression cases) or on both (fixed seeds).
#pragma once

#include "SoakScenario.h"

#include <cstdint>
#include <vector>

namespace Soak
{

struct SeedCase
{
    std::uint64_t seed = 0;
    Transport transport = Transport::Tcp;
    const char* faults = ""; // named faults ("a,b"); empty: drawn from the seed
    const char* found = "";  // what it found when it first failed
};

// Seeds that once failed.
inline const std::vector<SeedCase> kRegressionSeeds = {
};

// Fresh seeds, each on both transports.
inline constexpr std::uint64_t kFixedSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Under sanitizers, the first few of each list (per transport).
inline constexpr std::size_t kSanitizedFixedSeeds = 2;
inline constexpr std::size_t kSanitizedRegressionSeeds = 3;

} // namespace Soak
