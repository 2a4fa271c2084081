/*
 * Reads KPX messages from a channel or a byte buffer: the rest of the fixed header after the
 * common header, text, and trailing bytes to drop. ReadHeaderBytes waits for the first byte of a
 * header apart from the rest, so an idle channel and a stalled header are told apart.
 * MessageSource gives one Read/Skip interface over three sources: a buffer, a channel with an
 * optional absolute deadline, and a channel with a per-piece timeout. ReadFixedPart and
 * ReadCommonErrorMessage work with any of the three. Bytes beyond what the caller's struct holds
 * are read and dropped, so the stream stays aligned on the next message.
 */
#include "Channel/KPXMessageReader.h"

#include "Q7PlatformClock_Posix.h"
#include "Q7PlatformSync_Posix.h"
#include "Q7UniversalAssert.h"
#include "Q7UniversalLogMsg.h"

#include <algorithm>
#include <string>
#include <utility>

namespace Q7::KPX
{

namespace
{
// Each skip loop reads through a stack scratch buffer of this size, so skipping a large count
// needs no allocation.
constexpr std::uint32_t kSkipPieceSize = 1024;
}

std::int32_t ReadMessageHeader(std::span<std::uint8_t> destination, std::uint32_t minHeaderSize,
                               const CommonMessageHeader& commonHeader, Channel& channel,
                               const WaitObjectList* abortObjects)
{
    const std::uint64_t destSize = destination.size();
    Q7_ASSERT(destSize >= minHeaderSize);
    Q7_ASSERT(destSize >= kCommonMessageHeaderSize);
    Q7_ASSERT(minHeaderSize >= kCommonMessageHeaderSize);
    // The header came from the camera: a bad one is an error, never an assertion.
    CheckMessageHeader(commonHeader, L"KPX message header size too small.", L"KPX message size too small.");

    // The common header is already decoded, so it is encoded back into the front of destination;
    // the channel then fills only the bytes after it.
    ByteWriter writer(destination);
    commonHeader.Encode(writer);

    const std::uint32_t received = commonHeader.messageHeaderSize;
    // For example, a 32-byte destination and a 48-byte received header give n = 32: the bytes
    // after the common header are read, and the last 16 are skipped.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(destSize, received));
    if (n != received)
    {
        Q7::Universal::LogWarning(
            L"Skipsize > 0 for CommonMessageHeader with messageClass = %hhu, messageType = %hhu\n",
            static_cast<unsigned>(commonHeader.messageClass),
            static_cast<unsigned>(commonHeader.messageType));
    }
    if (n > kCommonMessageHeaderSize)
    {
        const std::int32_t result =
            channel.Read(destination.data() + kCommonMessageHeaderSize, n - kCommonMessageHeaderSize,
                         abortObjects, nullptr, Q7::Platform::kInfinite);
        if (result != 0)
        {
            return result;
        }
    }
    // Dropping the surplus header bytes leaves the channel at the start of the message body.
    return SkipMessageBytes(received - n, channel, abortObjects);
}

HeaderWait ReadHeaderBytes(Channel& channel, const WaitObjectList& abortObjects,
                           std::span<std::uint8_t, kCommonMessageHeaderSize> bytes, std::uint32_t firstByteMs,
                           std::uint32_t begunLimitMs, const std::function<std::uint32_t()>& due)
{
    using Q7::Platform::kInfinite;
    // The first byte alone, so that the time a header takes is counted from
    // when it began (the channel reads ahead: the rest of a packet costs no
    // further wait).
    std::uint32_t have = 0;
    // A timeout with nothing read becomes kIdle, which tells the caller no message has started. A
    // failure, or a timeout after a partial read, becomes kFailed.
    std::int32_t result = channel.Read(bytes.data(), 1, &abortObjects, &have, firstByteMs);
    if (result == kChannelResult_Timeout && have == 0)
        return HeaderWait::kIdle;
    if (result != kChannelResult_Done || have != 1)
        return HeaderWait::kFailed;
    // Counted in microseconds: whole milliseconds could end the wait up to
    // one short of the limit.
    const std::uint64_t begun = Q7::Platform::GetTickCountUs();
    // Timeouts inside this loop are not failures: the loop reads again and rechecks the limit.
    // With no limit and no due callback, each wait is infinite.
    while (have < bytes.size())
    {
        std::uint32_t wait = kInfinite;
        if (begunLimitMs != kInfinite)
        {
            const std::uint64_t waitedUs = Q7::Platform::GetTickCountUs() - begun;
            const std::uint64_t limitUs = std::uint64_t{begunLimitMs} * 1000;
            if (waitedUs >= limitUs)
            {
                Q7::Universal::LogErrorText(L"KPX channel %u.%u message header not completed within %u ms.",
                                            unsigned{channel.GetChannelNumber()},
                                            unsigned{channel.GetSubChannelNumber()}, begunLimitMs);
                return HeaderWait::kFailed;
            }
            // This rounds up, so the read never ends short of the limit. For example, a 50 ms
            // limit with 49,200 µs waited leaves 800 µs, which gives a wait of 1 ms.
            wait = static_cast<std::uint32_t>((limitUs - waitedUs + 999) / 1000);
        }
        // The callback can shorten the wait but never below 1 ms, so a due time of 0 cannot turn
        // the read into a busy poll.
        if (due)
            wait = std::min(wait, std::max<std::uint32_t>(due(), 1));
        std::uint32_t read = 0;
        result = channel.Read(bytes.data() + have, static_cast<std::uint32_t>(bytes.size()) - have, &abortObjects,
                              &read, wait, ReadLimit::kMessageBegun);
        // Partial reads add up across iterations, so a header split over several packets is put
        // together in place.
        have += read;
        if (result != kChannelResult_Done && result != kChannelResult_Timeout)
            return HeaderWait::kFailed;
    }
    return HeaderWait::kRead;
}

std::int32_t SkipMessageBytes(std::uint32_t count, Channel& channel, const WaitObjectList* abortObjects)
{
    std::array<std::uint8_t, kSkipPieceSize> scratch{};
    while (count > 0)
    {
        // Every piece is read in full before count is reduced, and the first failing result is
        // returned with the rest left unread.
        const std::uint32_t piece = std::min(count, kSkipPieceSize);
        const std::int32_t result =
            channel.Read(scratch.data(), piece, abortObjects, nullptr, Q7::Platform::kInfinite);
        if (result != 0)
        {
            return result;
        }
        count -= piece;
    }
    return 0;
}

MessageSource::~MessageSource() = default;

std::uint32_t MessageSource::ReadFixedPart(std::span<std::uint8_t> fixedPart,
                                           const CommonMessageHeader& header)
{
    const std::uint64_t received = header.messageHeaderSize;
    // wanted is the received header size, capped at the caller's struct size and never below the
    // common header. For example, a 40-byte struct and a 56-byte header read 40 bytes and skip 16,
    // while a 30-byte header reads 30 and skips nothing.
    const std::uint64_t wanted = std::max<std::uint64_t>(kCommonMessageHeaderSize,
                                                         std::min<std::uint64_t>(fixedPart.size(), received));
    if (wanted != received)
    {
        Q7::Universal::LogWarning(
            L"Skipsize > 0 for CommonMessageHeader with messageClass = %hhu, messageType = %hhu\n",
            unsigned{header.messageClass}, unsigned{header.messageType});
    }
    if (wanted > kCommonMessageHeaderSize && fixedPart.size() >= wanted)
    {
        if (const std::uint32_t result =
                Read(fixedPart.subspan(kCommonMessageHeaderSize, wanted - kCommonMessageHeaderSize));
            result != 0)
            return result;
    }
    // If received is smaller than the common header, wanted exceeds it and nothing is skipped.
    return received > wanted ? Skip(received - wanted) : 0;
}

std::uint32_t ReadMessageText(MessageSource& source, std::uint64_t count, std::string& text)
{
    // The buffer is sized by the count the camera sent, and all count bytes are consumed even when
    // the text ends early.
    std::string bytes(static_cast<std::size_t>(count), '\0');
    if (const std::uint32_t result =
            source.Read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
        result != 0)
        return result;
    // The string is cut at the first NUL. If there is none, find gives npos and the full count is
    // kept, so "abc\0\0\0" becomes "abc".
    bytes.resize(std::min(bytes.size(), bytes.find('\0')));
    text = std::move(bytes);
    return 0;
}

std::uint32_t ReadCommonErrorMessage(const CommonMessageHeader& header, MessageSource& source,
                                     ProtocolVersion version, const wchar_t* context,
                                     ReceivedCommonError& error)
{
    // The output starts from version defaults, so fields the camera's fixed part does not cover
    // keep those values.
    error = ReceivedCommonError{};
    error.message = MakeDefaultCommonError(version);
    if (const std::uint32_t result = ReadMessageFixedPart(source, header, error.message); result != 0)
        return result;

    // remaining is the body after the fixed header. For example, a 100-byte message with a 40-byte
    // header and a 20-byte error string reads 20 bytes and skips 40.
    std::uint64_t remaining = std::uint64_t{header.messageSize} - header.messageHeaderSize;
    if (error.message.errorStringSize > 0)
    {
        // The string length is checked against the body before it is read, so the read cannot run
        // past the end of the message.
        CheckVariableLength(error.message.errorStringSize, remaining, context,
                            L"errorStringSize (%u) is too large.");
        if (const std::uint32_t result = ReadMessageText(source, error.message.errorStringSize, error.text);
            result != 0)
            return result;
        remaining -= error.message.errorStringSize;
    }
    // Whatever the body holds after the string is dropped, so the source stops at the end of this
    // message.
    return source.Skip(remaining);
}

std::uint32_t BufferMessageSource::Read(std::span<std::uint8_t> destination)
{
    // A read longer than what is left returns 4 and consumes nothing.
    if (destination.size() > m_reader.Remaining())
        return 4;
    m_reader.ReadBytes(destination);
    return 0;
}

std::uint32_t BufferMessageSource::Skip(std::uint64_t count)
{
    if (count > m_reader.Remaining())
        return 4;
    m_reader.Skip(count);
    return 0;
}

std::uint32_t ChannelMessageSource::Read(std::span<std::uint8_t> destination)
{
    // An empty read returns 0 without touching the channel.
    if (destination.empty())
        return 0;
    std::uint32_t timeoutMs = Q7::Platform::kInfinite;
    if (m_deadlineMs)
    {
        const std::uint64_t now = Q7::Platform::GetTickCountMs();
        // A deadline that has passed gives a zero wait. A distant deadline is capped one below
        // kInfinite, so it still times out instead of waiting forever.
        timeoutMs = now >= *m_deadlineMs ? 0
                                         : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                               *m_deadlineMs - now, Q7::Platform::kInfinite - 1));
    }
    return static_cast<std::uint32_t>(m_channel.Read(destination.data(),
                                                     static_cast<std::uint32_t>(destination.size()),
                                                     m_abortObjects, nullptr, timeoutMs));
}

std::uint32_t ChannelMessageSource::Skip(std::uint64_t count)
{
    std::array<std::uint8_t, kSkipPieceSize> scratch{};
    while (count > 0)
    {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, kSkipPieceSize));
        if (const std::uint32_t result = Read(std::span<std::uint8_t>(scratch.data(), piece)); result != 0)
            return result;
        count -= piece;
    }
    return 0;
}

std::uint32_t TimedChannelSource::Read(std::span<std::uint8_t> destination)
{
    while (!destination.empty())
    {
        // Each piece gets the full m_timeoutMs, so the timeout limits the gap between pieces, not
        // the whole read.
        const std::size_t piece = std::min(destination.size(), m_pieceSize);
        if (const std::int32_t result = m_channel.Read(destination.data(), static_cast<std::uint32_t>(piece),
                                                       &m_abortObjects, nullptr, m_timeoutMs,
                                                       ReadLimit::kMessageBegun);
            result != 0)
            return static_cast<std::uint32_t>(result);
        // Only a piece read in full moves the span on; any nonzero result is returned at once,
        // with the remaining pieces left unread.
        destination = destination.subspan(piece);
    }
    return 0;
}

std::uint32_t TimedChannelSource::Skip(std::uint64_t count)
{
    std::array<std::uint8_t, kSkipPieceSize> scratch{};
    while (count > 0)
    {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, kSkipPieceSize));
        if (const std::uint32_t result = Read(std::span<std::uint8_t>(scratch.data(), piece)); result != 0)
            return result;
        count -= piece;
    }
    return 0;
}

} // namespace Q7::KPX
