/*
 * Receives an image, or a live-view frame, from the camera through the data-transfer messages
 * DataBegin, DataBlock, DataSeek, DataEnd, DataAbort and DataError, and hands the finished image
 * to the delivery queue. The message handlers update one transfer record and its data state (idle,
 * begin, transfer, end, abort) under m_dataLock. The control thread in ServeTransfers waits for
 * begin, attaches a pool buffer, enforces deadlines and completes the transfer. The delivery
 * thread drives the progress tasks through ServeBegin, ServeBlockRead and ServeDone. Camera status
 * and image-request replies keep their own locks, and every Report built under a lock is passed to
 * Tell only after that lock is released.
 */
#include "Agents/ImageTransfer/KPXImageTransferMachine.h"

#include <algorithm>
#include <span>
#include <utility>

#include "Agents/ImageTransfer/KPXImageTransferMessages.h"
#include "Agents/Programming/KPXProgrammingTransfer.h"
#include "Q7PlatformClock_Posix.h"
#include "Q7UniversalHeldCount.h"
#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"
#include "Wire/KPXDataTransfer.h"

namespace Q7::KPX
{
namespace
{

using Universal::LogErrorText;
using Universal::LogInfo;
using Universal::LogWarning;
using Universal::ProgressTask;

// A block at least this long starts (and continues) the raw timing of a transfer.
constexpr std::uint32_t kRawTimingBlockSize = 0x20000;
// A block longer than this makes the task's total an estimate of the remainder.
constexpr std::uint32_t kLongBlockSize = 0x1100000;

// Whole mebibytes, rounded up, for log text: 1 byte gives 1, 0x100000 gives 1, and 0x100001 gives
// 2.
constexpr unsigned long long MiBRoundedUp(std::uint64_t bytes) noexcept
{
    return static_cast<unsigned long long>((bytes + 0xFFFFF) >> 20);
}

// Widens a narrow camera string so it can appear in wide log text and in task descriptions.
Universal::UniversalString CameraText(const std::string& text)
{
    return Universal::FromNarrow(text.c_str());
}

// Millisecond ticks to seconds, for example 1500 to 4250 gives 2.75. When both are zero, as when
// raw timing never started, the result is 0.
double Seconds(std::uint64_t fromMs, std::uint64_t toMs)
{
    return static_cast<double>(toMs - fromMs) / 1000.0;
}

// One count kind shared by every machine in this file, capped at kMaxKeptImageRequestReplies. Each
// machine gives it its own warning text.
Universal::HeldCountKind g_keptImageRequestReplies{"image-request replies kept",
                                                   ImageTransferMachine::kMaxKeptImageRequestReplies};

} // namespace

ImageTransferReplies::~ImageTransferReplies() = default;

// The record starts with no data id and a buffer handle bound to the pool. The handle stays
// unattached until AttachBuffer or a block takes a share.
ImageTransferMachine::TransferRecord::TransferRecord(BufferPool& pool) : dataId(kNoDataId), buffer(pool) {}

// The variant picks the log prefix, "ch5" for live view and "ch4" otherwise. m_bufferLimit starts
// at 0 and gets its real value, rounded to the pool step, from SetBufferLimit in the body.
ImageTransferMachine::ImageTransferMachine(ImageTransferReplies& replies, BufferPool& pool,
                                           ImageDeliveryQueue& queue, Universal::ProgressProvider& taskOwner,
                                           ImageTransferVariant variant,
                                           const ImageTransferMachineTimings& timings)
    : m_variant(variant), m_prefix(variant == ImageTransferVariant::kLiveView ? L"KPX ch5" : L"KPX ch4"),
      m_timings(timings), m_bufferLimit(0), m_replies(replies), m_pool(pool), m_queue(queue),
      m_taskOwner(taskOwner), m_state(kDataState_Idle), m_record(pool),
      m_imageRequestReplies(g_keptImageRequestReplies,
                            variant == ImageTransferVariant::kLiveView
                                ? L"KPX ch5 %u image request replies wait unasked: more are dropped."
                                : L"KPX ch4 %u image request replies wait unasked: more are dropped.")
{
    SetBufferLimit(IsLiveView() ? kDefaultLiveViewBufferLimit : kDefaultImageBufferLimit);
}

// Moves the current task and every finished task onto the retired list, then detaches them all
// from their provider.
ImageTransferMachine::~ImageTransferMachine()
{
    RetireTask(m_record.task);
    for (auto& task : m_finishedTasks)
        RetireTask(task);
    DropRetiredTasks();
}

Universal::UniversalString ImageTransferMachine::Text(const wchar_t* suffix) const
{
    return Universal::UniversalString(L"%ls%ls", m_prefix, suffix);
}

// Takes a Report built under m_dataLock and acts on it after that lock is released. An error
// counts as a lost transfer and goes to the replies; an abort id sends a DataAbort. Either part
// may be present without the other.
void ImageTransferMachine::Tell(const Report& report)
{
    if (report.error)
    {
        ++m_lostTransfers;
        m_replies.ReportTransferError(*report.error);
    }
    if (report.abortId != kNoAbort)
        m_replies.SendDataAbort(report.abortId);
}

// Rounds the wish down to a multiple of the pool step, caps it at the largest multiple that fits
// in 32 bits, and never lets it fall below one step. With a step of 0x10000: 0x25000 gives
// 0x20000, 0 gives 0x10000, and 2^40 gives 0xFFFF0000.
void ImageTransferMachine::SetBufferLimit(std::uint64_t bytes)
{
    const std::uint64_t step = m_pool.GetAllocMultiple();
    const std::uint64_t largest = 0xFFFFFFFFu / step * step;
    m_bufferLimit.store(std::max(std::min(bytes, largest) / step * step, step));
}

// ---------------------------------------------------------------------------
// State.

std::uint32_t ImageTransferMachine::GetDataState(bool clearEvent)
{
    // The event is reset before the state is read. A change made after the read therefore leaves
    // the event set, and the next wait wakes for it instead of missing it.
    if (clearEvent)
        m_stateChanged.Reset();
    Platform::ScopedLock lock(m_dataLock);
    return m_state;
}

// Every caller shown holds m_dataLock. Setting the current state again is a no-op that raises no
// event. A transition IsValidDataStateTransition refuses is reported as an internal error and
// leaves the state unchanged. Every real change sets m_stateChanged, which wakes the control
// thread.
void ImageTransferMachine::SetDataState(std::uint32_t state)
{
    if (state == m_state)
        return;
    if (!IsValidDataStateTransition(m_state, state))
    {
        const Universal::UniversalString text(L"%ls refused data state change %ls -> %ls", m_prefix,
                                              GetDataStateName(m_state), GetDataStateName(state));
        Q7_REPORT_INTERNAL_ERROR_TEXT(text.c_str());
        return;
    }
    LogInfo(L"%ls data state %ls -> %ls", m_prefix, GetDataStateName(m_state), GetDataStateName(state));
    m_state = state;
    if (state == kDataState_Abort)
    {
        // An aborted transfer's blocks are only read away: it needs neither
        // its buffer (a block still being read keeps its own handle) nor its
        // task.
        m_record.buffer.Release();
        RetireTask(m_record.task);
        m_record.endPending = false;
    }
    m_stateChanged.Set();
}

// Does nothing when idle or already aborting, so a burst of errors sends only one DataAbort for
// the record's id.
void ImageTransferMachine::AbortTransfer()
{
    if (m_state == kDataState_Idle || m_state == kDataState_Abort)
        return;
    SetDataState(kDataState_Abort);
    m_replies.SendDataAbort(m_record.dataId);
}

// Judges only while an end waits, the transfer runs and no block is in flight. The end is accepted
// when the coverage reports it covers endSize and its highest written byte equals endSize. With
// endSize 1000, a write reaching 1200 is refused at once, while a gap below 1000 waits until a
// block fills it or the deadline expires.
ImageTransferMachine::Report ImageTransferMachine::JudgeEnd(bool expired)
{
    Report report;
    if (!m_record.endPending || m_state != kDataState_Transfer || m_record.blocksInFlight != 0)
        return report;
    const std::uint64_t written = m_record.coverage.End();
    const bool whole = m_record.coverage.Covers(m_record.endSize);
    if (whole && written == m_record.endSize)
    {
        m_record.endPending = false;
        m_record.endTime = Platform::GetTickCountMs();
        SetDataState(kDataState_End);
        return report;
    }
    // expired is true only when CheckDeadlines finds the end-wait time used up.
    if (written > m_record.endSize || expired)
        return RefuseEnd();
    return report;
}

ImageTransferMachine::Report ImageTransferMachine::RefuseEnd()
{
    // More was written than the end announces, or bytes before it never
    // came: the image cannot be handed over.
    m_record.endPending = false;
    const Universal::UniversalString text(
        L"%ls data end msg (id=%u, endSize=%llu): %llu bytes came, up to offset %llu. Aborting transfer.",
        m_prefix, m_record.dataId, static_cast<unsigned long long>(m_record.endSize),
        static_cast<unsigned long long>(m_record.coverage.CoveredBytes()),
        static_cast<unsigned long long>(m_record.coverage.End()));
    LogErrorText(L"%ls", text.c_str());
    // endHeader was saved when the DataEnd arrived, so the error can name that message even when
    // the refusal comes later from the deadline check.
    m_replies.SendDataError(m_record.dataId, kDataError_EndSizeMismatch, m_record.endHeader);
    Report report;
    report.error = Universal::ModuleError(Universal::kError_InvalidData, text);
    report.abortId = m_record.dataId;
    SetDataState(kDataState_Abort);
    return report;
}

// Only a transfer still running is failed. If it was aborted while the block was being read,
// nothing more is reported.
ImageTransferMachine::Report ImageTransferMachine::FailBlock(std::uint32_t offset, std::uint32_t size)
{
    Report report;
    if (m_state != kDataState_Transfer)
        return report;
    const Universal::UniversalString text(
        L"%ls data block (id=%u, %u bytes at %u) did not arrive whole. Aborting transfer.", m_prefix,
        m_record.dataId, size, offset);
    LogErrorText(L"%ls", text.c_str());
    report.error = Universal::ModuleError(Universal::kError_InvalidData, text);
    report.abortId = m_record.dataId;
    SetDataState(kDataState_Abort);
    return report;
}

// Called when coverage.Add refuses a range, that is, when the writes would split into more
// separate pieces than TransferCoverage::kMaxRanges.
ImageTransferMachine::Report ImageTransferMachine::FailScattered()
{
    const Universal::UniversalString text(
        L"%ls data transfer (id=%u) written in more than %u separate pieces. Aborting transfer.", m_prefix,
        m_record.dataId, static_cast<unsigned>(TransferCoverage::kMaxRanges));
    LogErrorText(L"%ls", text.c_str());
    Report report;
    report.error = Universal::ModuleError(Universal::kError_LimitExceeded, text);
    report.abortId = m_record.dataId;
    SetDataState(kDataState_Abort);
    return report;
}

// Bumping m_transferSerial makes any block still being read for the old transfer see a different
// serial. Such a block then neither decrements blocksInFlight nor adds progress bytes to the next
// transfer. m_remainderEstimate and endHeader are not cleared here.
void ImageTransferMachine::ResetRecord()
{
    ++m_transferSerial;
    m_unservedPieceBytes = 0;
    m_record.blocksInFlight = 0;
    m_record.lastActivity = 0;
    m_record.endPending = false;
    m_record.endSize = 0;
    m_record.dataId = kNoDataId;
    m_record.maxSize = 0;
    m_record.position = 0;
    m_record.receivedSize = 0;
    m_record.coverage.Clear();
    m_record.buffer.Release();
    m_record.fileName.clear();
    RetireTask(m_record.task);
    m_record.progressTotal = 0;
    m_record.startTime = 0;
    m_record.rawStartTime = 0;
    m_record.rawEndTime = 0;
    m_record.endTime = 0;
    m_record.rawTiming = false;
}

// The task is not detached here. It waits on m_retired until the delivery thread, woken by
// m_doneEvent, detaches it in DropRetiredTasks.
void ImageTransferMachine::RetireTask(std::shared_ptr<ProgressTask>& task)
{
    if (!task)
        return;
    m_retired.push_back(std::move(task));
    task.reset();
    m_doneEvent.Set();
}

// The two locks are taken one after the other, never nested. Camera status is cleared, and the
// status event is signalled only if a value actually changed. The transfer record then returns to
// idle, and any hold set by HoldCompletions is lifted.
void ImageTransferMachine::ResetTransferStatus()
{
    {
        Platform::ScopedLock lock(m_statusLock);
        const bool changed = m_cameraTransferEnabled || m_cameraStorageSize != 0 || m_cameraPendingCount != 0;
        m_cameraTransferEnabled = false;
        m_cameraStorageSize = 0;
        m_cameraPendingCount = 0;
        if (changed)
            m_statusChanged.Set();
    }
    Platform::ScopedLock lock(m_dataLock);
    SetDataState(kDataState_Idle);
    ResetRecord();
    m_completionsHeld = false;
}

// While set, CompleteTransfer refuses, so a transfer that reaches end stays in end with its image
// undelivered. Only ResetTransferStatus clears the hold.
void ImageTransferMachine::HoldCompletions()
{
    Platform::ScopedLock lock(m_dataLock);
    m_completionsHeld = true;
}

// A consistent snapshot of the record, taken under m_dataLock.
ImageTransferRecordView ImageTransferMachine::GetRecordView() const
{
    Platform::ScopedLock lock(m_dataLock);
    ImageTransferRecordView view;
    view.state = m_state;
    view.dataId = m_record.dataId;
    view.maxSize = m_record.maxSize;
    view.position = m_record.position;
    view.receivedSize = m_record.receivedSize;
    view.coveredBytes = m_record.coverage.CoveredBytes();
    view.bufferSize = m_record.buffer.GetSize();
    view.fileName = m_record.fileName;
    view.hasTask = m_record.task != nullptr;
    view.blocksInFlight = m_record.blocksInFlight;
    view.endPending = m_record.endPending;
    return view;
}

// Returns 0 when the announced size, rounded up to the pool step, exceeds the limit. Otherwise a
// live-view frame asks for its own size, and a still image asks for 1.5 times its size or
// kMinBufferRequest, whichever is larger, capped at the limit. With a step of 0x10000 and a 16 MiB
// limit: 8 MiB asks for 12 MiB, 15 MiB asks for 16 MiB, and 17 MiB gives 0.
std::uint64_t ImageTransferMachine::BufferRequest(std::uint64_t maxSize) const
{
    const std::uint64_t step = m_pool.GetAllocMultiple();
    const std::uint64_t limit = m_bufferLimit.load();
    const auto roundUp = [step](std::uint64_t bytes) { return (bytes + step - 1) / step * step; };
    // What the announced size needs must fit under the limit; the headroom
    // asked beyond it is cut at the limit. (maxSize is at most 32 bits here.)
    if (roundUp(std::max<std::uint64_t>(maxSize, 1)) > limit)
        return 0;
    // A live-view frame gets a buffer of its own size: the pool's steps keep
    // a stream of equal frames from reallocating.
    const std::uint64_t wanted = IsLiveView() ? std::max<std::uint64_t>(maxSize, 1)
                                              : std::max(maxSize + maxSize / 2, kMinBufferRequest);
    return std::min(roundUp(wanted), limit);
}

// ---------------------------------------------------------------------------
// Status block and image-request replies.

bool ImageTransferMachine::IsTransferEnabledWish() const
{
    Platform::ScopedLock lock(m_statusLock);
    return m_transferEnabled;
}

// The pending count adds the camera's count to the images queued here that are not yet delivered.
TransferStatus ImageTransferMachine::GetTransferStatus() const
{
    Platform::ScopedLock lock(m_statusLock);
    TransferStatus status;
    status.enabled = m_cameraTransferEnabled ? 1 : 0;
    status.storageSize = m_cameraStorageSize;
    status.pendingCount = m_cameraPendingCount + m_localPendingCount;
    return status;
}

std::uint32_t ImageTransferMachine::GetCameraStorageSize() const
{
    Platform::ScopedLock lock(m_statusLock);
    return m_cameraStorageSize;
}

// Never drops below zero, and signals the status event even when the count did not change.
void ImageTransferMachine::CountDelivered()
{
    Platform::ScopedLock lock(m_statusLock);
    if (m_localPendingCount > 0)
        --m_localPendingCount;
    m_statusChanged.Set();
}

void ImageTransferMachine::ClearImageRequestReplies()
{
    Platform::ScopedLock lock(m_replyLock);
    m_imageRequestReplies.Clear();
    m_replyEvent.Reset();
}

// Returns false when the wait ends through a stop object or times out, and also when the queue was
// cleared between the wait and the lock. The event stays set while replies remain, so each later
// call takes the next one without blocking.
bool ImageTransferMachine::TakeImageRequestReply(std::uint32_t waitMs, const WaitObjectList& stopObjects)
{
    if (!WaitUnlessAborted(m_replyEvent, stopObjects, waitMs))
        return false;
    Platform::ScopedLock lock(m_replyLock);
    // The oldest reply answers, whichever image it names.
    const auto reply = m_imageRequestReplies.Pop();
    if (m_imageRequestReplies.Empty())
        m_replyEvent.Reset();
    return reply && reply->second == ImageTransfer::kImageRequestAccepted;
}

// The number of replies discarded because kMaxKeptImageRequestReplies were already waiting
// unasked.
std::uint64_t ImageTransferMachine::GetDroppedImageRequestReplies() const
{
    Platform::ScopedLock lock(m_replyLock);
    return m_imageRequestReplies.Dropped();
}

// ---------------------------------------------------------------------------
// The control thread.

void ImageTransferMachine::ServeTransfers(const WaitObjectList& stopObjects)
{
    WaitObjectList waits(stopObjects);
    waits.push_back(&m_stateChanged);
    const auto stopped = [&]
    {
        return !stopObjects.empty() &&
               Platform::WaitForObjects(nullptr, static_cast<std::uint32_t>(stopObjects.size()),
                                        stopObjects.data(), false, 0);
    };
    const auto wait = [&](std::uint32_t timeoutMs)
    {
        Platform::WaitForObjects(nullptr, static_cast<std::uint32_t>(waits.size()), waits.data(), false,
                                 timeoutMs);
    };
    for (;;)
    {
        // Until a transfer begins.
        for (;;)
        {
            if (stopped())
                return;
            if (GetDataState(true) == kDataState_Begin)
                break;
            wait(Platform::kInfinite);
        }
        // The same wait list goes to the pool, so a state change or a stop also ends a blocking
        // wait for a buffer.
        if (!AttachBuffer(waits))
            continue;
        // While its blocks arrive, and no longer than the camera keeps
        // sending them.
        for (;;)
        {
            if (stopped())
                return;
            if (GetDataState(true) != kDataState_Transfer)
                break;
            wait(CheckDeadlines());
        }
        CompleteTransfer();
    }
}

// Reads the id and size under the lock, asks the pool without the lock (the request may block),
// then checks again under the lock. An empty buffer without allocationFailed means the wait was
// cut short, and the caller simply loops. A real allocation failure aborts the transfer if it is
// still the same one in begin. The DataBegin is acknowledged only once a buffer is attached.
bool ImageTransferMachine::AttachBuffer(const WaitObjectList& abortObjects)
{
    std::uint32_t dataId = kNoDataId;
    std::uint64_t request = 0;
    {
        Platform::ScopedLock lock(m_dataLock);
        if (m_state != kDataState_Begin)
            return false;
        dataId = m_record.dataId;
        request = BufferRequest(m_record.maxSize);
    }
    if (request == 0)
        return false; // refused at DataBegin (the limit may have changed since)
    bool allocationFailed = false;
    BufferPtr buffer =
        m_pool.GetBuffer(static_cast<std::uint32_t>(request), &abortObjects, &allocationFailed);
    if (buffer.IsEmpty())
    {
        // The pool's wait was ended by a stop object or a state change, not by lack of memory.
        if (!allocationFailed)
            return false;
        Report report;
        {
            Platform::ScopedLock lock(m_dataLock);
            if (m_state == kDataState_Begin && m_record.dataId == dataId)
            {
                const Universal::UniversalString text(
                    L"%ls no memory for a buffer of %llu MB (data id %u). Aborting transfer.", m_prefix,
                    MiBRoundedUp(request), dataId);
                LogErrorText(L"%ls", text.c_str());
                report.error = Universal::ModuleError(Universal::kError_OutOfMemory, text);
                report.abortId = dataId;
                SetDataState(kDataState_Abort);
            }
        }
        Tell(report);
        return false;
    }

    Platform::ScopedLock lock(m_dataLock);
    // A DataAbort and a new DataBegin may have come while the pool was asked:
    // the buffer serves only the transfer it was sized for.
    if (m_state != kDataState_Begin || m_record.dataId != dataId || buffer.GetSize() < m_record.maxSize)
        return false;
    m_record.buffer = std::move(buffer);
    SetDataState(kDataState_Transfer);
    m_record.startTime = Platform::GetTickCountMs();
    m_record.lastActivity = m_record.startTime;
    m_replies.SendDataBeginAck(m_record.dataId);
    return true;
}

// Returns the milliseconds until the next deadline. Inactivity is checked first. An end waiting
// with no block in flight also has its own shorter wait. Because both deadlines are checked before
// the else branch, neither subtraction there can go below zero. Example: inactivityMs 5000,
// endWaitMs 2000, quiet 1500 with such an end pending gives min(3500, 500) = 500.
std::uint32_t ImageTransferMachine::CheckDeadlines()
{
    Report report;
    std::uint32_t due = Platform::kInfinite;
    {
        Platform::ScopedLock lock(m_dataLock);
        if (m_state != kDataState_Transfer)
            return Platform::kInfinite;
        const std::uint64_t quiet = Platform::GetTickCountMs() - m_record.lastActivity;
        if (quiet >= m_timings.inactivityMs)
        {
            const Universal::UniversalString text(
                L"%ls data transfer (id=%u) got no message for %u ms. Aborting transfer.", m_prefix,
                m_record.dataId, m_timings.inactivityMs);
            LogErrorText(L"%ls", text.c_str());
            report.error = Universal::ModuleError(Universal::kError_Timeout, text);
            report.abortId = m_record.dataId;
            SetDataState(kDataState_Abort);
        }
        else if (m_record.endPending && m_record.blocksInFlight == 0 && quiet >= m_timings.endWaitMs)
        {
            // Judging an expired end either accepts the image or refuses it: a waiting end is
            // never left open past endWaitMs.
            report = JudgeEnd(true);
        }
        else
        {
            due = static_cast<std::uint32_t>(m_timings.inactivityMs - quiet);
            if (m_record.endPending && m_record.blocksInFlight == 0)
                due = std::min(due, static_cast<std::uint32_t>(m_timings.endWaitMs - quiet));
        }
    }
    Tell(report);
    return due;
}

// m_statusLock is taken inside m_dataLock here, so the lock order is data, then status. The
// package takes its own share of the buffer before ResetRecord releases the record's handle. The
// image moves from the camera's pending count to the local one, and the local count drops again in
// CountDelivered.
bool ImageTransferMachine::CompleteTransfer()
{
    Platform::ScopedLock lock(m_dataLock);
    // No block is in flight in state end (it is entered only when none is):
    // nothing writes into the buffer once it is handed over.
    if (m_state != kDataState_End || m_record.blocksInFlight != 0 || m_completionsHeld)
        return false;

    ImageReceivePackage package(m_pool);
    package.imageId = m_record.dataId;
    package.size = m_record.receivedSize;
    package.buffer = m_record.buffer;
    package.fileName = m_record.fileName;
    {
        Platform::ScopedLock status(m_statusLock);
        ++m_localPendingCount;
        if (m_cameraPendingCount > 0)
            --m_cameraPendingCount;
        m_statusChanged.Set();
    }
    // Measured from the buffer's attachment to the accepted end, truncated to 32 bits.
    m_transferTimeMs.store(static_cast<std::uint32_t>(m_record.endTime - m_record.startTime));
    // The DataEndAck is queued before the image can reach the receiver, so
    // that whatever the application sends in answer to the image goes out
    // behind it (a transfer stopped right after its image was delivered is
    // not sent again).
    const std::uint32_t dataId = m_record.dataId;
    m_replies.SendDataEndAck(dataId);
    m_queue.Push(package);
    LogInfo(L"\n\n%ls transfer time: total = %0.3f raw = %0.3f image = %0.3f seconds\n", m_prefix,
            Seconds(m_record.startTime, m_record.endTime),
            Seconds(m_record.rawStartTime, m_record.rawEndTime),
            Seconds(m_record.rawStartTime, m_record.endTime));

    // The task goes to the delivery thread as finished, behind any it has not
    // served yet (its thread may be in the application's receiver meanwhile).
    if (m_record.task)
        m_finishedTasks.push_back(std::move(m_record.task));
    m_doneEvent.Set();

    SetDataState(kDataState_Idle);
    ResetRecord();
    return true;
}

// ---------------------------------------------------------------------------
// Progress: the delivery thread.

void ImageTransferMachine::ServeBegin()
{
    m_beginEvent.Reset();
    std::vector<std::shared_ptr<ProgressTask>> tasks;
    {
        Platform::ScopedLock lock(m_dataLock);
        // A transfer that ended while this thread was busy (in the receiver)
        // starts here too, before its image is delivered.
        tasks = m_finishedTasks;
        if (m_record.task)
            tasks.push_back(m_record.task);
    }
    for (const auto& task : tasks)
    {
        if (!task->IsRunning() && !task->IsCompleted())
            task->Start();
    }
}

// Reads the estimated total and the accumulated bytes under the lock, then updates the task
// outside it. The total changes when a long block replaced it. One hundredth of the total goes as
// UpdatePosition's second argument, so a 1,000,000-byte total passes 10,000.
void ImageTransferMachine::ServeBlockRead()
{
    m_blockReadEvent.Reset();
    std::shared_ptr<ProgressTask> task;
    std::uint64_t total = 0;
    std::uint32_t piece = 0;
    {
        Platform::ScopedLock lock(m_dataLock);
        task = m_record.task;
        total = m_record.progressTotal;
        // Every piece read since the last serve: on a busy machine one wake-up
        // may stand for several.
        piece = m_unservedPieceBytes;
        m_unservedPieceBytes = 0;
    }
    if (!task)
        return;
    if (task->GetTotal() != total)
        task->SetTotal(total);
    task->UpdatePosition(task->GetPosition() + piece, task->GetTotal() / 100);
}

// Swaps the finished list out under the lock, so tasks finished meanwhile wait for the next wake.
// Each task is started if needed, stopped as completed and detached. Retired tasks are dropped
// afterwards.
void ImageTransferMachine::ServeDone()
{
    m_doneEvent.Reset();
    std::vector<std::shared_ptr<ProgressTask>> finished;
    {
        Platform::ScopedLock lock(m_dataLock);
        finished.swap(m_finishedTasks);
    }
    for (auto& task : finished)
    {
        // A transfer that ended before its begin was served still reports
        // its start and its completion.
        if (!task->IsRunning())
            task->Start();
        task->Stop(true);
        task->SetProvider(nullptr);
    }
    DropRetiredTasks();
}

// The list is taken under the lock, and the tasks are detached outside it.
void ImageTransferMachine::DropRetiredTasks()
{
    std::vector<std::shared_ptr<ProgressTask>> retired;
    {
        Platform::ScopedLock lock(m_dataLock);
        retired.swap(m_retired);
    }
    // Detached first: a task that ends otherwise than completed goes quietly.
    for (auto& task : retired)
        task->SetProvider(nullptr);
}

// ---------------------------------------------------------------------------
// Handlers.

bool ImageTransferMachine::HandleMessage(const CommonMessageHeader& header, MessageSource& source)
{
    if (const std::optional<bool> routed =
            RouteDataTransferMessage<DataAcks::kRefused>(*this, header, source))
        return *routed;
    switch (header.messageClass)
    {
    case kMessageClass_ImageTransfer:
        if (IsLiveView())
            break;
        if (header.messageType == ImageTransfer::kImageTransferMessage_ImageRequestReply)
            return HandleImageRequestReply(header, source);
        if (header.messageType == ImageTransfer::kImageTransferMessage_Status)
            return HandleStatus(header, source);
        break;
    default:
        break;
    }
    return HandleUnknownMessage(header, source);
}

// Reads the fixed part, then skips whatever the declared size holds beyond it. The subtraction is
// done in 64 bits.
template <typename Message>
bool ImageTransferMachine::ReadWhole(MessageSource& source, const CommonMessageHeader& header,
                                     Message& message)
{
    return ReadMessageFixedPart(source, header, message) == 0 &&
           source.Skip(std::uint64_t{header.messageSize} - header.messageHeaderSize) == 0;
}

// Returns true, meaning handled, only while a transfer is active and the id is not the record's.
// When idle, any id passes on to the state checks. The stranger gets an error and an abort. Live
// view also aborts its own transfer.
bool ImageTransferMachine::RefuseUnknownId(const wchar_t* what, std::uint32_t dataId,
                                           const CommonMessageHeader& header)
{
    if (m_state == kDataState_Idle || dataId == m_record.dataId)
        return false;
    LogErrorText(L"%ls %ls msg received with unknown data id = %u.", m_prefix, what, dataId);
    m_replies.SendDataError(dataId, kDataError_UnknownDataId, header);
    m_replies.SendDataAbort(dataId);
    if (IsLiveView())
        AbortTransfer();
    return true;
}

void ImageTransferMachine::RefuseWrongState(const wchar_t* what, std::uint32_t dataId,
                                            const CommonMessageHeader& header)
{
    LogErrorText(L"%ls %ls msg received in the wrong state.", m_prefix, what);
    m_replies.SendDataError(dataId, kDataError_WrongState, header);
    AbortTransfer();
}

// The name's length is checked against the bytes left before it is read, and any trailing bytes
// are skipped. The transfer is begun under the lock and the report is told after the lock is
// released.
bool ImageTransferMachine::HandleDataBegin(const CommonMessageHeader& header, MessageSource& source)
{
    DataBeginMessage message = MakeDefaultDataBegin(m_replies.GetSecondVersion());
    if (ReadMessageFixedPart(source, header, message) != 0)
        return false;
    std::uint64_t left = std::uint64_t{header.messageSize} - header.messageHeaderSize;
    CheckVariableLength(message.nameLength, left, Text(L" data begin message.").c_str(),
                        L"detailStringSize (%u) is too large.");
    std::string name;
    if (ReadMessageText(source, message.nameLength, name) != 0)
        return false;
    left -= message.nameLength;
    if (source.Skip(left) != 0)
        return false;

    LogInfo(L"%ls data begin msg (id=%u, maxSize=%llu (%llu MB))", m_prefix, message.dataId,
            static_cast<unsigned long long>(message.maxDataSize), MiBRoundedUp(message.maxDataSize));

    Report report;
    {
        Platform::ScopedLock lock(m_dataLock);
        report = BeginTransfer(header, message, std::move(name));
    }
    Tell(report);
    return true;
}

// A new begin is refused while a transfer is in begin, transfer or end. Live view then also aborts
// the current frame. A still image keeps its transfer unless the ids match. A pending abort is
// cancelled and the record reset. An oversized or disallowed transfer goes straight to abort,
// keeping its id so its blocks are read away. A still image then gets a fresh progress task, and
// the move to begin wakes the control thread.
ImageTransferMachine::Report ImageTransferMachine::BeginTransfer(const CommonMessageHeader& header,
                                                                 const DataBeginMessage& message,
                                                                 std::string name)
{
    if (m_state == kDataState_Begin || m_state == kDataState_Transfer || m_state == kDataState_End)
    {
        LogErrorText(L"%ls data begin msg received in the wrong state.", m_prefix);
        m_replies.SendDataError(message.dataId, kDataError_WrongState, header);
        if (IsLiveView())
        {
            if (message.dataId != m_record.dataId)
                m_replies.SendDataAbort(message.dataId);
            AbortTransfer();
        }
        else if (message.dataId != m_record.dataId)
        {
            m_replies.SendDataAbort(message.dataId);
        }
        else
        {
            LogErrorText(L"%ls data begin msg with same data id as ongoing transfer.", m_prefix);
            AbortTransfer();
        }
        return {};
    }
    if (m_state == kDataState_Abort)
    {
        LogWarning(L"%ls data begin msg received in abort state. Canceling abort state.", m_prefix);
        SetDataState(kDataState_Idle);
        ResetRecord();
    }
    m_record.dataId = message.dataId;
    m_record.maxSize = static_cast<std::uint32_t>(message.maxDataSize);
    m_record.fileName = std::move(name);

    // A size no pool buffer may hold is refused here, once, rather than asked
    // of the pool again and again; so is one above the buffer limit, which
    // the application is told of.
    if (message.maxDataSize > 0xFFFFFFFFu || BufferRequest(message.maxDataSize) == 0)
    {
        LogErrorText(L"%ls data begin msg maximum image size is too large.", m_prefix);
        SetDataState(kDataState_Abort);
        Report report;
        report.error = Universal::ModuleError(
            Universal::kError_LimitExceeded,
            Universal::UniversalString(
                L"%ls data begin msg (id=%u) announced %llu bytes, above the buffer limit of %llu bytes.",
                m_prefix, message.dataId, static_cast<unsigned long long>(message.maxDataSize),
                static_cast<unsigned long long>(m_bufferLimit.load())));
        report.abortId = message.dataId;
        return report;
    }
    if (!IsTransferEnabledWish())
    {
        LogWarning(L"%ls data begin msg received when transfer disabled. Aborting transfer.", m_prefix);
        SetDataState(kDataState_Abort);
        m_replies.SendDataAbort(message.dataId);
        return {};
    }

    if (IsLiveView())
    {
        SetDataState(kDataState_Begin);
        return {};
    }
    // The task starts with the announced size as its total. Any leftover task is retired, not
    // dropped.
    auto task = std::make_shared<ProgressTask>(kTaskType, &m_taskOwner);
    task->SetProvider(&m_transferProvider);
    task->SetName(L"Image transfer");
    task->SetDescription(CameraText(m_record.fileName).c_str());
    task->SetTotal(m_record.maxSize);
    task->SetPosition(0);
    RetireTask(m_record.task);
    m_record.task = std::move(task);
    m_record.progressTotal = m_record.maxSize;
    m_beginEvent.Set();
    SetDataState(kDataState_Begin);
    return {};
}

// In three steps. Under the lock, the block takes its offset, counts as in flight, and gets its
// own buffer handle and the transfer serial. Without the lock, its bytes are read straight into
// the buffer in pieces, each piece counted for progress. Finally land, run by a destructor on
// every exit path, records the result under the lock.
bool ImageTransferMachine::HandleDataBlock(const CommonMessageHeader& header, MessageSource& source)
{
    DataBlockMessage message = MakeDefaultDataBlock(m_replies.GetSecondVersion());
    if (ReadMessageFixedPart(source, header, message) != 0)
        return false;
    std::uint64_t left = std::uint64_t{header.messageSize} - header.messageHeaderSize;

    BufferPtr buffer(m_pool); // the handler's own handle while it reads
    std::uint32_t writeOffset = 0;
    std::uint64_t serial = 0;
    {
        Platform::ScopedLock lock(m_dataLock);
        // Refused already, with an error and an abort; the block's bytes are skipped at the end.
        if (RefuseUnknownId(L"data block", message.dataId, header))
        {
        }
        else if (m_state != kDataState_Transfer && m_state != kDataState_Abort)
        {
            RefuseWrongState(L"data block", message.dataId, header);
        }
        else if (message.blockSize != 0)
        {
            // An aborted transfer has no buffer: its blocks are only read away.
            const std::uint64_t limit =
                m_state == kDataState_Abort
                    ? m_record.maxSize
                    : std::min<std::uint64_t>(m_record.maxSize, m_record.buffer.GetSize());
            if (!CheckDataBlockFits(message, left, m_record.position, limit, m_prefix,
                                    Text(L" data block message.").c_str()))
            {
                m_replies.SendDataError(message.dataId, kDataError_BlockBeyondSize, header);
                AbortTransfer();
            }
            else if (m_state == kDataState_Transfer)
            {
                // Raw timing starts at the first block of at least 0x20000 bytes and ends at the
                // landing of the last such block before a shorter one. With blocks of 0x20000,
                // 0x20000 and 0x800 bytes, rawEndTime is the second block's landing.
                if (message.blockSize >= kRawTimingBlockSize && m_record.rawStartTime == 0)
                {
                    m_record.rawStartTime = Platform::GetTickCountMs();
                    m_record.rawTiming = true;
                }
                // The sum is truncated to 32 bits. ServeBlockRead passes the new total on to the
                // task.
                if (message.blockSize > kLongBlockSize && m_record.task)
                    m_record.progressTotal =
                        static_cast<std::uint32_t>(m_remainderEstimate + message.blockSize);
                buffer = m_record.buffer;
                // The block takes its place now: one behind it (on either
                // sub-channel) goes after it, and until its bytes are in,
                // neither a DataEnd nor the hand-over of the image may judge
                // the transfer.
                writeOffset = m_record.position;
                m_record.position = writeOffset + message.blockSize;
                ++m_record.blocksInFlight;
                m_record.lastActivity = Platform::GetTickCountMs();
                serial = m_transferSerial;
            }
        }
    }

    // The buffer was taken only for a running transfer and a nonzero block that fits. Every other
    // block is skipped whole at the end.
    if (!buffer.IsEmpty())
    {
        bool read = false;
        // However the read ends, the block leaves the count of its transfer.
        // A block whose bytes did not all come (a short read, a time-out, a
        // reset) leaves a hole in the image: the transfer ends aborted, and
        // is never judged complete whatever else arrived.
        const auto land = [&]
        {
            const std::uint64_t readTime = Platform::GetTickCountMs();
            Report report;
            {
                Platform::ScopedLock lock(m_dataLock);
                if (serial != m_transferSerial)
                    return; // the transfer is gone
                --m_record.blocksInFlight;
                if (!read)
                {
                    report = FailBlock(writeOffset, message.blockSize);
                }
                else if (m_state == kDataState_Transfer &&
                         !m_record.coverage.Add(writeOffset, std::uint64_t{writeOffset} + message.blockSize))
                {
                    report = FailScattered();
                }
                else if (m_state == kDataState_Transfer)
                {
                    m_record.receivedSize = static_cast<std::uint32_t>(m_record.coverage.End());
                    m_record.lastActivity = readTime;
                    if (m_record.rawTiming)
                    {
                        if (message.blockSize < kRawTimingBlockSize)
                            m_record.rawTiming = false;
                        else
                            m_record.rawEndTime = readTime;
                    }
                    report = JudgeEnd(false);
                    // A DataEnd still waiting for bytes now waits with no block
                    // in flight: its deadline is the control thread's to take up.
                    if (m_record.endPending && m_record.blocksInFlight == 0)
                        m_stateChanged.Set();
                }
            }
            Tell(report);
        };
        // Its destructor runs land on every return that follows. The early return after a failed
        // read lands with read still false, so the block fails. read is set true just before the
        // normal return, so the destructor sees it.
        struct Landing
        {
            const decltype(land)& run;
            ~Landing() { run(); }
        } landing{land};

        std::uint32_t done = 0;
        while (done < message.blockSize)
        {
            // Each read is at most kPieceSize bytes. A block of 2.5 pieces takes three reads, the
            // last one a half piece.
            const std::uint32_t piece = std::min(message.blockSize - done, kPieceSize);
            if (source.Read(std::span<std::uint8_t>(buffer.GetData() + writeOffset + done, piece)) != 0)
                return false;
            done += piece;
            {
                Platform::ScopedLock lock(m_dataLock);
                // A transfer reset during the read must not receive this block's progress. The
                // bytes still go into the old buffer through the handler's own handle.
                if (serial == m_transferSerial)
                {
                    m_unservedPieceBytes += piece;
                    // Refreshing activity per piece keeps one long block from tripping the
                    // inactivity deadline.
                    m_record.lastActivity = Platform::GetTickCountMs();
                }
            }
            m_blockReadEvent.Set();
        }
        // The block lands once its whole message came, what follows its
        // bytes included: a message cut short fails its block too.
        left -= message.blockSize;
        if (source.Skip(left) != 0)
            return false;
        read = true;
        return true;
    }
    return source.Skip(left) == 0;
}

// The remainder estimate is adjusted in 32-bit arithmetic before the id is checked, whenever a
// task exists. In transfer, an announced size above maxSize is refused at once. Otherwise the end
// is judged now or left pending. In abort, the DataAbort is repeated for the record's id.
bool ImageTransferMachine::HandleDataEnd(const CommonMessageHeader& header, MessageSource& source)
{
    DataEndMessage message = MakeDefaultDataEnd(m_replies.GetSecondVersion());
    if (!ReadWhole(source, header, message))
        return false;
    LogInfo(L"%ls data end msg (id=%u, endSize=%llu (%llu MB))", m_prefix, message.dataId,
            static_cast<unsigned long long>(message.totalSize), MiBRoundedUp(message.totalSize));

    Report report;
    {
        Platform::ScopedLock lock(m_dataLock);
        if (m_record.task)
            m_remainderEstimate += static_cast<std::uint32_t>(message.totalSize) -
                                   static_cast<std::uint32_t>(m_record.progressTotal);
        if (RefuseUnknownId(L"data end", message.dataId, header))
            return true;
        if (m_state == kDataState_Transfer)
        {
            // Judged once no block is in flight, by what the blocks wrote: one
            // with bytes still missing waits for them (they may come on the
            // other sub-channel, or after a seek back); one below what was
            // written, or beyond the announced size, is refused at once.
            m_record.lastActivity = Platform::GetTickCountMs();
            m_record.endPending = true;
            m_record.endSize = message.totalSize;
            m_record.endHeader = header;
            report = message.totalSize > m_record.maxSize ? RefuseEnd() : JudgeEnd(false);
            // A wait still pending has a deadline: the control thread takes it up.
            if (m_record.endPending)
                m_stateChanged.Set();
        }
        else if (m_state == kDataState_Abort)
        {
            m_replies.SendDataAbort(m_record.dataId);
        }
        else
        {
            LogErrorText(L"%ls data end msg received in the wrong state.", m_prefix);
            m_replies.SendDataError(message.dataId, kDataError_WrongState, header);
            AbortTransfer();
        }
    }
    Tell(report);
    return true;
}

// Ignored when idle, and on live view when already aborted. An unknown id is only logged, with an
// error sent back on ch4 alone. A still image returns straight to idle; the reset bumps the
// serial, so blocks still in flight are dropped.
bool ImageTransferMachine::HandleDataAbort(const CommonMessageHeader& header, MessageSource& source)
{
    DataIdMessage message =
        MakeDefaultDataIdMessage(m_replies.GetSecondVersion(), kDataTransferMessage_DataAbort);
    if (!ReadWhole(source, header, message))
        return false;
    LogInfo(L"%ls data abort msg (id=%u)", m_prefix, message.dataId);

    Platform::ScopedLock lock(m_dataLock);
    if (m_state == kDataState_Idle)
        return true;
    if (IsLiveView() && m_state == kDataState_Abort)
        return true;
    if (message.dataId != m_record.dataId)
    {
        LogErrorText(L"%ls data abort msg received with unknown data id = %u.", m_prefix, message.dataId);
        if (!IsLiveView())
            m_replies.SendDataError(message.dataId, kDataError_UnknownDataId, header);
        return true;
    }
    if (IsLiveView())
    {
        // The frame stays aborted until the camera begins the next one.
        SetDataState(kDataState_Abort);
        return true;
    }
    SetDataState(kDataState_Idle);
    ResetRecord();
    return true;
}

// A seek may land anywhere from 0 up to maxSize inclusive. Beyond that the camera gets an error
// and the transfer is aborted. States other than transfer and abort refuse the seek as wrong.
bool ImageTransferMachine::HandleDataSeek(const CommonMessageHeader& header, MessageSource& source)
{
    DataSeekMessage message = MakeDefaultDataSeek(m_replies.GetSecondVersion());
    if (!ReadWhole(source, header, message))
        return false;
    LogInfo(L"%ls data seek msg (id=%u, offset=%u)", m_prefix, message.dataId,
            static_cast<unsigned>(message.offset));

    Platform::ScopedLock lock(m_dataLock);
    if (RefuseUnknownId(L"data seek", message.dataId, header))
        return true;
    if (m_state == kDataState_Transfer || m_state == kDataState_Abort)
    {
        if (message.offset <= m_record.maxSize)
        {
            // Where the camera sends from next: back over what came (a
            // re-send) or forward past bytes it has yet to send, which the
            // coverage record keeps missing until a block writes them. Blocks
            // in flight keep the places they took.
            m_record.position = static_cast<std::uint32_t>(message.offset);
            m_record.lastActivity = Platform::GetTickCountMs();
        }
        else
        {
            LogErrorText(L"%ls data seek msg offset is out of range.", m_prefix);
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

// The error's text is checked against the bytes left, read, and the remainder skipped, before
// anything is logged. Only an error naming the current transfer aborts it; any other id is only
// logged, and nothing happens when idle.
bool ImageTransferMachine::HandleDataError(const CommonMessageHeader& header, MessageSource& source)
{
    DataErrorMessage message = MakeDefaultDataError(m_replies.GetFirstVersion());
    if (ReadMessageFixedPart(source, header, message) != 0)
        return false;
    const std::uint64_t left = std::uint64_t{header.messageSize} - header.messageHeaderSize;
    CheckVariableLength(message.errorStringSize, left, Text(L" data error message.").c_str(),
                        L"errorStringSize (%u) is too large.");
    std::string text;
    if (ReadMessageText(source, message.errorStringSize, text) != 0 ||
        source.Skip(left - message.errorStringSize) != 0)
        return false;

    LogErrorText(L"%ls data error: errorId = 0x%08x dataId = %u", m_prefix, message.errorId, message.dataId);
    LogErrorText(L"%ls data error: source class = %u type = 0x%02X", m_prefix, unsigned{message.sourceClass},
                 unsigned{message.sourceType});
    if (!text.empty())
        LogErrorText(L"%ls data error: string = \"%ls\"", m_prefix, CameraText(text).c_str());

    Platform::ScopedLock lock(m_dataLock);
    if (m_state == kDataState_Idle)
        return true;
    if (message.dataId != m_record.dataId)
        LogErrorText(L"%ls data error msg received with unknown data id = %u.", m_prefix, message.dataId);
    else
        AbortTransfer();
    return true;
}

// Only logs: a common error leaves the transfer state untouched.
bool ImageTransferMachine::HandleCommonError(const CommonMessageHeader& header, MessageSource& source)
{
    ReceivedCommonError error;
    if (ReadCommonErrorMessage(header, source, m_replies.GetFirstVersion(),
                               Text(L" common error message.").c_str(), error) != 0)
        return false;
    LogErrorText(L"%ls error: errorId = 0x%08x", m_prefix, error.message.errorId);
    LogErrorText(L"%ls error: source class = %u type = 0x%02X", m_prefix, unsigned{error.message.sourceClass},
                 unsigned{error.message.sourceType});
    if (!error.text.empty())
        LogErrorText(L"%ls error: string = \"%ls\"", m_prefix, CameraText(error.text).c_str());
    return true;
}

// Stored as an id and status pair. The event is set only when the reply was kept, not when the
// full queue dropped it.
bool ImageTransferMachine::HandleImageRequestReply(const CommonMessageHeader& header, MessageSource& source)
{
    ImageTransfer::ImageRequestReplyMessage message =
        ImageTransfer::MakeDefaultImageRequestReply(m_replies.GetFirstVersion());
    if (!ReadWhole(source, header, message))
        return false;
    LogInfo(L"%ls image request reply msg (imageId=%u, requestStatus=%u)", m_prefix, message.imageId,
            message.requestStatus);
    Platform::ScopedLock lock(m_replyLock);
    if (m_imageRequestReplies.Push({message.imageId, message.requestStatus}))
        m_replyEvent.Set();
    return true;
}

// Replaces the camera's status wholesale, signalling only when some value differs.
bool ImageTransferMachine::HandleStatus(const CommonMessageHeader& header, MessageSource& source)
{
    ImageTransfer::StatusMessage message = ImageTransfer::MakeDefaultStatus(m_replies.GetFirstVersion());
    if (!ReadWhole(source, header, message))
        return false;
    LogInfo(L"%ls status msg (pending=%u, enabled=%u, storage=%u MB)", m_prefix, message.pendingCount,
            unsigned{message.enabled}, message.storageSize);
    Platform::ScopedLock lock(m_statusLock);
    const bool enabled = message.enabled != 0;
    const bool changed = enabled != m_cameraTransferEnabled || message.storageSize != m_cameraStorageSize ||
                         message.pendingCount != m_cameraPendingCount;
    m_cameraTransferEnabled = enabled;
    m_cameraStorageSize = message.storageSize;
    m_cameraPendingCount = message.pendingCount;
    if (changed)
        m_statusChanged.Set();
    return true;
}

// Live view answers nothing. The rest of the message is skipped either way.
bool ImageTransferMachine::HandleUnknownMessage(const CommonMessageHeader& header, MessageSource& source)
{
    LogErrorText(L"%ls Received unknown message: class = %u type = 0x%02X", m_prefix,
                 unsigned{header.messageClass}, unsigned{header.messageType});
    if (!IsLiveView())
        m_replies.SendCommonError(kCommonError_UnknownMessage, header);
    return source.Skip(std::uint64_t{header.messageSize} - kCommonMessageHeaderSize) == 0;
}

} // namespace Q7::KPX
