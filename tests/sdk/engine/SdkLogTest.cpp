#include "SdkLog.h"
#include "LastError.h"
#include "SdkLogCapture.h"

#include "Q7UniversalLogMsg.h"

#include <TavrinCpp/Sdk.h>
#include <TavrinCpp/TavrinC.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Q7::Tavrin;
using namespace Q7::TavrinC;
using TestSupport::SdkLogCapture;
using TestSupport::SdkLogLine;

namespace
{

// Every test leaves the process-wide log as it found it: silent, not verbose.
class SdkLogTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        Q7::TavrinC::EnablePG13(false);
        ClearSdkLoggingHandler();
    }
};

struct HandledLine
{
    std::string text;
    LogMessageLevel level;

    bool operator==(const HandledLine&) const = default;
};

// Catches an echo that is not byte for byte the documented line, a success
// that is echoed, a null text that crashes or is stored as "null", a re-report
// that changes the record, and a record shared between threads.
TEST_F(SdkLogTest, RecordsAndEchoesFailuresOnly)
{
    struct Case
    {
        ErrorCode code;
        const char* message;
        const char* source;
        const char* stored;
        std::vector<SdkLogLine> echo;
    };
    const std::vector<Case> cases = {
        {CameraNotOpen,
         "The camera is not open",
         "Sdk::GetInstance",
         "The camera is not open",
         {{2, "Sdk::GetInstance                : ErrorCode=-10 \"The camera is not open\"\n"}}},
        {PropertyNotOnCamera,
         "",
         "Q7::TavrinC::CloseCamera",
         "",
         {{2, "Q7::TavrinC::CloseCamera        : ErrorCode=-24 \"\"\n"}}},
        {GeneralError,
         "x",
         "Q7::TavrinC::DisableAllNotificationsUnsafe",
         "x",
         {{2, "Q7::TavrinC::DisableAllNotificationsUnsafe: ErrorCode=-1 \"x\"\n"}}},
        {PropertyDisabled,
         nullptr,
         nullptr,
         "",
         {{2, "?                               : ErrorCode=-200 \"null\"\n"}}},
        {Success, "SDK is already open", "Q7::TavrinC::OpenSdk", "SDK is already open", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.stored);
        SdkLogCapture capture;
        EXPECT_EQ(SetLastErrorInfo(c.code, c.message, c.source), c.code);
        EXPECT_EQ(capture.Lines(), c.echo);
        EXPECT_EQ(GetErrorCode(), c.code);
        EXPECT_STREQ(GetErrorMessage(), c.stored);
    }

    SetLastErrorInfo(SdkNotOpen, "SDK not open (closing)", "Sdk::GetInstance");
    SdkLogCapture capture;
    EXPECT_EQ(ReportCurrentError("Q7::TavrinC::CloseSdk"), SdkNotOpen);
    EXPECT_STREQ(GetErrorMessage(), "SDK not open (closing)");
    EXPECT_EQ(capture.Lines(),
              (std::vector<SdkLogLine>{
                  {2, "Q7::TavrinC::CloseSdk           : ErrorCode=-3 \"SDK not open (closing)\"\n"}}));

    std::string otherThread;
    std::thread(
        [&]
        {
            otherThread = std::to_string(GetErrorCode()) + " \"" + GetErrorMessage() + "\"";
            SetLastErrorInfo(CameraNotFound, "No such camera", "SdkLogTest");
        })
        .join();
    EXPECT_EQ(otherThread, "0 \"\"");
    EXPECT_EQ(GetErrorCode(), SdkNotOpen);
}

// Catches a copy beyond the buffer (a negative size taken as a huge bound), a
// missing terminator, and a code not handed out.
TEST_F(SdkLogTest, GetLastErrorCopiesWithinTheBuffer)
{
    SetLastErrorInfo(PropertyDisabled, "Property is disabled", "SdkLogTest");
    const std::vector<std::pair<int, std::string>> cases = {
        {8, "Propert"},  {1, ""},          {21, "Property is disabled"},
        {0, "########"}, {-1, "########"}, {-100, "########"},
    };
    for (const auto& [size, expected] : cases)
    {
        SCOPED_TRACE(size);
        char buffer[64];
        std::memset(buffer, '#', sizeof buffer);
        buffer[8] = '\0';
        ErrorCode code = Success;
        EXPECT_EQ(GetLastError(code, buffer, size), PropertyDisabled);
        EXPECT_EQ(code, PropertyDisabled);
        EXPECT_EQ(std::string(buffer), expected);
    }
    ErrorCode code = Success;
    EXPECT_EQ(GetLastError(code, nullptr, 8), PropertyDisabled);
    EXPECT_EQ(code, PropertyDisabled);
}

// Catches a wrong level map, tracing that leaks out of verbose mode, a dropped
// level that still reaches the handler, and a long line that overflows or
// loses its terminator.
TEST_F(SdkLogTest, HandlerReceivesMappedLevelsAndCutLines)
{
    struct Case
    {
        int level;
        bool verbose;
        std::string text;
        std::vector<HandledLine> expected;
    };
    const std::string longText(5000, 'x');
    const std::vector<Case> cases = {
        {1, false, "a", {{"a", LogMessageLevel::Error}}},
        {2, false, "b", {{"b", LogMessageLevel::Warning}}},
        {3, false, "c", {{"c", LogMessageLevel::Info}}},
        {4, false, "d", {{"d", LogMessageLevel::Info}}},
        {5, false, "e", {{"e", LogMessageLevel::Debug}}},
        {6, false, "f", {}},
        {6, true, "g", {{"g", LogMessageLevel::Debug}}},
        {7, true, "h", {{"h", LogMessageLevel::Debug}}},
        {0, false, "i", {}},
        {-1, true, "j", {}},
        {1, false, longText, {{std::string(4095, 'x'), LogMessageLevel::Error}}},
    };
    std::vector<HandledLine> lines;
    SetSdkLoggingHandler([&](const char* line, LogMessageLevel level) { lines.push_back({line, level}); });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "level " << c.level << (c.verbose ? " verbose" : ""));
        Q7::TavrinC::EnablePG13(c.verbose);
        ASSERT_TRUE(DrainSdkLog(std::chrono::seconds(20)));
        lines.clear();
        SdkLog(c.level, "%s", c.text.c_str());
        ASSERT_TRUE(DrainSdkLog(std::chrono::seconds(20)));
        EXPECT_EQ(lines, c.expected);
    }
}

void ThrowingPrinter(int, const char*, va_list)
{
    throw std::runtime_error("printer failed");
}

// Catches a clear that leaves an earlier printer installed, a printer that
// does not replace the handler's dispatch, and an application's exception
// escaping into a library thread or a destructor through the log.
TEST_F(SdkLogTest, PrinterAndHandlerReplaceEachOther)
{
    std::vector<HandledLine> handled;
    SdkLogCapture capture;
    SetSdkLoggingHandler([&](const char* line, LogMessageLevel level) { handled.push_back({line, level}); });
    SdkLog(2, "to the handler\n");
    ASSERT_TRUE(DrainSdkLog(std::chrono::seconds(20)));
    ClearSdkLoggingHandler();
    SdkLog(1, "to nobody\n");
    SetMessagePrinter(&SdkLogCapture::Print);
    SdkLog(1, "to the printer\n");
    EXPECT_EQ(handled, (std::vector<HandledLine>{{"to the handler\n", LogMessageLevel::Warning}}));
    EXPECT_EQ(capture.Lines(), (std::vector<SdkLogLine>{{1, "to the printer\n"}}));

    SetMessagePrinter(&ThrowingPrinter);
    EXPECT_NO_THROW(SetLastErrorInfo(GeneralError, "lost", "SdkLogTest"));
    SetSdkLoggingHandler([](const char*, LogMessageLevel) { throw 7; });
    EXPECT_NO_THROW(SdkLog(1, "lost\n"));
}

// Catches the utility log reaching the SDK log outside verbose mode, a route
// registered twice or left behind, a type routed at the wrong level or without
// its prefix, and text not converted to UTF-8.
TEST_F(SdkLogTest, UtilityLogIsRoutedOnlyWhileVerbose)
{
    SdkLogCapture capture;
    const auto routed = [&]
    {
        std::vector<SdkLogLine> found;
        for (const SdkLogLine& line : capture.Lines())
        {
            const auto at = line.text.find("| Warning: routed");
            if (at != std::string::npos)
            {
                found.push_back({line.level, line.text.substr(at)});
            }
        }
        return found;
    };
    Q7::Universal::LogWarning(L"routed %d", 1);
    Q7::TavrinC::EnablePG13(true);
    Q7::Tavrin::EnablePG13(true);
    Q7::Universal::LogWarning(L"routed %d", 2);
    ASSERT_TRUE(DrainSdkLog(std::chrono::seconds(20)));
    Q7::TavrinC::EnablePG13(false);
    Q7::Universal::LogWarning(L"routed %d", 3);
    EXPECT_EQ(routed(), (std::vector<SdkLogLine>{{2, "| Warning: routed 2\n"}}));
    EXPECT_EQ(capture.Count("\n\tEnabling Rated PG-13 log content - Parental Discretion Iz Advised!\n\n"), 2);

    const std::vector<std::pair<std::uint32_t, SdkLogLine>> cases = {
        {1, {5, "t\xC3\xA9xt"}},
        {2, {4, "t\xC3\xA9xt"}},
        {4, {2, "t\xC3\xA9xt"}},
        {8, {1, "t\xC3\xA9xt"}},
        {16, {1, "INTERNAL ERROR: t\xC3\xA9xt"}},
        {32, {1, "ASSERT FAILED: t\xC3\xA9xt"}},
        {64, {2, "PG-13 rated log content received unsupported LogMsgType!"}},
    };
    for (const auto& [type, expected] : cases)
    {
        SCOPED_TRACE(type);
        capture.Clear();
        RouteUniversalLogMessage(static_cast<Q7::Universal::EnumLogMsgType>(type), L"t\u00E9xt");
        EXPECT_EQ(capture.Lines(), std::vector<SdkLogLine>{expected});
    }
}

// Run under tsan and asan: catches a handler destroyed while another thread is
// inside it, and unsynchronised exchanges of printer and handler.
TEST_F(SdkLogTest, HandlerSetAndClearedWhileEightThreadsLog)
{
    constexpr int kThreads = 8;
    std::atomic<bool> stop{false};
    std::latch started(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                started.arrive_and_wait();
                while (!stop.load())
                {
                    SdkLog(1 + t % 5, "thread %d\n", t);
                }
            });
    }
    started.arrive_and_wait();
    for (int round = 0; round < 10000; ++round)
    {
        // Each handler owns state that dies with it: a call on a destroyed
        // handler touches freed memory.
        auto state = std::make_shared<std::vector<int>>(4, round);
        SetSdkLoggingHandler(
            [state](const char* line, LogMessageLevel)
            {
                volatile int last = (*state)[3] + line[0];
                (void)last;
            });
        if (round % 2 == 0)
        {
            ClearSdkLoggingHandler();
        }
    }
    // Every thread still logs through the handler installed last.
    std::mutex mutex;
    std::condition_variable changed;
    unsigned seen = 0; // one bit per thread; guarded by mutex
    SetSdkLoggingHandler(
        [&](const char* line, LogMessageLevel)
        {
            const int t = std::atoi(line + std::strlen("thread "));
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen |= 1u << t;
            }
            changed.notify_all();
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen == (1u << kThreads) - 1; }))
            << "threads seen: " << seen;
    }
    stop = true;
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    ClearSdkLoggingHandler();
    // The handler uses this function's locals: no call of it may still run.
    EXPECT_TRUE(DrainSdkLog(std::chrono::seconds(20)));
}

// Lines numbered as they are logged; what a replaced printer or handler
// received after its replacement returned.
std::atomic<long> g_lineNumber{0};
struct Retirement
{
    std::atomic<long> after{-1}; // the last number logged when the replacement returned; -1 in use
};
struct LateCalls
{
    std::atomic<long> calls{0};
    std::atomic<long> entered{0}; // began after the replacement returned (the line logged before)
    std::atomic<long> chosen{0};  // with a line logged after the replacement returned
};

void NoteCall(const Retirement& retirement, LateCalls& late, const char* line)
{
    const long after = retirement.after.load();
    ++late.calls;
    if (after < 0)
    {
        return;
    }
    ++late.entered;
    if (std::strtol(line + std::strlen("line "), nullptr, 10) > after)
    {
        ++late.chosen;
    }
}

Retirement g_printerRetired[4];
LateCalls g_printerLate;

template <int K>
void NotingPrinter(int, const char*, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const char* line = va_arg(copy, const char*);
    va_end(copy);
    NoteCall(g_printerRetired[K], g_printerLate, line);
}

constexpr MessagePrinter kNotingPrinters[4] = {&NotingPrinter<0>, &NotingPrinter<1>, &NotingPrinter<2>,
                                               &NotingPrinter<3>};

// Waits (bounded) until calls has grown past seen.
bool CalledAgain(const std::atomic<long>& calls, long seen)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() <= seen)
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Catches a printer or handler chosen by the log's thread and then called
// after its replacement returned, for a line logged after that return (the
// handler was loaded, a 4 KiB line formatted, then called: 821 of 20,000
// handler replacements, 410 clears and 89 printer replacements were followed
// by a call of the old one). What cannot be told from outside is counted
// apart (entered): a call the log's thread chose before the replacement
// returned whose first instruction comes after it, because the thread was
// preempted in the few instructions between; the headers count it among the
// calls already running, which may finish.
TEST_F(SdkLogTest, NoCallOfAReplacedHandlerOrPrinterBeginsAfterItsReplacementReturned)
{
    constexpr int kRounds = 20000;
    std::atomic<bool> stop{false};
    std::latch started(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
    {
        threads.emplace_back(
            [&]
            {
                started.arrive_and_wait();
                while (!stop.load())
                {
                    SdkLog(2, "line %ld failed\n", ++g_lineNumber);
                }
            });
    }
    started.arrive_and_wait();

    // Handlers, each with its own retirement; every 64th round waits until
    // the handler installed has been called, so that replacements keep
    // meeting calls.
    LateCalls handlerLate;
    std::shared_ptr<Retirement> current;
    const auto retire = [](Retirement& retirement) { retirement.after = g_lineNumber.load(); };
    for (int round = 0; round < kRounds; ++round)
    {
        auto retirement = std::make_shared<Retirement>();
        const long seen = handlerLate.calls.load();
        SetSdkLoggingHandler([retirement, &handlerLate](const char* line, LogMessageLevel)
                             { NoteCall(*retirement, handlerLate, line); });
        if (current)
        {
            retire(*current);
        }
        current = retirement;
        if (round % 64 == 0)
        {
            ASSERT_TRUE(CalledAgain(handlerLate.calls, seen)) << "round " << round;
        }
        if (round % 2 == 1)
        {
            ClearSdkLoggingHandler();
            retire(*current);
            current.reset();
        }
    }
    if (current)
    {
        retire(*current);
    }
    // Printers: four in turn, each retired once replaced (or cleared), taken
    // back into use before it is installed again.
    for (Retirement& retirement : g_printerRetired)
    {
        retirement.after = 0;
    }
    int installed = -1;
    for (int round = 0; round < kRounds; ++round)
    {
        const int next = round % 4;
        const bool clear = round % 3 == 2;
        g_printerRetired[next].after = -1;
        const long seen = g_printerLate.calls.load();
        SetMessagePrinter(clear ? nullptr : kNotingPrinters[next]);
        if (installed >= 0)
        {
            retire(g_printerRetired[installed]);
        }
        installed = clear ? -1 : next;
        if (clear)
        {
            retire(g_printerRetired[next]);
        }
        else if (round % 64 == 0)
        {
            ASSERT_TRUE(CalledAgain(g_printerLate.calls, seen)) << "round " << round;
        }
    }
    stop = true;
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    SetMessagePrinter(nullptr);
    EXPECT_TRUE(DrainSdkLog(std::chrono::seconds(20)));
    EXPECT_EQ(handlerLate.chosen.load(), 0) << "of " << handlerLate.calls.load() << " handler calls";
    EXPECT_EQ(g_printerLate.chosen.load(), 0) << "of " << g_printerLate.calls.load() << " printer calls";
    RecordProperty("handlerCalls", std::to_string(handlerLate.calls.load()));
    RecordProperty("handlerEnteredAfterReturn", std::to_string(handlerLate.entered.load()));
    RecordProperty("printerCalls", std::to_string(g_printerLate.calls.load()));
    RecordProperty("printerEnteredAfterReturn", std::to_string(g_printerLate.entered.load()));
}

// A handler the test holds inside its call on the first line "hold\n" until
// Release; it records every line it gets, and the thread it runs on.
struct HeldHandler
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;  // guarded by mutex
    bool released = false; // guarded by mutex
    std::vector<HandledLine> lines;
    std::vector<std::thread::id> threads;

    SdkLoggingHandler Handler()
    {
        return [this](const char* line, LogMessageLevel level)
        {
            std::unique_lock<std::mutex> lock(mutex);
            lines.push_back({line, level});
            threads.push_back(std::this_thread::get_id());
            if (std::string(line) == "hold\n")
            {
                entered = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
            }
        };
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return entered; });
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    std::vector<HandledLine> Lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

// Catches a handler called on the thread that logs, a queue without bound
// while the handler is busy, lines dropped without a word, and lines out of
// order.
TEST_F(SdkLogTest, LinesBeyondTheBoundAreDroppedAndCounted)
{
    HeldHandler held;
    SetSdkLoggingHandler(held.Handler());
    SdkLog(2, "hold\n");
    ASSERT_TRUE(held.WaitEntered());
    // The held line is out of the queue: 4096 more wait, 10 are dropped.
    constexpr int kLogged = 4096 + 10;
    for (int i = 0; i < kLogged; ++i)
    {
        SdkLog(4, "line %d\n", i);
    }
    held.Release();
    ASSERT_TRUE(DrainSdkLog(std::chrono::seconds(20)));
    ClearSdkLoggingHandler();

    std::vector<HandledLine> expected{{"hold\n", LogMessageLevel::Warning}};
    for (int i = 0; i < 4096; ++i)
    {
        expected.push_back({"line " + std::to_string(i) + "\n", LogMessageLevel::Info});
    }
    expected.push_back(
        {"SDK log: 10 lines were dropped while the printer was busy\n", LogMessageLevel::Warning});
    const std::vector<HandledLine> lines = held.Lines();
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_TRUE(lines == expected);
    for (const std::thread::id& thread : held.threads)
    {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

// How the application takes the handler away while a call of it runs.
struct TakeAwayRow
{
    const char* name;
    void (*takeAway)(std::vector<HandledLine>& replacementLines);
};

void PrintTo(const TakeAwayRow& row, std::ostream* out)
{
    *out << row.name;
}

class SdkLogTakeAwayTest : public SdkLogTest, public ::testing::WithParamInterface<TakeAwayRow>
{
};

// Catches a clear or a replacement that waits for the handler's call in
// progress (which may wait for a lock the caller holds), and an old handler
// called for a line logged after it was taken away.
TEST_P(SdkLogTakeAwayTest, NeverWaitsForTheCallInProgress)
{
    HeldHandler held;
    SetSdkLoggingHandler(held.Handler());
    SdkLog(2, "hold\n");
    ASSERT_TRUE(held.WaitEntered());
    static std::vector<HandledLine> replacementLines;
    replacementLines.clear();
    auto takenAway = std::async(std::launch::async, [] { GetParam().takeAway(replacementLines); });
    const bool returned = takenAway.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "it waited for the handler's call";
    SdkLog(2, "after\n");
    held.Release();
    takenAway.get();
    ASSERT_TRUE(DrainSdkLog(std::chrono::seconds(20)));
    ClearSdkLoggingHandler();
    EXPECT_EQ(held.Lines(), (std::vector<HandledLine>{{"hold\n", LogMessageLevel::Warning}}));
    if (std::string(GetParam().name) == "Replaced")
    {
        EXPECT_EQ(replacementLines, (std::vector<HandledLine>{{"after\n", LogMessageLevel::Warning}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SdkLogTakeAwayTest,
    ::testing::Values(TakeAwayRow{"Cleared", [](std::vector<HandledLine>&) { ClearSdkLoggingHandler(); }},
                      TakeAwayRow{"Replaced",
                                  [](std::vector<HandledLine>& lines)
                                  {
                                      SetSdkLoggingHandler(
                                          [&lines](const char* line, LogMessageLevel level) {
                                              lines.push_back({line, level});
                                          });
                                  }},
                      TakeAwayRow{"PrinterSilenced",
                                  [](std::vector<HandledLine>&) { SetMessagePrinter(nullptr); }}),
    [](const ::testing::TestParamInfo<TakeAwayRow>& param) { return std::string(param.param.name); });

} // namespace
