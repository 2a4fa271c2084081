/*
 * Routes log lines through a replaceable sink guarded by one mutex and drops lines the threshold
 * does not enable. It also gives a default sink that prints to standard error, and a helper that
 * names the calling thread.
 */
#include "SimLog.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

namespace Q7::Sim
{

Logger::Logger(LogSink sink, LogLevel threshold) : m_sink(std::move(sink)), m_threshold(threshold) {}

void Logger::Configure(LogSink sink, LogLevel threshold)
{
    std::lock_guard lock(m_mutex);
    m_sink = std::move(sink);
    m_threshold = threshold;
}

void Logger::Write(LogLevel level, const std::string& line) const
{
    if (!Enabled(level))
    {
        return;
    }
    // The lock keeps sink calls from different threads apart and stops Configure from swapping the
    // sink while a call is in progress.
    std::lock_guard lock(m_mutex);
    try
    {
        m_sink(level, line);
    }
    catch (...)
    {
        // A failing sink must not take a connection thread down.
    }
}

LogSink Logger::StandardError()
{
    return [](LogLevel level, const std::string& line)
    {
        static const char* const kNames[] = {"error", "warning", "info", "debug"};
        std::fprintf(stderr, "sim %s: %s\n", kNames[static_cast<int>(level)], line.c_str());
    };
}

void NameSimThread(const char* name)
{
    // Names are cut to 15 characters, and the zeroed buffer keeps the last byte as the terminator,
    // since strncpy may not write one.
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
}

} // namespace Q7::Sim
