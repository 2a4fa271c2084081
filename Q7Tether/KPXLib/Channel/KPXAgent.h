// The bases every KPX agent shares and the send queue that decouples an agent's
// request methods from its send thread.
//
// An agent serves one channel number: `BaseAgent` embeds its channel,
// `BaseDataAgent` a second one for the second sub-channel. A request method,
// on any thread, builds its message and pushes a `SendMessageCommand` onto the
// agent's `SendMessageQueue`; the agent's send thread alone writes on the
// channel, running `SendNext` with its stop event as abort object.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "Channel/KPXChannel.h"
#include "Channel/KPXReopenPacer.h"
#include "Q7PlatformSync_Posix.h"
#include "Q7PlatformThread_Posix.h"
#include "Q7UniversalHeldBound.h"
#include "Q7UniversalError.h"
#include "Q7UniversalErrorDispatcher.h"
#include "Q7UniversalString.h"
#include "Transport/KPXTransport.h"
#include "Wire/KPXMessage.h"
#include "Wire/KPXMessageProtocolInfo.h"
#include "Wire/KPXProtocolVersion.h"

namespace Q7::KPX
{

class ChannelTransport;

/// Time-out of a command that is written without limit.
inline constexpr std::uint32_t kSendNoTimeout = 0xFFFFFFFFu;

/// Orders a message agent's open of its channel against its stop: the send
/// thread looks at its stop event and opens under `lock`, and a stop sets the
/// stop events under it (BaseAgent::BeginStop), so that no OpenRequest goes
/// out once a stop has begun.
struct OpenStopOrder
{
    Platform::Mutex_Posix lock;
    /// For tests: runs on the send thread just before it looks at its stop
    /// event and opens (given that event); empty by default.
    std::function<void(Platform::BaseEventCondition& stop)> beforeOpen;
};

/// The base of every agent: its channel and its lock.
///
/// The channel is built here and neither started nor opened: starting it (in
/// the agent's constructor), opening and closing it are the agent's own steps.
class BaseAgent
{
public:
    /// Builds the channel `channel`.`subChannel` on the transport, which must
    /// outlive the agent, with the handshake's time limits (the protocol's by
    /// default; tests shorten them).
    BaseAgent(std::uint8_t channel, std::uint8_t subChannel, ChannelTransport& transport,
              const ChannelTimings& timings = {});
    virtual ~BaseAgent();

    BaseAgent(const BaseAgent&) = delete;
    BaseAgent& operator=(const BaseAgent&) = delete;

    /// Stores the client identity presented when the channel opens.
    /// Thread-safe.
    virtual void SetClientIdentity(const ClientIdentity& identity);

    /// For a channel that the camera's channel list gives with a message
    /// protocol version: stores the version as the channel's negotiated one
    /// and asks for its major only (range [major; major]). Raises ModuleError
    /// 0x65006C (logged) when the channel is open, before anything is stored.
    /// Thread-safe.
    void SetProtocolVersion(ProtocolVersion version);

    /// Passes the camera's major-version range to the channel, which picks the
    /// version it asks for. Raises ModuleError 0x65006C (logged) when the
    /// channel is open. Thread-safe.
    void SetClientMajorVersions(MajorVersionRange range);

    /// The agent's (first) channel.
    [[nodiscard]] Channel& GetChannel() noexcept { return m_channel; }

    /// For tests: `hook` runs on the send thread of a message agent just
    /// before each open of its channel (see OpenStopOrder). Set it before the
    /// agent starts.
    void SetBeforeOpenHook(std::function<void(Platform::BaseEventCondition& stop)> hook)
    {
        m_openStopOrder.beforeOpen = std::move(hook);
    }
    /// The pace of the agent's reopens after failures (tests shorten it).
    [[nodiscard]] ReopenPacer& GetReopenPacer() noexcept { return m_reopenPacer; }

    /// Tells the agent's threads to stop, as the first step of its stop does,
    /// without closing anything or waiting for them: for a camera that stops
    /// all its agents, so that their threads wind down at once and each stop
    /// finds its own on the way out. Queued requests are not written any
    /// more. Nothing for an agent without threads. Blocks only while an open
    /// of the channel under way holds off stops (BeginStop). Thread-safe.
    virtual void RequestStop() {}

protected:
    /// The beginning of a stop: sets the threads' stop events, after any open
    /// of the channel that has begun (OpenMessageChannel) and before any that
    /// has not. Blocks while such an open runs.
    void BeginStop(std::initializer_list<Platform::Thread_Posix*> threads);

    Channel m_channel;
    Platform::Mutex_Posix m_agentLock; // guards the concrete agent's own state
    OpenStopOrder m_openStopOrder;
    ReopenPacer m_reopenPacer;
};

/// The base of the agents whose channel number has two sub-channels (image
/// transfer on 4.1 and 4.2, live view on 5.1 and 5.2). The two channels may lie
/// on different channel transports.
class BaseDataAgent : public BaseAgent
{
public:
    /// Builds both channels (neither started nor opened) with the handshake's
    /// time limits.
    BaseDataAgent(std::uint8_t channel, std::uint8_t firstSubChannel, std::uint8_t secondSubChannel,
                  ChannelTransport& firstTransport, ChannelTransport& secondTransport,
                  const ChannelTimings& timings = {});
    ~BaseDataAgent() override;

    /// Stores the identity in both channels. Thread-safe.
    void SetClientIdentity(const ClientIdentity& identity) override;

    /// As BaseAgent::SetProtocolVersion, one version per channel; when either
    /// channel is open, neither is changed.
    void SetProtocolVersion(ProtocolVersion first, ProtocolVersion second);
    /// As BaseAgent::SetClientMajorVersions, one range per channel.
    void SetClientMajorVersions(MajorVersionRange first, MajorVersionRange second);

    [[nodiscard]] Channel& GetFirstChannel() noexcept { return *m_pFirstChannel; }
    [[nodiscard]] Channel& GetSecondChannel() noexcept { return m_secondChannel; }

protected:
    Channel* m_pFirstChannel; // the base's channel
    Channel m_secondChannel;
};

/// The classes of the commands a send queue holds. Each has a cap on how many
/// of its commands one queue keeps waiting, a library constant, and a policy
/// for a command beyond it (GetSendClassRule).
enum class SendClass : std::uint8_t
{
    /// A reply to the camera (CommonError, DataError, DataAbort,
    /// DataBeginAck, DataEndAck), whose number the camera's messages decide:
    /// dropped and counted beyond kMaxQueuedReplies.
    Reply,
    /// A request an application's call makes (and the host's own data
    /// messages): refused beyond kMaxQueuedRequests, the push raising
    /// ModuleError kError_CameraBusy for the call to answer with.
    Request,
    /// A request the agent makes of its own accord, mostly for what the
    /// camera's messages name: not queued again while one with the same
    /// answer key is pending (queued, or written with a told answer not yet
    /// come); dropped and counted beyond kMaxQueuedCameraRequests.
    CameraRequest,
    /// A request the queue adds behind a run of requests whose answers cannot
    /// be told (SendMessageQueue::SetFenceMaker), so that its answer confirms
    /// them: at most one per run, dropped and counted beyond its cap.
    Fence,
};
inline constexpr std::size_t kSendClassCount = 4;

/// What a send queue does with a command of a class that is at its cap.
enum class QueuePolicy : std::uint8_t
{
    Refuse,       ///< the push raises ModuleError kError_CameraBusy
    DropAndCount, ///< the command is dropped, counted and logged once per queue
    Coalesce,     ///< as DropAndCount; and a request whose answer is pending is not queued again
};

/// Replies to the camera (CommonError, DataError, DataAbort, DataBeginAck,
/// DataEndAck) that a send queue keeps waiting at most; more are dropped.
inline constexpr std::size_t kMaxQueuedReplies = 64;
/// Requests of application calls a send queue keeps waiting at most: at 2 ms
/// a message, half a second of the camera's work. More are refused.
inline constexpr std::size_t kMaxQueuedRequests = 256;
/// Requests an agent makes of its own accord (for the properties a camera
/// lists, ...) that a send queue keeps waiting at most; more are dropped.
inline constexpr std::size_t kMaxQueuedCameraRequests = 4096;
/// The largest answer window a send queue keeps (SetAnswerWindow).
inline constexpr std::uint32_t kMaxAnswerWindow = 64;

/// The error a push raises for a request refused at its class's cap: the
/// camera does not work through the requests before it fast enough.
inline constexpr std::uint32_t kError_CameraBusy = 0x15E0020;

/// A class's name (for the log and the held counts), cap and policy.
struct SendClassRule
{
    const char* name;
    std::size_t cap;
    QueuePolicy policy;
};
/// The rule of `sendClass`. Reentrant.
const SendClassRule& GetSendClassRule(SendClass sendClass) noexcept;

/// What a push did with its command.
enum class PushOutcome : std::uint8_t
{
    Queued,    ///< the queue owns the command
    Coalesced, ///< a request with its answer key is pending: the command was deleted
    Dropped,   ///< its class was at its cap: the command was deleted and counted
};

/// One queued outgoing message with its description for the log and the
/// time-out of its write. Owned by the queue once pushed. Reentrant.
class SendMessageCommand
{
public:
    /// Takes the message (an empty one means "none": nothing is sent) and the
    /// description. timeoutMs: kSendNoTimeout for no limit.
    SendMessageCommand(MessageBytes message, Universal::UniversalString description, std::uint32_t timeoutMs);

    /// As above, with the description formatted printf-style (wide format).
    template <typename... Args>
    SendMessageCommand(MessageBytes message, std::uint32_t timeoutMs, const wchar_t* format, Args... args)
        : SendMessageCommand(std::move(message), Universal::UniversalString(format, args...), timeoutMs)
    {
    }

    virtual ~SendMessageCommand();

    SendMessageCommand(const SendMessageCommand&) = delete;
    SendMessageCommand& operator=(const SendMessageCommand&) = delete;

    [[nodiscard]] bool HasMessage() const noexcept { return !m_message.empty(); }
    /// The message; its `messageSize` bytes are written (the buffer may be
    /// longer).
    [[nodiscard]] const MessageBytes& GetMessage() const noexcept { return m_message; }
    [[nodiscard]] const Universal::UniversalString& GetDescription() const noexcept { return m_description; }
    [[nodiscard]] std::uint32_t GetTimeout() const noexcept { return m_timeoutMs; }

    /// Called by SendNext on the send thread once the message is written
    /// whole; nothing by default.
    virtual void OnWritten() noexcept;

    /// Marks the command as one the camera must have before its channel
    /// closes (an acknowledgement it relies on): a close writes it
    /// (FlushForClose) where other queued commands are dropped.
    void SetGoesOutBeforeClose() noexcept { m_beforeClose = true; }
    [[nodiscard]] bool GoesOutBeforeClose() const noexcept { return m_beforeClose; }

    /// Marks the command as a request the camera answers: it counts against
    /// its queue's answer window (SendMessageQueue::SetAnswerWindow) until the
    /// agent sees its answer or an answer to a request written after it.
    /// `answerKey` names the request (what the agent passes to
    /// SendMessageQueue::Answered when its answer comes). `answerTold`: the
    /// agent can tell the answer from what the camera sends of its own accord;
    /// false for a request whose answer may look like a push, or that has
    /// none: such a request is confirmed only by a later told answer (the
    /// queue adds one behind a run of them, SendMessageQueue::SetFenceMaker).
    void SetExpectsAnswer(std::uint64_t answerKey = 0, bool answerTold = true) noexcept
    {
        m_expectsAnswer = true;
        m_answerKey = answerKey;
        m_answerTold = answerTold;
    }
    [[nodiscard]] bool ExpectsAnswer() const noexcept { return m_expectsAnswer; }
    [[nodiscard]] std::uint64_t GetAnswerKey() const noexcept { return m_answerKey; }
    [[nodiscard]] bool IsAnswerTold() const noexcept { return m_answerTold; }

    /// Puts the command in a class of its queue (see SendClass); by default a
    /// reply to the camera is of SendClass::Reply, anything else of
    /// SendClass::Request.
    void SetSendClass(SendClass sendClass) noexcept { m_sendClass = sendClass; }
    [[nodiscard]] std::optional<SendClass> GetSendClass() const noexcept { return m_sendClass; }

protected:
    /// Takes the message buffer out of the command (for a subclass that
    /// recycles it); the command then holds none.
    MessageBytes TakeMessage() noexcept { return std::move(m_message); }

private:
    Universal::UniversalString m_description; // used only in log lines
    MessageBytes m_message;                   // empty: none
    std::uint32_t m_timeoutMs;
    bool m_beforeClose = false;
    bool m_expectsAnswer = false;
    bool m_answerTold = true;
    std::uint64_t m_answerKey = 0;
    std::optional<SendClass> m_sendClass;
};

/// What a send queue did with the replies to the camera (diagnostics).
struct ReplyCounts
{
    std::size_t mostQueued = 0; ///< the most that ever waited at once
    std::uint64_t dropped = 0;  ///< dropped at the bound
};

/// The queue of an agent's outgoing commands, oldest first. Any number of
/// threads push; one send thread pops. Every class of command it holds is
/// bounded (SendClass, GetSendClassRule), and the requests it has written are
/// paced by the camera's answers (SetAnswerWindow). Each class's count is a
/// Universal::HeldBound, reported to the held counts after each change.
/// Thread-safe.
class SendMessageQueue
{
public:
    /// An empty queue (its empty event set).
    SendMessageQueue();
    /// Clears the queue: the commands still queued and their messages are
    /// deleted.
    ~SendMessageQueue();

    SendMessageQueue(const SendMessageQueue&) = delete;
    SendMessageQueue& operator=(const SendMessageQueue&) = delete;

    /// Puts a command the send thread took back in front of the others: one
    /// that goes out before a close and whose write was aborted before any
    /// of it went out. Never refused or dropped. Never blocks beyond the
    /// queue lock.
    void PushFront(std::unique_ptr<SendMessageCommand> command);

    /// Appends the command under its class's rule; the queue owns it from
    /// here. At its class's cap a command is dropped and counted (logged once
    /// per queue and class), or refused: Push raises ModuleError
    /// kError_CameraBusy "KPX camera busy: too many requests wait for it."
    /// (plain), the command deleted. A request of SendClass::CameraRequest
    /// whose answer key is pending is not queued again. A null command is
    /// ignored (answers Dropped, uncounted). Raises StdExceptionError
    /// (internal error) when the queue cannot grow. Never blocks beyond the
    /// queue lock.
    PushOutcome Push(std::unique_ptr<SendMessageCommand> command);

    /// Appends the commands (all of one call, in order) when every one of
    /// them fits its class's cap, otherwise none, raising as Push for a
    /// refused one. Commands of dropping classes are pushed as by Push.
    void PushAll(std::vector<std::unique_ptr<SendMessageCommand>> commands);

    /// Takes the oldest command into `command` (deleting what it held), waiting
    /// without limit while the queue is empty, and while the answer window is
    /// full and the oldest command expects an answer (see SetAnswerWindow).
    /// Answers false, with `command` untouched, when one of the abort objects
    /// is signalled while it waits (also at once when one already is). Blocks.
    /// Meant for the one send thread of the queue.
    bool Pop(std::unique_ptr<SendMessageCommand>& command, const WaitObjectList& abortObjects);

    /// Bounds the requests that are written and not yet answered (commands
    /// marked SetExpectsAnswer, counted as they leave the queue) to `limit`
    /// (at most kMaxAnswerWindow); 0, the default, sets no bound. Whatever is
    /// asked beyond it waits here, where a close drops it, instead of at the
    /// camera, whose answers to it a close would have to wait for. A window
    /// that stays full for `stallMs` without an answer is opened again (a
    /// camera that leaves requests unanswered slows its requests down, never
    /// stops them). Thread-safe.
    void SetAnswerWindow(std::uint32_t limit, std::uint32_t stallMs);

    /// Sets what makes a fence: a request whose answer the agent can tell
    /// (marked so, SetExpectsAnswer) that the queue appends behind every run
    /// of half a window of requests whose answers it cannot tell, so that the
    /// camera's answer to it confirms them (the camera works through its
    /// requests in order). `maker` runs under the queue lock: it must only
    /// build the command (null: none now). Set before the send thread runs.
    void SetFenceMaker(std::function<std::unique_ptr<SendMessageCommand>()> maker);

    /// The agent received an answer that it can tell apart from the camera's
    /// own messages, to a request whose key matches `answerKey` in the bits of
    /// `keyMask`, among the requests whose answers are told (`untoldToo`: all
    /// of them, for an answer that no push can look like, such as the
    /// camera's error about a request). The oldest request written with such
    /// a key and not yet answered is answered: it, and those written before it
    /// (the camera works through its requests in order, so they are done,
    /// answered or not), no longer count against the window. An answer that
    /// no such request awaits frees nothing. Answers whether it freed any.
    /// Thread-safe.
    bool Answered(std::uint64_t answerKey = 0, std::uint64_t keyMask = ~std::uint64_t{0},
                  bool untoldToo = false) noexcept;

    /// The requests written and not yet answered (see SetAnswerWindow).
    [[nodiscard]] std::size_t GetAwaitingAnswers() const;

    /// Deletes every queued command and forgets the requests written (the
    /// channel closed: none will be answered). Errors are reported as the
    /// internal error "Unexpected exception" and absorbed.
    void Clear() noexcept;

    /// For a close that begins: deletes at once every queued request (of
    /// the classes Request, CameraRequest and Fence) that need not go out
    /// before the close, so that nothing waits behind the window and the
    /// camera sees none of them. Answers how many were dropped. Never blocks
    /// beyond the queue lock.
    std::size_t DropQueuedRequests() noexcept;

    /// For a close whose send thread no longer writes (its abort objects are
    /// set): takes every queued command out, waits up to waitMs for the
    /// command being written to end, and takes what that one left (put back
    /// with PushFront) in front of them. Blocks up to waitMs.
    std::deque<std::unique_ptr<SendMessageCommand>> TakeAllForClose(std::uint32_t waitMs);

    /// The number of queued commands.
    [[nodiscard]] std::size_t GetCount() const;
    /// The number of queued commands of a class.
    [[nodiscard]] std::size_t GetCount(SendClass sendClass) const;
    /// Commands of a class dropped (or refused) at its cap.
    [[nodiscard]] std::uint64_t GetDropped(SendClass sendClass) const;
    /// Requests not queued because one with their answer key was pending.
    [[nodiscard]] std::uint64_t GetCoalesced() const;
    /// The most commands of a class that ever waited at once.
    [[nodiscard]] std::size_t GetMostQueued(SendClass sendClass) const;

    /// Replies to the camera dropped because too many were waiting.
    [[nodiscard]] std::uint64_t GetDroppedReplies() const { return GetDropped(SendClass::Reply); }
    /// The most replies to the camera that ever waited at once.
    [[nodiscard]] std::size_t GetMostQueuedReplies() const { return GetMostQueued(SendClass::Reply); }

    /// The send thread is done with the command it took last (written,
    /// failed or dropped). Called by SendNext after each command.
    void FinishCommand() noexcept;

    /// For a thread that writes a command itself instead of queueing it: true
    /// when nothing is queued, no command is being written, and (for a command
    /// that expects an answer, which then counts against the window) the
    /// answer window has room; then no command leaves the queue until
    /// EndDirectWrite. False otherwise (the command is to be pushed, behind
    /// the others).
    bool BeginDirectWrite(bool expectsAnswer = false) noexcept;
    /// Ends what BeginDirectWrite began: the send thread may pop again.
    /// `written`: the command written (it counts against the window from now
    /// on when it expects an answer), or null when none was.
    void EndDirectWrite(const SendMessageCommand* written = nullptr) noexcept;

    /// Set while the queue is empty. For waiting; thread-safe.
    [[nodiscard]] Platform::EventStatus& GetEmptyEvent() noexcept { return m_empty; }

    /// Set while the queue is empty and the send thread is done with the last
    /// command it took: whatever was pushed before is written (or failed, or
    /// was cleared). For waiting; thread-safe.
    [[nodiscard]] Platform::EventStatus& GetDrainedEvent() noexcept { return m_drained; }

private:
    struct Awaited
    {
        std::uint64_t key;
        bool told; // its answer can be told from a push
    };

    // Push and PushFront.
    PushOutcome Insert(std::unique_ptr<SendMessageCommand> command, bool front);
    // With m_lock held: the class of a command, whether it may be queued
    // (throws for a refused one), appending it, and what it took.
    static std::size_t ClassIndex(const SendMessageCommand& command) noexcept;
    std::optional<PushOutcome> AdmitLocked(const SendMessageCommand& command, std::size_t classIndex);
    // Appends a command whose place in its class was taken (given back when
    // the append throws).
    void AppendLocked(std::unique_ptr<SendMessageCommand> command, std::size_t classIndex, bool front);
    void TookLocked(const SendMessageCommand& command) noexcept;
    void ForgetQueuedLocked() noexcept;
    // A written request enters the window; the run of untold ones may call for a fence.
    void AwaitLocked(const SendMessageCommand& command) noexcept;
    void NoteRunLocked(const SendMessageCommand& command);
    bool IsPendingLocked(std::uint64_t key) const;
    void ObserveWindowLocked() noexcept;
    void SetQueuedEventsLocked() noexcept;

    // Guards everything below, and keeps the three events in step with it.
    mutable Platform::Mutex_Posix m_lock;
    Platform::EventCondition_Posix m_hasCommands;
    Platform::EventCondition_Posix m_empty;
    Platform::EventCondition_Posix m_drained;
    Platform::EventCondition_Posix m_idle; // set while no command is being written
    std::deque<std::unique_ptr<SendMessageCommand>> m_commands;
    bool m_taken = false;  // a command is being written (popped, or by a direct writer)
    bool m_direct = false; // ... by a direct writer: Pop hands out nothing meanwhile
    std::array<Universal::HeldBound, kSendClassCount> m_queued; // queued commands per class, in SendClass order
    std::uint64_t m_coalesced = 0;
    std::unordered_multiset<std::uint64_t> m_queuedKeys; // answer keys of the queued requests
    std::uint32_t m_windowLimit = 0;                     // 0: no answer window
    std::uint32_t m_windowStallMs = 0;                   // a full window opens again after this without an answer
    std::deque<Awaited> m_awaitingAnswers;               // requests out and not yet answered, oldest first
    Platform::EventCondition_Posix m_windowOpen;         // set while the window has room (or there is none)
    std::function<std::unique_ptr<SendMessageCommand>()> m_fenceMaker;
    std::uint32_t m_untoldRun = 0; // requests with untold answers since the last told one
};

/// Writes one command's message on the channel: its first `messageSize` bytes,
/// with the command's time-out and the abort objects. A command without a
/// message answers 0 and sends nothing. Logs (debug) "<prefix>sending msg:
/// <description>" ("(unknown)" for an empty description) first, and the
/// information "<prefix>timeout sending msg: ..." or "<prefix>aborted sending
/// msg: ..." on failure. Answers the channel's write result (0 written, 1
/// aborted, 2 time-out, 3 not open, 4 not connected). An error raised by the
/// write is logged ("<prefix>error sending msg: ...") and raised again.
/// Blocks. Thread-safe as the channel's Write.
std::uint32_t SendCommand(const SendMessageCommand& command, Channel& channel,
                          const WaitObjectList& abortObjects, const wchar_t* logPrefix,
                          std::uint32_t* bytesWritten = nullptr);

/// The body of an agent's send thread: pops and writes commands in order until
/// a write fails or Pop is aborted. A command that goes out before a close
/// and whose write was aborted before anything went out is put back in front
/// of the queue for the close (FlushForClose). Each command written whole is told
/// (OnWritten), then deleted, then the queue is told (FinishCommand). Answers
/// 1 when aborted, else the failed write's result; the failed command is
/// deleted, the ones behind it stay queued. A standard exception is raised as
/// an internal error (StdExceptionError). Blocks. Called by the queue's one
/// send thread.
std::uint32_t SendNext(SendMessageQueue& queue, Channel& channel, const WaitObjectList& abortObjects,
                       const wchar_t* logPrefix);

/// Runs one step of an agent thread's loop (`body`): a UniversalError, or a
/// standard exception as StdExceptionError, that leaves it goes to
/// `dispatcher` and the call returns; the thread's loop goes on. Anything else
/// propagates. Called on the agent's own threads.
template <typename Body>
void DispatchingErrors(Universal::ErrorDispatcher& dispatcher, Body&& body)
{
    try
    {
        body();
    }
    catch (const Universal::UniversalError& error)
    {
        dispatcher.DispatchError(error);
    }
    catch (const std::exception& exception)
    {
        dispatcher.DispatchError(Universal::StdExceptionError(exception));
    }
}

/// As DispatchingErrors, and answers whether an error left `body` (and went
/// to `dispatcher`). Called on the agent's own threads.
template <typename Body>
bool DispatchedError(Universal::ErrorDispatcher& dispatcher, Body&& body)
{
    try
    {
        body();
        return false;
    }
    catch (const Universal::UniversalError& error)
    {
        dispatcher.DispatchError(error);
    }
    catch (const std::exception& exception)
    {
        dispatcher.DispatchError(Universal::StdExceptionError(exception));
    }
    return true;
}

/// For a message agent's receive thread: asks the send thread to open the
/// channel (`openRequest` set while waiting) and waits without limit until it
/// is open (`channelOpen`). Answers false, when the receive thread is asked to
/// stop, or the send thread is asked to stop or has ended. Blocks.
bool WaitForChannelOpen(Platform::Thread_Posix& receiveThread, Platform::Thread_Posix& sendThread,
                        Platform::EventCondition_Posix& openRequest, Platform::BaseWaitObject& channelOpen);

/// Reads the next message's common header from the open channel
/// (ReadHeaderBytes: the abort objects end every wait) and checks it with
/// CheckMessageHeader and the two texts (which raise). Its first byte is
/// waited for up to what `idle` answers (without limit when there is no
/// `idle`); a header begun must be whole within `begunLimitMs`, and while its
/// rest is awaited `idle` runs whenever the wait it answered ran out. Answers
/// nothing when the read fails, or a header begun was not completed in time:
/// the stream is broken and the channel is to be opened again, unless
/// `*idleRanOut` (when given) tells that the wait ran out before any byte
/// came. Blocks. Called by the channel's one reading thread.
std::optional<CommonMessageHeader> ReadCommonHeader(Channel& channel, const WaitObjectList& abortObjects,
                                                    const wchar_t* headerSizeTooSmallText,
                                                    const wchar_t* messageSizeTooSmallText,
                                                    std::uint32_t begunLimitMs,
                                                    const std::function<std::uint32_t()>& idle = {},
                                                    bool* idleRanOut = nullptr);

/// The close of a message agent's channel (one reading thread, opened by the
/// send thread): marks it closed (`channelOpen` reset, `channelClosed` set, so
/// reads and the send loop end), closes it, runs `clear` (what was on the wire
/// is gone), and with `final` asks the send and receive threads to stop.
/// Raises the close's error after all that. Blocks (the close). Thread-safe as
/// Channel::Close.
template <typename Clear>
void CloseMessageChannel(Channel& channel, Platform::EventCondition_Posix& channelOpen,
                         Platform::EventCondition_Posix& channelClosed, bool final,
                         Platform::Thread_Posix& sendThread, Platform::Thread_Posix& receiveThread,
                         Clear&& clear)
{
    channelOpen.Reset();
    channelClosed.Set();
    std::exception_ptr closeError;
    try
    {
        channel.Close();
    }
    catch (...)
    {
        closeError = std::current_exception();
    }
    clear();
    if (final)
    {
        sendThread.GetStopEvent().Set();
        receiveThread.GetStopEvent().Set();
    }
    if (closeError)
        std::rethrow_exception(closeError);
}

/// The open of a message agent's channel on its send thread: runs
/// `close(false)`, waits without limit for `stop` (then closes again and
/// answers false) or `openRequest`; then, under the order's lock, closes and
/// answers false when `stop` is set (a stop has begun: BaseAgent::BeginStop),
/// otherwise runs `beforeOpen`, opens the channel when
/// its pipe is connected (otherwise, or when the open does not answer done,
/// closes and answers false), runs `afterOpen` and marks the channel open
/// (`channelClosed` reset, `channelOpen` set). An error on the way closes
/// (an error of that close is dropped) and is raised again. Blocks.
/// Thread-bound: the agent's send thread.
template <typename Close, typename BeforeOpen, typename AfterOpen>
bool OpenMessageChannel(Channel& channel, OpenStopOrder& order, Platform::BaseEventCondition& stop,
                        Platform::EventCondition_Posix& openRequest,
                        Platform::EventCondition_Posix& channelOpen,
                        Platform::EventCondition_Posix& channelClosed, Close&& close, BeforeOpen&& beforeOpen,
                        AfterOpen&& afterOpen)
{
    try
    {
        close(false);
        std::uint32_t index = Platform::kNoSignalledIndex;
        Platform::WaitForAnyOf(&index, 2, &stop, &openRequest);
        if (index == 0)
        {
            close(false);
            return false;
        }
        if (order.beforeOpen)
            order.beforeOpen(stop);
        const Platform::ScopedLock ordered(order.lock);
        if (stop.IsSet())
        {
            close(false);
            return false;
        }
        beforeOpen();
        if (!channel.IsPipeConnected() || channel.Open() != 0)
        {
            close(false);
            return false;
        }
        afterOpen();
        channelClosed.Reset();
        channelOpen.Set();
        return true;
    }
    catch (...)
    {
        try
        {
            close(false);
        }
        catch (const Universal::UniversalError&)
        {
            // The open's error is the one to report.
        }
        throw;
    }
}

/// The failure that ended one receive cycle of an agent (an error, or none
/// when a read or a handler failed), and its pacing: Keep takes what left the
/// cycle, Pace asks `pacer` for the verdict, hands the error to `dispatcher`
/// (first of a run) or to the log (Universal::LogError), and waits out the
/// pause while neither thread is asked to stop. An error that is neither a
/// UniversalError nor a std::exception propagates from Pace. Blocks (the
/// pause). Thread-bound: the receive thread.
class PacedErrors
{
public:
    void Keep(std::exception_ptr error) noexcept { m_error = std::move(error); }
    [[nodiscard]] bool HasError() const noexcept { return m_error != nullptr; }
    void Pace(ReopenPacer& pacer, Universal::ErrorDispatcher& dispatcher, Platform::Thread_Posix& thread,
              Platform::Thread_Posix& otherThread);

private:
    std::exception_ptr m_error;
};

/// One receive cycle of an agent whose channel just opened: runs `body` (the
/// reading, until it fails or raises), then `close` (whose error propagates),
/// then, unless `thread` is asked to stop, paces the failure (PacedErrors).
/// `errorsOnly`: only a cycle that ended on an error is a failure (for an
/// agent with two reading threads, one of which ends because the other's
/// failure closed the channels). Blocks. Thread-bound: the receive thread.
template <typename Body, typename Close>
void RunPacedCycle(ReopenPacer& pacer, Universal::ErrorDispatcher& dispatcher, Platform::Thread_Posix& thread,
                   Platform::Thread_Posix& otherThread, Body&& body, Close&& close, bool errorsOnly = false)
{
    pacer.Opened();
    PacedErrors failure;
    try
    {
        body();
    }
    catch (...)
    {
        failure.Keep(std::current_exception());
    }
    close();
    if (!thread.IsStopRequested() && (!errorsOnly || failure.HasError()))
        failure.Pace(pacer, dispatcher, thread, otherThread);
}

/// The body of a message agent's receive thread (channels with one reading
/// thread, opened by the agent's send thread): marks the thread ready, then
/// runs cycles while WaitForChannelOpen answers true. A cycle reads each
/// message's common header (ReadCommonHeader with the two texts) and hands it
/// to `receive` (header, the abort objects: the thread's stop event and
/// `channelClosed`), until a read fails or comes short, a header begun is
/// not whole within `begunLimitMs`, `receive` answers false, the thread is
/// asked to stop or `channelClosed` is set. With `idle`,
/// each header is waited for up to what idle() answers (kInfinite: without
/// limit), and idle() is asked again when that wait runs out with nothing
/// read, or while the rest of a header begun is awaited (it does what is due
/// and answers the next wait). Each cycle
/// ends with `close(false)` (the channel is opened again by the next one); an
/// error raised there ends the loop. A cycle that ended while the thread was
/// not asked to stop is a failure that `pacer` paces: the next open waits for
/// its pause (the thread's stop ends the wait), and an error of the cycle goes
/// to `dispatcher` when it is the first of its run, to the log otherwise.
/// Last runs `close(true)`, its error going to `dispatcher`. Blocks.
/// Thread-bound: the agent's receive thread.
template <typename Receive, typename Close>
void RunReceiveThread(Universal::ErrorDispatcher& dispatcher, Platform::Thread_Posix& thread,
                      Platform::Thread_Posix& sendThread, Platform::EventCondition_Posix& openRequest,
                      Platform::EventCondition_Posix& channelOpen,
                      Platform::EventCondition_Posix& channelClosed, Channel& channel,
                      const wchar_t* headerSizeTooSmallText, const wchar_t* messageSizeTooSmallText,
                      std::uint32_t begunLimitMs, ReopenPacer& pacer, Receive&& receive, Close&& close,
                      const std::function<std::uint32_t()>& idle = {})
{
    thread.GetReadyEvent().Set();
    DispatchingErrors(dispatcher,
                      [&]
                      {
                          const WaitObjectList waitList{&thread.GetStopEvent(), &channelClosed};
                          while (WaitForChannelOpen(thread, sendThread, openRequest, channelOpen))
                          {
                              RunPacedCycle(
                                  pacer, dispatcher, thread, sendThread,
                                  [&]
                                  {
                                      while (!thread.IsStopRequested() && !channelClosed.IsSet())
                                      {
                                          bool idleRanOut = false;
                                          const std::optional<CommonMessageHeader> header = ReadCommonHeader(
                                              channel, waitList, headerSizeTooSmallText, messageSizeTooSmallText,
                                              begunLimitMs, idle, &idleRanOut);
                                          if (idleRanOut)
                                              continue;
                                          if (!header || !receive(*header, waitList))
                                              return;
                                      }
                                  },
                                  // A failed read or handler, an error or a closed channel: reopen.
                                  [&] { close(false); });
                          }
                      });
    DispatchingErrors(dispatcher, [&] { close(true); });
}

/// For a close of `channel`, once the send thread's abort objects are set:
/// waits up to waitMs for the command it is writing, then writes the queued
/// commands that go out before a close (SetGoesOutBeforeClose), in order, while
/// the channel is open, and drops the others. Blocks (up to waitMs and the
/// writes). Errors of the writes are logged and absorbed.
void FlushForClose(SendMessageQueue& queue, Channel& channel, std::uint32_t waitMs, const wchar_t* logPrefix);

/// Writes the command from the calling thread when that takes no wait on the
/// camera and keeps the order of the queue: nothing is queued or being written
/// ahead of it, and the channel takes the message at once (Channel::TryWrite
/// with the abort objects). Then logs as SendCommand does and tells the
/// command (OnWritten). Otherwise pushes the command, and the send thread
/// writes it (or meets the failure) as any other; the push raises what
/// SendMessageQueue::Push raises (kError_CameraBusy for a refused request).
/// Answers true when written here. Thread-safe.
bool WriteOrPush(SendMessageQueue& queue, std::unique_ptr<SendMessageCommand> command, Channel& channel,
                 const WaitObjectList& abortObjects, const wchar_t* logPrefix);

/// Queues the EnableEvents message (enable 1: the camera sends event messages
/// on the channel; 0: it stops), described as "EnableEvents (%u)", with no
/// time-out. Raises ModuleError 0x15E001D below 1.0. Thread-safe.
void EnableEvents(SendMessageQueue& queue, ProtocolVersion version, std::uint8_t enable);

/// Queues the CommonError answering a message this side cannot handle,
/// described as "CommonError (error=%u:%u)" (top 8 and low 24 bits of the
/// error id), with no time-out. Raises ModuleError 0x15E001D below 1.0.
/// Thread-safe.
void CommonError(SendMessageQueue& queue, std::uint32_t errorId, const CommonMessageHeader& offending,
                 ProtocolVersion version);

} // namespace Q7::KPX
