/*
 * Produces and checks a fixed byte pattern on a simulated stream channel, and counts the traffic
 * in shared, lock-guarded statistics. Each pattern byte is a function of its stream offset. A
 * table built once hands out read-only slices of the pattern, so sending and checking are plain
 * copies and compares. Factory creates one StreamHandler per channel. On open a handler may start
 * a producer thread that sends the pattern in whole packets, while OnData checks incoming bytes
 * against the pattern from offset zero of the current open and may echo them. StreamStats lets
 * another thread block until a byte count is reached.
 */
#include "SimStreamHandler.h"

#include "SimCameraDescription.h"
#include "SimLog.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Q7::Sim
{

// Example: offset 0x10203 gives 0x03 ^ (0x102 * 31) ^ (1 * 7), whose low byte is 0x3A.
std::uint8_t PatternByte(std::uint64_t offset)
{
    // Changes with every byte, every 256 bytes and every 64 KiB, so that a
    // lost, repeated or reordered packet shows up at its first byte.
    return static_cast<std::uint8_t>(offset ^ ((offset >> 8) * 31) ^ ((offset >> 16) * 7));
}

namespace
{

// The pattern repeats every 2^24 bytes (each term depends on the offset
// modulo 2^24), so one table of a period plus the largest span handed out
// serves every offset with plain copies and compares.
constexpr std::size_t kPatternPeriod = std::size_t{1} << 24;
// The largest slice PatternSlice returns, 1 MiB; callers that need more bytes loop.
constexpr std::size_t kPatternSpan = std::size_t{1} << 20;

const std::vector<std::uint8_t>& PatternTable()
{
    // Built on first use by a static local initialiser, about 17 MiB, and never written again, so
    // slices into it stay valid for the rest of the program.
    static const std::vector<std::uint8_t> table = []
    {
        // The kPatternSpan bytes past one period let a slice that starts near the period's end run
        // on without wrapping; by the periodicity, table[i] there equals table[i -
        // kPatternPeriod].
        std::vector<std::uint8_t> t(kPatternPeriod + kPatternSpan);
        for (std::size_t i = 0; i < t.size(); ++i)
        {
            t[i] = PatternByte(i);
        }
        return t;
    }();
    return table;
}

} // namespace

std::span<const std::uint8_t> PatternSlice(std::uint64_t offset, std::size_t n)
{
    const auto& table = PatternTable();
    // Example: offset 2^24 + 5 with n = 3 MiB yields table[5, 5 + 1 MiB). The start is always
    // below the period and the length at most the span, so the subspan stays inside the table.
    return std::span(table).subspan(static_cast<std::size_t>(offset % kPatternPeriod),
                                    std::min(n, kPatternSpan));
}

void FillPattern(std::uint64_t offset, std::span<std::uint8_t> out)
{
    // Copies slices of at most kPatternSpan until out is full; an empty out copies nothing.
    std::size_t done = 0;
    while (done < out.size())
    {
        const auto slice = PatternSlice(offset + done, out.size() - done);
        std::memcpy(out.data() + done, slice.data(), slice.size());
        done += slice.size();
    }
}

// Returns the index within bytes of the first byte that differs from the pattern at offset, or
// nullopt when all match. Each slice is compared with memcmp and is scanned byte by byte only when
// it differs.
std::optional<std::size_t> FindPatternMismatch(std::uint64_t offset, std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const auto slice = PatternSlice(offset + done, bytes.size() - done);
        if (std::memcmp(bytes.data() + done, slice.data(), slice.size()) != 0)
        {
            for (std::size_t i = 0; i < slice.size(); ++i)
            {
                if (bytes[done + i] != slice[i])
                {
                    return done + i;
                }
            }
        }
        done += slice.size();
    }
    return std::nullopt;
}

std::uint64_t StreamStats::BytesReceived() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::uint64_t StreamStats::BytesSent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

std::uint64_t StreamStats::PatternErrors() const
{
    std::lock_guard lock(m_mutex);
    return m_patternErrors;
}

// Returns false if timeout passes first. The predicate is checked under the mutex before waiting,
// so a count already reached returns at once.
bool StreamStats::WaitForReceived(std::uint64_t bytes, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_received >= bytes; });
}

bool StreamStats::WaitForSent(std::uint64_t bytes, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_sent >= bytes; });
}

// A call with a pattern error adds one error whatever the number of bad bytes. The notify comes
// after the unlock, so woken waiters do not block on the mutex straight away.
void StreamStats::AddReceived(std::uint64_t bytes, bool patternError)
{
    {
        std::lock_guard lock(m_mutex);
        m_received += bytes;
        m_patternErrors += patternError ? 1 : 0;
    }
    m_changed.notify_all();
}

void StreamStats::AddSent(std::uint64_t bytes)
{
    {
        std::lock_guard lock(m_mutex);
        m_sent += bytes;
    }
    m_changed.notify_all();
}

// A null stats gets a private StreamStats. sourceChunk is raised to at least 1 so that Produce
// never works with a zero chunk.
StreamHandler::StreamHandler(Options options, std::shared_ptr<StreamStats> stats)
    : m_options(options), m_stats(stats ? std::move(stats) : std::make_shared<StreamStats>())
{
    m_options.sourceChunk = std::max<std::size_t>(m_options.sourceChunk, 1);
}

StreamHandler::~StreamHandler()
{
    // Joins any producer thread, which uses this object and the channel context.
    StopProducer();
}

void StreamHandler::OnOpen(ChannelContext& context)
{
    // Pattern checking and the byte positions in reports restart at zero on each open.
    m_receivedThisOpen = 0;
    if (m_options.sourceBytes > 0)
    {
        // Cleared before starting, so a handler stopped by an earlier close can produce again.
        m_stop = false;
        // The thread holds a reference to context; OnClose or the destructor joins it.
        m_producer = std::thread(
            [this, &context]
            {
                NameSimThread("sim stream");
                Produce(context);
            });
    }
}

void StreamHandler::OnData(ChannelContext& context, std::span<const std::uint8_t> bytes)
{
    bool patternError = false;
    if (m_options.checkPattern)
    {
        // Only the first mismatch of a call is reported, with its position counted from the start
        // of this open.
        if (auto at = FindPatternMismatch(m_receivedThisOpen, bytes))
        {
            patternError = true;
            context.ReportViolation(ViolationKind::DataIntegrity,
                                    "stream byte " + std::to_string(m_receivedThisOpen + *at) +
                                        " differs from the pattern");
        }
    }
    m_receivedThisOpen += bytes.size();
    m_stats->AddReceived(bytes.size(), patternError);
    // Echoed bytes count as sent only when Send accepts them.
    if (m_options.echo && context.Send(bytes))
    {
        m_stats->AddSent(bytes.size());
    }
}

void StreamHandler::OnClose(ChannelContext&)
{
    // The context already refuses sends, so a producer blocked in Send returns.
    StopProducer();
}

void StreamHandler::StopProducer()
{
    // Set before the join. Produce checks it between sends, so the join waits only for the send in
    // progress.
    m_stop = true;
    if (m_producer.joinable())
    {
        m_producer.join();
    }
}

void StreamHandler::Produce(ChannelContext& context)
{
    // Whole packets per Send, so that no short packet follows each chunk; the
    // pattern table is constant, so its slices are sent where they lie.
    std::size_t chunk = m_options.sourceChunk;
    // Without a channel config the chunk stays at sourceChunk. Example: sourceChunk 100000 and
    // sendPayloadLimit 1024 give 97 * 1024 = 99328 bytes per send. A sourceChunk smaller than one
    // packet is raised to one packet.
    if (const ChannelConfig* config = context.Description().FindChannel(context.Channel()))
    {
        const std::size_t packet = std::max<std::size_t>(config->sendPayloadLimit, 1);
        chunk = std::max(std::min(chunk, kPatternSpan) / packet, std::size_t{1}) * packet;
    }
    std::uint64_t offset = 0;
    while (!m_stop && offset < m_options.sourceBytes)
    {
        // The last send is cut to what is left of sourceBytes.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, m_options.sourceBytes - offset));
        const auto slice = PatternSlice(offset, want);
        // A refused send ends production without the log line.
        if (!context.SendConstant(slice))
        {
            return;
        }
        offset += slice.size();
        m_stats->AddSent(slice.size());
    }
    // Logs only when every byte was produced, not after an early stop.
    if (offset >= m_options.sourceBytes && context.Log().Enabled(LogLevel::Info))
    {
        context.Log().Write(LogLevel::Info, "channel " + context.Channel().ToString() + ": produced " +
                                                std::to_string(offset) + " bytes");
    }
}

ChannelHandlerFactory StreamHandler::Factory(Options options, std::shared_ptr<StreamStats> stats)
{
    // Every handler from one factory shares the same stats object, so its counts total all
    // channels; with null stats each handler gets its own.
    return [options, stats](ChannelId) { return std::make_unique<StreamHandler>(options, stats); };
}

} // namespace Q7::Sim
