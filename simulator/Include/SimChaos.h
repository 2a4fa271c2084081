// Chaos mode of the simulated camera: a seeded scenario of misbehaviour drawn
// from one catalogue of faults, per channel, so that a soak of the host can
// meet every hostile camera the catalogue knows, reproducibly by its seed.
//
// The catalogue is one table (ChaosCatalogue()): each row names a fault, its
// channel, what the camera does, how it is armed when the scenario starts and
// what it does again every period while the scenario runs (floods, closes
// from the camera's side, faults re-armed for the next transfer). A scenario
// draws one to three rows (or takes the rows named), arms them and runs their
// periodic parts on one thread of its own ("sim chaos") until it is stopped.
// A developer who adds a channel or a fault adds its rows here, and the soak
// meets them (docs/soak.md lists the rows and what each invariant measures).
//
// The rows use the camera's own fault hooks (FaultPlan and the channel
// controls' AddFault); the camera stays honest otherwise. Payloads are the
// ledger's patterns (SimTransferLedger.h) when the camera was given one.
//
// Typical use:
//
//   Q7::Sim::ChaosTarget target{camera, *model, *programming};
//   Q7::Sim::ChaosScenario scenario(seed, target);
//   std::cout << scenario.Describe();
//   scenario.Start();  ... the host works against the camera ...  scenario.Stop();
#pragma once

#include "SimCamera.h"
#include "SimDeviceControlHandler.h"
#include "SimProgrammingHandler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Q7::Sim
{

// The channels (and the link) a fault acts on.
enum class ChaosChannel
{
    Programming,      // 1.0: downloads, uploads
    DeviceControl,    // 2.0: properties
    ImageEnumeration, // 3.0: lists, previews, tiles, metadata
    ImageTransfer,    // 4.1/4.2: images
    LiveView,         // 5.1/5.2: frames
    Link,             // framing and timing of any channel, the connection itself
};
const char* ChaosChannelName(ChaosChannel channel);

// What a fault acts on.
struct ChaosTarget
{
    Camera& camera;
    DeviceControlModel& deviceControl;
    ProgrammingStore& programming;
    // Floods send this fraction of their batches (1 in the default build;
    // less where the host is slowed down, under sanitizers).
    double pace = 1.0;
};

using ChaosAction = void (*)(ChaosTarget& target, std::mt19937_64& random);

// One row of the catalogue.
struct ChaosFault
{
    const char* name;     // stable, used on the command line ("--faults a,b")
    ChaosChannel channel;
    const char* what;     // what the camera does
    ChaosAction arm;      // once, when the scenario starts (may be null)
    std::chrono::milliseconds period; // how often `act` runs (0: never)
    ChaosAction act;      // may be null
    bool armBeforeOpen = false; // `arm` shapes how the camera opens its channels: before the host opens
};

// The catalogue: every fault the chaos mode knows, grouped by channel.
const std::vector<ChaosFault>& ChaosCatalogue();
// The row of that name, or null.
const ChaosFault* FindChaosFault(const std::string& name);

// A scenario: the faults drawn for a seed (or named), armed on Prepare (before
// the host opens the camera) and Start (after), acted until Stop. Not copyable; Stop (or the destructor) joins its thread.
class ChaosScenario
{
public:
    // Draws one to three faults of different channels from `seed`.
    ChaosScenario(std::uint64_t seed, ChaosTarget target);
    // The faults named (each must be in the catalogue), with `seed` for their parameters.
    ChaosScenario(std::uint64_t seed, ChaosTarget target, const std::vector<std::string>& names);
    ~ChaosScenario();
    ChaosScenario(const ChaosScenario&) = delete;
    ChaosScenario& operator=(const ChaosScenario&) = delete;

    const std::vector<const ChaosFault*>& Faults() const { return m_shared->faults; }
    // "name (channel), name (channel)".
    std::string Describe() const;
    // "name,name": what --faults takes.
    std::string Names() const;

    // Arms the faults that must be in place before the host opens the camera.
    void Prepare();
    // Arms the other faults and starts the periodic actions.
    void Start();
    // Ends the periodic actions (idempotent). Faults already armed stay. An
    // action blocked on a host that reads nothing is not waited for beyond
    // a second: it ends when the camera stops (the target must outlive it).
    void Stop();

private:
    // What the scenario's thread uses: shared with it, so that a thread left
    // behind by Stop never outlives it.
    struct Shared
    {
        explicit Shared(ChaosTarget t, std::uint64_t seed) : target(t), random(seed) {}
        ChaosTarget target;
        std::mt19937_64 random;
        std::vector<const ChaosFault*> faults;
        std::mutex mutex; // guards stop and ended
        std::condition_variable changed;
        bool stop = false;
        bool ended = false; // the thread left its loop
    };
    static void Run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace Q7::Sim
