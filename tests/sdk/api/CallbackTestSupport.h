// Helpers of the tests of the application's callbacks (log handler, message
// printer, notification filters, subscription callback) run on the library's
// own threads: a simulated camera reached over TCP or the virtual USB bus, an
// application's own filter event, the calling thread's name, and bounded
// waits that end a hung case instead of blocking the run.
#pragma once

#include "AppFilter.h"
#include "BridgeTestSupport.h"
#include "SimImageEnumerationHandler.h"
#include "SimImageStore.h"
#include "SimLiveViewHandler.h"

#include <TavrinCpp/Camera.h>
#include <TavrinCpp/Errors.h>
#include <TavrinCpp/NotificationEvent.h>
#include <TavrinCpp/Sdk.h>
#include <TavrinCpp/TavrinC.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>

namespace CallbackTest
{

using namespace std::chrono_literals;

enum class Link
{
    Tcp,
    Usb,
};

inline const char* LinkName(Link link)
{
    return link == Link::Tcp ? "Tcp" : "Usb";
}

inline void PrintTo(Link link, std::ostream* out)
{
    *out << LinkName(link);
}

/// The name of a case run over a link.
inline std::string LinkCaseName(const ::testing::TestParamInfo<Link>& param)
{
    return LinkName(param.param);
}

/// The name of a case of a row (with a name) run over a link.
template <typename Row>
std::string RowLinkCaseName(const ::testing::TestParamInfo<std::tuple<Row, Link>>& param)
{
    return std::string(std::get<0>(param.param).name) + "_" + LinkName(std::get<1>(param.param));
}

/// The OS name of the calling thread (the library names its threads "KPX
/// ..." and "USB ...").
inline std::string ThreadName()
{
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

/// Whether the calling thread is one of a camera's.
inline bool OnCameraThread()
{
    return ThreadName().rfind("KPX ch", 0) == 0;
}

/// Whether the caller is the SDK log's thread, where the message printer and
/// the logging handler run.
inline bool OnLogThread()
{
    return ThreadName() == "SDK log";
}

/// Whether the caller is the library's application thread, where the
/// notification filters run and are released.
inline bool OnEventsThread()
{
    return ThreadName() == "SDK events";
}

/// Ends a case that hangs: the failure goes to standard error and the process
/// ends at once (a normal exit would close the SDK, and wait on what hangs).
[[noreturn]] inline void Hung(const std::string& what)
{
    std::fprintf(stderr, "Failure: %s did not end in time\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(3);
}

/// The future's value, or Hung after bound.
template <typename T>
T Within(std::future<T>& future, std::chrono::milliseconds bound, const std::string& what)
{
    if (future.wait_for(bound) != std::future_status::ready)
    {
        Hung(what);
    }
    return future.get();
}

/// A simulated camera with four stored images and live view, reached over the
/// link: over TCP at 127.0.0.<address>:7381, on USB on the process's virtual
/// bus (plugged before the SDK opens). The SDK is opened with its default
/// object factory, as the C++ interface opens it.
struct Rig
{
    Rig(Link over, int address) : link(over)
    {
        camera.sim->Images().AddGenerated(4);
        if (link == Link::Tcp)
        {
            addressText = BridgeTest::Loopback(address);
            camera.Listen(addressText);
        }
        else
        {
            camera.Plug(BridgeTest::InstallVirtualBus(), 1);
        }
        BridgeTest::Bridge(); // the process's own initialisation lock folder
        Q7::Tavrin::EnsureOpen();
    }

    /// Opens the camera through the C++ interface.
    Q7::Tavrin::Camera Open()
    {
        return link == Link::Tcp ? Q7::Tavrin::Camera::OpenIpCamera(addressText, "callback test", 5)
                                 : Q7::Tavrin::Camera::OpenUsbCamera(Serial(), "callback test");
    }

    /// Opens the camera through the flat interface; its id, or 0.
    int OpenFlat()
    {
        int id = 0;
        const Q7::Tavrin::ErrorCode code =
            link == Link::Tcp ? Q7::TavrinC::OpenIpCamera(id, addressText.c_str(), "callback test", 5)
                              : Q7::TavrinC::OpenUsbCamera(id, Serial().c_str(), "callback test");
        EXPECT_EQ(code, Q7::Tavrin::Success) << Q7::TavrinC::GetErrorMessage();
        return code == Q7::Tavrin::Success ? id : 0;
    }

    std::string Serial() const { return camera.sim->Description().serialNumber; }

    const Link link;
    BridgeTest::SimulatedCamera camera;
    std::string addressText;
};

using AppFilter = TestSupport::AppFilter;

} // namespace CallbackTest
