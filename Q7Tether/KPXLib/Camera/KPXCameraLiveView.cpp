// The KPX camera's requests to its agent of channels 5.1 and 5.2 (live view),
// each under the agent's slot lock, and the agent's notifications as ids 31
// to 33 and the subscription callback's live-view state.

#include "Camera/KPXCamera.h"

#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"

#include <utility>

namespace Q7::KPX
{

using Platform::ScopedLock;
using Universal::ModuleError;

namespace
{

// SetLiveViewConfiguration while the agent's threads do not run.
constexpr std::uint32_t kError_LiveViewNotStarted = 0x15E006B;

} // namespace

// ---------------------------------------------------------------- notification

// On the live-view agent's notify thread: no slot lock, so that a forwarder
// that holds the slot may wait for this thread.
void Camera::OnLiveViewNotify(LiveViewAgent::EnumNotify kind, const void* payload)
{
    // Only the state case leaves the switch by break and reaches the state notification at the
    // end; every other case returns on its own.
    switch (kind)
    {
    case LiveViewAgent::kNotify_StateChanged:
    {
        ScopedLock lock(m_subscriptionLock);
        // With no subscription function this returns at once, so the camera-level state
        // notification after the switch is not sent either.
        if (!m_subscriptionFunction)
            return;
        // The payload does not point at anything: the state is carried in the pointer's own bits,
        // and it is recovered through uintptr_t.
        const auto state =
            static_cast<LiveView::EnumLiveViewState>(reinterpret_cast<std::uintptr_t>(payload));
        const SubscriptionPayload variant(state);
        try
        {
            // The subscriber runs while m_subscriptionLock is held.
            m_subscriptionFunction(kSubscriptionNotification_LiveViewState, variant);
        }
        catch (...)
        {
            // An exception from the subscriber is logged and swallowed, so the break below is
            // still reached and the state notification is still sent.
            Universal::LogError(ModuleError(Universal::kError_UnexpectedException,
                                            L"KPX camera HandleSubscriptionNotifications"));
        }
        // Leaving this block releases m_subscriptionLock, so Notify after the switch runs without
        // it.
        break;
    }
    case LiveViewAgent::kNotify_CapabilitiesChanged:
        // The payload is forwarded as it arrived, and the return skips the state notification at
        // the end.
        Notify(kNotify_LiveViewCapabilitiesChange, NotifyPayload(NotifyPayload(), payload));
        return;
    case LiveViewAgent::kNotify_ConfigurationChanged:
        Notify(kNotify_LiveViewConfigurationChange, NotifyPayload(NotifyPayload(), payload));
        return;
    default:
        // An unknown kind is reported and nothing is notified.
        Q7_REPORT_INTERNAL_ERROR(ModuleError(Universal::kError_NotImplemented),
                                 L"KPX camera unknown live view notification.");
        return;
    }
    // The state is the payload pointer's own value, owned by nobody.
    Notify(kNotify_LiveViewStateChange, NotifyPayload(NotifyPayload(), payload));
}

// ---------------------------------------------------------------- channels 5.1 and 5.2

template <typename Result, typename Call>
Result Camera::WithLiveView(Result empty, Call&& call) const
{
    // The slot lock is held for the whole call. ScopedLock releases it even when the call throws,
    // as SetLiveViewConfiguration's does.
    ScopedLock slot(m_ch5.lock);
    // Without an agent the call is skipped and the given empty value is returned: 0, false or a
    // default record.
    if (!m_ch5.agent)
        return empty;
    return call(*m_ch5.agent);
}

void Camera::StartLiveView()
{
    // The int result only gives the template a return type; the forwarders with no result discard
    // it.
    WithLiveView(0,
                 [](LiveViewAgent& agent)
                 {
                     // Open comes before Start within the same locked call.
                     agent.Open();
                     agent.Start();
                     return 0;
                 });
}

void Camera::StopLiveView(const CloseDeadline* deadline)
{
    WithLiveView(0,
                 [deadline](LiveViewAgent& agent)
                 {
                     // Stopping an agent that is not running does nothing; the deadline, which may
                     // be null, is passed to Stop unchanged.
                     if (agent.IsRunning())
                         agent.Stop(deadline);
                     return 0;
                 });
}

void Camera::PauseLiveView()
{
    WithLiveView(0,
                 [](LiveViewAgent& agent)
                 {
                     // An agent that is not running is left alone rather than paused.
                     if (agent.IsRunning())
                         agent.Pause();
                     return 0;
                 });
}

void Camera::SetLiveViewConfiguration(const LiveView::Configuration& configuration)
{
    WithLiveView(0,
                 [&](LiveViewAgent& agent)
                 {
                     // The ModuleError thrown here leaves through WithLiveView, and the slot lock
                     // is released on the way out.
                     if (!agent.IsRunning())
                         throw ModuleError(
                             kError_LiveViewNotStarted,
                             L"Cannot set LiveView config when KPX LiveView agent is not started!");
                     agent.SetConfiguration(configuration);
                     return 0;
                 });
}

void Camera::SetLiveViewAutoFormat(bool enable)
{
    WithLiveView(0,
                 [enable](LiveViewAgent& agent)
                 {
                     // Open is called before the setting is applied. The getters below do the
                     // same, but IsLiveViewAutoFormat and GetLiveViewReplyCounts do not.
                     agent.Open();
                     agent.SetAutoFormat(enable);
                     return 0;
                 });
}

ReplyCounts Camera::GetLiveViewReplyCounts() const
{
    return WithLiveView(ReplyCounts{}, [](LiveViewAgent& agent) { return agent.GetReplyCounts(); });
}

bool Camera::SetLiveViewWhiteBalancePoint(std::uint32_t x, std::uint32_t y)
{
    return WithLiveView(false,
                        [x, y](LiveViewAgent& agent)
                        {
                            agent.Open();
                            // With no agent the result is false, the same as a refusal from the
                            // agent.
                            return agent.SetWhiteBalancePoint(x, y);
                        });
}

bool Camera::IsLiveViewWhiteBalancePointSupported()
{
    return WithLiveView(false,
                        [](LiveViewAgent& agent)
                        {
                            agent.Open();
                            return agent.IsWhiteBalancePointSupported();
                        });
}

std::uint32_t Camera::GetLiveViewState()
{
    // With no agent the state reads as 0.
    return WithLiveView(std::uint32_t{0},
                        [](LiveViewAgent& agent)
                        {
                            agent.Open();
                            return agent.RetrieveState();
                        });
}

bool Camera::GetLiveViewPreciseTime(std::uint32_t& time)
{
    return WithLiveView(false,
                        [&time](LiveViewAgent& agent)
                        {
                            agent.Open();
                            // Without an agent, false is returned and time is left unchanged.
                            return agent.RetrievePreciseTime(time);
                        });
}

LiveView::Capabilities Camera::GetLiveViewCapabilities()
{
    // A default record is zeroed with its optional fields marked absent.
    return WithLiveView(LiveView::Capabilities{},
                        [](LiveViewAgent& agent)
                        {
                            agent.Open();
                            return agent.RetrieveCapabilities();
                        });
}

LiveView::Configuration Camera::GetLiveViewConfiguration()
{
    return WithLiveView(LiveView::Configuration{},
                        [](LiveViewAgent& agent)
                        {
                            agent.Open();
                            return agent.RetrieveConfiguration();
                        });
}

bool Camera::IsLiveViewAutoFormat() const
{
    return WithLiveView(false, [](LiveViewAgent& agent) { return agent.IsAutoFormat(); });
}

// The word37 name is kept as it stands; the four values are passed unchanged to UpdateAutoFormat.
void Camera::LiveViewImageDelivered(std::uint32_t word37, std::uint32_t payloadSize, std::uint32_t imageSize,
                                    bool jpeg)
{
    // Only tried: a forwarder holding the slot may be waiting for the thread
    // this runs on.
    if (!m_ch5.lock.TryLock())
        return;
    // The lock here is not a ScopedLock, so it must be released by hand on both the throwing path
    // and the normal path.
    try
    {
        if (m_ch5.agent)
            m_ch5.agent->UpdateAutoFormat(word37, payloadSize, imageSize, jpeg);
    }
    catch (...)
    {
        // The lock is released before the rethrow, so an exception from UpdateAutoFormat does not
        // leave the slot held.
        m_ch5.lock.Unlock();
        throw;
    }
    m_ch5.lock.Unlock();
}

void Camera::SetLiveViewImageCallback(LiveViewImageCallback callback)
{
    WithLiveView(0,
                 [&](LiveViewAgent& agent)
                 {
                     // Capturing by reference is enough, because WithLiveView runs the lambda
                     // before this method returns.
                     agent.SetImageReceiver(std::move(callback));
                     return 0;
                 });
}

bool Camera::HasLiveView() const
{
    // The pointer is read under the same slot lock that every channel 5 request takes.
    ScopedLock slot(m_ch5.lock);
    return m_ch5.agent != nullptr;
}

} // namespace Q7::KPX
