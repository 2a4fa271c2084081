/*
 * Turns the graceful-share length into an absolute tick-count end when the deadline is made, so
 * every later query measures against that same moment.
 */
#include "Channel/KPXCloseDeadline.h"

#include "Q7PlatformClock_Posix.h"

#include <algorithm>

namespace Q7::KPX
{

CloseDeadline::CloseDeadline(std::uint32_t gracefulMs) noexcept
    : m_gracefulEndMs(Platform::GetTickCountMs() + gracefulMs)
{
}

std::uint32_t CloseDeadline::GracefulLeftMs() const noexcept
{
    const std::uint64_t now = Platform::GetTickCountMs();
    // Once the end has passed this reports 0, never a wrapped-around value.
    return now >= m_gracefulEndMs ? 0 : static_cast<std::uint32_t>(m_gracefulEndMs - now);
}

std::uint32_t CloseDeadline::Within(std::uint32_t ms) const noexcept
{
    return std::min(ms, GracefulLeftMs());
}

} // namespace Q7::KPX
