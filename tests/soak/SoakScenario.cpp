#include "SoakScenario.h"

#include "SoakApplication.h"
#include "SoakInvariants.h"

#include "BridgeTestSupport.h"
#include "TempFolder.h"
#include "SimCamera.h"
#include "SimChaos.h"
#include "SimDeviceControlHandler.h"
#include "SimProgrammingHandler.h"
#include "SimUsbAttachment.h"

#include <TavrinCpp/Camera.h>
#include <TavrinCpp/Errors.h>
#include <TavrinCpp/TavrinC.h>

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>

namespace Soak
{

namespace C = Q7::TavrinC;
using Q7::TavrinC::KpxLibTransport;
using Q7::Tavrin::Success;

#if defined(TAVRIN_SOAK_SANITIZED)
// AddressSanitizer keeps freed memory in a quarantine of 256 MiB by default:
// a few megabytes show use-after-free as well, without the soak's resident
// bound measuring the quarantine (the environment's options still come first).
// The runtime finds it among the program's exported symbols: visible, and the
// program linked with its symbols exported (see tests/CMakeLists.txt).
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options();
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "quarantine_size_mb=8";
}
#endif

const char* TransportName(Transport transport)
{
    return transport == Transport::Tcp ? "tcp" : "usb";
}

static bool UnderThreadSanitizer()
{
#if defined(TAVRIN_SOAK_THREAD_SANITIZER)
    return true;
#else
    return false;
#endif
}

double SanitizerScale()
{
#if defined(TAVRIN_SOAK_SANITIZED)
    return 5.0;
#else
    return 1.0;
#endif
}

namespace
{

constexpr std::uint16_t kCameraPort = 7381;
// Resident memory above the start: 64 MiB, and room for a sanitizer's own
// (shadow memory, redzones, a quarantine kept small below).
constexpr std::size_t kResidentBound = (64u << 20) * (TAVRIN_SOAK_MEMORY_FACTOR);
// The library's limit on what one 3.0 reply may hold: below the resident
// bound, so that a library that keeps its stated limit stays under it.
constexpr std::uint64_t kReplyLimit = 32u << 20;

// The soak's addresses, a pair per slot: the chaos camera's, then the
// recovery camera's. They lie in 127.0.57.0/24, which no other suite uses
// (the others share 127.0.0.N), so a soak beside them never takes theirs.
std::string ChaosAddress(int slot)
{
    return "127.0.57." + std::to_string(10 + 2 * slot);
}
std::string RecoveryAddress(int slot)
{
    return "127.0.57." + std::to_string(11 + 2 * slot);
}

// A simulated camera with every channel: device control over a model,
// programming with a diagnostics log, images, live view.
struct SimulatedCamera
{
    explicit SimulatedCamera(const std::string& serial)
        : model(std::make_shared<Q7::Sim::DeviceControlModel>(Q7::Sim::DeviceControlModel::DefaultProperties())),
          programming(std::make_shared<Q7::Sim::ProgrammingStore>())
    {
        Q7::Sim::CameraDescription description = Q7::Sim::CameraDescription::Default();
        description.serialNumber = serial;
        sim = std::make_unique<Q7::Sim::Camera>(std::move(description));
        sim->SetLogSink({});
        sim->SetChannelHandler({2, 0}, Q7::Sim::DeviceControlHandler::Factory(model));
        sim->SetChannelHandler({1, 0}, Q7::Sim::ProgrammingHandler::Factory(programming));
        programming->SetLog(kDiagnosticsLog, std::vector<std::uint8_t>(3000, 0x41), true);
        programming->SetUploadHandling(Q7::Sim::ProgrammingStore::UploadHandling::CountOnly);
        sim->Images().AddGenerated(12);
        Q7::Sim::Camera* const camera = sim.get();
        model->SetShutterReleaseHook([camera] { camera->Images().Capture(); });
    }
    ~SimulatedCamera()
    {
        usb.reset();
        sim->Stop();
    }

    static constexpr std::uint32_t kDiagnosticsLog = 104;

    std::shared_ptr<Q7::Sim::DeviceControlModel> model;
    std::shared_ptr<Q7::Sim::ProgrammingStore> programming;
    std::unique_ptr<Q7::Sim::Camera> sim;
    std::unique_ptr<Q7::Sim::UsbAttachment> usb;
};

// ---------------------------------------------------------------- recovery

// 5. Recovery: a well-behaved camera on a fresh loopback address works
// through a short session. Returns how long its close took (the idle close).
Clock::duration Recover(int slot, Failures& failures)
{
    SimulatedCamera camera("SOAKGOOD01");
    try
    {
        camera.sim->Start(RecoveryAddress(slot), kCameraPort);
    }
    catch (const std::exception& error)
    {
        failures.Add(std::string("the well-behaved camera could not listen: ") + error.what());
        return {};
    }
    std::uint32_t listener = 0;
    C::RegisterListener(listener);
    C::EnableCatchAllNotifications(listener);
    const auto fail = [&](const std::string& what)
    {
        failures.Add(what + " (last error " + std::to_string(C::GetErrorCode()) + " \"" + C::GetErrorMessage() +
                     "\")");
        C::DeregisterListener(listener);
    };
    int id = 0;
    if (C::OpenIpCamera(id, RecoveryAddress(slot).c_str(), "soak recovery", 10) != Success)
    {
        fail("a well-behaved camera did not open");
        return {};
    }
    std::vector<unsigned int> ids;
    if (C::GetPropertyIds(id, ids) != Success || ids.empty())
    {
        fail("its property ids could not be read");
        C::CloseCamera(id);
        return {};
    }
    for (std::size_t i = 0; i < ids.size() && i < 8; ++i)
    {
        Q7::Tavrin::PropertyValue value;
        if (C::GetPropertyValue(id, ids[i], value) != Success)
        {
            fail("property " + std::to_string(ids[i]) + " could not be read");
            C::CloseCamera(id);
            return {};
        }
    }
    const auto waitFor = [&](const Q7::Tavrin::BaseEventType& type, int count, milliseconds limit)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (count > 0 && Clock::now() < end)
        {
            Q7::Tavrin::ErrorCode code = Success;
            const auto event = C::WaitForNotification(listener, code, 200);
            if (event && &event->Type() == &type && event->CameraId() == id)
                --count;
        }
        return count == 0;
    };
    if (C::EnableImageReceiving(id, true) != Success || C::TriggerCapture(id) != Success ||
        !waitFor(Q7::Tavrin::EventType::CameraImageReady, 1, milliseconds(10000)))
    {
        fail("a capture's image did not arrive within 10 s");
        C::CloseCamera(id);
        return {};
    }
    if (C::EnableLiveView(id) != Success ||
        !waitFor(Q7::Tavrin::EventType::CameraNewLiveViewImage, 10, milliseconds(15000)))
    {
        fail("ten live-view frames did not arrive within 15 s");
        C::CloseCamera(id);
        return {};
    }
    const Clock::time_point start = Clock::now();
    const Q7::Tavrin::ErrorCode closed = C::CloseCamera(id);
    const Clock::duration took = Clock::now() - start;
    if (closed != Success)
        fail("its close failed");
    C::DeregisterListener(listener);
    return took;
}

} // namespace

namespace
{

// The SDK log on standard error (--verbose), each line with the time since
// the scenario began.
void PrintLibraryLine(int level, const char* format, va_list args)
{
    static const Clock::time_point start = Clock::now();
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    std::fprintf(stderr, "%7lld ms [%d] ", static_cast<long long>(ms), level);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

// What the scenario is doing, for the watchdog.
std::atomic<const char*> g_phase{"setup"};

// Ends a scenario that hangs a little before the parent's hard limit would,
// saying where it hung and which calls were under way.
void StartWatchdog(std::chrono::seconds limit, const Application* const* app)
{
    std::thread(
        [limit, app]
        {
            pthread_setname_np(pthread_self(), "soak watchdog");
            std::this_thread::sleep_for(limit); // the scenario's whole time; nothing to wake it earlier
            std::cout << "time: the scenario hung in its " << g_phase.load() << " phase for " << limit.count()
                      << " s";
            if (*app != nullptr)
                std::cout << "; calls under way: " << (*app)->CallsUnderWay();
            std::cout << "\nresult: fail" << std::endl;
            std::_Exit(1);
        })
        .detach();
}

} // namespace

int RunScenario(const ScenarioOptions& options)
{
    pthread_setname_np(pthread_self(), "soak main");
    static const Application* s_app = nullptr;
    StartWatchdog(std::chrono::seconds(static_cast<long>(50 * (SanitizerScale() > 1 ? 3 : 1))), &s_app);
    std::mt19937_64 random(options.seed);
    const double scale = SanitizerScale();
    std::ostringstream out;

    // The SDK, with the soak's limit on a 3.0 reply and a lock folder of its own.
    if (options.transport == Transport::Usb)
        BridgeTest::InstallVirtualBus();
    // The SDK, with a lock folder of the scenario's own (removed before the
    // process ends at once, which runs no destructor).
    const TestSupport::TempFolder locks;
    C::OpenSdk();
    C::RegisterDefaultFactory();
    if (Sdk::GetInstance(false) == nullptr)
    {
        std::cout << "setup: the SDK did not open\nresult: fail" << std::endl;
        return 1;
    }
    KpxLibTransport& bridge = Sdk::GetInstance(false)->Transport();
    bridge.SetInitializationLockFolder(locks.Root());
    {
        Q7::KPX::CameraTimings timings; // the defaults but for the reply limit
        timings.imageEnumeration.replyAllocationLimit = kReplyLimit;
        bridge.SetCameraTimings(timings);
    }

    // The camera in chaos mode: every payload a pattern of the ledger.
    SimulatedCamera camera("SOAK000001");
    auto ledger = std::make_shared<Q7::Sim::TransferLedger>(options.seed * 0x9E3779B97F4A7C15ull + 1);
    camera.sim->SetLedger(ledger);
    camera.sim->ImageTransfer().SetLedger(ledger);
    camera.sim->ImageTransfer().SetBlockSize(static_cast<std::uint32_t>(256 + random() % 8000));
    camera.sim->LiveView().SetLedger(ledger);
    camera.sim->ImageEnumeration().SetLedger(ledger);
    camera.programming->SetLedger(ledger, 1000 + random() % 60000);
    camera.programming->SetDownloadBlockSize(static_cast<std::uint32_t>(512 + random() % 16000));
    camera.sim->ImageEnumeration().SetFragmentSize(64 + random() % 4000);
    camera.sim->LiveView().SetFrameRate(static_cast<std::uint32_t>(20 + random() % 40));
    if (options.verbose)
    {
        camera.sim->SetLogSink(Q7::Sim::Logger::StandardError(), Q7::Sim::LogLevel::Warning);
        C::SetMessagePrinter(&PrintLibraryLine);
        C::EnablePG13(true);
    }
    const double pace = scale > 1 ? (UnderThreadSanitizer() ? 0.1 : 0.25) : 1.0;
    Q7::Sim::ChaosTarget target{*camera.sim, *camera.model, *camera.programming, pace};
    const std::unique_ptr<Q7::Sim::ChaosScenario> chaos =
        options.faults.empty() ? std::make_unique<Q7::Sim::ChaosScenario>(options.seed, target)
                               : std::make_unique<Q7::Sim::ChaosScenario>(options.seed, target, options.faults);
    std::cout << "faults: " << chaos->Describe() << std::endl;

    try
    {
        if (options.transport == Transport::Tcp)
        {
            camera.sim->Start(ChaosAddress(options.slot), kCameraPort);
        }
        else
        {
            // Plugged, then waited for until the SDK found it.
            std::uint32_t found = 0;
            C::RegisterListener(found);
            C::EnableNotification(found, Q7::Tavrin::BuildNotificationEvent(Q7::Tavrin::SdkEventType::SdkCameraFound,
                                                                              Q7::Tavrin::CameraInfo::Invalid, 0));
            camera.usb = std::make_unique<Q7::Sim::UsbAttachment>(
                *camera.sim, BridgeTest::InstallVirtualBus(), Q7::Sim::UsbAttachmentOptions{.ports = {1}});
            camera.usb->Plug();
            const Clock::time_point end = Clock::now() + milliseconds(10000);
            bool listed = false;
            while (!listed && Clock::now() < end)
            {
                Q7::Tavrin::ErrorCode code = Success;
                const auto event = C::WaitForNotification(found, code, 200);
                listed = event && event->Type() == Q7::Tavrin::SdkEventType::SdkCameraFound &&
                         event->GetCameraInfo().serialNumber == "SOAK000001";
            }
            C::DeregisterListener(found);
            if (!listed)
                throw std::runtime_error("the SDK did not find the USB camera within 10 s");
        }
    }
    catch (const std::exception& error)
    {
        std::cout << "setup: the camera could not start: " << error.what() << "\nresult: fail" << std::endl;
        return 1;
    }

    IntegrityChecker integrity(*ledger);
    TimeChecker time(scale);
    Failures memory("memory");
    Failures processor("processor");
    Failures recovery("recovery");
    ProcessMonitor monitor;

    Application::Plan plan = Application::Draw(random, camera.sim->Images().Images(), options.probes);
    // States of another size than their type make a property unreadable, and
    // so does a malformed record pushed for it (until 2.0 opens again): the
    // library leaves it out, as it should.
    for (const Q7::Sim::ChaosFault* fault : chaos->Faults())
    {
        const std::string name = fault->name;
        plan.strictProperties =
            plan.strictProperties && name != "dc-inconsistent-states" && name != "dc-malformed-pushes";
    }
    Application app(plan, integrity, time);
    s_app = &app;
    std::cout << "application: " << plan.Describe() << std::endl;
    g_phase = "open";
    chaos->Prepare();
    if (!app.Open(options.transport, ChaosAddress(options.slot), "SOAK000001"))
    {
        std::cout << "setup: the camera did not open before its faults: " << app.OpenError() << "\nresult: fail"
                  << std::endl;
        return 1;
    }

    monitor.BeginWindow();
    g_phase = "faults";
    chaos->Start();
    app.Run();
    chaos->Stop();
    g_phase = "close";
    app.Close();
    if (plan.closeBy != Application::CloseBy::CloseSdk)
        app.JoinThreads();
    monitor.EndWindow();
    time.SetSchedulingDelay(monitor.WorstLateness());
    g_phase = "checks";

    std::vector<std::uint32_t> lost;
    // While the SDK stays open (a plan that closes it later), the camera goes
    // on sending what it holds, and an image acknowledged just now may still
    // be on its way to the application's thread: it has a while to arrive.
    const milliseconds grace(plan.closeBy == Application::CloseBy::CloseSdk ? 5000 : 0);
    for (const Q7::Sim::SentImage& sent : camera.sim->ImageTransfer().Sent())
    {
        // Sent whole by the camera, acknowledged whole by the host, well before the close.
        if (sent.completed && sent.serial != 0 && ledger->IsCompleted(sent.serial) &&
            sent.begun + milliseconds(2000) < app.CloseBegan() && !app.SdkClosedEarly() && plan.receivesImages)
        {
            if (!app.ImageDelivered(sent.serial, grace))
                lost.push_back(sent.serial);
        }
    }
    g_phase = "listener removal";
    app.StopCollecting();
    g_phase = "checks";
    integrity.Finish(lost);
    CheckMemory(monitor, kResidentBound, memory);
    // Half a core; under the sanitizers, whose every instruction costs
    // several times as much while the application's own requests come as
    // often, nine tenths, and under ThreadSanitizer (every memory access
    // costs many times more again) a core and a half, with floods a tenth of
    // the default's: a thread that spins still adds a whole core.
    CheckProcessor(monitor, scale > 1 ? (UnderThreadSanitizer() ? 1.5 : 0.9) : 0.5, processor);

    // Recovery in the same process (the SDK must still be open), then the
    // close of the SDK where the plan asks for it.
    if (app.SdkClosedEarly())
    {
        std::cout << "recovery: not checked (the scenario closed the SDK)" << std::endl;
    }
    else
    {
        camera.sim->ImageTransfer().SetLedger(nullptr);
        g_phase = "recovery";
        time.SetIdleClose(Recover(options.slot, recovery));
        g_phase = "CloseSdk";
        app.CloseSdkIfPlanned();
    }
    if (plan.closeBy == Application::CloseBy::CloseSdk)
        app.JoinThreads();
    g_phase = "report";
    time.Finish();

    const auto counts = [&](Q7::Sim::ObjectKind kind)
    {
        const auto c = ledger->CountsOf(kind);
        return std::to_string(c.delivered) + "/" + std::to_string(c.completed) + "/" + std::to_string(c.serials);
    };
    std::cout << "delivered/completed/begun: images " << counts(Q7::Sim::ObjectKind::Image) << ", frames "
              << counts(Q7::Sim::ObjectKind::LiveView) << ", previews " << counts(Q7::Sim::ObjectKind::Preview)
              << ", tiles " << counts(Q7::Sim::ObjectKind::Tile) << ", logs " << counts(Q7::Sim::ObjectKind::Log)
              << "; calls " << app.Calls() << "; library cores " << monitor.LibraryCores() << "; resident +"
              << (monitor.PeakResidentGrowth() >> 20) << " MiB; a ready thread waited up to "
              << std::chrono::duration_cast<milliseconds>(monitor.WorstLateness()).count() << " ms" << std::endl;
    const Q7::Sim::DeviceControlStats stats = camera.model->Stats();
    std::cout << "camera: sets " << stats.setsApplied + stats.setsRefused << ", shutter releases "
              << stats.shutterReleases << ", most requests unanswered " << stats.maxUnanswered << std::endl;

    bool failed = false;
    for (Failures* f : {&integrity.Result(), &memory, &time.Result(), &processor, &recovery})
    {
        for (const std::string& line : f->Lines())
        {
            std::cout << line << std::endl;
            failed = true;
        }
    }
    std::cout << (failed ? "result: fail" : "result: pass") << std::endl;
    std::cout.flush();
    // Whatever is still open is left to the process's end: the verdict is in.
    std::fflush(stdout);
    app.RemoveFiles();
    std::error_code ignored;
    std::filesystem::remove_all(locks.Root(), ignored);
    std::_Exit(failed ? 1 : 0);
}

} // namespace Soak
