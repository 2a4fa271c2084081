/*
 * Runs the requests of channel 0.0 on the caller's thread, one at a time. Each request writes its
 * message and reads the reply's common header, and the body is then read against the same
 * deadline. The device information decides the enumeration mode. That mode makes GetChannelList
 * either ask the camera or use the default list. Announced major ranges go into the protocol
 * registry. A failed write or read closes the channel, and a read result of 2 is logged as a
 * time-out.
 */
#include "Agents/Enumeration/KPXEnumerationAgent.h"

#include <algorithm>
#include <array>
#include <utility>

#include "Channel/KPXChannel.h"
#include "Channel/KPXMessageReader.h"
#include "Q7PlatformClock_Posix.h"
#include "Q7UniversalAssert.h"
#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"
#include "Wire/KPXMessageProtocolInfo.h"

namespace Q7::KPX
{
namespace
{

using namespace Enumeration;
using Universal::ModuleError;

// Records a major-version range the camera announced for a channel in the
// protocol registry, one version m.0 per major.
void RecordCameraMajors(std::uint8_t channel, std::uint8_t subChannel, std::uint8_t lowest,
                        std::uint8_t highest)
{
    // The counter is wider than a byte, so a highest of 255 still ends the loop instead of
    // wrapping. A range of 1 to 2 records 1.0 and 2.0; lowest above highest records nothing.
    for (unsigned major = lowest; major <= highest; ++major)
        KPXProtocolRegistry::AddCameraVersion(channel, subChannel, {static_cast<std::uint8_t>(major), 0});
}

void LogTimeout(const wchar_t* text)
{
    Universal::LogError(ModuleError(Universal::kError_Timeout, text));
}

} // namespace

EnumerationAgent::EnumerationAgent(ChannelTransport& transport, std::uint32_t replyTimeoutMs)
    : BaseAgent(0, 0, transport), m_replyTimeoutMs(replyTimeoutMs)
{
    // The three versions are declared first, then the major range 1 to 2, and only then is the
    // channel started.
    m_channel.AddClientMajorVersion({1, 0});
    m_channel.AddClientMajorVersion({2, 0});
    m_channel.AddClientMajorVersion({2, 1});
    m_channel.SetClientMajorVersions({1, 2});
    m_channel.Start();
}

EnumerationAgent::~EnumerationAgent() = default;

void EnumerationAgent::SetErrorCallback(const Universal::ErrorCallback& callback)
{
    ErrorDispatcher::SetErrorCallback(callback);
    m_channel.SetErrorCallback(callback);
}

void EnumerationAgent::SetErrorCallback(const std::function<void(const Universal::UniversalError&)>& callback)
{
    ErrorDispatcher::SetErrorCallback(callback);
    m_channel.SetErrorCallback(callback);
}

bool EnumerationAgent::Open()
{
    Platform::ScopedLock lock(m_agentLock);
    // An open channel is left as it is and not reopened.
    if (m_channel.IsOpen())
        return true;
    // Closing first makes Open start from a closed channel.
    m_channel.Close();
    try
    {
        return m_channel.Open() == 0;
    }
    catch (...)
    {
        try
        {
            m_channel.Close();
        }
        catch (...)
        {
            // The open's error is the one the caller needs.
        }
        // The open's exception passes on unchanged, whether or not the close succeeded.
        throw;
    }
}

void EnumerationAgent::Close(const CloseDeadline* deadline)
{
    if (deadline != nullptr)
        m_channel.SetCloseDeadline(*deadline);
    Platform::ScopedLock lock(m_agentLock);
    m_channel.Close();
}

bool EnumerationAgent::IsOpen() const
{
    return m_channel.IsOpen();
}

std::uint32_t EnumerationAgent::GetMode()
{
    Platform::ScopedLock lock(m_agentLock);
    return m_mode;
}

bool EnumerationAgent::Request(const MessageBytes& request, const wchar_t* requestName,
                               const wchar_t* timeoutText, std::uint64_t& deadlineMs,
                               CommonMessageHeader& header)
{
    Universal::LogInfo(L"KPX ch0 sending msg: %ls", requestName);
    if (m_channel.Write(request.data(), static_cast<std::uint32_t>(request.size()), nullptr, nullptr,
                        Platform::kInfinite) != 0)
    {
        Close();
        return false;
    }

    // The limit runs from the end of the write. With a timeout of 10000 at tick 5000, the deadline
    // is 15000. The caller's body read is bounded by this same deadline.
    deadlineMs = Platform::GetTickCountMs() + m_replyTimeoutMs;
    std::array<std::uint8_t, kCommonMessageHeaderSize> bytes{};
    std::uint32_t bytesRead = 0;
    const std::int32_t result = m_channel.Read(bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                               nullptr, &bytesRead, m_replyTimeoutMs);
    if (result != 0)
    {
        if (result == 2)
            LogTimeout(timeoutText);
        Close();
        return false;
    }
    Q7_ASSERT(bytesRead == sizeof(bytes));
    // A malformed header raises here without closing the channel.
    header = *DecodeMessageHeader(bytes);
    CheckReplyHeader(header);
    return true;
}

bool EnumerationAgent::GetDeviceInfo(DeviceInfo& info)
{
    // Because of this reset, every false answer leaves `info` at its defaults.
    info = DeviceInfo{};
    if (!m_channel.IsOpen())
        return false;

    const wchar_t* const timeoutText = L"KPX ch0 reading device info.";
    std::uint64_t deadlineMs = 0;
    CommonMessageHeader header;
    if (!Request(MakeGetDeviceInfoMessage(m_channel.GetProtocolVersion()), L"GetDeviceInfo", timeoutText,
                 deadlineMs, header))
        return false;

    // The body read shares the header's deadline, so the whole reply must arrive within one time
    // limit.
    ChannelMessageSource source(m_channel, nullptr, deadlineMs);
    if (!IsEnumerationMessage(header, kEnumerationMessage_DeviceInfoReply))
    {
        // Read the whole unexpected message away, so that the stream stays in
        // step with the camera's messages.
        if (const std::uint32_t result =
                source.Skip(std::uint64_t{header.messageSize} - kCommonMessageHeaderSize);
            result != 0)
        {
            if (result == 2)
                LogTimeout(timeoutText);
            Close();
        }
        // The body was read away, so the channel is still in step for the next request when this
        // raises.
        ThrowNotDeviceInfo();
    }

    DeviceInfo received;
    if (const std::uint32_t result = ReadDeviceInfoReply(header, source, received); result != 0)
    {
        if (result == 2)
            LogTimeout(timeoutText);
        Close();
        return false;
    }
    // `info` is only overwritten once the whole reply was read.
    info = std::move(received);
    // Channel 0.0 is recorded with the enumeration majors the camera announced.
    RecordCameraMajors(0, 0, info.enumerationMajorLowest, info.enumerationMajorHighest);
    LogDeviceInfo(info);

    Platform::ScopedLock lock(m_agentLock);
    // A highest major of 1 gives the default list, and 2 or more asks the device. The mode is
    // written under the agent lock because GetMode reads it there.
    m_mode = info.enumerationMajorHighest < 2 ? kMode_DefaultList : kMode_AskDevice;
    return true;
}

bool EnumerationAgent::GetChannelList(ChannelList& list)
{
    list.clear();
    // The lock is released after reading the mode, so GetDeviceInfo can take it again below.
    std::uint32_t mode = GetMode();
    if (mode == kMode_Unknown)
    {
        DeviceInfo scratch;
        if (!GetDeviceInfo(scratch))
            return false;
        // The mode is read again because GetDeviceInfo has just set it.
        mode = GetMode();
    }

    if (mode == kMode_AskDevice)
    {
        if (!ReadDeviceChannelList(list))
            return false;
    }
    else
    {
        Universal::LogInfo(L"KPX ch0 using default channel list");
        list = MakeDefaultChannelList();
    }
    LogChannelList(list);
    return true;
}

bool EnumerationAgent::ReadDeviceChannelList(ChannelList& list)
{
    if (!m_channel.IsOpen())
        return false;

    const wchar_t* const timeoutText = L"KPX ch0 reading channel list.";
    std::uint64_t deadlineMs = 0;
    CommonMessageHeader header;
    if (!Request(MakeGetChannelListMessage(m_channel.GetProtocolVersion()), L"GetChannelList", timeoutText,
                 deadlineMs, header))
        return false;
    if (!IsEnumerationMessage(header, kEnumerationMessage_ChannelListReply))
        ThrowNotChannelList();

    ChannelMessageSource source(m_channel, nullptr, deadlineMs);
    ChannelList received;
    if (const std::uint32_t result = ReadChannelListReply(header, source, received); result != 0)
    {
        if (result == 2)
            LogTimeout(timeoutText);
        Close();
        return false;
    }
    // Each channel's announced major range is recorded before the list is handed to the caller.
    for (const auto& descriptor : received)
    {
        const auto [lowest, highest] = AnnouncedMajorRange(*descriptor);
        RecordCameraMajors(descriptor->channelNumber, descriptor->subChannelNumber, lowest, highest);
    }
    // `list` is only filled when the whole reply was read; on failure it stays cleared.
    list = std::move(received);
    return true;
}

} // namespace Q7::KPX
