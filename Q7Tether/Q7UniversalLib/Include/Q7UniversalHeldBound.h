#pragma once
// The cap on what one holder keeps of what a camera sends unasked (replies no
// request waits for, records no list named) or of what waits to go to it (a
// send queue's commands of one class): the camera's messages or the callers
// decide how many arrive, the library's constant how many are kept. One type
// for every such holder, so that each has the same policy: past the cap, drop
// (or refuse) the newest and count it, log the first drop of a run once.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "Q7UniversalHeldCount.h"

namespace Q7::Universal
{

/// The count of what one holder keeps of one kind, against the kind's cap
/// (HeldCountKind::Cap, a constant of the library, never a figure from a
/// camera). Every change is reported to the kind (Observe). Thread-compatible:
/// the holder's own lock guards it.
class HeldBound
{
public:
    /// `kind` must outlive the bound (define it static); `dropText` is the
    /// warning logged at the first drop of a run, a wide format with one %u
    /// for the cap (a literal).
    HeldBound(HeldCountKind& kind, const wchar_t* dropText) noexcept : m_kind(kind), m_dropText(dropText) {}

    /// Takes one more when fewer than the cap are held (true). Otherwise
    /// counts it dropped and answers false; the first drop since the holder
    /// was last below its cap logs `dropText`.
    bool TryTake() noexcept;
    /// Takes one more whatever the cap: one the holder had taken out and puts
    /// back (never dropped).
    void TakeBack() noexcept;
    /// Counts one dropped (and logs as TryTake would) without offering it: one
    /// of a batch refused whole because it would not fit under the cap.
    void Refuse() noexcept;
    /// `count` fewer are held (never fewer than none).
    void Release(std::size_t count = 1) noexcept;
    /// None is held (the drop count stays).
    void Clear() noexcept { Release(m_held); }

    [[nodiscard]] std::size_t Held() const noexcept { return m_held; }
    [[nodiscard]] std::size_t Cap() const noexcept { return m_kind.Cap(); }
    /// What was dropped at the cap since the holder was made.
    [[nodiscard]] std::uint64_t Dropped() const noexcept { return m_dropped; }
    /// The most it held at once since the holder was made.
    [[nodiscard]] std::size_t MostHeld() const noexcept { return m_mostHeld; }

private:
    void Took() noexcept;
    void CountDrop() noexcept;

    HeldCountKind& m_kind;
    const wchar_t* const m_dropText;
    std::size_t m_held = 0;
    std::size_t m_mostHeld = 0;
    std::uint64_t m_dropped = 0;
    bool m_dropLogged = false; // the run of drops at the cap was logged
};

/// A first-in first-out queue of things a camera sent unasked, bounded by a
/// HeldBound: a push past the cap drops the newest. Thread-compatible: the
/// holder's own lock guards it.
template <typename T>
class BoundedQueue
{
public:
    BoundedQueue(HeldCountKind& kind, const wchar_t* dropText) noexcept : m_bound(kind, dropText) {}

    /// Appends `value` unless the queue holds its cap (then false: dropped,
    /// counted, logged as HeldBound says).
    bool Push(T value)
    {
        if (!m_bound.TryTake())
            return false;
        try
        {
            m_items.push_back(std::move(value));
        }
        catch (...)
        {
            m_bound.Release();
            throw;
        }
        return true;
    }
    /// Takes the oldest; none when empty.
    std::optional<T> Pop()
    {
        if (m_items.empty())
            return std::nullopt;
        std::optional<T> value(std::move(m_items.front()));
        m_items.pop_front();
        m_bound.Release();
        return value;
    }
    void Clear() noexcept
    {
        m_items.clear();
        m_bound.Clear();
    }

    [[nodiscard]] bool Empty() const noexcept { return m_items.empty(); }
    [[nodiscard]] std::size_t Size() const noexcept { return m_items.size(); }
    [[nodiscard]] std::uint64_t Dropped() const noexcept { return m_bound.Dropped(); }

private:
    HeldBound m_bound;
    std::deque<T> m_items;
};

} // namespace Q7::Universal
