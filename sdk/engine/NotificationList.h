#pragma once
// The registrations of listeners for events, and the delivery of each posted
// event to the queue of every listener that asked for it.

#include "NotificationQueue.h"

#include <TavrinCpp/NotificationEvent.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Q7::TavrinC
{

using Q7::Tavrin::BaseEventType;
using Q7::Tavrin::INotificationEvent;
using Q7::Tavrin::SdkEventType;

/// Registrations in the order they were made: a filter event per registration,
/// or a catch-all one that receives every event. Thread-safe.
///
/// A filter may be the application's own INotificationEvent: its members
/// (operator== above all) are the application's code. While such a filter is
/// registered, events are matched and delivered on the application thread
/// (RunOnApplicationThread), which no library call waits for, never on the
/// thread that posts; a filter of the application's given up by a removal is
/// released there too, whichever thread lets go of it last. While every
/// registration is a catch-all one or a prototype the library built (no
/// application code to run) and no post waits for that thread, the posting
/// thread delivers at once.
/// What a filter throws is caught: a filter that throws matches nothing (the
/// first failure of each registration is logged), and every other
/// registration is served as usual.
///
/// The list must outlive the posts made to it (the Sdk's is never destroyed).
class NotificationList
{
public:
    struct Registration;

    NotificationList();
    virtual ~NotificationList();

    NotificationList(const NotificationList&) = delete;
    NotificationList& operator=(const NotificationList&) = delete;

    /// Registers filter for the listener's queue. False, with the level-4 log
    /// line "NotificationList: Trying to insert same notification twice -
    /// ignoring\n", when the listener already has this very filter object.
    /// Throws std::bad_alloc only.
    bool Add(std::uint32_t listenerId, std::shared_ptr<NotificationQueue> queue,
             std::shared_ptr<const INotificationEvent> filter);

    /// Erases the listener's first registration whose filter, as a prototype,
    /// equals filter. False, with a level-2 log line naming the listener and the
    /// filter, when there is none. Catch-all registrations are not looked at.
    /// The comparisons run on the calling thread (the caller hands in the
    /// filter to compare with). Throws std::bad_alloc only.
    bool Remove(std::uint32_t listenerId, const INotificationEvent& filter);

    /// Erases every registration of the listener, catch-all ones included.
    /// Runs no application code. Never throws.
    void RemoveListener(std::uint32_t listenerId) noexcept;

    /// Erases every filter registration whose filter names the camera cameraId
    /// and logs the count at level 5; true when one was erased. Throws
    /// std::bad_alloc only.
    bool RemoveForCamera(std::int32_t cameraId);

    /// Erases the listener's catch-all registration; with enable, appends a new
    /// one for queue. Throws std::bad_alloc only.
    void SetCatchAll(bool enable, std::uint32_t listenerId, std::shared_ptr<NotificationQueue> queue);

    /// Inserts event (on the application thread while a filter of the
    /// application's is registered, see above) into the queue of each
    /// registration that takes it: each catch-all one, and each
    /// whose filter equals it (filter first), in registration order, once per
    /// registration; only registrations made before this call and not removed
    /// by the time the event is inserted (no event reaches a queue through a
    /// registration whose removal has returned), nor routing to a closed queue.
    /// Events are inserted in the order they were posted, so every queue sees
    /// them in one order, and one posted under a lock comes before one posted
    /// after it. Runs no application code and does not block beyond a short
    /// lock, so it may be called under the camera bridge's locks and on any
    /// thread. Throws std::bad_alloc only (nothing is posted then).
    void Post(const std::shared_ptr<const INotificationEvent>& event);

    /// Posts a plain event of type for the camera (id 0). Throws std::bad_alloc
    /// only.
    void PostCameraEvent(const BaseEventType& type, std::int32_t cameraId);

    /// Posts an SDK event of type with an empty camera description. Throws
    /// std::bad_alloc only.
    void PostSdkEvent(const SdkEventType& type, std::int32_t cameraId);

    /// Number of registrations. Never throws.
    std::size_t Size() const noexcept;

    struct Registration
    {
        Registration() = default;
        /// Hands the filter, which may be the application's, to the
        /// application thread: whichever thread lets go of the registration
        /// last, the filter's destructor runs there.
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        std::uint32_t listenerId = 0;
        std::shared_ptr<NotificationQueue> queue;
        std::shared_ptr<const INotificationEvent> filter; // empty for a catch-all registration
        bool catchAll = false;
        bool applicationFilter = false;        // the filter is the application's own object
        std::uint64_t since = 0;               // the posts numbered above it reach it
        bool removed = false;                  // guarded by the list lock
        std::atomic<bool> filterFailed{false}; // its filter threw (and that was logged)
    };

private:
    using Registrations = std::vector<std::shared_ptr<Registration>>;

    // The registrations now; the vector is never changed, only replaced.
    std::shared_ptr<const Registrations> Snapshot() const;
    // Replaces the registrations by those of the current list that keep
    // returns true for, marking the others removed; hold m_mutex.
    template <typename Keep>
    std::size_t EraseLocked(Keep&& keep, std::shared_ptr<const Registrations>& released);
    // On the application thread: matches the event posted as number stamp,
    // inserts it and logs the insertions.
    void Deliver(const std::shared_ptr<const INotificationEvent>& event, std::uint64_t stamp) const;

    mutable std::mutex m_mutex; // guards m_registrations and each Registration::removed
    std::shared_ptr<const Registrations> m_registrations;
    std::atomic<std::uint64_t> m_stamp{0}; // registrations made so far; raised under m_mutex
    // Registrations in the list whose filter is the application's; changed
    // under m_mutex, raised before m_stamp.
    std::atomic<std::size_t> m_applicationFilters{0};
    std::atomic<std::size_t> m_queuedPosts{0}; // posts waiting for the application thread
};

} // namespace Q7::TavrinC
