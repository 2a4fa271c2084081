#pragma once
// Counts of what the library holds on a camera's behalf (queued requests and
// replies, kept entries, buffered packets), each with the cap the library sets
// on one holder, so that a test can see whether any holder ever went past it.

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace Q7::Universal
{

/// One kind of held thing and its cap per holder (one send queue, one agent's
/// kept entries, ...). Kinds are process-wide and never destroyed: define each
/// as a static object (`static HeldCountKind kKind{"send queue replies", 64};`)
/// and report every holder's count after it changed. Thread-safe, lock-free.
class HeldCountKind
{
public:
    /// Registers the kind. `name` must outlive the process (a literal).
    HeldCountKind(const char* name, std::size_t cap);
    ~HeldCountKind() = default;
    HeldCountKind(const HeldCountKind&) = delete;
    HeldCountKind& operator=(const HeldCountKind&) = delete;

    /// Records `heldByOneHolder`, what one holder of this kind holds now.
    void Observe(std::size_t heldByOneHolder) noexcept;

    const char* Name() const noexcept { return m_name; }
    std::size_t Cap() const noexcept { return m_cap; }
    /// The most one holder held since the start or the last reset.
    std::size_t HighWater() const noexcept { return m_highWater.load(std::memory_order_relaxed); }

    /// The kind registered before this one, or null (the registry's list).
    const HeldCountKind* Next() const noexcept { return m_next; }
    void ResetHighWater() noexcept { m_highWater.store(0, std::memory_order_relaxed); }

private:
    const char* const m_name;
    const std::size_t m_cap;
    std::atomic<std::size_t> m_highWater{0};
    HeldCountKind* m_next = nullptr; // the registry: a list that only grows
};

struct HeldCountReading
{
    std::string name;
    std::size_t cap = 0;
    std::size_t highWater = 0;
};

/// Every registered kind with its cap and high water, in no particular order.
/// Thread-safe.
std::vector<HeldCountReading> ReadHeldCounts();
/// Sets every kind's high water back to 0. Thread-safe.
void ResetHeldCountHighWaters() noexcept;

} // namespace Q7::Universal
