#include "Agents/Common/KPXTransferCoverage.h"

#include <algorithm>

#include "Q7UniversalHeldCount.h"

namespace Q7::KPX
{

namespace
{
Universal::HeldCountKind g_coverageRanges{"transfer coverage ranges", TransferCoverage::kMaxRanges};
} // namespace

bool TransferCoverage::Add(std::uint64_t begin, std::uint64_t end)
{
    if (begin >= end)
        return true;
    // Blocks in order extend the last range: no search.
    if (!m_ranges.empty() && begin <= m_ranges.back().second && begin >= m_ranges.back().first)
    {
        m_ranges.back().second = std::max(m_ranges.back().second, end);
        return true;
    }
    // The first range that ends at or after `begin` (touching ranges merge),
    // and the first that starts after `end`: those between merge with it.
    const auto first = std::lower_bound(m_ranges.begin(), m_ranges.end(), begin,
                                        [](const auto& range, std::uint64_t at) { return range.second < at; });
    const auto last = std::upper_bound(first, m_ranges.end(), end,
                                       [](std::uint64_t at, const auto& range) { return at < range.first; });
    if (first == last)
    {
        if (m_ranges.size() >= kMaxRanges)
            return false;
        m_ranges.insert(first, {begin, end});
        g_coverageRanges.Observe(m_ranges.size());
        return true;
    }
    first->first = std::min(first->first, begin);
    first->second = std::max(std::prev(last)->second, end);
    m_ranges.erase(std::next(first), last);
    return true;
}

bool TransferCoverage::Covers(std::uint64_t size) const noexcept
{
    return size == 0 || CoveredFromStart() >= size;
}

std::uint64_t TransferCoverage::CoveredFromStart() const noexcept
{
    return !m_ranges.empty() && m_ranges.front().first == 0 ? m_ranges.front().second : 0;
}

std::uint64_t TransferCoverage::CoveredBytes() const noexcept
{
    std::uint64_t bytes = 0;
    for (const auto& [begin, end] : m_ranges)
        bytes += end - begin;
    return bytes;
}

} // namespace Q7::KPX
