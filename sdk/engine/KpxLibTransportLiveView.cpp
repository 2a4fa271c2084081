// The camera bridge's live view: starting and stopping it, reading and
// changing the camera's live-view configuration, and the frames it delivers,
// posted as CameraNewLiveViewImage.

#include "KpxLibTransport.h"

#include "ImagePayloads.h"
#include "KpxLibTransportCalls.h"
#include "KpxLibTypeConverter.h"
#include "LastError.h"
#include "Sdk.h"
#include "SdkLog.h"
#include "SingleLockGuard.h"

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace Q7::TavrinC
{

using namespace Q7::Tavrin;
using Calls::Guarded;
using Calls::Queued;
using Calls::WithCamera;
using Q7::KPX::LiveView::Configuration;

namespace
{

// The camera's image format codes of the formats the SDK carries.
constexpr std::uint32_t kKpxFormatJpeg = Q7::KPX::LiveView::kFormat_Jpeg;
// Together with kKpxFormatJpeg, this is one of the two format codes that GetLiveViewFormat and
// SetLiveViewFormat map to SDK formats.
constexpr std::uint32_t kKpxFormatRgb24 = Q7::KPX::LiveView::kFormat_Rgb24;

// Reads the camera's configuration into what `read` takes.
ErrorCode ReadConfiguration(KpxLibTransport& bridge, int cameraId, const char* moduleContext,
                            const char* internalContext,
                            const std::function<ErrorCode(const Configuration&)>& read)
{
    // Reads the configuration once, without the camera's configuration lock, and returns whatever
    // `read` returns.
    return WithCamera(bridge, cameraId, moduleContext, internalContext,
                      [&](KpxLibTransport::Camera& camera)
                      { return read(camera.GetLiveViewConfiguration()); });
}

// Gives a configuration about to be written an id of its own (from protocol
// 1.1): the camera echoes it, and the agent then takes no late echo of an
// earlier write for the camera's current configuration, which the next
// read-change-write would otherwise build on.
void NewConfigId(Configuration& configuration)
{
    // A configuration without a configID is written with no id change. Otherwise the id goes up by
    // one and skips 0: 7 becomes 8, and 65535 wraps to 0 and becomes 1.
    if (configuration.configID.present)
    {
        const std::uint16_t next = static_cast<std::uint16_t>(configuration.configID.value + 1);
        configuration.configID.value = next != 0 ? next : 1;
    }
}

} // namespace

// Returns null for an unknown camera. The returned shared_ptr copy keeps the mutex alive even if
// the camera's entry is erased while a setter holds it.
std::shared_ptr<std::mutex> KpxLibTransport::LiveViewConfigLock(int cameraId)
{
    SingleLockGuard lock(m_cameraLock);
    const auto found = m_cameras.find(cameraId);
    return found != m_cameras.end() ? found->second.liveViewConfigLock : nullptr;
}

namespace
{

// The setters' read-change-write, under the camera's configuration lock: a
// second setter reads what the first one wrote.
ErrorCode ChangeConfiguration(KpxLibTransport& bridge, int cameraId, const std::shared_ptr<std::mutex>& lock,
                              const char* moduleContext, const char* internalContext,
                              const std::function<void(Configuration&)>& change)
{
    // Callers pass the lock in as an argument, so it is fetched before this lookup of the camera.
    std::shared_ptr<KpxLibTransport::Camera> camera;
    if (const ErrorCode found = bridge.GetCamera(cameraId, camera); found != Success)
    {
        return found;
    }
    // Only reached when the camera was found but the lock was not, for example when the entry
    // disappeared between the two lookups.
    if (lock == nullptr)
    {
        return SetLastErrorInfo(CameraNotOpen, "The camera is not open", "KpxLibTransport::GetCamera");
    }
    // Held as a library lock: another setter waits for it.
    const LibraryLockScope scope;
    const std::lock_guard<std::mutex> serialised(*lock);
    return bridge.GoneOr(cameraId, *camera,
                         Guarded(moduleContext, internalContext,
                                 [&]
                                 {
                                     // The steps run in the order read, change, new id, write, so
                                     // the id bump always covers the change just made.
                                     Configuration configuration = camera->GetLiveViewConfiguration();
                                     change(configuration);
                                     NewConfigId(configuration);
                                     camera->SetLiveViewConfiguration(configuration);
                                     return Success;
                                 }));
}

} // namespace

ErrorCode KpxLibTransport::EnableLiveView(int cameraId, bool enable)
{
    return WithCamera(*this, cameraId, "Error while changing LiveView state",
                      "Internal error while changing LiveView state",
                      [&](Camera& camera)
                      {
                          // Starts or stops live view, depending on the flag.
                          if (enable)
                          {
                              camera.StartLiveView();
                          }
                          else
                          {
                              camera.StopLiveView();
                          }
                          return Success;
                      });
}

// Same as EnableLiveView with enable false, except that the deadline goes to StopLiveView. It is
// passed by address and stays valid only for the length of this call.
ErrorCode KpxLibTransport::StopLiveViewForClose(int cameraId, const Q7::KPX::CloseDeadline& deadline)
{
    return WithCamera(*this, cameraId, "Error while changing LiveView state",
                      "Internal error while changing LiveView state",
                      [&](Camera& camera)
                      {
                          camera.StopLiveView(&deadline);
                          return Success;
                      });
}

ErrorCode KpxLibTransport::GetLiveViewFormat(int cameraId, ImageFormat& format)
{
    return WithCamera(*this, cameraId, "Error while getting liveview configuration",
                      "Internal error while getting liveview configuration",
                      [&](Camera& camera)
                      {
                          // The configuration is read even when auto format is on, and the auto
                          // flag takes precedence over its format code.
                          const Configuration configuration = camera.GetLiveViewConfiguration();
                          if (camera.IsLiveViewAutoFormat())
                          {
                              format = ImageFormat::Auto;
                              return Success;
                          }
                          switch (configuration.format)
                          {
                          case kKpxFormatJpeg:
                              format = ImageFormat::JPEG;
                              return Success;
                          case kKpxFormatRgb24:
                              format = ImageFormat::RGB24;
                              return Success;
                          // These three codes are reported as ImageFormat::None with Success,
                          // while any code not listed is an error.
                          case 0:
                          case 2:
                          case 4:
                              SdkLog(2, "Incoming LiveView format not supported in SDK\n");
                              format = ImageFormat::None;
                              return Success;
                          default:
                              return SetLastErrorInfo(GeneralError, "Unsupported LiveView image format!",
                                                      "KpxLibTransport::GetLiveViewFormat");
                          }
                      });
}

// Unsupported formats are refused before the configuration lock is taken. Auto then only sets the
// camera's auto flag, and JPEG or RGB24 rewrite the configuration under the lock.
ErrorCode KpxLibTransport::SetLiveViewFormat(int cameraId, ImageFormat format)
{
    std::shared_ptr<Camera> camera;
    if (const ErrorCode found = GetCamera(cameraId, camera); found != Success)
    {
        return found;
    }
    // Auto, JPEG and RGB24 are the only formats accepted. Every other ImageFormat, None included,
    // returns GeneralError.
    if (format != ImageFormat::Auto && format != ImageFormat::JPEG && format != ImageFormat::RGB24)
    {
        SdkLog(2, "Cannot convert SDK LiveView image format to kpx image format");
        return SetLastErrorInfo(GeneralError, "Subsystem cannot support the chosen LiveView format",
                                "KpxLibTransport::SetLiveViewFormat");
    }
    const std::shared_ptr<std::mutex> lock = LiveViewConfigLock(cameraId);
    if (lock == nullptr)
    {
        return SetLastErrorInfo(CameraNotOpen, "The camera is not open", "KpxLibTransport::GetCamera");
    }
    // Held as a library lock: another setter waits for it.
    const LibraryLockScope scope;
    const std::lock_guard<std::mutex> serialised(*lock);
    if (format == ImageFormat::Auto)
    {
        // The camera's own choice: the configuration is not written.
        return GoneOr(cameraId, *camera,
                      Guarded("Auto format not supported.",
                              "Internal error while setting liveview configuration",
                              [&]
                              {
                                  camera->SetLiveViewAutoFormat(true);
                                  return Success;
                              }));
    }
    return GoneOr(cameraId, *camera,
                  Guarded("Error while setting liveview configuration",
                          "Internal error while setting liveview configuration",
                          [&]
                          {
                              Configuration configuration = camera->GetLiveViewConfiguration();
                              // The check above leaves only JPEG or RGB24 here, so the else branch
                              // always stands for RGB24.
                              configuration.format =
                                  format == ImageFormat::JPEG ? kKpxFormatJpeg : kKpxFormatRgb24;
                              // The auto flag is cleared as part of an explicit choice, so
                              // GetLiveViewFormat then reports the written format code.
                              camera->SetLiveViewAutoFormat(false);
                              NewConfigId(configuration);
                              camera->SetLiveViewConfiguration(configuration);
                              return Success;
                          }));
}

ErrorCode KpxLibTransport::GetLiveViewCrop(int cameraId, ValueRect& crop)
{
    return ReadConfiguration(
        *this, cameraId, "Error while getting LiveView crop", "Internal error while getting LiveView crop",
        [&](const Configuration& configuration)
        {
            // Crop x, y, width and height are read in the same order that SetLiveViewCrop writes
            // them through rect[0] to rect[3].
            crop = KpxLibTypeConverter::FromKpxRect({configuration.cropX, configuration.cropY,
                                                     configuration.cropWidth, configuration.cropHeight});
            return Success;
        });
}

ErrorCode KpxLibTransport::SetLiveViewCrop(int cameraId, const ValueRect& crop)
{
    // The rectangle is converted before the lock is taken and before the camera is looked up.
    const auto rect = KpxLibTypeConverter::ToKpxRect(crop);
    return ChangeConfiguration(*this, cameraId, LiveViewConfigLock(cameraId),
                               "Error while changing LiveView crop",
                               "Internal error while changing LiveView crop",
                               [&](Configuration& configuration)
                               {
                                   configuration.cropX = rect[0];
                                   configuration.cropY = rect[1];
                                   configuration.cropWidth = rect[2];
                                   configuration.cropHeight = rect[3];
                               });
}

ErrorCode KpxLibTransport::GetLiveViewLightness(int cameraId, float& lightness)
{
    return ReadConfiguration(*this, cameraId, "Error while getting LiveView lightness",
                             "Internal error while getting LiveView lightness",
                             [&](const Configuration& configuration)
                             {
                                 // The value is copied from a single read of the configuration,
                                 // taken without the setters' lock.
                                 lightness = configuration.lightness;
                                 return Success;
                             });
}

ErrorCode KpxLibTransport::SetLiveViewLightness(int cameraId, float lightness)
{
    return ChangeConfiguration(*this, cameraId, LiveViewConfigLock(cameraId),
                               "Error while changing LiveView lightness",
                               "Internal error while changing LiveView lightness",
                               [&](Configuration& configuration) { configuration.lightness = lightness; });
}

ErrorCode KpxLibTransport::GetLiveViewPreferredMaxDimension(int cameraId, std::uint32_t& dimension)
{
    return ReadConfiguration(*this, cameraId, "Error while getting LiveView max dimension",
                             "Internal error while getting LiveView max dimension",
                             [&](const Configuration& configuration)
                             {
                                 // Read from the configuration, so this is the preferred maximum,
                                 // not the size of the frames delivered.
                                 dimension = configuration.preferredMaxDimension;
                                 return Success;
                             });
}

ErrorCode KpxLibTransport::SetLiveViewPreferredMaxDimension(int cameraId, std::uint32_t dimension)
{
    return ChangeConfiguration(
        *this, cameraId, LiveViewConfigLock(cameraId), "Error while changing LiveView max dimension",
        "Internal error while changing LiveView max dimension",
        [&](Configuration& configuration) { configuration.preferredMaxDimension = dimension; });
}

ErrorCode KpxLibTransport::GetLiveViewFullImageSize(int cameraId, std::uint32_t& width, std::uint32_t& height)
{
    return WithCamera(*this, cameraId, "Error while getting LiveView full image dimensions",
                      "Internal error while getting LiveView full image dimensions",
                      [&](Camera& camera)
                      {
                          // The size comes from the camera's capabilities (its source area), not
                          // from the live-view configuration.
                          const Q7::KPX::LiveView::Capabilities capabilities =
                              camera.GetLiveViewCapabilities();
                          width = capabilities.sourceAreaWidth;
                          height = capabilities.sourceAreaHeight;
                          return Success;
                      });
}

ErrorCode KpxLibTransport::SetLiveViewWhiteBalancePoint(int cameraId, const ValuePoint& point)
{
    return WithCamera(*this, cameraId, "Error while setting LiveView white balance point",
                      "Internal error while setting LiveView white balance point",
                      [&](Camera& camera)
                      {
                          // Support is checked before anything is sent. An unsupported camera
                          // returns GeneralError without the request.
                          if (!camera.IsLiveViewWhiteBalancePointSupported())
                          {
                              return SetLastErrorInfo(
                                  GeneralError, "Setting while balance point is not supported on this camera",
                                  "KpxLibTransport::SetLiveViewWhiteBalancePoint");
                          }
                          const auto kpx = KpxLibTypeConverter::ToKpxPoint(point);
                          // The converted point is sent as two coordinates, and Queued turns the
                          // request result into the returned code.
                          return Queued(camera.SetLiveViewWhiteBalancePoint(kpx[0], kpx[1]));
                      });
}

std::pair<ErrorCode, std::optional<Q7::KPX::LiveView::Capabilities>>
KpxLibTransport::GetLiveViewCapabilities(int cameraId)
{
    // The optional stays empty whenever the code is not Success from the lambda.
    std::optional<Q7::KPX::LiveView::Capabilities> capabilities;
    const ErrorCode code = WithCamera(*this, cameraId, "Error while getting LiveView capabilities",
                                      "Internal error while getting LiveView capabilities",
                                      [&](Camera& camera)
                                      {
                                          capabilities = camera.GetLiveViewCapabilities();
                                          return Success;
                                      });
    return {code, std::move(capabilities)};
}

// ---------------------------------------------------------------- frames

void KpxLibTransport::LiveViewImageArrivesFromKpx(int cameraId,
                                                  const Q7::KPX::ImageReceivePackage& package) noexcept
{
    if (Sdk::GetInstance(false) == nullptr)
    {
        SdkLog(1, "LiveViewImageArrivesFromKpx: Sdk not open - ignoring notification\n");
        return;
    }
    try
    {
        // The frame is wrapped once and shared, so the event posted below co-owns it.
        auto frame = std::make_shared<const Q7::KPX::LiveViewImage>(package);
        const bool jpeg = frame->IsJpeg();
        std::uint32_t word37 = 0;
        // word37 stays 0 when the frame has no such header word.
        const bool timed = frame->GetHeaderWord37(word37);
        // The camera is told about the frame when the header word is present or the frame is not
        // JPEG. A JPEG frame without the word skips this report.
        if (timed || !jpeg)
        {
            // The look-up that leaves a pending error to the application.
            if (const std::shared_ptr<Camera> camera = FindConnectedCamera(cameraId))
            {
                camera->LiveViewImageDelivered(word37, frame->GetPayloadSize(), frame->GetImageSize(), jpeg);
            }
        }
        // The frame is posted whether or not a camera was found for the delivery report, and it is
        // moved into the event only after its last use above.
        PostWhileOpen(cameraId, BuildLiveViewEvent(cameraId, std::move(frame)));
    }
    catch (const Q7::Universal::UniversalError& error)
    {
        // UniversalError is caught on its own so its message can be converted with ToUtf8 for the
        // log.
        SdkLog(1, "Camera %i KPX LiveView image threw exception: %s\n", cameraId,
               Q7::Universal::ToUtf8(error.GetMessage()).c_str());
    }
    catch (const std::exception& error)
    {
        // Not thrown into the agent's delivery thread: the frame is lost.
        SdkLog(1, "Camera %i KPX LiveView image threw exception: %s\n", cameraId, error.what());
    }
}

} // namespace Q7::TavrinC
