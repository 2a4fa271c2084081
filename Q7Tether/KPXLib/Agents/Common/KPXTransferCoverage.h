// The byte ranges a transfer assembled from blocks has actually received:
// one record per transfer (an image or live-view frame, a download of
// channel 1.0, a record of channel 3.0), shared by every family that writes a
// camera's blocks into a destination at positions the camera chooses.
//
// A transfer is complete only when [0, size) is covered by bytes the camera
// sent for it, never because its highest offset reached the size: a seek past
// bytes not yet written leaves a hole, and a destination reused from an
// earlier transfer still holds that transfer's bytes there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Q7::KPX
{

/// The ranges written, as a small set of separate intervals (blocks that
/// overlap or re-send what came already merge). Thread-compatible: its owner's
/// lock guards it.
class TransferCoverage
{
public:
    /// The most separate ranges one transfer may leave: a camera sends its
    /// blocks in order and seeks now and then, never thousands of times past
    /// what it has not sent. A transfer that would leave more fails (Add), so
    /// that what the record holds stays bounded whatever a camera does.
    static constexpr std::size_t kMaxRanges = 64;

    /// Records [begin, end) as written (nothing for an empty range). Answers
    /// false, recording nothing, when the range would make more than
    /// kMaxRanges separate ranges.
    [[nodiscard]] bool Add(std::uint64_t begin, std::uint64_t end);

    /// Whether every byte of [0, size) was written (true for size 0).
    [[nodiscard]] bool Covers(std::uint64_t size) const noexcept;
    /// The end of the highest range written (0 when none was).
    [[nodiscard]] std::uint64_t End() const noexcept { return m_ranges.empty() ? 0 : m_ranges.back().second; }
    /// The end of the range written from 0 without a gap (0 when byte 0 was not written).
    [[nodiscard]] std::uint64_t CoveredFromStart() const noexcept;
    /// The bytes written, each counted once.
    [[nodiscard]] std::uint64_t CoveredBytes() const noexcept;
    /// The separate ranges held.
    [[nodiscard]] std::size_t RangeCount() const noexcept { return m_ranges.size(); }

    /// Forgets every range (a new transfer); the room stays.
    void Clear() noexcept { m_ranges.clear(); }

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_ranges; // [begin, end), sorted, apart
};

} // namespace Q7::KPX
