// Every exported flat function misused, as data: one row per (function, state,
// misuse) with the code (and message where it is fixed) it must give. The
// states: before OpenSdk, after CloseSdk, an open SDK without a camera, and a
// simulated camera open. Each state runs in a process of its own; rows that
// create the SDK instance run alone. No row may let an exception out, and a
// function the library exports without rows fails the table's own check.

#include "BridgeTestSupport.h"

#include "SimProgrammingHandler.h"
#include "TempFolder.h"

#include <TavrinCpp/EventTypes.h>

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <regex>
#include <set>

namespace
{

using namespace BridgeTest;
using namespace Q7::Tavrin;
namespace C = Q7::TavrinC;

// The four process states a row can need. Each test below builds one state in its own process, and
// RunRows then runs exactly the rows tagged with that state.
enum class State
{
    // Nothing in the process has called OpenSdk yet. The BeforeOpenSdk test checks afterwards that
    // no row created the instance along the way.
    BeforeOpen,
    // OpenSdk, RegisterDefaultFactory and CloseSdk(true) have each succeeded once before any row
    // runs.
    AfterClose,
    // The SDK is open with a default factory and a catch-all listener, but no camera was opened,
    // so every camera id a row passes names nothing.
    NoCamera,
    // A simulated camera is open as Context::camera, reachable over a loopback address and a
    // virtual USB bus. Before it, a first connection was opened and closed to give
    // Context::closed.
    CameraOpen,
};

// Gives the state text that RowName puts into failure messages. The switch has no default, so the
// final "?" is reached only for a value outside the four enumerators.
const char* StateName(State state)
{
    switch (state)
    {
    case State::BeforeOpen:
        return "before OpenSdk";
    case State::AfterClose:
        return "after CloseSdk";
    case State::NoCamera:
        return "no camera";
    case State::CameraOpen:
        return "camera open";
    }
    return "?";
}

// The CameraOpen test adds a simulated property under this id. The GetPropertySpecification row
// reads its group text back, and the SetPropertyValue "type off its list" row writes to it with a
// type no property has.
constexpr std::uint32_t kLongGroupProperty = 0x2005; // a u32 whose group text is 65,535 bytes
// A listener id the NoCamera rows pass as if it were never registered. They expect
// ListenerNotInitialized, ListenerNotFound or NotificationNotEnabled for it, or Success from
// DisableAllNotifications and WakeUpWaitingThread, which accept it.
constexpr std::uint32_t kUnknownListener = 0xBADBAD;
// 2^32 bytes, the smallest size the upload and firmware rows expect to be refused with kTooLarge.
// Context::bytes holds only 16 bytes, so the size has to be rejected before anything past them is
// read.
constexpr std::uint64_t kFourGiB = 0x100000000ULL;
// A code no function gives: a row's call reports with it that a second result
// (a pair's second member, an out value) was wrong.
constexpr ErrorCode kWrongOutput = static_cast<ErrorCode>(-99999);

// What a row's call may use.
struct Context
{
    // Set by the CameraOpen test. It stays 0 in the other states, where rows pass explicit ids
    // instead.
    int camera = 0; // the open camera (CameraOpen)
    int closed = 0; // a camera id that was opened and closed (CameraOpen)
    int extra = 0;  // a second camera opened by a row (CameraOpen)
    // Shared with the simulated camera's channel 1.0 handler, and null outside CameraOpen. RunRow
    // compares its uploadsBegun counter before and after each row. The log rows load the 3-byte
    // log into it that the download and save rows expect.
    std::shared_ptr<Q7::Sim::ProgrammingStore> store;
    // Holds the files that the download and save rows write, and the folder and fifo that
    // NotRegularFile creates.
    TestSupport::TempFolder folder;
    // The 16-byte payload of the upload and firmware rows. Rows that claim a larger size still
    // point at these 16 bytes, so the claimed size must be refused before any read.
    std::uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

using Call = std::function<ErrorCode(Context&)>;

// One table entry. RunRow calls `call`, compares its return with `code`, and then checks the
// message, the recorded last error, the posted event and what reached the camera, each as the
// fields below ask.
struct Row
{
    std::string function; // as exported, without namespace and arguments
    // Picks the test that runs the row. Rows with createsSdk are skipped by RunRows and run
    // instead in RowsThatCreateTheInstance, each in a fresh process.
    State state;
    // Free text used only in failure messages. A row is told apart by function, state and misuse
    // together.
    std::string misuse;
    // Returns the function's code, or kWrongOutput when a second result did not match. For
    // functions that return a pair, the lambda may return the recorded error code instead.
    Call call;
    // The expected return. For every function outside LeavesRecordAlone it is also the code the
    // last-error record must hold after the call.
    ErrorCode code;
    // An empty string is a real check: the message must then be empty. Null skips the message
    // check.
    const char* message = nullptr; // checked when not null
    const char* event = nullptr;   // an event the call must have posted (CameraOpen, NoCamera)
    // RunRow expects uploadsBegun to grow by exactly 1 when this is set and by 0 when it is not.
    bool sends = false;            // reaches the camera's channel 1.0 (CameraOpen)
    bool createsSdk = false;       // runs in a process of its own
};

// Expected by most camera-id rows. The DownloadFile camera-id rows expect "No such camera"
// instead.
const char* kNotOpen = "The camera is not open";

// A path in the context's folder that names no regular file: a folder, a fifo,
// or a device.
std::string NotRegularFile(Context& c, const std::string& kind)
{
    // The device case names an existing system node, so nothing is created in the folder.
    if (kind == "device")
    {
        return "/dev/null";
    }
    // One path per kind. The DownloadFile row and the SaveDiagnosticsLog row of the same kind both
    // come here and get the same node.
    const std::string path = c.folder.Path(kind);
    // The second row of a kind finds the node already made. Creating it again would fail, and the
    // EXPECT_EQ would report it.
    if (!std::filesystem::exists(path))
    {
        // mkfifo for "fifo" and mkdir for any other kind, which here is only "folder". Both return
        // 0 on success.
        EXPECT_EQ(kind == "fifo" ? ::mkfifo(path.c_str(), 0600) : ::mkdir(path.c_str(), 0700), 0);
    }
    return path;
}
// Expected for every size at or above 2^32. This includes -1 and INT_MIN once converted to a
// 64-bit unsigned size.
const char* kTooLarge = "4 GiB or more cannot be sent in one transfer";
// Expected from both DownloadFile and SaveDiagnosticsLog for the folder, device and fifo paths.
const char* kNotRegular = "The path names something other than a regular file";

// The camera-id misuses: 0, -1, 99 and INT_MIN without a camera, and an id
// that was closed with one.
void CameraIdRows(std::vector<Row>& rows, const std::string& function,
                  const std::function<ErrorCode(int, Context&)>& call, ErrorCode code, const char* message,
                  const char* event = nullptr)
{
    // Four ids that no test opens: zero, two negatives and 99. Each gives a NoCamera row, and one
    // CameraOpen row follows, so every function gets five rows with the same code, message and
    // event.
    const std::pair<const char*, int> ids[] = {
        {"camera id 0", 0}, {"camera id -1", -1}, {"camera id 99", 99}, {"camera id INT_MIN", INT_MIN}};
    // The init-capture copies the bound id into the lambda, because a structured binding cannot be
    // captured by name before C++20.
    for (const auto& [misuse, id] : ids)
    {
        // `call` is copied into each lambda, so the rows stay valid after the caller's function
        // object is gone.
        rows.push_back({function, State::NoCamera, misuse,
                        [call, id = id](Context& c) { return call(id, c); }, code, message, event});
    }
    // c.closed was opened and closed before the rows, so this checks that an id which was once
    // valid is refused like one that never existed.
    rows.push_back({function, State::CameraOpen, "closed camera id",
                    [call](Context& c) { return call(c.closed, c); }, code, message, event});
}

// The rows of a function that reports without an SDK instance in form A (the
// recorded reason), B ("Sdk not open") or C (empty): one before OpenSdk, one
// after CloseSdk.
enum class Form
{
    // Before OpenSdk the message is "Sdk not open". After CloseSdk it is "SDK not open
    // (closed/deleted)".
    A,
    // "Sdk not open" in both states.
    B,
    // An empty message in both states.
    C,
};

// Both rows expect SdkNotOpen; only the message depends on the form. For example, Form::B gives
// "Sdk not open" twice, while Form::A changes only the after-close text.
void NoSdkRows(std::vector<Row>& rows, const std::string& function, Form form, const Call& call)
{
    // Form C gets an empty message; A and B start with "Sdk not open".
    const char* before = form == Form::C ? "" : "Sdk not open";
    // Only Form A uses a different text after the close; B and C repeat the before-open text.
    const char* after = form == Form::A ? "SDK not open (closed/deleted)" : before;
    rows.push_back({function, State::BeforeOpen, "no SDK yet", call, SdkNotOpen, before});
    rows.push_back({function, State::AfterClose, "SDK closed", call, SdkNotOpen, after});
}

// The rows of NoSdkRows (with camera 1) and of CameraIdRows for one call.
void CallRows(std::vector<Row>& rows, const std::string& function, Form form,
              const std::function<ErrorCode(int, Context&)>& call, ErrorCode code, const char* message,
              const char* event = nullptr)
{
    // Camera 1 stands for any id, since without an SDK the id must not change the outcome. Each
    // call gives 2 + 5 = 7 rows.
    NoSdkRows(rows, function, form, [call](Context& c) { return call(1, c); });
    CameraIdRows(rows, function, call, code, message, event);
}

// A CameraImageReady filter for camera 0, used wherever the filter's content is not the misuse
// under test.
std::shared_ptr<const INotificationEvent> Prototype()
{
    return BuildNotificationEvent(EventType::CameraImageReady, 0, 0);
}

// A call made right: each function succeeds once on the open camera, after
// the failures of its rows above (and after the failure every row finds
// recorded). In order: the last rows close what the first ones opened.
void SuccessRows(std::vector<Row>& rows)
{
    // Each success row is a CameraOpen row with a null message. RunRow then requires the record to
    // be Success with an empty message, which shows the stale failure was cleared.
    const auto row = [&rows](const char* function, Call call, const char* event = nullptr, bool sends = false)
    {
        rows.push_back(
            {function, State::CameraOpen, "done right", std::move(call), Success, nullptr, event, sends});
    };
    // Registers a fresh listener on each call. When registration fails, the EXPECT reports it and
    // the id is still returned as 0.
    const auto listener = []
    {
        std::uint32_t id = 0;
        EXPECT_EQ(C::RegisterListener(id), Success);
        return id;
    };
    // The success rows are appended last, so each one runs after its function's failure rows in
    // the same process.
    row("ConnectionType",
        [](Context& c)
        {
            TetherConnection connection = TetherConnection::Unknown;
            return C::ConnectionType(c.camera, connection);
        });
    row("GetFactory",
        [](Context&)
        {
            C::ObjectFactory* factory = nullptr;
            return C::GetFactory(factory);
        });
    row("SetFactory",
        [](Context&)
        {
            C::ObjectFactory* factory = nullptr;
            // Hands back the very factory GetFactory reported. If GetFactory fails, the row fails
            // with kWrongOutput instead of passing a null reference.
            return C::GetFactory(factory) == Success ? C::SetFactory(*factory) : kWrongOutput;
        });
    row("EnableCatchAllNotifications",
        [listener](Context&) { return C::EnableCatchAllNotifications(listener()); });
    row("DisableCatchAllNotifications",
        [listener](Context&)
        {
            const std::uint32_t id = listener();
            // The enable's return is ignored; only the disable's code decides the row.
            C::EnableCatchAllNotifications(id);
            return C::DisableCatchAllNotifications(id);
        });
    row("EnableNotification",
        [listener](Context&) { return C::EnableNotification(listener(), Prototype()); });
    row("DisableNotification",
        [listener](Context&)
        {
            const std::uint32_t id = listener();
            // As above: the enable only prepares the listener, and only the disable's code counts.
            C::EnableNotification(id, Prototype());
            return C::DisableNotification(id, Prototype());
        });
    row("DeregisterListener", [listener](Context&) { return C::DeregisterListener(listener()); });
    row("GetPropertyIds",
        [](Context& c)
        {
            std::vector<unsigned int> ids;
            return C::GetPropertyIds(c.camera, ids);
        });
    row("GetPropertyValue",
        [](Context& c)
        {
            PropertyValue value;
            return C::GetPropertyValue(c.camera, kU8Property, value);
        });
    row("SetPropertyValue",
        [](Context& c)
        {
            PropertyValue value;
            // Writes back the value just read, so the set cannot fail on the value, whatever the
            // simulated property holds.
            return C::GetPropertyValue(c.camera, kU8Property, value) == Success
                       ? C::SetPropertyValue(c.camera, kU8Property, value)
                       : kWrongOutput;
        });
    row("TriggerCapture", [](Context& c) { return C::TriggerCapture(c.camera); });
    row("RequestImage",
        [](Context& c)
        {
            // Enabling first avoids ImageReceivingNotEnabled, which the "receiving not enabled"
            // row expects. That row runs earlier, because RunRows keeps table order.
            C::EnableImageReceiving(c.camera, true);
            return C::RequestImage(c.camera, 1);
        });
    // Only the code of the returned pair is compared here; the value is not inspected.
    row("GetImageEnumCapabilities", [](Context& c) { return C::GetImageEnumCapabilities(c.camera).first; });
    row("GetImageEnumeration",
        [](Context& c)
        {
            std::vector<std::shared_ptr<IStoredImageHandle>> images;
            return C::GetImageEnumeration(c.camera, images);
        });
    row("EnableLiveView", [](Context& c) { return C::EnableLiveView(c.camera); });
    row("GetLiveViewCapabilities", [](Context& c) { return C::GetLiveViewCapabilities(c.camera).first; });
    row("GetLiveViewCrop",
        [](Context& c)
        {
            ValueRect crop;
            return C::GetLiveViewCrop(c.camera, crop);
        });
    // A 64 by 48 crop at the origin.
    row("SetLiveViewCrop", [](Context& c) { return C::SetLiveViewCrop(c.camera, ValueRect{0, 0, 64, 48}); });
    row("GetLiveViewFormat",
        [](Context& c)
        {
            ImageFormat format = ImageFormat::None;
            return C::GetLiveViewFormat(c.camera, format);
        });
    row("SetLiveViewFormat", [](Context& c) { return C::SetLiveViewFormat(c.camera, ImageFormat::JPEG); });
    row("GetLiveViewFullImageSize",
        [](Context& c)
        {
            unsigned int width = 0;
            unsigned int height = 0;
            return C::GetLiveViewFullImageSize(c.camera, &width, &height);
        });
    row("GetLiveViewLightness",
        [](Context& c)
        {
            float lightness = 0.0F;
            return C::GetLiveViewLightness(c.camera, lightness);
        });
    row("SetLiveViewLightness", [](Context& c) { return C::SetLiveViewLightness(c.camera, 0.5F); });
    row("GetLiveViewPreferredMaxDimension",
        [](Context& c)
        {
            unsigned int dimension = 0;
            return C::GetLiveViewPreferredMaxDimension(c.camera, dimension);
        });
    row("SetLiveViewPreferredMaxDimension",
        [](Context& c) { return C::SetLiveViewPreferredMaxDimension(c.camera, 320); });
    row("SetLiveViewWhiteBalancePoint",
        [](Context& c) {
            return C::SetLiveViewWhiteBalancePoint(c.camera, ValuePoint{1, 2});
        });
    row("DisableLiveView", [](Context& c) { return C::DisableLiveView(c.camera); });
    // Sixteen real bytes reach channel 1.0 and begin one upload, so sends is set, and the row
    // requires a FirmwareTransferDone event.
    row(
        "UpdateCameraFirmware", [](Context& c) { return C::UpdateCameraFirmware(c.camera, c.bytes, 16); },
        "FirmwareTransferDone", true);
    row("GetDiagnosticsLog",
        [](Context& c)
        {
            // Loads a 3-byte log into the store. The download and save rows below check for
            // exactly 3 bytes. The "camera without a log" row ran earlier, before any row set a
            // log.
            c.store->SetLog(104, {1, 2, 3}, true);
            return C::GetDiagnosticsLog(c.camera).first;
        });
    // A regular file there is replaced, once the log has arrived.
    row("DownloadFile",
        [](Context& c)
        {
            // The old file holds 12 bytes, so a size of 3 proves it was replaced by the log and
            // not left alone or appended to.
            const std::string path = c.folder.Write("old.log", "old contents");
            const ErrorCode code = C::DownloadFile(c.camera, DownloadFileId::Log, path);
            // Even a Success code fails the row when the file size is not 3.
            return code == Success && std::filesystem::file_size(path) == 3 ? code : kWrongOutput;
        });
    row("SaveDiagnosticsLog",
        [](Context& c)
        {
            // 14 bytes beforehand, so a size of 3 again shows the log replaced the file.
            const std::string path = c.folder.Write("old.log", "older contents");
            const auto saved = C::SaveDiagnosticsLog(c.camera, path);
            // For SaveDiagnosticsLog the second member signals success; a true second with a size
            // of 3 makes the first member the row's code.
            return saved.second && std::filesystem::file_size(path) == 3 ? saved.first : kWrongOutput;
        });
    row("OpenUsbCamera",
        [](Context&)
        {
            int id = 0;
            // Finds the simulated camera, which the CameraOpen test also plugs on the virtual USB
            // bus. The new id is dropped.
            return C::OpenUsbCamera(id, nullptr, nullptr);
        });
    row("OpenIpCamera",
        [](Context& c) { return C::OpenIpCamera(c.extra, Loopback(198).c_str(), nullptr, 5); });
    row("WaitForNotification",
        [listener](Context& c)
        {
            const std::uint32_t id = listener();
            // Catch-all, so the close event reaches this listener without a filter for the camera.
            C::EnableCatchAllNotifications(id);
            C::CloseCamera(c.extra); // SdkCameraClosed
            ErrorCode code = GeneralError;
            // The row returns the code from the notification only when an event came back. A null
            // event within the limit gives kWrongOutput.
            return C::WaitForNotification(id, code, 10000) != nullptr ? code : kWrongOutput;
        });
    row("CloseCamera",
        [](Context&)
        {
            int id = 0;
            // Opens and closes a connection of its own, so c.camera stays open. A failed open
            // gives kWrongOutput instead of closing id 0.
            return C::OpenIpCamera(id, Loopback(198).c_str(), nullptr, 5) == Success ? C::CloseCamera(id)
                                                                                     : kWrongOutput;
        });
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;

    // ---- SDK instance
    rows.push_back({"OpenSdk", State::BeforeOpen, "first call creates the instance",
                    [](Context&) { return C::OpenSdk(); }, Success, "", nullptr, false, true});
    // After a close, OpenSdk refuses to create the instance again and gives the Form A after-close
    // text.
    rows.push_back({"OpenSdk", State::AfterClose, "reopened", [](Context&) { return C::OpenSdk(); },
                    SdkNotOpen, "SDK not open (closed/deleted)"});
    // A second open succeeds but still leaves a message, so this row checks a non-empty text
    // alongside Success.
    rows.push_back({"OpenSdk", State::NoCamera, "opened twice", [](Context&) { return C::OpenSdk(); },
                    Success, "SDK is already open"});
    // Reporting close of an SDK that never existed fails. The silent variant in the next row
    // succeeds with an empty message.
    rows.push_back({"CloseSdk", State::BeforeOpen, "reporting, never opened",
                    [](Context&) { return C::CloseSdk(true); }, SdkNotOpen, "Sdk not open"});
    rows.push_back({"CloseSdk", State::BeforeOpen, "silent, never opened",
                    [](Context&) { return C::CloseSdk(false); }, Success, ""});
    rows.push_back({"CloseSdk", State::AfterClose, "closed twice", [](Context&) { return C::CloseSdk(true); },
                    SdkNotOpen, "SDK not open (closed/deleted)"});
    // These functions have to answer the same way before the first open and after the close.
    for (State state : {State::BeforeOpen, State::AfterClose})
    {
        // IsSdkOpen returns a bool, so the row reads the record to check that the false answer
        // also recorded SdkNotOpen.
        rows.push_back({"IsSdkOpen", state, "not open",
                        [](Context&) { return C::IsSdkOpen() ? kWrongOutput : C::GetErrorCode(); },
                        SdkNotOpen});
        rows.push_back({"GetSdkVersion", state, "no SDK needed",
                        [](Context&)
                        {
                            // The version must be available without an instance and match the
                            // numbers the row compares with exactly.
                            const Version v = C::GetSdkVersion();
                            return v.major == 3 && v.minor == 1 && v.patch == 8 ? Success : kWrongOutput;
                        },
                        Success});
        rows.push_back({"GetSdkBuildCompiler", state, "no SDK needed",
                        [](Context&) { return C::GetSdkBuildCompiler() != nullptr ? Success : kWrongOutput; },
                        Success});
        rows.push_back({"GetSdkBuildDate", state, "no SDK needed",
                        [](Context&) { return C::GetSdkBuildDate() != nullptr ? Success : kWrongOutput; },
                        Success});
        // The hash text must be exactly 8 characters long.
        rows.push_back({"GetSdkBuildHash", state, "no SDK needed",
                        [](Context&)
                        { return std::strlen(C::GetSdkBuildHash()) == 8 ? Success : kWrongOutput; },
                        Success});
    }
    // Open, no camera: IsSdkOpen must answer true.
    rows.push_back({"IsSdkOpen", State::NoCamera, "open",
                    [](Context&) { return C::IsSdkOpen() ? Success : kWrongOutput; }, Success});

    // ---- last error and log: no state needed, misused buffers
    for (State state : {State::BeforeOpen, State::AfterClose, State::NoCamera})
    {
        // The last of the two failing calls decides the record: CameraNotOpen when the SDK is
        // open, SdkNotOpen when it is not.
        rows.push_back({"GetErrorCode", state, "after a failure",
                        [](Context&)
                        {
                            bool open = false;
                            C::IsCameraOpen(-1, open);
                            C::HasProperty(-1, 1, open);
                            return C::GetErrorCode();
                        },
                        state == State::NoCamera ? CameraNotOpen : SdkNotOpen});
        rows.push_back({"GetErrorMessage", state, "never null",
                        [](Context&) { return C::GetErrorMessage() != nullptr ? Success : kWrongOutput; },
                        Success});
        // A null buffer with a size of 10, and a real 4-byte buffer with sizes 0, -1 and INT_MIN.
        // In none of these cases may the function write to the buffer.
        const std::pair<const char*, int> sizes[] = {
            {"null buffer", 10}, {"size 0", 0}, {"size -1", -1}, {"size INT_MIN", INT_MIN}};
        for (const auto& [misuse, size] : sizes)
        {
            // Only the "null buffer" row passes nullptr; the others pass the real buffer with a
            // size that allows no bytes.
            const bool nullBuffer = std::string(misuse) == "null buffer";
            rows.push_back(
                {"GetLastError", state, misuse,
                 [nullBuffer, size = size](Context&)
                 {
                     // Filled with 'x' so that any write into the first or last byte shows.
                     char buffer[4] = {'x', 'x', 'x', 'x'};
                     ErrorCode code = Success;
                     // Read before the call. GetLastError must return the recorded code and also
                     // store it in the out argument.
                     const ErrorCode stored = C::GetErrorCode();
                     const ErrorCode returned = C::GetLastError(code, nullBuffer ? nullptr : buffer, size);
                     const bool untouched = buffer[0] == 'x' && buffer[3] == 'x';
                     return returned == stored && code == stored && untouched ? Success : kWrongOutput;
                 },
                 Success});
        }
        // Returns nothing. The row only shows that a null printer neither crashes nor throws in
        // any of the three states.
        rows.push_back({"SetMessagePrinter", state, "null printer",
                        [](Context&)
                        {
                            C::SetMessagePrinter(nullptr);
                            return Success;
                        },
                        Success});
        // Repeated switches in both directions must be accepted in any state; there is no result
        // to check.
        rows.push_back({"EnablePG13", state, "on and off twice",
                        [](Context&)
                        {
                            C::EnablePG13(true);
                            C::EnablePG13(true);
                            C::EnablePG13(false);
                            C::EnablePG13(false);
                            return Success;
                        },
                        Success});
    }

    // ---- listeners
    rows.push_back({"RegisterListener", State::BeforeOpen, "creates the instance",
                    [](Context&)
                    {
                        // Registering a listener before OpenSdk creates the instance. That is why
                        // the row is marked createsSdk and runs alone.
                        std::uint32_t id = 0;
                        const ErrorCode code = C::RegisterListener(id);
                        // Success alone is not enough: the SDK must also report itself open
                        // afterwards.
                        return code == Success && C::IsSdkOpen() ? Success : kWrongOutput;
                    },
                    Success, nullptr, nullptr, false, true});
    rows.push_back({"RegisterListener", State::AfterClose, "SDK closed",
                    [](Context&)
                    {
                        // After CloseSdk, registration does not recreate the instance, unlike the
                        // before-open case.
                        std::uint32_t id = 0;
                        return C::RegisterListener(id);
                    },
                    SdkNotOpen, "SDK not open (closed/deleted)"});
    NoSdkRows(rows, "DeregisterListener", Form::A, [](Context&) { return C::DeregisterListener(1); });
    // An unknown id is refused with an empty message, unlike the enable functions, which explain
    // their refusal.
    rows.push_back({"DeregisterListener", State::NoCamera, "unknown listener",
                    [](Context&) { return C::DeregisterListener(kUnknownListener); }, ListenerNotInitialized,
                    ""});
    NoSdkRows(rows, "EnableNotification", Form::A,
              [](Context&) { return C::EnableNotification(1, Prototype()); });
    // The expected message shows that the empty filter is reported before the unknown listener is
    // looked up.
    rows.push_back({"EnableNotification", State::NoCamera, "empty filter",
                    [](Context&) { return C::EnableNotification(kUnknownListener, nullptr); }, GeneralError,
                    "The notification filter is empty"});
    rows.push_back({"EnableNotification", State::NoCamera, "unknown listener",
                    [](Context&) { return C::EnableNotification(kUnknownListener, Prototype()); },
                    ListenerNotInitialized, "Cannot enable notification on a not-initialized listener"});
    // A real listener, but the filter names camera 99, which no NoCamera step opened.
    rows.push_back({"EnableNotification", State::NoCamera, "filter for camera 99",
                    [](Context&)
                    {
                        std::uint32_t id = 0;
                        C::RegisterListener(id);
                        return C::EnableNotification(
                            id, BuildNotificationEvent(EventType::CameraImageReady, 99, 0));
                    },
                    CameraNotOpen, "You cannot enable notification on a closed camera"});
    // A real listener on the open camera, with a property-change filter for a property id the
    // simulated camera does not have.
    rows.push_back(
        {"EnableNotification", State::CameraOpen, "unknown property id",
         [](Context& c)
         {
             std::uint32_t id = 0;
             C::RegisterListener(id);
             return C::EnableNotification(
                 id, BuildNotificationEvent(PropertyEventType::PropertyValueChange, c.camera, 0xFFFFFFFF));
         },
         PropertyNotFound, "You cannot enable notification for non-existing property id"});
    NoSdkRows(rows, "DisableNotification", Form::A,
              [](Context&) { return C::DisableNotification(1, Prototype()); });
    // Disabling with an empty filter or an unknown listener gives the same code, with no message,
    // in both rows.
    rows.push_back({"DisableNotification", State::NoCamera, "empty filter",
                    [](Context&) { return C::DisableNotification(kUnknownListener, nullptr); },
                    NotificationNotEnabled, ""});
    rows.push_back({"DisableNotification", State::NoCamera, "unknown listener",
                    [](Context&) { return C::DisableNotification(kUnknownListener, Prototype()); },
                    NotificationNotEnabled, ""});
    NoSdkRows(rows, "EnableCatchAllNotifications", Form::A,
              [](Context&) { return C::EnableCatchAllNotifications(1); });
    rows.push_back({"EnableCatchAllNotifications", State::NoCamera, "unknown listener",
                    [](Context&) { return C::EnableCatchAllNotifications(kUnknownListener); },
                    ListenerNotInitialized,
                    "Cannot enable 'catch all' notification on a not-initialized listener"});
    NoSdkRows(rows, "DisableCatchAllNotifications", Form::A,
              [](Context&) { return C::DisableCatchAllNotifications(1); });
    rows.push_back({"DisableCatchAllNotifications", State::NoCamera, "unknown listener",
                    [](Context&) { return C::DisableCatchAllNotifications(kUnknownListener); },
                    ListenerNotInitialized,
                    "Cannot disable 'catch all' notification on a not-initialized listener"});
    NoSdkRows(rows, "DisableAllNotifications", Form::A,
              [](Context&) { return C::DisableAllNotifications(1); });
    // Unlike the other listener functions, this one accepts an unknown id and succeeds.
    rows.push_back({"DisableAllNotifications", State::NoCamera, "unknown listener",
                    [](Context&) { return C::DisableAllNotifications(kUnknownListener); }, Success});
    // Builds a row call that must get no event back. It returns the code the wait reports; any
    // event at all gives kWrongOutput.
    const auto wait = [](std::uint32_t listener, std::uint32_t timeout)
    {
        return [listener, timeout](Context&)
        {
            ErrorCode code = Success;
            const auto event = C::WaitForNotification(listener, code, timeout);
            return event == nullptr ? code : kWrongOutput;
        };
    };
    // A limit of 1 keeps these rows short if the call waits at all before reporting SdkNotOpen.
    rows.push_back({"WaitForNotification", State::BeforeOpen, "no SDK yet", wait(1, 1), SdkNotOpen});
    rows.push_back({"WaitForNotification", State::AfterClose, "SDK closed", wait(1, 1), SdkNotOpen});
    // A limit of 0, which the misuse text calls no limit. The unknown listener has to be reported
    // as ListenerNotFound rather than waited on.
    rows.push_back({"WaitForNotification", State::NoCamera, "unknown listener, no limit",
                    wait(kUnknownListener, 0), ListenerNotFound});
    NoSdkRows(rows, "WakeUpWaitingThread", Form::A, [](Context&) { return C::WakeUpWaitingThread(1); });
    // Waking an unknown listener succeeds, since there is no thread to wake.
    rows.push_back({"WakeUpWaitingThread", State::NoCamera, "unknown listener",
                    [](Context&) { return C::WakeUpWaitingThread(kUnknownListener); }, Success});

    // ---- object factories
    NoSdkRows(rows, "SetFactory", Form::A,
              [](Context&)
              {
                  // A factory whose creators return null. Without an SDK it is refused before any
                  // of its methods can matter.
                  struct Null final : C::ObjectFactory
                  {
                      C::IString* CreateString() override { return nullptr; }
                      bool DeleteString(C::IString*) override { return false; }
                      C::IVector<C::PropertyValue>* CreateVector() override { return nullptr; }
                      void Terminate() override {}
                  };
                  // Static, so the reference handed to SetFactory stays valid after the lambda
                  // returns.
                  static Null none;
                  return C::SetFactory(none);
              });
    NoSdkRows(rows, "GetFactory", Form::A,
              [](Context&)
              {
                  C::ObjectFactory* factory = nullptr;
                  const ErrorCode code = C::GetFactory(factory);
                  // The out pointer must stay null when there is no SDK; any other value gives
                  // kWrongOutput.
                  return factory == nullptr ? code : kWrongOutput;
              });
    // Before the open this is refused. After the close, the next row accepts it as a call that
    // does nothing.
    rows.push_back({"RegisterDefaultFactory", State::BeforeOpen, "no SDK yet",
                    [](Context&) { return C::RegisterDefaultFactory(); }, SdkNotOpen, "Sdk not open"});
    // Registered once for the process before the close: later calls do nothing.
    rows.push_back({"RegisterDefaultFactory", State::AfterClose, "SDK closed",
                    [](Context&) { return C::RegisterDefaultFactory(); }, Success});
    // A second registration in the same process succeeds.
    rows.push_back({"RegisterDefaultFactory", State::NoCamera, "registered twice",
                    [](Context&) { return C::RegisterDefaultFactory(); }, Success});

    // ---- cameras
    NoSdkRows(rows, "OpenUsbCamera", Form::A,
              [](Context&)
              {
                  int id = 0;
                  return C::OpenUsbCamera(id, nullptr, nullptr);
              });
    // A null serial, an unknown serial, and a serial that is not UTF-8. No USB camera is plugged
    // in the NoCamera process, so even the null serial finds nothing.
    const std::pair<const char*, const char*> serials[] = {{"null serial, no USB camera", nullptr},
                                                           {"unknown serial", "NOPE0001"},
                                                           {"serial not UTF-8", "\xff\xfe"}};
    for (const auto& [misuse, serial] : serials)
    {
        // Every row passes the same second text, so only the serial differs between rows, and all
        // of them expect CameraNotFound.
        rows.push_back({"OpenUsbCamera", State::NoCamera, misuse,
                        [serial = serial](Context&)
                        {
                            int id = 0;
                            return C::OpenUsbCamera(id, serial, "\xc3(");
                        },
                        CameraNotFound, "No such camera found"});
    }
    NoSdkRows(rows, "OpenIpCamera", Form::A,
              [](Context&)
              {
                  int id = 0;
                  // A timeout of 1 keeps the call short if it got as far as connecting.
                  return C::OpenIpCamera(id, "127.0.0.199", nullptr, 1);
              });
    // Every address text here is refused with CameraInvalidAddress. The messages are compared byte
    // for byte by EXPECT_STREQ.
    const std::tuple<const char*, const char*, ErrorCode, const char*> addresses[] = {
        {"null address", nullptr, CameraInvalidAddress, "Empty or null IP addresss"},
        {"empty address", "", CameraInvalidAddress, "Empty or null IP addresss"},
        {"address not IPv4", "camera.local", CameraInvalidAddress, "Provided IP is not a valid IPv4 address"},
        {"address not UTF-8", "127.0.0.\xff", CameraInvalidAddress,
         "Provided IP is not a valid IPv4 address"},
        // Never read as another address (an octet reduced to its low 8 bits).
        {"octet 354", "127.0.0.354", CameraInvalidAddress, "Provided IP is not a valid IPv4 address"},
        {"octet 256", "127.0.256.98", CameraInvalidAddress, "Provided IP is not a valid IPv4 address"},
        {"first octet 383", "383.0.0.98", CameraInvalidAddress, "Provided IP is not a valid IPv4 address"},
        {"four digits", "127.0.0.0098", CameraInvalidAddress, "Provided IP is not a valid IPv4 address"},
        {"three groups", "127.0.98", CameraInvalidAddress, "Provided IP is not a valid IPv4 address"},
        {"five groups", "127.0.0.98.1", CameraInvalidAddress, "Provided IP is not a valid IPv4 address"},
        {"empty group", "127..0.98", CameraInvalidAddress, "Provided IP is not a valid IPv4 address"},
        {"sign", "127.0.0.-98", CameraInvalidAddress, "Provided IP is not a valid IPv4 address"},
        {"with a port", "127.0.0.98:7381", CameraInvalidAddress, "Provided IP is not a valid IPv4 address"},
        {"white space", " 127.0.0.98", CameraInvalidAddress, "Provided IP is not a valid IPv4 address"},
    };
    // The init-capture copies the bound address, because structured bindings cannot be captured
    // directly before C++20.
    for (const auto& [misuse, address, code, message] : addresses)
    {
        rows.push_back({"OpenIpCamera", State::NoCamera, misuse,
                        [address = address](Context&)
                        {
                            int id = 0;
                            return C::OpenIpCamera(id, address, nullptr, 1);
                        },
                        code, message});
    }
    // Nothing listens at this address in the NoCamera process. With a time-out of 0, -1 or
    // INT_MIN, the call must still try, be refused, and not hang.
    for (const int timeout : {0, -1, INT_MIN})
    {
        rows.push_back({"OpenIpCamera", State::NoCamera, "closed port, time-out " + std::to_string(timeout),
                        [timeout](Context&)
                        {
                            int id = 0;
                            return C::OpenIpCamera(id, "127.0.0.199", nullptr, timeout);
                        },
                        CameraConnectionRefused});
    }
    // CallRows gives seven CloseCamera rows: two without an SDK, four unknown ids with no camera,
    // and the closed id with one.
    CallRows(
        rows, "CloseCamera", Form::A, [](int id, Context&) { return C::CloseCamera(id); }, CameraNotOpen,
        "The camera is not open");
    // Without an SDK the caller's true (from an earlier answer) must not stay.
    NoSdkRows(rows, "IsCameraOpen", Form::A,
              [](Context&)
              {
                  bool open = true;
                  const ErrorCode code = C::IsCameraOpen(1, open);
                  return open ? kWrongOutput : code;
              });
    CameraIdRows(
        rows, "IsCameraOpen",
        [](int id, Context&)
        {
            // With an open SDK, IsCameraOpen succeeds for any id and must set the out value to
            // false for ids that name no open camera.
            bool open = true;
            const ErrorCode code = C::IsCameraOpen(id, open);
            return open ? kWrongOutput : code;
        },
        Success, nullptr);
    CallRows(
        rows, "ConnectionType", Form::A,
        [](int id, Context&)
        {
            // Value-initialized; the rows only compare the returned code.
            TetherConnection connection{};
            return C::ConnectionType(id, connection);
        },
        CameraNotOpen, kNotOpen);
    NoSdkRows(rows, "GetCameraList", Form::A,
              [](Context&)
              {
                  C::Vector<C::CameraSpecification> list;
                  return C::GetCameraList(list);
              });
    // The list is given one stale entry first. A successful call must leave it empty, because no
    // camera exists in this state.
    rows.push_back({"GetCameraList", State::NoCamera, "a list holding entries",
                    [](Context&)
                    {
                        C::Vector<C::CameraSpecification> list;
                        C::CameraSpecification stale;
                        list.PushBack(stale);
                        const ErrorCode code = C::GetCameraList(list);
                        return list.Size() == 0 ? code : kWrongOutput;
                    },
                    Success});

    // ---- properties
    CallRows(
        rows, "HasProperty", Form::A,
        [](int id, Context&)
        {
            bool has = false;
            return C::HasProperty(id, 0x1001, has);
        },
        CameraNotOpen, kNotOpen);
    // 0 and the largest 32-bit id are both absent from the simulated camera. `has` starts as true,
    // so the call must clear it, and the lookup itself still succeeds.
    for (const std::uint32_t property : {0U, 0xFFFFFFFFU})
    {
        rows.push_back({"HasProperty", State::CameraOpen, "unknown property id " + std::to_string(property),
                        [property](Context& c)
                        {
                            bool has = true;
                            const ErrorCode code = C::HasProperty(c.camera, property, has);
                            return has ? kWrongOutput : code;
                        },
                        Success});
    }
    CallRows(
        rows, "GetPropertyIds", Form::A,
        [](int id, Context&)
        {
            std::vector<unsigned int> ids;
            return C::GetPropertyIds(id, ids);
        },
        CameraNotOpen, kNotOpen);
    CallRows(
        rows, "GetPropertySpecification", Form::A,
        [](int id, Context&)
        {
            PropertySpecification specification;
            return C::GetPropertySpecification(id, 0x1001, specification);
        },
        CameraNotOpen, kNotOpen);
    // Unlike HasProperty, which succeeds with false, reading an unknown property fails with
    // PropertyNotOnCamera.
    rows.push_back({"GetPropertySpecification", State::CameraOpen, "unknown property id",
                    [](Context& c)
                    {
                        PropertySpecification specification;
                        return C::GetPropertySpecification(c.camera, 0xFFFFFFFF, specification);
                    },
                    PropertyNotOnCamera, "Could not find property with provided id"});
    // The camera's text is "{0}", 30000 'A', "\{1}" and then 'b' padding up to 65,535 bytes: 3 +
    // 30000 + 4 = 30007, leaving 35528 'b'. The expected result is 30000 'A', "::" and the 35528
    // 'b', which is 65,530 bytes.
    rows.push_back({"GetPropertySpecification", State::CameraOpen, "a camera's 65,535-byte group text",
                    [](Context& c)
                    {
                        PropertySpecification specification;
                        const ErrorCode code =
                            C::GetPropertySpecification(c.camera, kLongGroupProperty, specification);
                        return specification.group == std::string(30000, 'A') + "::" + std::string(35528, 'b')
                                   ? code
                                   : kWrongOutput;
                    },
                    Success});
    CallRows(
        rows, "GetPropertyValue", Form::A,
        [](int id, Context&)
        {
            PropertyValue value;
            return C::GetPropertyValue(id, 0x1001, value);
        },
        CameraNotOpen, kNotOpen);
    rows.push_back({"GetPropertyValue", State::CameraOpen, "unknown property id",
                    [](Context& c)
                    {
                        PropertyValue value;
                        return C::GetPropertyValue(c.camera, 0xFFFFFFFF, value);
                    },
                    PropertyNotOnCamera, "Could not find property with provided id"});
    CallRows(
        rows, "SetPropertyValue", Form::A,
        [](int id, Context&) { return C::SetPropertyValue(id, 0x1001, PropertyValue(1U)); }, CameraNotOpen,
        kNotOpen);
    rows.push_back({"SetPropertyValue", State::CameraOpen, "unknown property id",
                    [](Context& c) { return C::SetPropertyValue(c.camera, 0xFFFFFFFF, PropertyValue(1U)); },
                    PropertyNotOnCamera, "Could not find property with provided id"});
    rows.push_back({"SetPropertyValue", State::CameraOpen, "type off its list",
                    [](Context& c)
                    {
                        PropertyValue value(1U);
                        // 99 is no PropertyType, so the value's type cannot match the property,
                        // and the code is PropertyWrongType rather than a conversion.
                        value.type = static_cast<PropertyType>(99);
                        return C::SetPropertyValue(c.camera, kLongGroupProperty, value);
                    },
                    PropertyWrongType, "PropertyValue is not the same Type as the Property"});
    // A text value for the expert-mode property is refused with PropertyNotFound and an empty
    // message.
    rows.push_back(
        {"SetPropertyValue", State::CameraOpen, "expert mode from a text",
         [](Context& c)
         { return C::SetPropertyValue(c.camera, KpxLibTransport::kExpertModeProperty, PropertyValue("on")); },
         PropertyNotFound, ""});

    // ---- files and firmware
    CallRows(
        rows, "DownloadFile", Form::A,
        [](int id, Context& c) { return C::DownloadFile(id, DownloadFileId::Log, c.folder.Path("log")); },
        CameraNotFound, "No such camera");
    // 7 is not a DownloadFileId; the refusal is FileAccessDenied with its own message.
    rows.push_back({"DownloadFile", State::CameraOpen, "file id off its list",
                    [](Context& c)
                    { return C::DownloadFile(c.camera, static_cast<DownloadFileId>(7), c.folder.Path("x")); },
                    FileAccessDenied, "No such file id"});
    // The file name contains a byte that is not valid UTF-8; the path is refused before anything
    // is asked of the camera.
    rows.push_back({"DownloadFile", State::CameraOpen, "path not UTF-8",
                    [](Context& c)
                    { return C::DownloadFile(c.camera, DownloadFileId::Log, c.folder.Path("\xff.log")); },
                    GeneralError, "The path is not UTF-8 text"});
    // The "missing" folder is never created, so the file cannot be written there. Only the code is
    // checked.
    rows.push_back(
        {"DownloadFile", State::CameraOpen, "path in a missing folder",
         [](Context& c)
         { return C::DownloadFile(c.camera, DownloadFileId::Log, c.folder.Path("missing/camera.log")); },
         GeneralError});
    // An empty path is a general error; no message is fixed.
    rows.push_back({"DownloadFile", State::CameraOpen, "empty path",
                    [](Context& c) { return C::DownloadFile(c.camera, DownloadFileId::Log, ""); },
                    GeneralError});
    // Never opened (a fifo's open would wait for a reader), and nothing asked
    // of the camera.
    for (const char* kind : {"folder", "device", "fifo"})
    {
        // Each kind gets one row per function, and both rows share the node NotRegularFile makes.
        rows.push_back({"DownloadFile", State::CameraOpen, std::string("path names a ") + kind,
                        [kind](Context& c)
                        { return C::DownloadFile(c.camera, DownloadFileId::Log, NotRegularFile(c, kind)); },
                        GeneralError, kNotRegular});
        rows.push_back({"SaveDiagnosticsLog", State::CameraOpen, std::string("path names a ") + kind,
                        [kind](Context& c)
                        {
                            const auto saved = C::SaveDiagnosticsLog(c.camera, NotRegularFile(c, kind));
                            // A pair with Success first and false second marks a failure, so the
                            // row takes its code from the record.
                            return saved.first == Success && !saved.second ? C::GetErrorCode() : kWrongOutput;
                        },
                        GeneralError, kNotRegular});
    }

    // Captures everything by value, including the name, so the rows built in the table outlive
    // this lambda's arguments.
    const auto upload = [](UploadFileId fileId, bool nullData, std::uint64_t size, std::string name)
    {
        return [=](Context& c)
        { return C::UploadFile(c.camera, fileId, nullData ? nullptr : c.bytes, size, name); };
    };
    NoSdkRows(rows, "UploadFile", Form::A, upload(UploadFileId::Data, false, 16, "a.bin"));
    // The camera-id rows of UploadFile also expect a FileTransferError event: NoCamera rows read
    // it from that test's catch-all listener, the closed-id row from CameraOpen's.
    CameraIdRows(
        rows, "UploadFile",
        [](int id, Context& c) { return C::UploadFile(id, UploadFileId::Data, c.bytes, 16, "a.bin"); },
        CameraNotOpen, kNotOpen, "FileTransferError");
    // -1 converts to 2^64-1 and INT_MIN, through int64, to 2^64-2^31. Both are at least kFourGiB
    // and so give kTooLarge, like 2^32 itself.
    const std::tuple<const char*, Call, ErrorCode, const char*> uploads[] = {
        {"null data, size 16", upload(UploadFileId::Data, true, 16, "a.bin"), GeneralError,
         "The upload data is null but its size is not 0"},
        {"size -1", upload(UploadFileId::Data, false, static_cast<std::uint64_t>(-1), "a.bin"), GeneralError,
         kTooLarge},
        {"size INT_MIN",
         upload(UploadFileId::Data, false, static_cast<std::uint64_t>(std::int64_t{INT_MIN}), "a.bin"),
         GeneralError, kTooLarge},
        {"4 GiB over 16 bytes", upload(UploadFileId::Data, false, kFourGiB, "a.bin"), GeneralError,
         kTooLarge},
        {"name not UTF-8", upload(UploadFileId::Data, false, 16, "a\xc0\xaf.bin"), GeneralError,
         "The file name is not UTF-8 text"},
        {"name with a NUL", upload(UploadFileId::Data, false, 16, std::string("a\0b", 3)), GeneralError,
         "The file name is not UTF-8 text"},
        {"file id off its list", upload(static_cast<UploadFileId>(5), false, 16, "a.bin"), FileAccessDenied,
         ""},
        {"firmware without suffix", upload(UploadFileId::Firmware, false, 16, "a.bin"), FileAccessDenied, ""},
    };
    // The init-capture is not needed here because the table's Call objects are copied into the
    // row.
    for (const auto& [misuse, call, code, message] : uploads)
    {
        // Each refusal must post FileTransferError while leaving sends false, so nothing may begin
        // an upload on the camera.
        rows.push_back({"UploadFile", State::CameraOpen, misuse, call, code, message, "FileTransferError"});
    }
    // Null data with size 0 is a real empty upload: one upload begins, the message is empty, and
    // FileTransferDone must be posted.
    rows.push_back({"UploadFile", State::CameraOpen, "null data, size 0",
                    upload(UploadFileId::Data, true, 0, "empty.bin"), Success, "", "FileTransferDone", true});

    // Same pattern as `upload`: the flags are copied into the returned call.
    const auto firmware = [](bool nullData, std::uint64_t size) {
        return [=](Context& c)
        { return C::UpdateCameraFirmware(c.camera, nullData ? nullptr : c.bytes, size); };
    };
    NoSdkRows(rows, "UpdateCameraFirmware", Form::A, firmware(false, 16));
    CameraIdRows(
        rows, "UpdateCameraFirmware",
        [](int id, Context& c) { return C::UpdateCameraFirmware(id, c.bytes, 16); }, CameraNotOpen, kNotOpen,
        "FirmwareTransferError");
    // Each firmware misuse gives GeneralError with the message listed here and must post
    // FirmwareTransferError.
    const std::tuple<const char*, Call, const char*> firmwares[] = {
        {"null data, size 16", firmware(true, 16), "The firmware data is null but its size is not 0"},
        {"size -1", firmware(false, static_cast<std::uint64_t>(-1)), kTooLarge},
        {"size INT_MIN", firmware(false, static_cast<std::uint64_t>(std::int64_t{INT_MIN})), kTooLarge},
        {"4 GiB over 16 bytes", firmware(false, kFourGiB), kTooLarge},
    };
    for (const auto& [misuse, call, message] : firmwares)
    {
        rows.push_back({"UpdateCameraFirmware", State::CameraOpen, misuse, call, GeneralError, message,
                        "FirmwareTransferError"});
    }

    // A failed read must also leave the optional part of the result empty; a value there gives
    // kWrongOutput.
    const auto diagnostics = [](int id)
    {
        const auto log = C::GetDiagnosticsLog(id);
        return log.second.has_value() ? kWrongOutput : log.first;
    };
    CallRows(
        rows, "GetDiagnosticsLog", Form::A, [diagnostics](int id, Context&) { return diagnostics(id); },
        CameraNotOpen, kNotOpen);
    // This runs before any row gives the store a log, so the simulated camera has none and the
    // read is a general error.
    rows.push_back({"GetDiagnosticsLog", State::CameraOpen, "camera without a log",
                    [diagnostics](Context& c) { return diagnostics(c.camera); }, GeneralError});

    // Returns the pair's first member only when the second is false; a reported success gives
    // kWrongOutput.
    const auto save = [](int id, const std::string& path)
    {
        const auto saved = C::SaveDiagnosticsLog(id, path);
        return saved.second ? kWrongOutput : saved.first;
    };
    // Without an SDK, the code comes straight from the pair, and the message follows the Form A
    // texts.
    rows.push_back({"SaveDiagnosticsLog", State::BeforeOpen, "no SDK yet",
                    [save](Context& c) { return save(1, c.folder.Path("a")); }, SdkNotOpen, "Sdk not open"});
    rows.push_back({"SaveDiagnosticsLog", State::AfterClose, "SDK closed",
                    [save](Context& c) { return save(1, c.folder.Path("a")); }, SdkNotOpen,
                    "SDK not open (closed/deleted)"});
    // Failures come back as {0, false}, the reason in the last error.
    CameraIdRows(
        rows, "SaveDiagnosticsLog",
        [save](int id, Context& c)
        { return save(id, c.folder.Path("log")) == Success ? C::GetErrorCode() : kWrongOutput; },
        CameraNotOpen, kNotOpen);
    // The second byte of the name is not valid UTF-8; the failure comes back in the pair, and the
    // reason is read from the record.
    rows.push_back({"SaveDiagnosticsLog", State::CameraOpen, "path not UTF-8",
                    [save](Context& c) {
                        return save(c.camera, c.folder.Path("\xfe.log")) == Success ? C::GetErrorCode()
                                                                                    : kWrongOutput;
                    },
                    GeneralError, "The path is not UTF-8 text"});
    rows.push_back({"SaveDiagnosticsLog", State::CameraOpen, "path in a missing folder",
                    [save](Context& c)
                    {
                        // Loads a log first, so the failure comes from the missing folder rather
                        // than from a camera without a log.
                        c.store->SetLog(104, {1, 2, 3}, true);
                        return save(c.camera, c.folder.Path("missing/x.log")) == Success ? C::GetErrorCode()
                                                                                         : kWrongOutput;
                    },
                    GeneralError});

    // ---- captures and stored images
    CallRows(
        rows, "TriggerCapture", Form::A, [](int id, Context&) { return C::TriggerCapture(id); },
        CameraNotOpen, kNotOpen);
    // A failed read must leave the optional value empty; a value there gives kWrongOutput.
    const auto capabilities = [](int id)
    {
        const auto read = C::GetImageEnumCapabilities(id);
        return read.second.has_value() ? kWrongOutput : read.first;
    };
    CallRows(
        rows, "GetImageEnumCapabilities", Form::C,
        [capabilities](int id, Context&) { return capabilities(id); }, CameraNotOpen, kNotOpen);
    // Starts with one empty handle, so the rows also check that a failure empties the caller's
    // vector.
    const auto enumeration = [](int id)
    {
        std::vector<std::shared_ptr<IStoredImageHandle>> images(1);
        const ErrorCode code = C::GetImageEnumeration(id, images);
        return images.empty() ? code : kWrongOutput;
    };
    // Without an SDK only the code is checked, so an empty vector is passed.
    NoSdkRows(rows, "GetImageEnumeration", Form::C,
              [](Context&)
              {
                  std::vector<std::shared_ptr<IStoredImageHandle>> images;
                  return C::GetImageEnumeration(1, images);
              });
    CameraIdRows(
        rows, "GetImageEnumeration", [enumeration](int id, Context&) { return enumeration(id); },
        CameraNotOpen, kNotOpen);
    CallRows(
        rows, "SetImageEnumerationSubscriptions", Form::B,
        [](int id, Context&)
        {
            return C::SetImageEnumerationSubscriptions(id, C::kSetSubscriptionFlags_Preview,
                                                       C::kSubscriptionOptions_Jpeg);
        },
        CameraNotOpen, kNotOpen);
    // Values outside both enumerations are accepted with Success.
    rows.push_back(
        {"SetImageEnumerationSubscriptions", State::CameraOpen, "flags and options off their lists",
         [](Context& c)
         {
             return C::SetImageEnumerationSubscriptions(c.camera,
                                                        static_cast<C::EnumSetSubscriptionFlags>(0xFFFFFFFF),
                                                        static_cast<C::EnumSubscriptionOptions>(99));
         },
         Success});
    // For each function: two no-SDK rows in the listed form, five camera-id rows, and one
    // CameraOpen row with an unknown image id that expects Success.
    const std::tuple<const char*, Form, std::function<ErrorCode(int, std::uint32_t)>> imageRequests[] = {
        {"RequestBasicImageInfo", Form::C,
         [](int id, std::uint32_t image) { return C::RequestBasicImageInfo(id, image); }},
        {"RequestMetadata", Form::B,
         [](int id, std::uint32_t image) { return C::RequestMetadata(id, image); }},
        {"RateImage", Form::B, [](int id, std::uint32_t image) { return C::RateImage(id, image, 3); }},
        {"DeleteImage", Form::B, [](int id, std::uint32_t image) { return C::DeleteImage(id, image); }},
        {"RequestPreview", Form::B,
         [](int id, std::uint32_t image)
         {
             C::ImageBufferRequestInfo request;
             request.imageId = image;
             request.field9 = 2;
             return C::RequestPreview(id, request);
         }},
        {"RequestTile", Form::B,
         [](int id, std::uint32_t image)
         {
             C::ImageBufferRequestInfo request;
             request.imageId = image;
             request.field2 = request.field3 = 16;
             request.field9 = 4;
             return C::RequestTile(id, request);
         }},
    };
    // A named lambda per function, so a single loop builds all three kinds of rows.
    for (const auto& [function, form, call] : imageRequests)
    {
        NoSdkRows(rows, function, form, [call = call](Context&) { return call(1, 1); });
        CameraIdRows(
            rows, function, [call = call](int id, Context&) { return call(id, 1); }, CameraNotOpen, kNotOpen);
        // The call does not refuse an image id the camera does not hold; it is expected to
        // succeed.
        rows.push_back({function, State::CameraOpen, "unknown image id",
                        [call = call](Context& c) { return call(c.camera, 0xFFFFFFF0); }, Success});
    }
    // A rating outside the expected range is not refused either.
    rows.push_back({"RateImage", State::CameraOpen, "rating off its list",
                    [](Context& c) { return C::RateImage(c.camera, 0xFFFFFFF0, 0xFFFFFFFF); }, Success});
    // Image 1 exists on the simulated camera, so only the out-of-range format code is unusual
    // here.
    rows.push_back({"RequestPreview", State::CameraOpen, "format code off its list",
                    [](Context& c)
                    {
                        C::ImageBufferRequestInfo request;
                        request.imageId = 1;
                        request.field9 = 0xFFFF;
                        return C::RequestPreview(c.camera, request);
                    },
                    Success});
    CallRows(
        rows, "RequestImage", Form::B, [](int id, Context&) { return C::RequestImage(id, 1); }, CameraNotOpen,
        kNotOpen);
    // This runs before the success row, which enables receiving first, so receiving is still off
    // here.
    rows.push_back({"RequestImage", State::CameraOpen, "receiving not enabled",
                    [](Context& c) { return C::RequestImage(c.camera, 0xFFFFFFF0); },
                    ImageReceivingNotEnabled, "You must enable image receiving, before requesting images"});
    CallRows(
        rows, "EnableImageReceiving", Form::A,
        [](int id, Context&) { return C::EnableImageReceiving(id, true); }, CameraNotOpen, kNotOpen);
    // Disabling when already disabled must succeed; the second call's code decides the row unless
    // the first one already failed.
    rows.push_back({"EnableImageReceiving", State::CameraOpen, "disabled twice",
                    [](Context& c)
                    {
                        const ErrorCode first = C::EnableImageReceiving(c.camera, false);
                        return first == Success ? C::EnableImageReceiving(c.camera, false) : first;
                    },
                    Success});
    CallRows(
        rows, "SetHostStorageCapacity", Form::A,
        [](int id, Context&) { return C::SetHostStorageCapacity(id, 500); }, CameraNotOpen, kNotOpen);
    // The smallest and largest 32-bit capacities are both accepted.
    for (const unsigned int capacity : {0U, 0xFFFFFFFFU})
    {
        rows.push_back({"SetHostStorageCapacity", State::CameraOpen, "capacity " + std::to_string(capacity),
                        [capacity](Context& c) { return C::SetHostStorageCapacity(c.camera, capacity); },
                        Success});
    }
    CallRows(
        rows, "SetReceiveBufferLimits", Form::A,
        [](int id, Context&) { return C::SetReceiveBufferLimits(id, 1ULL << 30, 1ULL << 26); }, CameraNotOpen,
        kNotOpen);
    // Zero and all bits set, used for both limits, are both accepted.
    for (const unsigned long long bytes : {0ULL, ~0ULL})
    {
        rows.push_back({"SetReceiveBufferLimits", State::CameraOpen, "limits " + std::to_string(bytes),
                        [bytes](Context& c) { return C::SetReceiveBufferLimits(c.camera, bytes, bytes); },
                        Success});
    }
    // ---- live view
    const std::pair<const char*, std::function<ErrorCode(int)>> liveView[] = {
        {"EnableLiveView", [](int id) { return C::EnableLiveView(id); }},
        {"DisableLiveView", [](int id) { return C::DisableLiveView(id); }},
        {"GetLiveViewCrop",
         [](int id)
         {
             ValueRect crop;
             return C::GetLiveViewCrop(id, crop);
         }},
        {"SetLiveViewCrop",
         [](int id) {
             return C::SetLiveViewCrop(id, ValueRect{1, 2, 3, 4});
         }},
        {"GetLiveViewFormat",
         [](int id)
         {
             ImageFormat format{};
             return C::GetLiveViewFormat(id, format);
         }},
        {"SetLiveViewFormat", [](int id) { return C::SetLiveViewFormat(id, ImageFormat::JPEG); }},
        {"GetLiveViewFullImageSize",
         [](int id)
         {
             unsigned int width = 0;
             unsigned int height = 0;
             return C::GetLiveViewFullImageSize(id, &width, &height);
         }},
        {"GetLiveViewLightness",
         [](int id)
         {
             float lightness = 0;
             return C::GetLiveViewLightness(id, lightness);
         }},
        {"SetLiveViewLightness", [](int id) { return C::SetLiveViewLightness(id, 0.5F); }},
        {"GetLiveViewPreferredMaxDimension",
         [](int id)
         {
             unsigned int dimension = 0;
             return C::GetLiveViewPreferredMaxDimension(id, dimension);
         }},
        {"SetLiveViewPreferredMaxDimension",
         [](int id) { return C::SetLiveViewPreferredMaxDimension(id, 640); }},
        {"SetLiveViewWhiteBalancePoint",
         [](int id) {
             return C::SetLiveViewWhiteBalancePoint(id, ValuePoint{1, 2});
         }},
        {"GetLiveViewCapabilities",
         [](int id)
         {
             const auto read = C::GetLiveViewCapabilities(id);
             return read.second.has_value() ? kWrongOutput : read.first;
         }},
    };
    // Each live-view function gets the two no-SDK rows and the five camera-id rows.
    for (const auto& [function, call] : liveView)
    {
        // Only GetLiveViewCapabilities reports without an SDK in Form C; the rest use Form A.
        NoSdkRows(rows, function, std::string(function) == "GetLiveViewCapabilities" ? Form::C : Form::A,
                  [call = call](Context&) { return call(1); });
        CameraIdRows(
            rows, function, [call = call](int id, Context&) { return call(id); }, CameraNotOpen, kNotOpen);
    }
    // A null width on the open camera is refused with GeneralError and a message naming the width.
    rows.push_back({"GetLiveViewFullImageSize", State::CameraOpen, "null width",
                    [](Context& c)
                    {
                        unsigned int height = 0;
                        return C::GetLiveViewFullImageSize(c.camera, nullptr, &height);
                    },
                    GeneralError, "The width pointer is null"});
    // Camera 99 is not open, yet the null height is what gets reported, so the pointer is checked
    // before the camera id.
    rows.push_back({"GetLiveViewFullImageSize", State::NoCamera, "null height",
                    [](Context&)
                    {
                        unsigned int width = 0;
                        return C::GetLiveViewFullImageSize(99, &width, nullptr);
                    },
                    GeneralError, "The height pointer is null"});
    // The generic lambda ignores both arguments; only the camera id is the misuse.
    CallRows(
        rows, "SetSubscriptionNotificationCallback", Form::A,
        [](int id, Context&) { return C::SetSubscriptionNotificationCallback(id, [](auto, auto&&) {}); },
        CameraNotOpen, kNotOpen);
    // An empty std::function is accepted with Success on an open camera.
    rows.push_back({"SetSubscriptionNotificationCallback", State::CameraOpen, "empty callback",
                    [](Context& c) { return C::SetSubscriptionNotificationCallback(c.camera, {}); },
                    Success});
    // Appended last, so every success follows the failure rows and the stale-record checks of the
    // same state.
    SuccessRows(rows);
    return rows;
}

// ---------------------------------------------------------------- running rows

std::string RowName(const Row& row)
{
    // For example "CloseCamera (no camera, camera id -1)".
    return row.function + " (" + StateName(row.state) + ", " + row.misuse + ")";
}

// The transfer events the listener got since the last call, by name.
std::vector<std::string> TakeEvents(std::uint32_t listener)
{
    // Drains the listener with a limit of 1 per wait. It stops at the first wait that returns
    // nothing and collects the names of every event type, not only transfer events.
    std::vector<std::string> names;
    while (true)
    {
        ErrorCode code = Success;
        const auto event = C::WaitForNotification(listener, code, 1);
        if (!event)
        {
            return names;
        }
        names.push_back(event->Type().name);
    }
}

// The functions that leave the last error alone: its readers, the version and
// build texts, the log settings. Every other one records its outcome.
bool LeavesRecordAlone(const std::string& function)
{
    // Every name here must still appear in the table, since EveryExportedFunctionHasRows checks
    // all exported functions.
    static const std::set<std::string> alone = {"GetErrorCode",    "GetErrorMessage",     "GetLastError",
                                                "GetSdkVersion",   "GetSdkBuildCompiler", "GetSdkBuildDate",
                                                "GetSdkBuildHash", "SetMessagePrinter",   "EnablePG13"};
    return alone.count(function) == 1;
}

// CloseCamera(INT_MIN) records this code before each row, which is why RunRow compares messages
// when a row expects the same code.
constexpr ErrorCode kStaleCode = CameraNotOpen; // what each row finds recorded before it

// Runs one row, checks its code, message, record, event and sends as the Row fields ask, and
// drains the listener so no event leaks into the next row.
void RunRow(const Row& row, Context& context, std::optional<std::uint32_t> listener)
{
    // Zero when there is no store; the send check further down is then skipped.
    const std::size_t uploadsBefore = context.store ? context.store->Counters().uploadsBegun : 0;
    // An earlier failure, which this row's outcome must replace.
    ASSERT_NE(C::CloseCamera(INT_MIN), Success);
    // Copied, because the next call may replace the text the pointer refers to.
    const std::string stale = C::GetErrorMessage();
    ErrorCode code = Success;
    // Any exception counts as a failure, and the remaining checks are skipped.
    try
    {
        code = row.call(context);
    }
    catch (...)
    {
        ADD_FAILURE() << RowName(row) << ": an exception left the function";
        return;
    }
    EXPECT_EQ(code, row.code) << RowName(row) << ": " << C::GetErrorMessage();
    if (row.message != nullptr)
    {
        EXPECT_STREQ(C::GetErrorMessage(), row.message) << RowName(row);
    }
    // Checked only when the function records its outcome and the row got its expected code;
    // otherwise the record check would repeat a failure already reported.
    if (!LeavesRecordAlone(row.function) && code == row.code && code != kWrongOutput)
    {
        // The outcome is recorded: a success clears the earlier failure, a
        // failure leaves its own code.
        EXPECT_EQ(C::GetErrorCode(), row.code) << RowName(row) << ": the record is not the outcome";
        // A success with no fixed message must leave an empty message behind, proving the stale
        // text was cleared.
        if (row.code == Success && row.message == nullptr)
        {
            EXPECT_STREQ(C::GetErrorMessage(), "") << RowName(row) << ": an earlier message remains";
        }
        // When the row expects the same code as the stale failure, comparing codes proves nothing,
        // so the message has to differ.
        if (row.code == kStaleCode && row.message == nullptr)
        {
            EXPECT_NE(C::GetErrorMessage(), stale) << RowName(row) << ": an earlier message remains";
        }
    }
    // Events are drained even when the row expects none, so the next row sees only its own.
    if (listener)
    {
        const std::vector<std::string> events = TakeEvents(*listener);
        if (row.event != nullptr)
        {
            EXPECT_NE(std::find(events.begin(), events.end(), row.event), events.end())
                << RowName(row) << ": no " << row.event;
        }
    }
    if (context.store)
    {
        // An upload the agent refuses opens channel 1.0 but begins no transfer.
        EXPECT_EQ(context.store->Counters().uploadsBegun - uploadsBefore, row.sends ? 1U : 0U)
            << RowName(row) << ": what reached the camera";
    }
}

// Rows() is rebuilt on each call and run in table order. The EXPECT_GT catches a state with no
// rows at all.
void RunRows(State state, Context& context, std::optional<std::uint32_t> listener = std::nullopt)
{
    std::size_t count = 0;
    for (const Row& row : Rows())
    {
        if (row.state == state && !row.createsSdk)
        {
            RunRow(row, context, listener);
            ++count;
        }
    }
    EXPECT_GT(count, 0U);
}

// Registers a listener and enables catch-all for it, so that every event reaches TakeEvents.
std::uint32_t CatchAllListener()
{
    std::uint32_t id = 0;
    EXPECT_EQ(C::RegisterListener(id), Success);
    EXPECT_EQ(C::EnableCatchAllNotifications(id), Success);
    return id;
}

// Catches: a function that needs the SDK before it was opened, or that crashes
// or throws without one.
TEST(FlatRobustnessTest, BeforeOpenSdk)
{
    // Each state runs in a fresh process, so an instance or record left by one test cannot reach
    // another.
    InOwnProcess(
        []
        {
            Context context;
            RunRows(State::BeforeOpen, context);
            // Several functions could create the instance as a side effect; this checks that none
            // of the before-open rows did.
            EXPECT_FALSE(C::IsSdkOpen()) << "a row created the instance";
        });
}

// Catches: rows that create the instance giving something else than a
// working SDK (each runs alone, from a fresh start).
TEST(FlatRobustnessTest, RowsThatCreateTheInstance)
{
    // Each createsSdk row gets its own process, because after one of them the SDK is open and the
    // next would no longer start from nothing.
    for (const Row& row : Rows())
    {
        if (row.createsSdk)
        {
            SCOPED_TRACE(RowName(row));
            InOwnProcess(
                [&]
                {
                    Context context;
                    RunRow(row, context, std::nullopt);
                    // The created instance must also report itself open.
                    EXPECT_TRUE(C::IsSdkOpen());
                });
        }
    }
}

// Catches: a function that reaches a closed SDK's bridge, or reopens it.
TEST(FlatRobustnessTest, AfterCloseSdk)
{
    InOwnProcess(
        []
        {
            // A default factory is registered before the close so that the after-close
            // RegisterDefaultFactory row finds one already registered.
            ASSERT_EQ(C::OpenSdk(), Success);
            ASSERT_EQ(C::RegisterDefaultFactory(), Success);
            ASSERT_EQ(C::CloseSdk(true), Success);
            Context context;
            RunRows(State::AfterClose, context);
        });
}

// Catches: camera ids and arguments that crash, throw or give the wrong code
// with an open SDK and no camera.
TEST(FlatRobustnessTest, NoCamera)
{
    InOwnProcess(
        []
        {
            ASSERT_EQ(C::OpenSdk(), Success);
            ASSERT_EQ(C::RegisterDefaultFactory(), Success);
            Context context;
            // The catch-all listener lets the rows with an event check that it was posted.
            RunRows(State::NoCamera, context, CatchAllListener());
        });
}

// Catches: misused arguments on an open camera that crash, throw, give the
// wrong code, reach the camera, or post no end event.
TEST(FlatRobustnessTest, CameraOpen)
{
    InOwnProcess(
        []
        {
            Context context;
            // Shared with the channel 1.0 handler below, so RunRow can count the uploads the
            // camera begins.
            context.store = std::make_shared<Q7::Sim::ProgrammingStore>();
            SimulatedCamera camera;
            Q7::Sim::SimProperty longGroup;
            longGroup.id = kLongGroupProperty;
            longGroup.valueType = 6;
            longGroup.descriptor.name = "Long group";
            // The text is 3 + 30000 + 4 bytes; the next line pads it with 'b' to 65,535.
            longGroup.descriptor.group = "{0}" + std::string(30000, 'A') + "\\{1}";
            longGroup.descriptor.group += std::string(65535 - longGroup.descriptor.group.size(), 'b');
            longGroup.value = Q7::Sim::SimValue::U32(1);
            camera.model->AddProperty(longGroup);
            // Channel 1.0 gets the programming handler, which counts uploads in the store.
            camera.sim->SetChannelHandler({1, 0}, Q7::Sim::ProgrammingHandler::Factory(context.store));
            camera.Listen(Loopback(198));
            camera.Plug(InstallVirtualBus(), 5);  // reached on USB too
            camera.sim->Images().AddGenerated(1); // image id 1
            ASSERT_EQ(C::OpenSdk(), Success);
            ASSERT_EQ(C::RegisterDefaultFactory(), Success);
            // Opened and closed once, so context.closed holds an id that is no longer open.
            ASSERT_EQ(C::OpenIpCamera(context.closed, Loopback(198).c_str(), nullptr, 5), Success);
            ASSERT_EQ(C::CloseCamera(context.closed), Success);
            // The camera every CameraOpen row uses; it stays open until the process ends.
            ASSERT_EQ(C::OpenIpCamera(context.camera, Loopback(198).c_str(), nullptr, 5), Success);
            const std::uint32_t listener = CatchAllListener();
            // Drains the events from the opens and the close, so the first row sees only its own
            // events.
            TakeEvents(listener);
            RunRows(State::CameraOpen, context, listener);
        });
}

// The flat functions the library exports.
std::set<std::string> ExportedFunctions()
{
    // Lists the library's defined dynamic symbols with demangled names. Only text symbols in the
    // flat namespace are kept, each by its bare name.
    std::set<std::string> exported;
    std::FILE* nm = ::popen("nm -DC --defined-only " TAVRIN_LIBRARY_PATH, "r");
    if (nm == nullptr)
    {
        ADD_FAILURE() << "nm did not run";
        return exported;
    }
    // Matches " T Q7::TavrinC::Name(" and captures Name; overloads give the same name, and the set
    // keeps one entry.
    const std::regex freeFunction(R"( T Q7::TavrinC::([A-Za-z_][A-Za-z0-9_]*)\()");
    char line[4096];
    while (std::fgets(line, sizeof line, nm) != nullptr)
    {
        std::cmatch match;
        if (std::regex_search(line, match, freeFunction))
        {
            exported.insert(match[1].str());
        }
    }
    // A nonzero status from nm also fails the test, even when some names were read.
    EXPECT_EQ(::pclose(nm), 0);
    // Fewer than 40 names means the symbols were not read, and would let the coverage checks pass
    // on an empty set.
    EXPECT_GE(exported.size(), 40U) << "the library's symbols were not read";
    return exported;
}

// Catches: an exported flat function without rows (every free function of the
// flat namespace the library exports), and rows naming no exported function.
TEST(FlatRobustnessTest, EveryExportedFunctionHasRows)
{
    // Both directions are checked: exported functions without rows, and rows naming functions that
    // are not exported.
    const std::set<std::string> exported = ExportedFunctions();
    std::set<std::string> covered;
    for (const Row& row : Rows())
    {
        covered.insert(row.function);
    }
    for (const std::string& function : exported)
    {
        EXPECT_TRUE(covered.count(function) == 1) << function << " has no rows";
    }
    for (const std::string& function : covered)
    {
        EXPECT_TRUE(exported.count(function) == 1) << function << " has rows but is not exported";
    }
}

// Catches: a recording function that the rows never take through both a
// failure and a success (each row runs after a failure is recorded, and
// checks that the outcome replaced it).
TEST(FlatRobustnessTest, EveryRecordingFunctionFailsAndSucceeds)
{
    // A row expecting Success counts as a success for its function, and any other expected code
    // counts as a failure.
    std::set<std::string> failed;
    std::set<std::string> succeeded;
    for (const Row& row : Rows())
    {
        (row.code == Success ? succeeded : failed).insert(row.function);
    }
    for (const std::string& function : ExportedFunctions())
    {
        // Functions that leave the record alone are exempt, since RunRow makes no record check for
        // them.
        if (!LeavesRecordAlone(function))
        {
            EXPECT_EQ(failed.count(function), 1U) << function << " has no failing row";
            EXPECT_EQ(succeeded.count(function), 1U) << function << " has no succeeding row";
        }
    }
}

} // namespace
