/*
 * Runs the camera's channel-one data transfer protocol in both directions, plus the get-log
 * acknowledgement, with messages fed in through HandleMessage on the receive thread. The transfer
 * state says which direction is enabled. The data state moves idle, begin, transfer, end in that
 * order, with idle and abort reachable from any other state, as IsValidDataStateTransition
 * decides. A download runs BeginReceiving, then CheckReceiveBegin and AcceptReceiveBegin once the
 * camera's data begin arrived, then FinishReceive after its data end; a send runs BeginSending and
 * EndSending and is complete once the end ack sets IsSendAcknowledged. All transfer fields are
 * guarded by m_dataLock, which methods take again inside one another, while the last get-log ack
 * has its own lock and event.
 */
#include "Agents/Programming/KPXProgrammingTransfer.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "Q7PlatformClock_Posix.h"
#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"

namespace Q7::KPX
{
namespace
{

using Universal::LogErrorText;
using Universal::LogInfo;
using Universal::ModuleError;

// Rounds a byte count up to whole MiB for log lines: 1 byte gives 1, 1048576 gives 1, 1048577
// gives 2, and 0 gives 0.
constexpr std::uint64_t MiBRoundedUp(std::uint64_t bytes) noexcept
{
    return (bytes + 0xFFFFF) >> 20;
}

// Spare room at the end of a download that is kept rather than given back.
constexpr std::size_t kShrinkSlack = 1 << 20;

// Makes a download's destination cover [position, position + count): grows it
// (the new bytes value-initialised). Room beyond what the announcement alone
// got is taken once blocks need it, then for the whole announced size at
// once: the camera has shown the log is large, and the log is copied only
// that once. Room is address space until bytes are written to it. Bytes a
// reused buffer still holds are left: a download is accepted only when its
// blocks wrote every byte it answers.
void PrepareBlockTarget(std::vector<std::uint8_t>& bytes, std::uint64_t position, std::uint32_t count,
                        std::uint32_t maxSize)
{
    // The first byte past the block: a 4096-byte block at position 8192 needs the vector to be
    // 12288 long.
    const auto end = static_cast<std::size_t>(position + count);
    if (end > bytes.size())
    {
        // Reserving happens only when capacity falls short; reserve(maxSize) does nothing if
        // maxSize is not above capacity, and resize then grows the vector by its own rule.
        if (end > bytes.capacity())
            bytes.reserve(maxSize);
        // Never shrinks: after a seek back, a block ending before the current size leaves the
        // bytes past it in place.
        bytes.resize(end);
    }
}

// A download into memory: the blocks land straight in the buffer, which
// grows to take each whole block at once.
class MemoryDestination final : public DownloadDestination
{
public:
    MemoryDestination(TransferBuffer buffer, std::uint32_t maxSize) : m_buffer(std::move(buffer)), m_maxSize(maxSize)
    {
    }

    // Hands back the whole block as one span, so HandleDataBlock reads it in a single pass; the
    // data pointer is taken after PrepareBlockTarget because growing may move the vector's
    // storage.
    std::span<std::uint8_t> Room(std::uint64_t position, std::uint32_t count) override
    {
        PrepareBlockTarget(*m_buffer, position, count, m_maxSize);
        return {m_buffer->data() + position, count};
    }
    // A memory buffer never refuses bytes, so every block is kept.
    bool Keep(std::uint64_t /*position*/, std::size_t /*count*/) override { return true; }

private:
    const TransferBuffer m_buffer;
    // The announced size, fixed when the destination is made; PrepareBlockTarget reserves this
    // much the first time a block needs room past capacity.
    const std::uint32_t m_maxSize;
};

// The camera's narrow text as wide text for the log (UTF-8, invalid bytes
// shown as U+FFFD).
Universal::UniversalString CameraText(const std::string& text)
{
    return Universal::FromNarrow(text.c_str());
}

} // namespace

// Names for log lines; a value outside the three known states reads as unknown rather than
// failing.
const wchar_t* GetTransferStateName(std::uint32_t state) noexcept
{
    switch (state)
    {
    case kTransferState_Disabled:
        return L"disabled";
    case kTransferState_Receiving:
        return L"receiving";
    case kTransferState_Sending:
        return L"sending";
    default:
        return L"unknown";
    }
}

const wchar_t* GetDataStateName(std::uint32_t state) noexcept
{
    switch (state)
    {
    case kDataState_Idle:
        return L"idle";
    case kDataState_Begin:
        return L"begin";
    case kDataState_Transfer:
        return L"transfer";
    case kDataState_End:
        return L"end";
    case kDataState_Abort:
        return L"abort";
    default:
        return L"unknown";
    }
}

bool IsValidDataStateTransition(std::uint32_t from, std::uint32_t to) noexcept
{
    // Values above kDataState_Abort are out of range, and a move to the same state is not a
    // transition; SetDataState accepts that case before asking here.
    if (from > kDataState_Abort || to > kDataState_Abort || from == to)
        return false;
    // Idle is reachable from any state and abort from any but itself; the rest only follow their
    // predecessor, so begin to end or idle to transfer is refused.
    switch (to)
    {
    case kDataState_Idle:
        return true;
    case kDataState_Begin:
        return from == kDataState_Idle;
    case kDataState_Transfer:
        return from == kDataState_Begin;
    case kDataState_End:
        return from == kDataState_Transfer;
    case kDataState_Abort:
        return from != kDataState_Abort;
    default:
        return false;
    }
}

ProgrammingReplies::~ProgrammingReplies() = default;

DownloadDestination::~DownloadDestination() = default;

ProgrammingTransfer::ProgrammingTransfer(ProgrammingReplies& replies) : m_replies(replies)
{
    // Starts the timeout clock so GetReceiveTimeLeft has a base even before any data begin sets
    // one.
    m_record.startTick = Platform::GetTickCountMs();
}

ProgrammingTransfer::~ProgrammingTransfer() = default;

// ---------------------------------------------------------------------------
// State.

std::uint32_t ProgrammingTransfer::GetDataState(bool resetEvent)
{
    // The event is reset before the state is read: a change after the read sets the event again,
    // so a caller that then waits cannot miss it, and a change between reset and read is already
    // in the returned value.
    if (resetEvent)
        m_dataStateChange.Reset();
    Platform::ScopedLock lock(m_dataLock);
    return m_dataState;
}

std::uint32_t ProgrammingTransfer::GetTransferState() const
{
    Platform::ScopedLock lock(m_dataLock);
    return m_transferState;
}

std::uint32_t ProgrammingTransfer::GetCurrentDataId() const
{
    Platform::ScopedLock lock(m_dataLock);
    return m_currentDataId;
}

std::uint32_t ProgrammingTransfer::GetSendErrorId() const
{
    Platform::ScopedLock lock(m_dataLock);
    return m_sendErrorId;
}

bool ProgrammingTransfer::SetDataState(std::uint32_t state)
{
    Platform::ScopedLock lock(m_dataLock);
    // Setting the current state again succeeds without logging or signalling the event.
    if (state == m_dataState)
        return true;
    // A refused change is reported as an internal error and leaves the state as it was; callers
    // get false.
    if (!IsValidDataStateTransition(m_dataState, state))
    {
        const Universal::UniversalString text(L"KPX ch1 refused data state change %ls -> %ls",
                                              GetDataStateName(m_dataState), GetDataStateName(state));
        Q7_REPORT_INTERNAL_ERROR_TEXT(text.c_str());
        return false;
    }
    LogInfo(L"KPX ch1 data state %ls -> %ls", GetDataStateName(m_dataState), GetDataStateName(state));
    m_dataState = state;
    // Every accepted change wakes waiters on m_dataStateChange; they see the new value once this
    // lock is released.
    m_dataStateChange.Set();
    return true;
}

void ProgrammingTransfer::SetTransferState(std::uint32_t state)
{
    Platform::ScopedLock lock(m_dataLock);
    // Transfer state changes are not checked against any order, only logged when they differ.
    if (state == m_transferState)
        return;
    LogInfo(L"KPX ch1 transfer state %ls -> %ls", GetTransferStateName(m_transferState),
            GetTransferStateName(state));
    m_transferState = state;
}

void ProgrammingTransfer::ResetReceiveRecord()
{
    Platform::ScopedLock lock(m_dataLock);
    m_currentDataId = kNoDataId;
    // Replacing the whole record also drops its destination and buffer references, so a download's
    // destination is released here.
    m_record = ReceiveRecord{};
    m_record.startTick = Platform::GetTickCountMs();
    // A send is only acknowledged by a later end ack, so each new transfer starts unacknowledged.
    m_sendAcknowledged = false;
}

void ProgrammingTransfer::Reset()
{
    // Holds m_dataLock while calling methods that take it again, so the lock must let one thread
    // re-enter; other threads see the three steps as one.
    Platform::ScopedLock lock(m_dataLock);
    SetTransferState(kTransferState_Disabled);
    // From any active state idle is a valid move; from idle it is a no-op returning true.
    SetDataState(kDataState_Idle);
    ResetReceiveRecord();
}

void ProgrammingTransfer::AbortTransfer()
{
    Platform::ScopedLock lock(m_dataLock);
    // Nothing to abort when idle, and an abort already under way is not sent again.
    if (m_dataState == kDataState_Idle || m_dataState == kDataState_Abort)
        return;
    SetDataState(kDataState_Abort);
    // The camera is told with the current id, which stays set until the record is reset.
    m_replies.SendDataAbort(m_currentDataId);
}

// ---------------------------------------------------------------------------
// Steps of the operations.

std::uint32_t ProgrammingTransfer::BeginSending()
{
    Platform::ScopedLock lock(m_dataLock);
    // One transfer at a time: while receiving or sending, a new send throws instead of disturbing
    // it.
    if (m_transferState != kTransferState_Disabled)
        Universal::ThrowModuleError(
            ModuleError(Universal::kError_InvalidState, L"Another data transfer is active."));
    Reset();
    m_sendErrorId = 0;
    // Ids come from a counter kept across resets, so consecutive sends carry different ids.
    m_currentDataId = ++m_dataIdCounter;
    SetTransferState(kTransferState_Sending);
    // Reset left the data state idle, so begin is a valid next step.
    SetDataState(kDataState_Begin);
    return m_currentDataId;
}

bool ProgrammingTransfer::EndSending(std::uint64_t totalSize)
{
    Platform::ScopedLock lock(m_dataLock);
    // Ending needs the camera's begin ack first, which moves begin to transfer; before it, or
    // after an abort or error, this returns false and sends nothing.
    if (m_dataState != kDataState_Transfer)
        return false;
    SetDataState(kDataState_End);
    m_replies.SendDataEnd(m_currentDataId, totalSize);
    return true;
}

bool ProgrammingTransfer::IsSendAcknowledged() const
{
    Platform::ScopedLock lock(m_dataLock);
    // True only after the camera acknowledged an end, not an abort, for the current send;
    // ResetReceiveRecord clears it.
    return m_sendAcknowledged;
}

void ProgrammingTransfer::BeginReceiving()
{
    Platform::ScopedLock lock(m_dataLock);
    if (m_transferState != kTransferState_Disabled)
        Universal::ThrowModuleError(
            ModuleError(Universal::kError_InvalidState, L"Another data transfer is active."));
    Reset();
    // The data state stays idle: the camera's data begin, handled by HandleDataBegin, moves it to
    // begin.
    SetTransferState(kTransferState_Receiving);
}

std::uint32_t ProgrammingTransfer::CheckReceiveBegin(std::uint32_t expectedDataId, std::uint32_t largestSize)
{
    Platform::ScopedLock lock(m_dataLock);
    // Only after the camera's data begin does maxSize hold the announced size.
    if (m_dataState != kDataState_Begin)
        Q7_THROW_INTERNAL_ERROR(
            ModuleError(Universal::kError_UnexpectedResult, L"Data state != DataStateBegin."),
            L"Did not download log");
    if (m_currentDataId != expectedDataId)
        Universal::ThrowModuleError(
            ModuleError(Universal::kError_UnexpectedResult, L"Unexpected data id in data begin message."));
    // An announced size above largestSize throws NotSupported and leaves the transfer in begin;
    // otherwise the returned size is what a destination must hold.
    if (m_record.maxSize > largestSize)
        Universal::ThrowModuleError(
            ModuleError(Universal::kError_NotSupported, L"Device log file is too large."));
    return m_record.maxSize;
}

void ProgrammingTransfer::AcceptReceiveBegin(std::uint32_t expectedDataId, const TransferBuffer& destination)
{
    Platform::ScopedLock lock(m_dataLock);
    // A non-null buffer is wrapped so its growth is bounded by this announced size; a null one
    // gives no destination.
    const std::uint32_t maxSize = m_record.maxSize;
    AcceptReceiveBegin(expectedDataId,
                       destination ? std::make_shared<MemoryDestination>(destination, maxSize) : nullptr);
    // The buffer is kept for progress reports only when the destination was stored, which the
    // other overload skips when the announced size is 0.
    if (m_record.destination != nullptr)
        m_record.buffer = destination;
}

void ProgrammingTransfer::AcceptReceiveBegin(std::uint32_t expectedDataId,
                                             std::shared_ptr<DownloadDestination> destination)
{
    Platform::ScopedLock lock(m_dataLock);
    // The camera may have aborted or begun anew while the destination was
    // prepared.
    if (m_dataState != kDataState_Begin || m_currentDataId != expectedDataId)
        Q7_THROW_INTERNAL_ERROR(
            ModuleError(Universal::kError_UnexpectedResult, L"Data state != DataStateBegin."),
            L"Did not download log");
    // An announced size of 0 stores no destination; with none, HandleDataBlock reads past block
    // bytes and records no coverage.
    if (m_record.maxSize != 0)
        m_record.destination = std::move(destination);
    // The begin is acked only now, once the destination is in place.
    SetDataState(kDataState_Transfer);
    m_replies.SendDataBeginAck(m_currentDataId);
}

std::uint32_t ProgrammingTransfer::GetReceiveTimeLeft() const
{
    Platform::ScopedLock lock(m_dataLock);
    // A timeout of 5000 ms with 1200 ms elapsed leaves 3800; with 6000 ms elapsed it gives 0
    // instead of wrapping below zero.
    if (m_record.timeoutMs == kNoTransferTimeout)
        return Platform::kInfinite;
    const std::uint64_t elapsed = Platform::GetTickCountMs() - m_record.startTick;
    return elapsed >= m_record.timeoutMs ? 0 : static_cast<std::uint32_t>(m_record.timeoutMs - elapsed);
}

std::vector<std::uint8_t> ProgrammingTransfer::FinishReceive(const TransferBuffer& buffer)
{
    Platform::ScopedLock lock(m_dataLock);
    // Runs first: if the state is not end it throws before the caller's buffer is touched, and it
    // releases the record's own references to the buffer.
    const std::uint64_t size = FinishReceive();
    // The vector is moved out of the caller's buffer, leaving that buffer moved-from.
    std::vector<std::uint8_t> bytes = std::move(*buffer);
    // receivedSize is the highest offset written; the min keeps resize from growing a vector that
    // ended shorter.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size())));
    // Room well beyond the log (an announcement larger than what came, or a
    // reused buffer of a larger log) is given back; a buffer about the log's
    // size is kept as it is, since shrinking copies the log.
    const std::size_t spare = bytes.capacity() - bytes.size();
    // Capacity 100 MiB for a 10 MiB log leaves 90 MiB spare and shrinks; 12 MiB for 10 MiB is
    // kept, as is any spare up to 1 MiB.
    if (spare > bytes.size() && spare > kShrinkSlack)
        bytes.shrink_to_fit();
    return bytes;
}

std::uint64_t ProgrammingTransfer::FinishReceive()
{
    Platform::ScopedLock lock(m_dataLock);
    if (m_dataState != kDataState_End)
        Q7_THROW_INTERNAL_ERROR(
            ModuleError(Universal::kError_UnexpectedResult, L"Data state != DATA_STATE_END."),
            L"Did not download log");
    // At end no block is being read: blocks are read on the receive thread,
    // which moved the state to end after the last one.
    const std::uint64_t size = m_record.receivedSize;
    m_record.destination.reset();
    m_record.buffer.reset();
    // The end ack tells the camera the log was taken; Reset then disables the transfer so a new
    // one can begin.
    m_replies.SendDataEndAck(m_currentDataId);
    Reset();
    // HandleDataEnd moved the state to end only when this size equalled the camera's announced
    // total.
    return size;
}

ReceiveProgress ProgrammingTransfer::GetReceiveProgress() const
{
    Platform::ScopedLock lock(m_dataLock);
    // One snapshot under the lock, so the fields agree with each other.
    ReceiveProgress progress;
    progress.maxSize = m_record.maxSize;
    progress.writePosition = m_record.writePosition;
    progress.receivedSize = m_record.receivedSize;
    progress.coveredBytes = m_record.coverage.CoveredBytes();
    progress.name = m_record.name;
    progress.hasDestination = m_record.destination != nullptr;
    // Only memory downloads keep a buffer; other destinations report size and capacity 0.
    progress.destinationSize = m_record.buffer ? m_record.buffer->size() : 0;
    progress.destinationCapacity = m_record.buffer ? m_record.buffer->capacity() : 0;
    return progress;
}

void ProgrammingTransfer::ClearLogAck()
{
    // Uses m_logLock, not m_dataLock, so get-log traffic does not wait on a transfer.
    Platform::ScopedLock lock(m_logLock);
    // Resetting the event and dropping any earlier ack means a later wait on m_logEvent is only
    // satisfied by an ack handled after this call.
    m_logEvent.Reset();
    m_logAck.reset();
}

std::optional<GetLogAckMessage> ProgrammingTransfer::TakeLogAck()
{
    Platform::ScopedLock lock(m_logLock);
    // Hands over the stored ack and empties the slot; the event is left as it is.
    return std::exchange(m_logAck, std::nullopt);
}

// ---------------------------------------------------------------------------
// Handlers.

bool ProgrammingTransfer::HandleMessage(const CommonMessageHeader& header, MessageSource& source)
{
    // Data transfer messages are dispatched by RouteDataTransferMessage, and an engaged result is
    // that handler's answer; false from a handler means the message could not be read through, or,
    // as with a common error, the channel is to be closed.
    if (const std::optional<bool> routed = RouteDataTransferMessage<DataAcks::kTaken>(*this, header, source))
        return *routed;
    switch (header.messageClass)
    {
    case kMessageClass_DeviceProgramming:
        if (header.messageType == kDeviceProgrammingMessage_GetLogAck)
            return HandleGetLogAck(header, source);
        break;
    default:
        break;
    }
    // Anything else, including other device programming types, is answered as unknown.
    return HandleUnknownMessage(header, source);
}

template <typename Message>
bool ProgrammingTransfer::ReadWhole(MessageSource& source, const CommonMessageHeader& header,
                                    Message& message)
{
    // After the fixed part, messageSize minus messageHeaderSize bytes remain, counted in 64 bits;
    // skipping them leaves the source at the next message.
    return ReadMessageFixedPart(source, header, message) == 0 &&
           source.Skip(std::uint64_t{header.messageSize} - header.messageHeaderSize) == 0;
}

void ProgrammingTransfer::RefuseDirection(const wchar_t* what, const wchar_t* direction, std::uint32_t dataId,
                                          const CommonMessageHeader& header)
{
    LogErrorText(L"KPX ch1 %ls msg when %ls is not enabled.", what, direction);
    // Both replies use the message's own id, leaving the transfer this side runs untouched.
    m_replies.SendDataError(dataId, kDataError_WrongState, header);
    m_replies.SendDataAbort(dataId);
}

bool ProgrammingTransfer::RefuseUnknownId(const wchar_t* what, std::uint32_t dataId,
                                          const CommonMessageHeader& header)
{
    // Not a refusal when idle, since any id may start, or when the id matches; otherwise the
    // camera gets an error and an abort for its id and the current transfer goes on.
    if (m_dataState == kDataState_Idle || dataId == m_currentDataId)
        return false;
    LogErrorText(L"KPX ch1 %ls msg received with unknown data id = %u.", what, dataId);
    m_replies.SendDataError(dataId, kDataError_UnknownDataId, header);
    m_replies.SendDataAbort(dataId);
    return true;
}

void ProgrammingTransfer::RefuseWrongState(const wchar_t* what, std::uint32_t dataId,
                                           const CommonMessageHeader& header)
{
    LogErrorText(L"KPX ch1 %ls msg received in the wrong state.", what);
    m_replies.SendDataError(dataId, kDataError_WrongState, header);
    // Unlike the other refusals this aborts the current transfer; AbortTransfer does nothing if
    // idle or already aborting.
    AbortTransfer();
}

bool ProgrammingTransfer::HandleDataBegin(const CommonMessageHeader& header, MessageSource& source)
{
    DataBeginMessage message = MakeDefaultDataBegin(m_replies.GetMessageVersion());
    if (ReadMessageFixedPart(source, header, message) != 0)
        return false;
    // The bytes after the fixed part hold the name and then any remainder, which is skipped.
    std::uint64_t left = std::uint64_t{header.messageSize} - header.messageHeaderSize;
    CheckVariableLength(message.nameLength, left, L"KPX ch1 data begin message.",
                        L"detailStringSize (%u) is too large.");
    std::string name;
    if (ReadMessageText(source, message.nameLength, name) != 0)
        return false;
    left -= message.nameLength;
    if (source.Skip(left) != 0)
        return false;

    LogInfo(L"KPX ch1 data begin msg (id=%u, maxSize=%llu (%llu MB))", message.dataId,
            static_cast<unsigned long long>(message.maxDataSize),
            static_cast<unsigned long long>(MiBRoundedUp(message.maxDataSize)));

    // The whole message is read before the lock is taken, so reading never holds m_dataLock.
    Platform::ScopedLock lock(m_dataLock);
    if (m_transferState != kTransferState_Receiving)
    {
        RefuseDirection(L"data begin", L"receiving", message.dataId, header);
        return true;
    }
    // A begin during a transfer: if it repeats the current id the current transfer is aborted;
    // otherwise only the new id is refused and the current one goes on.
    if (m_dataState != kDataState_Idle)
    {
        LogErrorText(L"KPX ch1 data begin msg received in the wrong state.");
        m_replies.SendDataError(message.dataId, kDataError_WrongState, header);
        if (message.dataId == m_currentDataId)
        {
            LogErrorText(L"KPX ch1 data begin msg with same data id as ongoing transfer.");
            AbortTransfer();
        }
        else
        {
            m_replies.SendDataAbort(message.dataId);
        }
        return true;
    }
    // ResetReceiveRecord clears the old id and send flag before the new transfer's values are
    // recorded, with the timeout clock restarted from this message.
    ResetReceiveRecord();
    m_currentDataId = message.dataId;
    m_record.maxSize = static_cast<std::uint32_t>(message.maxDataSize);
    m_record.name = std::move(name);
    m_record.timeoutMs = message.timeout;
    m_record.startTick = Platform::GetTickCountMs();
    // Sizes above 32 bits do not fit maxSize, so the state goes idle to abort and the camera is
    // told; CheckReceiveBegin then throws because the state is not begin.
    if (message.maxDataSize > 0xFFFFFFFFu)
    {
        LogErrorText(L"KPX ch1 data begin msg maximum data size is too large.");
        SetDataState(kDataState_Abort);
        m_replies.SendDataAbort(message.dataId);
    }
    else
    {
        SetDataState(kDataState_Begin);
    }
    return true;
}

bool ProgrammingTransfer::HandleDataBeginAck(const CommonMessageHeader& header, MessageSource& source)
{
    DataIdMessage message =
        MakeDefaultDataIdMessage(m_replies.GetMessageVersion(), kDataTransferMessage_DataBeginAck);
    if (!ReadWhole(source, header, message))
        return false;
    LogInfo(L"KPX ch1 data begin ack msg (id=%u)", message.dataId);

    Platform::ScopedLock lock(m_dataLock);
    // Each branch answers once: wrong direction, unknown id (RefuseUnknownId has replied, hence
    // the empty statement), begin moving to transfer so EndSending may follow, or a repeated abort
    // when this side aborted before the ack came.
    if (m_transferState != kTransferState_Sending)
        RefuseDirection(L"data begin ack", L"sending", message.dataId, header);
    else if (RefuseUnknownId(L"data begin ack", message.dataId, header))
        ;
    else if (m_dataState == kDataState_Begin)
        SetDataState(kDataState_Transfer);
    else if (m_dataState == kDataState_Abort)
        m_replies.SendDataAbort(m_currentDataId);
    else
        RefuseWrongState(L"data begin ack", message.dataId, header);
    return true;
}

bool ProgrammingTransfer::HandleDataBlock(const CommonMessageHeader& header, MessageSource& source)
{
    DataBlockMessage message = MakeDefaultDataBlock(m_replies.GetMessageVersion());
    if (ReadMessageFixedPart(source, header, message) != 0)
        return false;
    std::uint64_t left = std::uint64_t{header.messageSize} - header.messageHeaderSize;
    LogInfo(L"KPX ch1 data block msg (id=%u, size=%u)", message.dataId, message.blockSize);

    std::shared_ptr<DownloadDestination> destination; // the handler's own reference while it reads
    std::uint64_t position = 0;
    {
        Platform::ScopedLock lock(m_dataLock);
        // Refusals, a zero-size block, a block that does not fit, and an aborting or
        // destination-less transfer all leave destination null, so the final Skip reads past the
        // block's bytes.
        if (m_transferState != kTransferState_Receiving)
            RefuseDirection(L"data block", L"receiving", message.dataId, header);
        else if (RefuseUnknownId(L"data block", message.dataId, header))
            ;
        else if (m_dataState != kDataState_Transfer && m_dataState != kDataState_Abort)
            RefuseWrongState(L"data block", message.dataId, header);
        else if (message.blockSize != 0)
        {
            if (!CheckDataBlockFits(message, left, m_record.writePosition, m_record.maxSize, L"KPX ch1",
                                    L"KPX ch1 data block message."))
            {
                m_replies.SendDataError(message.dataId, kDataError_BlockBeyondSize, header);
                AbortTransfer();
            }
            else if (m_dataState == kDataState_Transfer && m_record.destination != nullptr)
            {
                // Copying the shared pointer keeps the destination alive even if the record drops
                // it while this thread reads.
                destination = m_record.destination;
                position = m_record.writePosition;
            }
        }
    }

    if (destination != nullptr)
    {
        // Only this thread writes into the destination until the data state
        // is end; its work (growing a buffer, writing a file) happens outside
        // the data lock.
        std::uint64_t at = position;
        std::uint32_t rest = message.blockSize;
        bool kept = true;
        // Room may hand back less than asked, so the block is read piece by piece; a read failure
        // returns false with the source mid-block.
        while (rest > 0)
        {
            const std::span<std::uint8_t> room = destination->Room(at, rest);
            if (source.Read(room) != 0)
                return false;
            kept = destination->Keep(at, room.size());
            at += room.size();
            rest -= static_cast<std::uint32_t>(room.size());
            // A refused piece ends the copying, but the rest of the block is still skipped so the
            // source stays at the message's end.
            if (!kept)
            {
                if (source.Skip(rest) != 0)
                    return false;
                break;
            }
        }
        // All the block's bytes were consumed, read or skipped, so only trailing bytes stay in
        // left.
        left -= message.blockSize;

        Platform::ScopedLock lock(m_dataLock);
        if (!kept)
        {
            LogErrorText(L"KPX ch1 data block (id=%u) at offset %llu could not be kept.", message.dataId,
                         static_cast<unsigned long long>(position));
            // Aborted only if the record still holds this destination; a transfer that ended or
            // was replaced during the read is left alone.
            if (m_record.destination == destination)
                AbortTransfer();
        }
        else if (m_transferState == kTransferState_Receiving && m_dataState == kDataState_Transfer &&
                 m_currentDataId == message.dataId && m_record.destination == destination)
        {
            // Recorded only if the same transfer is still running. Example: a seek to 0 and a
            // 100-byte block, then a seek to 200 and a 50-byte block, leave pieces [0,100) and
            // [200,250): receivedSize becomes 250, the highest offset reached, while 150 bytes
            // came.
            m_record.writePosition = position + message.blockSize;
            // Add fails once more than kMaxRanges separate pieces would be held, and the transfer
            // is aborted.
            if (!m_record.coverage.Add(position, m_record.writePosition))
            {
                LogErrorText(L"KPX ch1 data transfer (id=%u) written in more than %u separate pieces.",
                             message.dataId, static_cast<unsigned>(TransferCoverage::kMaxRanges));
                AbortTransfer();
            }
            m_record.receivedSize = m_record.coverage.End();
        }
    }
    return source.Skip(left) == 0;
}

bool ProgrammingTransfer::HandleDataSeek(const CommonMessageHeader& header, MessageSource& source)
{
    DataSeekMessage message = MakeDefaultDataSeek(m_replies.GetMessageVersion());
    if (!ReadWhole(source, header, message))
        return false;
    LogInfo(L"KPX ch1 data seek msg (id=%u, offset=%u)", message.dataId, message.offset);

    Platform::ScopedLock lock(m_dataLock);
    // Seeks are not checked for direction; an unknown id is refused first, and in idle the
    // wrong-state reply follows.
    if (RefuseUnknownId(L"data seek", message.dataId, header))
        return true;
    if (m_dataState == kDataState_Transfer || m_dataState == kDataState_Abort)
    {
        // The offset may equal maxSize, the end of the log; beyond it the camera gets an error and
        // the transfer aborts. In abort state the position is still updated.
        if (message.offset <= m_record.maxSize)
        {
            m_record.writePosition = message.offset;
        }
        else
        {
            LogErrorText(L"KPX ch1 data seek msg offset is out of range.");
            m_replies.SendDataError(message.dataId, kDataError_SeekBeyondSize, header);
            AbortTransfer();
        }
    }
    else
    {
        RefuseWrongState(L"data seek", message.dataId, header);
    }
    return true;
}

bool ProgrammingTransfer::HandleDataEnd(const CommonMessageHeader& header, MessageSource& source)
{
    DataEndMessage message = MakeDefaultDataEnd(m_replies.GetMessageVersion());
    if (!ReadWhole(source, header, message))
        return false;
    LogInfo(L"KPX ch1 data end msg (id=%u, endSize=%llu (%llu MB))", message.dataId,
            static_cast<unsigned long long>(message.totalSize),
            static_cast<unsigned long long>(MiBRoundedUp(message.totalSize)));

    Platform::ScopedLock lock(m_dataLock);
    // Receiving only; in transfer the end is checked against what arrived, and an end reaching an
    // aborting transfer gets the abort repeated rather than an answer.
    if (m_transferState != kTransferState_Receiving)
        RefuseDirection(L"data end", L"receiving", message.dataId, header);
    else if (RefuseUnknownId(L"data end", message.dataId, header))
        ;
    else if (m_dataState == kDataState_Transfer)
    {
        // Blocks are read on this thread, in order: every one of the
        // download has landed, and only one whose bytes all came, with
        // nothing beyond them, ends it.
        if (message.totalSize == m_record.receivedSize && m_record.coverage.Covers(message.totalSize))
        {
            // Both checks are needed: in the HandleDataBlock example a total of 250 matches
            // receivedSize though [100,200) never came, and the coverage check refuses that end.
            SetDataState(kDataState_End);
        }
        else
        {
            LogErrorText(L"KPX ch1 data end msg (id=%u, endSize=%llu): %llu bytes came, up to offset %llu.",
                         message.dataId, static_cast<unsigned long long>(message.totalSize),
                         static_cast<unsigned long long>(m_record.coverage.CoveredBytes()),
                         static_cast<unsigned long long>(m_record.receivedSize));
            m_replies.SendDataError(message.dataId, kDataError_EndSizeMismatch, header);
            AbortTransfer();
        }
    }
    else if (m_dataState == kDataState_Abort)
        m_replies.SendDataAbort(m_currentDataId);
    else
        RefuseWrongState(L"data end", message.dataId, header);
    return true;
}

bool ProgrammingTransfer::HandleDataEndAck(const CommonMessageHeader& header, MessageSource& source)
{
    DataIdMessage message =
        MakeDefaultDataIdMessage(m_replies.GetMessageVersion(), kDataTransferMessage_DataEndAck);
    if (!ReadWhole(source, header, message))
        return false;
    LogInfo(L"KPX ch1 data end ack msg (id=%u)", message.dataId);

    Platform::ScopedLock lock(m_dataLock);
    if (m_transferState != kTransferState_Sending)
        RefuseDirection(L"data end ack", L"sending", message.dataId, header);
    else if (RefuseUnknownId(L"data end ack", message.dataId, header))
        ;
    else if (m_dataState == kDataState_End || m_dataState == kDataState_Abort)
    {
        // Only the end acknowledged completes a send; an acknowledged abort
        // ends it as a failure.
        const bool completed = m_dataState == kDataState_End;
        // The state goes idle before the flag is set, but both happen under the lock, so a waiter
        // woken by the change sees the flag once it gets the lock; the transfer state stays
        // sending.
        SetDataState(kDataState_Idle);
        m_sendAcknowledged = completed;
    }
    else
        RefuseWrongState(L"data end ack", message.dataId, header);
    return true;
}

bool ProgrammingTransfer::HandleDataAbort(const CommonMessageHeader& header, MessageSource& source)
{
    DataIdMessage message =
        MakeDefaultDataIdMessage(m_replies.GetMessageVersion(), kDataTransferMessage_DataAbort);
    if (!ReadWhole(source, header, message))
        return false;
    LogInfo(L"KPX ch1 data abort msg (id=%u)", message.dataId);

    Platform::ScopedLock lock(m_dataLock);
    // An abort while idle needs no answer.
    if (m_dataState == kDataState_Idle)
        return true;
    // A mismatched id gets an error but no abort, since this side holds nothing of that id to
    // abort.
    if (message.dataId != m_currentDataId)
    {
        LogErrorText(L"KPX ch1 data abort msg received with unknown data id = %u.", message.dataId);
        m_replies.SendDataError(message.dataId, kDataError_UnknownDataId, header);
        return true;
    }
    // No abort is sent back; the record, and with it any destination, is dropped while the
    // transfer state stays as it was.
    SetDataState(kDataState_Idle);
    ResetReceiveRecord();
    return true;
}

bool ProgrammingTransfer::HandleDataError(const CommonMessageHeader& header, MessageSource& source)
{
    DataErrorMessage message = MakeDefaultDataError(m_replies.GetMessageVersion());
    if (ReadMessageFixedPart(source, header, message) != 0)
        return false;
    const std::uint64_t left = std::uint64_t{header.messageSize} - header.messageHeaderSize;
    CheckVariableLength(message.errorStringSize, left, L"KPX ch1 data error message.",
                        L"errorStringSize (%u) is too large.");
    std::string text;
    // The text and any trailing bytes are consumed before acting, so the source is at the next
    // message even when this one is ignored.
    if (ReadMessageText(source, message.errorStringSize, text) != 0 ||
        source.Skip(left - message.errorStringSize) != 0)
        return false;

    LogErrorText(L"KPX ch1 data error: errorId = 0x%08x dataId = %u", message.errorId, message.dataId);
    LogErrorText(L"KPX ch1 data error: source class = %u type = 0x%02X", unsigned{message.sourceClass},
                 unsigned{message.sourceType});
    if (!text.empty())
        LogErrorText(L"KPX ch1 data error: string = \"%ls\"", CameraText(text).c_str());

    Platform::ScopedLock lock(m_dataLock);
    if (m_dataState == kDataState_Idle)
        return true;
    if (message.dataId != m_currentDataId)
        LogErrorText(L"KPX ch1 data error msg received with unknown data id = %u.", message.dataId);
    else
    {
        // A send keeps the camera's error id for GetSendErrorId; either direction then aborts,
        // which tells the camera unless already aborting.
        if (m_transferState == kTransferState_Sending)
            m_sendErrorId = message.errorId;
        AbortTransfer();
    }
    return true;
}

bool ProgrammingTransfer::HandleCommonError(const CommonMessageHeader& header, MessageSource& source)
{
    ReceivedCommonError error;
    if (ReadCommonErrorMessage(header, source, m_replies.GetMessageVersion(),
                               L"KPX ch1 common error message.", error) != 0)
        return false;

    LogErrorText(L"KPX ch1 error: errorId = 0x%08x", error.message.errorId);
    LogErrorText(L"KPX ch1 error: source class = %u type = 0x%02X", unsigned{error.message.sourceClass},
                 unsigned{error.message.sourceType});
    if (!error.text.empty())
        LogErrorText(L"KPX ch1 error: string = \"%ls\"", CameraText(error.text).c_str());
    // The camera could not handle something this side sent: the channel is
    // closed and opened again, which abandons any transfer.
    return false;
}

bool ProgrammingTransfer::HandleGetLogAck(const CommonMessageHeader& header, MessageSource& source)
{
    GetLogAckMessage message = MakeDefaultGetLogAck(m_replies.GetMessageVersion());
    if (!ReadWhole(source, header, message))
        return false;
    LogInfo(L"KPX ch1 get log ack msg (id=%u, result=%u, dataId=%u)", message.id, message.result,
            message.dataId);

    Platform::ScopedLock lock(m_logLock);
    // A newer ack replaces an unread older one.
    m_logAck = message;
    m_logEvent.Set();
    return true;
}

bool ProgrammingTransfer::HandleUnknownMessage(const CommonMessageHeader& header, MessageSource& source)
{
    LogErrorText(L"KPX ch1 Received unknown message: class = %u type = 0x%02X", unsigned{header.messageClass},
                 unsigned{header.messageType});
    m_replies.SendCommonError(kCommonError_UnknownMessage, header);
    // Nothing past the common header was read, so the skip counts from kCommonMessageHeaderSize
    // rather than messageHeaderSize.
    return source.Skip(std::uint64_t{header.messageSize} - kCommonMessageHeaderSize) == 0;
}

} // namespace Q7::KPX
