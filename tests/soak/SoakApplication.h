// The application's side of a soak scenario: four threads ("soak app N")
// calling the public API at random while the camera misbehaves, a collector
// that takes every event and hands each delivered object to the integrity
// checker, a thread that waits on a listener without a time-out, and the
// close the plan drew (from the application's thread, holding its own lock,
// from a listener's filter, from an upload's progress report, by the Camera
// destructor, or by CloseSdk at the end).
#pragma once

#include "SoakInvariants.h"
#include "SoakScenario.h"

#include "SimImageStore.h"

#include <TavrinCpp/Camera.h>
#include <TavrinCpp/NotificationEvent.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Soak
{

class Application
{
public:
    enum class CloseBy
    {
        AppThread,            // CloseCamera on the application's thread
        AppThreadHoldingLock, // the same while holding the lock that its filters' destructors take
        Filter,               // CloseCamera inside a listener's filter, midway
        Progress,             // CloseCamera inside an upload's progress report, midway
        ProgressThenCloseSdk, // CloseCamera, then CloseSdk, inside an upload's progress report
        Destructor,           // the Camera object's destructor
        CloseSdk,             // CloseSdk at the very end (after the recovery session)
    };

    struct Plan
    {
        std::uint64_t seed = 0;
        CloseBy closeBy = CloseBy::AppThread;
        milliseconds duration{4000};
        milliseconds closeAfter{2000}; // for closes midway
        bool receivesImages = true;
        bool liveView = true;
        bool strictProperties = true; // a property the camera has never reads as unknown
        bool fifoRace = false;        // a download whose path becomes a fifo while it runs
        bool printerSwaps = false;    // the SDK log's printer replaced again and again
        bool refusals = false;        // downloads into a missing folder, whose refusal must name the path
        enum class Burst
        {
            None,
            Captures, // each thread ends with 250 TriggerCaptures, right before the close
            Sets,     // each thread ends with 250 SetPropertyValues, right before the close
        } finalBurst = Burst::None;
        std::vector<std::uint32_t> imageIds;
        std::string Describe() const;
    };

    /// The plan for a scenario, drawn after the camera's faults.
    /// Without `probes`, only the camera's faults are met: the close on the
    /// application's thread, and none of the application's own hazards (a
    /// fifo, printer replacements, refused paths, closes in callbacks).
    static Plan Draw(std::mt19937_64& random, const std::vector<Q7::Sim::SimImage>& images, bool probes);

    Application(Plan plan, IntegrityChecker& integrity, TimeChecker& time);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// Opens the camera (before its faults are armed); false with OpenError().
    bool Open(Transport transport, const std::string& address, const std::string& serial);
    std::string OpenError() const { return m_openError; }
    /// Starts the four threads and returns after the plan's duration (or
    /// once the SDK was closed midway); the threads end after their call.
    void Run();
    /// The plan's close, unless it happened midway (or comes with CloseSdk):
    /// while the threads may still be in calls, as another thread closes.
    void Close();
    /// Waits (bounded) for the threads to end; a thread still in a call is a
    /// broken time invariant, and is left behind.
    void JoinThreads();
    /// Stops the collector and the waiter.
    void StopCollecting();
    /// CloseSdk, timed, when the plan closes that way.
    void CloseSdkIfPlanned();

    Clock::time_point CloseBegan() const;
    bool SdkClosedEarly() const { return m_sdkClosed.load(); }
    // Whether the image reached the application, waiting up to `wait` for it.
    bool ImageDelivered(std::uint32_t serial, std::chrono::milliseconds wait) const;
    std::size_t Calls() const { return m_calls.load(); }
    /// Removes the files the downloads wrote (the process ends without destructors).
    void RemoveFiles();
    /// The calls the application's threads are in now ("none" when none).
    std::string CallsUnderWay() const;

    /// Whether a filter may close the camera now (once); used by the filters.
    bool TakeCloseTurn(Clock::time_point now);
    /// Closes the camera from inside a callback (filter or progress), timed.
    void CloseInCallback(const char* where);

private:
    void AppThread(unsigned index);
    void Collect();
    void Wait();
    void Operation(std::mt19937_64& random);
    void Deliver(const std::shared_ptr<const Q7::Tavrin::INotificationEvent>& event);
    void CheckProperty(int code, unsigned int id, const char* call);
    void DownloadInto(std::mt19937_64& random, int which);
    void FifoRace();
    void Upload(std::mt19937_64& random);
    /// One capture of the application's pace: bursts of up to 50, 40 a second
    /// on average. False when the burst must end.
    bool TakeCaptureTurn();

    Plan m_plan;
    IntegrityChecker& m_integrity;
    TimeChecker& m_time;
    std::string m_openError;
    int m_id = 0;
    std::optional<Q7::Tavrin::Camera> m_camera; // the Destructor plan's
    std::vector<unsigned int> m_properties;    // ids the camera listed at the open
    std::set<unsigned int> m_writable;
    std::set<unsigned int> m_readable; // ids whose value the library presents

    std::uint32_t m_collector = 0;     // catch-all listener of the collector
    std::uint32_t m_waiterListener = 0; // waited on without a time-out; the plan's filters are its
    std::thread m_collectorThread;
    std::thread m_waiterThread;
    std::atomic<bool> m_collecting{true};

    Clock::time_point m_start{};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closeTaken{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_sdkClosed{false};
    std::vector<std::thread> m_threads;
    std::array<std::atomic<const char*>, 4> m_inCall{}; // each thread's call under way
    mutable std::mutex m_mutex; // guards the three below
    std::condition_variable m_threadsChanged;
    mutable std::condition_variable m_imageDelivered; // an image joined m_deliveredImages
    std::size_t m_threadsDone = 0;
    Clock::time_point m_closeBegan = Clock::time_point::max();
    std::set<std::uint32_t> m_deliveredImages;
    std::atomic<std::size_t> m_calls{0};
    std::mutex m_captureMutex; // guards the two below
    double m_captureTurns = 50;
    Clock::time_point m_captureRefilled = Clock::now();
    std::atomic<unsigned> m_fileNumber{0};
    std::string m_folder;
};

} // namespace Soak
