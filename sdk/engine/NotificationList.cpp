#include "NotificationList.h"

#include "ApplicationThread.h"
#include "SdkLog.h"

#include "NotificationEvent.h"

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace Q7::TavrinC
{

namespace
{

using Registration = NotificationList::Registration;

// A filter that threw matches nothing; its first failure is logged.
void FilterFailed(Registration& registration, const char* what) noexcept
{
    if (!registration.filterFailed.exchange(true))
    {
        SdkLog(2, "NotificationList: the notification filter of listener %u threw (%s); it matches nothing\n",
               registration.listenerId, what);
    }
}

// Whether the registration's filter, as a prototype, equals event. The filter
// may be the application's: what its comparison throws is caught.
bool FilterEquals(Registration& registration, const INotificationEvent& event)
{
    try
    {
        return *registration.filter == event;
    }
    catch (const abi::__forced_unwind&)
    {
        throw; // a thread being cancelled must unwind
    }
    catch (const std::exception& error)
    {
        FilterFailed(registration, error.what());
    }
    catch (...)
    {
        FilterFailed(registration, "not a standard exception");
    }
    return false;
}

} // namespace

NotificationList::NotificationList() : m_registrations(std::make_shared<const Registrations>()) {}

NotificationList::~NotificationList() = default;

NotificationList::Registration::~Registration()
{
    if (applicationFilter)
    {
        ReleaseOnApplicationThread(std::move(filter));
    }
}

std::shared_ptr<const NotificationList::Registrations> NotificationList::Snapshot() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_registrations;
}

template <typename Keep>
std::size_t NotificationList::EraseLocked(Keep&& keep, std::shared_ptr<const Registrations>& released)
{
    auto kept = std::make_shared<Registrations>();
    kept->reserve(m_registrations->size());
    std::size_t erased = 0;
    for (const std::shared_ptr<Registration>& registration : *m_registrations)
    {
        if (keep(*registration))
        {
            kept->push_back(registration);
        }
        else
        {
            registration->removed = true;
            if (registration->applicationFilter)
            {
                --m_applicationFilters;
            }
            ++erased;
        }
    }
    if (erased > 0)
    {
        // Released by the caller after the lock.
        released = std::exchange(m_registrations, std::move(kept));
    }
    return erased;
}

bool NotificationList::Add(std::uint32_t listenerId, std::shared_ptr<NotificationQueue> queue,
                           std::shared_ptr<const INotificationEvent> filter)
{
    auto registration = std::make_shared<Registration>();
    registration->listenerId = listenerId;
    registration->queue = std::move(queue);
    registration->filter = std::move(filter);
    registration->catchAll = false;
    // The library's own prototypes run no application code.
    registration->applicationFilter =
        dynamic_cast<const Q7::Tavrin::NotificationEvent*>(registration->filter.get()) == nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const bool present =
            std::any_of(m_registrations->begin(), m_registrations->end(),
                        [&](const std::shared_ptr<Registration>& known)
                        { return known->listenerId == listenerId && known->filter == registration->filter; });
        if (!present)
        {
            auto grown = std::make_shared<Registrations>(*m_registrations);
            registration->since = m_stamp.load() + 1;
            if (registration->applicationFilter)
            {
                // Before the stamp: a post that numbers itself after this
                // registration sees that it must not deliver on its own thread.
                ++m_applicationFilters;
            }
            grown->push_back(std::move(registration));
            m_stamp.store(grown->back()->since);
            m_registrations = std::move(grown);
            return true;
        }
    }
    SdkLog(4, "NotificationList: Trying to insert same notification twice - ignoring\n");
    return false;
}

bool NotificationList::Remove(std::uint32_t listenerId, const INotificationEvent& filter)
{
    // The comparisons run without the lock (the filters may be the
    // application's); the first candidate still registered then goes.
    std::vector<std::shared_ptr<Registration>> candidates;
    const std::shared_ptr<const Registrations> registrations = Snapshot();
    for (const std::shared_ptr<Registration>& registration : *registrations)
    {
        // Catch-all registrations have no filter to compare.
        if (registration->listenerId == listenerId && !registration->catchAll &&
            FilterEquals(*registration, filter))
        {
            candidates.push_back(registration);
        }
    }
    {
        std::shared_ptr<const Registrations> released;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (const std::shared_ptr<Registration>& candidate : candidates)
            {
                if (!candidate->removed)
                {
                    EraseLocked([&](const Registration& registration)
                                { return &registration != candidate.get(); },
                                released);
                    break;
                }
            }
        }
        if (released != nullptr)
        {
            return true;
        }
    }
    int cameraId = 0;
    std::string type = "?";
    int id = 0;
    try
    {
        cameraId = filter.CameraId();
        type = filter.Type().name;
        id = static_cast<int>(filter.Id());
    }
    catch (...)
    {
        // The application's filter cannot describe itself: the line says less.
    }
    SdkLog(2,
           "Remove notification: Failed find notification: listenerId=%u, cameraId=%d, type=%s "
           "[propertyId=%d]\n",
           listenerId, cameraId, type.c_str(), id);
    return false;
}

void NotificationList::RemoveListener(std::uint32_t listenerId) noexcept
{
    try
    {
        std::shared_ptr<const Registrations> released;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            EraseLocked([&](const Registration& registration)
                        { return registration.listenerId != listenerId; },
                        released);
        }
    }
    catch (const std::bad_alloc&)
    {
        // No room for the smaller list: the registrations are marked removed
        // in place, so that nothing reaches the listener's queue any more.
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::shared_ptr<Registration>& registration : *m_registrations)
        {
            if (registration->listenerId == listenerId)
            {
                registration->removed = true;
            }
        }
    }
}

bool NotificationList::RemoveForCamera(std::int32_t cameraId)
{
    // Catch-all registrations have no filter and name no camera. The filters'
    // camera ids are read without the lock (they may be the application's).
    std::vector<const Registration*> named;
    const std::shared_ptr<const Registrations> registrations = Snapshot();
    for (const std::shared_ptr<Registration>& registration : *registrations)
    {
        if (registration->catchAll)
        {
            continue;
        }
        try
        {
            if (registration->filter->CameraId() == cameraId)
            {
                named.push_back(registration.get());
            }
        }
        catch (...)
        {
            // A filter that cannot tell its camera names none.
        }
    }
    std::size_t removed = 0;
    std::size_t leaving = 0;
    {
        std::shared_ptr<const Registrations> released;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            removed =
                EraseLocked([&](const Registration& registration)
                            { return std::find(named.begin(), named.end(), &registration) == named.end(); },
                            released);
            leaving = m_registrations->size();
        }
    }
    SdkLog(5, "RemoveNotificationsForCamera: camid=%u, removed: %u (leaving: %u)\n",
           static_cast<unsigned int>(cameraId), static_cast<unsigned int>(removed),
           static_cast<unsigned int>(leaving));
    return removed > 0;
}

void NotificationList::SetCatchAll(bool enable, std::uint32_t listenerId,
                                   std::shared_ptr<NotificationQueue> queue)
{
    std::shared_ptr<Registration> registration;
    if (enable)
    {
        registration = std::make_shared<Registration>();
        registration->listenerId = listenerId;
        registration->queue = std::move(queue);
        registration->catchAll = true;
    }
    std::shared_ptr<const Registrations> released;
    const std::lock_guard<std::mutex> lock(m_mutex);
    auto kept = std::make_shared<Registrations>();
    kept->reserve(m_registrations->size() + 1);
    for (const std::shared_ptr<Registration>& known : *m_registrations)
    {
        if (known->listenerId == listenerId && known->catchAll)
        {
            continue;
        }
        kept->push_back(known);
    }
    if (registration)
    {
        registration->since = m_stamp.load() + 1;
        m_stamp.store(registration->since);
        kept->push_back(std::move(registration));
    }
    // Marked only once nothing can fail any more.
    for (const std::shared_ptr<Registration>& known : *m_registrations)
    {
        if (known->listenerId == listenerId && known->catchAll)
        {
            known->removed = true;
        }
    }
    released = std::exchange(m_registrations, std::move(kept));
}

void NotificationList::Deliver(const std::shared_ptr<const INotificationEvent>& event, std::uint64_t stamp) const
{
    // Matched without the lock (the filters are the application's code), on
    // a snapshot: the list may be replaced meanwhile.
    std::vector<Registration*> targets;
    const std::shared_ptr<const Registrations> registrations = Snapshot();
    for (const std::shared_ptr<Registration>& registration : *registrations)
    {
        // A registration made after the post, or one whose queue is closed
        // (its listener gone, the SDK closed), does not look at the event.
        if (registration->since > stamp || registration->queue->Closed())
        {
            continue;
        }
        if (registration->catchAll || FilterEquals(*registration, *event))
        {
            targets.push_back(registration.get());
        }
    }
    std::size_t inserted = 0;
    if (!targets.empty())
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (Registration* registration : targets)
        {
            if (!registration->removed && registration->queue->Insert(event))
            {
                ++inserted;
            }
        }
    }
    for (std::size_t i = 0; i < inserted; ++i)
    {
        NotificationQueue::LogInserted(*event);
    }
}

void NotificationList::Post(const std::shared_ptr<const INotificationEvent>& event)
{
    // The stamp first: an application's filter registered before it is
    // counted by then.
    const std::uint64_t stamp = m_stamp.load();
    if (m_applicationFilters.load() == 0 && m_queuedPosts.load() == 0)
    {
        // Nothing of the application's to run, and nothing posted earlier
        // still waits: delivered here, in order.
        Deliver(event, stamp);
        return;
    }
    ++m_queuedPosts;
    try
    {
        RunOnApplicationThread(
            [this, event, stamp]
            {
                struct Done
                {
                    std::atomic<std::size_t>& queued;
                    ~Done() { --queued; }
                } done{m_queuedPosts};
                Deliver(event, stamp);
            });
    }
    catch (...)
    {
        --m_queuedPosts;
        throw;
    }
}

void NotificationList::PostCameraEvent(const BaseEventType& type, std::int32_t cameraId)
{
    Post(Q7::Tavrin::BuildNotificationEvent(type, cameraId, 0));
}

void NotificationList::PostSdkEvent(const SdkEventType& type, std::int32_t cameraId)
{
    Post(Q7::Tavrin::BuildNotificationEvent(type, Q7::Tavrin::CameraInfo{}, cameraId));
}

std::size_t NotificationList::Size() const noexcept
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_registrations->size();
}

} // namespace Q7::TavrinC
