// Helpers of the benchmarks that run each round in a process of its own (the
// SDK opens once a process, and memory freed stays with the allocator), and
// the machine's load to print beside a figure.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace Bench
{

/// The load average of the last minute (-1 when it cannot be read).
inline double LoadAverage()
{
    double load = -1;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r"))
    {
        if (std::fscanf(file, "%lf", &load) != 1)
            load = -1;
        std::fclose(file);
    }
    return load;
}

/// Runs `round` in a child forked from this process, which must have no
/// thread but its first, and answers the figures it returned; nothing when it
/// raised (its message is printed as `name`'s) or the child failed.
inline std::optional<std::vector<double>> InChild(const char* name, const std::function<std::vector<double>()>& round)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(fds[0]);
        int code = 1;
        try
        {
            const std::vector<double> figures = round();
            const auto bytes = static_cast<ssize_t>(figures.size() * sizeof(double));
            if (::write(fds[1], figures.data(), figures.size() * sizeof(double)) == bytes)
                code = 0;
        }
        catch (const std::exception& error)
        {
            std::fprintf(stderr, "%s: %s\n", name, error.what());
        }
        ::close(fds[1]);
        std::_Exit(code);
    }
    ::close(fds[1]);
    std::vector<double> figures;
    double figure = 0;
    while (child > 0 && ::read(fds[0], &figure, sizeof(figure)) == static_cast<ssize_t>(sizeof(figure)))
        figures.push_back(figure);
    ::close(fds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return figures;
}

} // namespace Bench
