/*
 * Keeps a ledger of the payloads a simulated camera sends, and checks what later reaches the host
 * against it. Each payload is filled with fixed-size cells that encode its serial and cell index
 * with a keyed check value, so a span of bytes can be traced back to the serial and offset it came
 * from. ObserveCameraBytes parses the camera's outgoing byte stream per connection and channel and
 * follows data-transfer messages and DataBlock data. It checks block bytes against the bound
 * serial's pattern and marks a serial completed once its transfer is covered from end to end.
 * Deliver then judges a payload handed over for a kind and describes what went wrong. One mutex
 * guards the serials, bindings, transfers and parse state.
 */
#include "SimTransferLedger.h"

#include "SimDataTransfer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Q7::Sim
{

namespace
{

// The key a camera scrambles its logs with (SimProgrammingHandler.cpp).
constexpr std::array<std::uint8_t, 8> kScrambleKey{0x5A, 0xC3, 0x17, 0x9E, 0x64, 0x2B, 0xF0, 0x81};

// Hashes key, serial (in the high half) and cell index into the 64-bit check value stored in the
// last eight bytes of each cell; Decode recomputes it to tell a real cell from other data.
std::uint64_t Mix(std::uint64_t key, std::uint32_t serial, std::uint64_t cell)
{
    std::uint64_t x = key ^ (std::uint64_t{serial} << 32) ^ (cell * 0x9E3779B97F4A7C15ull);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// Little-endian: the serial XOR the key's low 32 bits, then the cell index truncated to 32 bits,
// then the Mix value. This lets Decode read the serial and index back without knowing them
// beforehand.
std::array<std::uint8_t, PayloadPattern::kCell> Cell(std::uint64_t key, std::uint32_t serial, std::uint64_t cell)
{
    std::array<std::uint8_t, PayloadPattern::kCell> bytes{};
    const std::uint32_t named = serial ^ static_cast<std::uint32_t>(key);
    const auto index = static_cast<std::uint32_t>(cell);
    const std::uint64_t mix = Mix(key, serial, cell);
    for (int i = 0; i < 4; ++i)
    {
        bytes[i] = static_cast<std::uint8_t>(named >> (8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    for (int i = 0; i < 8; ++i)
        bytes[8 + i] = static_cast<std::uint8_t>(mix >> (8 * i));
    return bytes;
}

// Little-endian read; the span must hold bytes at through at + 3.
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint64_t U64(std::span<const std::uint8_t> b, std::size_t at)
{
    return U32(b, at) | (std::uint64_t{U32(b, at + 4)} << 32);
}

} // namespace

// Values outside the listed kinds get "?".
const char* ObjectKindName(ObjectKind kind)
{
    switch (kind)
    {
    case ObjectKind::Image:
        return "image";
    case ObjectKind::LiveView:
        return "live-view frame";
    case ObjectKind::Preview:
        return "preview";
    case ObjectKind::Tile:
        return "tile";
    case ObjectKind::Log:
        return "log";
    }
    return "?";
}

// ---------------------------------------------------------------- pattern

namespace
{

// Calls `piece(i, cellBytes, n)` for each run of `size` bytes from payload
// offset `offset` that lies in one cell: byte i of the range is cellBytes[0];
// stops when `piece` answers false.
template <typename Piece>
bool ForEachCellPiece(std::uint64_t key, std::uint32_t serial, std::uint64_t offset, std::size_t size,
                      const Piece& piece)
{
    // Example: from offset 3 * kCell - 2 with size 5, the first piece is the last two bytes of
    // cell 2 at i = 0, and the second is the first three bytes of cell 3 at i = 2.
    for (std::size_t i = 0; i < size;)
    {
        const std::uint64_t at = offset + i;
        // Each cell is generated again for each piece, so a span costs one Mix per cell it
        // touches.
        const auto cell = Cell(key, serial, at / PayloadPattern::kCell);
        const auto from = static_cast<std::size_t>(at % PayloadPattern::kCell);
        const std::size_t n = std::min(PayloadPattern::kCell - from, size - i);
        if (!piece(i, cell.data() + from, n))
            return false;
        i += n;
    }
    return true;
}

} // namespace

void PayloadPattern::Fill(std::uint64_t key, std::uint32_t serial, std::uint64_t offset,
                          std::span<std::uint8_t> out)
{
    ForEachCellPiece(key, serial, offset, out.size(),
                     [&](std::size_t i, const std::uint8_t* cell, std::size_t n)
                     {
                         std::memcpy(out.data() + i, cell, n);
                         return true;
                     });
}

bool PayloadPattern::Matches(std::uint64_t key, std::uint32_t serial, std::uint64_t offset,
                             std::span<const std::uint8_t> bytes)
{
    // Stops at the first differing piece; an empty span matches.
    return ForEachCellPiece(key, serial, offset, bytes.size(),
                            [&](std::size_t i, const std::uint8_t* cell, std::size_t n)
                            { return std::memcmp(bytes.data() + i, cell, n) == 0; });
}

std::optional<PayloadPattern::Origin> PayloadPattern::Decode(std::uint64_t key,
                                                             std::span<const std::uint8_t, kCell> cell)
{
    // The inverse of Cell. The serial and index read back are accepted only when the stored check
    // value equals Mix of them, and the offset returned is index * kCell.
    const std::uint32_t serial = U32(cell, 0) ^ static_cast<std::uint32_t>(key);
    const std::uint32_t index = U32(cell, 4);
    if (U64(cell, 8) != Mix(key, serial, index))
        return std::nullopt;
    return Origin{serial, std::uint64_t{index} * kCell};
}

// ---------------------------------------------------------------- ledger

TransferLedger::TransferLedger(std::uint64_t key) : m_key(key) {}

// Serials rise by one per call under the lock. headSkip and tailSkip mark payload bytes at either
// end that are never compared with the pattern.
std::uint32_t TransferLedger::NewSerial(ObjectKind kind, std::uint64_t size, std::uint64_t headSkip,
                                        std::uint64_t tailSkip)
{
    std::lock_guard lock(m_mutex);
    const std::uint32_t serial = m_nextSerial++;
    m_serials[serial] = Serial{kind, size, headSkip, tailSkip, false, 0};
    return serial;
}

void TransferLedger::Fill(std::uint32_t serial, std::uint64_t offset, std::span<std::uint8_t> out) const
{
    PayloadPattern::Fill(m_key, serial, offset, out);
}

// The binding waits, keyed by channel number and data id, until the next DataBegin with that id
// claims and removes it; a second Bind before then replaces it.
void TransferLedger::Bind(std::uint8_t channel, std::uint32_t dataId, Binding binding)
{
    std::lock_guard lock(m_mutex);
    m_bindings[{channel, dataId}] = binding;
}

// Unknown serials are ignored.
void TransferLedger::Complete(std::uint32_t serial)
{
    std::lock_guard lock(m_mutex);
    if (const auto it = m_serials.find(serial); it != m_serials.end())
        it->second.completed = true;
}

void TransferLedger::ObserveCameraBytes(std::uint64_t connection, ChannelId channel,
                                        std::span<const std::uint8_t> bytes)
{
    std::lock_guard lock(m_mutex);
    // Parse state persists between calls, so a message may arrive split over any number of calls.
    Stream& s = m_streams[{connection, channel}];
    const std::uint8_t number = channel.channel;
    // Appends input to head until head holds want bytes in all, counting them as consumed. It
    // returns false only after taking all of the input, which ends the loop.
    const auto take = [&](std::size_t want)
    {
        const std::size_t n = std::min(want - std::min(want, s.head.size()), bytes.size());
        s.head.insert(s.head.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        s.consumed += n;
        bytes = bytes.subspan(n);
        return s.head.size() == want;
    };
    while (!bytes.empty() && s.mode != Stream::Mode::Broken)
    {
        switch (s.mode)
        {
        case Stream::Mode::Header:
            if (!take(kMessageHeaderSize))
                break;
            // The size at byte 8 covers the whole message, header included; the class is at byte 4
            // and the type at byte 5.
            s.messageSize = U32(s.head, 8);
            if (s.messageSize < kMessageHeaderSize)
            {
                s.mode = Stream::Mode::Broken; // nothing more of this stream can be read
                break;
            }
            // Other classes are skipped, DataBlocks go on to their fixed part, and any other
            // data-transfer message is kept for OnMessage.
            s.mode = s.head[4] != kClassDataTransfer ? Stream::Mode::Skip
                     : s.head[5] == kDataBlock       ? Stream::Mode::BlockHead
                                                     : Stream::Mode::Keep;
            // A kept message with no body is already complete.
            if (s.mode == Stream::Mode::Keep && s.consumed == s.messageSize)
            {
                OnMessage(number, s.head);
                s = Stream{};
            }
            break;
        case Stream::Mode::Skip:
        {
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(bytes.size(), s.messageSize - s.consumed));
            s.consumed += n;
            bytes = bytes.subspan(n);
            if (s.consumed == s.messageSize)
                s = Stream{};
            break;
        }
        case Stream::Mode::Keep:
            // The whole message (its first 4 KiB: a long name is not needed).
            if (!take(static_cast<std::size_t>(std::min<std::uint64_t>(s.messageSize, 4096))))
                break;
            // Example: a 6000-byte message keeps its first 4096 bytes for OnMessage and then skips
            // the remaining 1904.
            OnMessage(number, s.head);
            if (s.consumed == s.messageSize)
                s = Stream{};
            else
                s.mode = Stream::Mode::Skip;
            break;
        case Stream::Mode::BlockHead:
        {
            // head already holds the message header, so this takes the rest of the DataBlock's
            // fixed part.
            if (!take(static_cast<std::size_t>(std::min<std::uint64_t>(s.messageSize, kDataBlockHeaderSize))))
                break;
            if (s.head.size() < kDataBlockHeaderSize)
            {
                s = Stream{}; // a block too short for its fixed part: no data
                break;
            }
            // The block's data id is at byte 16 and its declared data size at byte 32.
            s.blockId = U32(s.head, 16);
            const std::uint32_t blockSize = U32(s.head, 32);
            const auto it = m_transfers.find({number, s.blockId});
            if (it != m_transfers.end() && blockSize != s.messageSize - kDataBlockHeaderSize)
                it->second.broken = true; // a block that claims other than it carries
            // Data goes to the transfer's cursor, which a DataSeek or the previous block's end
            // set. For an unknown transfer it starts at 0, and OnBlockBytes ignores it.
            s.blockOffset = it != m_transfers.end() ? it->second.cursor : 0;
            s.mode = Stream::Mode::BlockData;
            // A block with no data ends here.
            if (s.consumed == s.messageSize)
            {
                OnBlockEnd(number, s.blockId, s.blockOffset);
                s = Stream{};
            }
            break;
        }
        case Stream::Mode::BlockData:
        {
            // A DataBlock's data, streamed without a copy.
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(bytes.size(), s.messageSize - s.consumed));
            OnBlockBytes(number, s.blockId, s.blockOffset, bytes.first(n));
            s.blockOffset += n;
            s.consumed += n;
            bytes = bytes.subspan(n);
            if (s.consumed == s.messageSize)
            {
                OnBlockEnd(number, s.blockId, s.blockOffset);
                s = Stream{};
            }
            break;
        }
        case Stream::Mode::Broken:
            break;
        }
    }
}

void TransferLedger::OnMessage(std::uint8_t channel, std::span<const std::uint8_t> message)
{
    // Shorter messages carry no data id and are ignored.
    if (message.size() < 24)
        return;
    const std::uint8_t type = message[5];
    // The data id: behind the data type in a DataBegin, first in the others.
    const std::uint32_t dataId = U32(message, type == kDataBegin ? 20 : 16);
    const std::pair key{channel, dataId};
    switch (type)
    {
    case kDataBegin:
    {
        // A new DataBegin replaces any transfer open under the same key and takes the pending
        // binding, if there is one; without one, the transfer breaks at its first block bytes.
        Transfer transfer;
        if (const auto it = m_bindings.find(key); it != m_bindings.end())
        {
            transfer.binding = it->second;
            m_bindings.erase(it);
        }
        m_transfers[key] = std::move(transfer);
        return;
    }
    case kDataSeek:
        // Seek and End carry a 64-bit value at byte 24, so they need 32 bytes.
        if (const auto it = m_transfers.find(key); it != m_transfers.end() && message.size() >= 32)
            it->second.cursor = U64(message, 24);
        return;
    case kDataEnd:
        if (const auto it = m_transfers.find(key); it != m_transfers.end() && message.size() >= 32)
        {
            it->second.endSize = U64(message, 24);
            Judge(channel, dataId);
        }
        return;
    case kDataAbort:
    case kDataError:
        // A DataError long enough names the failed transfer's id at byte 28; otherwise the
        // message's own id is dropped.
        if (type == kDataError && message.size() >= 32)
            m_transfers.erase({channel, U32(message, 28)});
        else
            m_transfers.erase(key);
        return;
    default:
        return;
    }
}

void TransferLedger::OnBlockBytes(std::uint8_t channel, std::uint32_t dataId, std::uint64_t offset,
                                  std::span<const std::uint8_t> bytes)
{
    // offset is a transfer offset. The binding's origin is where the serial's payload starts in
    // the transfer, so payload offset = transfer offset - origin.
    const auto it = m_transfers.find({channel, dataId});
    if (it == m_transfers.end() || bytes.empty())
        return;
    Transfer& t = it->second;
    if (!t.binding)
    {
        t.broken = true;
        return;
    }
    const Binding& b = *t.binding;
    const std::uint64_t end = offset + bytes.size();
    // Bytes past the bound transfer size break the transfer.
    if (end > b.transferSize)
    {
        t.broken = true;
        return;
    }
    // An unknown serial counts as size 0, which leaves nothing to check.
    const std::uint64_t size = m_serials.count(b.serial) != 0 ? m_serials[b.serial].size : 0;
    // Only the payload part inside its head and tail skips is compared. Example: origin 100, size
    // 1000, headSkip 10 and tailSkip 20 check transfer offsets 110 to 1080.
    const std::uint64_t from = std::max(offset, b.origin + b.headSkip);
    const std::uint64_t to = std::min(end, b.origin + size - std::min(size, b.tailSkip));
    if (from < to)
    {
        std::span<const std::uint8_t> piece = bytes.subspan(static_cast<std::size_t>(from - offset),
                                                            static_cast<std::size_t>(to - from));
        std::vector<std::uint8_t> plain;
        // Unscrambled into a copy first; the key position follows the transfer offset, not the
        // payload offset.
        if (b.scrambled)
        {
            plain.assign(piece.begin(), piece.end());
            for (std::size_t i = 0; i < plain.size(); ++i)
                plain[i] ^= kScrambleKey[(from + i) % kScrambleKey.size()];
            piece = plain;
        }
        if (!PayloadPattern::Matches(m_key, b.serial, from - b.origin, piece))
            t.broken = true;
    }
    // Coverage: merged intervals.
    std::uint64_t begin = offset;
    std::uint64_t stop = end;
    // covered maps each start to its end over disjoint ranges, and ranges that touch are merged.
    // Example: {0→100, 200→300} plus [100, 200) becomes {0→300}.
    auto next = t.covered.upper_bound(begin);
    if (next != t.covered.begin())
    {
        auto before = std::prev(next);
        if (before->second >= begin)
        {
            begin = before->first;
            stop = std::max(stop, before->second);
            next = t.covered.erase(before);
        }
    }
    while (next != t.covered.end() && next->first <= stop)
    {
        stop = std::max(stop, next->second);
        next = t.covered.erase(next);
    }
    t.covered[begin] = stop;
}

// Moves the cursor to the block's end so the next block continues there. It judges again if a
// DataEnd already came, since a later block may finish the coverage.
void TransferLedger::OnBlockEnd(std::uint8_t channel, std::uint32_t dataId, std::uint64_t end)
{
    if (const auto it = m_transfers.find({channel, dataId}); it != m_transfers.end())
    {
        it->second.cursor = end;
        if (it->second.endSize)
            Judge(channel, dataId);
    }
}

void TransferLedger::Judge(std::uint8_t channel, std::uint32_t dataId)
{
    const auto it = m_transfers.find({channel, dataId});
    if (it == m_transfers.end())
        return;
    const Transfer& t = it->second;
    // Completion needs a binding, no break, and a DataEnd size equal to the bound size.
    if (!t.binding || t.broken || *t.endSize != t.binding->transferSize)
        return; // never completes: stays until an abort or the ledger's end
    // Coverage must be one range from 0 to the full size; an empty transfer needs none.
    const bool whole = t.binding->transferSize == 0 ||
                       (t.covered.size() == 1 && t.covered.begin()->first == 0 &&
                        t.covered.begin()->second == t.binding->transferSize);
    if (!whole)
        return; // a block beside the DataEnd may still cover the rest
    // Completion is recorded on the serial, and the transfer is dropped.
    if (const auto s = m_serials.find(t.binding->serial); s != m_serials.end())
        s->second.completed = true;
    m_transfers.erase(it);
}

TransferLedger::Verdict TransferLedger::Deliver(ObjectKind kind, std::span<const std::uint8_t> bytes)
{
    Verdict verdict;
    std::optional<PayloadPattern::Origin> origin;
    std::size_t at = 0;
    // Tries each of the first 64 start positions, so bytes that do not begin on a cell boundary
    // can still be identified.
    for (; at + PayloadPattern::kCell <= bytes.size() && at < 64; ++at)
    {
        origin = PayloadPattern::Decode(m_key, bytes.subspan(at).first<PayloadPattern::kCell>());
        if (origin)
            break;
    }
    if (!origin)
    {
        verdict.problem = "names no transfer of the camera (" + std::to_string(bytes.size()) +
                          " bytes, no pattern cell in its first 80)";
        return verdict;
    }
    verdict.serial = origin->serial;
    // The last whole cell: a hole at the start shows as another serial there.
    const std::size_t lastCell = bytes.size() >= 2 * PayloadPattern::kCell
                                     ? (bytes.size() - PayloadPattern::kCell - 2) / PayloadPattern::kCell *
                                           PayloadPattern::kCell
                                     : at;
    // A buffer shorter than two cells uses its first cell only.
    if (lastCell > at)
    {
        const auto last = PayloadPattern::Decode(m_key, bytes.subspan(lastCell).first<PayloadPattern::kCell>());
        if (last && last->serial != origin->serial)
        {
            verdict.serial = last->serial;
            verdict.problem = "begins with serial " + std::to_string(origin->serial) + "'s bytes of offset " +
                              std::to_string(origin->offset) + " and ends with serial " +
                              std::to_string(last->serial) + "'s: bytes left from another transfer";
            return verdict;
        }
    }
    std::lock_guard lock(m_mutex);
    const auto it = m_serials.find(origin->serial);
    // The first cell found must sit at its own payload offset, so the buffer begins at payload
    // offset 0.
    if (it == m_serials.end() || origin->offset < at || origin->offset - at != 0)
    {
        verdict.problem = "its first cell names serial " + std::to_string(origin->serial) + " offset " +
                          std::to_string(origin->offset) + " at byte " + std::to_string(at) +
                          ", not a payload's start";
        return verdict;
    }
    Serial& s = it->second;
    if (s.kind != kind)
    {
        verdict.problem = std::string("serial ") + std::to_string(origin->serial) + " is a " +
                          ObjectKindName(s.kind) + "'s";
        return verdict;
    }
    if (bytes.size() != s.size)
    {
        verdict.problem = "serial " + std::to_string(origin->serial) + ": " + std::to_string(bytes.size()) +
                          " bytes handed over, the camera's payload has " + std::to_string(s.size);
        return verdict;
    }
    // Each skip is clamped so that from never passes to, even when the skips exceed the size.
    const std::uint64_t from = std::min<std::uint64_t>(s.headSkip, s.size);
    const std::uint64_t to = s.size - std::min(s.size - from, s.tailSkip);
    const std::span<const std::uint8_t> body =
        bytes.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    if (!PayloadPattern::Matches(m_key, origin->serial, from, body))
    {
        // Where it first differs, and what lies there.
        std::uint64_t bad = from;
        std::array<std::uint8_t, 1> one{};
        // Regenerates one pattern byte per step; this runs only on the failure path.
        for (; bad < to; ++bad)
        {
            PayloadPattern::Fill(m_key, origin->serial, bad, one);
            if (one[0] != bytes[static_cast<std::size_t>(bad)])
                break;
        }
        std::string there = "bytes the camera never sent";
        // The foreign bytes are named from the first whole cell at or after the first bad byte.
        // Example: bad = kCell + 3 decodes the cell at 2 * kCell, if the buffer holds it.
        const std::uint64_t cellStart = (bad + PayloadPattern::kCell - 1) / PayloadPattern::kCell * PayloadPattern::kCell;
        if (cellStart + PayloadPattern::kCell <= bytes.size())
        {
            if (const auto other = PayloadPattern::Decode(
                    m_key, bytes.subspan(static_cast<std::size_t>(cellStart)).first<PayloadPattern::kCell>()))
            {
                there = "serial " + std::to_string(other->serial) + "'s bytes of offset " +
                        std::to_string(other->offset);
            }
        }
        verdict.problem = "serial " + std::to_string(origin->serial) + " differs from byte " + std::to_string(bad) +
                          " of " + std::to_string(s.size) + ": " + there;
        return verdict;
    }
    // Counts every matching hand-over, this one included, before completion is checked. So an
    // incomplete serial handed over twice reports the repeat.
    if (s.delivered++ != 0)
    {
        verdict.problem = "serial " + std::to_string(origin->serial) + " handed over " +
                          std::to_string(s.delivered) + " times";
        return verdict;
    }
    if (!s.completed)
    {
        // Sets a flag that separates a correct payload the ledger never saw finished from a wrong
        // one.
        verdict.incomplete = true;
        verdict.problem = "serial " + std::to_string(origin->serial) + " was never sent whole by the camera";
        return verdict;
    }
    verdict.ok = true;
    return verdict;
}

bool TransferLedger::IsCompleted(std::uint32_t serial) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_serials.find(serial);
    return it != m_serials.end() && it->second.completed;
}

// delivered counts serials handed over at least once, not the number of hand-overs.
TransferLedger::Counts TransferLedger::CountsOf(ObjectKind kind) const
{
    std::lock_guard lock(m_mutex);
    Counts counts;
    for (const auto& [serial, s] : m_serials)
    {
        if (s.kind != kind)
            continue;
        ++counts.serials;
        counts.completed += s.completed ? 1 : 0;
        counts.delivered += s.delivered != 0 ? 1 : 0;
    }
    return counts;
}

} // namespace Q7::Sim
