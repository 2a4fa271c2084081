/*
 * Adapts a USB host backend to the device and pipe interfaces. UsbDevice opens the backend for its
 * moniker and starts a notify thread on the backend's disconnected event, and each UsbPipe moves
 * bytes through one endpoint of that shared backend. Pipe ids default to 1 and must lie in 1 to
 * 15. Pipes hold references to their device and its backend, so the device must outlive them. A
 * pipe marks the link lost by setting the backend's disconnected event, the same event the
 * device's notifier was started on.
 */
#include "Transport/KPXTransport_Usb.h"

#include "Q7PlatformClock_Posix.h"
#include "Q7UniversalAssert.h"
#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"

namespace Q7::KPX::Transport
{

using Q7::Platform::ScopedLock;
using Q7::Universal::ModuleError;

namespace
{

// Endpoint ids a pipe may use; kDefaultPipeId maps to the first of them.
constexpr std::uint32_t kFirstUsbPipeId = 1;
constexpr std::uint32_t kLastUsbPipeId = 15;

} // namespace

// ---------------------------------------------------------------- UsbDevice

UsbDevice::UsbDevice(const DeviceMoniker& moniker) : UsbDevice(moniker, Q7::Platform::Usb::GetHostBackend())
{
}

UsbDevice::UsbDevice(const DeviceMoniker& moniker, Q7::Platform::Usb::HostBackend& backend)
    : m_moniker(moniker), m_usb(backend)
{
    // Only a USB moniker carries the usb part that Open hands to the backend, so any other type is
    // refused here and Open never sees one.
    if (m_moniker.type != kMonikerType_Usb)
    {
        throw ModuleError(Q7::Universal::kError_InvalidParameter, L"UsbDevice constructor");
    }
    m_usb.SetDisconnectAsResult(1);
    m_usb.SetTimeoutAsResult(1);
}

UsbDevice::~UsbDevice()
{
    Close();
}

std::uint32_t UsbDevice::Open()
{
    ScopedLock lock(m_deviceLock);
    try
    {
        // Opening again closes first, so a second Open replaces the earlier session instead of
        // stacking on it.
        Close();
        const std::uint32_t result = m_usb.Open(m_moniker.usb, 0);
        if (result == kPipeResult_Success)
        {
            // The notifier starts only after the backend opened, and it waits on the backend's own
            // disconnected event; a failed Open leaves no thread started.
            m_notifier.Start(m_usb.GetDisconnectedEvent());
        }
        return result;
    }
    catch (...)
    {
        // A throw from the backend or the notifier leaves the device closed before it goes on to
        // the caller.
        Close();
        throw;
    }
}

void UsbDevice::Close()
{
    ScopedLock lock(m_deviceLock);
    // The notify thread is told to stop before the device reads as disconnected,
    // so that it never takes an ordinary close for a lost link.
    m_notifier.RequestStop();
    m_usb.Close();
    m_notifier.Stop();
}

std::unique_ptr<PipeInterface> UsbDevice::CreatePipe(std::uint32_t pipeId)
{
    // Example: kDefaultPipeId gives 1, while 0 or 16 throws below; a checked id always fits the
    // uint8_t the pipe takes.
    const std::uint32_t id = pipeId == kDefaultPipeId ? kFirstUsbPipeId : pipeId;
    if (id < kFirstUsbPipeId || id > kLastUsbPipeId)
    {
        Q7::Universal::ThrowInternalError(
            ModuleError(Q7::Universal::kError_InvalidParameter, L"Invalid USB pipe ID."), nullptr,
            Q7_SOURCE_LOCATION);
    }
    return std::make_unique<UsbPipe>(*this, static_cast<std::uint8_t>(id));
}

std::uint32_t UsbDevice::GetConnectionType()
{
    const std::uint32_t generation = m_usb.GetUsbGeneration();
    switch (generation)
    {
    case Q7::Platform::Usb::kUsbGeneration_Unknown:
        return kConnectionType_UsbUnknownSpeed;
    case Q7::Platform::Usb::kUsbGeneration_Usb2:
        return kConnectionType_Usb2;
    case Q7::Platform::Usb::kUsbGeneration_Usb3:
        return kConnectionType_Usb3;
    default:
        // An unknown generation value maps to kConnectionType_Unknown, apart from
        // kConnectionType_UsbUnknownSpeed, which stands for a USB link whose generation the
        // backend reports as unknown.
        Q7::Universal::LogWarning(L"Unexpected connection-type reported by USB device: %d",
                                  static_cast<int>(generation));
        return kConnectionType_Unknown;
    }
}

void UsbDevice::SetNotifyCallback(const NotifyCallback& callback)
{
    m_notifier.SetCallback(callback);
}

// ---------------------------------------------------------------- UsbPipe

UsbPipe::UsbPipe(UsbDevice& device, std::uint8_t pipeId)
    : m_device(device), m_pipeId(pipeId), m_endpoint(device.m_usb)
{
}

UsbPipe::~UsbPipe()
{
    Close();
}

void UsbPipe::CloseAsLost()
{
    // Sets the event the device's notifier was started on, before the pipe itself closes.
    m_device.m_usb.GetDisconnectedEvent().Set();
    Close();
}

std::uint32_t UsbPipe::Open()
{
    return m_endpoint.Open(m_pipeId);
}

uint32_t UsbPipe::Read(void* buffer, uint32_t size, const WaitObjectList* abortObjects, uint32_t* transferred,
                       uint32_t timeoutMs)
{
    // The time-out bounds a silence, as on a TCP connection: it runs again
    // from every transfer that brings bytes.
    std::uint64_t start = Q7::Platform::GetTickCountMs();
    auto* destination = static_cast<std::uint8_t*>(buffer);
    // Loops until size bytes have arrived; each endpoint call asks for what is still missing, with
    // the time left since the last transfer that brought bytes. Example: 100 bytes wanted and a
    // call brings 60: the clock restarts and the next call asks for 40.
    while (size > 0)
    {
        uint32_t endpointRead = 0;
        const uint32_t result = m_endpoint.Read(destination, size, &endpointRead, abortObjects,
                                                Q7::Platform::TimeLeftMs(timeoutMs, start));
        // Added to, not set: the caller starts the count, and the bytes of a failing call are
        // counted before its result is returned.
        if (transferred != nullptr)
        {
            *transferred += endpointRead;
        }
        if (result != kPipeResult_Success)
        {
            return result;
        }
        Q7_ASSERT(endpointRead <= size);
        destination += endpointRead;
        size -= endpointRead;
        // A transfer of zero bytes leaves the clock running, so repeated empty transfers use up
        // the time-out.
        if (endpointRead > 0)
        {
            start = Q7::Platform::GetTickCountMs();
        }
    }
    return kPipeResult_Success;
}

uint32_t UsbPipe::Write(const void* buffer, uint32_t size, const WaitObjectList* abortObjects,
                        uint32_t* transferred, uint32_t timeoutMs)
{
    // One endpoint call, unlike Read: partial writes and the transferred count are as the endpoint
    // leaves them.
    return m_endpoint.Write(buffer, size, transferred, abortObjects, timeoutMs);
}

void UsbPipe::SetBurstIn(bool enable)
{
    m_endpoint.SetLargeTransfers(enable);
}

} // namespace Q7::KPX::Transport
