#include "SdkLog.h"

#include "ApplicationThread.h"
#include "Q7UniversalHeldCount.h"

#include <TavrinCpp/Sdk.h>
#include <TavrinCpp/TavrinC.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>

namespace Q7::TavrinC
{

namespace
{

void SilentPrinter(int, const char*, va_list) {}

using Q7::Tavrin::LogMessageLevel;
using Handler = Q7::Tavrin::SdkLoggingHandler;

// What the log's thread calls: the printer, and the logging handler behind
// the handler's dispatch. Both are replaced by the application at any time
// while library threads log. The log's thread chooses what it calls under the
// lock and says so (starting) until the instruction before the call; a
// replacement stores under the lock and then lets that thread reach its call
// before it returns. So no call of a replaced printer or handler begins after
// its replacement returned, and a replacement never waits for a call that
// runs (only for the few instructions before it). A call holds its own
// reference to the handler: replacing or clearing it never destroys one that
// is running.
struct Receivers
{
    std::mutex mutex; // guards handler, and the choice of what the log's thread calls
    std::shared_ptr<const Handler> handler;
    std::atomic<bool> present{false};  // handler is set; written under mutex
    std::atomic<bool> starting{false}; // the log's thread chose and has not yet called
};

// Never destroyed: library threads woken by the close at process exit still
// log while static destructors run.
Receivers& TheReceivers()
{
    static Receivers& receivers = *new Receivers;
    return receivers;
}

// Printer, handler and verbose flag are set by the application at any time
// while library threads log: each is exchanged atomically (the printer and
// handler under the receivers' lock too).
constinit std::atomic<MessagePrinter> g_printer{&SilentPrinter};
constinit std::atomic<bool> g_verbose{false};
// Counts the ends of verbose mode: a routed line queued before one is dropped.
constinit std::atomic<std::uint64_t> g_routeEnds{0};

// Replaces what the log's thread calls (change runs under the receivers'
// lock), and returns once a call chosen before has begun. What the change
// gives up is released by the caller, after the lock.
template <typename Change>
void ReplaceReceivers(Change&& change)
{
    Receivers& receivers = TheReceivers();
    {
        const std::lock_guard<std::mutex> lock(receivers.mutex);
        change(receivers);
    }
    // Only the log's thread sets the mark, and it clears it on its own before
    // it calls: a printer that replaces itself finds it clear.
    while (receivers.starting.load(std::memory_order_acquire))
    {
        std::this_thread::yield();
    }
}

// The utility log's handler object for RouteUniversalLogMessage; two such
// objects are equal, so registering it twice lists it once.
Q7::Universal::LogMsgHandler RouterHandler()
{
    return Q7::Universal::LogMsgHandler(&RouteUniversalLogMessage);
}

// Whether printer does anything with a line of level: the silent printer
// does not, nor the handler's dispatch without a handler or for a level it
// drops.
bool Prints(MessagePrinter printer, int level) noexcept
{
    if (printer == nullptr || printer == &SilentPrinter)
    {
        return false;
    }
    if (printer == &SdkLoggingDispatch)
    {
        return level >= 1 && level <= 5 && TheReceivers().present.load(std::memory_order_acquire);
    }
    return true;
}

void CallPrinter(MessagePrinter printer, int level, const char* format, va_list args) noexcept
{
    try
    {
        printer(level, format, args);
    }
    catch (...)
    {
        // The caller may be a library thread or a destructor: a failing printer
        // loses its line, nothing more.
    }
}

// Hands a line formatted earlier to printer, and clears the starting mark
// just before.
void PrintFormatted(std::atomic<bool>& starting, MessagePrinter printer, int level, const char* format,
                    ...) noexcept
{
    va_list args;
    va_start(args, format);
    starting.store(false, std::memory_order_release);
    CallPrinter(printer, level, format, args);
    va_end(args);
}

// The handler's level of a log level; false for a level it does not get.
bool HandlerLevel(int level, LogMessageLevel& mapped) noexcept
{
    switch (level)
    {
    case 1:
        mapped = LogMessageLevel::Error;
        return true;
    case 2:
        mapped = LogMessageLevel::Warning;
        return true;
    case 3:
    case 4:
        mapped = LogMessageLevel::Info;
        return true;
    case 5:
        mapped = LogMessageLevel::Debug;
        return true;
    default:
        return false;
    }
}

// One line waiting for the printer: formatted when it was logged.
struct QueuedLine
{
    int level = 0;
    bool routed = false;         // from the utility log: dropped once verbose mode ends
    std::uint64_t routeEnds = 0; // g_routeEnds when it was queued
    std::string text;
};

// The printer and the handler are the application's code, which may wait for
// a lock that the application holds while it calls the library: no thread of
// the application or of the library calls them. Lines are queued, at most
// kQueueBound of them (later ones are counted and dropped), and one thread of
// the log's own hands them to the printer installed when each comes up. No
// one ever waits for that thread: it is started on the first line, let go,
// and never stopped (the process ends it).
class LogPump
{
public:
    static constexpr std::size_t kQueueBound = 4096;

    void Push(QueuedLine line) noexcept
    {
        try
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_lines.size() >= kQueueBound)
            {
                ++m_dropped;
                return;
            }
            if (!m_started)
            {
                std::thread(&LogPump::Run, this).detach();
                m_started = true;
            }
            m_lines.push_back(std::move(line));
            static Q7::Universal::HeldCountKind s_lines{"SDK log lines", kQueueBound};
            s_lines.Observe(m_lines.size());
            ++m_pushed;
        }
        catch (...)
        {
            // Out of memory or threads: the line is lost.
            return;
        }
        m_wake.notify_one();
    }

    bool Drain(std::chrono::milliseconds bound) noexcept
    {
        try
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (std::this_thread::get_id() == m_thread)
            {
                return m_lines.empty();
            }
            const std::uint64_t wanted = m_pushed;
            return m_idle.wait_for(lock, bound, [&] { return m_done >= wanted; });
        }
        catch (...)
        {
            return false;
        }
    }

private:
    void Run() noexcept
    {
        // Named as its own, not after whichever thread logged first.
        pthread_setname_np(pthread_self(), "SDK log");
        std::unique_lock<std::mutex> lock(m_mutex);
        m_thread = std::this_thread::get_id();
        for (;;)
        {
            m_wake.wait(lock, [this] { return !m_lines.empty(); });
            QueuedLine line = std::move(m_lines.front());
            m_lines.pop_front();
            const std::size_t dropped = m_lines.empty() ? std::exchange(m_dropped, 0) : 0;
            lock.unlock();
            Deliver(line);
            if (dropped != 0)
            {
                const std::string notice = "SDK log: " + std::to_string(dropped) +
                                           " lines were dropped while the printer was busy\n";
                Deliver(QueuedLine{2, false, 0, notice});
            }
            line = QueuedLine();
            lock.lock();
            ++m_done;
            m_idle.notify_all();
        }
    }

    static void Deliver(const QueuedLine& line) noexcept
    {
        if (line.routed && line.routeEnds != g_routeEnds.load(std::memory_order_acquire))
        {
            return;
        }
        // The handler's line is cut to its 4095 characters before the choice:
        // nothing but the call comes after it.
        LogMessageLevel mapped = LogMessageLevel::Debug;
        const bool handlerLevel = HandlerLevel(line.level, mapped);
        constexpr std::size_t kHandlerLine = 4095;
        const char* handlerText = line.text.c_str();
        std::string cut;
        if (line.text.size() > kHandlerLine)
        {
            cut.assign(line.text, 0, kHandlerLine);
            handlerText = cut.c_str();
        }
        Receivers& receivers = TheReceivers();
        MessagePrinter printer = nullptr;
        std::shared_ptr<const Handler> handler;
        {
            const std::lock_guard<std::mutex> lock(receivers.mutex);
            printer = g_printer.load(std::memory_order_acquire);
            if (!Prints(printer, line.level))
            {
                return;
            }
            if (printer == &SdkLoggingDispatch)
            {
                if (!handlerLevel || receivers.handler == nullptr)
                {
                    return;
                }
                handler = receivers.handler;
            }
            receivers.starting.store(true, std::memory_order_relaxed);
        }
        // The application's code: a close it asks for is handed over.
        const ApplicationCodeScope scope;
        if (handler != nullptr)
        {
            receivers.starting.store(false, std::memory_order_release);
            try
            {
                (*handler)(handlerText, mapped);
            }
            catch (...)
            {
                // A failing handler loses its line, nothing more.
            }
            return;
        }
        PrintFormatted(receivers.starting, printer, line.level, "%s", line.text.c_str());
    }

    std::mutex m_mutex; // guards every member below
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<QueuedLine> m_lines;
    std::size_t m_dropped = 0;
    std::uint64_t m_pushed = 0; // lines queued so far
    std::uint64_t m_done = 0;   // lines handed on (or dropped at delivery) so far
    bool m_started = false;
    std::thread::id m_thread;
};

// Never destroyed: library threads still log while static destructors run.
LogPump& ThePump()
{
    static LogPump& pump = *new LogPump;
    return pump;
}

void QueueLine(int level, bool routed, const char* format, va_list args) noexcept
{
    if (g_verbose.load(std::memory_order_relaxed) && level > 5)
    {
        level = 5;
    }
    if (!Prints(g_printer.load(std::memory_order_acquire), level))
    {
        return;
    }
    try
    {
        va_list measure;
        va_copy(measure, args);
        const int length = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (length < 0)
        {
            return;
        }
        std::string text(static_cast<std::size_t>(length), '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, args);
        ThePump().Push(
            QueuedLine{level, routed, g_routeEnds.load(std::memory_order_acquire), std::move(text)});
    }
    catch (...)
    {
        // Out of memory: the line is lost.
    }
}

void LogRouted(int level, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void LogRouted(int level, const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    QueueLine(level, true, format, args);
    va_end(args);
}

} // namespace

void SdkLog(int level, const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    QueueLine(level, false, format, args);
    va_end(args);
}

bool DrainSdkLog(std::chrono::milliseconds bound) noexcept
{
    return ThePump().Drain(bound);
}

void SdkLoggingDispatch(int level, const char* format, va_list args)
{
    LogMessageLevel mapped;
    if (!HandlerLevel(level, mapped))
    {
        return;
    }
    char line[4096] = {};
    std::vsnprintf(line, sizeof line, format, args);
    std::shared_ptr<const Handler> handler;
    {
        Receivers& receivers = TheReceivers();
        const std::lock_guard<std::mutex> lock(receivers.mutex);
        handler = receivers.handler;
    }
    if (handler != nullptr)
    {
        (*handler)(line, mapped);
    }
}

void RouteUniversalLogMessage(Q7::Universal::EnumLogMsgType type, const wchar_t* text) noexcept
{
    const Q7::Universal::UniversalStringA utf8 =
        Q7::Universal::EncodeText(text, Q7::Universal::kEncoding_UTF8);
    const char* line = utf8.c_str();
    switch (type)
    {
    case Q7::Universal::kLogMsgType_Debug:
        LogRouted(5, "%s", line);
        break;
    case Q7::Universal::kLogMsgType_Info:
        LogRouted(4, "%s", line);
        break;
    case Q7::Universal::kLogMsgType_Warning:
        LogRouted(2, "%s", line);
        break;
    case Q7::Universal::kLogMsgType_Error:
        LogRouted(1, "%s", line);
        break;
    case Q7::Universal::kLogMsgType_InternalError:
        LogRouted(1, "INTERNAL ERROR: %s", line);
        break;
    case Q7::Universal::kLogMsgType_Assertion:
        LogRouted(1, "ASSERT FAILED: %s", line);
        break;
    default:
        LogRouted(2, "PG-13 rated log content received unsupported LogMsgType!");
        break;
    }
}

void SetMessagePrinter(MessagePrinter printer)
{
    ReplaceReceivers([&](Receivers&) { g_printer.store(printer, std::memory_order_release); });
}

void EnablePG13(bool enable)
{
    g_verbose.store(enable, std::memory_order_relaxed);
    try
    {
        if (enable)
        {
            SdkLog(4, "\n\tEnabling Rated PG-13 log content - Parental Discretion Iz Advised!\n\n");
            Q7::Universal::LogMsgManager::AddHandler(RouterHandler());
        }
        else
        {
            // Routed lines still queued are not handed on any more; one that is
            // being handed on is not waited for.
            g_routeEnds.fetch_add(1, std::memory_order_acq_rel);
            Q7::Universal::LogMsgManager::RemoveHandler(RouterHandler());
        }
    }
    catch (...)
    {
        // Only running out of memory fails here: the utility log then stays
        // unrouted (or routed), the verbose flag is set either way.
    }
}

} // namespace Q7::TavrinC

namespace Q7::Tavrin
{

void SetSdkLoggingHandler(SdkLoggingHandler handler)
{
    std::shared_ptr<const SdkLoggingHandler> shared;
    if (handler)
    {
        shared = std::make_shared<const SdkLoggingHandler>(std::move(handler));
    }
    // The previous handler goes with shared, after the lock: its destructor
    // may log.
    Q7::TavrinC::ReplaceReceivers(
        [&](Q7::TavrinC::Receivers& receivers)
        {
            receivers.handler.swap(shared);
            receivers.present.store(receivers.handler != nullptr, std::memory_order_release);
            Q7::TavrinC::g_printer.store(&Q7::TavrinC::SdkLoggingDispatch, std::memory_order_release);
        });
}

void ClearSdkLoggingHandler()
{
    std::shared_ptr<const SdkLoggingHandler> released;
    Q7::TavrinC::ReplaceReceivers(
        [&](Q7::TavrinC::Receivers& receivers)
        {
            Q7::TavrinC::g_printer.store(nullptr, std::memory_order_release);
            receivers.handler.swap(released);
            receivers.present.store(false, std::memory_order_release);
        });
}

void EnablePG13(bool enable)
{
    Q7::TavrinC::EnablePG13(enable);
}

} // namespace Q7::Tavrin
