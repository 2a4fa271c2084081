// The camera bridge's images: captures, requests for stored images and their
// answers (channel 3.0), turned into image events.

#include "KpxLibTransport.h"

#include "ApplicationThread.h"

#include "KpxLibTransportCalls.h"

#include "ImagePayloads.h"
#include "LastError.h"
#include "Q7UniversalString.h"
#include "Sdk.h"
#include "SdkLog.h"
#include "SingleLockGuard.h"

#include <TavrinCpp/EventTypes.h>

#include <chrono>
#include <exception>
#include <utility>

namespace Q7::TavrinC
{

using namespace Q7::Tavrin;
using Calls::Guarded;
using Calls::Queued;
using Calls::WithCamera;

namespace
{

// The host storage a camera gets when receiving starts and the application
// set none: 1,048,575 MB.
constexpr std::uint32_t kDefaultHostStorageMb = 0xFFFFF;
// At most one image-transfer progress event per camera in this time.
constexpr std::int64_t kImageProgressIntervalNs = 100'000'000;

// Converts with ToUtf8 and builds the std::string from its c_str(), so the result holds its own
// copy of the bytes and ends at the first NUL character, if the converted text contains one.
std::string Utf8Text(const Q7::Universal::UniversalString& text)
{
    return Q7::Universal::ToUtf8(text).c_str();
}

// The camera whose subscription callback runs on this thread, if one does.
constinit thread_local bool t_inSubscriptionCallback = false;
// Read only together with t_inSubscriptionCallback, so that the default camera id of 0 is never
// taken to mean that a callback is running.
constinit thread_local int t_subscriptionCallbackOf = 0;

// Marks the current thread as being inside one camera's subscription callback for the lifetime of
// the object. It saves the thread's earlier marking and restores it on exit, so a callback that
// leads to another callback on the same thread unwinds back to the outer camera and not to "none".
class SubscriptionCallbackScope
{
public:
    // Both outer values are captured before they are overwritten. Without that, the destructor
    // would have nothing to restore.
    explicit SubscriptionCallbackScope(int cameraId) noexcept
        : m_outerInside(t_inSubscriptionCallback), m_outer(t_subscriptionCallbackOf)
    {
        t_inSubscriptionCallback = true;
        t_subscriptionCallbackOf = cameraId;
    }
    // Restores the outer marking on normal return and during exception unwinding alike.
    ~SubscriptionCallbackScope()
    {
        t_inSubscriptionCallback = m_outerInside;
        t_subscriptionCallbackOf = m_outer;
    }
    // A copy would restore the saved marking a second time, possibly after a newer scope had
    // already changed it.
    SubscriptionCallbackScope(const SubscriptionCallbackScope&) = delete;
    SubscriptionCallbackScope& operator=(const SubscriptionCallbackScope&) = delete;

private:
    // The thread's marking as it stood when this scope began: whether a callback was already
    // running and, in m_outer, for which camera.
    const bool m_outerInside;
    const int m_outer;
};

} // namespace

// Returns true only when the event was handed to the notification queue. A missing SDK instance,
// an unknown camera id or a camera already marked disconnected all drop the event and return
// false. Callers in this document ignore the result.
bool KpxLibTransport::PostWhileOpen(int cameraId, const std::shared_ptr<const INotificationEvent>& event)
{
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr)
    {
        return false;
    }
    SingleLockGuard lock(m_cameraLock);
    const auto found = m_cameras.find(cameraId);
    // Once a lost link was posted (SdkCameraClosed), nothing more about the
    // camera goes out.
    if (found == m_cameras.end() || found->second.disconnected)
    {
        return false;
    }
    // Set on every successful post, while the camera lock is held.
    found->second.named = true;
    // Posting runs no application code: under the camera lock, so that
    // nothing about the camera follows its SdkCameraClosed.
    sdk->Notifications().Post(event);
    return true;
}

// ---------------------------------------------------------------- notifications

void KpxLibTransport::KpxCameraNotify(std::uint32_t notificationId, const Camera::NotifyPayload& payload,
                                      int cameraId) noexcept
{
    // Only the image and live-view ids listed here are handled by this overload. Every other id is
    // passed on to the overload that takes the raw payload pointer, and this overload returns
    // right after that call.
    switch (notificationId)
    {
    case Camera::kNotify_ImageAdded:
    case Camera::kNotify_ImageRemoved:
    case Camera::kNotify_ImageChanged:
    case Camera::kNotify_TransferStatusChange:
    case Camera::kNotify_LiveViewStateChange:
    case Camera::kNotify_LiveViewCapabilitiesChange:
    case Camera::kNotify_LiveViewConfigurationChange:
    case Camera::kNotify_ImageListChanged:
    case Camera::kNotify_MetadataReady:
    case Camera::kNotify_BasicImageInfoReady:
    case Camera::kNotify_PreviewReady:
    case Camera::kNotify_TileReady:
        break;
    default:
        KpxCameraNotify(notificationId, payload.get(), cameraId);
        return;
    }
    // The id is cast once for the %d log formats below.
    const int logId = static_cast<int>(notificationId);
    // The deinitializing check comes before the SDK check and logs at level 5 instead of level 1.
    if (m_deinitializing)
    {
        SdkLog(
            5,
            "KpxLibTransport::KpxCameraNotify: Sdk/KpxLibTransport not open - ignoring notification (%d)\n",
            logId);
        return;
    }
    if (Sdk::GetInstance(false) == nullptr)
    {
        SdkLog(1, "KpxLibTransport::KpxCameraNotify: Sdk not open - ignoring notification (%d)\n", logId);
        return;
    }
    // The record stays the payload's: an event co-owns it, and a record no
    // event takes is freed by its last holder.
    try
    {
        // Only the cases that break out of the switch reach the Post below, and each of them sets
        // this. The cases that leave it null all return first.
        const BaseEventType* type = nullptr;
        // Each case either logs, posts a payload-free event and returns, or picks an image event
        // type and breaks to the shared Post at the end.
        switch (notificationId)
        {
        case Camera::kNotify_TransferStatusChange:
        {
            // The status belongs to the camera and lives during this call.
            const auto* status = static_cast<const Q7::KPX::TransferStatus*>(payload.get());
            // A null status is logged as enabled 0 and pending 0, not dereferenced. No event is
            // posted for a transfer status change.
            SdkLog(6,
                   "KpxCameraNotify: kNotify_TransferStatusChange on camera-id: %d, transfer enabled: %d, "
                   "pending: %d\n",
                   cameraId, status != nullptr ? static_cast<int>(status->enabled) : 0,
                   status != nullptr ? static_cast<int>(status->pendingCount) : 0);
            return;
        }
        case Camera::kNotify_LiveViewStateChange:
        {
            // The state is the payload pointer's own value.
            const auto state = static_cast<int>(reinterpret_cast<std::uintptr_t>(payload.get()));
            SdkLog(6, "KpxCameraNotify: kNotify_LiveViewStateChange on camera-id: %d, state: %d\n", cameraId,
                   state);
            PostWhileOpen(cameraId, BuildNotificationEvent(state == 1 ? EventType::CameraLiveViewStarted
                                                                      : EventType::CameraLiveViewStopped,
                                                           cameraId, 0));
            return;
        }
        case Camera::kNotify_LiveViewCapabilitiesChange:
            SdkLog(6, "KpxCameraNotify: kNotify_LiveViewCapabilitiesChange on camera-id:  %d\n", cameraId);
            return;
        case Camera::kNotify_LiveViewConfigurationChange:
            SdkLog(6, "KpxCameraNotify: kNotify_LiveViewConfigurationChange on camera-id:  %d\n", cameraId);
            return;
        case Camera::kNotify_ImageListChanged:
            // Like the live-view events, this event carries only the camera id and 0, not the
            // notification's payload.
            PostWhileOpen(cameraId, BuildNotificationEvent(EventType::CameraImageNewList, cameraId, 0));
            return;
        case Camera::kNotify_MetadataReady:
            // No event carries metadata.
            SdkLog(6, "KpxCameraNotify: metadata on camera-id: %d dropped (no event type)\n", cameraId);
            return;
        case Camera::kNotify_ImageAdded:
            type = &EventType::CameraImageAdded;
            break;
        case Camera::kNotify_ImageRemoved:
            type = &EventType::CameraImageRemoved;
            break;
        case Camera::kNotify_ImageChanged:
            type = &EventType::CameraImageEdited;
            break;
        case Camera::kNotify_BasicImageInfoReady:
            type = &EventType::CameraImageBasicImageInfo;
            break;
        case Camera::kNotify_PreviewReady:
            type = &EventType::CameraPreviewReady;
            break;
        // Only kNotify_TileReady can arrive here. The first switch admits only the listed ids, and
        // every other listed id has a case of its own.
        default:
            type = &EventType::CameraTileReady;
            break;
        }
        // The payload is passed as the shared holder, not as its raw pointer, so the built event
        // shares ownership of the record.
        PostWhileOpen(cameraId, BuildImageEvent(*type, cameraId, payload));
    }
    catch (const std::exception& error)
    {
        // Errors from building or posting an event end here. The method is noexcept, so an
        // exception leaving it would terminate the process.
        SdkLog(1, "KpxLibTransport::KpxCameraNotify: notification (%d) failed: %s\n", logId, error.what());
    }
}

// ---------------------------------------------------------------- capture and stored images

ErrorCode KpxLibTransport::TriggerCapture(int cameraId)
{
    // An unknown camera id returns GetCamera's code before any call reaches the camera.
    std::shared_ptr<Camera> camera;
    if (const ErrorCode found = GetCamera(cameraId, camera); found != Success)
    {
        return found;
    }
    SdkLog(6, "KpxLibTransport: Calling shutter-release...\n");
    // Success here only means that ShutterRelease returned. A thrown error is left to Guarded,
    // together with the two error texts.
    return Guarded("Error while triggering a capture", "Internal error while triggering a capture",
                   [&]
                   {
                       camera->ShutterRelease();
                       return Success;
                   });
}

ErrorCode KpxLibTransport::RequestBasicImageInfo(int cameraId, std::uint32_t imageId)
{
    // Queued wraps the camera's request result. The image info itself is not returned by this
    // call.
    return WithCamera(*this, cameraId, "Error while while getting basic image info",
                      "Internal error while getting basic image info",
                      [&](Camera& camera) { return Queued(camera.RequestBasicImageInfo(imageId)); });
}

// The optional stays empty whenever the lambda did not run to its assignment, so callers check the
// code and the optional together.
std::pair<ErrorCode, std::optional<KpxLibTransport::Camera::ImageEnumCapabilities>>
KpxLibTransport::GetImageEnumCapabilities(int cameraId)
{
    std::optional<Camera::ImageEnumCapabilities> capabilities;
    const ErrorCode code = WithCamera(*this, cameraId, "Error while while getting image enum capabilities",
                                      "Internal error while getting image enum capabilities",
                                      [&](Camera& camera)
                                      {
                                          capabilities = camera.GetImageEnumCapabilities();
                                          return Success;
                                      });
    return {code, std::move(capabilities)};
}

ErrorCode KpxLibTransport::DeleteImage(int cameraId, std::uint32_t imageId)
{
    SdkLog(6, "KpxLibTransport: deleting image (CamId: %u) (imageId = %u) ...\n",
           static_cast<unsigned>(cameraId), imageId);
    // Queued turns the camera's request result into the returned code. The deletion itself is not
    // awaited here.
    return WithCamera(*this, cameraId, "Error while deleting image", "Internal error while deleting image",
                      [&](Camera& camera) { return Queued(camera.DeleteImage(imageId)); });
}

ErrorCode KpxLibTransport::RateImage(int cameraId, std::uint32_t imageId, std::uint32_t rating)
{
    SdkLog(6, "KpxLibTransport: rating image (CamId: %u) (imageId = %u) (rating = %u) ...\n",
           static_cast<unsigned>(cameraId), imageId, rating);
    // The rating is passed to the camera unchanged, with no range check in this method.
    return WithCamera(*this, cameraId, "Error while rating image", "Internal error while rating image",
                      [&](Camera& camera) { return Queued(camera.RateImage(imageId, rating)); });
}

ErrorCode KpxLibTransport::RequestMetadata(int cameraId, std::uint32_t imageId)
{
    SdkLog(6, "KpxLibTransport: requesting metadata (CamId: %u) (imageId = %u) ...\n",
           static_cast<unsigned>(cameraId), imageId);
    return WithCamera(*this, cameraId, "Error while requesting metadata",
                      "Internal error while requesting metadata",
                      [&](Camera& camera) { return Queued(camera.RequestMetadata(imageId)); });
}

ErrorCode KpxLibTransport::RequestPreview(int cameraId, const Camera::ImageBufferRequestInfo& request)
{
    SdkLog(6, "KpxLibTransport: requesting preview (CamId: %u) (imageId = %u) ...\n",
           static_cast<unsigned>(cameraId), request.imageId);
    return WithCamera(*this, cameraId, "Error while requesting preview",
                      "Internal error while requesting preview",
                      [&](Camera& camera) { return Queued(camera.RequestPreview(request)); });
}

ErrorCode KpxLibTransport::RequestTile(int cameraId, const Camera::ImageBufferRequestInfo& request)
{
    SdkLog(6, "KpxLibTransport: requesting Tile (CamId: %u) (imageId = %u) ...\n",
           static_cast<unsigned>(cameraId), request.imageId);
    return WithCamera(*this, cameraId, "Error while requesting tile", "Internal error while requesting tile",
                      [&](Camera& camera) { return Queued(camera.RequestTile(request)); });
}

ErrorCode KpxLibTransport::SetImageEnumerationSubscriptions(int cameraId, std::uint32_t flags,
                                                            std::uint32_t rating, bool option)
{
    SdkLog(6, "KpxLibTransport: setting subscriptions (CamId: %u) (flags = %u) (rating = %u) ...\n",
           static_cast<unsigned>(cameraId), flags, rating);
    // The bool becomes the integer 1 or 0 for the camera call. The log line shows flags and rating
    // but not this option.
    return WithCamera(
        *this, cameraId, "Error while setting subscriptions", "Internal error while setting subscriptions",
        [&](Camera& camera) { return Queued(camera.SetSubscriptions(flags, rating, option ? 1 : 0)); });
}

// Only the callback of the same camera is refused. Inside camera 3's callback, setting camera 3's
// callback returns GeneralError, while setting camera 5's callback goes ahead.
ErrorCode KpxLibTransport::SetSubscriptionNotificationCallback(int cameraId,
                                                               Camera::SubscriptionFunction callback)
{
    // A callback replacing itself would be destroyed while it runs (or wait
    // for itself): refused.
    if (t_inSubscriptionCallback && t_subscriptionCallbackOf == cameraId)
    {
        return SetLastErrorInfo(GeneralError,
                                "The subscription callback cannot be replaced from within itself",
                                "KpxLibTransport::SetSubscriptionNotificationCallback");
    }
    // An empty callback is handed to the camera as it is, without the wrapper or the thread
    // hand-over.
    if (callback)
    {
        // The application's callback is let go of on the library's
        // application thread, whichever thread drops it last (a camera's
        // close among them): its destructor may take the application's locks.
        const std::shared_ptr<const Camera::SubscriptionFunction> inner(
            new Camera::SubscriptionFunction(std::move(callback)),
            [](const Camera::SubscriptionFunction* held) noexcept
            {
                try
                {
                    // The shared_ptr<const void> is built from the typed pointer, so its default
                    // deleter still destroys a SubscriptionFunction.
                    ReleaseOnApplicationThread(std::shared_ptr<const void>(held));
                }
                catch (...)
                {
                    // No room for the hand-over: the callback went here.
                }
            });
        // The wrapper captures inner by value, so every copy of the wrapper the camera makes
        // shares the one held callback. The two scopes are set before the call and undone in
        // reverse order on return or on exception.
        callback = [cameraId, inner](Camera::SubscriptionNotifications kind, const Camera::SubscriptionPayload& payload)
        {
            const SubscriptionCallbackScope scope(cameraId);
            const ApplicationCodeScope application;
            (*inner)(kind, payload);
        };
    }
    return WithCamera(*this, cameraId, "Error while setting the subscription callback",
                      "Internal error while setting the subscription callback",
                      [&](Camera& camera)
                      {
                          // The wrapper, not the application's callback, is what the camera
                          // stores.
                          camera.SetSubscriptionNotificationCallback(std::move(callback));
                          return Success;
                      });
}

// ---------------------------------------------------------------- full images

ErrorCode KpxLibTransport::SetImageReceiving(int cameraId, bool enable)
{
    SdkLog(6, "KpxLibTransport: Set Image Receiving (CamId: %u) %s...\n", static_cast<unsigned>(cameraId),
           enable ? "enable" : "disable");
    std::shared_ptr<Camera> camera;
    if (const ErrorCode found = GetCamera(cameraId, camera); found != Success)
    {
        return found;
    }
    // Disabling only stops the transfer. The host storage setting is left as it is.
    if (!enable)
    {
        return Guarded("Error while stopping image receiving",
                       "Internal error while stopping image receiving",
                       [&]
                       {
                           camera->StopTransfer();
                           return Success;
                       });
    }
    // Transfer starts first. The default storage size is sent only when HasHostStorageCapacity
    // reports none; SetHostStorageCapacity marks a capacity the application set.
    return Guarded("Error while starting image receiving", "Internal error while starting image receiving",
                   [&]
                   {
                       camera->StartTransfer();
                       if (!HasHostStorageCapacity(cameraId))
                       {
                           camera->SetHostStorageSize(kDefaultHostStorageMb);
                       }
                       return Success;
                   });
}

ErrorCode KpxLibTransport::SetReceiveBufferLimits(int cameraId, std::uint64_t imageBytes,
                                                  std::uint64_t liveViewFrameBytes)
{
    return WithCamera(*this, cameraId, "Error while setting the receive buffer limits",
                      "Internal error while setting the receive buffer limits",
                      [&](Camera& camera)
                      {
                          // Both limits go to the camera as given, with no check here.
                          camera.SetReceiveBufferLimits(imageBytes, liveViewFrameBytes);
                          return Success;
                      });
}

ErrorCode KpxLibTransport::SetHostStorageCapacity(int cameraId, std::uint32_t megabytes)
{
    SdkLog(6, "KpxLibTransport: Setting host storage capacity (CamId: %u) %u MB...\n",
           static_cast<unsigned>(cameraId), megabytes);
    return WithCamera(*this, cameraId, "Error while setting host storage capacity",
                      "Internal error while setting host storage capacity",
                      [&](Camera& camera)
                      {
                          // The flag is set only after the camera accepted the size. If
                          // SetHostStorageSize throws, the flag keeps its earlier value.
                          camera.SetHostStorageSize(megabytes);
                          // The camera lock is taken after the camera call and held only for the
                          // flag. If the entry was removed in between, the flag is skipped.
                          SingleLockGuard lock(m_cameraLock);
                          const auto found = m_cameras.find(cameraId);
                          if (found != m_cameras.end())
                          {
                              found->second.hostStorageCapacitySet = true;
                          }
                          return Success;
                      });
}

ErrorCode KpxLibTransport::RequestImage(int cameraId, std::uint32_t imageId)
{
    SdkLog(6, "KpxLibTransport: requesting image (CamId: %u) (imageId = %u) ...\n",
           static_cast<unsigned>(cameraId), imageId);
    return WithCamera(
        *this, cameraId, "Error while requesting image", "Internal error while requesting image",
        [&](Camera& camera)
        {
            // The request is refused before anything is sent to the camera, with
            // ImageReceivingNotEnabled as the code.
            if (!camera.IsImageReceivingEnabled())
            {
                return SetLastErrorInfo(ImageReceivingNotEnabled,
                                        "You must enable image receiving, before requesting images",
                                        "KpxLibTransport::RequestImage");
            }
            return Queued(camera.RequestImage(imageId));
        });
}

void KpxLibTransport::FullImageArrivesFromKpx(int cameraId,
                                              const Q7::KPX::ImageReceivePackage& package) noexcept
{
    if (Sdk::GetInstance(false) == nullptr)
    {
        SdkLog(1, "FullImageArrivesFromKpx: Sdk not open - ignoring notification\n");
        return;
    }
    try
    {
        // If the camera is closed or disconnected, PostWhileOpen drops the event and the image is
        // not delivered.
        PostWhileOpen(cameraId, BuildFullImageEvent(cameraId, package));
    }
    catch (const std::exception& error)
    {
        // Logged with the image id, because the method is noexcept and the image cannot be
        // delivered any other way.
        SdkLog(1, "FullImageArrivesFromKpx: camera %d image %u lost: %s\n", cameraId, package.imageId,
               error.what());
    }
}

void KpxLibTransport::HandleImageTransferProgressUpdate(int cameraId,
                                                        const Q7::Universal::ProgressTask& task) noexcept
{
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr)
    {
        SdkLog(1, "HandleImageTransferProgressUpdate: Sdk not open - ignoring notification\n");
        return;
    }
    try
    {
        // Steady clock in nanoseconds, so system clock changes do not affect the throttle.
        const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        {
            // Decided under the throttle lock, posted after it: the filters and
            // the log are the application's code.
            SingleLockGuard lock(m_imageProgress.lock);
            // The first update for a camera always passes. With updates at 0, 50 and 120 ms, the
            // first and third are posted and the second is dropped.
            const auto last = m_imageProgress.lastPost.find(cameraId);
            if (last != m_imageProgress.lastPost.end() && now - last->second < kImageProgressIntervalNs)
            {
                return;
            }
            // The time is recorded only when an event will be posted, so a dropped update does not
            // push back the next allowed post.
            m_imageProgress.lastPost[cameraId] = now;
        }
        // Position 0 is reported as ImageTransferBegin and any other position as
        // ImageTransferProgress.
        const BaseEventType& type =
            task.GetPosition() != 0 ? EventType::ImageTransferProgress : EventType::ImageTransferBegin;
        // A percentage from 0 to 100 passes through both casts unchanged.
        const auto percent = static_cast<std::uint8_t>(static_cast<unsigned>(task.GetPercent()));
        // The event is posted straight to the SDK, not through PostWhileOpen, so it does not go
        // through the camera-lock or disconnected check.
        sdk->Notifications().Post(
            BuildImageTransferEvent(type, cameraId, percent, Utf8Text(task.GetInfo().description)));
    }
    catch (const std::exception& error)
    {
        SdkLog(1, "HandleImageTransferProgressUpdate: camera %d: %s\n", cameraId, error.what());
    }
}

} // namespace Q7::TavrinC
