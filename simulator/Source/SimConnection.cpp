/*
 * Simulates the camera side of one host connection over a byte stream. A receive thread reads
 * packets into a ring-like buffer, rejects broken headers by dropping the connection, and
 * dispatches each packet to per-type handlers; these keep per-channel slot state under
 * m_stateMutex and record packets and violations in the core's observations. Outgoing packets go
 * into a queue guarded by m_txMutex: callers try to write small items at once through SendDirect,
 * and a send thread writes the rest in batches. The m_txBusy flag lets only one writer touch the
 * stream at a time, which keeps the wire order. When reading ends, Shutdown stops the queue, joins
 * the send thread, closes every open channel's handler and closes the stream with the first drop
 * mode requested.
 */
#include "SimConnection.h"
#include "SimLog.h"

#include "SimByteCursor.h"
#include "SimSha256.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>

namespace Q7::Sim
{

namespace
{

// Room for sixteen of the largest packets, as much as a host writes at once, so
// that most reads take many packets at once.
constexpr std::size_t kReceiveBufferSize = 16 * kMaxPacketSize;

// Formats at most the first eight bytes as two-digit uppercase hex joined by spaces, e.g. bytes
// 0x01 0xAB become "01 AB"; buf holds two digits and the terminator.
std::string HeaderBytesText(std::span<const std::uint8_t> bytes)
{
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < std::min<std::size_t>(8, bytes.size()); ++i)
    {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        out += (i ? " " : "");
        out += buf;
    }
    return out;
}

// Returns true for an empty span, as std::all_of does on an empty range, so an empty padding or
// payload tail passes.
bool AllZero(std::span<const std::uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

} // namespace

// A context always belongs to one channel, so the violation always carries hasChannel and the
// context's configured id.
void ChannelContextImpl::ReportViolation(ViolationKind kind, std::string text)
{
    Violation v;
    v.connection = m_connection.Id();
    v.hasChannel = true;
    v.channel = m_config.id;
    v.kind = kind;
    v.text = std::move(text);
    m_connection.Core()->observations.AddViolation(std::move(v));
}

// Keeps at most the first 512 bytes of the message, e.g. a 2000-byte message is recorded as its
// first 512 bytes; shorter messages are kept whole.
void ChannelContextImpl::RecordMessage(const MessageHeader& header, std::span<const std::uint8_t> message)
{
    MessageRecord r;
    r.connection = m_connection.Id();
    r.channel = m_config.id;
    r.header = header;
    r.bytes.assign(message.begin(),
                   message.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(message.size(), 512)));
    m_connection.Core()->observations.AddMessage(std::move(r));
}

// The receive buffer is sized once here; Fill compacts unread bytes to its front rather than
// growing it.
Connection::Connection(std::uint64_t id, std::unique_ptr<ByteStream> stream, std::shared_ptr<CameraCore> core)
    : m_id(id), m_stream(std::move(stream)), m_core(std::move(core)), m_rx(kReceiveBufferSize)
{
}

// RequestStop keeps a mode set earlier, so a Reset already asked for is not turned into a Close
// here. Join waits only for the receive thread, whose Shutdown joins the send thread.
Connection::~Connection()
{
    RequestStop(DropMode::Close);
    Join();
}

// Both threads capture this, so the object must outlive them, which the destructor ensures by
// joining. If creating a thread throws, the receive thread never runs Shutdown, so the catch block
// repeats its steps by hand: stop, stop the queue, join the sender, close the stream, mark
// finished, and rethrow.
void Connection::Start()
{
    try
    {
        m_sender = std::thread(
            [this]
            {
                NameSimThread("sim conn send");
                SendLoop();
            });
        m_receiver = std::thread(
            [this]
            {
                NameSimThread("sim conn recv");
                ReceiveLoop();
            });
    }
    catch (...)
    {
        // Also wakes the stream, in case the send thread had started and is blocked in it.
        RequestStop(DropMode::Close);
        {
            // The same steps as StopQueue: the sender's wait predicate sees m_txStop and returns.
            std::lock_guard lock(m_txMutex);
            m_txStop = true;
        }
        m_txChanged.notify_all();
        if (m_sender.joinable())
        {
            m_sender.join();
        }
        m_stream->Close(DropMode::Close);
        m_finished = true;
        throw;
    }
}

// Only the first request sets the drop mode; later calls still notify and wake the stream, so a
// Receive blocked in another thread returns. For example, Unplug asks for Reset, and the later
// Close from Shutdown leaves the mode at Reset.
void Connection::RequestStop(DropMode mode)
{
    {
        std::lock_guard lock(m_stopMutex);
        if (!m_stopRequested)
        {
            m_stopRequested = true;
            m_dropMode = mode;
        }
    }
    m_stopChanged.notify_all();
    m_stream->Wake();
}

bool Connection::StopRequested() const
{
    std::lock_guard lock(m_stopMutex);
    return m_stopRequested;
}

// m_joinMutex serialises concurrent callers. The thread-id check skips a join from the receive
// thread itself, which std::thread would refuse with std::system_error.
void Connection::Join()
{
    std::lock_guard lock(m_joinMutex);
    if (m_receiver.joinable() && m_receiver.get_id() != std::this_thread::get_id())
    {
        m_receiver.join();
    }
}

// Set only at the end of Shutdown or when Start fails.
bool Connection::Finished() const
{
    return m_finished.load();
}

// Enabled is checked first, so the line is built only when it will be written.
void Connection::Log(LogLevel level, const std::string& line) const
{
    if (m_core->logger.Enabled(level))
    {
        m_core->logger.Write(level, "connection " + std::to_string(m_id) + ": " + line);
    }
}

// Without a channel, hasChannel is false and channel holds a default-constructed ChannelId.
void Connection::Violate(ViolationKind kind, std::string text, std::optional<ChannelId> id)
{
    Violation v;
    v.connection = m_id;
    v.hasChannel = id.has_value();
    v.channel = id.value_or(ChannelId{});
    v.kind = kind;
    v.text = std::move(text);
    m_core->observations.AddViolation(std::move(v));
}

// ------------------------------------------------------------------ threads

void Connection::ReceiveLoop()
{
    // Logs either the USB endpoint this stream serves or the local TCP port. Each pass of the loop
    // below makes sure a full header is buffered, validates it, then makes sure the whole packet
    // is buffered before handing it on.
    Log(LogLevel::Info, m_stream->UsbEndpoint()
                            ? "serving USB endpoint " + std::to_string(*m_stream->UsbEndpoint())
                            : "connected (local port " + std::to_string(LocalPort()) + ")");
    while (!StopRequested())
    {
        // Fill returns false only when the stream has ended or was woken for a stop; the loop then
        // falls through to Shutdown.
        if (!Fill(kPacketHeaderSize))
        {
            break;
        }
        const std::span<const std::uint8_t> head(m_rx.data() + m_rxBegin, kPacketHeaderSize);
        const PacketHeader h = DecodePacketHeader(head.first<kPacketHeaderSize>());
        // The stream cannot be trusted past a broken header: a camera drops the connection.
        if (h.magic != kPacketMagic)
        {
            Violate(ViolationKind::BadPacketMagic,
                    "bad packet header " + HeaderBytesText(head) + "; dropping the connection");
            RequestStop(DropMode::Close);
            break;
        }
        // The header length must reach the fixed header size and be a multiple of 8; for example
        // 20 fails the multiple-of-8 test.
        if (h.headerLength < kPacketHeaderSize || h.headerLength % 8 != 0)
        {
            Violate(ViolationKind::BadHeaderLength, "headerLength " + std::to_string(h.headerLength) +
                                                        " in header " + HeaderBytesText(head) +
                                                        "; dropping the connection");
            RequestStop(DropMode::Close);
            break;
        }
        // Fill may move the unread bytes to the buffer's front, so the head span above is not used
        // again after this call.
        const std::size_t total = static_cast<std::size_t>(h.PacketLength());
        if (!Fill(total))
        {
            break;
        }
        const std::span<const std::uint8_t> packet(m_rx.data() + m_rxBegin, total);
        // The read cursor advances before handling. The packet span stays valid because nothing
        // refills the buffer while HandlePacket runs.
        m_rxBegin += total;
        HandlePacket(h, packet);
        // Set by the StopReading data fault during HandlePacket. The loop then blocks without
        // reading until some other stop request arrives, and only then shuts down.
        if (m_stopReading)
        {
            // A camera that no longer reads: the host's writes pile up until the connection ends.
            Log(LogLevel::Warning, "fault: no longer reading the connection");
            std::unique_lock lock(m_stopMutex);
            m_stopChanged.wait(lock, [&] { return m_stopRequested; });
            break;
        }
    }
    Shutdown();
}

// Ensures at least n unread bytes lie between m_rxBegin and m_rxEnd. If the packet would not fit
// past m_rxBegin, the unread tail moves to the front first. For example, with a 100-byte buffer,
// begin 90, end 95 and n 16, the 5 bytes move to 0..5 and reads fill from offset 5. The buffer
// holds sixteen maximum-size packets.
bool Connection::Fill(std::size_t n)
{
    if (m_rxEnd - m_rxBegin >= n)
    {
        return true;
    }
    if (m_rxBegin + n > m_rx.size())
    {
        std::memmove(m_rx.data(), m_rx.data() + m_rxBegin, m_rxEnd - m_rxBegin);
        m_rxEnd -= m_rxBegin;
        m_rxBegin = 0;
    }
    while (m_rxEnd - m_rxBegin < n)
    {
        // Reads into whatever free space lies after m_rxEnd. A result of 0 bytes means the stream
        // ended or was woken, with an optional reason in end.
        const Received received = m_stream->Receive(std::span(m_rx).subspan(m_rxEnd));
        if (received.bytes == 0)
        {
            if (!received.end.empty())
            {
                Log(LogLevel::Info, received.end);
            }
            return false;
        }
        m_rxEnd += received.bytes;
    }
    return true;
}

// Runs on the send thread. It waits until the queue is stopped, or until it has items and no other
// writer is busy, then writes every due item in batches. An item carrying a post action ends its
// batch, so the action follows exactly that item's bytes.
void Connection::SendLoop()
{
    // Everything due is written in batches of up to this much, one system call each.
    constexpr std::size_t kBatchItems = 64;
    constexpr std::size_t kBatchBytes = 1024 * 1024;
    std::vector<OutItem> batch;
    for (;;)
    {
        batch.clear();
        {
            std::unique_lock lock(m_txMutex);
            // m_txBusy is true while SendDirect writes or after a stall; waiting on it keeps two
            // writers from interleaving bytes on the stream.
            m_txChanged.wait(lock, [&] { return m_txStop || (!m_txQueue.empty() && !m_txBusy); });
            if (m_txStop)
            {
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            const auto due = m_txQueue.front().notBefore;
            // Only the front item's time is checked, so the queue stays first in, first out.
            // wait_until returns on stop or timeout, and the continue re-checks every condition,
            // including busy.
            if (due > now)
            {
                // A delayed answer holds back everything behind it, as a camera that is slow to answer.
                m_txChanged.wait_until(lock, due, [&] { return m_txStop; });
                continue;
            }
            // The byte limit is checked before an item is added, so a batch can exceed kBatchBytes
            // by its last item, e.g. 1,000,000 bytes plus a 100,000-byte item gives 1,100,000.
            std::size_t bytes = 0;
            while (!m_txQueue.empty() && batch.size() < kBatchItems && bytes < kBatchBytes &&
                   m_txQueue.front().notBefore <= now)
            {
                bytes += m_txQueue.front().size;
                batch.push_back(std::move(m_txQueue.front()));
                m_txQueue.pop_front();
                if (batch.back().post != PostAction::None)
                {
                    break;
                }
            }
            // Marked busy before the lock is released, so SendDirect queues behind this batch
            // instead of writing into the middle of it.
            m_txBusy = true;
        }
        const bool sent = SendBatch(batch);
        if (sent)
        {
            // Recorded while still busy, so that the records keep the wire's order.
            RecordSent(batch);
        }
        // Counts only data items, the same ones SendData added to m_txDataBytes, so the room
        // accounting returns to its earlier value.
        std::size_t dataBytes = 0;
        for (const auto& item : batch)
        {
            dataBytes += item.data ? item.size : 0;
        }
        {
            std::lock_guard lock(m_txMutex);
            // Freeing room here is what lets SendData callers waiting for space continue after the
            // notify below.
            m_txDataBytes -= dataBytes;
            // A stalled output stays busy: nothing more goes out.
            m_txBusy = sent && batch.back().post == PostAction::Stall;
        }
        m_txChanged.notify_all();
        // A failed write ends the connection. Stopping the queue makes waiting SendData callers
        // return false and makes QueueControl drop new items.
        if (!sent)
        {
            RequestStop(DropMode::Close);
            StopQueue();
            return;
        }
        const PostAction post = batch.back().post;
        // m_txBusy stayed true, so SendDirect will not write either. The thread idles until the
        // queue is stopped, then returns without writing again.
        if (post == PostAction::Stall)
        {
            // A camera stalled in the middle of a packet: nothing more goes out.
            Log(LogLevel::Warning, "fault: output stalled");
            std::unique_lock lock(m_txMutex);
            m_txChanged.wait(lock, [&] { return m_txStop; });
            return;
        }
        // Drop and Reset map to the matching drop mode once the marker item's bytes, if any, have
        // been written.
        if (post != PostAction::None)
        {
            Log(LogLevel::Warning, post == PostAction::Reset ? "fault: resetting the connection"
                                                             : "fault: dropping the connection");
            RequestStop(post == PostAction::Reset ? DropMode::Reset : DropMode::Close);
            StopQueue();
            return;
        }
    }
}

// Data items are summed per channel into packet and payload-byte counts applied in one Update.
// Control and raw items long enough to hold a header are decoded and recorded with up to 64
// payload bytes each.
void Connection::RecordSent(const std::vector<OutItem>& batch)
{
    std::map<ChannelId, std::pair<std::uint64_t, std::uint64_t>> data; // packets, payload bytes
    for (const auto& item : batch)
    {
        if (item.data)
        {
            auto& d = data[item.channel];
            ++d.first;
            d.second += item.payloadBytes;
            continue;
        }
        // Continuations carry the tail of a packet whose record was made when its first part was
        // written.
        if (item.continuation || item.bytes.size() < kPacketHeaderSize)
        {
            continue; // raw bytes of a test, or the rest of a packet recorded before
        }
        PacketRecord r;
        r.connection = m_id;
        r.fromHost = false;
        r.header = DecodePacketHeader(
            std::span<const std::uint8_t, kPacketHeaderSize>(item.bytes.data(), kPacketHeaderSize));
        const PacketHeader header = r.header;
        // Bounded by what the item holds, so a packet cut short by a fault records only its bytes
        // present; e.g. payloadLength 200 in a complete item records 64 bytes.
        const std::size_t payloadEnd = std::min<std::size_t>(
            item.bytes.size(), kPacketHeaderSize + std::min<std::size_t>(header.payloadLength, 64));
        r.payload.assign(item.bytes.begin() + kPacketHeaderSize,
                         item.bytes.begin() + static_cast<std::ptrdiff_t>(payloadEnd));
        m_core->observations.AddPacket(std::move(r));
        Log(LogLevel::Debug, std::string("sent ") + PacketTypeName(header.type) + " on channel " +
                                 header.Channel().ToString());
    }
    // A single Update covers every channel in the batch.
    if (!data.empty())
    {
        m_core->observations.Update(
            [&](Observations& o)
            {
                for (const auto& [channel, counts] : data)
                {
                    auto& c = o.data[channel];
                    c.packetsToHost += counts.first;
                    c.bytesToHost += counts.second;
                }
            });
    }
}

// Builds a scatter list of spans into the items themselves: a raw item is one piece, and a data
// item is its header, its copied or constant payload, and padding taken from kZeros. Padding must
// therefore stay within kZeros' 256 bytes.
bool Connection::SendBatch(std::vector<OutItem>& batch)
{
    static constexpr std::array<std::uint8_t, 256> kZeros{};
    std::vector<std::span<const std::uint8_t>> pieces;
    // Up to three pieces per item, so the vector does not reallocate while it is built.
    pieces.reserve(3 * batch.size());
    // Zero-length pieces are skipped, so an empty payload or zero padding adds nothing to the
    // write.
    const auto add = [&pieces](const std::uint8_t* bytes, std::size_t n)
    {
        if (n > 0)
        {
            pieces.emplace_back(bytes, n);
        }
    };
    for (auto& item : batch)
    {
        if (!item.data)
        {
            add(item.bytes.data(), item.bytes.size());
            continue;
        }
        add(item.header.data(), item.header.size());
        if (item.constantPayload.empty())
        {
            add(item.bytes.data(), item.bytes.size());
        }
        else
        {
            add(item.constantPayload.data(), item.constantPayload.size());
        }
        add(kZeros.data(), item.padding);
    }
    if (pieces.empty())
    {
        return true; // a fault's marker item carries no bytes
    }
    std::string failure;
    // Send either writes all pieces or reports failure, optionally with a reason in failure.
    if (!m_stream->Send(pieces, failure))
    {
        if (!failure.empty())
        {
            Log(LogLevel::Info, failure);
        }
        return false;
    }
    return true;
}

// Entered with m_txMutex held through lock, and always returns with it unlocked. Takes due items
// from the head of the queue, up to 4 items or 16 KiB, or 64 items or 4 MiB for bulk. It stops at
// the first item that is not due, carries a post action, or would pass the byte budget; those are
// left to the send thread. A single non-bulk 20 KiB data item is therefore never written here.
void Connection::SendDirect(std::unique_lock<std::mutex>& lock, bool bulk)
{
    // Small answers leave this way (a request's reply, a control packet); bulk
    // data keeps to the send thread, which writes it in large batches, unless
    // a handler's own streaming thread writes it (`bulk`). Never waits for
    // the stream either way.
    const std::size_t directItems = bulk ? 64 : 4;
    const std::size_t directBytes = bulk ? 4 * 1024 * 1024 : 16 * 1024;
    std::vector<OutItem> batch;
    if (!m_txStop && !m_txBusy)
    {
        const auto now = std::chrono::steady_clock::now();
        std::size_t bytes = 0;
        while (!m_txQueue.empty() && batch.size() < directItems && m_txQueue.front().notBefore <= now &&
               m_txQueue.front().post == PostAction::None && bytes + m_txQueue.front().size <= directBytes)
        {
            bytes += m_txQueue.front().size;
            batch.push_back(std::move(m_txQueue.front()));
            m_txQueue.pop_front();
        }
    }
    // Nothing taken: the notify lets the send thread handle what is queued, such as delayed items
    // or post actions.
    if (batch.empty())
    {
        lock.unlock();
        m_txChanged.notify_all();
        return;
    }
    // Busy from here until the relock below, so the send thread cannot write in between.
    m_txBusy = true;
    lock.unlock();

    // The pieces of each item, as SendBatch writes them.
    static constexpr std::array<std::uint8_t, 256> kZeros{};
    // Each item's pieces are kept apart so that a partly written item can be rebuilt from its
    // unwritten bytes.
    std::vector<std::vector<std::span<const std::uint8_t>>> itemPieces(batch.size());
    std::vector<std::span<const std::uint8_t>> pieces;
    for (std::size_t i = 0; i < batch.size(); ++i)
    {
        OutItem& item = batch[i];
        auto& own = itemPieces[i];
        if (!item.data)
        {
            own.emplace_back(item.bytes.data(), item.bytes.size());
        }
        else
        {
            own.emplace_back(item.header.data(), item.header.size());
            if (item.constantPayload.empty())
            {
                own.emplace_back(item.bytes.data(), item.bytes.size());
            }
            else
            {
                own.emplace_back(item.constantPayload.data(), item.constantPayload.size());
            }
            own.emplace_back(kZeros.data(), item.padding);
        }
        pieces.insert(pieces.end(), own.begin(), own.end());
    }
    std::string failure;
    bool failed = false;
    // TrySend writes what it can without waiting and returns the byte count; failed reports a
    // stream error, with a reason in failure.
    std::size_t sent = m_stream->TrySend(pieces, failure, failed);

    // Items written whole or in part count as sent; the rest of a part-written
    // item and the untouched items go back to the head of the queue.
    std::vector<OutItem> written;
    std::deque<OutItem> back;
    std::size_t dataBytes = 0;
    // Hands out the written count item by item. For example, items of 100 and 200 bytes with 150
    // written: the first consumes 100, the second gets 50, and its last 150 bytes go back to the
    // queue as a continuation. Both items count as written.
    for (std::size_t i = 0; i < batch.size(); ++i)
    {
        OutItem& item = batch[i];
        if (sent == 0)
        {
            back.push_back(std::move(item));
            continue;
        }
        if (sent < item.size)
        {
            OutItem rest;
            // The rest is not marked data, so LeaveOpenLocked, which removes only data items,
            // leaves it queued. The whole item's size was already counted in dataBytes below.
            rest.continuation = true;
            rest.channel = item.channel;
            std::size_t skip = sent;
            for (const auto& piece : itemPieces[i])
            {
                const std::size_t from = std::min(skip, piece.size());
                skip -= from;
                rest.bytes.insert(rest.bytes.end(), piece.begin() + static_cast<std::ptrdiff_t>(from),
                                  piece.end());
            }
            rest.size = rest.bytes.size();
            back.push_back(std::move(rest));
            sent = 0;
        }
        else
        {
            sent -= item.size;
        }
        dataBytes += item.data ? item.size : 0;
        written.push_back(std::move(item));
    }
    // Records come before m_txBusy is cleared, so no other writer's records can come between
    // these.
    if (!failed && !written.empty())
    {
        RecordSent(written); // while still busy, as the send thread records
    }
    bool wake = false;
    {
        std::lock_guard relock(m_txMutex);
        m_txDataBytes -= dataBytes;
        // Walking in reverse while pushing to the front restores the original order at the head of
        // the queue.
        for (auto it = back.rbegin(); it != back.rend(); ++it)
        {
            m_txQueue.push_front(std::move(*it));
        }
        m_txBusy = false;
        // The send thread has work only when something stayed queued; a
        // sender waiting for room only when data left.
        wake = !m_txQueue.empty() || (dataBytes > 0 && m_txRoomWaiters > 0);
    }
    if (wake)
    {
        m_txChanged.notify_all();
    }
    if (failed)
    {
        Log(LogLevel::Info, failure);
        RequestStop(DropMode::Close);
        StopQueue();
    }
}

// After this, SendLoop returns, QueueControl drops new items, and SendData's wait ends with false.
void Connection::StopQueue()
{
    {
        std::lock_guard lock(m_txMutex);
        m_txStop = true;
    }
    m_txChanged.notify_all();
}

// Runs on the receive thread once reading ends. The send thread is joined first so no writes race
// the channel teardown or the stream close. Open slots leave their open state under m_stateMutex;
// their handlers are collected and get OnClose only after the lock is released.
void Connection::Shutdown()
{
    RequestStop(DropMode::Close);
    StopQueue();
    if (m_sender.joinable())
    {
        m_sender.join();
    }
    // Each entry pairs a handler with its context, moved out of its slot.
    Handlers handlers;
    {
        std::lock_guard lock(m_stateMutex);
        for (auto& [id, slot] : m_slots)
        {
            if (slot.state == SlotState::Open)
            {
                LeaveOpenLocked(slot, id);
            }
            // Every slot ends Closed, whatever its state was, so no later packet finds it open.
            slot.state = SlotState::Closed;
            slot.pingOutstanding.reset();
            if (slot.handler)
            {
                handlers.emplace_back(std::move(slot.handler), std::move(slot.context));
            }
        }
    }
    // Lets WaitPingAnswers callers re-check their condition against the closed slots.
    m_stateChanged.notify_all();
    for (auto& [handler, context] : handlers)
    {
        FinishHandler(std::move(handler), std::move(context));
    }
    // The drop mode is read under the stop mutex; it is the first one requested.
    DropMode mode;
    {
        std::lock_guard lock(m_stopMutex);
        mode = m_dropMode;
    }
    m_stream->Close(mode);
    Log(LogLevel::Info, mode == DropMode::Reset ? "connection reset" : "connection closed");
    // Finished becomes true only after the stream is closed.
    m_finished = true;
    m_core->observations.Update([](Observations& o) { ++o.connectionsEnded; });
}

// ------------------------------------------------------------------ sending

void Connection::QueueControl(std::vector<std::uint8_t> bytes, ChannelId id, std::chrono::milliseconds delay,
                              PostAction post)
{
    // Control and raw items are not data, so they skip the room wait and m_txDataBytes. They
    // become due at now plus delay. Once the queue is stopped they are silently dropped. Otherwise
    // SendDirect tries to write them at once and releases the lock.
    OutItem item;
    item.bytes = std::move(bytes);
    item.size = item.bytes.size();
    item.channel = id;
    item.notBefore = std::chrono::steady_clock::now() + delay;
    item.post = post;
    std::unique_lock lock(m_txMutex);
    if (m_txStop)
    {
        return;
    }
    m_txQueue.push_back(std::move(item));
    SendDirect(lock);
}

// An empty item with a Drop action: SendDirect never takes items with post actions, so the send
// thread reaches it in order. SendBatch writes no bytes for it, then the drop follows.
void Connection::DropAfterOutput(ChannelId id)
{
    // Queued behind everything sent so far: written first, then the drop.
    QueueControl({}, id, std::chrono::milliseconds{0}, PostAction::Drop);
}

// Splits bytes into Data packets of at most sendPayloadLimit payload bytes each. For example,
// 10,000 bytes with a limit of 4096 give 4096, 4096 and 1808. The do-while sends one empty packet
// for empty input. A constant payload is not copied; owner keeps its memory alive while the item
// is queued. Returns false if the channel closes or the queue stops before every packet is queued.
bool Connection::SendData(ChannelContextImpl& context, std::span<const std::uint8_t> bytes, bool constant,
                          std::shared_ptr<const void> owner, bool bulkAtOnce)
{
    const ChannelConfig& config = context.Config();
    // Called only when the core has a ledger and for channel numbers 1, 4 and 5. The key puts the
    // connection id in the upper 32 bits and ORs in the context's serial.
    if (m_core->ledger && (config.id.channel == 1 || config.id.channel == 4 || config.id.channel == 5))
        m_core->ledger->ObserveCameraBytes((m_id << 32) | context.Serial(), config.id, bytes);
    // At least 1: a zero chunk would never advance offset and the loop would not end.
    const std::size_t chunk = std::max<std::size_t>(config.sendPayloadLimit, 1);
    // One tag serves every packet of this call.
    const std::uint8_t tag = m_core->faults.PacketTag();
    std::vector<OutItem> items;
    std::size_t offset = 0;
    do
    {
        const std::size_t n = std::min(chunk, bytes.size() - offset);
        const std::span<const std::uint8_t> payload = bytes.subspan(offset, n);
        OutItem& item = items.emplace_back();
        const PacketHeader header = MakeDataHeader(config.id, n, config.sendAlignmentExponent, tag);
        EncodePacketHeader(header, item.header);
        if (constant)
        {
            item.constantPayload = payload;
            item.owner = owner;
        }
        else
        {
            item.bytes.assign(payload.begin(), payload.end());
        }
        item.padding = header.paddingLength;
        // The full packet length, header and padding included, is what the queue's room accounting
        // counts.
        item.size = header.PacketLength();
        item.channel = config.id;
        item.data = true;
        item.serial = context.Serial();
        item.payloadBytes = n;
        offset += n;
    } while (offset < bytes.size());

    // Queued with as few hand-overs to the send thread as the queue's room allows.
    for (std::size_t next = 0; next < items.size();)
    {
        {
            std::unique_lock lock(m_txMutex);
            ++m_txRoomWaiters;
            // Admits the next item when the queue holds no data bytes at all, so one item larger
            // than sendQueueLimit still goes through alone. For example, with a 64 KiB limit and
            // an empty queue, a 100 KiB item is admitted. m_txRoomWaiters tells SendDirect whether
            // freed room needs a notify.
            m_txChanged.wait(lock,
                             [&]
                             {
                                 return !context.IsOpen() || m_txStop || m_txDataBytes == 0 ||
                                        m_txDataBytes + items[next].size <= m_core->sendQueueLimit;
                             });
            --m_txRoomWaiters;
            if (!context.IsOpen() || m_txStop)
            {
                return false;
            }
            // Always pushes the item the wait admitted, then every following one that still fits
            // under the limit.
            do
            {
                m_txDataBytes += items[next].size;
                m_txQueue.push_back(std::move(items[next]));
                ++next;
            } while (next < items.size() && m_txDataBytes + items[next].size <= m_core->sendQueueLimit);
            // Only the last hand-over tries a direct write. True means queued, not written.
            if (next == items.size())
            {
                SendDirect(lock, bulkAtOnce);
                return true;
            }
        }
        // The lock is released at the end of the block above; the notify then wakes the send
        // thread to drain the queue before this loop waits for room again.
        m_txChanged.notify_all();
    }
    return true;
}

// ------------------------------------------------------------ channel state

Connection::Slot& Connection::SlotFor(ChannelId id, const ChannelConfig* config)
{
    // The caller holds m_stateMutex. operator[] creates a slot on first use. A null config, as
    // Served gives for unserved channels, is replaced by the first non-null one passed later;
    // after that the config is never changed.
    Slot& slot = m_slots[id];
    if (slot.config == nullptr)
    {
        slot.config = config;
    }
    return slot;
}

void Connection::LeaveOpenLocked(Slot& slot, ChannelId id)
{
    // The caller holds m_stateMutex; m_txMutex is taken inside it, the same order QueueControl
    // uses under the state lock. SetOpen(false) makes SendData's wait end with false. Queued data
    // is removed by the context's serial, not by channel, so data from a newer open of the same
    // channel is kept.
    if (slot.context)
    {
        std::lock_guard lock(m_txMutex);
        slot.context->SetOpen(false);
        // Data the camera had not yet written on this open is dropped with it.
        const auto serial = slot.context->Serial();
        for (auto it = m_txQueue.begin(); it != m_txQueue.end();)
        {
            if (it->data && it->serial == serial)
            {
                m_txDataBytes -= it->size;
                it = m_txQueue.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    // Wakes SendData callers blocked on room so they see the channel closed.
    m_txChanged.notify_all();
    // countedOpen makes sure an open counted by TryCountOpen is released exactly once.
    if (slot.countedOpen)
    {
        m_core->ReleaseOpen(id);
        slot.countedOpen = false;
    }
    slot.pingOutstanding.reset();
}

// Calls OnClose only when both the handler and its context exist. A std::exception from it is
// logged, not propagated. The handler is then destroyed here, outside m_stateMutex.
void Connection::FinishHandler(std::unique_ptr<ChannelHandler> handler,
                               std::shared_ptr<ChannelContextImpl> context)
{
    if (handler && context)
    {
        try
        {
            handler->OnClose(*context);
        }
        catch (const std::exception& e)
        {
            Log(LogLevel::Error, std::string("channel handler failed on close: ") + e.what());
        }
    }
    handler.reset();
}

// A serial of 0 closes whatever open the slot holds. A non-zero serial must match the slot's
// current open context, so a handler from an earlier open cannot close a newer one. An unknown
// channel is ignored.
void Connection::CloseFromCamera(ChannelId id, std::uint64_t serial)
{
    {
        std::lock_guard lock(m_stateMutex);
        auto it = m_slots.find(id);
        if (it == m_slots.end())
        {
            return;
        }
        Slot& slot = it->second;
        if (serial != 0 &&
            (!slot.context || slot.context->Serial() != serial || slot.state != SlotState::Open))
        {
            return; // a handler of an earlier open
        }
        // Already CloseSent or Closed: the state stays, but another CloseRequest still goes out
        // and is counted below.
        if (slot.state == SlotState::Open)
        {
            LeaveOpenLocked(slot, id);
            slot.state = SlotState::CloseSent;
        }
        // Each outstanding request permits one CloseReply; HandleCloseReply reports a reply beyond
        // this count as a violation.
        ++slot.closeRequestsOutstanding;
        QueueControl(BuildClosePacket(PacketType::CloseRequest, id, m_core->faults.PacketTag()), id);
    }
    Log(LogLevel::Info, "camera closes channel " + id.ToString());
}

// ------------------------------------------------------------ test actions

bool Connection::SendPing(ChannelId id, std::uint8_t value, std::uint64_t& answersBefore)
{
    // Creates the slot if needed, overwriting any earlier outstanding ping value. answersBefore
    // lets the caller wait for answersBefore + 1 with WaitPingAnswers.
    if (Finished() || StopRequested())
    {
        return false;
    }
    std::lock_guard lock(m_stateMutex);
    Slot& slot = SlotFor(id, Served(id));
    answersBefore = slot.pingAnswers;
    slot.pingOutstanding = value;
    QueueControl(BuildPingRequest(id, value, m_core->faults.PacketTag()), id);
    return true;
}

// Returns false if the count is not reached within the timeout. HandlePingReply and Shutdown
// notify m_stateChanged, which wakes this wait.
bool Connection::WaitPingAnswers(ChannelId id, std::uint64_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_stateMutex);
    return m_stateChanged.wait_for(lock, timeout,
                                   [&]
                                   {
                                       auto it = m_slots.find(id);
                                       return it != m_slots.end() && it->second.pingAnswers >= count;
                                   });
}

// Only an Open slot accepts the send. The context is copied so that it stays alive for the send
// after m_stateMutex is released, even if the slot closes meanwhile.
bool Connection::SendOnChannel(ChannelId id, std::span<const std::uint8_t> bytes)
{
    std::shared_ptr<ChannelContextImpl> context;
    {
        std::lock_guard lock(m_stateMutex);
        auto it = m_slots.find(id);
        if (it == m_slots.end() || it->second.state != SlotState::Open)
        {
            return false;
        }
        context = it->second.context;
    }
    return context && context->Send(bytes);
}

// The slot is created first because CloseFromCamera ignores channels that have no slot.
bool Connection::SendCloseRequest(ChannelId id)
{
    if (Finished() || StopRequested())
    {
        return false;
    }
    {
        std::lock_guard lock(m_stateMutex);
        SlotFor(id, Served(id));
    }
    CloseFromCamera(id, 0);
    return true;
}

// The ErrorReply carries 0 in place of an echoed host tag.
bool Connection::SendErrorReply(ChannelId id, std::uint8_t code)
{
    if (Finished() || StopRequested())
    {
        return false;
    }
    QueueControl(BuildErrorReply(id, code, 0, m_core->faults.PacketTag()), id);
    return true;
}

// Raw bytes go out with a default channel id. RecordSent decodes them as a packet only if they are
// at least a header long.
bool Connection::SendRaw(std::vector<std::uint8_t> bytes)
{
    if (Finished() || StopRequested())
    {
        return false;
    }
    QueueControl(std::move(bytes), ChannelId{});
    return true;
}

bool Connection::SendMalformed(MalformedHeader kind, ChannelId id)
{
    return SendRaw(BuildMalformedPacket(kind, id));
}

// A snapshot taken under the lock; channels may open or close right after it returns.
std::vector<ChannelId> Connection::OpenChannels() const
{
    std::lock_guard lock(m_stateMutex);
    std::vector<ChannelId> out;
    for (const auto& [id, slot] : m_slots)
    {
        if (slot.state == SlotState::Open)
        {
            out.push_back(id);
        }
    }
    return out;
}

// --------------------------------------------------------- packet handling

const ChannelConfig* Connection::Served(ChannelId id) const
{
    // Over USB a channel counts as served only if its configured endpoint matches this stream's
    // endpoint. Without an endpoint, the description alone decides.
    const ChannelConfig* config = m_core->description.FindChannel(id);
    const std::optional<std::uint8_t> endpoint = m_stream->UsbEndpoint();
    if (config != nullptr && endpoint && config->UsbEndpoint() != *endpoint)
    {
        return nullptr;
    }
    return config;
}

// For the listed control types, both the payload length and the whole packet length must match
// exactly; every other type passes. A PingReply's expected length includes the padding for the
// alignment the slot recorded from its OpenReply, or none without a slot. m_stateMutex is taken
// inside, so callers must not hold it.
bool Connection::CheckControlLength(const PacketHeader& h)
{
    std::size_t payload = 0;
    std::uint64_t length = kControlPacketSize;
    switch (static_cast<PacketType>(h.type))
    {
    case PacketType::OpenRequest:
        payload = kOpenPayloadSize;
        break;
    case PacketType::CloseRequest:
    case PacketType::CloseReply:
        payload = 0;
        break;
    case PacketType::ErrorReply:
        payload = kErrorReplyPayloadSize;
        break;
    case PacketType::PingReply:
    {
        payload = kPingPayloadSize;
        std::uint8_t exponent = 0;
        {
            std::lock_guard lock(m_stateMutex);
            auto it = m_slots.find(h.Channel());
            exponent = it == m_slots.end() ? 0 : it->second.hostAlignmentExponent;
        }
        // A host pads its PingReply to the channel's alignment like any packet.
        length = kPingPacketSize + AlignmentPadding(kPingPacketSize, exponent);
        break;
    }
    default:
        return true;
    }
    // Summed in 64 bits, so large header fields cannot wrap the total.
    const std::uint64_t actual = std::uint64_t{kPacketHeaderSize} + h.payloadLength + h.paddingLength;
    if (h.payloadLength == payload && actual == length)
    {
        return true;
    }
    Violate(ViolationKind::BadPacketLength,
            std::string(PacketTypeName(h.type)) + " with payloadLength " + std::to_string(h.payloadLength) +
                " and packet length " + std::to_string(h.PacketLength()) + "; expected payload " +
                std::to_string(payload) + " in " + std::to_string(length) + " bytes",
            h.Channel());
    return false;
}

// Each packet is first recorded, then checked for header hygiene, which only records violations.
// Unexpected types and unserved channels are answered with an ErrorReply, and a control packet of
// the wrong length with another. Only then is the packet passed to its handler.
void Connection::HandlePacket(const PacketHeader& h, std::span<const std::uint8_t> packet)
{
    const ChannelId id = h.Channel();
    // The payload follows the header as the header declares it; padding is whatever remains up to
    // the packet's end.
    const auto payload = packet.subspan(h.headerLength, h.payloadLength);
    const auto padding = packet.subspan(std::size_t{h.headerLength} + h.payloadLength);
    const auto type = static_cast<PacketType>(h.type);

    // Data is only counted, so bulk traffic does not fill the packet records.
    if (type == PacketType::Data)
    {
        m_core->observations.AddData(id, true, h.payloadLength);
    }
    else
    {
        PacketRecord r;
        r.connection = m_id;
        r.fromHost = true;
        r.header = h;
        r.payload.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min<std::size_t>(payload.size(), 64)));
        m_core->observations.AddPacket(std::move(r));
        Log(LogLevel::Debug,
            std::string("received ") + PacketTypeName(h.type) + " on channel " + id.ToString());
    }

    // These checks record violations but do not stop the packet from being handled.
    if (h.headerLength != kPacketHeaderSize)
    {
        Violate(ViolationKind::UnusualHeaderLength,
                "headerLength " + std::to_string(h.headerLength) + " (a host always sends 16)", id);
    }
    if (h.tag != 0)
    {
        Violate(ViolationKind::NonZeroTag, "tag " + std::to_string(h.tag) + " on " + PacketTypeName(h.type),
                id);
    }
    if (h.reserved != 0)
    {
        Violate(ViolationKind::NonZeroReserved,
                std::string("reserved header bytes of ") + PacketTypeName(h.type) + " are not 0", id);
    }
    if (!AllZero(padding))
    {
        Violate(ViolationKind::NonZeroPadding,
                std::string("padding of ") + PacketTypeName(h.type) + " is not 0", id);
    }

    switch (type)
    {
    case PacketType::OpenRequest:
    case PacketType::CloseRequest:
    case PacketType::CloseReply:
    case PacketType::PingReply:
    case PacketType::ErrorReply:
    case PacketType::Data:
        break;
    // No ErrorReply is sent for Null; the packet is only reported.
    case PacketType::Null:
        // A camera ignores Null packets, but a host has no reason to send one.
        Violate(ViolationKind::UnexpectedPacketType, "Null packet (a host never sends one)", id);
        return;
    case PacketType::PingRequest:
    case PacketType::OpenReply:
    // Camera-to-host types and unknown types get ErrorReply kErrorUnsupportedType, echoing the
    // host's tag.
    default:
        Violate(ViolationKind::UnexpectedPacketType,
                std::string(PacketTypeName(h.type)) + " (type " + std::to_string(h.type) +
                    ") is not a packet a host sends",
                id);
        QueueControl(BuildErrorReply(id, kErrorUnsupportedType, h.tag, m_core->faults.PacketTag()), id);
        return;
    }

    const ChannelConfig* config = Served(id);
    if (config == nullptr)
    {
        // The answer is ErrorReply 4 whatever the packet holds, but a malformed
        // control packet or OpenRequest is still the host's fault.
        const bool lengthOk = type == PacketType::Data || CheckControlLength(h);
        // An ErrorReply is never answered with another ErrorReply, here or below, so refusals
        // cannot bounce between the two sides.
        if (type == PacketType::ErrorReply)
        {
            if (lengthOk)
            {
                HandleErrorReply(h, payload); // never answered
            }
            return;
        }
        // An OpenRequest for an unserved channel is only logged, while its fields are still
        // checked; any other packet there is a violation.
        if (type == PacketType::OpenRequest)
        {
            if (lengthOk)
            {
                CheckOpenRequestFields(id, DecodeOpenPayload(payload));
            }
            Log(LogLevel::Info,
                "OpenRequest for channel " + id.ToString() + ", which the camera does not serve");
        }
        else
        {
            Violate(ViolationKind::UnsupportedChannel,
                    std::string(PacketTypeName(h.type)) + " on a channel the camera does not serve", id);
        }
        QueueControl(BuildErrorReply(id, kErrorUnsupportedChannel, h.tag, m_core->faults.PacketTag()), id);
        return;
    }

    // A wrong length on a served channel gets ErrorReply kErrorInvalidHeader, except on an
    // ErrorReply, which is dropped.
    if (type != PacketType::Data && !CheckControlLength(h))
    {
        if (type != PacketType::ErrorReply)
        {
            QueueControl(BuildErrorReply(id, kErrorInvalidHeader, h.tag, m_core->faults.PacketTag()), id);
        }
        return;
    }

    switch (type)
    {
    case PacketType::OpenRequest:
        HandleOpenRequest(h, payload, *config);
        break;
    case PacketType::CloseRequest:
        HandleCloseRequest(h);
        break;
    case PacketType::CloseReply:
        HandleCloseReply(h);
        break;
    case PacketType::PingReply:
        HandlePingReply(h, payload);
        break;
    case PacketType::ErrorReply:
        HandleErrorReply(h, payload);
        break;
    case PacketType::Data:
        HandleData(h, payload);
        break;
    default:
        break;
    }
}

// Every mismatch is gathered into one BadOpenRequest violation. flags may carry only bit 0, so
// flags 0x3 are reported as "flags 0x3". The identity is checked separately and only on channel
// 0.0.
void Connection::CheckOpenRequestFields(ChannelId id, const OpenPayload& req)
{
    std::string bad;
    auto note = [&](const std::string& what)
    {
        bad += bad.empty() ? "" : ", ";
        bad += what;
    };
    if ((req.flags & ~1u) != 0)
    {
        note("flags 0x" +
             [&]
             {
                 char b[12];
                 std::snprintf(b, sizeof b, "%X", req.flags);
                 return std::string(b);
             }());
    }
    if (req.maxPayloadLength != 0xFFFF)
    {
        note("maxPayloadLength " + std::to_string(req.maxPayloadLength) + " (expected 65535)");
    }
    if (req.channelProtocolVersion != 1)
    {
        note("channelProtocolVersion " + std::to_string(req.channelProtocolVersion) + " (expected 1)");
    }
    if (req.alignment != 0)
    {
        note("alignment " + std::to_string(req.alignment) + " (expected 0)");
    }
    if (req.primaryTimeout != 10000)
    {
        note("primaryTimeout " + std::to_string(req.primaryTimeout) + " (expected 10000)");
    }
    if (req.secondaryTimeout != 2000)
    {
        note("secondaryTimeout " + std::to_string(req.secondaryTimeout) + " (expected 2000)");
    }
    if (!bad.empty())
    {
        Violate(ViolationKind::BadOpenRequest, "OpenRequest fields: " + bad, id);
    }
    if (id == ChannelId{0, 0} && !AllZero(req.identity))
    {
        Violate(ViolationKind::BadIdentity, "OpenRequest on 0.0 carries a non-zero client identity", id);
    }
}

// Rejects an open on a channel that is open or closing. It then consumes any open fault, which may
// replace the reply, and settles the status. A refusal sends only the OpenReply. An acceptance
// creates the handler outside the lock, installs the open in the slot, queues the reply, and calls
// OnOpen after the lock is released.
void Connection::HandleOpenRequest(const PacketHeader& h, std::span<const std::uint8_t> payload,
                                   const ChannelConfig& config)
{
    const ChannelId id = h.Channel();
    const std::uint8_t tag = m_core->faults.PacketTag();
    const OpenPayload req = DecodeOpenPayload(payload);
    CheckOpenRequestFields(id, req);

    {
        std::lock_guard lock(m_stateMutex);
        Slot& slot = SlotFor(id, &config);
        if (slot.state == SlotState::Open)
        {
            // QueueControl runs under m_stateMutex here and takes m_txMutex, the same lock order
            // as LeaveOpenLocked.
            Violate(ViolationKind::PacketInWrongState, "OpenRequest on a channel that is open", id);
            QueueControl(BuildErrorReply(id, kErrorInvalidTypeForState, h.tag, tag), id);
            return;
        }
        if (slot.state == SlotState::CloseSent)
        {
            // The camera is closing the channel: this open crossed its CloseRequest.
            Log(LogLevel::Info, "OpenRequest on " + id.ToString() + " while closing; answering ErrorReply 3");
            QueueControl(BuildErrorReply(id, kErrorInvalidTypeForState, h.tag, tag), id);
            return;
        }
    }

    // Taking the fault consumes it, so it applies to this one OpenRequest.
    const auto fault = m_core->faults.TakeOpenFault(id);
    const auto delay = fault ? fault->delay : std::chrono::milliseconds{0};
    const OpenAction action = fault ? fault->action : OpenAction::Reply;
    if (fault)
    {
        Log(LogLevel::Warning, "fault on OpenRequest " + id.ToString() + ": action " +
                                   std::to_string(static_cast<int>(action)) + ", delay " +
                                   std::to_string(delay.count()) + " ms");
    }
    // Every action except Reply returns without an OpenReply, so the slot stays as it was.
    switch (action)
    {
    case OpenAction::Reply:
        break;
    case OpenAction::Ignore:
        return;
    case OpenAction::DropConnection:
        RequestStop(DropMode::Close);
        return;
    case OpenAction::ResetConnection:
        RequestStop(DropMode::Reset);
        return;
    case OpenAction::Unplug:
        Unplug();
        return;
    // Only the outstanding count changes, so the host's CloseReply is accepted; the slot's state
    // is left alone.
    case OpenAction::CloseRequest:
    {
        std::lock_guard lock(m_stateMutex);
        ++SlotFor(id, &config).closeRequestsOutstanding;
        QueueControl(BuildClosePacket(PacketType::CloseRequest, id, tag), id, delay);
        return;
    }
    case OpenAction::ErrorReply:
        // The fault is present here, since only a fault can choose an action other than Reply.
        QueueControl(BuildErrorReply(id, fault->errorCode, h.tag, tag), id, delay);
        return;
    case OpenAction::Raw:
        QueueControl(fault->rawBytes, id, delay);
        return;
    case OpenAction::Malformed:
        QueueControl(BuildMalformedPacket(fault->malformed, id), id, delay);
        return;
    }

    // Status: a fault's, else the connection limit, else the authentication check.
    std::uint8_t status = kOpenAccepted;
    bool counted = false;
    // A fault's status wins outright and skips both the identity check and the open limit.
    if (fault && fault->status)
    {
        status = *fault->status;
    }
    else
    {
        // Channels 0.0 and 255.0 are exempt from the identity check.
        const bool checksIdentity = id != ChannelId{0, 0} && id != ChannelId{255, 0};
        if (checksIdentity && m_core->description.authenticationCode &&
            req.identity != IdentityForAuthenticationCode(*m_core->description.authenticationCode))
        {
            status = kOpenAuthenticationFailed;
        }
        else if (!m_core->TryCountOpen(id, config.maxOpenConnections))
        {
            status = kOpenConnectionLimit;
        }
        else
        {
            counted = true;
        }
    }
    // An acceptance forced by a fault is counted too: counted becomes true whatever TryCountOpen
    // returns, so LeaveOpenLocked later releases it.
    if (status == kOpenAccepted && !counted)
    {
        m_core->TryCountOpen(id, 0);
        counted = true;
    }

    OpenPayload fields;
    // Each field takes the fault's value when it sets one, else the channel config's;
    // secondaryTimeout always comes from the config.
    fields.flags = fault && fault->flags ? *fault->flags : (config.debugMode ? 1u : 0u);
    fields.maxPayloadLength =
        fault && fault->maxPayloadLength ? *fault->maxPayloadLength : config.maxPayloadLength;
    fields.channelProtocolVersion = fault && fault->channelProtocolVersion ? *fault->channelProtocolVersion
                                                                           : config.channelProtocolVersion;
    fields.alignment = fault && fault->alignment ? *fault->alignment : config.alignment;
    fields.primaryTimeout = fault && fault->primaryTimeout ? *fault->primaryTimeout : config.primaryTimeout;
    fields.secondaryTimeout = config.secondaryTimeout;
    fields.version = fault && fault->version ? *fault->version : config.ChooseVersion(req.version);
    auto reply = BuildOpenReply(id, fields, status, tag);

    const AfterReply after = fault ? fault->after : AfterReply::Nothing;
    // Only Drop and Reset become post actions on the reply; CloseRequest is handled after the slot
    // is opened.
    const PostAction post = after == AfterReply::DropConnection    ? PostAction::Drop
                            : after == AfterReply::ResetConnection ? PostAction::Reset
                                                                   : PostAction::None;
    // A refusal leaves the slot unchanged and counted false, so there is nothing to release later.
    if (status != kOpenAccepted)
    {
        Log(LogLevel::Info, "refusing open of " + id.ToString() + " with status " + std::to_string(status));
        QueueControl(std::move(reply), id, delay, post);
        return;
    }

    std::unique_ptr<ChannelHandler> handler;
    try
    {
        // A failing factory is logged and leaves the handler null. The open is still accepted, and
        // Data on it then reaches no handler.
        handler = m_core->FactoryFor(id)(id);
    }
    catch (const std::exception& e)
    {
        Log(LogLevel::Error, std::string("channel handler factory failed: ") + e.what());
    }
    std::shared_ptr<ChannelContextImpl> context;
    ChannelHandler* handlerPtr = nullptr;
    {
        std::lock_guard lock(m_stateMutex);
        Slot& slot = SlotFor(id, &config);
        // Serials come from m_nextSerial under m_stateMutex, so each open of any channel on this
        // connection gets its own.
        context = std::make_shared<ChannelContextImpl>(*this, config, fields.version, m_nextSerial++);
        slot.state = SlotState::Open;
        slot.closedByHost = false;
        slot.bytesThisOpen = 0;
        slot.countedOpen = counted;
        slot.pingOutstanding.reset();
        // Mirror what the host takes from this reply: alignment once the status and
        // channel protocol version passed, the maximum payload once alignment passed too.
        if (fields.channelProtocolVersion == 1)
        {
            // For example, alignment 0x32 gives high 3 and low 2. 0xFFFF shifted left 3 and cut to
            // 16 bits is 0xFFF8, so 65535 becomes 65528. Below kInitialMaxPayload, or when either
            // nibble is too large, the slot keeps its earlier values.
            const std::uint8_t high = fields.alignment >> 4;
            const std::uint8_t low = fields.alignment & 0x0F;
            if (high <= kMaxAlignmentExponent && low <= kMaxAlignmentExponent)
            {
                slot.hostAlignmentExponent = high;
                const auto maxPayload = static_cast<std::uint16_t>(
                    fields.maxPayloadLength & static_cast<std::uint16_t>(0xFFFFu << high));
                if (maxPayload >= kInitialMaxPayload)
                {
                    slot.hostMaxPayload = maxPayload;
                }
            }
        }
        slot.context = context;
        slot.handler = std::move(handler);
        handlerPtr = slot.handler.get();
        // The reply is queued before any CloseRequest below, so it reaches the wire first.
        QueueControl(std::move(reply), id, delay, post);
        // The open is left at once, but the handler stays in the slot and OnOpen still runs below;
        // the context is already marked closed.
        if (after == AfterReply::CloseRequest)
        {
            LeaveOpenLocked(slot, id);
            slot.state = SlotState::CloseSent;
            ++slot.closeRequestsOutstanding;
            QueueControl(BuildClosePacket(PacketType::CloseRequest, id, tag), id, delay);
        }
    }
    m_core->observations.Update([](Observations& o) { ++o.opensAccepted; });
    Log(LogLevel::Info, "opened channel " + id.ToString() + " at version " + fields.version.ToString());
    // OnOpen runs outside m_stateMutex; a std::exception from it is logged and the channel stays
    // open.
    if (handlerPtr != nullptr)
    {
        try
        {
            handlerPtr->OnOpen(*context);
        }
        catch (const std::exception& e)
        {
            Log(LogLevel::Error, std::string("channel handler failed on open: ") + e.what());
        }
    }
}

// A close fault, when present, replaces the whole normal path, including the CloseReply. Otherwise
// the slot is closed, its handler moved out and finished after the lock is released, and a
// CloseReply always queued.
void Connection::HandleCloseRequest(const PacketHeader& h)
{
    const ChannelId id = h.Channel();
    if (const auto fault = m_core->faults.TakeCloseFault(id))
    {
        Log(LogLevel::Warning, "fault on CloseRequest " + id.ToString());
        switch (fault->action)
        {
        case CloseAction::Unplug:
            Unplug();
            break;
        case CloseAction::DropConnection:
            RequestStop(DropMode::Close);
            break;
        case CloseAction::Ignore:
            break;
        case CloseAction::StallMidPacket:
            QueueControl(BuildPartialDataPacket(id), id, std::chrono::milliseconds{0}, PostAction::Stall);
            break;
        }
        return;
    }
    std::unique_ptr<ChannelHandler> handler;
    std::shared_ptr<ChannelContextImpl> context;
    bool wasOpen = false;
    {
        std::lock_guard lock(m_stateMutex);
        Slot& slot = SlotFor(id, Served(id));
        if (slot.state == SlotState::Open)
        {
            LeaveOpenLocked(slot, id);
            wasOpen = true;
        }
        else if (slot.state == SlotState::CloseSent)
        {
            // Both sides closed at once; the host's CloseReply to ours may still come.
            wasOpen = true;
        }
        // closedByHost makes later Data on this channel a DataAfterClose violation instead of a
        // silent drop.
        slot.state = SlotState::Closed;
        slot.closedByHost = true;
        handler = std::move(slot.handler);
        context = std::move(slot.context);
        // A camera answers a CloseRequest in any state.
        QueueControl(BuildClosePacket(PacketType::CloseReply, id, m_core->faults.PacketTag()), id);
    }
    m_stateChanged.notify_all();
    FinishHandler(std::move(handler), std::move(context));
    if (wasOpen)
    {
        m_core->observations.Update([](Observations& o) { ++o.closesCompleted; });
        Log(LogLevel::Info, "host closed channel " + id.ToString());
    }
}

// Each CloseReply must match an outstanding CloseRequest. It completes the close only in
// CloseSent; if the host's own CloseRequest already closed the slot, the reply only lowers the
// count.
void Connection::HandleCloseReply(const PacketHeader& h)
{
    const ChannelId id = h.Channel();
    std::unique_ptr<ChannelHandler> handler;
    std::shared_ptr<ChannelContextImpl> context;
    bool completed = false;
    {
        std::lock_guard lock(m_stateMutex);
        Slot& slot = SlotFor(id, Served(id));
        if (slot.closeRequestsOutstanding == 0)
        {
            Violate(ViolationKind::UnexpectedCloseReply, "CloseReply without a CloseRequest from the camera",
                    id);
            return;
        }
        --slot.closeRequestsOutstanding;
        slot.closedByHost = true;
        if (slot.state == SlotState::CloseSent)
        {
            slot.state = SlotState::Closed;
            handler = std::move(slot.handler);
            context = std::move(slot.context);
            completed = true;
        }
    }
    m_stateChanged.notify_all();
    FinishHandler(std::move(handler), std::move(context));
    if (completed)
    {
        m_core->observations.Update([](Observations& o) { ++o.closesCompleted; });
        Log(LogLevel::Info, "channel " + id.ToString() + " closed by the camera");
    }
}

// One ping at a time per slot. The outstanding value is cleared whether or not the reply matches,
// so a second reply to the same ping is reported as unexpected.
void Connection::HandlePingReply(const PacketHeader& h, std::span<const std::uint8_t> payload)
{
    const ChannelId id = h.Channel();
    bool answered = false;
    {
        std::lock_guard lock(m_stateMutex);
        Slot& slot = SlotFor(id, Served(id));
        if (!slot.pingOutstanding)
        {
            Violate(ViolationKind::UnexpectedPingReply, "PingReply without a PingRequest from the camera",
                    id);
            return;
        }
        const std::uint8_t expected = *slot.pingOutstanding;
        slot.pingOutstanding.reset();
        // For example, after a ping of 5, only payload 5 followed by seven zero bytes counts as an
        // answer.
        if (payload.size() != kPingPayloadSize || payload[0] != expected || !AllZero(payload.subspan(1)))
        {
            Violate(ViolationKind::BadPingReply,
                    "PingReply payload does not echo byte " + std::to_string(expected) +
                        " followed by seven zeros",
                    id);
        }
        else
        {
            ++slot.pingAnswers;
            answered = true;
        }
    }
    m_stateChanged.notify_all();
    if (answered)
    {
        m_core->observations.Update([](Observations& o) { ++o.pingsAnswered; });
    }
}

// Only reports and logs; an ErrorReply changes no slot state.
void Connection::HandleErrorReply(const PacketHeader& h, std::span<const std::uint8_t> payload)
{
    const ChannelId id = h.Channel();
    // A short payload reads as code 0 and tag 0, and the size check below reports it.
    const std::uint8_t code = payload.size() > 0 ? payload[0] : 0;
    const std::uint8_t echoedTag = payload.size() > 1 ? payload[1] : 0;
    // The host sends codes 1 to 4 and 8; it copies the tag of the packet it refuses.
    if (payload.size() != kErrorReplyPayloadSize || (!(code >= 1 && code <= 4) && code != 8))
    {
        Violate(ViolationKind::BadErrorReply,
                "ErrorReply with code " + std::to_string(code) + " (a host sends 1 to 4 or 8)", id);
    }
    // The echoed tag is compared with the fault set's current PacketTag.
    const std::uint8_t tag = m_core->faults.PacketTag();
    if (echoedTag != tag)
    {
        Violate(ViolationKind::BadErrorReply,
                "ErrorReply tag byte " + std::to_string(echoedTag) + " does not copy the camera's tag " +
                    std::to_string(tag),
                id);
    }
    Log(LogLevel::Warning, "host sent ErrorReply " + std::to_string(code) + " (" + ErrorReplyText(code) +
                               ") on channel " + id.ToString());
}

// Data reaches the handler only in an Open slot. Alignment and payload-length checks record
// violations, and only a packet length off the alignment also gets an ErrorReply. The handler is
// called outside the lock, then any data fault keyed to the bytes received so far on this open is
// applied.
void Connection::HandleData(const PacketHeader& h, std::span<const std::uint8_t> payload)
{
    const ChannelId id = h.Channel();
    ChannelHandler* handler = nullptr;
    std::shared_ptr<ChannelContextImpl> context;
    std::uint64_t bytesSoFar = 0;
    std::optional<std::uint8_t> errorReply;
    {
        std::lock_guard lock(m_stateMutex);
        Slot& slot = SlotFor(id, Served(id));
        if (slot.state != SlotState::Open)
        {
            if (slot.closedByHost)
            {
                Violate(ViolationKind::DataAfterClose, "Data after the host's CloseRequest or CloseReply",
                        id);
            }
            else if (slot.state == SlotState::CloseSent)
            {
                // Data that crossed the camera's CloseRequest: dropped, as the channel is gone.
                Log(LogLevel::Debug, "dropping Data on closing channel " + id.ToString());
            }
            else
            {
                Violate(ViolationKind::DataOnClosedChannel, "Data on a channel the host has not opened", id);
            }
            return;
        }
        const std::uint8_t exponent = slot.hostAlignmentExponent;
        const std::uint64_t unpadded = std::uint64_t{h.headerLength} + h.payloadLength;
        // For example, with exponent 3 the mask is 7: a 40-byte packet passes, and a 44-byte one
        // gets ErrorReply kErrorInvalidAlignment. Wrong padding in an aligned packet is only
        // reported.
        const std::uint64_t mask = (std::uint64_t{1} << exponent) - 1;
        if ((h.PacketLength() & mask) != 0)
        {
            Violate(ViolationKind::Misaligned,
                    "Data packet of " + std::to_string(h.PacketLength()) + " bytes is not a multiple of " +
                        std::to_string(mask + 1),
                    id);
            errorReply = kErrorInvalidAlignment;
        }
        else if (h.paddingLength != AlignmentPadding(unpadded, exponent))
        {
            Violate(ViolationKind::Misaligned,
                    "Data packet padding " + std::to_string(h.paddingLength) + " instead of " +
                        std::to_string(AlignmentPadding(unpadded, exponent)),
                    id);
        }
        // An oversized payload is reported but still delivered to the handler.
        if (h.payloadLength > slot.hostMaxPayload)
        {
            Violate(ViolationKind::PayloadTooLong,
                    "Data payload " + std::to_string(h.payloadLength) + " above the channel's maximum " +
                        std::to_string(slot.hostMaxPayload),
                    id);
        }
        // Reset to 0 on each accepted open, so data faults count bytes from the start of the
        // current open.
        slot.bytesThisOpen += h.payloadLength;
        bytesSoFar = slot.bytesThisOpen;
        // A raw pointer is safe to use after unlocking only while the handler stays in its slot;
        // the context is held by its own shared_ptr.
        handler = slot.handler.get();
        context = slot.context;
    }
    if (errorReply)
    {
        QueueControl(BuildErrorReply(id, *errorReply, h.tag, m_core->faults.PacketTag()), id);
    }
    if (handler != nullptr && context)
    {
        try
        {
            handler->OnData(*context, payload);
        }
        catch (const std::exception& e)
        {
            Log(LogLevel::Error, std::string("channel handler failed on data: ") + e.what());
        }
    }
    // HasDataFaults is a quick check made before TakeDataFault, which consumes a fault matching
    // the channel and the byte count.
    if (m_core->faults.HasDataFaults())
    {
        if (auto fault = m_core->faults.TakeDataFault(id, bytesSoFar))
        {
            ApplyDataFault(*fault, id);
        }
    }
}

// Each action either requests a stop, queues a packet, or sets a flag. Stall actions leave the
// output busy, and the Drop and Reset post actions end the connection once their bytes are
// written.
void Connection::ApplyDataFault(const DataFault& fault, ChannelId id)
{
    Log(LogLevel::Warning, "data fault on channel " + id.ToString() + ": action " +
                               std::to_string(static_cast<int>(fault.action)));
    switch (fault.action)
    {
    case DataAction::DropConnection:
        RequestStop(DropMode::Close);
        break;
    case DataAction::ResetConnection:
        RequestStop(DropMode::Reset);
        break;
    case DataAction::Malformed:
        QueueControl(BuildMalformedPacket(fault.malformed, id), id);
        break;
    case DataAction::CloseRequest:
        CloseFromCamera(id, 0);
        break;
    case DataAction::ErrorReply:
        QueueControl(BuildErrorReply(id, fault.errorCode, 0, m_core->faults.PacketTag()), id);
        break;
    case DataAction::Unplug:
        Unplug();
        break;
    // ReceiveLoop checks this flag after HandlePacket returns and then stops reading.
    case DataAction::StopReading:
        m_stopReading = true;
        break;
    case DataAction::StallMidPacket:
        QueueControl(BuildPartialDataPacket(id), id, std::chrono::milliseconds{0}, PostAction::Stall);
        break;
    case DataAction::DropAfterOutput:
        // Queued behind everything the handler sent: written first, then the drop.
        QueueControl({}, id, std::chrono::milliseconds{0}, PostAction::Drop);
        break;
    // Only the first 7 bytes of a partial packet go out, so the host sees an incomplete header
    // before the output stalls.
    case DataAction::StallMidHeader:
    {
        std::vector<std::uint8_t> header = BuildPartialDataPacket(id);
        header.resize(7);
        QueueControl(std::move(header), id, std::chrono::milliseconds{0}, PostAction::Stall);
        break;
    }
    case DataAction::DropMidPacket:
        QueueControl(BuildPartialDataPacket(id), id, std::chrono::milliseconds{0}, PostAction::Drop);
        break;
    case DataAction::ResetMidPacket:
        QueueControl(BuildPartialDataPacket(id), id, std::chrono::milliseconds{0}, PostAction::Reset);
        break;
    }
}

// The core is asked to unplug before this connection is reset; the Reset mode stays even if a
// later stop asks for Close.
void Connection::Unplug()
{
    Log(LogLevel::Warning, "fault: unplugging the camera");
    m_core->RequestUnplug();
    RequestStop(DropMode::Reset);
}

} // namespace Q7::Sim
