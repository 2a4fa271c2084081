/*
 * Queues, paces and writes the messages this side sends on a channel, and holds the agent bases
 * that own one or two channels and pass identity and version settings to them. Producers hand
 * commands to Push, PushAll or WriteOrPush. The send thread's SendNext pops each command, writes
 * it with SendCommand and reports back through FinishCommand, while the receive side calls
 * Answered to free room in the answer window. Every queue member sits under one lock and signals
 * its state through events for has-commands, empty, drained, idle and window-open. Each Pop that
 * returns true must be followed by FinishCommand, and each successful BeginDirectWrite by
 * EndDirectWrite. On close, DropQueuedRequests, TakeAllForClose and FlushForClose decide what
 * still goes out.
 */
#include "Channel/KPXAgent.h"

#include "Q7UniversalHeldCount.h"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <vector>

#include "Channel/KPXChannelTransport.h"
#include "Channel/KPXMessageReader.h"
#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"
#include "Wire/KPXDataTransfer.h"

namespace Q7::KPX
{
namespace
{

using Universal::StdExceptionError;
using Universal::UniversalString;

// The offset of `messageSize` in the common message header.
constexpr std::size_t kMessageSizeOffset = 8;

// The number of bytes of a built message that belong to it: its `messageSize`,
// never more than the buffer holds.
std::uint32_t MessageLength(const MessageBytes& message) noexcept
{
    // A buffer too short to hold the size field counts whole: a 10-byte buffer is shorter than 8 +
    // 4, so all 10 bytes are written.
    if (message.size() < kMessageSizeOffset + 4)
        return static_cast<std::uint32_t>(message.size());
    // The four bytes at offset 8 are read as the declared size.
    ByteReader reader(std::span<const std::uint8_t>(message).subspan(kMessageSizeOffset, 4));
    const std::uint64_t declared = reader.ReadU32();
    // The size is widened so the comparison cannot narrow. A declared 12 in a 16-byte buffer
    // writes 12 bytes, and a declared 20 in a 16-byte buffer writes 16, so the result always fits
    // in 32 bits.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(declared, message.size()));
}

// True for a message this side sends in answer to one of the camera's: a
// CommonError, a DataError, a DataAbort, a DataBeginAck or a DataEndAck. A
// camera decides how many of them it asks for.
bool IsReplyToCamera(const SendMessageCommand& command) noexcept
{
    const MessageBytes& message = command.GetMessage();
    constexpr std::size_t kClassOffset = 4;
    constexpr std::size_t kTypeOffset = 5;
    constexpr std::uint8_t kErrorType = 0xFF;
    // A message of six bytes or fewer has no type byte and is treated as a request.
    if (message.size() <= kTypeOffset)
        return false;
    const std::uint8_t type = message[kTypeOffset];
    // Only the common and data-transfer classes hold replies, and type 0xFF is the error message
    // in both.
    switch (message[kClassOffset])
    {
    case kMessageClass_Common:
        return type == kErrorType;
    case kMessageClass_DataTransfer:
        return type == kErrorType || type == kDataTransferMessage_DataAbort ||
               type == kDataTransferMessage_DataBeginAck || type == kDataTransferMessage_DataEndAck;
    default:
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Agent bases.

BaseAgent::BaseAgent(std::uint8_t channel, std::uint8_t subChannel, ChannelTransport& transport,
                     const ChannelTimings& timings)
    : m_channel(channel, subChannel, transport, timings)
{
}

BaseAgent::~BaseAgent() = default;

// Each stop event is set while holding m_openStopOrder.lock, so stopping is serialized with other
// holders of that lock. Every pointer in the list is dereferenced, so none may be null.
void BaseAgent::BeginStop(std::initializer_list<Platform::Thread_Posix*> threads)
{
    const Platform::ScopedLock ordered(m_openStopOrder.lock);
    for (Platform::Thread_Posix* thread : threads)
        thread->GetStopEvent().Set();
}

void BaseAgent::SetClientIdentity(const ClientIdentity& identity)
{
    m_channel.SetClientIdentity(identity);
}

void BaseAgent::SetProtocolVersion(ProtocolVersion version)
{
    // An open channel keeps the version the camera chose: nothing is stored.
    m_channel.EnsureNotOpen();
    m_channel.SetNegotiatedVersion(version);
    // The accepted major range is pinned to the one given major, so a version of major 2 gives the
    // range {2, 2}.
    m_channel.SetClientMajorVersions({version.major, version.major});
}

void BaseAgent::SetClientMajorVersions(MajorVersionRange range)
{
    m_channel.SetClientMajorVersions(range);
}

// The first channel is the base's own m_channel, reached through m_pFirstChannel. The second
// differs from it only in sub-channel and transport and shares the channel number and timings.
BaseDataAgent::BaseDataAgent(std::uint8_t channel, std::uint8_t firstSubChannel,
                             std::uint8_t secondSubChannel, ChannelTransport& firstTransport,
                             ChannelTransport& secondTransport, const ChannelTimings& timings)
    : BaseAgent(channel, firstSubChannel, firstTransport, timings), m_pFirstChannel(&m_channel),
      m_secondChannel(channel, secondSubChannel, secondTransport, timings)
{
}

BaseDataAgent::~BaseDataAgent() = default;

void BaseDataAgent::SetClientIdentity(const ClientIdentity& identity)
{
    // Both channels carry the same identity.
    m_pFirstChannel->SetClientIdentity(identity);
    m_secondChannel.SetClientIdentity(identity);
}

void BaseDataAgent::SetProtocolVersion(ProtocolVersion first, ProtocolVersion second)
{
    // Both channels are checked before either is changed.
    m_pFirstChannel->EnsureNotOpen();
    m_secondChannel.EnsureNotOpen();
    // Each channel is pinned to the major of its own version, so the two may differ.
    m_pFirstChannel->SetNegotiatedVersion(first);
    m_pFirstChannel->SetClientMajorVersions({first.major, first.major});
    m_secondChannel.SetNegotiatedVersion(second);
    m_secondChannel.SetClientMajorVersions({second.major, second.major});
}

void BaseDataAgent::SetClientMajorVersions(MajorVersionRange first, MajorVersionRange second)
{
    // Unlike SetProtocolVersion, no open check is made here.
    m_pFirstChannel->SetClientMajorVersions(first);
    m_secondChannel.SetClientMajorVersions(second);
}

// ---------------------------------------------------------------------------
// Send commands and their queue.

SendMessageCommand::SendMessageCommand(MessageBytes message, UniversalString description,
                                       std::uint32_t timeoutMs)
    : m_description(std::move(description)), m_message(std::move(message)), m_timeoutMs(timeoutMs)
{
}

SendMessageCommand::~SendMessageCommand() = default;

// Called only after a command's message has been written in full, by SendNext, FlushForClose and
// WriteOrPush; the base does nothing.
void SendMessageCommand::OnWritten() noexcept {}

namespace
{

// The rules of the classes, in SendClass order.
constexpr std::array<SendClassRule, kSendClassCount> kSendClassRules{{
    {"send queue replies", kMaxQueuedReplies, QueuePolicy::DropAndCount},
    {"send queue requests", kMaxQueuedRequests, QueuePolicy::Refuse},
    {"send queue camera requests", kMaxQueuedCameraRequests, QueuePolicy::Coalesce},
    // At most one fence follows each request whose answer cannot be told.
    {"send queue fences", kMaxQueuedRequests + kMaxQueuedCameraRequests, QueuePolicy::DropAndCount},
}};

// Each class's held count, one holder being one queue.
std::array<Universal::HeldCountKind, kSendClassCount> g_heldCounts{{
    {kSendClassRules[0].name, kSendClassRules[0].cap},
    {kSendClassRules[1].name, kSendClassRules[1].cap},
    {kSendClassRules[2].name, kSendClassRules[2].cap},
    {kSendClassRules[3].name, kSendClassRules[3].cap},
}};
// Observed after each change to a queue's awaited list, with kMaxAnswerWindow as its cap.
Universal::HeldCountKind g_heldUnanswered{"send queue unanswered requests", kMaxAnswerWindow};

// What a queue logs at the first command of a class it drops or refuses in a
// run at the cap, in SendClass order.
constexpr std::array<const wchar_t*, kSendClassCount> kDropTexts{
    L"KPX send queue: %u send queue replies wait; dropping more",
    L"KPX send queue: %u send queue requests wait; refusing more",
    L"KPX send queue: %u send queue camera requests wait; dropping more",
    L"KPX send queue: %u send queue fences wait; dropping more",
};

} // namespace

// The enum value is the index, so it must be below kSendClassCount.
const SendClassRule& GetSendClassRule(SendClass sendClass) noexcept
{
    return kSendClassRules[static_cast<std::size_t>(sendClass)];
}

// Each class bound pairs a shared held-count kind with its own drop text, in the same order as
// kSendClassRules.
SendMessageQueue::SendMessageQueue()
    : m_queued{{
          {g_heldCounts[0], kDropTexts[0]},
          {g_heldCounts[1], kDropTexts[1]},
          {g_heldCounts[2], kDropTexts[2]},
          {g_heldCounts[3], kDropTexts[3]},
      }}
{
    // A new queue has no commands, is empty and drained, has nothing in flight, and has an open
    // window.
    m_hasCommands.Reset();
    m_empty.Set();
    m_drained.Set();
    m_idle.Set();
    m_windowOpen.Set();
}

SendMessageQueue::~SendMessageQueue()
{
    // Clearing here hands back this queue's slots in the shared held counts.
    Clear();
}

void SendMessageQueue::PushFront(std::unique_ptr<SendMessageCommand> command)
{
    // Used for a command that must go out again first; its slot is taken back rather than admitted
    // against the cap.
    Insert(std::move(command), true);
}

PushOutcome SendMessageQueue::Push(std::unique_ptr<SendMessageCommand> command)
{
    return Insert(std::move(command), false);
}

std::size_t SendMessageQueue::ClassIndex(const SendMessageCommand& command) noexcept
{
    // A class set on the command wins. Otherwise the bytes decide, so an unclassed DataEndAck is a
    // Reply and any other unclassed message is a Request.
    if (const std::optional<SendClass> sendClass = command.GetSendClass())
        return static_cast<std::size_t>(*sendClass);
    return static_cast<std::size_t>(IsReplyToCamera(command) ? SendClass::Reply : SendClass::Request);
}

// Returns nullopt when a slot was taken and the command must be appended, and otherwise the
// outcome to report without queueing.
std::optional<PushOutcome> SendMessageQueue::AdmitLocked(const SendMessageCommand& command,
                                                         std::size_t classIndex)
{
    const SendClassRule& rule = kSendClassRules[classIndex];
    // A camera request whose key is already queued, or awaited with a told answer, is not queued
    // again; it is counted in m_coalesced instead.
    if (rule.policy == QueuePolicy::Coalesce && command.ExpectsAnswer() && IsPendingLocked(command.GetAnswerKey()))
    {
        ++m_coalesced;
        return PushOutcome::Coalesced;
    }
    // TryTake fails at the cap. Only the Refuse class throws then, and the others report Dropped.
    if (m_queued[classIndex].TryTake())
        return std::nullopt;
    if (rule.policy == QueuePolicy::Refuse)
        throw Universal::ModuleError(kError_CameraBusy, L"KPX camera busy: too many requests wait for it.");
    return PushOutcome::Dropped;
}

void SendMessageQueue::AppendLocked(std::unique_ptr<SendMessageCommand> command, std::size_t classIndex, bool front)
{
    // The key is read before the pointer is moved away.
    const bool keyed = command->ExpectsAnswer();
    const std::uint64_t key = command->GetAnswerKey();
    try
    {
        if (front)
            m_commands.push_front(std::move(command));
        else
            m_commands.push_back(std::move(command));
    }
    catch (...)
    {
        // A command that never entered the deque must not keep its slot.
        m_queued[classIndex].Release();
        throw;
    }
    // Only commands that expect an answer are looked up for coalescing, so only they enter the key
    // set.
    if (!keyed)
        return;
    try
    {
        m_queuedKeys.insert(key);
    }
    catch (const std::bad_alloc&)
    {
        // Without its key the request is only not coalesced with.
    }
}

void SendMessageQueue::SetQueuedEventsLocked() noexcept
{
    m_empty.Reset();
    m_drained.Reset();
    // During a direct write the send thread is not woken; EndDirectWrite sets the event once the
    // write is over.
    if (!m_direct)
        m_hasCommands.Set();
}

PushOutcome SendMessageQueue::Insert(std::unique_ptr<SendMessageCommand> command, bool front)
{
    // A null command is reported as dropped and takes no slot.
    if (!command)
        return PushOutcome::Dropped;
    try
    {
        Platform::ScopedLock lock(m_lock);
        const std::size_t classIndex = ClassIndex(*command);
        // A command put back in front is never dropped.
        if (front)
            m_queued[classIndex].TakeBack();
        else if (const std::optional<PushOutcome> refused = AdmitLocked(*command, classIndex))
            return *refused;
        // The reference stays valid after the move because the deque now owns the same object.
        const SendMessageCommand& queued = *command;
        AppendLocked(std::move(command), classIndex, front);
        // A command put back in front was already counted toward the fence run when first pushed,
        // so it is not counted again.
        if (!front)
            NoteRunLocked(queued);
        SetQueuedEventsLocked();
        return PushOutcome::Queued;
    }
    catch (const std::exception& e)
    {
        // Standard exceptions such as bad_alloc leave as an internal error.
        Q7_THROW_INTERNAL_ERROR(StdExceptionError(e), nullptr);
    }
}

// Takes every command in one locked pass, so none of them interleave with other pushes.
void SendMessageQueue::PushAll(std::vector<std::unique_ptr<SendMessageCommand>> commands)
{
    try
    {
        Platform::ScopedLock lock(m_lock);
        // Every refusing class must have room for all of its commands first.
        std::array<std::size_t, kSendClassCount> wanted{};
        for (const std::unique_ptr<SendMessageCommand>& command : commands)
        {
            if (command)
                ++wanted[ClassIndex(*command)];
        }
        for (std::size_t index = 0; index < kSendClassCount; ++index)
        {
            const SendClassRule& rule = kSendClassRules[index];
            Universal::HeldBound& bound = m_queued[index];
            if (rule.policy != QueuePolicy::Refuse || wanted[index] == 0 || bound.Held() + wanted[index] <= bound.Cap())
                continue;
            // The refusal is recorded on the bound before the throw.
            bound.Refuse();
            throw Universal::ModuleError(kError_CameraBusy, L"KPX camera busy: too many requests wait for it.");
        }
        bool any = false;
        for (std::unique_ptr<SendMessageCommand>& command : commands)
        {
            if (!command)
                continue;
            const std::size_t classIndex = ClassIndex(*command);
            // Dropped or coalesced commands stay in the vector and are deleted with it.
            if (AdmitLocked(*command, classIndex))
                continue;
            const SendMessageCommand& queued = *command;
            AppendLocked(std::move(command), classIndex, false);
            NoteRunLocked(queued);
            any = true;
        }
        if (any)
            SetQueuedEventsLocked();
    }
    catch (const std::exception& e)
    {
        Q7_THROW_INTERNAL_ERROR(StdExceptionError(e), nullptr);
    }
}

// Undoes what AppendLocked did for a command that leaves the deque: it releases the class slot and
// removes a single entry for the key.
void SendMessageQueue::TookLocked(const SendMessageCommand& command) noexcept
{
    const std::size_t classIndex = ClassIndex(command);
    m_queued[classIndex].Release();
    if (command.ExpectsAnswer())
    {
        if (const auto key = m_queuedKeys.find(command.GetAnswerKey()); key != m_queuedKeys.end())
            m_queuedKeys.erase(key);
    }
}

// Resets every count tied to queued commands. The queue counts as drained only if no popped
// command is still in flight.
void SendMessageQueue::ForgetQueuedLocked() noexcept
{
    for (Universal::HeldBound& bound : m_queued)
        bound.Clear();
    m_queuedKeys.clear();
    m_untoldRun = 0;
    m_hasCommands.Reset();
    m_empty.Set();
    if (!m_taken)
        m_drained.Set();
}

bool SendMessageQueue::IsPendingLocked(std::uint64_t key) const
{
    // Told awaiting keys are checked as well as queued ones.
    if (m_queuedKeys.contains(key))
        return true;
    // A written request whose answer cannot be told may have been answered
    // long ago: only a told one is known to be still pending.
    return std::any_of(m_awaitingAnswers.begin(), m_awaitingAnswers.end(),
                       [key](const Awaited& awaited) { return awaited.told && awaited.key == key; });
}

// Counts consecutive requests whose answers cannot be told, and a told request resets the run.
// After every max(1, limit / 2) untold requests a fence is queued: a limit of 8 puts one after
// each 4th request, and a limit of 1 puts one after each.
void SendMessageQueue::NoteRunLocked(const SendMessageCommand& command)
{
    if (!command.ExpectsAnswer())
        return;
    if (command.IsAnswerTold())
    {
        m_untoldRun = 0;
        return;
    }
    const std::uint32_t interval = std::max<std::uint32_t>(1, m_windowLimit / 2);
    // With no window or no fence maker no fence is made, and the run is not counted.
    if (m_windowLimit == 0 || !m_fenceMaker || ++m_untoldRun < interval)
        return;
    m_untoldRun = 0;
    std::unique_ptr<SendMessageCommand> fence = m_fenceMaker();
    // A maker may return null, which skips this fence.
    if (!fence)
        return;
    fence->SetSendClass(SendClass::Fence);
    const std::size_t classIndex = static_cast<std::size_t>(SendClass::Fence);
    // A fence over its cap is dropped and counted like any other.
    if (AdmitLocked(*fence, classIndex))
        return;
    AppendLocked(std::move(fence), classIndex, false);
}

void SendMessageQueue::AwaitLocked(const SendMessageCommand& command) noexcept
{
    // Entries are kept in send order, which Answered relies on.
    if (!command.ExpectsAnswer() || m_windowLimit == 0)
        return;
    // The window has room (checked before the command left): the entry fits
    // without a new allocation most of the time, and a failed one only
    // leaves the request uncounted.
    try
    {
        m_awaitingAnswers.push_back({command.GetAnswerKey(), command.IsAnswerTold()});
    }
    catch (const std::bad_alloc&)
    {
    }
    // The window closes when the count reaches the limit: with a limit of 4, the 4th entry resets
    // m_windowOpen.
    if (m_awaitingAnswers.size() >= m_windowLimit)
        m_windowOpen.Reset();
    ObserveWindowLocked();
}

void SendMessageQueue::ObserveWindowLocked() noexcept
{
    g_heldUnanswered.Observe(m_awaitingAnswers.size());
}

// Returns true with the next command, or false as soon as an abort object is signalled. Commands
// leave strictly in order, so a full window also holds back the commands behind the one at the
// front.
bool SendMessageQueue::Pop(std::unique_ptr<SendMessageCommand>& command, const WaitObjectList& abortObjects)
{
    // The abort objects first, so that an abort wins over a push that arrives
    // at the same moment.
    std::vector<Platform::BaseWaitObject*> waitList(abortObjects.begin(), abortObjects.end());
    const auto abortCount = static_cast<std::uint32_t>(abortObjects.size());
    waitList.push_back(&m_hasCommands);

    for (;;)
    {
        bool windowFull = false;
        std::uint32_t stallMs = Platform::kInfinite;
        {
            Platform::ScopedLock lock(m_lock);
            // While a direct write is in progress the queue hands out nothing.
            if (!m_commands.empty() && !m_direct)
            {
                windowFull = m_commands.front()->ExpectsAnswer() && m_windowLimit != 0 &&
                             m_awaitingAnswers.size() >= m_windowLimit;
                if (!windowFull)
                {
                    command = std::move(m_commands.front());
                    m_commands.pop_front();
                    TookLocked(*command);
                    // Marks a command as in flight until FinishCommand is called, which keeps
                    // BeginDirectWrite from running alongside it.
                    m_taken = true;
                    m_idle.Reset();
                    AwaitLocked(*command);
                    if (m_commands.empty())
                    {
                        m_hasCommands.Reset();
                        m_empty.Set();
                    }
                    return true;
                }
                // The stall time bounds how long a full window waits for an answer.
                stallMs = m_windowStallMs;
            }
        }
        // A full window waits for an answer instead of a command.
        waitList.back() = windowFull ? static_cast<Platform::BaseWaitObject*>(&m_windowOpen) : &m_hasCommands;
        std::uint32_t index = Platform::kNoSignalledIndex;
        const bool signalled =
            Platform::WaitForObjects(&index, static_cast<std::uint32_t>(waitList.size()), waitList.data(),
                                     false, windowFull ? stallMs : Platform::kInfinite);
        if (signalled && index < abortCount)
            return false;
        // When no answer comes within the stall time, every awaited entry is forgotten and sending
        // resumes.
        if (!signalled && windowFull)
        {
            Platform::ScopedLock lock(m_lock);
            Universal::LogInfo(L"Send queue: %u requests unanswered for %u ms; sending on",
                               static_cast<unsigned>(m_awaitingAnswers.size()), stallMs);
            m_awaitingAnswers.clear();
            m_windowOpen.Set();
        }
    }
}

// The limit is clamped to kMaxAnswerWindow, and 0 turns the window off and forgets every awaited
// entry. A lower limit than the current count closes the window at once.
void SendMessageQueue::SetAnswerWindow(std::uint32_t limit, std::uint32_t stallMs)
{
    Platform::ScopedLock lock(m_lock);
    m_windowLimit = std::min(limit, kMaxAnswerWindow);
    m_windowStallMs = stallMs;
    if (m_windowLimit == 0)
        m_awaitingAnswers.clear();
    if (m_windowLimit == 0 || m_awaitingAnswers.size() < m_windowLimit)
        m_windowOpen.Set();
    else
        m_windowOpen.Reset();
}

void SendMessageQueue::SetFenceMaker(std::function<std::unique_ptr<SendMessageCommand>()> maker)
{
    Platform::ScopedLock lock(m_lock);
    // The maker is called under the queue lock, so it must not call back into this queue.
    m_fenceMaker = std::move(maker);
}

// Finds the oldest awaited entry whose key matches under the mask. With a mask of 0xFFFF, an
// answer key of 0x20005 matches an entry of 0x10005. Untold entries count only when untoldToo is
// set.
bool SendMessageQueue::Answered(std::uint64_t answerKey, std::uint64_t keyMask, bool untoldToo) noexcept
{
    Platform::ScopedLock lock(m_lock);
    const auto answered = std::find_if(m_awaitingAnswers.begin(), m_awaitingAnswers.end(),
                                       [&](const Awaited& awaited) {
                                           return (awaited.told || untoldToo) &&
                                                  ((awaited.key ^ answerKey) & keyMask) == 0;
                                       });
    if (answered == m_awaitingAnswers.end())
        return false;
    // Entries sent before the match are taken as answered too, since answers are expected in
    // order.
    m_awaitingAnswers.erase(m_awaitingAnswers.begin(), answered + 1);
    if (m_windowLimit == 0 || m_awaitingAnswers.size() < m_windowLimit)
        m_windowOpen.Set();
    ObserveWindowLocked();
    return true;
}

std::size_t SendMessageQueue::GetAwaitingAnswers() const
{
    Platform::ScopedLock lock(m_lock);
    return m_awaitingAnswers.size();
}

void SendMessageQueue::Clear() noexcept
{
    try
    {
        // The swap leaves the commands in this local deque, which is destroyed when the try block
        // ends.
        std::deque<std::unique_ptr<SendMessageCommand>> dropped;
        {
            Platform::ScopedLock lock(m_lock);
            dropped.swap(m_commands);
            ForgetQueuedLocked();
            // Nothing that went out will be answered after a clear (the
            // channel closed).
            m_awaitingAnswers.clear();
            m_windowOpen.Set();
        }
        // The commands and their messages are deleted outside the lock.
    }
    catch (...)
    {
        Q7_REPORT_INTERNAL_ERROR_TEXT(L"Unexpected exception");
    }
}

// Keeps the commands that must go out before close, and the replies, in their order, and removes
// everything else. It returns how many were removed.
std::size_t SendMessageQueue::DropQueuedRequests() noexcept
{
    std::deque<std::unique_ptr<SendMessageCommand>> dropped;
    {
        Platform::ScopedLock lock(m_lock);
        const auto kept = std::stable_partition(m_commands.begin(), m_commands.end(),
                                                [](const std::unique_ptr<SendMessageCommand>& command)
                                                {
                                                    return command->GoesOutBeforeClose() ||
                                                           ClassIndex(*command) ==
                                                               static_cast<std::size_t>(SendClass::Reply);
                                                });
        for (auto it = kept; it != m_commands.end(); ++it)
        {
            // Each removed command gives back its slot and its key.
            TookLocked(**it);
            dropped.push_back(std::move(*it));
        }
        m_commands.erase(kept, m_commands.end());
        m_untoldRun = 0;
        if (m_commands.empty())
        {
            m_hasCommands.Reset();
            m_empty.Set();
            // A removed tail can leave the queue empty, but it is drained only if no command is in
            // flight.
            if (!m_taken)
                m_drained.Set();
        }
    }
    // The commands and their messages are deleted outside the lock.
    return dropped.size();
}

// Returns every queued command in send order, including one that the command in flight put back.
std::deque<std::unique_ptr<SendMessageCommand>> SendMessageQueue::TakeAllForClose(std::uint32_t waitMs)
{
    // Taken first, so that the send thread pops none of them meanwhile.
    std::deque<std::unique_ptr<SendMessageCommand>> taken;
    {
        Platform::ScopedLock lock(m_lock);
        taken.swap(m_commands);
        ForgetQueuedLocked();
    }
    // The wait result is ignored: after waitMs the queue is emptied even if a command is still in
    // flight.
    Platform::WaitForObject(&m_idle, waitMs);
    // What the command in flight put back (and anything pushed meanwhile)
    // was taken before the others.
    Platform::ScopedLock lock(m_lock);
    // Moving back to front keeps order: if [A, B] arrived meanwhile and [C, D] were taken first,
    // the result is [A, B, C, D].
    while (!m_commands.empty())
    {
        taken.push_front(std::move(m_commands.back()));
        m_commands.pop_back();
    }
    // Clears the slots of the late commands too.
    ForgetQueuedLocked();
    return taken;
}

// Ends the in-flight state that a successful Pop began.
void SendMessageQueue::FinishCommand() noexcept
{
    Platform::ScopedLock lock(m_lock);
    m_taken = false;
    m_idle.Set();
    if (m_commands.empty())
        m_drained.Set();
}

// A direct write goes ahead only when nothing is queued or in flight and, for a request that
// expects an answer, the window has room. It returns false otherwise, and the caller then queues
// the command.
bool SendMessageQueue::BeginDirectWrite(bool expectsAnswer) noexcept
{
    Platform::ScopedLock lock(m_lock);
    if (!m_commands.empty() || m_taken)
        return false;
    if (expectsAnswer && m_windowLimit != 0 && m_awaitingAnswers.size() >= m_windowLimit)
        return false;
    m_taken = true;
    m_idle.Reset();
    // Keeps Pop from handing out commands pushed during the write.
    m_direct = true;
    m_drained.Reset();
    return true;
}

// A null pointer means nothing was written. A written command enters the answer window and the
// fence run as if it had been popped.
void SendMessageQueue::EndDirectWrite(const SendMessageCommand* written) noexcept
{
    Platform::ScopedLock lock(m_lock);
    m_taken = false;
    m_idle.Set();
    m_direct = false;
    if (written != nullptr)
    {
        AwaitLocked(*written);
        try
        {
            NoteRunLocked(*written);
        }
        catch (const std::exception&)
        {
            // No fence now (no memory for it): the window's stall time opens
            // it again.
        }
    }
    if (m_commands.empty())
        m_drained.Set();
    else
        SetQueuedEventsLocked();
}

std::size_t SendMessageQueue::GetCount() const
{
    Platform::ScopedLock lock(m_lock);
    return m_commands.size();
}

std::size_t SendMessageQueue::GetCount(SendClass sendClass) const
{
    Platform::ScopedLock lock(m_lock);
    // Counts the slots held by the class, and a command put back in front holds one too.
    return m_queued[static_cast<std::size_t>(sendClass)].Held();
}

std::uint64_t SendMessageQueue::GetDropped(SendClass sendClass) const
{
    Platform::ScopedLock lock(m_lock);
    return m_queued[static_cast<std::size_t>(sendClass)].Dropped();
}

std::uint64_t SendMessageQueue::GetCoalesced() const
{
    Platform::ScopedLock lock(m_lock);
    return m_coalesced;
}

std::size_t SendMessageQueue::GetMostQueued(SendClass sendClass) const
{
    Platform::ScopedLock lock(m_lock);
    return m_queued[static_cast<std::size_t>(sendClass)].MostHeld();
}

// Writes only the message's own length. It returns 0 when written, logs 2 as a timeout and any
// other nonzero result as an abort. A command with no message writes nothing and returns 0.
std::uint32_t SendCommand(const SendMessageCommand& command, Channel& channel,
                          const WaitObjectList& abortObjects, const wchar_t* logPrefix,
                          std::uint32_t* bytesWritten)
{
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    if (!command.HasMessage())
        return 0;
    const wchar_t* prefix = logPrefix != nullptr ? logPrefix : L"";
    const wchar_t* description =
        command.GetDescription().IsEmpty() ? L"(unknown)" : command.GetDescription().c_str();
    Universal::LogDebug(L"%lssending msg: %ls", prefix, description);

    const MessageBytes& message = command.GetMessage();
    std::uint32_t result = 0;
    try
    {
        result = channel.Write(message.data(), MessageLength(message), &abortObjects, bytesWritten,
                               command.GetTimeout());
    }
    catch (...)
    {
        Universal::LogInfo(L"%lserror sending msg: %ls", prefix, description);
        // The failure is logged and then rethrown to the caller.
        throw;
    }
    if (result == 0)
        return 0;
    if (result == 2)
        Universal::LogInfo(L"%lstimeout sending msg: %ls", prefix, description);
    else
        Universal::LogInfo(L"%lsaborted sending msg: %ls", prefix, description);
    return result;
}

// Pops and writes commands until a write fails or Pop is aborted; Pop's abort returns 1. A write
// that succeeds never returns, so the loop goes on to the next command.
std::uint32_t SendNext(SendMessageQueue& queue, Channel& channel, const WaitObjectList& abortObjects,
                       const wchar_t* logPrefix)
{
    try
    {
        std::unique_ptr<SendMessageCommand> command;
        for (;;)
        {
            if (!queue.Pop(command, abortObjects))
                return 1;
            // The queue learns that the command is done however it ends.
            struct Finish
            {
                SendMessageQueue& queue;
                std::unique_ptr<SendMessageCommand>& command;
                // The destructor runs on every exit after a successful Pop, exceptions included.
                // It deletes the command before FinishCommand so the queue reports idle only when
                // the command is gone.
                ~Finish()
                {
                    command.reset();
                    queue.FinishCommand();
                }
            } finish{queue, command};
            std::uint32_t written = 0;
            const std::uint32_t result = SendCommand(*command, channel, abortObjects, logPrefix, &written);
            if (result == 0)
                command->OnWritten();
            else if (result == 1 && written == 0 && command->GoesOutBeforeClose())
                queue.PushFront(std::move(command));
            if (result != 0)
                return result;
        }
    }
    catch (const std::exception& e)
    {
        Q7_THROW_INTERNAL_ERROR(StdExceptionError(e), nullptr);
    }
}

// Only commands that must go out before close are sent, and only while the channel stays open.
// With no abort objects each write waits its own timeout; the rest are deleted with the deque.
void FlushForClose(SendMessageQueue& queue, Channel& channel, std::uint32_t waitMs, const wchar_t* logPrefix)
{
    const WaitObjectList noAbort;
    for (const std::unique_ptr<SendMessageCommand>& command : queue.TakeAllForClose(waitMs))
    {
        if (!command->GoesOutBeforeClose() || !channel.IsOpen())
            continue;
        try
        {
            if (SendCommand(*command, channel, noAbort, logPrefix) == 0)
                command->OnWritten();
        }
        catch (const Universal::UniversalError& error)
        {
            // A failed command is logged and the next one is still tried.
            Universal::LogError(error, L"%lsclose", logPrefix != nullptr ? logPrefix : L"");
        }
    }
}

// Returns true when the command was written at once. Otherwise it queues the command and returns
// false, whatever Push reports.
bool WriteOrPush(SendMessageQueue& queue, std::unique_ptr<SendMessageCommand> command, Channel& channel,
                 const WaitObjectList& abortObjects, const wchar_t* logPrefix)
{
    if (!command)
        return false;
    bool written = false;
    if (command->HasMessage() && queue.BeginDirectWrite(command->ExpectsAnswer()))
    {
        struct End
        {
            SendMessageQueue& queue;
            // Held by reference so the destructor sees the value TryWrite left.
            const bool& written;
            const SendMessageCommand& command;
            // The guard ends when this block closes, before the Push below, so the direct write is
            // over before the command is queued and the send thread is woken.
            ~End() { queue.EndDirectWrite(written ? &command : nullptr); }
        } end{queue, written, *command};
        const MessageBytes& message = command->GetMessage();
        try
        {
            channel.TryWrite(message.data(), MessageLength(message), &abortObjects, written);
        }
        catch (const Universal::UniversalError&)
        {
            // The send thread meets the failure again and reports it.
            written = false;
        }
    }
    if (!written)
    {
        // Commands with no message, and those that met a busy queue or a failed write, go to the
        // send thread.
        queue.Push(std::move(command));
        return false;
    }
    const wchar_t* prefix = logPrefix != nullptr ? logPrefix : L"";
    Universal::LogDebug(L"%lssending msg: %ls", prefix,
                        command->GetDescription().IsEmpty() ? L"(unknown)"
                                                            : command->GetDescription().c_str());
    command->OnWritten();
    return true;
}

// Returns false at once if the receive thread is asked to stop. Otherwise it raises the open
// request and waits for either thread's stop event, the send thread itself, or the channel
// opening, and returns true only if the channel opened.
bool WaitForChannelOpen(Platform::Thread_Posix& receiveThread, Platform::Thread_Posix& sendThread,
                        Platform::EventCondition_Posix& openRequest, Platform::BaseWaitObject& channelOpen)
{
    if (receiveThread.IsStopRequested())
        return false;
    openRequest.Set();
    Platform::BaseWaitObject* const objects[] = {&receiveThread.GetStopEvent(), &sendThread.GetStopEvent(),
                                                 &sendThread, &channelOpen};
    constexpr std::uint32_t kChannelOpenIndex = 3;
    std::uint32_t index = Platform::kNoSignalledIndex;
    Platform::WaitForObjects(&index, kChannelOpenIndex + 1, objects, false, Platform::kInfinite);
    // The request is lowered however the wait ended.
    openRequest.Reset();
    return index == kChannelOpenIndex;
}

std::optional<CommonMessageHeader> ReadCommonHeader(Channel& channel, const WaitObjectList& abortObjects,
                                                    const wchar_t* headerSizeTooSmallText,
                                                    const wchar_t* messageSizeTooSmallText,
                                                    std::uint32_t begunLimitMs,
                                                    const std::function<std::uint32_t()>& idle, bool* idleRanOut)
{
    // With no idle callback the header wait has no idle limit.
    std::array<std::uint8_t, kCommonMessageHeaderSize> bytes{};
    const HeaderWait wait =
        ReadHeaderBytes(channel, abortObjects, bytes, idle ? idle() : Platform::kInfinite, begunLimitMs, idle);
    // Tells an idle timeout apart from an abort or other end of the wait.
    if (idleRanOut != nullptr)
        *idleRanOut = wait == HeaderWait::kIdle;
    if (wait != HeaderWait::kRead)
        return std::nullopt;
    // Bytes that do not decode give nullopt. A decoded header is checked against the given texts
    // before it is returned.
    const std::optional<CommonMessageHeader> header = DecodeMessageHeader(bytes);
    if (header)
        CheckMessageHeader(*header, headerSizeTooSmallText, messageSizeTooSmallText);
    return header;
}

void EnableEvents(SendMessageQueue& queue, ProtocolVersion version, std::uint8_t enable)
{
    auto command = std::make_unique<SendMessageCommand>(MakeEnableEventsMessage(version, enable), kSendNoTimeout,
                                                        L"EnableEvents (%u)", unsigned{enable});
    // Classed as a camera request, so the Coalesce policy applies.
    command->SetSendClass(SendClass::CameraRequest);
    queue.Push(std::move(command));
}

void CommonError(SendMessageQueue& queue, std::uint32_t errorId, const CommonMessageHeader& offending,
                 ProtocolVersion version)
{
    // Unclassed, so it is classed by its bytes. The log splits the id into its top 8 bits and low
    // 24 bits: 0x03000010 shows as 3:16.
    queue.Push(std::make_unique<SendMessageCommand>(MakeCommonErrorMessage(version, errorId, offending),
                                                    kSendNoTimeout, L"CommonError (error=%u:%u)",
                                                    errorId >> 24, errorId & 0xFFFFFFu));
}

} // namespace Q7::KPX
