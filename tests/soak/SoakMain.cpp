// The hostile-camera soak: runs scenarios (SoakScenario.h), each in a child
// process of its own under a hard wall-clock limit, and reports every failed
// one with its seed, its faults, the invariant that broke and the command
// that replays it. See docs/soak.md.
//
//   soak_tests --list ci [--part I/N]            the seeds CI runs (SoakSeeds.h), part I of N
//   soak_tests --seed S [--transport tcp|usb]    one seed (both transports unless named)
//   soak_tests --seeds N [--first F]             N seeds from F (default 1000)
//   soak_tests --minutes M [--first F]           seeds from F until M minutes passed
//   options: --transport tcp|usb|both, --faults a,b (named faults instead of
//   drawn ones), --slot K (0 to 7: which loopback addresses), --verbose,
//   --no-probes (the camera's faults alone: none of the application's own hazards)
#include "SoakScenario.h"
#include "SoakSeeds.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Soak::Transport;
using Clock = std::chrono::steady_clock;

// One run of the soak: a seed on one transport, and a comma-separated list of named faults that is
// passed on unchanged (empty: faults drawn from the seed).
struct Case
{
    std::uint64_t seed = 0;
    Transport transport = Transport::Tcp;
    std::string faults;
};

// output holds the child's standard output and error together, plus any crash or hang line added
// by RunChild.
struct Outcome
{
    bool passed = false;
    std::string output;
    double seconds = 0;
};

[[noreturn]] void Usage(const std::string& problem)
{
    std::cerr << "soak_tests: " << problem << "\n"
              << "usage: soak_tests (--list ci|regression|fixed [--part I/N] | --seed S | --seeds N | --minutes M)\n"
              << "                  [--first F] [--transport tcp|usb|both] [--faults a,b] [--slot K] [--no-probes]\n"
              << "                  [--verbose]\n";
    // Status 2 tells a usage error apart from failed scenarios, which end with 1.
    std::exit(2);
}

std::vector<Transport> Transports(const std::string& text)
{
    if (text == "tcp")
        return {Transport::Tcp};
    if (text == "usb")
        return {Transport::Usb};
    if (text == "both")
        return {Transport::Tcp, Transport::Usb};
    // Usage never returns, so no value is needed after it.
    Usage("unknown transport \"" + text + "\"");
}

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    // Empty items are skipped: "a,,b" gives {a, b}.
    while (std::getline(in, part, ','))
    {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

// Runs one case in a child process (this program with --child); a child that
// outlives `limit` is killed and reported as a hang.
Outcome RunChild(const std::string& self, const Case& c, int slot, bool verbose, bool probes,
                 std::chrono::seconds limit)
{
    std::vector<std::string> args = {self,        "--child", "--seed", std::to_string(c.seed), "--transport",
                                     Soak::TransportName(c.transport), "--slot", std::to_string(slot)};
    if (!c.faults.empty())
    {
        args.push_back("--faults");
        args.push_back(c.faults);
    }
    if (verbose)
        args.push_back("--verbose");
    if (!probes)
        args.push_back("--no-probes");
    int pipeFds[2];
    // One pipe takes both standard output and standard error of the child, so its report keeps
    // their order.
    if (::pipe(pipeFds) != 0)
        return {false, "cannot make a pipe: " + std::string(std::strerror(errno)), 0};
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    // In the child, both ends are closed after dup2 so that the parent reads end of file once the
    // child's output closes.
    if (pid == 0)
    {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        // _Exit skips the parent's exit handlers and destructors if the exec fails, and 127
        // becomes a crash line in the parent.
        std::_Exit(127);
    }
    ::close(pipeFds[1]);
    Outcome outcome;
    if (pid < 0)
    {
        ::close(pipeFds[0]);
        outcome.output = "cannot fork: " + std::string(std::strerror(errno));
        return outcome;
    }
    bool timedOut = false;
    char buffer[4096];
    for (;;)
    {
        // The time left is taken again on each turn, so a poll that returns without data never
        // stretches the limit.
        const auto left = limit - (Clock::now() - start);
        if (left <= Clock::duration::zero())
        {
            timedOut = true;
            ::kill(pid, SIGKILL); // our own child, by its id
            break;
        }
        pollfd fd{pipeFds[0], POLLIN, 0};
        const int ready =
            ::poll(&fd, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        // Zero means end of file: every writer, the child included, has closed the pipe.
        if (n <= 0)
            break;
        outcome.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (timedOut)
    {
        outcome.output += "time: the scenario did not end within " + std::to_string(limit.count()) +
                          " s (a hang; the child was killed)\nresult: fail\n";
        return outcome;
    }
    if (WIFSIGNALED(status))
    {
        outcome.output += "crash: the scenario died of signal " + std::to_string(WTERMSIG(status)) + "\nresult: fail\n";
        return outcome;
    }
    outcome.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A child that printed "result: fail" broke an invariant and already said so; any other
    // non-zero exit, such as 127 from a failed exec, is reported as a crash.
    if (!outcome.passed && outcome.output.find("result: fail") == std::string::npos)
        outcome.output += "crash: the scenario exited with status " + std::to_string(WEXITSTATUS(status)) + "\n";
    return outcome;
}

std::string Replay(const std::string& self, const Case& c)
{
    // The command holds only seed, transport and faults; slot, verbosity and probes are left at
    // their defaults.
    std::string command = self + " --seed " + std::to_string(c.seed) + " --transport " + Soak::TransportName(c.transport);
    if (!c.faults.empty())
        command += " --faults " + c.faults;
    return command;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> seeds;
    std::optional<double> minutes;
    std::optional<std::string> list;
    // Where --seeds and --minutes start when --first is not given.
    std::uint64_t first = 1000;
    std::string transport;
    std::string faults;
    int part = 1;
    int parts = 1;
    int slot = 0;
    bool child = false;
    bool verbose = false;
    bool probes = true;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // value consumes the next argument by advancing i, and calls Usage when none is left.
        const auto value = [&]() -> std::string
        {
            if (i + 1 >= argc)
                Usage(arg + " needs a value");
            return argv[++i];
        };
        try
        {
            if (arg == "--child")
                child = true;
            else if (arg == "--seed")
                seed = std::stoull(value());
            else if (arg == "--seeds")
                seeds = std::stoull(value());
            else if (arg == "--minutes")
                minutes = std::stod(value());
            else if (arg == "--first")
                first = std::stoull(value());
            else if (arg == "--list")
                list = value();
            else if (arg == "--part")
            {
                const std::string p = value();
                // "2/3" gives part 2 of 3; anything outside 1 <= I <= N is refused.
                if (std::sscanf(p.c_str(), "%d/%d", &part, &parts) != 2 || part < 1 || part > parts)
                    Usage("--part takes I/N with 1 <= I <= N");
            }
            else if (arg == "--transport")
                transport = value();
            else if (arg == "--faults")
                faults = value();
            else if (arg == "--slot")
                slot = std::stoi(value());
            else if (arg == "--verbose")
                verbose = true;
            else if (arg == "--no-probes")
                probes = false;
            else
                Usage("unknown option " + arg);
        }
        catch (const std::logic_error&)
        {
            // stoull, stod and stoi throw invalid_argument or out_of_range, both derived from
            // logic_error.
            Usage("a number was expected after " + arg);
        }
    }
    if (slot < 0 || slot > 7)
        Usage("--slot takes 0 to 7");

    if (child)
    {
        if (!seed)
            Usage("--child needs --seed");
        Soak::ScenarioOptions options;
        options.seed = *seed;
        // A child runs one transport: it defaults to tcp, and only the first is taken, so "both"
        // runs tcp.
        options.transport = Transports(transport.empty() ? "tcp" : transport).front();
        options.slot = slot;
        options.faults = Split(faults);
        options.verbose = verbose;
        options.probes = probes;
        return Soak::RunScenario(options);
    }

    // The parent runs both transports unless one is named.
    const std::vector<Transport> transports = Transports(transport.empty() ? "both" : transport);
    std::vector<Case> cases;
    const auto add = [&](std::uint64_t s)
    {
        for (const Transport t : transports)
            cases.push_back({s, t, faults});
    };
    // Under sanitizers the lists are cut short and the limit is tripled.
    const bool sanitized = Soak::SanitizerScale() > 1;
    if (list)
    {
        if (*list != "ci" && *list != "regression" && *list != "fixed")
            Usage("unknown list \"" + *list + "\"");
        // "ci" takes the regression seeds and then the fixed ones; "regression" and "fixed" take
        // one kind each.
        if (*list != "fixed")
        {
            std::size_t n = 0;
            for (const Soak::SeedCase& c : Soak::kRegressionSeeds)
            {
                // Regression seeds carry their own transport and faults; --transport filters them,
                // and --faults does not apply to them.
                if (!transport.empty() && transport != "both" && Soak::TransportName(c.transport) != transport)
                    continue;
                // n counts only the seeds the transport filter kept, so the cap applies to those.
                if (sanitized && n++ >= Soak::kSanitizedRegressionSeeds)
                    break;
                cases.push_back({c.seed, c.transport, c.faults});
            }
        }
        if (*list != "regression")
        {
            std::size_t n = 0;
            for (const std::uint64_t s : Soak::kFixedSeeds)
            {
                if (sanitized && n++ >= Soak::kSanitizedFixedSeeds)
                    break;
                add(s);
            }
        }
        // Part I of N: every Nth case.
        std::vector<Case> mine;
        // Round robin over the combined list: with 3 parts, part 2 takes cases 1, 4, 7, so the
        // parts together run each case once.
        for (std::size_t i = 0; i < cases.size(); ++i)
        {
            if (static_cast<int>(i % static_cast<std::size_t>(parts)) == part - 1)
                mine.push_back(cases[i]);
        }
        cases = mine;
    }
    else if (seed)
    {
        add(*seed);
    }
    else if (seeds)
    {
        // --seeds 5 with the default first runs seeds 1000 to 1004.
        for (std::uint64_t s = first; s < first + *seeds; ++s)
            add(s);
    }
    else if (!minutes)
    {
        // --minutes alone is enough; when it is given, the loop below runs instead of any cases
        // built above.
        Usage("say what to run: --list, --seed, --seeds or --minutes");
    }

    const std::string self = argv[0];
    // Each child gets 60 s, or 180 s under sanitizers, before it counts as a hang.
    const std::chrono::seconds limit(static_cast<long>(60 * (sanitized ? 3 : 1)));
    const Clock::time_point start = Clock::now();
    int passed = 0;
    int failed = 0;
    std::string failures;
    // A failure's report is printed at once and kept for the summary at the end.
    const auto run = [&](const Case& c)
    {
        const Outcome outcome = RunChild(self, c, slot, verbose, probes, limit);
        char line[160];
        std::snprintf(line, sizeof line, "soak seed %llu %s: %s (%.1f s)", static_cast<unsigned long long>(c.seed),
                      Soak::TransportName(c.transport), outcome.passed ? "pass" : "FAIL", outcome.seconds);
        std::cout << line << std::endl;
        if (outcome.passed)
        {
            ++passed;
            return;
        }
        ++failed;
        std::ostringstream report;
        report << "---- FAILED: seed " << c.seed << ", " << Soak::TransportName(c.transport) << "\n"
               << outcome.output << "replay: " << Replay(self, c) << "\n";
        std::cout << report.str() << std::flush;
        failures += report.str();
    };
    if (minutes)
    {
        // Time is checked only before each seed, so every transport of the last seed still runs,
        // and the run can overrun by up to a child's limit for each.
        for (std::uint64_t s = first; Clock::now() - start < std::chrono::duration<double, std::ratio<60>>(*minutes); ++s)
        {
            for (const Transport t : transports)
                run({s, t, faults});
        }
    }
    else
    {
        for (const Case& c : cases)
            run(c);
    }
    if (failed > 0)
        std::cout << "\n==== soak failures ====\n" << failures;
    std::cout << passed << " passed, " << failed << " failed" << std::endl;
    // Any failed case makes the exit status 1.
    return failed == 0 ? 0 : 1;
}
