/*
 * Keeps one holder's count against its kind's cap. Every change to the count is reported to the
 * kind through Observe. A run of drops logs once, and logging starts again only after Release
 * brings the count below the cap.
 */
#include "Q7UniversalHeldBound.h"

#include "Q7UniversalLogMsg.h"

namespace Q7::Universal
{

bool HeldBound::TryTake() noexcept
{
    if (m_held < m_kind.Cap())
    {
        Took();
        return true;
    }
    CountDrop();
    return false;
}

void HeldBound::TakeBack() noexcept
{
    Took();
}

void HeldBound::Refuse() noexcept
{
    CountDrop();
}

void HeldBound::Took() noexcept
{
    ++m_held;
    if (m_held > m_mostHeld)
        m_mostHeld = m_held;
    m_kind.Observe(m_held);
}

void HeldBound::CountDrop() noexcept
{
    ++m_dropped;
    if (!m_dropLogged)
    {
        m_dropLogged = true;
        LogWarning(m_dropText, static_cast<unsigned>(m_kind.Cap()));
    }
}

void HeldBound::Release(std::size_t count) noexcept
{
    // Clamps at zero: releasing 5 with 3 held leaves 0 rather than wrapping around.
    m_held -= count < m_held ? count : m_held;
    if (m_held < m_kind.Cap())
        m_dropLogged = false;
    m_kind.Observe(m_held);
}

} // namespace Q7::Universal
