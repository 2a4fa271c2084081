// A camera that sends the start of a message header on a channel and then
// nothing more there: the helpers of the tests that show the host's reader
// gives up on the header within its read limit and opens the channel again.
#pragma once

#include "SimCamera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace E2e
{

// The first `count` bytes (1 to 15) of a common message header: a message begun.
inline std::vector<std::uint8_t> HeaderStart(std::size_t count)
{
    const std::vector<std::uint8_t> header{0x11, 0x22, 0x33, 0x44, 0x02, 0x04, 0x24, 0x00,
                                           0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return {header.begin(), header.begin() + static_cast<std::ptrdiff_t>(count)};
}

// The connection on which the camera has `channel` open; none while it has not.
inline std::optional<std::uint64_t> ConnectionOf(const Q7::Sim::Camera& sim, Q7::Sim::ChannelId channel)
{
    for (const std::uint64_t connection : sim.Connections())
    {
        for (const Q7::Sim::ChannelId open : sim.OpenChannels(connection))
        {
            if (open == channel)
                return connection;
        }
    }
    return std::nullopt;
}

// Waits until the camera has `channel` open (each wait is for the next open
// the camera accepts); its connection.
inline std::optional<std::uint64_t> WaitForOpen(const Q7::Sim::Camera& sim, Q7::Sim::ChannelId channel)
{
    using namespace std::chrono_literals;
    std::optional<std::uint64_t> connection;
    while (!(connection = ConnectionOf(sim, channel)))
    {
        const std::uint64_t accepted = sim.Snapshot().opensAccepted;
        if (ConnectionOf(sim, channel))
            continue;
        if (!sim.WaitUntil([&](const Q7::Sim::Observations& observed) { return observed.opensAccepted > accepted; },
                           10s))
            return std::nullopt;
    }
    return connection;
}

// Sends the first `count` bytes of a header on `channel` once the camera has
// it and `ready` (the last channel the host opens) open, then expects the
// host to open `reopened` again, no sooner than `limitMs` and within 20 s.
inline void ExpectReopenAfterHeaderStart(Q7::Sim::Camera& sim, Q7::Sim::ChannelId channel, Q7::Sim::ChannelId ready,
                                         Q7::Sim::ChannelId reopened, std::size_t count, std::uint32_t limitMs)
{
    using namespace std::chrono_literals;
    ASSERT_TRUE(WaitForOpen(sim, ready)) << "the host never opened its channels";
    const std::optional<std::uint64_t> connection = WaitForOpen(sim, channel);
    ASSERT_TRUE(connection) << "the channel never opened";
    const auto opensBefore = sim.Snapshot().CountPackets(Q7::Sim::PacketType::OpenRequest, reopened, true);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim.SendOnChannel(*connection, channel, HeaderStart(count)));
    ASSERT_TRUE(sim.WaitUntil(
        [&](const Q7::Sim::Observations& observed)
        { return observed.CountPackets(Q7::Sim::PacketType::OpenRequest, reopened, true) > opensBefore; },
        20s))
        << "the header's rest is still awaited";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limitMs));
}

} // namespace E2e
