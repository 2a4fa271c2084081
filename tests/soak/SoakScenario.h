// One soak scenario, run in a process of its own: a simulated camera in chaos
// mode (its faults drawn from the seed), the application's four threads on
// the library's public API, then the five invariants (SoakInvariants.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Soak
{

enum class Transport
{
    Tcp,
    Usb,
};
const char* TransportName(Transport transport);

struct ScenarioOptions
{
    std::uint64_t seed = 0;
    Transport transport = Transport::Tcp;
    int slot = 0;                    // which pair of loopback addresses (see docs/soak.md)
    std::vector<std::string> faults; // named faults instead of drawn ones
    bool verbose = false;            // the simulator's warnings on standard error
    bool probes = true;              // the application's own hazards too (see Application::Draw)
};

/// Runs the scenario and prints its lines on standard output: "faults: ...",
/// then one "<invariant>: ..." line per failure, then "result: pass" or
/// "result: fail". Returns the process's exit status (0 pass, 1 fail).
int RunScenario(const ScenarioOptions& options);

/// The factor on every time bound: 1, or 5 in a build with sanitizers.
double SanitizerScale();

} // namespace Soak
