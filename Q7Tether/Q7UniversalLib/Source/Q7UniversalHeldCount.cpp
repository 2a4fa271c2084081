#include "Q7UniversalHeldCount.h"

namespace Q7::Universal
{

namespace
{
// Head of the list of kinds. Kinds are pushed once and never removed, so a
// reader may walk the list while another kind is being registered.
std::atomic<HeldCountKind*> g_kinds{nullptr};
} // namespace

HeldCountKind::HeldCountKind(const char* name, std::size_t cap) : m_name(name), m_cap(cap)
{
    HeldCountKind* head = g_kinds.load(std::memory_order_acquire);
    do
    {
        m_next = head;
    } while (!g_kinds.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_acquire));
}

void HeldCountKind::Observe(std::size_t heldByOneHolder) noexcept
{
    std::size_t seen = m_highWater.load(std::memory_order_relaxed);
    while (heldByOneHolder > seen &&
           !m_highWater.compare_exchange_weak(seen, heldByOneHolder, std::memory_order_relaxed))
    {
    }
}

std::vector<HeldCountReading> ReadHeldCounts()
{
    std::vector<HeldCountReading> readings;
    for (const HeldCountKind* kind = g_kinds.load(std::memory_order_acquire); kind != nullptr; kind = kind->Next())
    {
        readings.push_back({kind->Name(), kind->Cap(), kind->HighWater()});
    }
    return readings;
}

void ResetHeldCountHighWaters() noexcept
{
    for (HeldCountKind* kind = g_kinds.load(std::memory_order_acquire); kind != nullptr;
         kind = const_cast<HeldCountKind*>(kind->Next()))
    {
        kind->ResetHighWater();
    }
}

} // namespace Q7::Universal
