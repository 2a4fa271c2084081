/*
 * Simulates a camera's live-view service for a host. LiveViewControl answers live-view requests on
 * channel 5.1 and keeps the capabilities, configuration and run state, while a sender loop streams
 * generated image frames as data transfers once the host sets the state to 1 and both sub-channels
 * are attached. One mutex guards all of this state. One condition variable wakes the sender, the
 * held-reply senders and WaitUntil callers whenever counters, answers or state change. Injected
 * faults sit in one queue and each is taken once: the configuration and control paths take their
 * own two kinds, and the sender takes any other kind for its next frame. LiveViewHandler is the
 * per-channel adapter, and every channel it creates forwards open, close and messages to one
 * shared control.
 */
#include "SimLiveViewHandler.h"

#include "SimByteCursor.h"
#include "SimDataTransfer.h"
#include "SimLog.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace Q7::Sim
{

namespace
{

// Both OnMessage and the sender key on this channel. Only messages arriving here are handled, and
// detaching it resets the run state to 0.
constexpr ChannelId kFirst{5, 1};
constexpr std::uint32_t kFrameDataType = 0;
// All bits set, passed as the timeout field of every DataBegin this sender writes.
constexpr std::uint32_t kNoTimeout = 0xFFFFFFFF;
constexpr std::size_t kRequestSize = 16;
constexpr std::size_t kControlSize = 20;
constexpr std::size_t kWhiteBalanceSize = 24;
constexpr std::size_t kCapabilitiesSize = 56;

std::size_t ConfigurationSize(Version version)
{
    // Version 1.2 and later adds a trailing compression-quality byte. Both SetConfiguration
    // parsing and the configuration reply use this size to decide whether that byte is present, so
    // they always agree.
    return version >= Version{1, 2} ? 60 : 56;
}

std::uint32_t Bits(float value)
{
    // Reinterprets the float's bits with no numeric conversion, so the wire carries the exact IEEE
    // value. For example, 1.0f becomes 0x3F800000.
    return std::bit_cast<std::uint32_t>(value);
}

float Float(std::uint32_t bits)
{
    // Inverse of Bits: rebuilds the float from the 32 bits read off the wire.
    return std::bit_cast<float>(bits);
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void Put16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value)
{
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Breaks LVIM check `check` of an otherwise valid 1.4 frame.
void BreakCheck(std::vector<std::uint8_t>& frame, int check)
{
    // Each case overwrites one header field or the length so that a single validation check fails.
    // Case 2 cuts the frame to 150 bytes, below the fields BuildFrame writes up to offset 155.
    // Cases 7, 8 and 11 change two fields at once, so that the fields stay consistent with each
    // other except for the one being tested.
    switch (check)
    {
    case 2:
        frame.resize(150);
        break;
    case 3:
        frame[0] = 'X';
        break;
    case 4:
        Put16(frame, 4, 100);
        break;
    case 5:
        frame[6] = 2;
        break;
    case 6:
        Put32(frame, 12, 0xFFFFFFF0);
        break;
    case 7:
        Put16(frame, 108, 8), Put16(frame, 110, 16);
        break;
    case 8:
        Put16(frame, 108, 4), Put16(frame, 110, static_cast<std::uint16_t>(kLvimHeaderSize));
        break;
    case 10:
        Put32(frame, 36, 0xFFFFF);
        break;
    case 11:
        Put32(frame, 28, 0x1000000), Put16(frame, 40, 3);
        break;
    case 13:
        Put16(frame, 42, 45);
        break;
    case 15:
        Put32(frame, 52, 7000);
        break;
    default: // 16 (9, 12 and 14 only warn)
        Put32(frame, 72, 4001);
        break;
    }
}

// Writes (first + step * i) mod 256 for i in [0, size): the pattern repeats
// every 256 bytes, so one period is made and then copied, doubling.
void FillPattern(std::uint8_t* into, std::size_t size, std::uint8_t first, std::uint8_t step)
{
    // For sizes under 256 the period is the whole buffer, and the copy loop below never runs.
    const std::size_t period = std::min<std::size_t>(size, 256);
    for (std::size_t i = 0; i < period; ++i)
        into[i] = static_cast<std::uint8_t>(first + step * i);
    // Each pass copies from the start of the buffer and doubles what is filled. For example, with
    // size 600: 256 bytes are filled, then 256 more are copied (512), then the last 88.
    for (std::size_t done = period; done < size;)
    {
        // The source and destination never overlap, because at most `done` bytes are copied from
        // [0, done) into [done, 2*done).
        const std::size_t n = std::min(done, size - done);
        std::memcpy(into + done, into, n);
        done += n;
    }
}

} // namespace

// Free frame buffers. A buffer handed out comes back when the last owner of
// its frame (a packet waiting to be written) lets it go, on that thread.
struct LiveViewControl::FrameBuffers : std::enable_shared_from_this<FrameBuffers>
{
    // Reuses a returned buffer when one is free, keeping its capacity so resize in BuildFrame need
    // not reallocate. Otherwise it makes a new empty one.
    std::shared_ptr<std::vector<std::uint8_t>> Take()
    {
        std::unique_ptr<std::vector<std::uint8_t>> buffer;
        {
            std::lock_guard lock(mutex);
            if (!free.empty())
            {
                buffer = std::move(free.back());
                free.pop_back();
            }
        }
        if (!buffer)
            buffer = std::make_unique<std::vector<std::uint8_t>>();
        // The deleter puts the vector back on the free list instead of deleting it. It captures a
        // shared pointer to the pool, so the pool outlives every buffer still held by a pending
        // packet. This needs FrameBuffers to be owned by a shared_ptr, which the constructor
        // ensures with make_shared.
        return std::shared_ptr<std::vector<std::uint8_t>>(buffer.release(),
                                                           [self = shared_from_this()](std::vector<std::uint8_t>* b)
                                                           {
                                                               std::lock_guard lock(self->mutex);
                                                               self->free.emplace_back(b);
                                                           });
    }

    std::mutex mutex; // guards free
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free;
};

LiveViewControl::LiveViewControl()
    : m_frameBuffers(std::make_shared<FrameBuffers>()), m_sender(m_mutex, m_changed, kFirst)
{
}

LiveViewControl::~LiveViewControl()
{
    // Stops the sender before any member is destroyed, because SenderLoop reads and writes this
    // object's fields.
    Stop();
}

void LiveViewControl::SetCapabilities(const LiveViewCapabilities& capabilities)
{
    std::lock_guard lock(m_mutex);
    m_capabilities = capabilities;
}

void LiveViewControl::SetConfiguration(const LiveViewConfiguration& configuration)
{
    std::lock_guard lock(m_mutex);
    m_configuration = configuration;
}

LiveViewConfiguration LiveViewControl::Configuration() const
{
    std::lock_guard lock(m_mutex);
    return m_configuration;
}

void LiveViewControl::SetFrameTime(std::uint32_t ms)
{
    std::lock_guard lock(m_mutex);
    m_frameTimeMs = ms;
}

void LiveViewControl::SetFrameRate(std::uint32_t framesPerSecond)
{
    std::lock_guard lock(m_mutex);
    m_framesPerSecond = framesPerSecond;
}

void LiveViewControl::SetJpegSize(std::uint32_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_jpegSize = bytes;
}

void LiveViewControl::SetBlockSize(std::uint32_t bytes)
{
    std::lock_guard lock(m_mutex);
    // Never 0: SendFrame divides by the block size when it places the EndBesideLastBlock fault.
    m_blockSize = std::max<std::uint32_t>(bytes, 1);
}

void LiveViewControl::AddFault(LiveViewFault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults.push_back(fault);
}

void LiveViewControl::SetLedger(std::shared_ptr<TransferLedger> ledger)
{
    std::lock_guard lock(m_mutex);
    m_ledger = std::move(ledger);
}

void LiveViewControl::SpreadOverBothSubChannels(std::optional<std::uint32_t> seed)
{
    std::lock_guard lock(m_mutex);
    // Only forwards the seed to the sender, while holding the shared lock.
    m_sender.SpreadOverBothSubChannels(seed);
}

LiveViewCounters LiveViewControl::Counters() const
{
    std::lock_guard lock(m_mutex);
    // The state is copied in from m_state, so callers see both under one lock.
    LiveViewCounters counters = m_counters;
    counters.state = m_state;
    return counters;
}

std::vector<SentFrame> LiveViewControl::Sent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

bool LiveViewControl::WaitUntil(const std::function<bool(const LiveViewCounters&)>& predicate,
                                std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // The predicate runs under the lock on a fresh snapshot each time the condition variable
    // wakes. It returns false if the timeout passes first.
    return m_changed.wait_for(lock, timeout,
                              [&]
                              {
                                  LiveViewCounters counters = m_counters;
                                  counters.state = m_state;
                                  return predicate(counters);
                              });
}

std::uint32_t LiveViewControl::Now() const
{
    // Milliseconds since m_start, truncated to 32 bits. Used for GetTime replies and for the frame
    // timestamp at offset 20.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
            .count());
}

// ---------------------------------------------------------------------------
// The channels.

void LiveViewControl::Attach(ChannelContext& context)
{
    std::lock_guard lock(m_mutex);
    // Registers the channel with the sender and gives it SenderLoop as the body it runs.
    m_sender.Attach(context, [this] { SenderLoop(); });
}

void LiveViewControl::HoldConfigurationReplies(bool hold)
{
    std::unique_lock lock(m_mutex);
    // Releasing the hold sends every kept reply at once, in arrival order.
    m_holdConfigurationReplies = hold;
    if (!hold)
        SendHeldConfigurationReplies(lock, m_heldConfigurationReplies.size());
}

std::size_t LiveViewControl::ReleaseConfigurationReplies(std::size_t count)
{
    std::unique_lock lock(m_mutex);
    // Returns how many were sent. It returns 0 when another thread is already sending, and that
    // thread then delivers them.
    return SendHeldConfigurationReplies(lock, count);
}

void LiveViewControl::SendConfigurationReply(std::unique_lock<std::mutex>& lock, ChannelContext& context,
                                             std::vector<std::uint8_t> reply)
{
    // Behind those kept or being sent: the camera answers in order.
    if (m_holdConfigurationReplies || m_sendingHeldConfigurationReplies)
    {
        // The raw context pointer is stored. Detach removes entries for a closing context so that
        // none is written to after it closes.
        m_heldConfigurationReplies.emplace_back(&context, std::move(reply));
        m_counters.heldConfigurationReplies = m_heldConfigurationReplies.size();
        return;
    }
    // SendExclusive takes the lock by reference. SendHeldConfigurationReplies relies on the lock
    // being let go while a reply is written.
    m_sender.SendExclusive(lock, context, reply);
}

std::size_t LiveViewControl::SendHeldConfigurationReplies(std::unique_lock<std::mutex>& lock,
                                                          std::size_t count)
{
    // Another thread may be sending them (the lock is let go while one is
    // written): it sends these too, in order.
    if (m_sendingHeldConfigurationReplies)
        return 0;
    // This flag makes SendConfigurationReply queue new replies instead of sending them ahead of
    // the queue while the lock is let go.
    m_sendingHeldConfigurationReplies = true;
    std::size_t sent = 0;
    // Without hold, also those that came while these were sent.
    while (!m_heldConfigurationReplies.empty() && (sent < count || !m_holdConfigurationReplies))
    {
        // The entry is taken off before sending, so a concurrent Detach cannot erase it while it
        // is being written.
        auto [context, reply] = std::move(m_heldConfigurationReplies.front());
        m_heldConfigurationReplies.pop_front();
        m_counters.heldConfigurationReplies = m_heldConfigurationReplies.size();
        m_sender.SendExclusive(lock, *context, reply);
        ++sent;
    }
    m_sendingHeldConfigurationReplies = false;
    // Wakes callers waiting on the held-reply counter and any sender waiting for this flag to
    // clear.
    m_changed.notify_all();
    return sent;
}

void LiveViewControl::Detach(ChannelContext& context)
{
    std::unique_lock lock(m_mutex);
    // Drops replies still held for this context, since their stored pointer would outlive it.
    std::erase_if(m_heldConfigurationReplies, [&](const auto& held) { return held.first == &context; });
    m_counters.heldConfigurationReplies = m_heldConfigurationReplies.size();
    // The callback's slot and flag arguments are not used here. Only the channel identity matters.
    m_sender.Detach(lock, context,
                    [&](DataSender::Slot&, bool)
                    {
                        // A host that lost its channels starts over stopped.
                        if (context.Channel() == kFirst)
                            m_state = 0;
                    });
}

void LiveViewControl::Stop()
{
    // Also called from the destructor.
    m_sender.Stop();
}

// ---------------------------------------------------------------------------
// Replies.

std::vector<std::uint8_t> LiveViewControl::CapabilitiesReply(Version) const
{
    // The Version parameter is unused: every version gets the same fixed 56-byte layout.
    auto message = StartMessage(kClassLiveView, kLvCapabilities, kCapabilitiesSize, kCapabilitiesSize);
    ByteWriter w(message);
    w.Seek(kMessageHeaderSize);
    const LiveViewCapabilities& c = m_capabilities;
    w.U32(c.flags);
    w.U32(c.areaWidth);
    w.U32(c.areaHeight);
    w.U32(c.maxDimension);
    // Ranges high to low, as some cameras send them.
    w.U32(Bits(c.qualityHigh));
    w.U32(Bits(c.qualityLow));
    w.U32(Bits(c.lightnessLow));
    w.U32(Bits(c.lightnessHigh));
    w.U32(c.formatMask);
    // The three trailing bytes finish the 56-byte message, with no padding written.
    w.U8(c.colorMask);
    w.U8(c.minCompQuality);
    w.U8(c.maxCompQuality);
    return message;
}

std::vector<std::uint8_t> LiveViewControl::ConfigurationReply(Version version,
                                                              std::optional<std::uint16_t> configId) const
{
    const std::size_t size = ConfigurationSize(version);
    auto message = StartMessage(kClassLiveView, kLvConfiguration, size, size);
    ByteWriter w(message);
    w.Seek(kMessageHeaderSize);
    const LiveViewConfiguration& c = m_configuration;
    w.U32(c.flags);
    w.U32(c.cropX);
    w.U32(c.cropY);
    w.U32(c.cropWidth);
    w.U32(c.cropHeight);
    w.U32(c.preferredDimension);
    // Floats travel as their raw bits; see Bits.
    w.U32(Bits(c.quality));
    w.U32(Bits(c.lightness));
    w.U32(c.format);
    w.U8(c.colorMode);
    w.U8(c.noDownsample);
    // Versions before 1.1 always get 0. Otherwise an echoed id from the ForeignConfigId fault
    // overrides the stored one.
    w.U16(version >= Version{1, 1} ? configId.value_or(c.configId) : 0);
    // Size 60 means version 1.2 or later (see ConfigurationSize).
    if (size == 60)
        w.U8(c.compQuality);
    return message;
}

std::vector<std::uint8_t> LiveViewControl::ControlReply(std::uint32_t state) const
{
    auto message = StartMessage(kClassLiveView, kLvControl, kControlSize, kControlSize);
    // Only the first payload byte is written. The state always fits, because OnSetControl accepts
    // only 0 to 2.
    message[kMessageHeaderSize] = static_cast<std::uint8_t>(state);
    return message;
}

// ---------------------------------------------------------------------------
// The host's messages.

bool LiveViewControl::OnMessage(ChannelContext& context, const MessageHeader& header,
                                std::span<const std::uint8_t> message, const SizeCheck& expect)
{
    // Returning false leaves messages on other channels unhandled by this control.
    if (context.Channel() != kFirst)
        return false; // the host sends everything on 5.1
    const Version version = context.NegotiatedVersion();
    ByteReader r(message);
    r.Seek(kMessageHeaderSize);
    if (header.messageClass == kClassLiveView)
    {
        std::vector<std::uint8_t> reply;
        switch (header.messageType)
        {
        case kLvGetCapabilities:
            // A size mismatch still counts as handled: true is returned with no reply.
            if (!expect(kRequestSize, "GetCapabilities"))
                return true;
            {
                std::lock_guard lock(m_mutex);
                ++m_counters.capabilityRequests;
                reply = CapabilitiesReply(version);
            }
            break;
        case kLvGetConfiguration:
            if (!expect(kRequestSize, "GetConfiguration"))
                return true;
            {
                std::unique_lock lock(m_mutex);
                ++m_counters.configurationRequests;
                // Routed through SendConfigurationReply rather than sent directly, so it queues
                // behind any held configuration replies and the camera's reply order is kept.
                SendConfigurationReply(lock, context, ConfigurationReply(version, std::nullopt));
                m_changed.notify_all();
            }
            return true;
        case kLvSetConfiguration:
            // The expected size follows the negotiated version, which is 56 or 60 bytes.
            if (expect(ConfigurationSize(version), "SetConfiguration"))
                OnSetConfiguration(context, message);
            return true;
        case kLvGetControl:
            if (!expect(kRequestSize, "GetControl"))
                return true;
            {
                std::lock_guard lock(m_mutex);
                reply = ControlReply(m_state);
            }
            break;
        case kLvSetControl:
            if (expect(kControlSize, "SetControl"))
            {
                const std::uint8_t control = r.U8();
                // Short-circuit: when the control is above 2, bytes 17 to 19 are not read.
                if (control > 2 || r.U8() != 0 || r.U8() != 0 || r.U8() != 0)
                    context.ReportViolation(ViolationKind::BadMessage, "SetControl with control " +
                                                                           std::to_string(control) +
                                                                           " or non-zero bytes 17 to 19");
                else
                    OnSetControl(context, control);
            }
            return true;
        case kLvGetTime:
            if (!expect(kRequestSize, "GetTime"))
                return true;
            reply = StartMessage(kClassLiveView, kLvTime, kControlSize, kControlSize);
            // Now() wraps after about 49.7 days of uptime, since it is 32-bit milliseconds.
            Put32(reply, kMessageHeaderSize, Now());
            {
                std::lock_guard lock(m_mutex);
                ++m_counters.timeRequests;
            }
            break;
        case kLvSetWhiteBalancePoint:
            if (expect(kWhiteBalanceSize, "SetWhiteBalancePoint"))
            {
                std::lock_guard lock(m_mutex);
                // Bit 0 of the capability flags gates this request. Without it a violation is
                // reported and nothing is recorded.
                if ((m_capabilities.flags & 1) == 0)
                {
                    context.ReportViolation(ViolationKind::UnexpectedMessage,
                                            "SetWhiteBalancePoint on a camera without the capability");
                    return true;
                }
                // The X and Y values are read in that order, straight after the message header.
                m_counters.whiteBalanceX = r.U32();
                m_counters.whiteBalanceY = r.U32();
                ++m_counters.whiteBalanceRequests;
                m_changed.notify_all();
            }
            return true;
        default:
            return false;
        }
        // Never between the two parts of a block the sender writes on 5.1.
        std::unique_lock lock(m_mutex);
        m_sender.SendExclusive(lock, context, reply);
        m_changed.notify_all();
        return true;
    }
    if (header.messageClass != kClassDataTransfer)
        return false;
    switch (header.messageType)
    {
    case kDataBeginAck:
    case kDataEndAck:
    case kDataAbort:
        if (expect(kDataIdMessageSize, "data-transfer answer"))
        {
            const std::uint32_t dataId = r.U32();
            std::lock_guard lock(m_mutex);
            // Kept for WaitForAnswer, which matches answers by dataId and discards answers for
            // other ids.
            m_answers.push_back({header.messageType, dataId});
            m_changed.notify_all();
        }
        return true;
    case kDataError:
    {
        if (!expect(kDataErrorHeaderSize, "DataError"))
            return true;
        const std::uint32_t errorId = r.U32();
        std::lock_guard lock(m_mutex);
        // Only recorded. The sender does not react to host data errors.
        m_counters.hostDataErrors.push_back(errorId);
        m_changed.notify_all();
        return true;
    }
    default:
        return false;
    }
}

void LiveViewControl::OnSetConfiguration(ChannelContext& context, std::span<const std::uint8_t> message)
{
    const Version version = context.NegotiatedVersion();
    ByteReader r(message);
    r.Seek(kMessageHeaderSize);
    LiveViewConfiguration c;
    c.flags = r.U32();
    c.cropX = r.U32();
    c.cropY = r.U32();
    c.cropWidth = r.U32();
    c.cropHeight = r.U32();
    c.preferredDimension = r.U32();
    // Quality and lightness arrive as raw float bits.
    c.quality = Float(r.U32());
    c.lightness = Float(r.U32());
    c.format = r.U32();
    c.colorMode = r.U8();
    c.noDownsample = r.U8();
    c.configId = r.U16();
    // The compression-quality byte exists only in the 60-byte layout.
    if (ConfigurationSize(version) == 60)
        c.compQuality = r.U8();
    std::vector<std::uint8_t> reply;
    {
        std::lock_guard lock(m_mutex);
        ++m_counters.setConfigurations;
        const LiveViewCapabilities& caps = m_capabilities;
        // Clamped to what the camera can do; a format it does not offer is kept as it was.
        c.cropX = std::min(c.cropX, caps.areaWidth);
        c.cropY = std::min(c.cropY, caps.areaHeight);
        c.cropWidth = std::min(c.cropWidth, caps.areaWidth - c.cropX);
        c.cropHeight = std::min(c.cropHeight, caps.areaHeight - c.cropY);
        // The minimum dimension of 16 matches BuildFrame's floor on width.
        c.preferredDimension = std::clamp<std::uint32_t>(c.preferredDimension, 16, caps.maxDimension);
        c.quality = std::clamp(c.quality, caps.qualityLow, caps.qualityHigh);
        c.lightness = std::clamp(c.lightness, caps.lightnessLow, caps.lightnessHigh);
        // The format is kept unless it is one the capabilities mask allows and it is either JPEG
        // or RGB24. Otherwise the previous format stays.
        if ((c.format & caps.formatMask) == 0 || (c.format != kLvFormatJpeg && c.format != kLvFormatRgb24))
            c.format = m_configuration.format;
        if (ConfigurationSize(version) == 60)
            c.compQuality = std::clamp(c.compQuality, caps.minCompQuality, caps.maxCompQuality);
        else
            c.compQuality = m_configuration.compQuality;
        if (version < Version{1, 1})
            c.configId = 0;
        m_configuration = c;
        std::optional<std::uint16_t> echoed;
        // Only the first ForeignConfigId fault is taken, and it affects just this one reply.
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it)
        {
            if (it->kind == LiveViewFaultKind::ForeignConfigId)
            {
                echoed = it->configId;
                m_faults.erase(it);
                ++m_counters.faultsApplied;
                break;
            }
        }
        reply = ConfigurationReply(version, echoed);
        m_changed.notify_all();
    }
    // The lock is taken again because SendConfigurationReply needs a unique_lock it can release
    // while writing.
    std::unique_lock lock(m_mutex);
    SendConfigurationReply(lock, context, std::move(reply));
}

void LiveViewControl::OnSetControl(ChannelContext& context, std::uint8_t control)
{
    bool late = false;
    {
        std::lock_guard lock(m_mutex);
        ++m_counters.setControls;
        m_state = control;
        if (control == 1)
            m_nextFrame = std::chrono::steady_clock::now();
        if (control == 0)
        {
            // Only a stop (control 0) consumes a LateControlReply fault.
            for (auto it = m_faults.begin(); it != m_faults.end(); ++it)
            {
                if (it->kind == LiveViewFaultKind::LateControlReply)
                {
                    m_faults.erase(it);
                    ++m_counters.faultsApplied;
                    late = true;
                    break;
                }
            }
        }
        m_changed.notify_all();
    }
    // A reply of the state before the stop, as a camera that answers late.
    std::unique_lock lock(m_mutex);
    if (late)
        m_sender.SendExclusive(lock, context, ControlReply(1));
    m_sender.SendExclusive(lock, context, ControlReply(control));
}

// ---------------------------------------------------------------------------
// The sender.

bool LiveViewControl::ReadyToSend() const
{
    // Both sub-channel slots must be attached. With a frame rate of 0 there is no pacing, and a
    // frame goes out as soon as the previous one ends.
    return m_state == 1 && m_sender.first.context != nullptr && m_sender.second.context != nullptr &&
           (m_framesPerSecond == 0 || std::chrono::steady_clock::now() >= m_nextFrame);
}

void LiveViewControl::SenderLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;)
    {
        while (!m_sender.Stopping() && !ReadyToSend())
        {
            // When only the frame time blocks sending, this waits until it is due. Otherwise it
            // waits for a notify from a state, attach or stop change.
            if (m_state == 1 && m_framesPerSecond != 0 && m_sender.first.context != nullptr &&
                m_sender.second.context != nullptr)
                m_changed.wait_until(lock, m_nextFrame);
            else
                m_changed.wait(lock);
        }
        if (m_sender.Stopping())
            return;
        if (m_framesPerSecond != 0)
            m_nextFrame += std::chrono::nanoseconds(1000000000 / m_framesPerSecond);
        std::optional<LiveViewFault> fault;
        // Takes at most one fault per frame: the first queued one that belongs to neither the
        // configuration nor the control path.
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it)
        {
            if (it->kind != LiveViewFaultKind::ForeignConfigId &&
                it->kind != LiveViewFaultKind::LateControlReply)
            {
                fault = *it;
                m_faults.erase(it);
                ++m_counters.faultsApplied;
                break;
            }
        }
        // Every frame's outcome lands in exactly one counter.
        switch (SendFrame(lock, fault))
        {
        case Outcome::Completed:
            ++m_counters.framesCompleted;
            break;
        case Outcome::AbortedByHost:
            ++m_counters.abortedByHost;
            break;
        case Outcome::AbortedByCamera:
            ++m_counters.abortedByCamera;
            break;
        case Outcome::Interrupted:
            ++m_counters.interrupted;
            break;
        }
        m_changed.notify_all();
    }
}

std::shared_ptr<std::vector<std::uint8_t>>
LiveViewControl::BuildFrame(const std::optional<LiveViewFault>& fault)
{
    const LiveViewConfiguration& c = m_configuration;
    // The height is two thirds of the width, with integer division. For example, width 16 gives
    // height 10, and width 640 gives 426.
    const std::uint32_t width = std::max<std::uint32_t>(c.preferredDimension, 16);
    const std::uint32_t height = std::max<std::uint32_t>(width * 2 / 3, 1);
    const bool jpeg = c.format == kLvFormatJpeg;
    const std::uint32_t rgbSize = width * height * 3;
    std::uint32_t imageSize = rgbSize;
    if (jpeg)
        imageSize =
            m_jpegSize != 0 ? m_jpegSize : std::max<std::uint32_t>(rgbSize / 500 * c.compQuality / 1, 64);
    const std::string status = "sim";
    std::shared_ptr<std::vector<std::uint8_t>> frame = m_frameBuffers->Take();
    std::vector<std::uint8_t>& f = *frame;
    // The frame is the header, then the image, then the status text. The status is trimmed again
    // below when it cannot be addressed.
    f.resize(kLvimHeaderSize + imageSize + status.size());
    // A reused buffer keeps its old bytes, so the header is zeroed before the fields are written.
    std::memset(f.data(), 0, kLvimHeaderSize);
    // Pre-increment, so the first frame is number 1. SendFrame reads m_frameNumber for the file
    // name afterwards.
    const std::uint32_t number = ++m_frameNumber;
    Put32(f, 0, 0x4D49564C);
    Put16(f, 4, kLvimHeaderSize);
    f[6] = 1;
    f[7] = 4;
    Put32(f, 8, kLvimHeaderSize);
    Put32(f, 12, imageSize);
    Put32(f, 16, number);
    Put32(f, 20, Now());
    Put32(f, 24, jpeg ? kLvFormatJpeg : kLvFormatRgb24);
    Put32(f, 28, width);
    Put32(f, 32, height);
    // The row stride and the value at offset 40 are 0 for JPEG and width × 3 and 3 for RGB24.
    Put32(f, 36, jpeg ? 0 : width * 3);
    Put16(f, 40, jpeg ? 0 : 3);
    Put32(f, 44, m_capabilities.areaWidth);
    Put32(f, 48, m_capabilities.areaHeight);
    Put32(f, 52, c.cropX);
    Put32(f, 56, c.cropY);
    Put32(f, 60, c.cropWidth);
    Put32(f, 64, c.cropHeight);
    // The crop rectangle is written twice, at offsets 52 and 68.
    Put32(f, 68, c.cropX);
    Put32(f, 72, c.cropY);
    Put32(f, 76, c.cropWidth);
    Put32(f, 80, c.cropHeight);
    Put32(f, 84, Bits(c.quality));
    Put32(f, 88, Bits(c.lightness));
    Put32(f, 92, Bits(1.0f));
    Put32(f, 96, Bits(1.0f));
    Put32(f, 100, Bits(1.0f));
    f[104] = c.colorMode == 2 ? 2 : 1;
    Put16(f, 108, static_cast<std::uint16_t>(status.size()));
    Put16(f, 110, 0); // set below when the offset fits in 16 bits
    // Offsets 112 to 147 are all set to ones, then offset 124 is cleared.
    for (std::size_t offset = 112; offset < 148; offset += 4)
        Put32(f, offset, 0xFFFFFFFF);
    Put32(f, 124, 0); // integration time absent
    Put32(f, 148, m_frameTimeMs);
    // The frame number appears both at offset 16 and at offset 152.
    Put32(f, 152, number);
    std::uint8_t* image = f.data() + kLvimHeaderSize;
    // Cleared for every frame, so SendFrame binds the ledger only when this frame received a
    // serial.
    m_frameSerial = 0;
    if (m_ledger)
    {
        m_frameSerial = m_ledger->NewSerial(ObjectKind::LiveView, imageSize, jpeg ? 2 : 0, jpeg ? 2 : 0);
        m_ledger->Fill(m_frameSerial, 0, std::span<std::uint8_t>(image, imageSize));
        if (jpeg)
        {
            // The JPEG start-of-image and end-of-image markers overwrite the ends of the filled
            // bytes, so the payload still starts and ends like a JPEG.
            image[0] = 0xFF;
            image[1] = 0xD8;
            image[imageSize - 2] = 0xFF;
            image[imageSize - 1] = 0xD9;
        }
    }
    else if (jpeg)
    {
        // The first byte of the pattern follows the frame number, so consecutive frames differ.
        FillPattern(image, imageSize, static_cast<std::uint8_t>(number), 7);
        image[0] = 0xFF;
        image[1] = 0xD8;
        image[imageSize - 2] = 0xFF;
        image[imageSize - 1] = 0xD9;
    }
    else
    {
        FillPattern(image, imageSize, static_cast<std::uint8_t>(number), 1);
    }
    // The status text follows the image; its 16-bit offset reaches it only in
    // small frames, so larger frames carry none.
    const std::size_t statusOffset = kLvimHeaderSize + imageSize;
    // Example: a 16-pixel-wide JPEG frame of 64 image bytes fits, so the offset and "sim" are
    // written. A 640-wide RGB24 frame, with 817920 image bytes, goes over 0xFFFF and carries no
    // status.
    if (statusOffset + status.size() <= 0xFFFF)
    {
        Put16(f, 110, static_cast<std::uint16_t>(statusOffset));
        std::memcpy(f.data() + statusOffset, status.data(), status.size());
    }
    else
    {
        Put16(f, 108, 0);
        // Removes the three bytes reserved for the status text.
        f.resize(statusOffset);
    }
    if (fault && fault->kind == LiveViewFaultKind::MalformedLvim)
        BreakCheck(f, fault->check);
    if (fault && fault->kind == LiveViewFaultKind::ZeroSizeFrame)
        f.clear();
    return frame;
}

LiveViewControl::Outcome LiveViewControl::WaitForAnswer(std::unique_lock<std::mutex>& lock,
                                                        std::uint32_t dataId, std::uint8_t type,
                                                        const DataSender::Open& open, DataSender::Slot& data)
{
    // The loop runs while the lock is held, except inside wait, and every wake re-checks the open
    // state, the answers and the run state.
    for (;;)
    {
        // The channels that were open when the frame began are gone, or have been reopened.
        if (!m_sender.IsOpen(open))
            return Outcome::Interrupted;
        for (auto it = m_answers.begin(); it != m_answers.end();)
        {
            if (it->dataId != dataId)
            {
                it = m_answers.erase(it); // an old transfer's: done with
                continue;
            }
            const std::uint8_t answer = it->type;
            it = m_answers.erase(it);
            if (answer == kDataAbort)
                return Outcome::AbortedByHost;
            // A matching dataId with a different answer type is consumed and ignored.
            if (answer == type)
                return Outcome::Completed;
        }
        // Checked only after the queued answers, so an answer that already arrived still wins over
        // a stop.
        if (m_state != 1)
        {
            // Stopped or paused: the unacknowledged frame is abandoned.
            m_sender.SendIn(lock, data, open, BuildDataIdMessage(kDataAbort, dataId));
            // FollowAbort is called on the same slot that carried the abort message.
            m_sender.FollowAbort(data);
            return Outcome::AbortedByCamera;
        }
        m_changed.wait(lock);
    }
}

LiveViewControl::Outcome LiveViewControl::SendFrame(std::unique_lock<std::mutex>& lock,
                                                    std::optional<LiveViewFault> fault)
{
    // Captures which channel opening this frame belongs to. Every later send checks against it, so
    // a frame never continues on reopened channels.
    const DataSender::Open open = m_sender.Current();
    const std::shared_ptr<std::vector<std::uint8_t>> frame = BuildFrame(fault);
    const std::uint64_t size = frame->size();
    const std::uint32_t dataId = m_nextDataId++;
    // The sender loop never hands ForeignConfigId to this function, so that kind stands for "no
    // fault" here.
    const LiveViewFaultKind kind = fault ? fault->kind : LiveViewFaultKind::ForeignConfigId; // none
    char name[32];
    // The name uses the number just assigned by BuildFrame, zero-padded to six digits.
    std::snprintf(name, sizeof name, "LV_%06u.LVIM", m_frameNumber);
    std::uint64_t announced = size;
    if (kind == LiveViewFaultKind::MaxDataSize)
        announced = fault->maxDataSize;
    if (m_ledger && m_frameSerial != 0 && size >= kLvimHeaderSize)
    {
        const bool jpeg = m_configuration.format == kLvFormatJpeg;
        m_ledger->Bind(5, dataId, {m_frameSerial, size, kLvimHeaderSize, jpeg ? 2u : 0u, jpeg ? 2u : 0u, false});
    }
    // Answers left over from earlier frames must not be taken as this frame's.
    m_answers.clear();
    m_sent.push_back(
        {dataId, m_frameNumber, m_configuration.format, size, std::chrono::steady_clock::now(), false});
    ++m_counters.framesBegun;
    const bool beside = kind == LiveViewFaultKind::EndBesideLastBlock;
    DataSender::Slot& data = beside ? m_sender.second : m_sender.DataSlot();
    // DataBegin always goes on the control slot, even when the data is forced onto the second
    // slot.
    if (!m_sender.SendIn(lock, m_sender.ControlSlot(), open,
                         BuildDataBegin(kFrameDataType, dataId, announced, kNoTimeout, name)))
        return Outcome::Interrupted;
    Outcome outcome = WaitForAnswer(lock, dataId, kDataBeginAck, open, data);
    if (outcome != Outcome::Completed)
        return outcome;

    // Splits the frame in half. Example: with size 1000 and afterBytes 100, a block header
    // claiming 500 bytes goes on the second sub-channel with only 100 bytes behind it. Then bytes
    // 500 to 999 go as a full block on the first sub-channel, followed by DataEnd. bytesSent grows
    // by 600.
    if (kind == LiveViewFaultKind::FailedBlockBesideEnd && size > 1)
    {
        const std::uint64_t split = size / 2;
        // At most split − 1 bytes are sent, so the first block is always short of what its header
        // claims.
        const std::uint64_t sent = std::min(fault->afterBytes, split - 1);
        const auto header = BuildDataBlockHeader(dataId, static_cast<std::uint32_t>(split),
                                                 static_cast<std::uint32_t>(split));
        if (!m_sender.SendParts(
                lock, m_sender.second, open.second,
                {DataSender::Part{header, nullptr},
                 DataSender::Part{std::span(frame->data(), static_cast<std::size_t>(sent)), nullptr}}))
            return Outcome::Interrupted;
        // The first block's header is the host's before the second block comes.
        m_changed.wait_for(lock, std::chrono::milliseconds(150), [&] { return !m_sender.IsOpen(open); });
        const std::span<const std::uint8_t> rest = std::span(*frame).subspan(static_cast<std::size_t>(split));
        if (!m_sender.SendIn(lock, m_sender.first, open, BuildDataBlock(dataId, rest)) ||
            !m_sender.SendIn(lock, m_sender.first, open, BuildDataEnd(dataId, size)))
            return Outcome::Interrupted;
        m_counters.bytesSent += sent + rest.size();
        // The result is EndAck, an abort, or an interruption, whatever the host makes of the
        // incomplete first block.
        outcome = WaitForAnswer(lock, dataId, kDataEndAck, open, data);
        for (SentFrame& sentFrame : m_sent)
        {
            if (sentFrame.dataId == dataId && outcome == Outcome::Completed)
                sentFrame.completed = true;
        }
        return outcome;
    }

    DataSender::Blocks blocks;
    blocks.dataId = dataId;
    blocks.bytes = frame;
    blocks.blockSize = m_blockSize;
    blocks.slot = &data;
    blocks.lastBlockOneByteLonger = kind == LiveViewFaultKind::BlockBeyondMaxSize;
    // The block settings, the fault position and the two callbacks below all go to the sender's
    // SendBlocks.
    blocks.atOnce = true;
    // A fault in the middle of the frame strikes at its byte offset within
    // the frame (also when `afterBytes` lies beyond a small frame): a fault
    // taken for this frame always happens.
    if (size > 0 && (kind == LiveViewFaultKind::AbortMidFrame || kind == LiveViewFaultKind::StallMidFrame ||
                     kind == LiveViewFaultKind::DropMidFrame || kind == LiveViewFaultKind::SeekMidFrame))
        blocks.faultAt = std::min(fault->afterBytes, size - 1);
    if (size > 0 && beside)
        blocks.faultAt = (size - 1) / m_blockSize * m_blockSize; // the last block
    // Called by SendBlocks when it reaches faultAt. Returning nullopt lets the frame continue from
    // the given offset. Returning an outcome ends the frame.
    const auto atFault = [&](std::uint64_t& offset) -> std::optional<Outcome>
    {
        if (kind == LiveViewFaultKind::AbortMidFrame)
        {
            m_sender.SendIn(lock, data, open, BuildDataIdMessage(kDataAbort, dataId));
            m_sender.FollowAbort(data);
            return Outcome::AbortedByCamera;
        }
        if (kind == LiveViewFaultKind::SeekMidFrame)
        {
            // The seek target is capped at the frame size. The blocks then resume from that
            // offset.
            offset = std::min(fault->seekTo, size);
            if (!m_sender.SendIn(lock, data, open, BuildDataSeek(dataId, offset)))
                return Outcome::Interrupted;
            return std::nullopt; // the frame goes on from there
        }
        // The last block goes on the second sub-channel while DataEnd goes on the first. An answer
        // for this dataId counts as the host having responded.
        if (beside)
        {
            const std::span<const std::uint8_t> last(frame->data() + offset,
                                                     static_cast<std::size_t>(size - offset));
            const auto answered = [&]
            {
                return std::any_of(m_answers.begin(), m_answers.end(),
                                   [dataId](const Answer& answer) { return answer.dataId == dataId; });
            };
            if (!m_sender.SendEndBesideBlock(lock, open, m_sender.second, m_sender.first, dataId, last,
                                             BuildDataEnd(dataId, size), std::chrono::milliseconds(0), answered,
                                             std::chrono::milliseconds(300)))
                return Outcome::Interrupted;
            m_counters.bytesSent += last.size();
            return WaitForAnswer(lock, dataId, kDataEndAck, open, data);
        }
        // StallMidFrame and DropMidFrame send half a block and then hang. The last argument tells
        // them apart.
        return m_sender.SendHalfBlockAndHang(lock, open, blocks, offset,
                                             kind == LiveViewFaultKind::DropMidFrame);
    };
    // Checked after each block. A host abort for this frame, or a run state other than 1, ends the
    // frame through WaitForAnswer. A stop then makes the camera send its own abort.
    const auto afterBlock = [&]() -> std::optional<Outcome>
    {
        for (const Answer& answer : m_answers)
        {
            if (answer.type == kDataAbort && answer.dataId == dataId)
                return WaitForAnswer(lock, dataId, kDataAbort, open, data);
        }
        if (m_state != 1)
            return WaitForAnswer(lock, dataId, kDataEndAck, open, data);
        return std::nullopt;
    };
    // A value means the frame already ended inside SendBlocks, through a fault or afterBlock. No
    // value means every block went out and DataEnd is still due.
    if (const std::optional<Outcome> ended =
            m_sender.SendBlocks(lock, open, blocks, atFault, afterBlock, m_counters.bytesSent))
    {
        if (*ended == Outcome::Completed)
        {
            for (SentFrame& sent : m_sent)
            {
                if (sent.dataId == dataId)
                    sent.completed = true;
            }
        }
        return *ended;
    }

    std::uint64_t total = size;
    if (kind == LiveViewFaultKind::ShortDataEnd && total > 0)
        --total;
    if (!m_sender.SendIn(lock, m_sender.ControlSlot(), open, BuildDataEnd(dataId, total)))
        return Outcome::Interrupted;
    // The frame is marked completed only on the host's EndAck.
    outcome = WaitForAnswer(lock, dataId, kDataEndAck, open, data);
    if (outcome == Outcome::Completed)
    {
        for (SentFrame& sent : m_sent)
        {
            if (sent.dataId == dataId)
                sent.completed = true;
        }
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// The handler.

LiveViewHandler::LiveViewHandler(std::shared_ptr<LiveViewControl> control) : m_control(std::move(control)) {}

void LiveViewHandler::OnOpen(ChannelContext& context)
{
    MessageChannelHandler::OnOpen(context);
    // The base handler is opened first. On close the order is reversed: the control detaches
    // before the base closes.
    m_control->Attach(context);
}

void LiveViewHandler::OnClose(ChannelContext& context)
{
    m_control->Detach(context);
    MessageChannelHandler::OnClose(context);
}

bool LiveViewHandler::OnMessage(ChannelContext& context, const MessageHeader& header,
                                std::span<const std::uint8_t> message)
{
    // ExpectSize is bound to this channel and header, so the control can check sizes without
    // seeing the handler.
    return m_control->OnMessage(context, header, message,
                                [&](std::size_t size, const char* name)
                                { return ExpectSize(context, header, size, name); });
}

ChannelHandlerFactory LiveViewHandler::Factory(std::shared_ptr<LiveViewControl> control)
{
    // Every channel gets its own handler, but all of them share the one control, so its state
    // spans both sub-channels.
    return [control](ChannelId) { return std::make_unique<LiveViewHandler>(control); };
}

} // namespace Q7::Sim
