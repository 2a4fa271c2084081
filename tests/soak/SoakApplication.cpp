/*
 * Plays a randomised camera application against the library for a soak run, so that each call's
 * duration and each delivered object can be judged. Draw builds a Plan from one generator. Open
 * opens the camera, records which properties read and which may be set, and registers a collecting
 * listener and a waiting one, plus any filters the plan's close needs. Run starts four threads
 * that call Operation until the plan's time runs out or the SDK is closed. Close,
 * CloseSdkIfPlanned, StopCollecting and JoinThreads then wind it down. The threads share m_mutex
 * and m_threadsChanged for m_threadsDone, m_sdkClosed, m_closeBegan and m_deliveredImages.
 */
#include "SoakApplication.h"

#include "CallbackTestSupport.h"
#include "SdkLog.h"

#include <TavrinCpp/Errors.h>
#include <TavrinCpp/EventTypes.h>
#include <TavrinCpp/NotificationEvent.h>
#include <TavrinCpp/TavrinC.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Soak
{

namespace C = Q7::TavrinC;
using Q7::Tavrin::ErrorCode;
using Q7::Tavrin::EventType;
using Q7::Tavrin::INotificationEvent;
using Q7::Tavrin::Success;
using Event = std::shared_ptr<const INotificationEvent>;

namespace
{

// What the library documents (or the camera's own limits bound) for a call.
constexpr milliseconds kCacheRead{500};      // answered from what the library holds
// Queued for the camera or answered by it: a request may wait for its
// channel to open again (up to 3 s) and for room to queue it.
constexpr milliseconds kToCamera{5000};
// Each of these three bounds adds 1000 ms of margin to the figure it is built from.
constexpr milliseconds kImageList{3000 + 1000}; // "blocks up to 3 s"
constexpr milliseconds kCapabilities{500 + 1000};
constexpr milliseconds kCameraList{1000 + 1000};
// A download waits up to 5 s for the camera's answer, 5 s for its DataBegin
// and 5 s for its last message to go out; an upload as long.
constexpr milliseconds kTransfer{20000};
// Bounds the whole of Open's opening call, whichever API the plan uses.
constexpr milliseconds kOpen{10000};
// Answers that a close or a property call may give once the camera or the SDK is gone:
// CloseInCallback and CheckProperty let both pass, and Collect stops on the second.
constexpr int kNotOpen = -10;
constexpr int kSdkNotOpen = -3;

// Linux keeps at most 15 characters of a thread's name (16 bytes with the terminator), and longer
// names make the call fail, so the name is cut first.
void Name(const std::string& name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector rather
// than an error.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------- the printers

// Four printers, each retired once replaced, and lines of the soak's own,
// numbered as they are logged between replacements. A call of a replaced
// printer with a line logged after its replacement returned is a fault. One
// that merely enters it late is not told apart from outside: the log's
// thread chose it before the replacement returned and was preempted in the
// few instructions before the call (the headers count it among the calls
// already running, which may finish).
std::atomic<long> g_soakLine{0};
// -1 marks a printer that is installed or not yet retired; otherwise the value is the highest soak
// line number logged when it was replaced.
std::array<std::atomic<long>, 4> g_retiredAfter{-1, -1, -1, -1}; // the last line logged at the retirement
// Set by each Application's constructor; while null, the printers check nothing.
IntegrityChecker* g_printerIntegrity = nullptr;
// Used with sizeof minus one so the terminating NUL is not part of the compared prefix.
constexpr char kSoakLine[] = "soak line ";

template <int N>
void Printer(int, const char*, va_list args)
{
    // A printer that is still current may see any line, so only retired printers go on to the
    // check.
    const long after = g_retiredAfter[N].load();
    if (after < 0 || g_printerIntegrity == nullptr)
        return;
    va_list copy;
    // Reading through a copy leaves the caller's va_list untouched, so the arguments can still be
    // used after this.
    va_copy(copy, args);
    const char* text = va_arg(copy, const char*); // the printer's format is "%s"
    va_end(copy);
    if (text != nullptr && std::strncmp(text, kSoakLine, sizeof kSoakLine - 1) == 0 &&
        std::strtol(text + sizeof kSoakLine - 1, nullptr, 10) > after)
        g_printerIntegrity->Wrong("the SDK log's printer " + std::to_string(N) +
                                  " was called with a line logged after its replacement returned");
}
// Indexed by the same N as g_retiredAfter; Operation's case 18 installs them in turn.
constexpr C::MessagePrinter kPrinters[] = {&Printer<0>, &Printer<1>, &Printer<2>, &Printer<3>};

// ---------------------------------------------------------------- filters

// The application's lock, which some filters' destructors take (recursive:
// a filter released on the thread that holds it goes at once).
std::recursive_mutex g_appLock;

// What a filter's captured state does when the filter goes: takes the
// application's lock, as an application's cleanup would.
struct LockOnRelease
{
    // Each live-view filter holds its own instance through a shared_ptr, so this runs when the
    // last copy of that filter goes. It blocks while another thread holds g_appLock.
    ~LockOnRelease() { std::lock_guard lock(g_appLock); }
};

// Gives the text Describe prints for each way of closing; "?" comes back only for a value outside
// the enumeration.
const char* CloseName(Application::CloseBy by)
{
    switch (by)
    {
    case Application::CloseBy::AppThread:
        return "CloseCamera on the application's thread";
    case Application::CloseBy::AppThreadHoldingLock:
        return "CloseCamera holding the lock that its four slow filters' destructors take";
    case Application::CloseBy::Filter:
        return "CloseCamera in a filter midway";
    case Application::CloseBy::Progress:
        return "CloseCamera in an upload's progress report midway";
    case Application::CloseBy::ProgressThenCloseSdk:
        return "CloseCamera then CloseSdk in an upload's progress report midway";
    case Application::CloseBy::Destructor:
        return "the Camera destructor";
    case Application::CloseBy::CloseSdk:
        return "CloseSdk at the end";
    }
    return "?";
}

} // namespace

// ---------------------------------------------------------------- the plan

std::string Application::Plan::Describe() const
{
    std::ostringstream text;
    text << duration.count() << " ms, close: " << CloseName(closeBy);
    // closeAfter only matters for the closes made from inside a callback, so only those print it.
    if (closeBy == CloseBy::Filter || closeBy == CloseBy::Progress || closeBy == CloseBy::ProgressThenCloseSdk)
        text << " after " << closeAfter.count() << " ms";
    // A feature that is off adds nothing. strictProperties works the other way: it is noted only
    // when it is off.
    text << (receivesImages ? ", receives images" : "") << (liveView ? ", live view" : "")
         << (fifoRace ? ", a download whose path becomes a fifo" : "")
         << (printerSwaps ? ", printer replaced again and again" : "")
         << (refusals ? ", downloads into a missing folder" : "")
         << (finalBurst == Burst::Captures ? ", 1000 captures right before the close"
             : finalBurst == Burst::Sets  ? ", 1000 sets right before the close"
                                          : "")
         << (strictProperties ? "" : ", property answers not judged");
    return text.str();
}

Application::Plan Application::Draw(std::mt19937_64& random, const std::vector<Q7::Sim::SimImage>& images,
                                    bool probes)
{
    Plan plan;
    // Taken first so each application thread can seed its own generator from it (seed plus thread
    // index), and a run can be replayed from this value.
    plan.seed = random();
    // Yields a value in [0, n).
    const auto draw = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    // AppThread is listed twice, so it is drawn with chance 2 in 8 and each other close with 1 in
    // 8.
    static constexpr CloseBy kCloses[] = {CloseBy::AppThread, CloseBy::AppThread, CloseBy::AppThreadHoldingLock,
                                          CloseBy::Filter, CloseBy::Progress, CloseBy::ProgressThenCloseSdk,
                                          CloseBy::Destructor, CloseBy::CloseSdk};
    plan.closeBy = kCloses[draw(std::size(kCloses))];
    // 2500 ms plus up to half of a draw below 2500, scaled by SanitizerScale(). Example: a scale
    // of 2 and a draw of 1000 give 2500 + 1000·2/2 = 3500 ms.
    plan.duration = milliseconds(static_cast<long>(2500 + draw(2500) * SanitizerScale() / 2));
    // Falls in [500, duration). duration is at least 2500, so the argument to draw is never zero.
    plan.closeAfter = milliseconds(500 + draw(static_cast<unsigned>(plan.duration.count() - 500)));
    plan.receivesImages = draw(5) != 0;
    // Live view is on in 2 of 3 plans, and always for AppThreadHoldingLock, because that close's
    // four slow filters only match live-view frames.
    plan.liveView = draw(3) != 0 || plan.closeBy == CloseBy::AppThreadHoldingLock;
    plan.fifoRace = draw(8) == 0;
    plan.printerSwaps = draw(4) == 0;
    plan.refusals = draw(4) == 0;
    // None is listed twice, so half the plans end without a burst.
    static constexpr Plan::Burst kBursts[] = {Plan::Burst::None, Plan::Burst::None, Plan::Burst::Captures,
                                              Plan::Burst::Sets};
    plan.finalBurst = kBursts[draw(std::size(kBursts))];
    // The draws above are made even when probes are off, so the generator's sequence, and every
    // later draw, is the same either way.
    if (!probes)
    {
        plan.closeBy = CloseBy::AppThread;
        plan.fifoRace = plan.printerSwaps = plan.refusals = false;
    }
    // Operation picks its image ids from this list, and falls back to id 1 when it is empty.
    for (const Q7::Sim::SimImage& image : images)
        plan.imageIds.push_back(image.id);
    return plan;
}

// ---------------------------------------------------------------- life

Application::Application(Plan plan, IntegrityChecker& integrity, TimeChecker& time)
    : m_plan(std::move(plan)), m_integrity(integrity), m_time(time)
{
    // mkdtemp replaces the X's in place. If it fails, m_folder stays empty and RemoveFiles skips
    // the removal.
    char pattern[] = "/tmp/tavrin-soak-XXXXXX";
    if (::mkdtemp(pattern) != nullptr)
        m_folder = pattern;
    // A single global target: the printers report to the most recently constructed Application.
    g_printerIntegrity = &integrity;
}

Application::~Application()
{
    // Anything the application wrote, fifos included, goes with its folder.
    RemoveFiles();
}

void Application::RemoveFiles()
{
    // The error_code overload keeps remove_all from throwing out of the destructor; a failure is
    // ignored.
    std::error_code ignored;
    if (!m_folder.empty())
        std::filesystem::remove_all(m_folder, ignored);
}

bool Application::Open(Transport transport, const std::string& address, const std::string& serial)
{
    ErrorCode code = Success;
    // The lambda returns 0 only to satisfy Timed; the real result goes into code.
    m_time.Timed("the open", kOpen,
                 [&]
                 {
                     // The Destructor plan opens through the C++ Camera object so that destroying
                     // it in Close is the close under test. Its id is then used for every C call.
                     if (m_plan.closeBy == CloseBy::Destructor)
                     {
                         try
                         {
                             m_camera = transport == Transport::Tcp
                                            ? Q7::Tavrin::Camera::OpenIpCamera(address, "soak", 5)
                                            : Q7::Tavrin::Camera::OpenUsbCamera(serial, "soak");
                             m_id = m_camera->Id();
                         }
                         catch (const std::exception& error)
                         {
                             // An exception becomes code -1, with the exception's text kept as the
                             // open error.
                             code = Q7::Tavrin::ErrorCode{-1};
                             m_openError = error.what();
                         }
                         return 0;
                     }
                     code = transport == Transport::Tcp ? C::OpenIpCamera(m_id, address.c_str(), "soak", 5)
                                                        : C::OpenUsbCamera(m_id, serial.c_str(), "soak");
                     // Keeps the code and the library's last error text for the caller to report.
                     if (code != Success)
                         m_openError = std::to_string(code) + " " + C::GetErrorMessage();
                     return 0;
                 });
    if (code != Success)
        return false;
    // Properties are listed once. A property counts as readable if its value reads at open. It
    // counts as writable if its specification reads and it is enabled, not read-only and below
    // user level 20.
    C::GetPropertyIds(m_id, m_properties);
    for (const unsigned int id : m_properties)
    {
        Q7::Tavrin::PropertyValue value;
        if (C::GetPropertyValue(m_id, id, value) == Success)
            m_readable.insert(id);
        Q7::Tavrin::PropertySpecification spec;
        if (C::GetPropertySpecification(m_id, id, spec) == Success && !spec.readOnly && spec.enabled &&
            spec.userLevel < 20)
            m_writable.insert(id);
    }
    // Operation indexes m_properties by a draw modulo its size, which needs at least one entry.
    if (m_properties.empty())
    {
        m_openError = "the camera listed no properties";
        return false;
    }
    if (m_plan.receivesImages)
        C::EnableImageReceiving(m_id, true);
    if (m_plan.liveView)
        C::EnableLiveView(m_id);

    // The collector takes every notification. The waiter takes live-view-started events and the
    // filters below, so the frames those filters match are consumed rather than kept.
    C::RegisterListener(m_collector);
    C::EnableCatchAllNotifications(m_collector);
    C::RegisterListener(m_waiterListener);
    C::EnableNotification(m_waiterListener,
                          Q7::Tavrin::BuildNotificationEvent(EventType::CameraLiveViewStarted, m_id, 0));
    // Builds a prototype event of this type for this camera and pairs it with the given
    // comparison.
    const auto filter = [&](const EventType& type, CallbackTest::AppFilter::Equals equals)
    {
        // On the waiter's listener, which takes what they match (held events would hold the frames).
        C::EnableNotification(m_waiterListener, std::make_shared<CallbackTest::AppFilter>(
                                                    Q7::Tavrin::BuildNotificationEvent(type, m_id, 0), std::move(equals)));
    };
    // Closes the camera from the filter's comparison once the plan's time came.
    const auto closeMidway = [this](const INotificationEvent& prototype, const INotificationEvent& event)
    {
        // The filter still answers with the plain comparison. Only the first match after
        // closeAfter, once Run has started, also closes the camera (see TakeCloseTurn).
        const bool match = prototype == event;
        if (match && TakeCloseTurn(Clock::now()))
            CloseInCallback(event.Type() == EventType::FileTransferProgress ? "CloseCamera in a progress report"
                                                                            : "CloseCamera in a filter");
        return match;
    };
    switch (m_plan.closeBy)
    {
    // In Close, g_appLock is held across DisableAllNotifications and CloseCamera. Any release of
    // these filters on another thread therefore blocks until that close returns.
    case CloseBy::AppThreadHoldingLock:
        for (int i = 0; i < 4; ++i)
        {
            // A 40 ms comparison (the application's work), and a release that takes its lock.
            filter(EventType::CameraNewLiveViewImage,
                   [guard = std::make_shared<LockOnRelease>()](const INotificationEvent& prototype,
                                                               const INotificationEvent& event)
                   {
                       const bool match = prototype == event;
                       if (match)
                           std::this_thread::sleep_for(milliseconds(40));
                       return match;
                   });
        }
        break;
    case CloseBy::Filter:
        // Follows the plan: live-view frames when live view is on, otherwise images.
        filter(m_plan.liveView ? EventType::CameraNewLiveViewImage : EventType::CameraImageReady, closeMidway);
        break;
    case CloseBy::Progress:
    case CloseBy::ProgressThenCloseSdk:
        filter(EventType::FileTransferProgress, closeMidway);
        break;
    default:
        break;
    }
    // Started only after every listener and filter is in place, so the first wait already sees
    // them.
    m_collectorThread = std::thread([this] { Collect(); });
    m_waiterThread = std::thread([this] { Wait(); });
    return true;
}

void Application::Run()
{
    // Must be set before the threads start: TakeCloseTurn refuses while m_start is still the
    // default time point.
    m_start = Clock::now();
    // Four threads, one for each m_inCall slot they time their calls into.
    for (unsigned i = 0; i < 4; ++i)
        m_threads.emplace_back([this, i] { AppThread(i); });
    std::unique_lock lock(m_mutex);
    // Wakes early only when CloseInCallback closes the SDK and notifies.
    m_threadsChanged.wait_until(lock, m_start + m_plan.duration, [this] { return m_sdkClosed.load(); });
    // With a burst, waits up to 10 s more, until the SDK is closed or a thread has finished its
    // burst loop. The close then follows right behind the remaining bursts.
    if (m_plan.finalBurst != Plan::Burst::None)
    {
        // The close right behind the bursts: once a thread has begun its burst's last calls.
        m_threadsChanged.wait_until(lock, Clock::now() + kToCamera * 2,
                                    [this] { return m_sdkClosed.load() || m_threadsDone > 0; });
    }
}

// A token bucket: 40 turns a second, at most 50 banked. Example: an empty bucket refilled 0.1 s
// later holds 4 turns, enough for four captures. A long idle gap just refills it to 50.
bool Application::TakeCaptureTurn()
{
    // A camera makes a few images a second, a fast one some tens: the images
    // an application asks for are work the library must do, and at hundreds
    // a second that work alone would fill the processor bound, which is
    // there for what the camera's misbehaviour costs.
    constexpr double kPerSecond = 40;
    constexpr double kBurst = 50;
    // Several application threads draw from the same bucket, so the refill and the take happen
    // under one lock.
    std::lock_guard lock(m_captureMutex);
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - m_captureRefilled).count();
    m_captureTurns = std::min(kBurst, m_captureTurns + kPerSecond * elapsed);
    m_captureRefilled = now;
    if (m_captureTurns < 1)
        return false;
    m_captureTurns -= 1;
    return true;
}

void Application::AppThread(unsigned index)
{
    Name("soak app " + std::to_string(index));
    // Lets JoinThreads and CallsUnderWay name the call this thread is in.
    TimeChecker::SetCallSlot(&m_inCall[index]);
    // Each thread gets its own sequence, and every sequence can be rebuilt from the plan's seed.
    std::mt19937_64 random(m_plan.seed + index);
    // Close sets m_stop, and a callback may close the SDK; either ends the loop, as does the end
    // of the plan's time.
    while (!m_stop.load() && Clock::now() < m_start + m_plan.duration && !m_sdkClosed.load())
    {
        Operation(random);
        ++m_calls;
        // The application's own work between its calls: the library's load
        // is the camera's doing, not a tight loop of calls.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 4000));
    }
    // As an application that asks a lot and then closes at once.
    for (int n = 0; n < 250 && m_plan.finalBurst != Plan::Burst::None && !m_sdkClosed.load(); ++n)
    {
        if (m_plan.finalBurst == Plan::Burst::Captures)
        {
            m_time.Timed("TriggerCapture", kToCamera, [&] { return C::TriggerCapture(m_id); });
        }
        else if (!m_writable.empty())
        {
            // A random member of the ordered set, reached by stepping an iterator.
            const unsigned id = *std::next(m_writable.begin(), static_cast<long>(random() % m_writable.size()));
            Q7::Tavrin::PropertySpecification spec;
            if (C::GetPropertySpecification(m_id, id, spec) == Success)
            {
                // Another value of its list where it has one: a set the camera must work through.
                const Q7::Tavrin::PropertyValue value =
                    spec.valueList.empty() ? spec.value : spec.valueList[random() % spec.valueList.size()];
                m_time.Timed("SetPropertyValue", kToCamera, [&] { return C::SetPropertyValue(m_id, id, value); });
            }
        }
        ++m_calls;
    }
    std::lock_guard lock(m_mutex);
    // Counted under m_mutex, then signalled, so the predicates in Run and JoinThreads see it.
    ++m_threadsDone;
    m_threadsChanged.notify_all();
}

void Application::JoinThreads()
{
    // Once the camera is closed, every call under way returns within its own
    // bound: a thread still in one then waits on something that never ends.
    std::unique_lock lock(m_mutex);
    // The deadline is the close bound plus 2 s, matching the message reported on a miss.
    const Clock::time_point end = Clock::now() + m_time.CloseBound() + milliseconds(2000);
    if (!m_threadsChanged.wait_until(lock, end, [this] { return m_threadsDone == m_threads.size(); }))
    {
        // Names each call still recorded in a thread's slot at the deadline.
        for (std::atomic<const char*>& call : m_inCall)
        {
            if (const char* what = call.load())
                m_time.Result().Add(std::string(what) + " had not returned 2 s after the close");
        }
        for (std::thread& thread : m_threads)
            thread.detach(); // left to the process's end
        m_threads.clear();
        return;
    }
    // Every thread has counted itself done by now, so the joins only wait for them to leave; the
    // lock is not needed for that.
    lock.unlock();
    for (std::thread& thread : m_threads)
        thread.join();
    m_threads.clear();
}

bool Application::TakeCloseTurn(Clock::time_point now)
{
    // Refuses before closeAfter and before Run has set m_start; the exchange lets exactly one
    // caller take the close.
    if (now < m_start + m_plan.closeAfter || m_start == Clock::time_point{})
        return false;
    return !m_closeTaken.exchange(true);
}

void Application::CloseInCallback(const char* where)
{
    {
        std::lock_guard lock(m_mutex);
        // min keeps the earliest start when both a callback and Close record one.
        m_closeBegan = std::min(m_closeBegan, Clock::now());
    }
    const Clock::time_point start = Clock::now();
    const ErrorCode code = C::CloseCamera(m_id);
    m_time.Close(where, Clock::now() - start);
    m_closed = true;
    // A close made inside a callback must answer Success or the not-open code; anything else is
    // reported with the library's message.
    if (code != Success && code != kNotOpen)
        m_integrity.Wrong(std::string(where) + " answered " + std::to_string(code) + " \"" + C::GetErrorMessage() +
                          "\" (a close inside a callback is handed over: 0)");
    // Closing the SDK right after, still in the callback. m_sdkClosed is set under m_mutex and
    // notified, so Run stops waiting and the application threads leave their loops.
    if (m_plan.closeBy == CloseBy::ProgressThenCloseSdk)
    {
        const Clock::time_point sdkStart = Clock::now();
        C::CloseSdk(false);
        m_time.Close("CloseSdk in a progress report", Clock::now() - sdkStart);
        std::lock_guard lock(m_mutex);
        m_sdkClosed = true;
        m_threadsChanged.notify_all();
    }
}

void Application::Close()
{
    // Stops the application threads' main loops. A planned burst still runs unless the SDK is
    // already closed.
    m_stop = true;
    {
        // A plan that closes the SDK does so after the recovery session; its
        // images are judged from here, where the application stops.
        std::lock_guard lock(m_mutex);
        // Recorded even for plans that close no camera here, so every plan's images are judged
        // from the moment the application stops.
        m_closeBegan = std::min(m_closeBegan, Clock::now());
    }
    // The CloseSdk plan leaves the camera open; CloseSdkIfPlanned closes the SDK later.
    if (m_plan.closeBy == CloseBy::CloseSdk)
        return;
    // Nothing to close a second time after a callback closed the camera or the SDK.
    if (m_closed.load() || m_sdkClosed.load())
        return;
    const Clock::time_point start = Clock::now();
    switch (m_plan.closeBy)
    {
    case CloseBy::Destructor:
        // Dropping the only held Camera object is the close.
        m_camera.reset();
        m_time.Close("the Camera destructor", Clock::now() - start);
        break;
    case CloseBy::AppThreadHoldingLock:
    {
        // Held across disabling the waiter's notifications and the close; see Open for the filters
        // whose release takes it.
        std::lock_guard lock(g_appLock);
        C::DisableAllNotifications(m_waiterListener);
        const Clock::time_point closeStart = Clock::now();
        C::CloseCamera(m_id);
        m_time.Close("CloseCamera holding the application's lock", Clock::now() - closeStart);
        break;
    }
    default:
        C::CloseCamera(m_id);
        m_time.Close("CloseCamera", Clock::now() - start);
        break;
    }
    m_closed = true;
}

void Application::CloseSdkIfPlanned()
{
    // Only the CloseSdk plan closes the SDK here, and at most once.
    if (m_plan.closeBy != CloseBy::CloseSdk || m_sdkClosed.load())
        return;
    const Clock::time_point start = Clock::now();
    C::CloseSdk(false);
    m_time.Close("CloseSdk with the camera open", Clock::now() - start);
    m_sdkClosed = true;
}

void Application::StopCollecting()
{
    // Both event loops test this before each wait, so each ends after its current wait returns.
    m_collecting = false;
    if (!m_sdkClosed.load())
    {
        // Skipped once the SDK is closed. The first call ends the collector's wait, and
        // deregistering the waiter's listener ends the waiter's unbounded wait.
        m_time.Timed("WakeUpWaitingThread", kCacheRead, [&] { return C::WakeUpWaitingThread(m_collector); });
        m_time.Timed("DeregisterListener", kCacheRead, [&] { return C::DeregisterListener(m_waiterListener); });
    }
    // Both threads are joined before the collector's listener is deregistered, so no wait is still
    // using it.
    if (m_collectorThread.joinable())
        m_collectorThread.join();
    if (m_waiterThread.joinable())
        m_waiterThread.join();
    if (!m_sdkClosed.load())
    {
        C::DeregisterListener(m_collector);
    }
}

std::string Application::CallsUnderWay() const
{
    std::string calls;
    for (const std::atomic<const char*>& call : m_inCall)
    {
        if (const char* what = call.load())
            calls += (calls.empty() ? "" : ", ") + std::string(what);
    }
    // Slots are joined with commas; "none" when no call is recorded.
    return calls.empty() ? "none" : calls;
}

Clock::time_point Application::CloseBegan() const
{
    std::lock_guard lock(m_mutex);
    return m_closeBegan;
}

bool Application::ImageDelivered(std::uint32_t serial, milliseconds wait) const
{
    std::unique_lock lock(m_mutex);
    // Waits on the same mutex Deliver records under. It returns true as soon as the serial is
    // recorded, or false after wait.
    return m_imageDelivered.wait_for(lock, wait, [&] { return m_deliveredImages.count(serial) != 0; });
}

// ---------------------------------------------------------------- events

void Application::Collect()
{
    Name("soak events");
    while (m_collecting.load())
    {
        ErrorCode code = Success;
        // Each wait is limited to 100 ms, and its bound allows a cache read on top of that.
        const Event event =
            m_time.Timed("WaitForNotification (100 ms)", milliseconds(100) + kCacheRead,
                         [&] { return C::WaitForNotification(m_collector, code, 100); });
        // The SDK is gone, so no further waits are made.
        if (code == kSdkNotOpen)
            return;
        if (event)
            Deliver(event);
    }
}

void Application::Wait()
{
    Name("soak waiter");
    // Without a time-out: DeregisterListener (or CloseSdk) wakes it at the end.
    while (m_collecting.load())
    {
        ErrorCode code = Success;
        // A time-out of 0 waits without limit. Events the waiter's filters match are taken here
        // and dropped.
        const Event event = C::WaitForNotification(m_waiterListener, code, 0);
        // An error code or the SDK's wake-up event ends the thread.
        if (code != Success || (event && event->Type() == Q7::Tavrin::SdkEventType::SdkWakeUp))
            return;
    }
}

void Application::Deliver(const Event& event)
{
    try
    {
        const auto& type = event->Type();
        const auto check = [&](Q7::Sim::ObjectKind kind, const std::shared_ptr<const std::uint8_t>& data,
                               std::uint64_t size, const char* what)
        {
            // A null data pointer gives an empty span, so the checker still sees the delivery.
            const std::span<const std::uint8_t> bytes(data.get(), data ? static_cast<std::size_t>(size) : 0);
            const std::uint32_t serial = m_integrity.Delivered(kind, bytes, what);
            // Only images with a nonzero serial from the checker are recorded, and then
            // ImageDelivered's waiters are woken.
            if (kind == Q7::Sim::ObjectKind::Image && serial != 0)
            {
                {
                    std::lock_guard lock(m_mutex);
                    m_deliveredImages.insert(serial);
                }
                m_imageDelivered.notify_all();
            }
        };
        if (type == EventType::CameraImageReady)
        {
            const auto image = event->FullImage();
            check(Q7::Sim::ObjectKind::Image, image->Data(), image->Size(), "CameraImageReady");
        }
        else if (type == EventType::CameraNewLiveViewImage)
        {
            const auto frame = event->LiveView();
            check(Q7::Sim::ObjectKind::LiveView, frame->Data(), frame->Size(), "CameraNewLiveViewImage");
        }
        else if (type == EventType::CameraPreviewReady)
        {
            const auto preview = event->Preview();
            // A preview or tile that reports an error carries no object to judge.
            if (!preview->HasError())
                check(Q7::Sim::ObjectKind::Preview, preview->Data(), preview->Size(), "CameraPreviewReady");
        }
        else if (type == EventType::CameraTileReady)
        {
            const auto tile = event->Tile();
            if (!tile->HasError())
                check(Q7::Sim::ObjectKind::Tile, tile->Data(), tile->Size(), "CameraTileReady");
        }
    }
    catch (const std::exception&)
    {
        // An event without its object (the accessor says so): nothing handed over.
    }
}

// ---------------------------------------------------------------- calls

void Application::CheckProperty(int code, unsigned int id, const char* call)
{
    // No report for a non-strict plan, a property that did not read at open, success, either
    // not-open code, or -1.
    if (!m_plan.strictProperties || m_readable.count(id) == 0 || code == Success || code == kNotOpen ||
        code == kSdkNotOpen || code == -1)
        return;
    m_integrity.Wrong(std::string(call) + " of property " + std::to_string(id) +
                      ", which the camera has, answered " + std::to_string(code) + " \"" + C::GetErrorMessage() +
                      "\"");
}

void Application::Operation(std::mt19937_64& random)
{
    const auto draw = [&](std::uint64_t n) { return static_cast<unsigned>(random() % n); };
    // Open refuses a camera with no properties, so the modulo inside draw never divides by zero.
    const unsigned property = m_properties[draw(m_properties.size())];
    const std::uint32_t image = m_plan.imageIds.empty() ? 1 : m_plan.imageIds[draw(m_plan.imageIds.size())];
    // Cases 0 to 22 are chosen explicitly; draw 23 falls to default.
    switch (draw(24))
    {
    case 0:
    case 1:
    {
        Q7::Tavrin::PropertyValue value;
        const ErrorCode code =
            m_time.Timed("GetPropertyValue", kCacheRead, [&] { return C::GetPropertyValue(m_id, property, value); });
        CheckProperty(code, property, "GetPropertyValue");
        break;
    }
    case 2:
    {
        std::vector<unsigned int> ids;
        const ErrorCode code = m_time.Timed("GetPropertyIds", kCacheRead, [&] { return C::GetPropertyIds(m_id, ids); });
        if (m_plan.strictProperties && code == Success && ids.empty())
            m_integrity.Wrong("GetPropertyIds answered 0 with no ids, for a camera that lists " +
                              std::to_string(m_properties.size()));
        break;
    }
    case 3:
    {
        Q7::Tavrin::PropertySpecification spec;
        const ErrorCode code = m_time.Timed("GetPropertySpecification", kCacheRead,
                                            [&] { return C::GetPropertySpecification(m_id, property, spec); });
        CheckProperty(code, property, "GetPropertySpecification");
        break;
    }
    case 4:
    case 5:
    {
        if (m_writable.empty())
            break;
        auto it = m_writable.begin();
        std::advance(it, draw(m_writable.size()));
        Q7::Tavrin::PropertyValue value;
        // Writes back the value just read, so the camera is asked to set a value it already holds.
        if (C::GetPropertyValue(m_id, *it, value) == Success)
            m_time.Timed("SetPropertyValue", kToCamera, [&] { return C::SetPropertyValue(m_id, *it, value); });
        break;
    }
    case 6:
    {
        // A burst, as an application that triggers fast.
        for (unsigned n = 1 + draw(draw(8) == 0 ? 50 : 5); n > 0 && !m_sdkClosed.load() && TakeCaptureTurn(); --n)
            m_time.Timed("TriggerCapture", kToCamera, [&] { return C::TriggerCapture(m_id); });
        break;
    }
    case 7:
        // Enables half the time. Otherwise it disables only in a plan without live view, or in 1
        // of 3 of the remaining draws, so a live-view plan disables on 1 draw in 6.
        if (draw(2) == 0)
            m_time.Timed("EnableLiveView", kToCamera, [&] { return C::EnableLiveView(m_id); });
        else if (!m_plan.liveView || draw(3) == 0)
            m_time.Timed("DisableLiveView", kToCamera, [&] { return C::DisableLiveView(m_id); });
        break;
    case 8:
        m_time.Timed("RequestImage", kToCamera, [&] { return C::RequestImage(m_id, image); });
        break;
    case 9:
    case 10:
    {
        C::ImageBufferRequestInfo request;
        request.imageId = image;
        request.field8 = 1.0F;
        // The only request field that takes one of two values: 2 or 4.
        request.field9 = draw(2) == 0 ? 2 : 4;
        request.field10 = 100;
        if (draw(2) == 0)
        {
            m_time.Timed("RequestPreview", kToCamera, [&] { return C::RequestPreview(m_id, request); });
        }
        else
        {
            // These four are set only for tiles, and each stays within a small range.
            request.field2 = 8 + draw(24);
            request.field3 = 8 + draw(40);
            request.field6 = draw(8);
            request.field7 = draw(8);
            m_time.Timed("RequestTile", kToCamera, [&] { return C::RequestTile(m_id, request); });
        }
        break;
    }
    case 11:
        if (draw(2) == 0)
            m_time.Timed("RequestBasicImageInfo", kToCamera, [&] { return C::RequestBasicImageInfo(m_id, image); });
        else
            m_time.Timed("RequestMetadata", kToCamera, [&] { return C::RequestMetadata(m_id, image); });
        break;
    case 12:
    {
        std::vector<std::shared_ptr<Q7::Tavrin::IStoredImageHandle>> images;
        m_time.Timed("GetImageEnumeration", kImageList, [&] { return C::GetImageEnumeration(m_id, images); });
        break;
    }
    case 13:
        m_time.Timed("GetImageEnumCapabilities", kCapabilities, [&] { return C::GetImageEnumCapabilities(m_id); });
        break;
    case 14:
        Upload(random);
        break;
    case 15:
    case 16:
        // With refusals planned, a fourth choice, the missing folder, joins the three downloads.
        DownloadInto(random, static_cast<int>(draw(m_plan.refusals ? 4 : 3)));
        break;
    case 17:
    {
        // A listener of its own, waited on with a time-out.
        std::uint32_t listener = 0;
        C::RegisterListener(listener);
        C::EnableNotification(listener, Q7::Tavrin::BuildNotificationEvent(EventType::CameraNewLiveViewImage, m_id, 0));
        // Between 1 and 150 ms.
        const std::uint32_t wait = 1 + draw(150); // 0 would wait without a limit
        ErrorCode code = Success;
        m_time.Timed("WaitForNotification", milliseconds(wait) + kCacheRead,
                     [&] { return C::WaitForNotification(listener, code, wait); });
        m_time.Timed("DeregisterListener", kCacheRead, [&] { return C::DeregisterListener(listener); });
        break;
    }
    case 18:
        for (int n = 0; n < 50 && m_plan.printerSwaps; ++n)
        {
            static std::atomic<unsigned> current{0};
            // Function statics shared by all threads, so swaps from different threads never
            // interleave.
            static std::mutex swapping; // one replacement at a time
            std::lock_guard lock(swapping);
            const unsigned previous = current.load();
            const unsigned next = (previous + 1) % 4;
            g_retiredAfter[next] = -1;
            C::SetMessagePrinter(kPrinters[next]);
            g_retiredAfter[previous] = g_soakLine.load();
            current = next;
            // Logged at level 2 with the prefix and the incremented line number, which Printer
            // reads back.
            Q7::TavrinC::SdkLog(2, "%s%ld\n", kSoakLine, ++g_soakLine);
        }
        break;
    case 19:
    {
        Q7::Tavrin::ImageFormat format{};
        // Sets back the format just read.
        if (C::GetLiveViewFormat(m_id, format) == Success)
            m_time.Timed("SetLiveViewFormat", kToCamera, [&] { return C::SetLiveViewFormat(m_id, format); });
        break;
    }
    case 20:
    {
        C::Vector<C::CameraSpecification> list;
        m_time.Timed("GetCameraList", kCameraList, [&] { return C::GetCameraList(list); });
        break;
    }
    case 21:
        // One draw in four of this case, and only in plans with the fifo race.
        if (m_plan.fifoRace && draw(4) == 0)
            FifoRace();
        break;
    case 22:
    {
        bool has = false;
        const ErrorCode code = m_time.Timed("HasProperty", kCacheRead, [&] { return C::HasProperty(m_id, property, has); });
        // For a strict plan, a successful answer that denies a listed property is reported.
        if (m_plan.strictProperties && code == Success && !has)
            m_integrity.Wrong("HasProperty said the camera lacks property " + std::to_string(property) +
                              ", which it has");
        break;
    }
    default:
        m_time.Timed("EnableImageReceiving", kToCamera,
                     [&] { return C::EnableImageReceiving(m_id, m_plan.receivesImages || draw(2) == 0); });
        break;
    }
}

void Application::Upload(std::mt19937_64& random)
{
    // Between 1024 and 66559 random bytes.
    std::vector<unsigned char> data(1024 + random() % 65536);
    for (unsigned char& byte : data)
        byte = static_cast<unsigned char>(random());
    m_time.Timed("UploadFile", kTransfer,
                 [&]
                 {
                     return C::UploadFile(m_id, Q7::Tavrin::UploadFileId::Data, data.data(), data.size(),
                                          "soak.bin");
                 });
}

void Application::DownloadInto(std::mt19937_64&, int which)
{
    // The counter gives every download its own file name.
    const std::filesystem::path path =
        std::filesystem::path(m_folder) / ("log-" + std::to_string(++m_fileNumber) + ".bin");
    switch (which)
    {
    case 0:
    {
        const ErrorCode code = m_time.Timed("DownloadFile", kTransfer,
                                            [&] { return C::DownloadFile(m_id, Q7::Tavrin::DownloadFileId::Log, path); });
        if (code == Success)
            m_integrity.Delivered(Q7::Sim::ObjectKind::Log, ReadFile(path), "DownloadFile");
        break;
    }
    case 1:
    {
        const auto [code, log] = m_time.Timed("GetDiagnosticsLog", kTransfer, [&] { return C::GetDiagnosticsLog(m_id); });
        // A successful answer may still carry no log; only a present one is judged.
        if (code == Success && log)
            m_integrity.Delivered(Q7::Sim::ObjectKind::Log, *log, "GetDiagnosticsLog");
        break;
    }
    case 2:
    {
        const auto [code, written] =
            m_time.Timed("SaveDiagnosticsLog", kTransfer, [&] { return C::SaveDiagnosticsLog(m_id, path); });
        if (code == Success && written)
            m_integrity.Delivered(Q7::Sim::ObjectKind::Log, ReadFile(path), "SaveDiagnosticsLog");
        break;
    }
    default:
    {
        // A path in a folder that does not exist: refused, naming the path.
        const std::filesystem::path missing = std::filesystem::path(m_folder) / "missing" / "log.bin";
        const ErrorCode code = m_time.Timed("DownloadFile", kTransfer,
                                            [&] { return C::DownloadFile(m_id, Q7::Tavrin::DownloadFileId::Log, missing); });
        const std::string message = C::GetErrorMessage();
        // Only a -1 answer is judged, and its message must contain the missing path.
        if (code == -1 && message.find(missing.string()) == std::string::npos)
            m_integrity.Wrong("DownloadFile into a missing folder answered -1 \"" + message +
                              "\", which names neither the path nor the reason");
        break;
    }
    }
}

void Application::FifoRace()
{
    // The path is free when the call starts and becomes a fifo a moment later.
    const std::filesystem::path path =
        std::filesystem::path(m_folder) / ("fifo-" + std::to_string(++m_fileNumber) + ".bin");
    // Shared with the helper thread, which uses it to know when the download has returned.
    std::atomic<bool> returned{false};
    std::thread other(
        [&]
        {
            Name("soak fifo");
            // The short sleep lets the download start while the path is still free.
            std::this_thread::sleep_for(milliseconds(2));
            ::mkfifo(path.c_str(), 0600);
            // Past the call's bound, a reader frees a call stuck opening it.
            const Clock::time_point end = Clock::now() + kTransfer + milliseconds(1000);
            while (!returned.load() && Clock::now() < end)
                std::this_thread::sleep_for(milliseconds(20));
            if (!returned.load())
            {
                // Opening the read end without blocking succeeds at once, and it lets a writer
                // blocked opening the fifo go ahead. The descriptor stays open until the download
                // returns.
                const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
                while (!returned.load())
                    std::this_thread::sleep_for(milliseconds(20));
                if (fd >= 0)
                    ::close(fd);
            }
        });
    m_time.Timed("DownloadFile (a path that becomes a fifo)", kTransfer,
                 [&] { return C::DownloadFile(m_id, Q7::Tavrin::DownloadFileId::Log, path); });
    // Set only after the call, so the helper keeps its read end open for as long as the download
    // is running.
    returned = true;
    other.join();
    std::error_code ignored;
    // Removes whatever is at the path, fifo or written file, ignoring errors.
    std::filesystem::remove(path, ignored);
}

} // namespace Soak
