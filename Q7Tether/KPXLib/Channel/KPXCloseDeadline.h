// The one deadline of a camera's close.
#pragma once

#include <cstdint>

namespace Q7::KPX
{

/// The most a close gives its graceful part (the CloseRequest and CloseReply of
/// every channel, the agents' stops) before it cuts the link to the camera.
inline constexpr std::uint32_t kCloseGracefulShareMs = 100;

/// The budget of one close, made where the close begins and passed down to
/// every layer that waits in it (the camera, its agents, their channels), so
/// that they all work against one clock instead of time-outs of their own. A
/// close of several cameras at once (CloseSdk) gives them all the same one.
///
/// The graceful share ends gracefulMs after the budget was made: from then on
/// no channel waits for a CloseReply, no agent for a message still being
/// written, and the camera cuts its link (every pipe closed: the TCP
/// connections shut down, every USB transfer cancelled), which ends every wait
/// left on the camera. A copy is the same deadline. Reentrant; the queries are
/// thread-safe.
class CloseDeadline
{
public:
    /// A deadline whose graceful share ends gracefulMs from now.
    explicit CloseDeadline(std::uint32_t gracefulMs = kCloseGracefulShareMs) noexcept;

    /// When the graceful share ends, in GetTickCountMs milliseconds.
    [[nodiscard]] std::uint64_t GracefulEndMs() const noexcept { return m_gracefulEndMs; }
    /// The milliseconds left of the graceful share; 0 once it has run out.
    [[nodiscard]] std::uint32_t GracefulLeftMs() const noexcept;
    /// A wait of up to ms milliseconds that is part of the graceful share: the
    /// shorter of ms and what is left of the share.
    [[nodiscard]] std::uint32_t Within(std::uint32_t ms) const noexcept;

private:
    std::uint64_t m_gracefulEndMs;
};

} // namespace Q7::KPX
