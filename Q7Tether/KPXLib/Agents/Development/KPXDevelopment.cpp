/*
 * Builds and reads the development messages of channel 255 and runs the agent that exchanges them
 * through two threads. Start first checks that the channel opens by opening and closing it once,
 * then starts a send thread that opens the channel and writes the shared send queue, and a receive
 * thread that reads each message header and dispatches the message by class. SendMessage encodes a
 * message at the negotiated version and pushes it onto that queue. Received development payloads
 * go to the receiver under the receiver lock. StopThreads asks both threads to stop before it
 * closes the channel, then waits for each thread to end.
 */
#include "Agents/Development/KPXDevelopment.h"

#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "Channel/KPXMessageReader.h"
#include "Q7UniversalAssert.h"
#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"
#include "Q7UniversalString.h"

namespace Q7::KPX
{
namespace Development
{
namespace
{
// The only row maps version 1.0 to a 16-byte header, and the lookup is given 16 as its other
// answer, so each version yields 16.
constexpr MessageSizeRow kDevelopmentHeaderSizes[] = {{{1, 0}, 16}};
}

std::uint16_t GetDevelopmentMessageHeaderSize(ProtocolVersion version) noexcept
{
    return SelectMessageSize(kDevelopmentHeaderSizes, 16, version);
}

MessageBytes MakeDevelopmentMessage(ProtocolVersion version, std::uint8_t type,
                                    std::span<const std::uint8_t> payload)
{
    const std::uint16_t headerSize = GetDevelopmentMessageHeaderSize(version);
    // The check is written as a subtraction so that the sum cannot overflow: with a 16-byte
    // header, 0xFFFFFFEF payload bytes pass (total 0xFFFFFFFF) and one byte more is refused.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max() - headerSize)
    {
        Universal::ThrowModuleError(
            Universal::ModuleError(Universal::kError_InvalidSize, L"KPX ch255 SendMessage()"),
            L"size (%u) is too large.", static_cast<unsigned>(payload.size()));
    }
    // The fixed part takes the version's header size before the type and total size are filled in.
    DevelopmentMessageHeader message = WithFixedSize(DevelopmentMessageHeader{}, headerSize);
    message.header.messageType = type;
    message.header.messageSize = static_cast<std::uint32_t>(headerSize + payload.size());
    return EncodeMessage(message, payload);
}

std::uint32_t ReadDevelopmentMessage(const CommonMessageHeader& header, MessageSource& source,
                                     ProtocolVersion version, std::uint64_t payloadLimit,
                                     std::vector<std::uint8_t>& payload)
{
    DevelopmentMessageHeader fixed =
        WithFixedSize(DevelopmentMessageHeader{}, GetDevelopmentMessageHeaderSize(version));
    if (const std::uint32_t result = ReadMessageFixedPart(source, header, fixed); result != 0)
        return result;
    const std::uint64_t size = std::uint64_t{header.messageSize} - header.messageHeaderSize;
    // The limit is checked before the resize, so a size the camera claims never allocates more
    // than payloadLimit.
    if (size > payloadLimit)
        throw Universal::ModuleError(Universal::kError_LimitExceeded, L"KPX ch255 message too large.");
    payload.resize(static_cast<std::size_t>(size));
    // A non-zero result from the source goes back to the caller as the read's failure.
    return source.Read(payload);
}

} // namespace Development

namespace
{

using Platform::ScopedLock;
using Universal::LogErrorText;
using Universal::StdExceptionError;
using Universal::UniversalError;

// StopThread logs after each 10 s wait and then waits again.
constexpr std::uint32_t kThreadStopWaitMs = 10000;
constexpr std::uint32_t kErrorIdUnknownMessage = 0x01000001;
const wchar_t* const kLogPrefix = L"KPX ch255 ";

} // namespace

DevelopmentAgent::DevelopmentAgent(ChannelTransport& transport, const ChannelTimings& timings,
                                   std::uint64_t messageLimit)
    : BaseAgent(255, 0, transport, timings), m_messageLimit(messageLimit)
{
    // No thread has opened the channel yet, so it starts out marked closed.
    m_channel.Start();
    m_channelClosed.Set();
    m_channel.AddClientMajorVersion({1, 0});
}

DevelopmentAgent::~DevelopmentAgent()
{
    StopThreads();
}

void DevelopmentAgent::Start()
{
    // The agent lock serialises Start with StopThreads.
    ScopedLock lock(m_agentLock);
    if (IsRunning())
        return;
    try
    {
        // Whatever is left of an earlier run is stopped before the channel is checked.
        StopThreads();
        // A non-zero result returns quietly, with no thread started and nothing raised.
        if (m_channel.Open() != 0)
            return;
        m_channel.Close();
        m_sendThread.Start(Platform::ThreadFunctor(this, &DevelopmentAgent::SendThread), nullptr,
                           Platform::kInfinite);
        m_recvThread.Start(Platform::ThreadFunctor(this, &DevelopmentAgent::RecvThread), nullptr,
                           Platform::kInfinite);
        // If either thread is not running, the agent stops and raises; the catch below stops again
        // and passes the error on.
        if (!IsRunning())
        {
            StopThreads();
            throw Universal::ModuleError(Universal::kError_InvalidState,
                                         L"KPX ch255 failed to start all threads.");
        }
    }
    catch (...)
    {
        StopThreads();
        throw;
    }
}

void DevelopmentAgent::StopThreads(const CloseDeadline* deadline)
{
    if (deadline != nullptr)
        m_channel.SetCloseDeadline(*deadline);
    ScopedLock lock(m_agentLock);
    // The threads are told to stop before the close, so a send loop woken by the close does not
    // open the channel again.
    RequestStop();
    try
    {
        // The default dropQueued drops every queued message.
        CloseStep(true);
    }
    catch (const UniversalError&)
    {
        // Logged by the channel; the threads stop all the same.
    }
    StopThread(m_sendThread);
    StopThread(m_recvThread);
    m_sendThread.Close();
    m_recvThread.Close();
}

void DevelopmentAgent::RequestStop()
{
    BeginStop({&m_sendThread, &m_recvThread});
}

void DevelopmentAgent::StopThread(Platform::Thread_Posix& thread)
{
    // This never gives up: it logs and keeps waiting until the thread ends.
    while (!thread.Stop(kThreadStopWaitMs))
        LogErrorText(L"Thread '%ls' taking an unexpectedly long time to stop.", thread.GetName());
}

bool DevelopmentAgent::IsRunning() const
{
    return m_sendThread.IsRunning() && m_recvThread.IsRunning();
}

void DevelopmentAgent::SendMessage(unsigned char type, const void* data, unsigned int size,
                                   unsigned int timeoutMs)
{
    // When the threads are not running, nothing is checked, encoded or raised, even for a null
    // pointer.
    if (!IsRunning())
        return;
    if (size > 0 && data == nullptr)
    {
        Universal::ThrowModuleError(
            Universal::ModuleError(Universal::kError_InvalidParameter, L"KPX ch255 SendMessage()"),
            L"pData == nullptr");
    }
    const std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(data), size);
    // The message is encoded with the version negotiated when it is queued.
    m_sendQueue.Push(std::make_unique<SendMessageCommand>(
        Development::MakeDevelopmentMessage(m_channel.GetNegotiatedVersion(), type, payload), timeoutMs,
        L"message 0x%02X (payload=%u)", unsigned{type}, size));
    // A send thread that ended meanwhile sends nothing more.
    if (!m_sendThread.IsRunning())
        m_sendQueue.Clear();
}

void DevelopmentAgent::SetMessageReceiver(const MessageReceiver& receiver)
{
    ScopedLock lock(m_receiverLock);
    // Without this guard, the Reset below would empty the very receiver that is about to be
    // copied.
    if (&receiver == &m_receiver)
        return;
    // The old receiver is removed even when the new one is null, which is how a receiver is unset.
    m_receiver.Reset();
    if (!receiver.IsNull())
        m_receiver = receiver;
}

void DevelopmentAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    ErrorDispatcher::SetErrorCallback(callback);
    m_channel.SetErrorCallback(callback);
}

void DevelopmentAgent::SetErrorCallback(const std::function<void(const Universal::UniversalError&)>& callback)
{
    ErrorDispatcher::SetErrorCallback(callback);
    m_channel.SetErrorCallback(callback);
}

// ---------------------------------------------------------------------------
// The channel's open and closed state.

void DevelopmentAgent::CloseStep(bool final, bool dropQueued)
{
    CloseMessageChannel(m_channel, m_channelOpen, m_channelClosed, final, m_sendThread, m_recvThread,
                        [&]
                        {
                            // Only a close that asks to drop the queue clears it; the first close
                            // inside OpenStep keeps it.
                            if (dropQueued)
                                m_sendQueue.Clear();
                        });
}

bool DevelopmentAgent::OpenStep(Platform::BaseEventCondition& stop)
{
    // Messages sent since the last close (or since Start, before this thread
    // came here) go out on this open: its first close keeps them.
    bool first = true;
    return OpenMessageChannel(
        m_channel, m_openStopOrder, stop, m_openRequest, m_channelOpen, m_channelClosed,
        [&](bool final) { CloseStep(final, !std::exchange(first, false)); }, [] {}, [] {});
}

// ---------------------------------------------------------------------------
// Threads.

void DevelopmentAgent::SendThread(Platform::Thread_Posix& thread, void*)
{
    thread.GetReadyEvent().Set();
    DispatchingErrors(*this, [&] { SendLoop(thread); });
    // The final close runs in its own dispatch, so it still happens when the loop raised.
    DispatchingErrors(*this, [&] { CloseStep(true); });
}

void DevelopmentAgent::SendLoop(Platform::Thread_Posix& thread)
{
    // Listing the closed event makes SendNext return as soon as the channel closes.
    const WaitObjectList waitList{&thread.GetStopEvent(), &m_channelClosed};
    while (!thread.IsStopRequested())
    {
        // A false result means the stop event was set, so the thread ends without sending.
        if (!OpenStep(thread.GetStopEvent()))
            return;
        DispatchingErrors(*this, [&] { SendNext(m_sendQueue, m_channel, waitList, kLogPrefix); });
        // After SendNext returns, a non-final close lets the loop open the channel again.
        CloseStep(false);
    }
}

void DevelopmentAgent::RecvThread(Platform::Thread_Posix& thread, void*)
{
    RunReceiveThread(
        *this, thread, m_sendThread, m_openRequest, m_channelOpen, m_channelClosed, m_channel,
        L"KPX ch255 message header size too small.", L"KPX ch255 message size too small.",
        m_channel.GetTimings().messageReadTimeoutMs, m_reopenPacer,
        [&](const CommonMessageHeader& header, const WaitObjectList& waitList)
        {
            // A message begun that stalls ends the cycle in time: the channel opens again.
            TimedChannelSource source(m_channel, waitList, m_channel.GetTimings().messageReadTimeoutMs);
            return DispatchMessage(header, source);
        },
        [&](bool final) { CloseStep(final); });
}

// ---------------------------------------------------------------------------
// Received messages.

bool DevelopmentAgent::DispatchMessage(const CommonMessageHeader& header, MessageSource& source)
{
    // Common error messages are logged, development messages go to the receiver, and every other
    // message is answered as unknown.
    if (header.messageClass == kMessageClass_Common && header.messageType == kCommonMessage_Error)
        return HandleCommonError(header, source);
    if (header.messageClass == kMessageClass_Development)
        return HandleDevelopmentMessage(header, source);
    return HandleUnknownMessage(header, source);
}

bool DevelopmentAgent::HandleDevelopmentMessage(const CommonMessageHeader& header, MessageSource& source)
{
    try
    {
        std::vector<std::uint8_t> payload;
        // A failed read answers false to the receive loop, with no call to the receiver.
        if (Development::ReadDevelopmentMessage(header, source, m_channel.GetNegotiatedVersion(),
                                                m_messageLimit, payload) != 0)
            return false;
        // The receiver runs under this lock, so SetMessageReceiver waits until it returns.
        ScopedLock lock(m_receiverLock);
        if (!m_receiver.IsNull())
        {
            // An empty payload is passed as a null pointer with size 0.
            m_receiver(header.messageType, payload.empty() ? nullptr : payload.data(),
                       static_cast<unsigned int>(payload.size()));
        }
        return true;
    }
    catch (const std::exception& exception)
    {
        // A standard exception, such as a failed allocation in the resize, is raised again as a
        // StdExceptionError.
        Universal::ThrowStdExceptionError(StdExceptionError(exception));
    }
}

bool DevelopmentAgent::HandleCommonError(const CommonMessageHeader& header, MessageSource& source)
{
    ReceivedCommonError error;
    if (ReadCommonErrorMessage(header, source, m_channel.GetNegotiatedVersion(),
                               L"KPX ch255 common error message.", error) != 0)
        return false;
    LogErrorText(L"KPX ch255 error: errorId = 0x%08x", error.message.errorId);
    LogErrorText(L"KPX ch255 error: source class = %u type = 0x%02X", unsigned{error.message.sourceClass},
                 unsigned{error.message.sourceType});
    if (!error.text.empty())
        LogErrorText(L"KPX ch255 error: string = \"%ls\"", Universal::FromNarrow(error.text.c_str()).c_str());
    return true;
}

bool DevelopmentAgent::HandleUnknownMessage(const CommonMessageHeader& header, MessageSource& source)
{
    LogErrorText(L"KPX ch255 Received unknown message: class = %u type = 0x%02X",
                 unsigned{header.messageClass}, unsigned{header.messageType});
    // The error answer is queued only while the send thread runs to send it.
    if (m_sendThread.IsRunning())
        CommonError(m_sendQueue, kErrorIdUnknownMessage, header, m_channel.GetNegotiatedVersion());
    // The rest of the message after the common header is skipped so that the stream stays in step;
    // only a zero result counts as success.
    return source.Skip(std::uint64_t{header.messageSize} - kCommonMessageHeaderSize) == 0;
}

} // namespace Q7::KPX
