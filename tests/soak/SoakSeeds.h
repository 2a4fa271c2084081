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

// Seeds that once failed, with what they found then (on the library before
// its fixes of transfers' coverage, bounded queues and waits, close
// deadlines and the application's own thread).
inline const std::vector<SeedCase> kRegressionSeeds = {
    {2040, Transport::Tcp, "", "an image with a hole after a DataSeek forward, its start another image's bytes"},
    {2002, Transport::Usb, "", "a live-view frame with a hole after a DataSeek forward, filled from earlier frames"},
    {2046, Transport::Tcp, "", "a transfer id reused at once after an abort, written past a seek: handed over"},
    {2003, Transport::Usb, "", "unasked ImageRequestReply messages all kept"},
    {7, Transport::Tcp, "dc-undescribed-lists", "pushed undescribed property lists: +539 MiB, 0.63 cores"},
    {7, Transport::Usb, "ie-partial-header", "a begun header waited for without limit: lists 6-9 s, close 6.5 s"},
    {8, Transport::Usb, "ie-endless-distinct-ids", "3.0 kept entries past their limit: +121 MiB"},
    {2001, Transport::Tcp, "dc-slow-camera", "captures written past the answer window: the close 1.2-1.8 s"},
    {2038, Transport::Tcp, "", "a camera that stops reading while it floods: the close 7 s"},
    {2010, Transport::Usb, "", "a packet header cut, then silence: a close inside a progress report 10 s"},
    {2044, Transport::Usb, "", "CloseCamera then CloseSdk inside an upload's progress report never return"},
    {2029, Transport::Tcp, "it-blocks-before-ack",
     "CloseCamera never returns while a filter's release waits for the lock the closing thread holds"},
    {2049, Transport::Tcp, "", "a download whose path becomes a fifo: 21 s, and the close behind it"},
    {2037, Transport::Usb, "", "2.0 closed by the camera: -24 and empty property lists for a camera that has them"},
    {2050, Transport::Tcp, "", "malformed headers: -24 for properties of a linked camera, the destructor 10 s"},
    {1002, Transport::Tcp, "", "a download into a missing folder refused as an internal error"},
    // Found on the library after those fixes:
    {7, Transport::Usb, "ie-partial-header",
     "the image-list wait held the camera's 3.0 agent: CloseCamera 3 s, list and tile calls 6 s"},
    {120, Transport::Usb, "", "a list begun and never ended: the close waited out the image-list wait, 2.6 s"},
    {117, Transport::Tcp, "", "a camera that stops reading: the close waited out the image-transfer open, 1 s"},
    {2, Transport::Usb, "", "a camera that stops reading: the close waited out the image-transfer open, 1.1 s"},
    {10, Transport::Tcp, "", "a stall mid-packet: the close waited out a stored image's request reply, 2 s"},
    {125, Transport::Tcp, "", "a malformed packet header left the camera linked with channels that never "
                              "open again: -24 and empty property lists, the close 1.3 s"},
    {128, Transport::Usb, "", "the same over USB: -24, empty property lists, the destructor 1.3 s"},
    {7006, Transport::Tcp, "", "7 bytes of a packet header, then silence: a TCP read ignored its limit, so the "
                               "link stayed up and EnableImageReceiving took 13 s"},
    {416, Transport::Tcp, "", "the same: EnableImageReceiving 13 s"},
};

// Fresh seeds, each on both transports.
inline constexpr std::uint64_t kFixedSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Under sanitizers, the first few of each list (per transport).
inline constexpr std::size_t kSanitizedFixedSeeds = 2;
inline constexpr std::size_t kSanitizedRegressionSeeds = 3;

} // namespace Soak
