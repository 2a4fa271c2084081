/*
 * Answers the image-enumeration message class on one channel of a simulated camera. Each request
 * is checked and counted, then turned into reply messages no larger than the fragment size, and
 * passed to SendReply, which may change, replace or hold back those messages when a queued fault
 * names that request type. ImageEnumerationControl is the state all handlers share: capabilities,
 * fragment size, the fault queue, counters with a condition variable for waiters, an optional
 * transfer ledger, and a queue of held image-buffer replies. While its channel is open, each
 * handler listens to the ImageStore, so added, removed and changed images reach the peer as list
 * pushes, and also as previews when the peer has subscribed.
 */
#include "SimImageEnumerationHandler.h"

#include "SimByteCursor.h"
#include "SimLog.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <bit>
#include <set>
#include <string>

namespace Q7::Sim
{

namespace
{

using Messages = std::vector<std::vector<std::uint8_t>>;

// Lower bound for SetFragmentSize: a smaller size passed in is raised to this value, so a reply
// body is never cut into pieces smaller than this.
constexpr std::size_t kMinFragmentSize = 32;
constexpr std::uint32_t kScaleOne = 0x3F800000; // 1.0f
// Buffer kinds compared with the kind field of a GetImageBuffer request. Any other kind is
// reported as a bad message and answered with RequestFailed.
constexpr std::uint32_t kBufferKindPreview = 1;
constexpr std::uint32_t kBufferKindTile = 2;

// A one-message reply (count 1) gets both first and last. For three messages, index 0 gets first,
// index 1 gets 0 and index 2 gets last.
std::uint32_t FragmentFlags(std::size_t index, std::size_t count)
{
    std::uint32_t flags = 0;
    if (index == 0)
        flags |= kIeFragmentFirst;
    if (index + 1 == count)
        flags |= kIeFragmentLast;
    return flags;
}

// A reply message: the header of `headerSize` bytes with the four reply
// fields at 16 to 31 (the type's own header fields are written by the
// caller), then the body.
std::vector<std::uint8_t> ReplyMessage(std::uint8_t replyType, std::size_t headerSize, std::uint32_t flags,
                                       std::uint32_t status, std::uint32_t offset, std::uint32_t carried,
                                       std::span<const std::uint8_t> body)
{
    // The size passed is header plus body, which is exactly the size of the finished vector once
    // the body is written below.
    std::vector<std::uint8_t> message =
        StartMessage(kClassImageEnumeration, replyType, headerSize, headerSize + body.size());
    ByteWriter w(message);
    w.Seek(16);
    w.U32(flags);
    w.U32(status);
    w.U32(offset);
    w.U32(carried);
    // The type-specific header fields between byte 32 and headerSize are skipped here and left for
    // the caller to patch with PutU32.
    w.Seek(headerSize);
    w.Bytes(body);
    return message;
}

// Overwrites four bytes of an already built message at `at`. Callers use it to patch header fields
// after ReplyMessage has laid the message out.
void PutU32(std::vector<std::uint8_t>& message, std::size_t at, std::uint32_t value)
{
    ByteWriter w(message);
    w.Seek(at);
    w.U32(value);
}

// Reads one U32 at `at`. Used for request fields and for reading back fields of reply messages
// that are already built.
std::uint32_t GetU32(std::span<const std::uint8_t> message, std::size_t at)
{
    ByteReader r(message);
    r.Seek(at);
    return r.U32();
}

// Appends `count` bytes to a message's body.
void AppendBody(std::vector<std::uint8_t>& message, std::size_t count, std::uint8_t value)
{
    message.insert(message.end(), count, value);
    // Byte 8 holds the whole message length, matching the total given to StartMessage. It is
    // rewritten so the appended bytes are counted, and the message does not claim to end at its
    // old size.
    PutU32(message, 8, static_cast<std::uint32_t>(message.size()));
}

// The image-list reply (or push) with `mask`: items in messages of at most
// `fragment` body bytes (at least one item each).
Messages ListMessages(std::uint32_t mask, const std::vector<SimImage>& images, std::size_t fragment)
{
    // Whole items per message, never fewer than one. With a fragment of two and a half items this
    // gives 2, and if fragment is smaller than one item, each message carries one item and goes
    // over fragment.
    const std::size_t perMessage = std::max<std::size_t>(1, fragment / kIeListItemSize);
    // Rounds up and never gives less than one message. Five images at 2 per message give 3
    // messages, and an empty list still gives one header-only message flagged first and last.
    const std::size_t count = std::max<std::size_t>(1, (images.size() + perMessage - 1) / perMessage);
    Messages messages;
    for (std::size_t index = 0; index < count; ++index)
    {
        std::vector<std::uint8_t> body;
        const std::size_t first = index * perMessage;
        for (std::size_t i = first; i < std::min(images.size(), first + perMessage); ++i)
        {
            const auto item = images[i].ListItemBytes();
            body.insert(body.end(), item.begin(), item.end());
        }
        auto message =
            ReplyMessage(kIeGetImageList | kIeReplyBit, kIeImageListHeaderSize, FragmentFlags(index, count),
                         kIeStatusSuccess, static_cast<std::uint32_t>(first * kIeListItemSize), 0, body);
        // Byte 32 carries the mask (whole list, added, removed or changed), which tells the peer
        // how to apply these items. Each message of the reply carries the same mask.
        PutU32(message, 32, mask);
        messages.push_back(std::move(message));
    }
    return messages;
}

// A body cut into messages of at most `fragment` bytes, each written at its
// first-chunk offset.
Messages PlainMessages(std::uint8_t replyType, std::size_t headerSize, std::uint32_t status,
                       std::uint32_t carried, std::span<const std::uint8_t> body, std::size_t fragment)
{
    // An empty body still makes one header-only message. A 50-byte body with fragment 32 makes 2
    // messages: offsets 0 and 32, sizes 32 and 18.
    const std::size_t count = body.empty() ? 1 : (body.size() + fragment - 1) / fragment;
    Messages messages;
    for (std::size_t index = 0; index < count; ++index)
    {
        const std::size_t offset = index * fragment;
        // The inner min keeps the subtraction from wrapping below zero. Once offset reaches the
        // body's end, the size is simply 0.
        const std::size_t size = std::min(fragment, body.size() - std::min(body.size(), offset));
        messages.push_back(ReplyMessage(replyType, headerSize, FragmentFlags(index, count), status,
                                        static_cast<std::uint32_t>(offset), carried,
                                        body.subspan(offset, size)));
    }
    return messages;
}

// The metadata reply: each item an item header and its data. An item's data
// that does not fit goes on in the next message (fragment flag 4, the
// first-chunk offset where it goes on), behind a copy of its item header that
// starts no new item.
Messages MetadataMessages(std::uint32_t status, std::uint32_t carried,
                          const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& items,
                          std::size_t fragment)
{
    // One outgoing body. `continues` marks a body that begins by carrying on an item from the
    // previous message, and `offset` is the position in that item's data where it carries on.
    struct Fragment
    {
        std::vector<std::uint8_t> body;
        bool continues = false;
        std::uint32_t offset = 0;
    };
    // Starts with one empty fragment, so a reply with no items still produces one message flagged
    // first and last.
    std::vector<Fragment> fragments(1);
    for (const auto& [id, data] : items)
    {
        // Item header layout: the id at byte 0, the data length at byte 8, and zeros elsewhere.
        std::vector<std::uint8_t> header(kIeMetadataItemHeaderSize, 0);
        PutU32(header, 0, id);
        PutU32(header, 8, static_cast<std::uint32_t>(data.size()));
        // A header that would fill or pass the fragment starts a new message. This is skipped when
        // the current body is still empty, so every message holds at least one header.
        if (!fragments.back().body.empty() && fragments.back().body.size() + header.size() >= fragment)
            fragments.emplace_back();
        std::size_t done = 0;
        for (;;)
        {
            Fragment& current = fragments.back();
            // The header goes in front of every chunk of an item, including the chunks that carry
            // it on in a later message.
            current.body.insert(current.body.end(), header.begin(), header.end());
            // If the body after this header holds 90 of 100 bytes, room is 10: an item with 25
            // data bytes puts 10 here, and the other 15 go into a new fragment with offset 10.
            // When the header alone reaches the fragment size, room is 1, so each pass still moves
            // at least one byte.
            const std::size_t room = fragment > current.body.size() ? fragment - current.body.size() : 1;
            const std::size_t n = std::min(room, data.size() - done);
            current.body.insert(current.body.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                                data.begin() + static_cast<std::ptrdiff_t>(done + n));
            done += n;
            if (done == data.size())
                break;
            // Opens the next message as a continuation, recording how much of the item's data came
            // before it.
            fragments.push_back({{}, true, static_cast<std::uint32_t>(done)});
        }
    }
    Messages messages;
    for (std::size_t index = 0; index < fragments.size(); ++index)
    {
        const Fragment& f = fragments[index];
        const std::uint32_t flags =
            FragmentFlags(index, fragments.size()) | (f.continues ? kIeFragmentContinuesItem : 0);
        auto message = ReplyMessage(kIeGetMetadata | kIeReplyBit, kIeMetadataHeaderSize, flags, status,
                                    f.offset, carried, f.body);
        // Byte 36 states the item header size, which the peer uses to step through the items.
        PutU32(message, 36, kIeMetadataItemHeaderSize);
        messages.push_back(std::move(message));
    }
    return messages;
}

// What an image-buffer chunk header says.
struct Chunk
{
    std::uint32_t kind = kBufferKindPreview;
    std::uint32_t dataSize = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t tileX = 0;
    std::uint32_t tileY = 0;
    std::uint32_t tileWidth = 0;
    std::uint32_t tileHeight = 0;
    std::uint32_t format = kImageFormatRgb24;
    std::uint32_t scaleBits = kScaleOne;
};

// The image-buffer reply: a chunk header and a piece of the data per message.
Messages ImageBufferMessages(std::uint32_t carried, const Chunk& chunk, std::span<const std::uint8_t> data,
                             std::size_t fragment)
{
    // Data bytes per message: the fragment size less the chunk header, so header plus data stays
    // within fragment. If fragment is no larger than the header, each message carries one data
    // byte.
    const std::size_t perMessage =
        std::max<std::size_t>(1, fragment > kIeChunkHeaderSize ? fragment - kIeChunkHeaderSize : 1);
    const std::size_t count = data.empty() ? 1 : (data.size() + perMessage - 1) / perMessage;
    Messages messages;
    for (std::size_t index = 0; index < count; ++index)
    {
        const std::size_t offset = index * perMessage;
        const std::size_t size = std::min(perMessage, data.size() - std::min(data.size(), offset));
        // Every message repeats the full chunk header with the same values. Its dataSize is the
        // size of the whole object, not of this piece.
        std::vector<std::uint8_t> body(kIeChunkHeaderSize, 0);
        ByteWriter w(body);
        w.U32(chunk.kind);
        // Bytes 4 and 40 of the chunk header are written as zero.
        w.U32(0);
        w.U32(chunk.dataSize);
        w.U32(chunk.width);
        w.U32(chunk.height);
        w.U32(chunk.tileX);
        w.U32(chunk.tileY);
        w.U32(chunk.tileWidth);
        w.U32(chunk.tileHeight);
        w.U32(chunk.format);
        w.U32(0);
        w.U32(chunk.scaleBits);
        body.insert(body.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    data.begin() + static_cast<std::ptrdiff_t>(offset + size));
        // Offset counts data bytes only, leaving out the chunk headers. With 100 data bytes per
        // message, the third message has offset 200.
        auto message = ReplyMessage(kIeGetImageBuffer | kIeReplyBit, kIeImageBufferHeaderSize,
                                    FragmentFlags(index, count), kIeStatusSuccess,
                                    static_cast<std::uint32_t>(offset), carried, body);
        // Byte 36 holds this message's own data length, and byte 60 the chunk header size.
        // OverrunningChunk adds up the byte-36 values of all messages.
        PutU32(message, 36, static_cast<std::uint32_t>(size));
        PutU32(message, 60, kIeChunkHeaderSize);
        messages.push_back(std::move(message));
    }
    return messages;
}

// An error reply of any type: its header alone, flags 3.
Messages ErrorMessages(std::uint8_t replyType, std::size_t headerSize, std::uint32_t status,
                       std::uint32_t carried)
{
    // The id goes in the carried field even on failure, so the error can be matched to its
    // request.
    auto message =
        ReplyMessage(replyType, headerSize, kIeFragmentFirst | kIeFragmentLast, status, 0, carried, {});
    // Metadata and image-buffer errors still state their item or chunk header size, as their
    // success replies do.
    if (replyType == (kIeGetMetadata | kIeReplyBit))
        PutU32(message, 36, kIeMetadataItemHeaderSize);
    if (replyType == (kIeGetImageBuffer | kIeReplyBit))
        PutU32(message, 60, kIeChunkHeaderSize);
    return {std::move(message)};
}

// A preview of an image in a wire format (JPEG states data size 0: its
// length is the rest of its messages).
Messages PreviewMessages(const SimImage& image, std::uint32_t format, std::span<const std::uint8_t> data,
                         std::size_t fragment)
{
    // A preview is a single tile at the origin covering the whole picture. The scale stays at its
    // default.
    Chunk chunk;
    chunk.kind = kBufferKindPreview;
    chunk.format = format;
    chunk.width = image.pictureWidth;
    chunk.height = image.pictureHeight;
    chunk.tileWidth = image.pictureWidth;
    chunk.tileHeight = image.pictureHeight;
    chunk.dataSize = format == kImageFormatJpeg ? 0 : static_cast<std::uint32_t>(data.size());
    return ImageBufferMessages(image.id, chunk, data, fragment);
}

// Formats a value as upper-case hexadecimal for log text, such as a request type.
std::string Hex(std::uint32_t value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", value);
    return buffer;
}

} // namespace

// ---------------------------------------------------------------------------
// ImageEnumerationCounters and ImageEnumerationControl.

std::size_t ImageEnumerationCounters::Requests(std::uint8_t type) const
{
    // An uncounted type gives 0. Using find rather than operator[] adds no map entry, which lets
    // the method be const.
    const auto found = requests.find(type);
    return found == requests.end() ? 0 : found->second;
}

std::size_t ImageEnumerationCounters::Replies(std::uint8_t replyType) const
{
    const auto found = replies.find(replyType);
    return found == replies.end() ? 0 : found->second;
}

void ImageEnumerationControl::SetCapabilities(const Capabilities& capabilities)
{
    // Each accessor takes m_mutex, so handlers on other threads see whole values.
    std::lock_guard lock(m_mutex);
    m_capabilities = capabilities;
}

ImageEnumerationControl::Capabilities ImageEnumerationControl::GetCapabilities() const
{
    std::lock_guard lock(m_mutex);
    return m_capabilities;
}

void ImageEnumerationControl::SetFragmentSize(std::size_t bytes)
{
    std::lock_guard lock(m_mutex);
    // Sizes below kMinFragmentSize are raised to it. Larger sizes are kept as given.
    m_fragmentSize = std::max(bytes, kMinFragmentSize);
}

std::size_t ImageEnumerationControl::FragmentSize() const
{
    std::lock_guard lock(m_mutex);
    return m_fragmentSize;
}

void ImageEnumerationControl::AddFault(ImageEnumerationFault fault)
{
    std::lock_guard lock(m_mutex);
    // Faults queue in order, and TakeFault hands out the oldest matching one.
    m_faults.push_back(fault);
}

void ImageEnumerationControl::SetLedger(std::shared_ptr<TransferLedger> ledger)
{
    std::lock_guard lock(m_mutex);
    m_ledger = std::move(ledger);
}

std::shared_ptr<TransferLedger> ImageEnumerationControl::Ledger() const
{
    std::lock_guard lock(m_mutex);
    return m_ledger;
}

// Returns and removes the first queued fault whose type is 0 (any request) or equals `type`, so
// each fault acts on exactly one request. Waiters are woken so that WaitUntil can watch
// faultsApplied.
std::optional<ImageEnumerationFault> ImageEnumerationControl::TakeFault(std::uint8_t type)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it)
    {
        if (it->requestType == 0 || it->requestType == type)
        {
            const ImageEnumerationFault fault = *it;
            m_faults.erase(it);
            ++m_counters.faultsApplied;
            m_changed.notify_all();
            return fault;
        }
    }
    return std::nullopt;
}

void ImageEnumerationControl::HoldImageBufferReplies(bool hold)
{
    std::lock_guard lock(m_mutex);
    m_hold = hold;
}

bool ImageEnumerationControl::HoldsImageBufferReplies() const
{
    std::lock_guard lock(m_mutex);
    return m_hold;
}

// Sends the oldest held reply on the caller's thread and returns false if none is held. The
// counter goes down before the send runs.
bool ImageEnumerationControl::ReleaseHeldReply()
{
    std::lock_guard held(m_heldMutex);
    if (m_held.empty())
        return false;
    const Held next = std::move(m_held.front());
    m_held.pop_front();
    Update([](ImageEnumerationCounters& c) { --c.heldReplies; });
    next.send();
    return true;
}

// Held replies have their own mutex. Update takes m_mutex only after m_heldMutex is released, so
// the two locks are never held together here.
void ImageEnumerationControl::Hold(ImageEnumerationHandler* owner, std::function<void()> send)
{
    {
        std::lock_guard held(m_heldMutex);
        m_held.push_back({owner, std::move(send)});
    }
    Update([](ImageEnumerationCounters& c) { ++c.heldReplies; });
}

// Discards this owner's held replies without sending them, keeping the others in order. The
// counter drops by the number discarded.
void ImageEnumerationControl::DropHeld(ImageEnumerationHandler* owner)
{
    std::size_t dropped = 0;
    {
        std::lock_guard held(m_heldMutex);
        const auto end =
            std::remove_if(m_held.begin(), m_held.end(), [&](const Held& h) { return h.owner == owner; });
        dropped = static_cast<std::size_t>(m_held.end() - end);
        m_held.erase(end, m_held.end());
    }
    if (dropped > 0)
        Update([dropped](ImageEnumerationCounters& c) { c.heldReplies -= dropped; });
}

ImageEnumerationCounters ImageEnumerationControl::Counters() const
{
    std::lock_guard lock(m_mutex);
    return m_counters;
}

// The predicate is checked under m_mutex at the start and on each wake from Update or TakeFault.
// The result is false if it still fails when the timeout ends.
bool ImageEnumerationControl::WaitUntil(const std::function<bool(const ImageEnumerationCounters&)>& predicate,
                                        std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return predicate(m_counters); });
}

// All counter changes go through here. Waiters are notified after the lock is released, so a woken
// waiter can take the mutex at once.
void ImageEnumerationControl::Update(const std::function<void(ImageEnumerationCounters&)>& change)
{
    {
        std::lock_guard lock(m_mutex);
        change(m_counters);
    }
    m_changed.notify_all();
}

// ---------------------------------------------------------------------------
// ImageEnumerationHandler.

ImageEnumerationHandler::ImageEnumerationHandler(std::shared_ptr<ImageStore> store,
                                                 std::shared_ptr<ImageEnumerationControl> control)
    : m_store(std::move(store)), m_control(std::move(control))
{
}

// Unsubscribes only when OnClose has not already done so. Held replies capture this handler, so
// they are dropped before it is destroyed.
ImageEnumerationHandler::~ImageEnumerationHandler()
{
    if (m_listening)
        m_store->Unsubscribe(this);
    m_control->DropHeld(this);
}

ChannelHandlerFactory ImageEnumerationHandler::Factory(std::shared_ptr<ImageStore> store,
                                                       std::shared_ptr<ImageEnumerationControl> control)
{
    // Every channel gets its own handler. All handlers share one store and one control.
    return [store, control](ChannelId) { return std::make_unique<ImageEnumerationHandler>(store, control); };
}

// Subscription state is reset on every open. The store subscription comes after the context is
// set, so an early push already has a context to send on.
void ImageEnumerationHandler::OnOpen(ChannelContext& context)
{
    MessageChannelHandler::OnOpen(context);
    {
        std::lock_guard lock(m_sendMutex);
        m_context = &context;
        m_subscribed = false;
        m_subscriptionOption = 0;
    }
    m_store->Subscribe(this);
    m_listening = true;
}

void ImageEnumerationHandler::OnClose(ChannelContext& context)
{
    // Afterwards neither a push nor a held reply uses the context.
    m_store->Unsubscribe(this);
    m_listening = false;
    // Dropped before the context is cleared, so a ReleaseHeldReply on another thread cannot send a
    // reply from this handler once the context is gone.
    m_control->DropHeld(this);
    {
        std::lock_guard lock(m_sendMutex);
        m_context = nullptr;
    }
    MessageChannelHandler::OnClose(context);
}

// After Mute, SendAll sends nothing, and OnOpen does not clear this flag.
void ImageEnumerationHandler::Mute()
{
    std::lock_guard lock(m_sendMutex);
    m_mute = true;
}

// Under m_sendMutex, so the messages of one reply are not interleaved with a push from another
// thread. Returns false when there is no context, when muted, or at the first Send that fails, and
// any later messages are not sent.
bool ImageEnumerationHandler::SendAll(const Messages& messages)
{
    std::lock_guard lock(m_sendMutex);
    if (m_context == nullptr || m_mute)
        return false;
    for (const auto& message : messages)
    {
        if (!m_context->Send(message))
            return false;
    }
    return true;
}

// Returns false for other classes and for unknown types, leaving those to the caller.
bool ImageEnumerationHandler::OnMessage(ChannelContext& context, const MessageHeader& header,
                                        std::span<const std::uint8_t> message)
{
    if (header.messageClass != kClassImageEnumeration)
        return false;
    switch (header.messageType)
    {
    case kIeGetImageList:
        OnGetImageList(context, header, message);
        return true;
    case kIeBasicImageInfo:
        OnBasicImageInfo(context, header, message);
        return true;
    case kIeGetMetadata:
        OnGetMetadata(context, header, message);
        return true;
    case kIeGetImageBuffer:
        OnGetImageBuffer(context, header, message);
        return true;
    case kIeEditImageMetadata:
        OnEdit(context, header, message);
        return true;
    case kIeGetCapabilities:
        OnGetCapabilities(context, header);
        return true;
    case kIeSetSubscription:
        OnSetSubscription(context, header, message);
        return true;
    default:
        return false; // answered with a CommonError
    }
}

void ImageEnumerationHandler::SendReply(std::uint8_t requestType, Messages messages,
                                        std::optional<ImageEnumerationFault> fault, std::uint32_t serial)
{
    // Byte 5 of a built message holds its type. An empty list gives 0, which also keeps the reply
    // from being counted.
    const std::uint8_t replyType = messages.empty() ? 0 : messages.front()[5];
    // Faults after which the payload still went out whole.
    const bool whole = !fault || fault->kind == ImageEnumerationFaultKind::Fragmented ||
                       fault->kind == ImageEnumerationFaultKind::RestartedReply ||
                       fault->kind == ImageEnumerationFaultKind::LoneContinuation ||
                       fault->kind == ImageEnumerationFaultKind::TrailingBytes;
    // Faults are applied and logged only while a context exists. Without one, SendAll below
    // returns false and nothing is counted.
    if (fault && m_context != nullptr)
    {
        m_context->Log().Write(LogLevel::Warning, "channel 3.0: fault " +
                                                      std::to_string(static_cast<int>(fault->kind)) +
                                                      " on request " + Hex(requestType));
        switch (fault->kind)
        {
        case ImageEnumerationFaultKind::Silence:
            return;
        case ImageEnumerationFaultKind::PartialReply:
        {
            std::vector<std::uint8_t>& first = messages.front();
            // The header size is read little-endian from bytes 6 and 7.
            const std::size_t headerSize = first[6] | (first[7] << 8);
            const std::size_t body = first.size() - headerSize;
            // A 40-byte header with a 100-byte body is cut to 90 bytes. A header-only message is
            // cut to half its header plus 8. Muting then keeps anything further from following the
            // cut message.
            first.resize(body > 0 ? headerSize + body / 2 : headerSize / 2 + 8);
            SendAll({first});
            Mute();
            return;
        }
        case ImageEnumerationFaultKind::FirstFragmentOnly:
        {
            std::vector<std::uint8_t> first = messages.front();
            // The first message is flagged as first only, so the reply claims more messages will
            // come. Nothing else is sent, but the handler stays unmuted.
            PutU32(first, 16, kIeFragmentFirst);
            SendAll({first});
            return;
        }
        case ImageEnumerationFaultKind::PartialHeader:
        {
            std::vector<std::uint8_t> first = messages.front();
            PutU32(first, 16, kIeFragmentFirst);
            // The second message, or a copy of the first if there is only one, is flagged as a
            // continuation and cut to between 1 and kMessageHeaderSize - 1 bytes, so the stream
            // stops inside a message header.
            std::vector<std::uint8_t> begun = messages.size() > 1 ? messages[1] : first;
            PutU32(begun, 16, 0);
            begun.resize(std::clamp<std::size_t>(fault->headerBytes, 1, kMessageHeaderSize - 1));
            SendAll({first, begun});
            Mute();
            return;
        }
        case ImageEnumerationFaultKind::ClaimsMore:
            // Overwrites the data-size field 8 bytes into the body, in the first chunk header or
            // first item header, with the claimed size. Other reply types go out unchanged.
            if (replyType == (kIeGetImageBuffer | kIeReplyBit))
                PutU32(messages.front(), kIeImageBufferHeaderSize + 8, fault->claimBytes);
            else if (replyType == (kIeGetMetadata | kIeReplyBit))
                PutU32(messages.front(), kIeMetadataHeaderSize + 8, fault->claimBytes);
            break;
        case ImageEnumerationFaultKind::CommonErrorReply:
            // The CommonError goes out in place of the reply, which is not counted.
            SendAll({BuildCommonError(fault->status, kClassImageEnumeration, requestType, "refused")});
            return;
        case ImageEnumerationFaultKind::RestartedReply:
        {
            // A copy of the first message, flagged first only, goes out before the full reply. The
            // reply therefore begins twice but is still delivered whole.
            std::vector<std::uint8_t> first = messages.front();
            PutU32(first, 16, kIeFragmentFirst);
            messages.insert(messages.begin(), std::move(first));
            break;
        }
        case ImageEnumerationFaultKind::LoneContinuation:
        {
            // A copy of the last message, flagged last only, goes out ahead of the real reply.
            std::vector<std::uint8_t> stray = messages.back();
            PutU32(stray, 16, kIeFragmentLast);
            if (replyType == (kIeGetImageList | kIeReplyBit))
                PutU32(stray, 32, 0); // a list fragment that changes nothing
            messages.insert(messages.begin(), std::move(stray));
            break;
        }
        case ImageEnumerationFaultKind::CapabilitiesWithBody:
        case ImageEnumerationFaultKind::TrailingBytes:
            // Filler bytes go on the end of the last message: 100 for TrailingBytes and 40 for
            // CapabilitiesWithBody. AppendBody keeps the length field in step.
            AppendBody(messages.back(), fault->kind == ImageEnumerationFaultKind::TrailingBytes ? 100 : 40,
                       0xA5);
            break;
        case ImageEnumerationFaultKind::ListNotMultipleOf24:
            // Ten extra bytes, so the list body is no longer a whole number of items.
            AppendBody(messages.back(), 10, 0x5A);
            break;
        case ImageEnumerationFaultKind::ErrorStatusWithBody:
            // Every message gets the fault's status at byte 20, while its body is kept.
            for (auto& message : messages)
                PutU32(message, 20, fault->status);
            break;
        case ImageEnumerationFaultKind::HugeDataSize:
            if (replyType == (kIeGetImageBuffer | kIeReplyBit))
                PutU32(messages.front(), kIeImageBufferHeaderSize + 8, 0xFFFFFFFFu);
            break;
        case ImageEnumerationFaultKind::ShortChunkHeader:
            if (replyType == (kIeGetImageBuffer | kIeReplyBit))
            {
                // A 30-byte body, while byte 60 still states the full chunk header size. It
                // replaces the whole reply, and the carried id is 0.
                std::vector<std::uint8_t> body(30, 0x11);
                auto message = ReplyMessage(replyType, kIeImageBufferHeaderSize,
                                            kIeFragmentFirst | kIeFragmentLast, kIeStatusSuccess, 0, 0, body);
                PutU32(message, 60, kIeChunkHeaderSize);
                messages = {std::move(message)};
            }
            break;
        case ImageEnumerationFaultKind::OverrunningChunk:
            // Built in two messages; the second resumes at the destination's end.
            if (messages.size() >= 2)
            {
                // FragmentFor set the fragment to half the object's size, so the reply has at
                // least two messages. The second message's offset is moved to the object's size,
                // so its data would start past the end. With 1000 data bytes, the second message's
                // offset goes from 500 to 1000.
                std::uint32_t destination = kIeBasicInfoSize;
                if (replyType == (kIeGetImageBuffer | kIeReplyBit))
                {
                    destination = GetU32(messages.front(), kIeImageBufferHeaderSize + 8);
                    if (destination == 0) // a JPEG: as long as its messages' data
                    {
                        destination = 0;
                        for (const auto& message : messages)
                            destination += GetU32(message, 36);
                    }
                }
                PutU32(messages[1], 24, destination);
            }
            break;
        case ImageEnumerationFaultKind::Fragmented:
            break; // applied when the reply was built
        case ImageEnumerationFaultKind::EndlessReply:
            // Replaces the reply entirely. It is not counted and no ledger entry is completed.
            SendEndless(replyType, *fault);
            return;
        }
    }
    // The reply is counted only when every message went out. The ledger is completed only for a
    // nonzero serial and a payload that went out whole.
    if (SendAll(messages) && replyType != 0)
    {
        m_control->Update([replyType](ImageEnumerationCounters& c) { ++c.replies[replyType]; });
        if (serial != 0 && whole)
        {
            if (const std::shared_ptr<TransferLedger> ledger = m_control->Ledger())
                ledger->Complete(serial);
        }
    }
}

// With a ledger and non-empty data, the data is replaced in place by the ledger's fill for a new
// serial, which is returned. Otherwise the data is left unchanged and 0 is returned.
std::uint32_t ImageEnumerationHandler::Patterned(ObjectKind kind, std::uint32_t format,
                                                 std::vector<std::uint8_t>& data) const
{
    const std::shared_ptr<TransferLedger> ledger = m_control->Ledger();
    if (!ledger || data.empty())
        return 0;
    // Only JPEG data of at least 4 bytes keeps its two leading and two trailing bytes. For it, 2
    // and 2 are passed to NewSerial.
    const bool jpeg = format == kImageFormatJpeg && data.size() >= 4;
    const std::uint32_t serial = ledger->NewSerial(kind, data.size(), jpeg ? 2 : 0, jpeg ? 2 : 0);
    // A copy is kept because Fill overwrites the data, and the kept JPEG bytes are restored from
    // it.
    const std::vector<std::uint8_t> original = data;
    ledger->Fill(serial, 0, data);
    if (jpeg)
    {
        // The markers stay: the format's own.
        data[0] = original[0];
        data[1] = original[1];
        data[data.size() - 2] = original[original.size() - 2];
        data[data.size() - 1] = original[original.size() - 1];
    }
    return serial;
}

void ImageEnumerationHandler::SendEndless(std::uint8_t replyType, const ImageEnumerationFault& fault)
{
    const bool list = replyType == (kIeGetImageList | kIeReplyBit);
    const std::size_t entrySize = list ? kIeListItemSize : kIeMetadataItemHeaderSize;
    // The body holds whole entries only, at least one. With fragmentBytes of 4.5 entries, the body
    // is 4 entries long.
    std::vector<std::uint8_t> body(std::max<std::size_t>(fault.fragmentBytes / entrySize, 1) * entrySize, 0);
    for (std::size_t at = 0; at < body.size(); at += entrySize)
    {
        ByteWriter w(body);
        w.Seek(at);
        if (list)
        {
            // Each list entry holds the image id, the value 1, a zero byte, and an 11-byte name.
            // The rest of the entry stays zero.
            w.U32(fault.endlessImageId);
            w.U32(1);
            w.U8(0);
            w.Bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ENDLESS.JPG"), 11));
        }
        else
        {
            w.U32(0x4746); // an item id asked for, with no data
        }
    }
    std::vector<std::uint8_t> message =
        ReplyMessage(replyType, list ? kIeImageListHeaderSize : kIeMetadataHeaderSize, kIeFragmentFirst,
                     kIeStatusSuccess, 0, 0, body);
    if (list)
        PutU32(message, 32, kIeListAdded);
    else
        PutU32(message, 36, kIeMetadataItemHeaderSize);
    const std::size_t headerSize = kIeImageListHeaderSize;
    std::uint32_t nextId = fault.endlessImageId;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t count = 0;
    // The same message goes out again and again until the bytes sent reach endlessBytes. A failed
    // send stops the loop at once.
    for (std::uint64_t sent = 0; sent < fault.endlessBytes; sent += message.size(), ++count)
    {
        if (fault.endlessPerSecond != 0)
        {
            // A camera that sends at its own pace (its receive thread waits with it).
            std::this_thread::sleep_until(start + std::chrono::microseconds(count * 1000000 / fault.endlessPerSecond));
        }
        // With distinct ids, every entry of each message gets a new id, counting up from
        // endlessImageId across messages.
        if (list && fault.endlessDistinct)
        {
            for (std::size_t at = headerSize; at + entrySize <= message.size(); at += entrySize)
                PutU32(message, at, nextId++);
        }
        if (!SendAll({message}))
            return;
        PutU32(message, 16, 0); // every further message continues the reply
    }
}

// The fragment size of a reply: the control's, or what a fault asks for.
static std::size_t FragmentFor(const ImageEnumerationControl& control,
                               const std::optional<ImageEnumerationFault>& fault, std::size_t destination)
{
    // Fragmented uses its own byte count, at least 1.
    if (fault && fault->kind == ImageEnumerationFaultKind::Fragmented)
        return std::max<std::size_t>(fault->fragmentBytes, 1);
    // OverrunningChunk halves the destination size, rounding up, so 1001 bytes give 501.
    if (fault && fault->kind == ImageEnumerationFaultKind::OverrunningChunk)
        return std::max<std::size_t>((destination + 1) / 2, 1);
    return control.FragmentSize();
}

void ImageEnumerationHandler::OnGetImageList(ChannelContext& context, const MessageHeader& header,
                                             std::span<const std::uint8_t> message)
{
    if (!ExpectSize(context, header, 20, "GetImageList"))
        return;
    // A value other than 10 is reported, but the request is still answered.
    if (const std::uint32_t value = GetU32(message, 16); value != 10)
        context.ReportViolation(ViolationKind::BadMessage,
                                "GetImageList carries " + std::to_string(value) + ", not 10");
    m_control->Update([](ImageEnumerationCounters& c) { ++c.requests[kIeGetImageList]; });
    const auto fault = m_control->TakeFault(kIeGetImageList);
    // Built and sent under the store's lock: no change of the list can come
    // between the list and its pushes.
    m_store->WithImages(
        [&](const std::vector<SimImage>& images)
        {
            // The destination size is 0 because no OverrunningChunk layout applies to lists.
            SendReply(kIeGetImageList, ListMessages(kIeListWhole, images, FragmentFor(*m_control, fault, 0)),
                      fault);
        });
}

void ImageEnumerationHandler::OnBasicImageInfo(ChannelContext& context, const MessageHeader& header,
                                               std::span<const std::uint8_t> message)
{
    if (!ExpectSize(context, header, 20, "BasicImageInfo"))
        return;
    const std::uint32_t id = GetU32(message, 16);
    m_control->Update([](ImageEnumerationCounters& c) { ++c.requests[kIeBasicImageInfo]; });
    const auto fault = m_control->TakeFault(kIeBasicImageInfo);
    const std::uint8_t replyType = kIeBasicImageInfo | kIeReplyBit;
    const auto image = m_store->Find(id);
    Messages messages;
    // An unknown id gets a header-only error reply, with the id in the carried field.
    if (!image)
    {
        messages = ErrorMessages(replyType, kIeBasicImageInfoHeaderSize, kIeStatusInvalidImageId, id);
    }
    else
    {
        const auto body = image->BasicInfoBytes();
        messages = PlainMessages(replyType, kIeBasicImageInfoHeaderSize, kIeStatusSuccess, id, body,
                                 FragmentFor(*m_control, fault, kIeBasicInfoSize));
    }
    SendReply(kIeBasicImageInfo, std::move(messages), fault);
}

void ImageEnumerationHandler::OnGetMetadata(ChannelContext& context, const MessageHeader& header,
                                            std::span<const std::uint8_t> message)
{
    if (!ExpectSize(context, header, 64, "GetMetadata"))
        return;
    const std::uint32_t id = GetU32(message, 16);
    if (GetU32(message, 20) != 0)
        context.ReportViolation(ViolationKind::BadMessage, "GetMetadata bytes 20-23 are not 0");
    std::vector<std::uint32_t> wanted;
    // Ten requested item ids, read from bytes 24 to 63.
    for (std::size_t i = 0; i < 10; ++i)
        wanted.push_back(GetU32(message, 24 + 4 * i));
    m_control->Update([](ImageEnumerationCounters& c) { ++c.requests[kIeGetMetadata]; });
    const auto fault = m_control->TakeFault(kIeGetMetadata);
    const auto image = m_store->Find(id);
    if (!image)
    {
        SendReply(
            kIeGetMetadata,
            ErrorMessages(kIeGetMetadata | kIeReplyBit, kIeMetadataHeaderSize, kIeStatusInvalidImageId, id),
            fault);
        return;
    }
    // Each item the image has, once, in the order asked.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> items;
    std::set<std::uint32_t> taken;
    for (const std::uint32_t item : wanted)
    {
        const auto found = image->metadata.find(item);
        // Ids of 0, ids the image lacks, and repeated ids are skipped. A request for 5, 0, 5, 9 on
        // an image holding only 5 yields the one item 5.
        if (item != 0 && found != image->metadata.end() && taken.insert(item).second)
            items.emplace_back(item, found->second);
    }
    SendReply(kIeGetMetadata,
              MetadataMessages(kIeStatusSuccess, id, items, FragmentFor(*m_control, fault, 0)), fault);
}

void ImageEnumerationHandler::OnGetImageBuffer(ChannelContext& context, const MessageHeader& header,
                                               std::span<const std::uint8_t> message)
{
    if (!ExpectSize(context, header, 80, "GetImageBuffer"))
        return;
    ByteReader r(message);
    r.Seek(16);
    const std::uint32_t id = r.U32();
    const std::uint32_t kind = r.U32();
    const std::uint32_t x = r.U32();
    const std::uint32_t y = r.U32();
    // Height comes before width in the request layout.
    const std::uint32_t height = r.U32();
    const std::uint32_t width = r.U32();
    const std::uint32_t field4 = r.U32();
    const std::uint32_t field5 = r.U32();
    const std::uint32_t scaleBits = r.U32();
    const std::uint32_t zero52 = r.U32();
    const std::uint32_t timeLow = r.U32();
    const std::uint32_t timeHigh = r.U32();
    const std::uint32_t format = r.U32();
    const std::uint32_t field10 = r.U32();
    const std::uint32_t zero72 = r.U32();
    const std::uint32_t zero76 = r.U32();
    if (zero52 != 0 || zero72 != 0 || zero76 != 0)
        context.ReportViolation(ViolationKind::BadMessage, "GetImageBuffer bytes 52-55 or 72-79 are not 0");
    // A preview request must leave every tile field zero and the scale at one. A breach is
    // reported, but the request still goes on.
    if (kind == kBufferKindPreview &&
        (x != 0 || y != 0 || height != 0 || width != 0 || field4 != 0 || field5 != 0 ||
         scaleBits != kScaleOne || timeLow != 0 || timeHigh != 0 || field10 != 0))
        context.ReportViolation(ViolationKind::BadMessage, "GetImageBuffer of a preview carries tile fields");
    if (kind != kBufferKindPreview && kind != kBufferKindTile)
        context.ReportViolation(ViolationKind::BadMessage,
                                "GetImageBuffer of buffer kind " + std::to_string(kind));
    m_control->Update([](ImageEnumerationCounters& c) { ++c.requests[kIeGetImageBuffer]; });
    const auto fault = m_control->TakeFault(kIeGetImageBuffer);

    const std::uint8_t replyType = kIeGetImageBuffer | kIeReplyBit;
    const auto image = m_store->Find(id);
    // An unspecified format is answered as JPEG.
    const std::uint32_t wireFormat = format == kImageFormatUnspecified ? kImageFormatJpeg : format;
    const ImageEnumerationControl::Capabilities capabilities = m_control->GetCapabilities();
    std::uint32_t status = kIeStatusSuccess;
    // Checks run in order and the first failure sets the status, so an unknown id hides any other
    // problem.
    if (!image)
        status = kIeStatusInvalidImageId;
    else if (kind != kBufferKindPreview && kind != kBufferKindTile)
        status = kIeStatusRequestFailed;
    else if (wireFormat != kImageFormatJpeg && wireFormat != kImageFormatRgb24)
        status = kIeStatusUnsupportedFormat;
    else if (kind == kBufferKindTile &&
             (width == 0 || height == 0 || std::uint64_t{x} + width > image->pictureWidth ||
              std::uint64_t{y} + height > image->pictureHeight || width > capabilities.maxTileWidth ||
              height > capabilities.maxTileHeight))
        status = kIeStatusInvalidBuffer;

    Messages messages;
    std::uint32_t serial = 0;
    if (status != kIeStatusSuccess)
    {
        messages = ErrorMessages(replyType, kIeImageBufferHeaderSize, status, id);
    }
    else if (kind == kBufferKindPreview)
    {
        std::vector<std::uint8_t> data = image->PreviewBytes(wireFormat);
        serial = Patterned(ObjectKind::Preview, wireFormat, data);
        const std::size_t size = data.size();
        // For OverrunningChunk the chunk header size is added back, so each message's data is half
        // the object.
        messages = PreviewMessages(*image, wireFormat, data,
                                   FragmentFor(*m_control, fault, size) +
                                       (fault && fault->kind == ImageEnumerationFaultKind::OverrunningChunk
                                            ? kIeChunkHeaderSize
                                            : 0));
    }
    else
    {
        Chunk chunk;
        chunk.kind = kBufferKindTile;
        chunk.format = wireFormat;
        chunk.width = width;
        chunk.height = height;
        chunk.tileX = x;
        chunk.tileY = y;
        chunk.tileWidth = width;
        chunk.tileHeight = height;
        chunk.scaleBits = scaleBits;
        std::vector<std::uint8_t> data = image->TileBytes(wireFormat, x, y, width, height);
        serial = Patterned(ObjectKind::Tile, wireFormat, data);
        // A tile's dataSize is always its real length, even for JPEG, unlike a preview.
        chunk.dataSize = static_cast<std::uint32_t>(data.size());
        messages = ImageBufferMessages(
            id, chunk, data,
            FragmentFor(*m_control, fault, data.size()) +
                (fault && fault->kind == ImageEnumerationFaultKind::OverrunningChunk ? kIeChunkHeaderSize
                                                                                     : 0));
    }
    if (m_control->HoldsImageBufferReplies())
    {
        // The built messages, the fault and the serial move into the held call, and
        // ReleaseHeldReply later sends them through SendReply. DropHeld discards them if the
        // channel closes first.
        m_control->Hold(this, [this, messages = std::move(messages), fault, serial]() mutable
                        { SendReply(kIeGetImageBuffer, std::move(messages), fault, serial); });
        return;
    }
    SendReply(kIeGetImageBuffer, std::move(messages), fault, serial);
}

void ImageEnumerationHandler::OnEdit(ChannelContext& context, const MessageHeader& header,
                                     std::span<const std::uint8_t> message)
{
    if (!ExpectSize(context, header, 28, "EditImageMetadata"))
        return;
    const std::uint32_t id = GetU32(message, 16);
    const std::uint32_t kind = GetU32(message, 20);
    const std::uint32_t value = GetU32(message, 24);
    // Kind 2 deletes. A nonzero value with it is reported, and the request still goes on.
    if (kind == 2 && value != 0)
        context.ReportViolation(ViolationKind::BadMessage,
                                "EditImageMetadata deleting with value " + std::to_string(value));
    m_control->Update([](ImageEnumerationCounters& c) { ++c.requests[kIeEditImageMetadata]; });
    // Any fault here takes the place of the edit, so the edit is not applied. Every kind other
    // than CommonErrorReply ends in silence.
    if (const auto fault = m_control->TakeFault(kIeEditImageMetadata))
    {
        // No reply type of its own: only silence or a CommonError apply.
        if (fault->kind == ImageEnumerationFaultKind::CommonErrorReply)
            SendAll(
                {BuildCommonError(fault->status, kClassImageEnumeration, kIeEditImageMetadata, "refused")});
        return;
    }
    // The change is pushed to every open channel by the store's listeners.
    bool applied = false;
    // A successful edit sends no direct reply. Only a failure answers, with a CommonError.
    if (kind == 1)
        applied = m_store->Rate(id, value);
    else if (kind == 2)
        applied = m_store->Remove(id);
    else
    {
        SendAll({BuildCommonError(kIeStatusRequestFailed, kClassImageEnumeration, kIeEditImageMetadata,
                                  "unknown edit kind")});
        return;
    }
    if (!applied)
        SendAll({BuildCommonError(kIeStatusInvalidImageId, kClassImageEnumeration, kIeEditImageMetadata,
                                  "Invalid ImageId")});
}

void ImageEnumerationHandler::OnGetCapabilities(ChannelContext& context, const MessageHeader& header)
{
    if (!ExpectSize(context, header, 16, "GetCapabilities"))
        return;
    m_control->Update([](ImageEnumerationCounters& c) { ++c.requests[kIeGetCapabilities]; });
    const auto fault = m_control->TakeFault(kIeGetCapabilities);
    const ImageEnumerationControl::Capabilities capabilities = m_control->GetCapabilities();
    // A header-only reply, whose capability values are written at bytes 36 to 55.
    auto message = ReplyMessage(kIeGetCapabilities | kIeReplyBit, kIeCapabilitiesHeaderSize,
                                kIeFragmentFirst | kIeFragmentLast, kIeStatusSuccess, 0, 0, {});
    ByteWriter w(message);
    w.Seek(36);
    w.U32(capabilities.maxTileWidth);
    w.U32(capabilities.maxTileHeight);
    w.U32(capabilities.value44);
    w.U32(capabilities.value48);
    w.U32(capabilities.value52);
    SendReply(kIeGetCapabilities, {std::move(message)}, fault);
}

void ImageEnumerationHandler::OnSetSubscription(ChannelContext& context, const MessageHeader& header,
                                                std::span<const std::uint8_t> message)
{
    if (!ExpectSize(context, header, 28, "SetSubscription"))
        return;
    ByteReader r(message);
    r.Seek(16);
    const std::uint32_t flags = r.U32();
    const std::uint32_t options = r.U32();
    // The byte is read only to move past it to bytes 25 to 27.
    r.U8(); // the option byte
    if (r.U8() != 0 || r.U8() != 0 || r.U8() != 0)
        context.ReportViolation(ViolationKind::BadMessage, "SetSubscription bytes 25-27 are not 0");
    m_control->Update([](ImageEnumerationCounters& c) { ++c.requests[kIeSetSubscription]; });
    const auto fault = m_control->TakeFault(kIeSetSubscription);

    std::uint32_t status = kIeStatusSuccess;
    std::uint32_t stateFlags = 0;
    std::uint32_t stateOption = 0;
    {
        std::lock_guard lock(m_sendMutex);
        // Fails when the capability bit is off or flags is above 1. A subscribe (flags 1) must
        // choose option 1 or 2. On failure the state stays as it was, and the reply reports the
        // state after the request.
        if ((m_control->GetCapabilities().value52 & kIeCapabilityPreviewSubscription) == 0 || flags > 1)
            status = kIeStatusRequestFailed;
        else if (flags == 1 && options != 1 && options != 2)
            status = kIeStatusUnsupportedFormat;
        else
        {
            m_subscribed = flags == 1;
            m_subscriptionOption = m_subscribed ? options : 0;
        }
        stateFlags = m_subscribed ? 1 : 0;
        stateOption = m_subscriptionOption;
    }
    auto reply = ReplyMessage(kIeSetSubscription | kIeReplyBit, kIeSubscriptionHeaderSize,
                              kIeFragmentFirst | kIeFragmentLast, status, 0, 0, {});
    PutU32(reply, 32, stateFlags);
    PutU32(reply, 36, stateOption);
    SendReply(kIeSetSubscription, {std::move(reply)}, fault);
}

// ---------------------------------------------------------------------------
// Pushes (the store's lock held).

void ImageEnumerationHandler::Push(std::uint32_t mask, const std::vector<SimImage>& images)
{
    if (images.empty() || !SendAll(ListMessages(mask, images, m_control->FragmentSize())))
        return;
    m_control->Update([](ImageEnumerationCounters& c) { ++c.pushes; });
}

// After the list push, a subscribed peer also gets a preview of each added image: JPEG for option
// 1, RGB24 for option 2.
void ImageEnumerationHandler::OnImagesAdded(const std::vector<SimImage>& images)
{
    Push(kIeListAdded, images);
    std::uint32_t option = 0;
    {
        std::lock_guard lock(m_sendMutex);
        // The option is copied under m_sendMutex and the lock released, since SendAll takes the
        // same mutex.
        option = m_subscribed ? m_subscriptionOption : 0;
    }
    if (option == 0)
        return;
    const std::uint32_t format = option == 1 ? kImageFormatJpeg : kImageFormatRgb24;
    for (const SimImage& image : images)
    {
        std::vector<std::uint8_t> data = image.PreviewBytes(format);
        const std::uint32_t serial = Patterned(ObjectKind::Preview, format, data);
        // Each preview that is sent whole is counted, and its ledger entry, if any, is completed.
        if (SendAll(PreviewMessages(image, format, data, m_control->FragmentSize())))
        {
            m_control->Update([](ImageEnumerationCounters& c) { ++c.subscriptionPreviews; });
            if (serial != 0)
                m_control->Ledger()->Complete(serial);
        }
    }
}

void ImageEnumerationHandler::OnImageRemoved(const SimImage& image)
{
    // A one-image push with the removed mask.
    Push(kIeListRemoved, {image});
}

void ImageEnumerationHandler::OnImageChanged(const SimImage& image)
{
    // A one-image push with the changed mask, carrying the image's current list item.
    Push(kIeListChanged, {image});
}

} // namespace Q7::Sim
