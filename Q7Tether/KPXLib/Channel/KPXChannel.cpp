/*
 * Runs one KPX channel, a channel and sub-channel number on a shared transport, through its open
 * and close handshake with a camera. Start registers the channel with the transport and launches
 * two threads. The receive thread keeps receive buffers posted and queues each packet the
 * transport fills into m_readyPackets, setting m_packetReady. The state thread reads m_state and
 * calls one Handle method per state; each handler takes packets from that queue, answers them and
 * changes state through SetState under m_stateMutex. Open and Close, serialized by m_apiMutex,
 * only raise request events and then wait for state events or for an OpenResult that the state
 * thread posts, so Start must come first.
 */
#include "Channel/KPXChannel.h"

#include "Q7PlatformClock_Posix.h"
#include "Q7PlatformSha256.h"
#include "Q7UniversalAssert.h"
#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"
#include "Q7UniversalString.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace Q7::KPX
{

using Q7::Platform::BaseEventCondition;
using Q7::Platform::BaseWaitObject;
using Q7::Platform::EventCondition_Posix;
using Q7::Platform::kInfinite;
using Q7::Platform::kNoSignalledIndex;
using Q7::Platform::ScopedLock;
using Q7::Platform::Thread_Posix;
using Q7::Platform::WaitForAnyOf;
using Q7::Platform::WaitForObjects;
using Q7::Universal::LogDebug;
using Q7::Universal::LogErrorText;
using Q7::Universal::LogInfo;
using Q7::Universal::LogWarning;
using Q7::Universal::ModuleError;
using Q7::Universal::UniversalString;

namespace
{

// How long StopThread waits for a thread on each attempt before it logs an error and tries again.
constexpr std::uint32_t kStopWaitMs = 10000;
// The time-out the channel tells its transport before an OpenReply sets one.
constexpr std::uint32_t kInitialChannelTimeoutMs = 1000;
// Added to the camera's primary time-out to give the channel's time-out.
constexpr std::uint32_t kTimeoutAllowanceMs = 10000;
// OpenTries makes up to this many OpenRequest tries; on the last one an InvalidPacketTypeForState
// ErrorReply or a missing reply raises an error instead of retrying.
constexpr int kOpenTries = 3;

// Base codes of the camera's refusals: + open status (1..6), + ErrorReply code (1..8).
constexpr std::uint32_t kOpenStatusErrorBase = 0x15E000A;
// For example, open status 3 raises kOpenStatusErrorBase + 3, and ErrorReply code 5 raises
// kErrorReplyErrorBase + 5.
constexpr std::uint32_t kErrorReplyErrorBase = 0x15E0014;

// Widens a byte to unsigned so that channel numbers and header fields print through %u and 0x%X as
// unsigned values.
unsigned U(std::uint8_t value)
{
    return value;
}

// Time left until deadline on the monotonic clock, 0 when passed.
std::uint32_t MillisecondsUntil(std::uint64_t deadline)
{
    const std::uint64_t now = Q7::Platform::GetTickCountMs();
    if (now >= deadline)
    {
        return 0;
    }
    // Clamped to kInfinite - 1 so that a far-off deadline never turns into the infinite wait
    // value; a deadline 2500 ms ahead returns 2500.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(deadline - now, kInfinite - 1));
}

// Raises through ThrowModuleError, whereas ThrowRefusal below throws the ModuleError directly.
[[noreturn]] void ThrowLogged(std::uint32_t code, const UniversalString& context)
{
    Q7::Universal::ThrowModuleError(ModuleError(code, context));
}

// The camera's refusals of an open: raised with their context, not logged.
[[noreturn]] void ThrowRefusal(std::uint32_t code, const UniversalString& context)
{
    throw ModuleError(code, context);
}

} // namespace

// Gives a printable state name for log lines; any value outside the seven states gives "Unknown".
const wchar_t* GetChannelStateName(std::uint32_t state) noexcept
{
    switch (state)
    {
    case kChannelState_Offline:
        return L"Offline";
    case kChannelState_Closed:
        return L"Closed";
    case kChannelState_OpenSend:
        return L"OpenSend";
    case kChannelState_OpenReceive:
        return L"OpenReceive";
    case kChannelState_Open:
        return L"Open";
    case kChannelState_CloseSend:
        return L"CloseSend";
    case kChannelState_CloseReceive:
        return L"CloseReceive";
    default:
        return L"Unknown";
    }
}

// Holds the state graph that SetState asserts. Any state may fall to Offline, while a transition
// to the same state, out-of-range values and any entry into OpenReceive are refused. For example,
// Closed to Open is false, because opening must pass through OpenSend.
bool IsValidChannelStateTransition(std::uint32_t from, std::uint32_t to) noexcept
{
    if (from == to || from > kChannelState_CloseReceive || to > kChannelState_CloseReceive ||
        to == kChannelState_OpenReceive)
    {
        return false;
    }
    if (to == kChannelState_Offline)
    {
        return true;
    }
    switch (from)
    {
    case kChannelState_Offline:
        return to == kChannelState_Closed;
    case kChannelState_Closed:
        return to == kChannelState_OpenSend;
    case kChannelState_OpenSend:
        // Open: OpenReply accepted; Closed: refused or ErrorReply 4; CloseSend:
        // a CloseRequest after a time-out or a bad packet; CloseReceive: the
        // camera's CloseRequest.
        return to == kChannelState_Open || to == kChannelState_Closed || to == kChannelState_CloseSend ||
               to == kChannelState_CloseReceive;
    case kChannelState_Open:
        return to == kChannelState_Closed || to == kChannelState_CloseSend ||
               to == kChannelState_CloseReceive;
    case kChannelState_CloseSend:
    case kChannelState_CloseReceive:
        return to == kChannelState_Closed;
    default:
        return false;
    }
}

// Hashes the authentication text with SHA-256 and copies the digest bytes into the start of a
// ClientIdentity; the copy needs the identity to be at least as long as the digest.
ClientIdentity MakeClientIdentity(const char* authenticationText) noexcept
{
    Q7::Platform::Sha256DigestBytes digest{};
    Q7::Platform::Sha256Digest(digest, authenticationText);
    ClientIdentity identity{};
    std::copy(digest.begin(), digest.end(), identity.begin());
    return identity;
}

// ====================================================================== life cycle

Channel::Channel(std::uint8_t channel, std::uint8_t subChannel, ChannelTransport& transport,
                 const ChannelTimings& timings)
    : KPXMessageProtocolInfo(
          channel, subChannel, [this] { return IsOpen(); }, [this] { EnsureOpen(); }),
      m_channel(channel), m_subChannel(subChannel), m_transport(transport), m_timings(timings),
      m_stateThread(UniversalString(L"KPX channel %u.%u state thread", U(channel), U(subChannel)).c_str()),
      m_receiveThread(
          UniversalString(L"KPX channel %u.%u receive thread", U(channel), U(subChannel)).c_str()),
      m_receiveBuffers(
          std::make_unique<std::uint8_t[]>(std::size_t{kChannelReceiveBuffers} * kMaxPacketLength)),
      m_lookahead(std::make_unique<std::uint8_t[]>(kChannelLookaheadBytes))
{
    // Events start as for a stopped, Offline channel with both threads ended, so waits made before
    // Start find that state instead of blocking.
    m_offline.Set();
    m_notOpen.Set();
    m_stopped.Set();
    m_closeRequest.Set();
    m_stateThreadEnded.Set();
    m_receiveThreadEnded.Set();
}

Channel::~Channel()
{
    // Stop returns at once when Start never ran or Stop has already run.
    Stop();
}

void Channel::Start()
{
    // m_apiMutex serializes Start, Stop, Open and Close; a second Start while initialized does
    // nothing.
    const ScopedLock api(m_apiMutex);
    if (m_initialized)
    {
        return;
    }
    // Set before the transport calls so that the catch's Stop, which returns early on an
    // uninitialized channel, still undoes a partial start.
    m_initialized = true;
    try
    {
        // This time-out stays in force until HandleOpenReply replaces it with the camera's primary
        // time-out plus kTimeoutAllowanceMs.
        m_transport.SetChannelTimeout(m_channel, m_subChannel, kInitialChannelTimeoutMs);
        m_transport.SetDirectDataReceiver(m_channel, m_subChannel, this);
        m_transport.RegisterChannel(m_channel, m_subChannel, true);
        m_stopped.Reset();
        // m_startRequest is what moves the state thread from Offline to Closed in HandleOffline.
        m_startRequest.Set();
        {
            const ScopedLock lock(m_readyMutex);
            // Drops pointers queued during an earlier run; those buffers belonged to the previous
            // registration.
            m_readyPackets.clear();
            m_packetReady.Reset();
        }
        m_takenPacket = nullptr;

        // Both threads start, then both are waited for: their start-ups
        // overlap instead of following each other.
        m_receiveThreadEnded.Reset();
        m_receiveThread.Start(Q7::Platform::ThreadFunctor(this, &Channel::ReceiveThreadBody), nullptr, 0);
        m_stateThreadEnded.Reset();
        m_stateThread.Start(Q7::Platform::ThreadFunctor(this, &Channel::StateThreadBody), nullptr, 0);
        // Each wait ends when the thread sets its ready event from its loop, or when the thread
        // object itself is signalled, so a thread that dies during start-up does not hang Start.
        for (Thread_Posix* const thread : {&m_receiveThread, &m_stateThread})
        {
            Q7::Platform::BaseWaitObject* const objects[] = {thread, &thread->GetReadyEvent()};
            Q7::Platform::WaitForObjects(nullptr, 2, objects, false, kInfinite);
        }
    }
    catch (...)
    {
        // Stop closes, unregisters and joins whatever threads have started, then the original
        // exception goes on to the caller.
        Stop();
        throw;
    }
}

// Retries Stop every kStopWaitMs and logs an error each time, without limit. It then closes the
// thread and sets endedEvent, so waits in Open, Close and AwaitReply see the thread gone even if
// its body ended early.
void Channel::StopThread(Thread_Posix& thread, EventCondition_Posix& endedEvent)
{
    if (thread.IsRunning())
    {
        LogInfo(L"Stopping %ls", thread.GetName());
        while (!thread.Stop(kStopWaitMs))
        {
            LogErrorText(L"%ls taking an unexpectedly long time to stop.", thread.GetName());
        }
    }
    thread.Close();
    endedEvent.Set();
}

void Channel::Stop()
{
    const ScopedLock api(m_apiMutex);
    if (!m_initialized)
    {
        return;
    }
    try
    {
        // Close runs first, while both threads are still running, so an open channel still sends
        // its CloseRequest; a failure is only logged and the stop carries on.
        Close();
    }
    catch (const Q7::Universal::UniversalError& error)
    {
        Q7::Universal::LogError(error, L"KPX channel %u.%u close on stop failed.", U(m_channel),
                                U(m_subChannel));
    }
    // Setting m_stopped makes the handlers waiting in Closed, Open, OpenSend or CloseSend drop the
    // channel to Offline.
    m_startRequest.Reset();
    m_stopped.Set();
    try
    {
        // Unregistering ends the receive thread's wait; withdrawing the buffers
        // makes sure the transport no longer writes into them, and clearing the
        // receiver that it no longer delivers into reads.
        m_transport.RegisterChannel(m_channel, m_subChannel, false);
        m_transport.CancelReceive(m_channel, m_subChannel);
        m_transport.SetDirectDataReceiver(m_channel, m_subChannel, nullptr);
    }
    catch (...)
    {
        // The channel stops whatever the transport says.
    }
    // The receive thread is joined first; its wait on the transport has already been ended by the
    // unregistration above.
    StopThread(m_receiveThread, m_receiveThreadEnded);
    StopThread(m_stateThread, m_stateThreadEnded);
    // The state thread goes Offline when it sees m_stopped, but its stop event
    // may end it first (it was busy until both were set): the channel leaves
    // Stop Offline either way.
    SetState(kChannelState_Offline);
    // Cleared last so that Start can run again afterwards.
    m_initialized = false;
}

// ====================================================================== writing at once

std::int32_t Channel::TryWrite(const void* source, std::uint32_t size, const WaitObjectList* abortObjects,
                               bool& written)
{
    // Cleared first so that every early return reports nothing written.
    written = false;
    // A null source is accepted only with a size of 0.
    if (source == nullptr && size > 0)
    {
        Q7_THROW_INTERNAL_ERROR(
            Q7::Universal::ModuleError(Q7::Universal::kError_InvalidParameter, L"KPX channel."),
            L"TryWrite()");
    }
    // The abort objects are polled with a zero time-out: if any is already signalled the write is
    // abandoned before the channel state is checked.
    if (abortObjects != nullptr && !abortObjects->empty() &&
        WaitForObjects(nullptr, static_cast<std::uint32_t>(abortObjects->size()), abortObjects->data(), false,
                       0))
    {
        return kChannelResult_Aborted;
    }
    if (!IsOpen())
    {
        return kChannelResult_NotOpen;
    }
    if (!IsPipeConnected())
    {
        return kChannelResult_NotConnected;
    }
    // Passes m_maxPayload, which HandleOpenReply last set from the camera's OpenReply, and returns
    // the transport's result unchanged as the channel result.
    return static_cast<std::int32_t>(m_transport.TryWriteDataPackets(
        m_channel, m_subChannel, {static_cast<const std::uint8_t*>(source), size}, m_maxPayload.load(),
        written));
}

// ====================================================================== queries

bool Channel::IsOpen() const
{
    // Both conditions must hold: the state machine is in Open and the shared transport is open.
    return m_state.load() == kChannelState_Open && m_transport.IsOpen();
}

bool Channel::IsPipeConnected() const
{
    return m_transport.IsConnected();
}

bool Channel::IsInitialized() const
{
    return m_initialized.load();
}

ChannelState Channel::GetState() const
{
    return static_cast<ChannelState>(m_state.load());
}

bool Channel::WaitForOpen(std::uint32_t ms, const WaitObjectList* abortObjects)
{
    if (IsOpen())
    {
        return true;
    }
    // A missing abort list is replaced by an empty one.
    return WaitUnlessAborted(m_open, abortObjects != nullptr ? *abortObjects : WaitObjectList{}, ms);
}

void Channel::EnsureInitialized() const
{
    if (!m_initialized)
    {
        ThrowLogged(Q7::Universal::kError_NotInitialized,
                    UniversalString(L"KPX channel %u.%u not initialized.", U(m_channel), U(m_subChannel)));
    }
}

void Channel::EnsureOpen() const
{
    // Initialization is checked first, so a channel that was never started reports NotInitialized
    // rather than NotOpen.
    EnsureInitialized();
    if (!IsOpen())
    {
        ThrowLogged(Q7::Universal::kError_NotOpen,
                    UniversalString(L"KPX channel %u.%u not open.", U(m_channel), U(m_subChannel)));
    }
}

void Channel::EnsureConnected() const
{
    EnsureInitialized();
    if (!IsPipeConnected())
    {
        ThrowLogged(Q7::Universal::kError_NotConnected,
                    UniversalString(L"KPX channel %u.%u not connected.", U(m_channel), U(m_subChannel)));
    }
}

void Channel::SetClientIdentity(const ClientIdentity& identity)
{
    const ScopedLock lock(m_identityMutex);
    m_identity = identity;
}

ClientIdentity Channel::GetClientIdentity() const
{
    const ScopedLock lock(m_identityMutex);
    return m_identity;
}

void Channel::SetDebugMode(bool on)
{
    if (on)
    {
        LogWarning(L"KPX channel %u.%u debug enabled. Timeouts disabled.", U(m_channel), U(m_subChannel));
    }
    m_debugMode = on;
    // Transport debug stays on while either side asks for it; turning local debug off keeps it on
    // if the camera's last OpenReply reported debug mode.
    m_transport.SetChannelDebug(m_channel, m_subChannel, on || m_cameraDebugMode.load());
}

// ====================================================================== Open and Close

void Channel::PostOpenResult(const OpenResult& result)
{
    // The state thread hands OpenTries the outcome of a try here; setting the event wakes that
    // wait at index 1.
    const ScopedLock lock(m_openResultMutex);
    m_openResult = result;
    m_openResultEvent.Set();
}

// Cleared before each try so that a result left from an earlier try is never taken for the new
// one.
void Channel::ResetOpenResult()
{
    const ScopedLock lock(m_openResultMutex);
    m_openResult = OpenResult{};
    m_openResultEvent.Reset();
}

Channel::OpenResult Channel::GetOpenResult()
{
    const ScopedLock lock(m_openResultMutex);
    return m_openResult;
}

std::int32_t Channel::Open()
{
    const ScopedLock api(m_apiMutex);
    EnsureInitialized();
    // An open channel returns Done with no new handshake.
    if (IsOpen())
    {
        return kChannelResult_Done;
    }
    if (!m_transport.IsOpen())
    {
        ThrowLogged(Q7::Universal::kError_NotOpen,
                    UniversalString(L"KPX channel transport is closed. Cannot open KPX channel %u.%u .",
                                    U(m_channel), U(m_subChannel)));
    }
    // Close first brings a half-open or closing channel back to Closed so that the OpenRequest
    // starts clean; if a try raises, the catch closes again so the channel is not left in
    // OpenSend.
    Close();
    try
    {
        return OpenTries();
    }
    catch (...)
    {
        Close();
        throw;
    }
}

// Each try clears the last result and any close request, then sets m_openRequest, which
// HandleClosed turns into an OpenRequest packet. It waits for Open, a posted result, Offline or
// the end of the state thread. Results are then mapped to a return value, a retry or an exception.
std::int32_t Channel::OpenTries()
{
    // The state thread leaves Offline shortly after Start.
    while (m_startRequest.IsSet() && GetState() == kChannelState_Offline)
    {
        BaseWaitObject* const startObjects[] = {&m_notOffline, &m_stopped, &m_stateThreadEnded};
        WaitForObjects(nullptr, 3, startObjects, false, 100);
        if (m_stateThreadEnded.IsSet())
        {
            Q7_THROW_INTERNAL_ERROR(ModuleError(Q7::Universal::kError_NotInitialized),
                                    L"State thread not running.");
        }
    }

    // The budget covers all tries together. Once it has run out, a warning is logged and every
    // later wait becomes infinite, because unlimited stays true. For example, with a 5000 ms
    // budget, a second try that starts at 4000 ms first waits 1000 ms.
    const std::uint64_t budgetEnd = Q7::Platform::GetTickCountMs() + m_timings.openBudgetMs;
    bool unlimited = false;
    for (int attempt = 1; attempt <= kOpenTries; ++attempt)
    {
        const bool last = attempt == kOpenTries;
        ResetOpenResult();
        // Zero means no close deadline, so AwaitReply's CloseSend wait and WithinCloseDeadline are
        // not bounded by a deadline left from an earlier close.
        m_closeGracefulEndMs = 0;
        // Cleared so that HandleOpen does not act on the request left by the Close in Open and
        // close the channel as soon as it opens.
        m_closeRequest.Reset();
        m_discardRequest.Reset();
        m_openRequest.Set();

        BaseWaitObject* const objects[] = {&m_open, &m_openResultEvent, &m_offline, &m_stateThreadEnded};
        std::uint32_t which = kNoSignalledIndex;
        // After the budget has passed, MillisecondsUntil returns 0, so the wait times out at once,
        // logs its warning and then repeats with kInfinite.
        while (
            !WaitForObjects(&which, 4, objects, false, unlimited ? kInfinite : MillisecondsUntil(budgetEnd)))
        {
            LogWarning(L"KPX channel %u.%u open taking longer than %u seconds.", U(m_channel),
                       U(m_subChannel), m_timings.openBudgetMs / 1000);
            unlimited = true;
        }

        // Indices follow objects: 0 is m_open, 1 is the posted result, 2 is m_offline and 3 is the
        // state thread's end.
        if (which == 0)
        {
            return kChannelResult_Done;
        }
        if (which == 2)
        {
            return kChannelResult_NotConnected;
        }
        if (which == 3)
        {
            Q7_THROW_INTERNAL_ERROR(ModuleError(Q7::Universal::kError_NotInitialized),
                                    L"State thread not running.");
        }

        const OpenResult result = GetOpenResult();
        // kind 0 is an OpenReply with its status, kind 1 is an ErrorReply with its code, and kind
        // 2, posted by HandleOpenSend, is a try without a reply.
        switch (result.kind)
        {
        case 0: // the camera's OpenReply
            if (result.status == 0)
            {
                return kChannelResult_Done;
            }
            // Statuses 1 to 6 raise kOpenStatusErrorBase + status, for example status 2 raises the
            // base + 2; any higher status raises kError_Unexpected.
            if (result.status <= 6)
            {
                ThrowRefusal(kOpenStatusErrorBase + result.status,
                             UniversalString(L"KPX channel %u.%u open refused by the camera with status %u.",
                                             U(m_channel), U(m_subChannel), result.status));
            }
            ThrowRefusal(
                Q7::Universal::kError_Unexpected,
                UniversalString(L"KPX channel %u.%u open refused by the camera with unknown status %u.",
                                U(m_channel), U(m_subChannel), result.status));
        case 1: // an ErrorReply
            // On tries 1 and 2 this ErrorReply only leads to a retry after openRetryDelayMs; on
            // the last try it falls through and raises like any other code.
            if (result.code == kErrorReply_InvalidPacketTypeForState && !last)
            {
                break;
            }
            // refusedHere marks results from HandleOpenReply where this side rejected the camera's
            // OpenReply and sent the ErrorReply itself.
            if (result.refusedHere)
            {
                ThrowRefusal(
                    kErrorReplyErrorBase + result.code,
                    UniversalString(L"KPX channel %u.%u refused the camera's OpenReply (sent ErrorReply %u - "
                                    L"%ls).",
                                    U(m_channel), U(m_subChannel), result.code,
                                    GetErrorReplyText(static_cast<std::uint8_t>(result.code))));
            }
            if (result.code >= 1 && result.code <= 8)
            {
                ThrowRefusal(kErrorReplyErrorBase + result.code,
                             UniversalString(L"KPX channel %u.%u open answered with ErrorReply %u - %ls",
                                             U(m_channel), U(m_subChannel), result.code,
                                             GetErrorReplyText(static_cast<std::uint8_t>(result.code))));
            }
            ThrowRefusal(Q7::Universal::kError_Unexpected,
                         UniversalString(L"KPX channel %u.%u open answered with ErrorReply %u - %ls",
                                         U(m_channel), U(m_subChannel), result.code,
                                         GetErrorReplyText(static_cast<std::uint8_t>(result.code))));
        // A try without a reply is retried; on the last try it raises a time-out.
        default: // no reply
            if (last)
            {
                ThrowLogged(Q7::Universal::kError_Timeout, UniversalString(L"KPX channel %u.%u open timeout.",
                                                                           U(m_channel), U(m_subChannel)));
            }
            break;
        }
        // Reached only by a try that is retried.
        Q7::Platform::SleepMs(m_timings.openRetryDelayMs);
    }
    // Not reached: the last try returns or raises.
    ThrowLogged(Q7::Universal::kError_Timeout,
                UniversalString(L"KPX channel %u.%u open timeout.", U(m_channel), U(m_subChannel)));
}

// Withdraws any open request and sets m_closeRequest, which HandleOpen turns into a CloseRequest.
// It then waits until the channel is Closed or Offline, or the state thread has ended. After
// closeWaitMs it logs a warning and waits without limit. Open and Stop call Close while they
// already hold m_apiMutex.
void Channel::Close()
{
    const ScopedLock api(m_apiMutex);
    EnsureInitialized();
    // Captured before closing, so that only a channel that was open logs its close and calls
    // MarkClosedInRegistry.
    const bool wasOpen = IsOpen();
    m_openRequest.Reset();
    m_closeRequest.Set();
    // Without a state thread nothing would answer the request, so no wait is made.
    if (!m_stateThreadEnded.IsSet())
    {
        try
        {
            BaseWaitObject* const objects[] = {&m_closed, &m_offline, &m_stateThreadEnded};
            if (!WaitForObjects(nullptr, 3, objects, false, m_timings.closeWaitMs))
            {
                LogWarning(L"KPX channel %u.%u close taking longer than %u seconds.", U(m_channel),
                           U(m_subChannel), m_timings.closeWaitMs / 1000);
                WaitForObjects(nullptr, 3, objects, false, kInfinite);
            }
        }
        catch (const Q7::Universal::UniversalError& error)
        {
            Q7::Universal::LogError(ModuleError(Q7::Universal::kError_UnexpectedException), L"%ls",
                                    Q7::Universal::FormatErrorText(error, nullptr).c_str());
        }
    }
    if (wasOpen)
    {
        LogInfo(L"KPX channel %u.%u closed.", U(m_channel), U(m_subChannel));
        MarkClosedInRegistry();
    }
}

// Setting m_closeDeadlineSet wakes AwaitReply at index 4, so a CloseSend wait starts again under
// the new bound.
void Channel::SetCloseDeadline(const CloseDeadline& deadline)
{
    m_closeGracefulEndMs = deadline.GracefulEndMs();
    m_closeDeadlineSet.Set();
}

// Zero means no deadline, so ms is returned as it is; otherwise the smaller value is returned. For
// example, ms 5000 with 1200 ms left gives 1200, and a passed deadline gives 0.
std::uint32_t Channel::WithinCloseDeadline(std::uint32_t ms) const noexcept
{
    const std::uint64_t closeEnd = m_closeGracefulEndMs.load();
    return closeEnd == 0 ? ms : std::min(ms, MillisecondsUntil(closeEnd));
}

// ====================================================================== receive thread

void Channel::ReceiveThreadBody(Thread_Posix& thread, void* /*parameter*/)
{
    // Errors escaping the loop go to RunDispatchingErrors, and the ended event is set after it
    // returns.
    RunDispatchingErrors(thread.GetName(), [&] { ReceiveLoop(thread); });
    // A pending Read sees the end and gives up.
    m_receiveThreadEnded.Set();
}

void Channel::ReceiveLoop(Thread_Posix& thread)
{
    // Set before the buffers are posted so that Start's wait ends even if posting fails.
    thread.GetReadyEvent().Set();
    // Every buffer is posted to the transport, which fills them in turn; the
    // state thread posts each again once it has handled its packet. A reader
    // that does not read therefore holds at most kChannelReceiveBuffers packets
    // before the pipe stalls.
    for (std::uint32_t i = 0; i < kChannelReceiveBuffers; ++i)
    {
        // The buffers are slices of one allocation; buffer i begins at i * kMaxPacketLength.
        std::uint8_t* const buffer = m_receiveBuffers.get() + std::size_t{i} * kMaxPacketLength;
        if (!m_transport.PostReceiveBuffer(m_channel, m_subChannel, PacketBuffer(buffer, kMaxPacketLength)))
        {
            // A buffer refused by the transport ends the receive thread.
            return;
        }
    }
    const WaitObjectList abortObjects{&thread.GetStopEvent()};
    while (!thread.GetStopEvent().IsSet())
    {
        // Blocks until a packet arrives or the stop event is set; a null pointer ends the thread.
        std::uint8_t* const packet = m_transport.TakeReceivedPacket(m_channel, m_subChannel, &abortObjects);
        if (packet == nullptr)
        {
            return;
        }
        // Only the pointer is queued, and the buffer stays away from the transport until the state
        // thread's ReleasePacket posts it again. m_packetReady is set under the same lock that
        // TakePacket uses to reset it.
        const ScopedLock lock(m_readyMutex);
        m_readyPackets.push_back(packet);
        m_packetReady.Set();
    }
}

// ====================================================================== state thread

void Channel::StateThreadBody(Thread_Posix& thread, void* /*parameter*/)
{
    RunDispatchingErrors(thread.GetName(), [&] { StateLoop(thread); });
    m_stateThreadEnded.Set();
}

// Each handler waits for one event, acts and returns. The loop then reads the state again, so a
// handler that changed the state passes control to the next handler on the following turn. The
// loop ends once the stop event is set.
void Channel::StateLoop(Thread_Posix& thread)
{
    thread.GetReadyEvent().Set();
    BaseEventCondition& stop = thread.GetStopEvent();
    while (!stop.IsSet())
    {
        switch (GetState())
        {
        case kChannelState_Offline:
            HandleOffline(stop);
            break;
        case kChannelState_Closed:
            HandleClosed(stop);
            break;
        case kChannelState_OpenSend:
            HandleOpenSend(stop);
            break;
        case kChannelState_Open:
            HandleOpen(stop);
            break;
        case kChannelState_CloseSend:
            HandleCloseSend(stop);
            break;
        case kChannelState_CloseReceive:
            HandleCloseReceive(stop);
            break;
        case kChannelState_OpenReceive:
            HandleNeverEntered(stop);
            break;
        }
    }
}

// Handlers call this while already holding m_stateMutex, so the lock is taken again on the same
// thread. A call with the current state does nothing, and a transition outside
// IsValidChannelStateTransition asserts.
void Channel::SetState(ChannelState state)
{
    const ScopedLock lock(m_stateMutex);
    const std::uint32_t old = m_state.load();
    if (old == state)
    {
        return;
    }
    Q7_ASSERT(IsValidChannelStateTransition(old, state));
    LogInfo(L"KPX channel %u.%u state %ls -> %ls", U(m_channel), U(m_subChannel), GetChannelStateName(old),
            GetChannelStateName(state));
    // The events of the state being left are cleared before the state changes,
    // those of the new state set after it: a thread that reads the new state
    // then never finds an event of the old one still set (Open, seeing the
    // channel Closed just after Start, must not take a leftover m_offline for a
    // fall to Offline).
    if (old == kChannelState_Offline)
    {
        m_offline.Reset();
    }
    if (old == kChannelState_Closed)
    {
        m_closed.Reset();
    }
    if (old == kChannelState_Open)
    {
        m_open.Reset();
    }
    if (state == kChannelState_Offline)
    {
        m_notOffline.Reset();
    }
    if (state == kChannelState_Open)
    {
        m_notOpen.Reset();
        // A new stream: nothing read ahead of the last one belongs to it.
        const std::lock_guard readLock(m_readMutex);
        m_lookaheadBegin = 0;
        m_lookaheadEnd = 0;
        ++m_lookaheadGeneration;
    }
    m_state = state;
    if (old == kChannelState_Offline)
    {
        m_notOffline.Set();
    }
    if (old == kChannelState_Open)
    {
        m_notOpen.Set();
    }
    if (state == kChannelState_Offline)
    {
        m_offline.Set();
    }
    if (state == kChannelState_Closed)
    {
        m_closed.Set();
    }
    if (state == kChannelState_Open)
    {
        m_open.Set();
    }
}

// Waits for the stop event or m_startRequest (index 1). The state is checked again under the lock
// because Stop may have changed it. The start request is cleared after the move to Closed, so a
// later restart needs a new Start.
void Channel::HandleOffline(BaseEventCondition& stop)
{
    std::uint32_t which = kNoSignalledIndex;
    WaitForAnyOf(&which, 2, &stop, &m_startRequest);
    if (which != 1)
    {
        return;
    }
    const ScopedLock lock(m_stateMutex);
    if (GetState() != kChannelState_Offline)
    {
        return;
    }
    SetState(kChannelState_Closed);
    m_startRequest.Reset();
}

// Wait indices: 1 is m_stopped, which leads to Offline; 2 is a queued packet, handled as in
// Closed; 3 is Open's request, which sends an OpenRequest and moves to OpenSend when the write
// succeeds.
void Channel::HandleClosed(BaseEventCondition& stop)
{
    std::uint32_t which = kNoSignalledIndex;
    WaitForAnyOf(&which, 4, &stop, &m_stopped, &m_packetReady, &m_openRequest);
    if (which == 0 || stop.IsSet())
    {
        return;
    }
    const ScopedLock lock(m_stateMutex);
    if (GetState() != kChannelState_Closed)
    {
        return;
    }
    switch (which)
    {
    case 1:
        SetState(kChannelState_Offline);
        break;
    case 2:
        if (const std::optional<PacketView> packet = TakePacket())
        {
            ProcessPacketInClosed(*packet);
        }
        // The buffer is handed back even when ParsePacket produced no view.
        ReleasePacket();
        break;
    case 3:
        // Cleared before sending, so each try of OpenTries yields one OpenRequest; OpenTries sets
        // it again for the next try.
        m_openRequest.Reset();
        SendOpenRequest();
        break;
    default:
        break;
    }
}

// Shared wait of OpenSend and CloseSend. It returns kLeave on stop, on a new close deadline, on a
// changed state, on m_stopped (after moving to Offline) or on an ignored time-out. It returns
// kNoReply on a time-out or the end of the receive thread, and kPacket when a packet is queued.
// The lock is emplaced before the state check, so the caller holds m_stateMutex through its
// processing.
Channel::ReplyWait Channel::AwaitReply(BaseEventCondition& stop, ChannelState state, const wchar_t* replyName,
                                       std::optional<ScopedLock>& lock)
{
    // Once the receive thread has ended no reply can arrive: that ends the wait
    // as a time-out does, even when time-outs are disabled. A camera's close
    // ends a CloseReply's wait with its graceful share, whatever the time-outs.
    const std::uint64_t closeEnd = state == kChannelState_CloseSend ? m_closeGracefulEndMs.load() : 0;
    const bool firm = closeEnd != 0;
    // For example, in CloseSend with the state deadline 3000 ms away and the graceful end 800 ms
    // away, the wait is 800 ms. With no close deadline and m_ignoreStateTimeout set, the wait is
    // infinite.
    const std::uint32_t waitMs = firm ? MillisecondsUntil(std::min(m_stateDeadlineMs, closeEnd))
                                 : m_ignoreStateTimeout ? kInfinite
                                                        : MillisecondsUntil(m_stateDeadlineMs);
    BaseWaitObject* const objects[] = {&stop, &m_stopped, &m_packetReady, &m_receiveThreadEnded,
                                       &m_closeDeadlineSet};
    std::uint32_t which = kNoSignalledIndex;
    const bool signalled = WaitForObjects(&which, 5, objects, false, waitMs);
    if (stop.IsSet() || (signalled && which == 4))
    {
        // A new close deadline: the wait begins again under it.
        return ReplyWait::kLeave;
    }
    lock.emplace(m_stateMutex);
    if (GetState() != state)
    {
        return ReplyWait::kLeave;
    }
    // A firm close deadline is never ignored: its time-out always counts as no reply.
    if (!signalled || which == 3)
    {
        // With transport time-outs disabled, the first time-out is only logged and the next wait
        // becomes infinite; m_ignoreStateTimeout is cleared again when the next request is sent.
        if (!signalled && m_transport.AreTimeoutsDisabled() && !firm)
        {
            LogWarning(L"KPX channel %u.%u ignoring timeout waiting for %ls.", U(m_channel), U(m_subChannel),
                       replyName);
            m_ignoreStateTimeout = true;
            return ReplyWait::kLeave;
        }
        LogErrorText(L"KPX channel %u.%u timeout waiting for %ls.", U(m_channel), U(m_subChannel), replyName);
        return ReplyWait::kNoReply;
    }
    if (which == 1)
    {
        SetState(kChannelState_Offline);
        return ReplyWait::kLeave;
    }
    return ReplyWait::kPacket;
}

// A missing reply sends a CloseRequest and posts a try without a reply; a packet is processed, and
// the OpenResult it yields is posted to OpenTries.
void Channel::HandleOpenSend(BaseEventCondition& stop)
{
    std::optional<ScopedLock> lock;
    const ReplyWait wait = AwaitReply(stop, kChannelState_OpenSend, L"open-reply", lock);
    if (wait == ReplyWait::kNoReply)
    {
        // Sent before the result is posted, so the next try's OpenRequest goes out only once the
        // state thread is back in Closed.
        SendCloseRequest();
        PostOpenResult(OpenResult{2, 0, 0, false});
        return;
    }
    if (wait != ReplyWait::kPacket)
    {
        return;
    }

    std::optional<OpenResult> result;
    if (const std::optional<PacketView> packet = TakePacket())
    {
        result = ProcessPacketInOpenSend(*packet);
    }
    ReleasePacket();

    const ChannelState state = GetState();
    if (result)
    {
        PostOpenResult(*result);
    }
    else if (state != kChannelState_OpenSend && state != kChannelState_Open && state != kChannelState_Offline)
    {
        // The channel left OpenSend without an answer to Open (the camera sent
        // a CloseRequest, or a packet that does not belong here): a try without
        // a reply, so that Open retries and ends instead of waiting for ever.
        PostOpenResult(OpenResult{2, 0, 0, false});
    }
}

// Wait indices: 1 is m_stopped, which leads to Offline; 2 is Close's request, which sends a
// CloseRequest; 3 is a queued packet, handled as in Open.
void Channel::HandleOpen(BaseEventCondition& stop)
{
    std::uint32_t which = kNoSignalledIndex;
    WaitForAnyOf(&which, 4, &stop, &m_stopped, &m_closeRequest, &m_packetReady);
    if (which == 0 || stop.IsSet())
    {
        return;
    }
    const ScopedLock lock(m_stateMutex);
    if (GetState() != kChannelState_Open)
    {
        return;
    }
    switch (which)
    {
    case 1:
        SetState(kChannelState_Offline);
        break;
    case 2:
        // m_closeRequest stays set until OpenTries clears it; a successful send moves the channel
        // to CloseSend and a failed one to Offline, so this handler does not see the request
        // again.
        SendCloseRequest();
        break;
    case 3:
        if (const std::optional<PacketView> packet = TakePacket())
        {
            ProcessPacketInOpen(*packet, stop);
        }
        ReleasePacket();
        break;
    default:
        break;
    }
}

// Without a CloseReply within the wait, the channel counts as Closed anyway.
void Channel::HandleCloseSend(BaseEventCondition& stop)
{
    std::optional<ScopedLock> lock;
    const ReplyWait wait = AwaitReply(stop, kChannelState_CloseSend, L"close-reply", lock);
    if (wait == ReplyWait::kNoReply)
    {
        SetState(kChannelState_Closed);
        return;
    }
    if (wait != ReplyWait::kPacket)
    {
        return;
    }
    if (const std::optional<PacketView> packet = TakePacket())
    {
        ProcessPacketInCloseSend(*packet);
    }
    ReleasePacket();
}

// Answers the camera's CloseRequest; only a written CloseReply moves the channel to Closed, while
// a failed write has already set Offline in SendControlPacket.
void Channel::HandleCloseReceive(BaseEventCondition& stop)
{
    if (stop.IsSet())
    {
        return;
    }
    const ScopedLock lock(m_stateMutex);
    if (GetState() != kChannelState_CloseReceive)
    {
        return;
    }
    if (SendCloseReply())
    {
        SetState(kChannelState_Closed);
    }
}

void Channel::HandleNeverEntered(BaseEventCondition& stop)
{
    // No handler: the state is never entered. Wait rather than spin.
    std::uint32_t which = kNoSignalledIndex;
    WaitForAnyOf(&which, 2, &stop, &m_stopped);
    // Index 1 is m_stopped.
    if (which == 1)
    {
        const ScopedLock lock(m_stateMutex);
        SetState(kChannelState_Offline);
    }
}

// ---------------------------------------------------------------- packets

std::optional<PacketView> Channel::TakePacket()
{
    // Takes the oldest queued packet. m_packetReady is reset, under the same lock the receive
    // thread sets it, once the queue is empty, so the event stays set while the queue holds
    // entries. m_takenPacket remembers the buffer for ReleasePacket, and the result is empty when
    // nothing was queued or ParsePacket gives nothing.
    std::uint8_t* packet = nullptr;
    {
        const ScopedLock lock(m_readyMutex);
        if (!m_readyPackets.empty())
        {
            packet = m_readyPackets.front();
            m_readyPackets.pop_front();
        }
        if (m_readyPackets.empty())
        {
            m_packetReady.Reset();
        }
    }
    if (packet == nullptr)
    {
        return std::nullopt;
    }
    m_takenPacket = packet;
    // The transport delivered a whole packet whose length it read from the
    // header, so the view always fits the buffer.
    return ParsePacket(std::span<const std::uint8_t>(packet, kMaxPacketLength));
}

void Channel::ReleasePacket()
{
    // Gives the buffer taken by the last TakePacket back to the transport, at most once.
    if (m_takenPacket != nullptr)
    {
        // Refused once the channel is unregistered or the transport stopped:
        // the buffer then simply stays unused.
        m_transport.PostReceiveBuffer(m_channel, m_subChannel, PacketBuffer(m_takenPacket, kMaxPacketLength));
        m_takenPacket = nullptr;
    }
}

// Logs a failed header check and answers it with the matching ErrorReply, followed by a
// CloseRequest when closeAfterErrorReply is true. It returns true only for kChannelPacketCheck_Ok.
bool Channel::CheckPacket(const CommonPacketHeader& packet, bool closeAfterErrorReply)
{
    const EnumChannelPacketCheck check = CheckChannelPacketHeader(packet);
    switch (check)
    {
    case kChannelPacketCheck_Ok:
        break;
    case kChannelPacketCheck_HeaderLengthTooSmall:
        LogErrorText(L"KPX channel %u.%u received invalid packet header length %u.", U(m_channel),
                     U(m_subChannel), U(packet.headerLength));
        break;
    case kChannelPacketCheck_UnknownType:
        LogErrorText(L"KPX channel %u.%u received unknown packet type 0x%X.", U(m_channel), U(m_subChannel),
                     U(packet.packetType));
        break;
    case kChannelPacketCheck_InvalidLength:
        LogErrorText(L"KPX channel %u.%u received invalid packet length %u for type 0x%X.", U(m_channel),
                     U(m_subChannel), packet.PacketLength(), U(packet.packetType));
        break;
    }
    // The transport routes by these numbers, so they hold by construction.
    Q7_ASSERT(packet.channelNumber == m_channel);
    Q7_ASSERT(packet.subChannelNumber == m_subChannel);
    if (check == kChannelPacketCheck_Ok)
    {
        return true;
    }
    SendErrorReply(GetErrorReplyCodeForCheck(check), packet, closeAfterErrorReply);
    return false;
}

void Channel::LogReceived(const PacketView& packet)
{
    const std::uint8_t type = packet.header.packetType;
    // Null packets and Data while Open are not logged; an ErrorReply is logged as an error with
    // its code, or 0 when its payload does not decode.
    if (type == kPacketType_Null || (type == kPacketType_Data && GetState() == kChannelState_Open))
    {
        return;
    }
    if (type == kPacketType_ErrorReply)
    {
        const std::optional<ErrorReplyPayload> reply = DecodeErrorReplyPayload(packet.payload);
        const std::uint8_t code = reply ? reply->code : 0;
        LogErrorText(L"KPX channel %u.%u received %ls: %u - %ls", U(m_channel), U(m_subChannel),
                     GetPacketTypeName(type), U(code), GetErrorReplyText(code));
        return;
    }
    LogInfo(L"KPX channel %u.%u received %ls", U(m_channel), U(m_subChannel), GetPacketTypeName(type));
}

// Answers packets without leaving Closed; no CloseRequest follows an ErrorReply because there is
// nothing open to close.
void Channel::ProcessPacketInClosed(const PacketView& packet)
{
    if (!CheckPacket(packet.header, false))
    {
        return;
    }
    LogReceived(packet);
    switch (packet.header.packetType)
    {
    case kPacketType_CloseRequest:
        SendCloseReply();
        break;
    case kPacketType_OpenRequest:
        SendErrorReply(kErrorReply_UnsupportedPacketType, packet.header, false);
        break;
    case kPacketType_Data:
    case kPacketType_PingRequest:
    case kPacketType_OpenReply:
    case kPacketType_PingReply:
        SendErrorReply(kErrorReply_InvalidPacketTypeForState, packet.header, false);
        break;
    default: // CloseReply, ErrorReply, Null
        break;
    }
}

// Yields a result only for an OpenReply or an ErrorReply; after any other packet HandleOpenSend
// posts a try without a reply if the state has left OpenSend.
std::optional<Channel::OpenResult> Channel::ProcessPacketInOpenSend(const PacketView& packet)
{
    if (!CheckPacket(packet.header, true))
    {
        return std::nullopt;
    }
    LogReceived(packet);
    switch (packet.header.packetType)
    {
    case kPacketType_OpenReply:
        return HandleOpenReply(packet);
    case kPacketType_ErrorReply:
        // kind 1 carries the camera's code; HandleErrorReply has already closed or started closing
        // the channel.
        return OpenResult{1, 0, HandleErrorReply(packet), false};
    case kPacketType_CloseRequest:
        SetState(kChannelState_CloseReceive);
        break;
    case kPacketType_OpenRequest:
        SendErrorReply(kErrorReply_UnsupportedPacketType, packet.header, true);
        break;
    case kPacketType_Data:
    case kPacketType_PingRequest:
    case kPacketType_CloseReply:
    case kPacketType_PingReply:
        SendErrorReply(kErrorReply_InvalidPacketTypeForState, packet.header, true);
        break;
    default: // Null
        break;
    }
    return std::nullopt;
}

void Channel::ProcessPacketInOpen(const PacketView& packet, BaseEventCondition& stop)
{
    // Failed checks are followed by a CloseRequest, which moves an open channel to CloseSend.
    if (!CheckPacket(packet.header, true))
    {
        return;
    }
    LogReceived(packet);
    switch (packet.header.packetType)
    {
    case kPacketType_Data:
        DeliverData(packet, stop);
        break;
    case kPacketType_PingRequest:
        // The ping is answered with the echo byte taken from its payload.
        SendPingReply(GetPingEchoByte(packet.payload));
        break;
    case kPacketType_CloseRequest:
        SetState(kChannelState_CloseReceive);
        break;
    case kPacketType_ErrorReply:
        HandleErrorReply(packet);
        break;
    case kPacketType_OpenRequest:
        SendErrorReply(kErrorReply_UnsupportedPacketType, packet.header, true);
        break;
    case kPacketType_OpenReply:
    case kPacketType_CloseReply:
        SendErrorReply(kErrorReply_InvalidPacketTypeForState, packet.header, true);
        break;
    default: // PingReply, Null
        break;
    }
}

// Only a CloseReply completes the close. The camera's own CloseRequest is answered, but the
// channel stays in CloseSend waiting for its reply, and other packets are ignored.
void Channel::ProcessPacketInCloseSend(const PacketView& packet)
{
    if (!CheckPacket(packet.header, false))
    {
        return;
    }
    LogReceived(packet);
    switch (packet.header.packetType)
    {
    case kPacketType_CloseReply:
        SetState(kChannelState_Closed);
        break;
    case kPacketType_CloseRequest:
        SendCloseReply();
        break;
    case kPacketType_OpenRequest:
        SendErrorReply(kErrorReply_UnsupportedPacketType, packet.header, false);
        break;
    default:
        break;
    }
}

// Checks the reply in order and applies each setting as its check passes. The first failure sends
// an ErrorReply and a CloseRequest and returns refused, so OpenTries raises kErrorReplyErrorBase +
// kErrorReply_InvalidPacketPayload. Debug mode, alignment, payload limit and time-out may
// therefore already be set from a reply that a later check refuses.
Channel::OpenResult Channel::HandleOpenReply(const PacketView& packet)
{
    const OpenResult refused{1, 0, kErrorReply_InvalidPacketPayload, true};
    const std::optional<OpenPayload> reply = DecodeOpenPayload(packet.payload);
    if (!reply)
    {
        LogErrorText(L"KPX channel %u.%u received an OpenReply with a payload of %u bytes.", U(m_channel),
                     U(m_subChannel), static_cast<unsigned>(packet.payload.size()));
        SendErrorReply(kErrorReply_InvalidPacketPayload, packet.header, true);
        return refused;
    }

    // 1. The camera's verdict.
    const std::uint8_t status = reply->OpenStatus();
    // A nonzero status closes the channel without an ErrorReply, and OpenTries raises it as kind
    // 0.
    if (status != 0)
    {
        SetState(kChannelState_Closed);
        return OpenResult{0, status, 0, false};
    }
    // 2. The channel protocol.
    if (reply->channelProtocolVersion != 1)
    {
        LogErrorText(L"KPX channel %u.%u invalid channel protocol version %u", U(m_channel), U(m_subChannel),
                     U(reply->channelProtocolVersion));
        SendErrorReply(kErrorReply_InvalidPacketPayload, packet.header, true);
        return refused;
    }
    // 3. The camera's debug mode.
    const bool cameraDebug = (reply->flags & kOpenFlag_DebugMode) != 0;
    m_cameraDebugMode = cameraDebug;
    if (cameraDebug)
    {
        LogWarning(L"KPX channel %u.%u server in debug mode. Timeouts disabled.", U(m_channel),
                   U(m_subChannel));
    }
    m_transport.SetChannelDebug(m_channel, m_subChannel, m_debugMode.load() || cameraDebug);
    // 4. Alignment.
    if (!IsValidAlignment(reply->alignment))
    {
        LogErrorText(L"KPX channel %u.%u invalid packet alignment 0x%X.", U(m_channel), U(m_subChannel),
                     U(reply->alignment));
        SendErrorReply(kErrorReply_InvalidPacketPayload, packet.header, true);
        return refused;
    }
    m_transport.SetChannelAlignment(m_channel, m_subChannel, GetSendAlignmentExponent(reply->alignment),
                                    GetSecondAlignmentExponent(reply->alignment));
    // 5. Maximum payload.
    const std::uint16_t maxPayload = ComputeMaxPayloadLength(reply->maxPayloadLength, reply->alignment);
    if (maxPayload < kMinMaxPayloadLength)
    {
        LogErrorText(L"KPX channel %u.%u unsupported maximum payload length %u", U(m_channel),
                     U(m_subChannel), static_cast<unsigned>(reply->maxPayloadLength));
        SendErrorReply(kErrorReply_InvalidPacketPayload, packet.header, true);
        return refused;
    }
    // TryWrite passes this limit to the transport.
    m_maxPayload = maxPayload;
    // 6. The channel's time-out.
    const std::uint64_t timeout = std::uint64_t{reply->primaryTimeout} + kTimeoutAllowanceMs;
    m_transport.SetChannelTimeout(m_channel, m_subChannel,
                                  timeout > 0xFFFFFFFFu ? reply->primaryTimeout
                                                        : static_cast<std::uint32_t>(timeout));
    // 7. The message protocol.
    if (!CheckOpenReplyVersion(reply->messageProtocol))
    {
        SendErrorReply(kErrorReply_InvalidPacketPayload, packet.header, true);
        return refused;
    }
    // Entering Open sets m_open, which also ends OpenTries' wait at index 0.
    SetState(kChannelState_Open);
    return OpenResult{0, 0, 0, false};
}

// UnsupportedChannel closes the channel at once. Any other code, including 0 from a payload that
// does not decode, sends a CloseRequest. The code is returned for OpenTries.
std::uint8_t Channel::HandleErrorReply(const PacketView& packet)
{
    const std::optional<ErrorReplyPayload> reply = DecodeErrorReplyPayload(packet.payload);
    const std::uint8_t code = reply ? reply->code : 0;
    if (code == kErrorReply_UnsupportedChannel)
    {
        SetState(kChannelState_Closed);
    }
    else
    {
        SendCloseRequest();
    }
    return code;
}

// ---------------------------------------------------------------- sending

bool Channel::SendControlPacket(const std::vector<std::uint8_t>& packet)
{
    // The header is decoded only for the log line; a packet that does not decode logs the name
    // given for type 0xFE.
    const std::optional<CommonPacketHeader> header = DecodePacketHeader(packet);
    LogDebug(L"KPX channel %u.%u sending %ls", U(m_channel), U(m_subChannel),
             GetPacketTypeName(header ? header->packetType : 0xFE));
    // Any nonzero write result drops the channel to Offline and reports failure.
    if (m_transport.WritePacket(packet) != 0)
    {
        SetState(kChannelState_Offline);
        return false;
    }
    return true;
}

void Channel::SendOpenRequest()
{
    const std::vector<std::uint8_t> packet = BuildOpenRequestPacket(
        m_channel, m_subChannel, m_debugMode.load(), GetDesiredVersion(), GetClientIdentity());
    // The reply deadline and the ignore flag are set only after a successful write; a failed write
    // has already moved the channel to Offline.
    if (SendControlPacket(packet))
    {
        m_stateDeadlineMs = Q7::Platform::GetTickCountMs() + m_timings.openReplyTimeoutMs;
        m_ignoreStateTimeout = false;
        SetState(kChannelState_OpenSend);
    }
}

void Channel::SendCloseRequest()
{
    // As for the OpenRequest: the deadline is closeReplyTimeoutMs from now, and the channel enters
    // CloseSend only once the packet is written.
    if (SendControlPacket(BuildCloseRequestPacket(m_channel, m_subChannel)))
    {
        m_stateDeadlineMs = Q7::Platform::GetTickCountMs() + m_timings.closeReplyTimeoutMs;
        m_ignoreStateTimeout = false;
        SetState(kChannelState_CloseSend);
    }
}

bool Channel::SendCloseReply()
{
    // Reports whether the write succeeded, so HandleCloseReceive moves to Closed only after the
    // reply has gone out.
    return SendControlPacket(BuildCloseReplyPacket(m_channel, m_subChannel));
}

void Channel::SendPingReply(std::uint8_t echoByte)
{
    SendControlPacket(BuildPingReplyPacket(m_channel, m_subChannel, echoByte));
}

void Channel::SendErrorReply(std::uint8_t code, const CommonPacketHeader& offending, bool thenCloseRequest)
{
    // When the transport fails to send, the channel drops to Offline and no CloseRequest follows.
    if (!m_transport.SendErrorReply(code, offending))
    {
        SetState(kChannelState_Offline);
        return;
    }
    if (thenCloseRequest)
    {
        SendCloseRequest();
    }
}

} // namespace Q7::KPX
