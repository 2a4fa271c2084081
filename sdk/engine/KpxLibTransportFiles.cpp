// The camera bridge's files: firmware updates and uploads from memory,
// downloads of camera files and of the diagnostics log over the camera's
// programming channel, their progress turned into SDK events, and the list of
// cameras an application can open.

#include "KpxLibTransport.h"

#include "LastError.h"
#include "Sdk.h"
#include "SdkLog.h"
#include "SingleLockGuard.h"

#include "NotificationEvent.h"
#include "Q7UniversalString.h"

#include <TavrinCpp/EventTypes.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

namespace Q7::TavrinC
{

using namespace Q7::Tavrin;
using Q7::Universal::ModuleError;
using Q7::Universal::ProgressTask;
using Q7::Universal::UniversalError;
namespace KpxTransport = Q7::KPX::Transport;

namespace
{

constexpr std::uint16_t kUtf8 = 0x1001;

// KPX file types of a firmware upload, chosen by the name's suffix.
constexpr std::uint32_t kFirmwareFileType = 102; // ".fwr"
constexpr std::uint32_t kFirmwarePackType = 106; // ".fwp"
constexpr std::uint32_t kDiagnosticsLogKind = 2;

constexpr std::int64_t kFirmwareThrottleNs = 1'000'000;
constexpr std::int64_t kFileThrottleNs = 1'000'000;

// Strict UTF-8 without NUL, decoded to the wide text the camera's transfers
// take; none when text is not that. The library's codec replaces what it cannot
// decode, so a text is valid exactly when it survives the round trip.
std::optional<std::wstring> WideFromUtf8(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
    {
        return std::nullopt;
    }
    const Q7::Universal::UniversalString wide = Q7::Universal::DecodeText(text.c_str(), kUtf8);
    const Q7::Universal::UniversalStringA back = Q7::Universal::ToUtf8(wide);
    const char* bytes = back.c_str();
    if (text != (bytes != nullptr ? bytes : ""))
    {
        return std::nullopt;
    }
    return std::wstring(wide.c_str() != nullptr ? wide.c_str() : L"");
}

std::int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The common refusal of a transfer's arguments: -1 naming what is wrong.
ErrorCode RefuseArgument(const char* message, const char* source)
{
    return SetLastErrorInfo(GeneralError, message, source);
}

// One transfer carries less than 4 GiB: its size goes out in 32 bits.
constexpr std::uint64_t kTransferSizeLimit = 0x100000000ULL;
constexpr const char* kTooLarge = "4 GiB or more cannot be sent in one transfer";
constexpr const char* kRefused = "The camera refused or aborted the transfer";

// The camera's refusal of a transfer, with its error id when it sent one.
ErrorCode RecordRefusal(std::uint32_t cameraErrorId, const char* source)
{
    if (cameraErrorId == 0)
    {
        return SetLastErrorInfo(GeneralError, kRefused, source);
    }
    char message[96];
    std::snprintf(message, sizeof message, "%s (camera error 0x%08X)", kRefused,
                  static_cast<unsigned>(cameraErrorId));
    return SetLastErrorInfo(GeneralError, message, source);
}

// A path a download may write: nothing there yet, or a regular file, which it
// replaces. A folder, a device or a fifo (whose open would wait for a reader)
// is never opened. What cannot be looked at is left to the write to report.
bool IsWritablePath(const std::filesystem::path& path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    switch (status.type())
    {
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::regular:
        return true;
    default:
        return false;
    }
}
constexpr const char* kNotRegular = "The path names something other than a regular file";

// The path a download writes: 0, else the -1 that refuses it (not UTF-8
// text, or not a path a download may write).
ErrorCode CheckDownloadPath(const std::filesystem::path& path, const char* source)
{
    if (!WideFromUtf8(path.string()))
    {
        return RefuseArgument("The path is not UTF-8 text", source);
    }
    if (!IsWritablePath(path))
    {
        return RefuseArgument(kNotRegular, source);
    }
    return Success;
}

// -1 naming the path and why it could not be written: what ("create" or
// "write") and the system's reason for errorNumber.
ErrorCode RefuseFile(const char* what, const std::filesystem::path& path, int errorNumber, const char* source)
{
    const std::string message =
        std::string("Cannot ") + what + " the file \"" + path.string() + "\": " + std::strerror(errorNumber);
    return SetLastErrorInfo(GeneralError, message.c_str(), source);
}

} // namespace

namespace
{

// The file of a download to path: 0 once it is created, else the -1 that
// refuses the path (nothing is asked of the camera then).
ErrorCode CreateDownloadFile(Q7::Platform::WholeFile_Posix& file, const std::filesystem::path& path,
                             const char* source)
{
    if (const ErrorCode refused = CheckDownloadPath(path, source); refused != Success)
    {
        return refused;
    }
    if (const int error = file.Create(path); error != 0)
    {
        return RefuseFile("create", path, error, source);
    }
    return Success;
}

// Discards a download's file unless it was committed, on every way out: a
// block still being written on the agent's thread cannot keep it.
struct DiscardUnlessCommitted
{
    Q7::Platform::WholeFile_Posix& file;
    ~DiscardUnlessCommitted() { file.Discard(); }
};

} // namespace

// ---------------------------------------------------------------- uploads

bool KpxLibTransport::HasFileSuffix(std::string_view name, std::string_view suffix) noexcept
{
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool KpxLibTransport::IsExpertMode(int cameraId)
{
    SingleLockGuard lock(m_cameraLock);
    const auto found = m_cameras.find(cameraId);
    return found != m_cameras.end() && found->second.expertMode;
}

ErrorCode KpxLibTransport::UpdateCameraFirmware(int cameraId, const std::uint8_t* data, std::uint64_t size)
{
    static constexpr const char* kSource = "KpxLibTransport::UpdateCameraFirmware";
    try
    {
        if (data == nullptr && size != 0)
        {
            return RefuseArgument("The firmware data is null but its size is not 0", kSource);
        }
        if (size >= kTransferSizeLimit)
        {
            return RefuseArgument(kTooLarge, kSource);
        }
        std::shared_ptr<Camera> camera;
        if (const ErrorCode found = GetCamera(cameraId, camera); found != Success)
        {
            return found;
        }
        const Camera::ProgressFunction progress = [this, cameraId](const ProgressTask& task)
        { HandleFirmwareTransferProgressUpdate(cameraId, task); };
        return RunTransfer(
            cameraId, *camera, [&] { return camera->UpdateFirmware(progress, data, size); },
            "Error while updating firmware", "Internal error while updating firmware", kSource);
    }
    catch (const ModuleError& error)
    {
        return HandleModuleError(error, "Error while updating firmware");
    }
    catch (const UniversalError& error)
    {
        return HandleUniversalError(error, "Internal error while updating firmware");
    }
}

ErrorCode KpxLibTransport::UploadFile(int cameraId, UploadFileId fileId, const std::uint8_t* data,
                                      std::uint64_t size, const std::string& name)
{
    static constexpr const char* kSource = "KpxLibTransport::UploadFile";
    try
    {
        std::uint32_t type = static_cast<std::uint32_t>(fileId);
        if (fileId == UploadFileId::Firmware)
        {
            if (HasFileSuffix(name, ".fwr"))
            {
                type = kFirmwareFileType;
            }
            else if (HasFileSuffix(name, ".fwp"))
            {
                type = kFirmwarePackType;
            }
            else
            {
                return SetLastErrorInfo(FileAccessDenied, "", kSource);
            }
        }
        else if (fileId != UploadFileId::Data && !IsExpertMode(cameraId))
        {
            return SetLastErrorInfo(FileAccessDenied, "", kSource);
        }
        if (data == nullptr && size != 0)
        {
            return RefuseArgument("The upload data is null but its size is not 0", kSource);
        }
        if (size >= kTransferSizeLimit)
        {
            return RefuseArgument(kTooLarge, kSource);
        }
        const std::optional<std::wstring> wideName = WideFromUtf8(name);
        if (!wideName)
        {
            return RefuseArgument("The file name is not UTF-8 text", kSource);
        }
        std::shared_ptr<Camera> camera;
        if (const ErrorCode found = GetCamera(cameraId, camera); found != Success)
        {
            return found;
        }
        const Camera::ProgressFunction progress = [this, cameraId](const ProgressTask& task)
        { HandleFileTransferProgressUpdate(cameraId, task); };
        return RunTransfer(
            cameraId, *camera,
            [&] { return camera->UploadData(progress, type, data, size, wideName->c_str()); },
            "Error while uploading file", "Internal error while uploading file", kSource);
    }
    catch (const ModuleError& error)
    {
        return HandleModuleError(error, "Error while uploading file");
    }
    catch (const UniversalError& error)
    {
        return HandleUniversalError(error, "Internal error while uploading file");
    }
}

ErrorCode KpxLibTransport::RunTransfer(int cameraId, Camera& camera, const std::function<bool()>& send,
                                       const char* context, const char* internalContext, const char* source)
{
    ErrorCode result = Success;
    try
    {
        // The camera's refusal (or abort) comes without a message of its own.
        result = send() ? Success : RecordRefusal(camera.GetLastSendErrorId(), source);
    }
    catch (const ModuleError& error)
    {
        result = HandleModuleError(error, context);
    }
    catch (const UniversalError& error)
    {
        result = HandleUniversalError(error, internalContext);
    }
    // A close that came while the transfer ran (one asked in the transfer's
    // own progress event among them) ends it with the close's error: the
    // camera's close aborts what is still sending, and a transfer that
    // completed before the close reached the camera (a close handed to the
    // helper thread) is not reported done either.
    bool closed = Sdk::IsClosing();
    if (!closed)
    {
        SingleLockGuard lock(m_cameraLock);
        const auto found = m_cameras.find(cameraId);
        closed = found == m_cameras.end() || found->second.camera.get() != &camera;
    }
    if (closed)
    {
        return SetLastErrorInfo(CameraNotOpen, "The camera was closed during the transfer", source);
    }
    return GoneOr(cameraId, camera, result); // its link lost meanwhile
}

// ---------------------------------------------------------------- downloads

ErrorCode KpxLibTransport::DownloadFile(int cameraId, DownloadFileId fileId,
                                        const std::filesystem::path& path)
{
    static constexpr const char* kSource = "KpxLibTransport::DownloadFile";
    try
    {
        if (!IsCameraOpen(cameraId))
        {
            return SetLastErrorInfo(CameraNotFound, "No such camera", kSource);
        }
        bool descramble = false;
        switch (fileId)
        {
        case DownloadFileId::Log:
            descramble = true;
            break;
        case DownloadFileId::Data:
            break;
        default:
            if (!IsExpertMode(cameraId))
            {
                return SetLastErrorInfo(FileAccessDenied, "No such file id", kSource);
            }
            break;
        }
        const auto file = std::make_shared<Q7::Platform::WholeFile_Posix>();
        const DiscardUnlessCommitted discard{*file};
        if (const ErrorCode refused = CreateDownloadFile(*file, path, kSource); refused != Success)
        {
            return refused;
        }
        std::shared_ptr<Camera> camera;
        if (GetCamera(cameraId, camera) != Success)
        {
            // Closed meanwhile: -1 with the reason the look-up recorded.
            const std::string reason = GetErrorMessage();
            return SetLastErrorInfo(GeneralError, reason.c_str(), kSource);
        }
        return WriteDownload(cameraId, *camera, file, path, static_cast<std::uint32_t>(fileId), descramble,
                             "Error while downloading file", "Internal error while downloading file", kSource);
    }
    catch (const std::exception& error)
    {
        return SetLastErrorInfo(GeneralError, error.what(), kSource);
    }
}

KpxLibTransport::DiagnosticsLog KpxLibTransport::GetDiagnosticsLog(int cameraId)
{
    try
    {
        std::shared_ptr<Camera> camera;
        if (const ErrorCode found = GetCamera(cameraId, camera); found != Success)
        {
            return {found, std::nullopt};
        }
        return {Success, camera->DownloadLog(kDiagnosticsLogKind, true)};
    }
    catch (const ModuleError& error)
    {
        return {HandleModuleError(error, "Error while getting diagnostics log"), std::nullopt};
    }
    catch (const UniversalError& error)
    {
        return {HandleUniversalError(error, "Internal error while getting diagnostics log"), std::nullopt};
    }
}

ErrorCode KpxLibTransport::SaveDiagnosticsLog(int cameraId, const std::filesystem::path& path)
{
    static constexpr const char* kSource = "KpxLibTransport::SaveDiagnosticsLog";
    try
    {
        const auto file = std::make_shared<Q7::Platform::WholeFile_Posix>();
        const DiscardUnlessCommitted discard{*file};
        if (const ErrorCode refused = CreateDownloadFile(*file, path, kSource); refused != Success)
        {
            return refused;
        }
        std::shared_ptr<Camera> camera;
        if (const ErrorCode found = GetCamera(cameraId, camera); found != Success)
        {
            return found;
        }
        // The camera's refusal, as its failure to send, comes as an error of
        // the protocol layers (the detail goes to the log).
        return WriteDownload(cameraId, *camera, file, path, kDiagnosticsLogKind, true,
                             "Error while saving diagnostics log", "Internal error while saving diagnostics log",
                             kSource);
    }
    catch (const std::exception& error)
    {
        return SetLastErrorInfo(GeneralError, error.what(), kSource);
    }
}

ErrorCode KpxLibTransport::WriteDownload(int cameraId, Camera& camera,
                                         const std::shared_ptr<Q7::Platform::WholeFile_Posix>& file,
                                         const std::filesystem::path& path, std::uint32_t kind, bool descramble,
                                         const char* context, const char* internalContext, const char* source)
{
    try
    {
        camera.DownloadLogToFile(kind, file, descramble);
    }
    // A block that could not be written ended the download: that is the
    // reason, not the abort it caused.
    catch (const ModuleError& error)
    {
        const int writeError = file->WriteError();
        return GoneOr(cameraId, camera,
                      writeError != 0 ? RefuseFile("write", path, writeError, source)
                                      : HandleModuleError(error, context));
    }
    catch (const UniversalError& error)
    {
        const int writeError = file->WriteError();
        return GoneOr(cameraId, camera,
                      writeError != 0 ? RefuseFile("write", path, writeError, source)
                                      : HandleUniversalError(error, internalContext));
    }
    // A camera closed (or gone) while it downloaded leaves the target as it
    // was, even when its bytes had all arrived.
    if (Sdk::IsClosing() || IsGone(cameraId, camera))
    {
        return SetLastErrorInfo(CameraNotOpen, "The camera was closed during the transfer", source);
    }
    if (const int error = file->Commit(); error != 0)
    {
        return RefuseFile("write", path, error, source);
    }
    return SetLastErrorInfo(Success, "", source);
}

// ---------------------------------------------------------------- progress

namespace
{

// One transfer kind's progress: Begin at position 0, else Progress, at most one
// event per interval and camera.
void PostTransferProgress(std::mutex& lock, std::map<std::int32_t, std::int64_t>& lastPost,
                          std::int64_t intervalNs, int cameraId, const ProgressTask& task,
                          const EventType& begin, const EventType& progress,
                          const char* sdkNotOpenLine) noexcept
{
    try
    {
        Sdk* sdk = Sdk::GetInstance(false);
        if (sdk == nullptr)
        {
            SdkLog(1, "%s", sdkNotOpenLine);
            return;
        }
        SingleLockGuard guard(lock);
        const std::int64_t now = SteadyNanoseconds();
        const auto found = lastPost.find(cameraId);
        if (found != lastPost.end() && now - found->second < intervalNs)
        {
            return;
        }
        lastPost[cameraId] = now;
        const EventType& type = task.GetPosition() != 0 ? progress : begin;
        const double percent = task.GetPercent();
        const auto truncated = static_cast<std::uint8_t>(percent <= 0.0     ? 0.0
                                                         : percent >= 255.0 ? 255.0
                                                                            : percent);
        sdk->Notifications().Post(BuildTransferProgressEvent(type, cameraId, truncated));
    }
    catch (const std::exception& error)
    {
        SdkLog(1, "KpxLibTransport: posting transfer progress failed: %s\n", error.what());
    }
}

} // namespace

void KpxLibTransport::HandleFirmwareTransferProgressUpdate(int cameraId, const ProgressTask& task) noexcept
{
    PostTransferProgress(m_firmwareProgress.lock, m_firmwareProgress.lastPost, kFirmwareThrottleNs, cameraId,
                         task, EventType::FirmwareTransferBegin, EventType::FirmwareTransferProgress,
                         "HandleFirmwareTransferProgressUpdate: Sdk not open - ignoring notification\n");
}

void KpxLibTransport::HandleFileTransferProgressUpdate(int cameraId, const ProgressTask& task) noexcept
{
    PostTransferProgress(m_fileProgress.lock, m_fileProgress.lastPost, kFileThrottleNs, cameraId, task,
                         EventType::FileTransferBegin, EventType::FileTransferProgress,
                         "HandleFileTransferProgressUpdate: Sdk not open - ignoring notification\n");
}

// ---------------------------------------------------------------- camera list

namespace
{

// An entry's texts, released unless the entry reached the list.
struct PendingEntry
{
    CameraSpecification entry;
    PendingEntry() = default;
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;
    ~PendingEntry() { ReleaseTexts(entry); }

    void AppendTo(IVector<CameraSpecification>& list)
    {
        if (list.PushBack(entry))
        {
            entry = CameraSpecification{}; // the list owns the texts now
        }
    }
};

bool SameDevice(const KpxTransport::DeviceMoniker& own, const KpxTransport::DeviceMoniker& listed)
{
    switch (own.type)
    {
    case KpxTransport::kMonikerType_Usb:
        return own == listed;
    case KpxTransport::kMonikerType_Tcp:
        return listed.type == KpxTransport::kMonikerType_Tcp && own.tcp.address == listed.tcp.address &&
               own.tcp.port == listed.tcp.port;
    default:
        SdkLog(2, "KpxLibTransport: Unhandled device-moniker-type: %u\n", own.type);
        return false;
    }
}

} // namespace

ErrorCode KpxLibTransport::ListCameras(IVector<CameraSpecification>& list)
{
    try
    {
        list.Clear();
        std::vector<DeviceMoniker> devices;
        m_deviceManager.EnumerateDevices(devices);

        // The open cameras, copied under the lock: the cameras themselves are
        // asked outside it.
        struct OpenCamera
        {
            std::int32_t id = 0;
            std::shared_ptr<Camera> camera;
            bool removed = false;
            bool listed = false;
        };
        std::vector<OpenCamera> open;
        {
            SingleLockGuard lock(m_cameraLock);
            for (const auto& [id, entry] : m_cameras)
            {
                open.push_back({id, entry.camera, entry.removed, false});
            }
        }

        for (const DeviceMoniker& moniker : devices)
        {
            PendingEntry pending;
            CameraSpecification& entry = pending.entry;
            switch (moniker.type)
            {
            case KpxTransport::kMonikerType_Tcp:
            {
                entry.connection = static_cast<std::uint32_t>(TetherConnection::Tcp);
                const std::string name = moniker.tcp.name.c_str() != nullptr ? moniker.tcp.name.c_str() : "";
                entry.name = CreateString(name);
                entry.serialNumber = CreateString(ExtractSerialNumber(name));
                const Q7::Universal::UniversalStringA address = moniker.tcp.GetAddressText();
                entry.address = CreateString(address.c_str() != nullptr ? address.c_str() : "");
                break;
            }
            case KpxTransport::kMonikerType_Usb:
                entry.connection = static_cast<std::uint32_t>(TetherConnection::Usb);
                entry.name = CreateString(
                    moniker.usb.friendlyName.c_str() != nullptr ? moniker.usb.friendlyName.c_str() : "");
                entry.serialNumber =
                    CreateString(moniker.usb.identity.c_str() != nullptr ? moniker.usb.identity.c_str() : "");
                entry.address = CreateString(std::string());
                break;
            default:
                entry.connection = 0;
                break;
            }
            for (OpenCamera& camera : open)
            {
                if (!camera.listed && SameDevice(camera.camera->GetMoniker(), moniker))
                {
                    camera.listed = true;
                    entry.open = true;
                    if (const std::uint32_t type = camera.camera->GetConnectionType(); type != 0)
                    {
                        entry.connection = type;
                    }
                    break;
                }
            }
            pending.AppendTo(list);
        }

        for (const OpenCamera& camera : open)
        {
            if (camera.listed)
            {
                continue;
            }
            if (camera.removed)
            {
                SdkLog(5, "KpxLibTransport: Ignoring camera (%d) found in open-list but has been removed\n",
                       camera.id);
                continue;
            }
            Q7::KPX::Enumeration::DeviceInfo info;
            try
            {
                info = camera.camera->GetDeviceInfo();
            }
            catch (const UniversalError&)
            {
                continue; // closed meanwhile
            }
            PendingEntry pending;
            CameraSpecification& entry = pending.entry;
            entry.open = true;
            entry.name = CreateString(info.modelName);
            entry.serialNumber = CreateString(info.serialNumber);
            const DeviceMoniker& moniker = camera.camera->GetMoniker();
            if (moniker.type == KpxTransport::kMonikerType_Tcp)
            {
                entry.connection = static_cast<std::uint32_t>(TetherConnection::Tcp);
                const Q7::Universal::UniversalStringA address = moniker.tcp.GetAddressText();
                entry.address = CreateString(address.c_str() != nullptr ? address.c_str() : "");
            }
            else
            {
                if (moniker.type == KpxTransport::kMonikerType_Usb)
                {
                    SdkLog(
                        1,
                        "KpxLibTransport: Unexpected open USB unit not present in enumeration-list - maybe "
                        "it has just been closed?\n");
                    entry.connection = static_cast<std::uint32_t>(TetherConnection::Usb);
                }
                entry.address = CreateString(std::string());
            }
            pending.AppendTo(list);
        }
        return Success;
    }
    catch (const ModuleError& error)
    {
        return HandleModuleError(error, "Error in getting camera list!");
    }
    catch (const UniversalError& error)
    {
        return HandleUniversalError(error, "Internal error in getting camera list!");
    }
}

} // namespace Q7::TavrinC
