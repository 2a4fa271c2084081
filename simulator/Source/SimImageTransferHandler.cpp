/*
 * Simulates the camera side of image transfer on channel 4: the host asks for status, sets its
 * storage size, enables transfer and requests images on sub-channel 4.1, and the camera pushes
 * each queued image as a DataBegin, DataBlocks and a DataEnd, then waits for the host's
 * acknowledgements. ImageTransferHandler checks the host's messages and forwards them to the
 * shared ImageTransferControl, which keeps the queue, counters, answers and faults under m_mutex
 * and signals changes on m_changed. Attach hands SenderLoop to the DataSender, and SenderLoop
 * sends due status or drives SendImage for the queue's front, taking at most one fault per image.
 * Answers stored by OnHostAnswer are consumed by WaitForAnswer, and the sub-channel generations
 * taken when a transfer starts let each wait give up once a sub-channel closes or reopens.
 */
#include "SimImageTransferHandler.h"

#include "SimByteCursor.h"
#include "SimDataTransfer.h"
#include "SimLog.h"

#include <algorithm>
#include <cstdio>

namespace Q7::Sim
{

namespace
{

// Sub-channel 4.1: the sender's first slot, where status and request replies go and the only
// channel whose host messages OnMessage accepts.
constexpr ChannelId kFirst{4, 1};
// Written as the type field of every DataBegin sent here.
constexpr std::uint32_t kImageDataType = 0;
// Passed as the timeout field of every DataBegin sent here.
constexpr std::uint32_t kNoTimeout = 0xFFFFFFFF;
// One past the largest 32-bit value; announced by the flood's DataBegin and by HugeMaxDataSize
// when the fault gives no size.
constexpr std::uint64_t kTwoToThe32 = std::uint64_t{1} << 32;
// How long a camera that sends a DataEnd beside a block still on its way
// holds the block's rest back for the host's answer.
constexpr std::chrono::milliseconds kBesideHold{300};
// How long it lets the block's first half go ahead of such a DataEnd.
constexpr std::chrono::milliseconds kRewriteHeadStart{150};

// Uppercase hex with a 0x prefix for log and violation text, e.g. 255 gives "0xFF"; the longest
// result, "0xFFFFFFFF", needs 11 of the 16 bytes.
std::string Hex(std::uint32_t value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", value);
    return buffer;
}

// The kinds that set blocks.faultAt, so SendBlocks calls atFault at that offset; every other kind
// acts before, after or instead of the block loop, or not at all there.
bool IsMidImageFault(ImageTransferFaultKind kind)
{
    switch (kind)
    {
    case ImageTransferFaultKind::AbortMidImage:
    case ImageTransferFaultKind::StallMidImage:
    case ImageTransferFaultKind::DropMidBlock:
    case ImageTransferFaultKind::BlockBeyondMaxSize:
    case ImageTransferFaultKind::BlockBeyondMessage:
    case ImageTransferFaultKind::SeekBackAndResend:
    case ImageTransferFaultKind::SecondBeginSameId:
    case ImageTransferFaultKind::SecondBeginOtherId:
    case ImageTransferFaultKind::DataErrorMidImage:
    case ImageTransferFaultKind::QuietMidImage:
    case ImageTransferFaultKind::EndBesideLastBlock:
    case ImageTransferFaultKind::SeekMidImage:
        return true;
    default:
        return false;
    }
}

} // namespace

// Header, then the image id and a status: OnRequestImage passes 1 when it accepts the request and
// 0 when it refuses.
std::vector<std::uint8_t> BuildImageRequestReply(std::uint32_t imageId, std::uint32_t status)
{
    auto reply = StartMessage(kClassImageTransfer, kItImageRequestReply, kItImageRequestReplySize,
                              kItImageRequestReplySize);
    ByteWriter w(reply);
    w.Seek(kMessageHeaderSize);
    w.U32(imageId);
    w.U32(status);
    return reply;
}

// Takes the file by value and inverts every bit of its first min(blockSize, size) bytes, so each
// of those bytes differs from the original; e.g. with a block size of 4 and 10 bytes, only bytes 0
// to 3 change, and 0x0F becomes 0xF0.
std::vector<std::uint8_t> RewrittenImage(std::vector<std::uint8_t> file, std::uint64_t blockSize)
{
    const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, file.size()));
    for (std::size_t i = 0; i < block; ++i)
        file[i] = static_cast<std::uint8_t>(~file[i]);
    return file;
}

// Id 7 gives "SIM_0007.JPG"; ids above 9999 print all their digits, and 32 bytes hold any 32-bit
// id.
std::string ImageTransferName(std::uint32_t imageId)
{
    char name[32];
    std::snprintf(name, sizeof name, "SIM_%04u.JPG", imageId);
    return name;
}

// The image in flight.
struct ImageTransferControl::Transfer
{
    std::uint32_t imageId = 0;
    // Stays 0 without a ledger, and SendImage binds the ledger only for a non-zero serial.
    std::uint32_t serial = 0; // chaos mode: the payload's serial
    std::uint32_t dataId = 0;
    std::string name;
    std::shared_ptr<std::vector<std::uint8_t>> bytes; // the image file
    std::uint64_t base = 0;                           // where the file goes in the transfer
    // Generations of 4.1 and 4.2 when the transfer began; once either slot's generation moves on,
    // waits return and writes are abandoned as Interrupted.
    std::uint64_t firstGeneration = 0;
    std::uint64_t secondGeneration = 0;
    // The fault taken for this image, if any; its kind picks the branches in SendImage and
    // SendMidImageFault.
    std::optional<ImageTransferFault> fault;
    DataSender::Blocks blocks;          // its DataBlocks, with the mid-image fault's offset
    DataSender::Slot* data = nullptr;   // the sub-channel of its blocks, seeks and own aborts
    // The pair handed to every DataSender write and to IsOpen, tying each write to the
    // sub-channels this transfer started on.
    DataSender::Open Open() const { return {firstGeneration, secondGeneration}; }
};

// ---------------------------------------------------------------------------
// Construction, configuration, observation.

ImageTransferControl::ImageTransferControl(std::shared_ptr<ImageStore> store)
    : m_store(std::move(store)), m_sender(m_mutex, m_changed, kFirst)
{
    // Captures reach OnImagesCaptured only while subscribed.
    m_store->Subscribe(this);
}

ImageTransferControl::~ImageTransferControl()
{
    // Store callbacks stop before the sender is stopped.
    m_store->Unsubscribe(this);
    Stop();
}

void ImageTransferControl::SetBlockSize(std::uint32_t bytes)
{
    std::lock_guard lock(m_mutex);
    // A zero size becomes 1, so the block loop always advances and the (size - 1) / m_blockSize in
    // SendImage never divides by zero.
    m_blockSize = std::max<std::uint32_t>(bytes, 1);
}

void ImageTransferControl::AddFault(ImageTransferFault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults.push_back(fault);
}

void ImageTransferControl::SpreadOverBothSubChannels(std::optional<std::uint32_t> seed)
{
    std::lock_guard lock(m_mutex);
    m_sender.SpreadOverBothSubChannels(seed);
}

void ImageTransferControl::SetLedger(std::shared_ptr<TransferLedger> ledger)
{
    std::lock_guard lock(m_mutex);
    m_ledger = std::move(ledger);
}

ImageTransferCounters ImageTransferControl::Counters() const
{
    std::lock_guard lock(m_mutex);
    // enabled, hostStorageSize and pending are not kept in m_counters; they are filled in from
    // live state at each read, here and in WaitUntil.
    ImageTransferCounters counters = m_counters;
    counters.enabled = m_enabled;
    counters.hostStorageSize = m_hostStorageSize;
    counters.pending = m_queue.size();
    return counters;
}

std::vector<SentImage> ImageTransferControl::Sent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

// Re-evaluates the predicate under the mutex on each wake of m_changed and returns false if it
// still fails when the timeout runs out.
bool ImageTransferControl::WaitUntil(const std::function<bool(const ImageTransferCounters&)>& predicate,
                                     std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout,
                              [&]
                              {
                                  ImageTransferCounters counters = m_counters;
                                  counters.enabled = m_enabled;
                                  counters.hostStorageSize = m_hostStorageSize;
                                  counters.pending = m_queue.size();
                                  return predicate(counters);
                              });
}

// ---------------------------------------------------------------------------
// The store: captures are queued for the host.

void ImageTransferControl::OnImagesAdded(const std::vector<SimImage>&) {}
// Only captures are queued; images added, removed or changed in the store are not sent.
void ImageTransferControl::OnImageRemoved(const SimImage&) {}
void ImageTransferControl::OnImageChanged(const SimImage&) {}

void ImageTransferControl::OnImagesCaptured(const std::vector<SimImage>& images)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.insert(m_queue.end(), images.begin(), images.end());
        // Makes SenderLoop send a status on 4.1 so the host learns the new pending count.
        m_statusDue = true;
    }
    m_changed.notify_all();
}

// ---------------------------------------------------------------------------
// The channels.

void ImageTransferControl::Attach(ChannelContext& context)
{
    std::lock_guard lock(m_mutex);
    // SenderLoop is handed to the sender as the work it runs for this image service.
    m_sender.Attach(context, [this] { SenderLoop(); });
}

void ImageTransferControl::Detach(ChannelContext& context)
{
    std::unique_lock lock(m_mutex);
    // The context goes once OnClose returns: the sender must be done with it.
    m_sender.Detach(lock, context,
                    [&](DataSender::Slot& slot, bool held)
                    {
                        // The host's wishes belong to its session: it tells them
                        // again after the next open.
                        if (held && &slot == &m_sender.first)
                            m_enabled = false;
                    });
}

// Lets an AbortThenLargerBegin fault with hold set go on; SendImage waits for m_releaseHeld and
// clears it again.
void ImageTransferControl::ReleaseHeldFault()
{
    {
        std::lock_guard lock(m_mutex);
        m_releaseHeld = true;
    }
    m_changed.notify_all();
}

void ImageTransferControl::Stop()
{
    // Also run by the destructor, after the store subscription ends.
    m_sender.Stop();
}

// ---------------------------------------------------------------------------
// Status.

std::vector<std::uint8_t> ImageTransferControl::StatusMessage() const
{
    // Pending count, host storage size and a 1/0 enabled byte; it reads m_queue, so callers hold
    // m_mutex.
    auto message = StartMessage(kClassImageTransfer, kItStatus, kItStatusSize, kItStatusSize);
    ByteWriter w(message);
    w.Seek(kMessageHeaderSize);
    w.U32(static_cast<std::uint32_t>(m_queue.size()));
    w.U32(m_hostStorageSize);
    w.U8(m_enabled ? 1 : 0);
    return message;
}

void ImageTransferControl::SendDueStatus(std::unique_lock<std::mutex>& lock)
{
    // Nothing is sent while 4.1 is not attached, and the flag stays set until it is; the flag is
    // cleared before the write and statusSent counts only a successful one.
    if (!m_statusDue || m_sender.first.context == nullptr)
        return;
    m_statusDue = false;
    const std::vector<std::uint8_t> message = StatusMessage();
    if (m_sender.SendOn(lock, m_sender.first, m_sender.first.generation, message))
        ++m_counters.statusSent;
}

void ImageTransferControl::SendStatusNow(ChannelContext& context)
{
    std::unique_lock lock(m_mutex);
    // Answers a host request on the very context it came in on; statusSent is counted before the
    // write.
    const std::vector<std::uint8_t> message = StatusMessage();
    ++m_counters.statusSent;
    // Never between the two parts of a block the sender writes on 4.1.
    m_sender.SendExclusive(lock, context, message);
}

// ---------------------------------------------------------------------------
// The host's messages on 4.1 (checked by the handler).

void ImageTransferControl::OnGetStatus(ChannelContext& context)
{
    {
        std::lock_guard lock(m_mutex);
        ++m_counters.statusRequests;
    }
    SendStatusNow(context);
}

void ImageTransferControl::OnSetHostStorageSize(ChannelContext& context, std::uint32_t megabytes)
{
    {
        std::lock_guard lock(m_mutex);
        m_hostStorageSize = megabytes;
    }
    m_changed.notify_all();
    SendStatusNow(context);
}

void ImageTransferControl::OnEnableTransfer(ChannelContext& context, std::uint8_t enable)
{
    bool silent = false;
    std::uint32_t unasked = 0;
    {
        std::lock_guard lock(m_mutex);
        ++m_counters.enableRequests;
        // The handler passes only 0 or 1, so anything but 1 disables; the flag is set even when a
        // SilentEnable fault leaves the request unanswered.
        m_enabled = enable == 1;
        // At most one fault per request: the first that is either a SilentEnable for this enable
        // value or any UnaskedRequestReplies, whichever comes first in the list.
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it)
        {
            if ((it->kind == ImageTransferFaultKind::SilentEnable && it->enable == enable) ||
                it->kind == ImageTransferFaultKind::UnaskedRequestReplies)
            {
                silent = it->kind == ImageTransferFaultKind::SilentEnable;
                // A SilentEnable suppresses the status reply; an UnaskedRequestReplies sends the
                // status and then floodCount refused replies.
                unasked = silent ? 0 : it->floodCount;
                m_faults.erase(it);
                ++m_counters.faultsApplied;
                break;
            }
        }
    }
    m_changed.notify_all();
    if (silent)
    {
        context.Log().Write(LogLevel::Warning, "fault: channel 4.1 leaves EnableTransfer unanswered");
        return;
    }
    // Sent outside the lock taken above; SendStatusNow takes it again.
    SendStatusNow(context);
    if (unasked > 0)
        SendUnaskedRequestReplies(context, unasked);
}

void ImageTransferControl::SendUnaskedRequestReplies(ChannelContext& context, std::uint32_t count)
{
    context.Log().Write(LogLevel::Warning,
                        "fault: channel 4.1 sends " + std::to_string(count) + " ImageRequestReply unasked");
    // Many replies a write, each naming an image never asked for, refused.
    constexpr std::uint32_t kPerWrite = 1024;
    // Built once and reused: each write sends a prefix of this buffer, so the ids in every write
    // count up from the same base.
    std::vector<std::uint8_t> replies;
    for (std::uint32_t i = 0; i < std::min(count, kPerWrite); ++i)
    {
        // Ids counted up from a fixed high base with status 0, the refusal status.
        const auto reply = BuildImageRequestReply(0xFFFF0000u + i, 0);
        replies.insert(replies.end(), reply.begin(), reply.end());
    }
    // E.g. a count of 2500 gives writes of 1024, 1024 and 452 replies; the lock is retaken per
    // write, so other messages can go between writes, and a failed write ends the flood with the
    // counter at the replies already sent.
    for (std::uint32_t sent = 0; sent < count;)
    {
        const std::uint32_t n = std::min(count - sent, kPerWrite);
        std::unique_lock lock(m_mutex);
        if (!m_sender.SendExclusive(lock, context, std::span(replies).first(n * kItImageRequestReplySize)))
            return;
        sent += n;
        m_counters.unaskedRepliesSent = sent;
    }
}

void ImageTransferControl::OnRequestImage(ChannelContext& context, std::uint32_t imageId)
{
    // Looked up outside the lock; the request is accepted only when the image exists and transfer
    // is enabled, otherwise it is refused and nothing is queued.
    const std::optional<SimImage> image = m_store->Find(imageId);
    bool enabled = false;
    {
        std::lock_guard lock(m_mutex);
        ++m_counters.imageRequests;
        enabled = m_enabled;
    }
    const bool accepted = image && enabled;
    const auto reply = BuildImageRequestReply(imageId, accepted ? 1 : 0);
    {
        std::unique_lock lock(m_mutex);
        m_sender.SendExclusive(lock, context, reply);
    }
    if (!accepted)
        return;
    // Answered first, then queued.
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(*image);
        m_statusDue = true;
    }
    m_changed.notify_all();
}

// Keeps an answer only if the camera began that data id and, for a DataEndAck, already marked its
// DataEnd as sent; a rejected answer is reported outside the lock and never reaches WaitForAnswer.
void ImageTransferControl::OnHostAnswer(ChannelContext& context, std::uint8_t type, std::uint32_t dataId)
{
    std::string violation;
    {
        std::lock_guard lock(m_mutex);
        if (m_begunIds.count(dataId) == 0)
            violation = "answer of type " + Hex(type) + " for data id " + std::to_string(dataId) +
                        " that the camera never began";
        else if (type == kDataEndAck && m_endedIds.count(dataId) == 0)
            violation = "DataEndAck of data id " + std::to_string(dataId) + " before its DataEnd";
        else
            m_answers.push_back({type, dataId});
    }
    m_changed.notify_all();
    if (!violation.empty())
        context.ReportViolation(ViolationKind::UnexpectedMessage, violation);
}

// Recorded and logged only: a host DataError does not end any wait, so the transfer goes on until
// an answer or a close.
void ImageTransferControl::OnHostDataError(ChannelContext& context, std::uint32_t errorId,
                                           std::uint32_t dataId)
{
    {
        std::lock_guard lock(m_mutex);
        m_counters.hostDataErrors.push_back(errorId);
    }
    m_changed.notify_all();
    context.Log().Write(LogLevel::Info, "channel 4.1: host sent DataError " + Hex(errorId) + " for id " +
                                            std::to_string(dataId));
}

// ---------------------------------------------------------------------------
// The sender.

bool ImageTransferControl::ReadyToSend() const
{
    // Called under m_mutex; images go only when transfer is enabled, the queue is non-empty and
    // both 4.1 and 4.2 are attached.
    return m_enabled && !m_queue.empty() && m_sender.first.context != nullptr &&
           m_sender.second.context != nullptr;
}

void ImageTransferControl::SenderLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;)
    {
        // Wakes on any notify of m_changed; a due status on an attached 4.1 goes before any image.
        m_changed.wait(lock,
                       [&] {
                           return m_sender.Stopping() || (m_statusDue && m_sender.first.context != nullptr) ||
                                  ReadyToSend();
                       });
        if (m_sender.Stopping())
            return;
        if (m_statusDue && m_sender.first.context != nullptr)
        {
            SendDueStatus(lock);
            // Re-checks from the top, so several status changes in a row are sent before the next
            // image starts.
            continue;
        }
        const SimImage image = m_queue.front();
        std::optional<ImageTransferFault> fault;
        // One fault per image: the first in the list not meant for EnableTransfer, removed as it
        // is taken.
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it)
        {
            // Faults of EnableTransfer wait for it.
            if (it->kind != ImageTransferFaultKind::SilentEnable &&
                it->kind != ImageTransferFaultKind::UnaskedRequestReplies)
            {
                fault = *it;
                m_faults.erase(it);
                ++m_counters.faultsApplied;
                break;
            }
        }
        const Outcome outcome = SendImage(lock, image, fault);
        if (outcome == Outcome::Interrupted)
        {
            ++m_counters.interrupted;
            // The image stays at the front and is sent again, under a new data id, once the loop
            // finds it ready.
            continue;
        }
        if (outcome == Outcome::Completed)
            ++m_counters.imagesCompleted;
        else if (outcome == Outcome::AbortedByHost)
            ++m_counters.abortedByHost;
        else
            ++m_counters.abortedByCamera;
        // The mutex was released during the transfer, so the front is popped only if it is still
        // the image just sent.
        if (!m_queue.empty() && m_queue.front().id == image.id)
            m_queue.pop_front();
        // The pending count changed, so a fresh status is due.
        m_statusDue = true;
        m_changed.notify_all();
    }
}

std::shared_ptr<std::vector<std::uint8_t>>
ImageTransferControl::FileBuffer(std::unique_lock<std::mutex>& lock, const SimImage& image,
                                 std::uint32_t& serial)
{
    // Copied under the lock, so the fill below uses this ledger even if SetLedger replaces it
    // meanwhile.
    const std::shared_ptr<TransferLedger> ledger = m_ledger;
    // The buffer of the last image is reused once no queued packet holds it.
    std::shared_ptr<std::vector<std::uint8_t>> buffer = m_fileBuffer;
    // Two owners are m_fileBuffer and this local copy; e.g. a count of 2 reuses the buffer, while
    // 3 means a queued packet still holds it and a fresh buffer is made.
    if (!buffer || buffer.use_count() > 2)
        buffer = std::make_shared<std::vector<std::uint8_t>>();
    m_fileBuffer.reset();
    // The fill runs without the lock; SendImage re-checks Stopping and the generations afterwards.
    lock.unlock();
    buffer->resize(image.info.imageSize);
    if (ledger)
    {
        // With a ledger the bytes come from it under a new serial; without one the image writes
        // its own file bytes and serial keeps its prior value.
        serial = ledger->NewSerial(ObjectKind::Image, buffer->size());
        ledger->Fill(serial, 0, *buffer);
    }
    else
    {
        image.WriteFileBytes(*buffer);
    }
    lock.lock();
    m_fileBuffer = buffer;
    return buffer;
}

bool ImageTransferControl::HasAnswer(std::uint32_t dataId) const
{
    // Any answer type counts; this is the hold condition for SendEndBesideBlock.
    return std::any_of(m_answers.begin(), m_answers.end(),
                       [dataId](const Answer& answer) { return answer.dataId == dataId; });
}

void ImageTransferControl::MarkCompleted(std::uint32_t dataId)
{
    // Every Sent() entry with this data id is marked.
    for (SentImage& sent : m_sent)
    {
        if (sent.dataId == dataId)
            sent.completed = true;
    }
}

ImageTransferControl::Outcome ImageTransferControl::SendEndBesideBlock(std::unique_lock<std::mutex>& lock,
                                                                       Transfer& transfer,
                                                                       std::span<const std::uint8_t> block,
                                                                       std::chrono::milliseconds headStart)
{
    // Marked before the write so that a DataEndAck arriving early passes OnHostAnswer's check.
    m_endedIds.insert(transfer.dataId);
    const std::vector<std::uint8_t> end = BuildDataEnd(transfer.dataId, transfer.base + transfer.bytes->size());
    // The block goes on 4.2 and the DataEnd on 4.1; the rest of the block is held back until any
    // answer for this id arrives or kBesideHold passes.
    if (!m_sender.SendEndBesideBlock(lock, transfer.Open(), m_sender.second, m_sender.first, transfer.dataId,
                                     block, end, headStart, [&] { return HasAnswer(transfer.dataId); },
                                     kBesideHold))
        return Outcome::Interrupted;
    // The whole block is counted once the sender reports success.
    m_counters.bytesSent += block.size();
    return AwaitEndAnswer(lock, transfer);
}

ImageTransferControl::Outcome ImageTransferControl::AwaitEndAnswer(std::unique_lock<std::mutex>& lock,
                                                                   Transfer& transfer)
{
    bool aborted = false;
    // A DataAbort makes it AbortedByHost; otherwise only a DataEndAck completes the image and
    // marks it in Sent().
    if (!WaitForAnswer(lock, transfer, Wait::EndAck, aborted))
        return Outcome::Interrupted;
    if (aborted)
        return Outcome::AbortedByHost;
    MarkCompleted(transfer.dataId);
    return Outcome::Completed;
}

// Begins on 4.2 with a 2^32-byte size, sends floodCount pairs of a zero-length DataEnd and a
// one-byte block for an id the camera never began, then waits only for the host's DataAbort; the
// transfer is not recorded in Sent() and no DataEnd is marked, so a DataEndAck from the host is
// reported.
ImageTransferControl::Outcome ImageTransferControl::SendFlood(std::unique_lock<std::mutex>& lock,
                                                              Transfer& transfer)
{
    const DataSender::Open open = transfer.Open();
    DataSender::Slot& data = m_sender.second;
    if (!m_sender.SendIn(lock, data, open,
                         BuildDataBegin(kImageDataType, transfer.dataId, kTwoToThe32, kNoTimeout, transfer.name)))
        return Outcome::Interrupted;
    const std::vector<std::uint8_t> end = BuildDataEnd(transfer.dataId, 0);
    const std::uint8_t byte = 0x5A;
    const std::vector<std::uint8_t> stray = BuildDataBlock(transfer.dataId + 0x10000, std::span(&byte, 1));
    for (std::uint32_t i = 0; i < transfer.fault->floodCount; ++i)
    {
        if (!m_sender.SendIn(lock, data, open, end) || !m_sender.SendIn(lock, data, open, stray))
            return Outcome::Interrupted;
    }
    bool aborted = false;
    if (!WaitForAnswer(lock, transfer, Wait::Abort, aborted))
        return Outcome::Interrupted;
    // Reached only through a DataAbort, as Wait::Abort matches no acknowledgement.
    return Outcome::AbortedByHost;
}

// Needs a size above 1 (checked by SendImage) so split is at least 1 and split - 1 cannot wrap.
ImageTransferControl::Outcome ImageTransferControl::SendFailedBlockBesideEnd(std::unique_lock<std::mutex>& lock,
                                                                             Transfer& transfer)
{
    const std::vector<std::uint8_t>& file = *transfer.bytes;
    const std::uint64_t split = file.size() / 2;
    // At least one byte short of the header's length: e.g. 1000 bytes give a split of 500, and
    // afterBytes of 10000 sends 499 bytes on 4.2.
    const std::uint64_t sent = std::min(transfer.fault->afterBytes, split - 1);
    const DataSender::Open open = transfer.Open();
    const auto header = BuildDataBlockHeader(transfer.dataId, static_cast<std::uint32_t>(split),
                                             static_cast<std::uint32_t>(split));
    if (!m_sender.SendParts(lock, m_sender.second, open.second,
                            {DataSender::Part{header, nullptr},
                             DataSender::Part{std::span(file.data(), static_cast<std::size_t>(sent)), nullptr}}))
        return Outcome::Interrupted;
    m_counters.bytesSent += sent;
    // The first block's header is the host's before the second block comes.
    m_changed.wait_for(lock, kRewriteHeadStart, [&] { return !m_sender.IsOpen(open); });
    m_endedIds.insert(transfer.dataId);
    // The second half goes on 4.1 followed by the DataEnd, so the host sees it while the first
    // block is still short.
    const std::span<const std::uint8_t> rest = std::span(file).subspan(static_cast<std::size_t>(split));
    if (!m_sender.SendIn(lock, m_sender.first, open, BuildDataBlock(transfer.dataId, rest)) ||
        !m_sender.SendIn(lock, m_sender.first, open, BuildDataEnd(transfer.dataId, transfer.base + file.size())))
        return Outcome::Interrupted;
    m_counters.bytesSent += rest.size();
    return AwaitEndAnswer(lock, transfer);
}

bool ImageTransferControl::TakeAbort(std::uint32_t dataId)
{
    // Removes only the first DataAbort for this id; other answers stay for WaitForAnswer.
    for (auto it = m_answers.begin(); it != m_answers.end(); ++it)
    {
        if (it->type == kDataAbort && it->dataId == dataId)
        {
            m_answers.erase(it);
            return true;
        }
    }
    return false;
}

// Consumes every stored answer for this transfer's id in arrival order: a DataAbort sets aborted
// and returns true, the awaited acknowledgement returns true, and any other answer for the id is
// dropped; e.g. with BlocksBeforeAck the BeginAck is dropped while waiting for the EndAck. Returns
// false on stop or a closed sub-channel, and sends due status while it waits.
bool ImageTransferControl::WaitForAnswer(std::unique_lock<std::mutex>& lock, const Transfer& transfer,
                                         Wait wait, bool& aborted)
{
    aborted = false;
    for (;;)
    {
        if (m_sender.Stopping())
            return false;
        // An answer that arrived before a sub-channel closed still counts: a
        // DataEndAck taken in means the host has the image.
        for (auto it = m_answers.begin(); it != m_answers.end();)
        {
            if (it->dataId != transfer.dataId)
            {
                ++it; // another transfer's: not this wait's business
                continue;
            }
            const std::uint8_t type = it->type;
            it = m_answers.erase(it);
            if (type == kDataAbort)
            {
                aborted = true;
                return true;
            }
            if ((wait == Wait::BeginAck && type == kDataBeginAck) ||
                (wait == Wait::EndAck && type == kDataEndAck))
                return true;
        }
        // The host's answers come on 4.1, which has a pipe of its own (over
        // USB an endpoint, over TCP a connection): once the image is sent
        // whole, a close of 4.2 taken in before its DataEndAck does not end
        // the wait, as a host that acknowledged the image before closing 4.1
        // has it.
        const bool secondClosed =
            wait != Wait::EndAck && m_sender.second.generation != transfer.secondGeneration;
        if (m_sender.first.generation != transfer.firstGeneration || secondClosed)
            return false;
        if (m_statusDue)
        {
            SendDueStatus(lock);
            continue;
        }
        m_changed.wait(lock);
    }
}

ImageTransferControl::Outcome ImageTransferControl::SendImage(std::unique_lock<std::mutex>& lock,
                                                              const SimImage& image,
                                                              std::optional<ImageTransferFault> fault)
{
    Transfer transfer;
    transfer.imageId = image.id;
    transfer.name = ImageTransferName(image.id);
    transfer.firstGeneration = m_sender.first.generation;
    transfer.secondGeneration = m_sender.second.generation;
    transfer.fault = fault;
    transfer.bytes = FileBuffer(lock, image, transfer.serial);
    // FileBuffer ran unlocked, so a close or stop during the fill abandons the image before
    // anything is written.
    if (m_sender.Stopping() || m_sender.first.generation != transfer.firstGeneration ||
        m_sender.second.generation != transfer.secondGeneration)
        return Outcome::Interrupted;
    const std::uint64_t size = transfer.bytes->size();
    const ImageTransferFaultKind kind = fault ? fault->kind : ImageTransferFaultKind::SilentEnable; // none
    // Answers left from earlier transfers are discarded.
    m_answers.clear();
    const DataSender::Open open = transfer.Open();
    // The faults that put the DataEnd beside a block send the data on 4.2.
    const bool beside =
        kind == ImageTransferFaultKind::EndBesideLastBlock || kind == ImageTransferFaultKind::RewriteBesideEnd;
    // DataSlot is the sub-channel for blocks, seeks and the camera's own aborts of this transfer.
    transfer.data = beside ? &m_sender.second : &m_sender.DataSlot();

    // Each transfer takes a new id; AbortThenLargerBegin and SecondBeginOtherId take one more
    // each.
    transfer.dataId = m_nextDataId++;
    std::uint64_t announced = size;
    // Only the announced size changes; the blocks still carry the real file size, and a zero
    // maxDataSize announces 2^32.
    if (kind == ImageTransferFaultKind::HugeMaxDataSize)
        announced = fault->maxDataSize != 0 ? fault->maxDataSize : kTwoToThe32;
    if (kind == ImageTransferFaultKind::AbortThenLargerBegin)
    {
        // A transfer abandoned at once, then the image under another id with a
        // larger size (in order, on the data's sub-channel).
        m_begunIds.insert(transfer.dataId);
        // Both DataBegins and the DataAbort go on the data sub-channel, so the host receives them
        // in order.
        if (!m_sender.SendIn(lock, *transfer.data, open,
                             BuildDataBegin(kImageDataType, transfer.dataId, size, kNoTimeout, transfer.name)))
            return Outcome::Interrupted;
        if (fault->hold)
        {
            ++m_counters.faultsHeld;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_releaseHeld || m_sender.Stopping(); });
            m_releaseHeld = false;
            --m_counters.faultsHeld;
        }
        if (!m_sender.SendIn(lock, *transfer.data, open, BuildDataIdMessage(kDataAbort, transfer.dataId)))
            return Outcome::Interrupted;
        transfer.dataId = m_nextDataId++;
        // The new id announces largerMaxSize, and the file is placed at seekTo: a DataSeek to base
        // follows the BeginAck and the DataEnd totals base + size.
        announced = fault->largerMaxSize;
        transfer.base = fault->seekTo;
    }
    m_begunIds.insert(transfer.dataId);
    if (m_ledger && transfer.serial != 0)
        m_ledger->Bind(4, transfer.dataId, {transfer.serial, size, 0, 0, 0, false});
    if (kind == ImageTransferFaultKind::FloodAfterRefusedBegin)
    {
        ++m_counters.imagesBegun;
        return SendFlood(lock, transfer);
    }
    // Recorded as not completed; MarkCompleted sets it on a DataEndAck.
    m_sent.push_back(
        {image.id, transfer.dataId, transfer.name, size, std::chrono::steady_clock::now(), false, transfer.serial});
    ++m_counters.imagesBegun;
    // AbortThenLargerBegin keeps the begin on the data slot, after its abort; every other transfer
    // begins on the control slot.
    DataSender::Slot& beginSlot =
        kind == ImageTransferFaultKind::AbortThenLargerBegin ? *transfer.data : m_sender.ControlSlot();
    if (!m_sender.SendIn(lock, beginSlot, open,
                         BuildDataBegin(kImageDataType, transfer.dataId, announced, kNoTimeout, transfer.name)))
        return Outcome::Interrupted;

    bool aborted = false;
    // BlocksBeforeAck sends blocks right after the DataBegin without waiting; its BeginAck is
    // later dropped by the EndAck wait.
    if (kind != ImageTransferFaultKind::BlocksBeforeAck)
    {
        if (!WaitForAnswer(lock, transfer, Wait::BeginAck, aborted))
            return Outcome::Interrupted;
        if (aborted)
            return Outcome::AbortedByHost;
    }
    // The file sits at base in the transfer, so blocks start after a seek there; base is 0 unless
    // AbortThenLargerBegin set it.
    if (transfer.base > 0 &&
        !m_sender.SendIn(lock, *transfer.data, open, BuildDataSeek(transfer.dataId, transfer.base)))
        return Outcome::Interrupted;

    if (kind == ImageTransferFaultKind::FailedBlockBesideEnd && size > 1)
        return SendFailedBlockBesideEnd(lock, transfer);

    // A fault in the middle of the image strikes at its byte offset within the
    // image (also when `afterBytes` lies inside a block or beyond a small
    // image): a fault taken for this image always happens.
    if (fault && IsMidImageFault(kind) && size > 0)
        transfer.blocks.faultAt = std::min(fault->afterBytes, size - 1);
    if (kind == ImageTransferFaultKind::EndBesideLastBlock && size > 0)
        transfer.blocks.faultAt = (size - 1) / m_blockSize * m_blockSize; // the last block
    // Returns an outcome when SendMidImageFault ended the image; otherwise the block loop carries
    // on from offset, restarted at 0 after SeekBackAndResend or moved to the clamped seekTo after
    // SeekMidImage.
    const auto atFault = [&](std::uint64_t& offset) -> std::optional<Outcome>
    {
        Outcome outcome = Outcome::Interrupted;
        if (SendMidImageFault(lock, transfer, offset, outcome))
            return outcome;
        if (kind == ImageTransferFaultKind::SeekBackAndResend)
            offset = 0;
        if (kind == ImageTransferFaultKind::SeekMidImage)
            offset = std::min(fault->seekTo, size);
        return std::nullopt;
    };
    // Run after each block: a host DataAbort for this id ends the image, and a due status is sent
    // between blocks.
    const auto afterBlock = [&]() -> std::optional<Outcome>
    {
        if (TakeAbort(transfer.dataId))
            return Outcome::AbortedByHost;
        SendDueStatus(lock);
        return std::nullopt;
    };
    transfer.blocks.dataId = transfer.dataId;
    transfer.blocks.bytes = transfer.bytes;
    transfer.blocks.blockSize = m_blockSize;
    transfer.blocks.slot = transfer.data;
    // An outcome means a fault, abort or close ended the image; none means every block was
    // written.
    if (const std::optional<Outcome> ended =
            m_sender.SendBlocks(lock, open, transfer.blocks, atFault, afterBlock, m_counters.bytesSent))
        return *ended;

    // Sends the range the seek jumped over: e.g. faultAt 1000 and seekTo 3000 seek to base + 1000
    // and send 2000 bytes as one block.
    if (kind == ImageTransferFaultKind::SeekMidImage && fault->fillSkipped && size > 0 &&
        fault->seekTo > *transfer.blocks.faultAt)
    {
        // Back to what the seek skipped, and its bytes.
        const std::uint64_t from = *transfer.blocks.faultAt;
        const std::uint64_t to = std::min(fault->seekTo, size);
        const std::span<const std::uint8_t> skipped(transfer.bytes->data() + from,
                                                    static_cast<std::size_t>(to - from));
        if (!m_sender.SendIn(lock, *transfer.data, open, BuildDataSeek(transfer.dataId, transfer.base + from)) ||
            !m_sender.SendIn(lock, *transfer.data, open, BuildDataBlock(transfer.dataId, skipped)))
            return Outcome::Interrupted;
        m_counters.bytesSent += skipped.size();
    }

    // Its blocks went on 4.2; the seek to base, then an inverted copy of the first block sent
    // beside the DataEnd with a 150 ms head start, replaces the usual DataEnd.
    if (kind == ImageTransferFaultKind::RewriteBesideEnd && size > 0)
    {
        // Back to the start, and a first block that differs, beside the DataEnd.
        if (!m_sender.SendIn(lock, *transfer.data, open, BuildDataSeek(transfer.dataId, transfer.base)))
            return Outcome::Interrupted;
        const std::vector<std::uint8_t> rewritten = RewrittenImage(
            std::vector<std::uint8_t>(transfer.bytes->begin(),
                                      transfer.bytes->begin() +
                                          static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(m_blockSize, size))),
            m_blockSize);
        return SendEndBesideBlock(lock, transfer, rewritten, kRewriteHeadStart);
    }

    std::uint64_t total = transfer.base + size;
    // The announced total falls one short of the bytes sent.
    if (kind == ImageTransferFaultKind::ShortDataEnd && total > 0)
        --total;
    // Marked before the write so an early DataEndAck is accepted.
    m_endedIds.insert(transfer.dataId);
    if (!m_sender.SendIn(lock, m_sender.ControlSlot(), open, BuildDataEnd(transfer.dataId, total)))
        return Outcome::Interrupted;
    return AwaitEndAnswer(lock, transfer);
}

// Returns true with outcome set when the fault decides how the image ends, false when the block
// loop should go on; block is at most what is left from offset.
bool ImageTransferControl::SendMidImageFault(std::unique_lock<std::mutex>& lock, Transfer& transfer,
                                             std::uint64_t offset, Outcome& outcome)
{
    const std::uint64_t size = transfer.bytes->size();
    const std::uint64_t block = std::min<std::uint64_t>(m_blockSize, size - offset);
    const DataSender::Open open = transfer.Open();
    DataSender::Slot& data = *transfer.data;
    bool aborted = false;
    // Waits for the host's DataAbort (or a close): the camera sends nothing more.
    const auto hostAborts = [&]
    {
        if (!WaitForAnswer(lock, transfer, Wait::Abort, aborted))
            return Outcome::Interrupted;
        return Outcome::AbortedByHost;
    };
    switch (transfer.fault->kind)
    {
    case ImageTransferFaultKind::AbortMidImage:
        // Write result ignored; the camera gives up on the image itself whatever happened.
        m_sender.SendIn(lock, data, open, BuildDataIdMessage(kDataAbort, transfer.dataId));
        m_sender.FollowAbort(data);
        outcome = Outcome::AbortedByCamera;
        return true;
    case ImageTransferFaultKind::StallMidImage:
    case ImageTransferFaultKind::DropMidBlock:
        // Half a block: its header promises more than follows.
        outcome = m_sender.SendHalfBlockAndHang(lock, open, transfer.blocks, offset,
                                                transfer.fault->kind == ImageTransferFaultKind::DropMidBlock);
        return true;
    case ImageTransferFaultKind::BlockBeyondMaxSize:
    {
        // The rest of the image and one byte more.
        std::vector<std::uint8_t> bytes(transfer.bytes->begin() + static_cast<std::ptrdiff_t>(offset),
                                        transfer.bytes->end());
        bytes.push_back(0);
        if (!m_sender.SendIn(lock, data, open, BuildDataBlock(transfer.dataId, bytes)))
        {
            outcome = Outcome::Interrupted;
            return true;
        }
        outcome = hostAborts();
        return true;
    }
    case ImageTransferFaultKind::BlockBeyondMessage:
    {
        // A header whose two length fields differ by one, followed by only block bytes.
        const auto header = BuildDataBlockHeader(transfer.dataId, static_cast<std::uint32_t>(block + 1),
                                                 static_cast<std::uint32_t>(block));
        const std::span<const std::uint8_t> bytes(transfer.bytes->data() + offset,
                                                  static_cast<std::size_t>(block));
        // Write results are not checked; the wait for the host decides the outcome.
        if (m_sender.SendIn(lock, data, open, header))
            m_sender.SendIn(lock, data, open, bytes, transfer.bytes);
        outcome = hostAborts();
        return true;
    }
    case ImageTransferFaultKind::SeekBackAndResend:
        // A seek back to the image's start; atFault then restarts the loop at offset 0.
        if (!m_sender.SendIn(lock, data, open,
                             BuildDataSeek(transfer.dataId, transfer.base)))
        {
            outcome = Outcome::Interrupted;
            return true;
        }
        return false; // the caller sends every block again
    case ImageTransferFaultKind::SeekMidImage:
        // Seeks to base + min(seekTo, size); atFault moves the loop there and SendImage can fill
        // the gap afterwards.
        if (!m_sender.SendIn(lock, data, open,
                             BuildDataSeek(transfer.dataId, transfer.base + std::min(transfer.fault->seekTo, size))))
        {
            outcome = Outcome::Interrupted;
            return true;
        }
        return false; // the caller sends on from there
    case ImageTransferFaultKind::SecondBeginSameId:
        // The same DataBegin again under the running id, then a wait for the host's DataAbort.
        if (!m_sender.SendIn(lock, data, open,
                BuildDataBegin(kImageDataType, transfer.dataId, size, kNoTimeout, transfer.name)))
        {
            outcome = Outcome::Interrupted;
            return true;
        }
        outcome = hostAborts();
        return true;
    case ImageTransferFaultKind::SecondBeginOtherId:
    {
        const std::uint32_t other = m_nextDataId++;
        // Recorded as begun so host answers for this id pass OnHostAnswer; the blocks stay under
        // the first id.
        m_begunIds.insert(other);
        if (!m_sender.SendIn(lock, data, open,
                BuildDataBegin(kImageDataType, other, size, kNoTimeout, ImageTransferName(transfer.imageId))))
        {
            outcome = Outcome::Interrupted;
            return true;
        }
        return false; // the image goes on
    }
    case ImageTransferFaultKind::QuietMidImage:
        // Sends nothing more and waits.
        outcome = hostAborts();
        return true;
    case ImageTransferFaultKind::EndBesideLastBlock:
        // faultAt put offset at the last block, so this sends what is left of the file beside the
        // DataEnd with no head start.
        outcome = SendEndBesideBlock(
            lock, transfer,
            std::span<const std::uint8_t>(transfer.bytes->data() + offset, static_cast<std::size_t>(size - offset)),
            std::chrono::milliseconds(0));
        return true;
    case ImageTransferFaultKind::DataErrorMidImage:
        // A DataError naming the data-transfer class's DataBlock message and this id, with the
        // fault's error id, then a wait for the host's DataAbort.
        if (!m_sender.SendIn(lock, data, open,
                BuildDataError(transfer.fault->errorId, kClassDataTransfer, kDataBlock, transfer.dataId)))
        {
            outcome = Outcome::Interrupted;
            return true;
        }
        outcome = hostAborts();
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// The handler.

ImageTransferHandler::ImageTransferHandler(std::shared_ptr<ImageTransferControl> control)
    : m_control(std::move(control))
{
}

void ImageTransferHandler::OnOpen(ChannelContext& context)
{
    // The base class runs first, then the control learns of the context.
    MessageChannelHandler::OnOpen(context);
    m_control->Attach(context);
}

void ImageTransferHandler::OnClose(ChannelContext& context)
{
    // The control lets go of the context before the base class finishes closing it.
    m_control->Detach(context);
    MessageChannelHandler::OnClose(context);
}

// Returns true for a message it handles, including one reported as a violation, and false for any
// other channel, class or type.
bool ImageTransferHandler::OnMessage(ChannelContext& context, const MessageHeader& header,
                                     std::span<const std::uint8_t> message)
{
    if (context.Channel() != kFirst)
        return false; // the host sends everything on 4.1
    ByteReader r(message);
    r.Seek(kMessageHeaderSize);
    if (header.messageClass == kClassImageTransfer)
    {
        switch (header.messageType)
        {
        case kItGetStatus:
            if (ExpectSize(context, header, kItGetStatusSize, "GetStatus"))
                m_control->OnGetStatus(context);
            return true;
        case kItEnableTransfer:
            if (ExpectSize(context, header, kItRequestSize, "EnableTransfer"))
            {
                const std::uint8_t enable = r.U8();
                // The three bytes after the enable flag must be zero; reading stops at the first
                // non-zero one.
                const bool padded = r.U8() == 0 && r.U8() == 0 && r.U8() == 0;
                if (enable > 1 || !padded)
                    context.ReportViolation(ViolationKind::BadMessage, "EnableTransfer with enable " +
                                                                           std::to_string(enable) +
                                                                           " or non-zero bytes 17 to 19");
                else
                    m_control->OnEnableTransfer(context, enable);
            }
            return true;
        case kItSetHostStorageSize:
            if (ExpectSize(context, header, kItRequestSize, "SetHostStorageSize"))
                m_control->OnSetHostStorageSize(context, r.U32());
            return true;
        case kItRequestImage:
            if (ExpectSize(context, header, kItRequestSize, "RequestImage"))
                m_control->OnRequestImage(context, r.U32());
            return true;
        default:
            return false;
        }
    }
    if (header.messageClass != kClassDataTransfer)
        return false;
    switch (header.messageType)
    {
    case kDataBeginAck:
    case kDataEndAck:
    case kDataAbort:
        if (ExpectSize(context, header, kDataIdMessageSize, "data-transfer answer"))
        {
            const std::uint32_t dataId = r.U32();
            // A non-zero reserved word is reported, but the answer is still passed on.
            if (r.U32() != 0)
                context.ReportViolation(ViolationKind::BadMessage,
                                        "non-zero bytes 20 to 23 of a data-transfer answer");
            m_control->OnHostAnswer(context, header.messageType, dataId);
        }
        return true;
    case kDataError:
    {
        // A DataError from the host carries no text.
        if (!ExpectSize(context, header, kDataErrorHeaderSize, "DataError"))
            return true;
        const std::uint32_t errorId = r.U32();
        // The error id is read at the start of the body, then the data id at the end of the common
        // error header.
        r.Seek(kCommonErrorHeaderSize);
        m_control->OnHostDataError(context, errorId, r.U32());
        return true;
    }
    default:
        return false;
    }
}

ChannelHandlerFactory ImageTransferHandler::Factory(std::shared_ptr<ImageTransferControl> control)
{
    // Each channel gets its own handler, all sharing one control; the channel id is not used.
    return [control](ChannelId) { return std::make_unique<ImageTransferHandler>(control); };
}

} // namespace Q7::Sim
