/*
 * Simulates a USB bus as a host backend. Tests plug and unplug devices at port paths, the host
 * lists and opens them, claims interfaces and submits bulk transfers, and a firmware-side
 * VirtualFunctionEndpoint sends and receives against those transfers. Two kinds of lock split the
 * state: the bus mutex guards the device list, claims, attached flags and held reports or
 * listings, and each device's ioMutex guards its endpoint queues and transfer state; the shown
 * code never holds both at once. Ended transfers become completions that one thread, "USB vbus
 * events", hands to listeners with no lock held. A byte budget limits what all transfers in flight
 * may hold together.
 */
#include "Q7PlatformUsbVirtualBus.h"

#include "Q7UniversalError.h"
#include "Q7UniversalLogMsg.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

namespace Q7::Platform::Usb
{

namespace
{

constexpr std::uint8_t kFirstAddress = 2; // 1 is the root hub's
constexpr std::uint8_t kLastAddress = 127;
// Function endpoint numbers run from 1 to this mask, 15; GetFunctionEndpoint refuses 0 and
// anything above it.
constexpr std::uint8_t kEndpointNumberMask = 0x0F;

// One Send of a device's firmware: its pieces and how far the host took them.
struct DeviceSend
{
    // The caller's storage: Send blocks until the send is done or taken off the queue, so the
    // pieces stay valid while the bus can reach them.
    std::span<const std::span<const std::uint8_t>> pieces;
    std::uint64_t total = 0;
    std::uint64_t taken = 0;
    std::size_t piece = 0;       // the piece the next byte comes from
    std::size_t pieceOffset = 0; // and its offset there
    bool done = false;           // every packet (and its zero-length packet, if due) was taken

    // Copies the next n bytes to destination (null: skips them).
    void Take(std::uint8_t* destination, std::uint64_t n)
    {
        // Callers never ask for more than total minus taken. Example: pieces of 3 and 5 bytes,
        // Take(dst, 4) from the start copies 3, steps to piece 1, copies 1, and leaves piece 1 at
        // offset 1.
        taken += n;
        while (n > 0)
        {
            const std::span<const std::uint8_t> current = pieces[piece];
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, current.size() - pieceOffset));
            if (destination != nullptr && count > 0)
            {
                std::memcpy(destination, current.data() + pieceOffset, count);
                destination += count;
            }
            pieceOffset += count;
            n -= count;
            if (pieceOffset == current.size())
            {
                ++piece;
                pieceOffset = 0;
            }
        }
    }
};

} // namespace

// ---------------------------------------------------------------- records

struct VirtualUsbBus::Endpoint
{
    std::uint8_t address = 0;
    // Plug sets at least 1, so the modulo by the packet size in MatchInLocked never divides by
    // zero.
    std::uint16_t maxPacketSize = 1;
    std::deque<Transfer*> hostTransfers; // in flight, oldest first
    std::deque<DeviceSend*> sends;       // IN only: the firmware's sends not yet taken, oldest first
    // One-shot: Submit consumes it. A second FailHostTransfer before any Submit replaces the first
    // status.
    std::optional<HostStatus> fault;     // ends the next host transfer submitted (FailHostTransfer)
};

struct VirtualUsbBus::Device
{
    explicit Device(VirtualUsbBus& owner) : bus(owner) {}

    VirtualUsbBus& bus;
    HostDeviceInfo info;
    bool accessDenied = false;
    bool attached = true; // false once unplugged; the bus mutex guards it and claims
    std::vector<std::pair<std::uint8_t, const Handle*>> claims; // interface and the handle holding it

    std::mutex ioMutex; // guards the members below and the wake flags of the firmware's endpoints
    std::condition_variable ioChanged;
    // Kept apart from attached because it is read under the I/O lock; Unplug sets attached under
    // the bus lock first, then this.
    bool ioDetached = false;                    // set by Unplug: every transfer fails from then on
    std::map<std::uint8_t, Endpoint> endpoints; // the bulk endpoints, by address; made at Plug

    // Callers hold ioMutex. The map is filled at Plug and not changed afterwards in this code, so
    // the firmware side dereferences the result without a check once GetFunctionEndpoint has found
    // both directions.
    Endpoint* FindEndpoint(std::uint8_t address)
    {
        const auto found = endpoints.find(address);
        return found == endpoints.end() ? nullptr : &found->second;
    }
};

// A host transfer on the bus. Its state is guarded by its device's I/O lock.
class VirtualUsbBus::Transfer final : public HostBulkTransfer
{
public:
    // The shared pointer keeps the device record alive after Unplug for as long as the transfer
    // lives, so its lock and endpoints stay usable.
    Transfer(std::shared_ptr<Device> device, std::uint8_t address, HostTransferListener& listener)
        : m_device(std::move(device)), m_address(address), m_listener(listener)
    {
    }

    ~Transfer() override
    {
        // Destroying a transfer in flight breaks the contract; it is still taken
        // off its queue, so that the bus never writes through a dead pointer.
        std::lock_guard<std::mutex> lock(m_device->ioMutex);
        if (inFlight)
        {
            if (Endpoint* endpoint = m_device->FindEndpoint(m_address))
            {
                std::erase(endpoint->hostTransfers, this);
            }
            // EndTransferLocked did not run for this transfer, so its bytes go back to the budget
            // here.
            m_device->bus.ReturnTransferMemory(length);
            inFlight = false;
        }
    }

    // Checks run in this order: a transfer already in flight gives kIoError, an unplugged device
    // kNoDevice, an address with no bulk endpoint kNotFound, and an exhausted budget kNoMemory.
    // Only after all of them pass is the transfer queued.
    HostStatus Submit(std::uint8_t* data, std::uint32_t size) override
    {
        VirtualUsbBus& bus = m_device->bus;
        std::lock_guard<std::mutex> lock(m_device->ioMutex);
        if (inFlight)
        {
            return HostStatus::kIoError;
        }
        if (m_device->ioDetached)
        {
            return HostStatus::kNoDevice;
        }
        Endpoint* const endpoint = m_device->FindEndpoint(m_address);
        if (endpoint == nullptr)
        {
            return HostStatus::kNotFound;
        }
        if (!bus.TakeTransferMemory(size))
        {
            return HostStatus::kNoMemory;
        }
        buffer = data;
        length = size;
        // Resetting moved lets a transfer be submitted again and counted from zero.
        moved = 0;
        inFlight = true;
        // Queued before the branches below because EndTransferLocked erases the transfer from this
        // queue.
        endpoint->hostTransfers.push_back(this);
        if (endpoint->fault)
        {
            const HostStatus fault = *endpoint->fault;
            endpoint->fault.reset();
            bus.EndTransferLocked(*endpoint, *this, fault);
        }
        else if (size == 0)
        {
            // A zero-length transfer completes at once with 0 bytes moved, in either direction.
            bus.EndTransferLocked(*endpoint, *this, HostStatus::kSuccess);
        }
        else if ((m_address & kEndpointDirectionIn) != 0)
        {
            bus.MatchInLocked(*m_device, *endpoint);
        }
        else
        {
            m_device->ioChanged.notify_all(); // the firmware may be waiting in Receive
        }
        return HostStatus::kSuccess;
    }

    // The completion, kCancelled with the bytes moved so far, reaches the listener later on the
    // completion thread, not inside this call.
    void Cancel() noexcept override
    {
        std::lock_guard<std::mutex> lock(m_device->ioMutex);
        if (!inFlight)
        {
            return;
        }
        if (Endpoint* endpoint = m_device->FindEndpoint(m_address))
        {
            m_device->bus.EndTransferLocked(*endpoint, *this, HostStatus::kCancelled);
        }
    }

    HostTransferListener& Listener() const { return m_listener; }

    // Guarded by the device's I/O lock.
    std::uint8_t* buffer = nullptr;
    std::uint32_t length = 0;
    std::uint32_t moved = 0;
    bool inFlight = false;

private:
    const std::shared_ptr<Device> m_device;
    const std::uint8_t m_address;
    HostTransferListener& m_listener;
};

// An open device of the bus; its claims live in the device record.
class VirtualUsbBus::Handle final : public HostDeviceHandle
{
public:
    Handle(VirtualUsbBus& bus, std::shared_ptr<Device> device) : m_bus(bus), m_device(std::move(device)) {}

    ~Handle() override
    {
        std::lock_guard<std::mutex> lock(m_bus.m_mutex);
        // Drops every claim this handle still holds, so another handle can claim those interfaces.
        std::erase_if(m_device->claims, [this](const auto& claim) { return claim.second == this; });
    }

    // Claiming twice with the same handle succeeds. Another handle's claim gives kBusy, an
    // interface missing from the description kNotFound, and an unplugged device kNoDevice.
    HostStatus ClaimInterface(std::uint8_t interfaceNumber) override
    {
        std::lock_guard<std::mutex> lock(m_bus.m_mutex);
        if (!m_device->attached)
        {
            return HostStatus::kNoDevice;
        }
        if (FindInterface(interfaceNumber) == nullptr)
        {
            return HostStatus::kNotFound;
        }
        for (const auto& [number, holder] : m_device->claims)
        {
            if (number == interfaceNumber)
            {
                return holder == this ? HostStatus::kSuccess : HostStatus::kBusy;
            }
        }
        m_device->claims.emplace_back(interfaceNumber, this);
        return HostStatus::kSuccess;
    }

    void ReleaseInterface(std::uint8_t interfaceNumber) noexcept override
    {
        std::lock_guard<std::mutex> lock(m_bus.m_mutex);
        // Only this handle's claim is removed; releasing an interface that is not claimed does
        // nothing.
        std::erase_if(m_device->claims, [&](const auto& claim)
                      { return claim.first == interfaceNumber && claim.second == this; });
    }

    // Reads the description written at Plug without the bus lock; nothing in this code writes it
    // afterwards.
    HostSpeed GetSpeed() override { return m_device->info.description.speed; }

    HostStatus GetInterfaceSetting(std::uint8_t interfaceNumber, std::uint8_t alternateSetting,
                                   HostInterfaceInfo& setting) override
    {
        std::lock_guard<std::mutex> lock(m_bus.m_mutex);
        if (!m_device->attached)
        {
            return HostStatus::kNoDevice;
        }
        const HostInterfaceInfo* const interface = FindInterface(interfaceNumber);
        // Devices on the bus have alternate setting 0 only.
        if (interface == nullptr || alternateSetting != 0)
        {
            return HostStatus::kNotFound;
        }
        setting = *interface;
        return HostStatus::kSuccess;
    }

    HostStatus SetAlternateSetting(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) override
    {
        std::lock_guard<std::mutex> lock(m_bus.m_mutex);
        if (!m_device->attached)
        {
            return HostStatus::kNoDevice;
        }
        const bool claimed = std::any_of(m_device->claims.begin(), m_device->claims.end(),
                                         [&](const auto& claim)
                                         { return claim.first == interfaceNumber && claim.second == this; });
        // Only setting 0 on an interface this handle has claimed succeeds; any other case gives
        // kNotFound, including a claim held by another handle.
        return claimed && alternateSetting == 0 ? HostStatus::kSuccess : HostStatus::kNotFound;
    }

    std::unique_ptr<HostBulkTransfer> CreateBulkTransfer(std::uint8_t endpointAddress,
                                                         HostTransferListener& listener) override
    {
        // The endpoint address is not checked here; Submit reports kNotFound when the device has
        // no bulk endpoint there.
        return std::make_unique<Transfer>(m_device, endpointAddress, listener);
    }

private:
    // The interface's record in the description; null when there is none.
    const HostInterfaceInfo* FindInterface(std::uint8_t interfaceNumber) const
    {
        // Returns a pointer into the device's description, valid as long as the device record.
        for (const HostInterfaceInfo& interface : m_device->info.description.interfaces)
        {
            if (interface.number == interfaceNumber)
            {
                return &interface;
            }
        }
        return nullptr;
    }

    VirtualUsbBus& m_bus;
    const std::shared_ptr<Device> m_device;
};

// ---------------------------------------------------------------- the bus

VirtualUsbBus::VirtualUsbBus(std::uint8_t busNumber) : m_busNumber(busNumber)
{
    // Runs from construction until the destructor stops it.
    m_completionThread = std::thread(
        [this]
        {
            // Where libusb's event thread would run the library's completions.
            pthread_setname_np(pthread_self(), "USB vbus events");
            CompletionLoop();
        });
}

VirtualUsbBus::~VirtualUsbBus()
{
    // ShutDown runs first, then the loop is stopped. CompletionLoop returns only once its queue is
    // empty, so completions queued before this point are still delivered before the join.
    ShutDown();
    {
        std::lock_guard<std::mutex> lock(m_completionMutex);
        m_completionStop = true;
    }
    m_completionChanged.notify_all();
    m_completionThread.join();
}

HostDeviceLocation VirtualUsbBus::Plug(const std::vector<std::uint8_t>& ports,
                                       const HostDeviceDescription& description,
                                       const VirtualPlugOptions& options)
{
    // A path must have 1 to kMaxPortDepth ports and no port numbered 0.
    if (ports.empty() || ports.size() > kMaxPortDepth ||
        std::find(ports.begin(), ports.end(), std::uint8_t{0}) != ports.end())
    {
        throw std::invalid_argument("a USB port path has 1 to 7 ports numbered from 1");
    }
    HostChange change{HostChangeKind::kArrived, true, description.vendorId, description.productId};
    HostDeviceLocation location;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& device : m_devices)
        {
            if (device->info.location.portNumbers == ports)
            {
                throw std::invalid_argument("a device is attached at " + device->info.location.PortPath());
            }
        }
        // The next address after the last one given that no attached device
        // holds, as the system counts them.
        std::uint8_t address = m_lastAddress;
        bool free = false;
        // Tries at most 126 addresses, 2 to 127, wrapping after 127. Example: last address 5 with
        // 6 held gives 7; last address 127 gives 2 if 2 is free.
        for (int tries = 0; !free && tries <= kLastAddress - kFirstAddress; ++tries)
        {
            address = address >= kLastAddress ? kFirstAddress : static_cast<std::uint8_t>(address + 1);
            free = std::none_of(m_devices.begin(), m_devices.end(),
                                [&](const auto& device)
                                { return device->info.location.deviceAddress == address; });
        }
        if (!free)
        {
            throw std::length_error("every address of the virtual USB bus is taken");
        }
        m_lastAddress = address;
        auto device = std::make_shared<Device>(*this);
        device->info.location = HostDeviceLocation{m_busNumber, ports, address};
        device->info.description = description;
        device->info.readError = options.readError;
        device->accessDenied = options.accessDenied;
        for (const HostInterfaceInfo& interface : description.interfaces)
        {
            for (const HostEndpointInfo& endpoint : interface.endpoints)
            {
                // Only bulk endpoints get records, IN and OUT separately by address; other
                // endpoint types have none, so transfers to them fail with kNotFound.
                if ((endpoint.attributes & kEndpointTypeMask) == kEndpointTypeBulk)
                {
                    Endpoint& state = device->endpoints[endpoint.address];
                    state.address = endpoint.address;
                    state.maxPacketSize = std::max<std::uint16_t>(endpoint.maxPacketSize, 1);
                }
            }
        }
        location = device->info.location;
        // Keeps m_devices sorted by port path in vector order, so {1,2} comes before {2}, and List
        // returns devices in that order.
        const auto at =
            std::upper_bound(m_devices.begin(), m_devices.end(), ports,
                             [](const auto& p, const auto& d) { return p < d->info.location.portNumbers; });
        m_devices.insert(at, std::move(device));
    }
    // Reported after the bus lock is released, so the report never runs under it.
    Deliver(change);
    return location;
}

bool VirtualUsbBus::Unplug(const std::vector<std::uint8_t>& ports, HostStatus transferStatus)
{
    HostChange change{HostChangeKind::kLeft, true, 0, 0};
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = std::find_if(m_devices.begin(), m_devices.end(),
                                        [&](const auto& d) { return d->info.location.portNumbers == ports; });
        if (found == m_devices.end())
        {
            return false;
        }
        // The shared pointer keeps the record alive after it leaves the list, for the I/O teardown
        // below and for open handles and transfers.
        device = *found;
        device->attached = false;
        device->claims.clear();
        change.vendorId = device->info.description.vendorId;
        change.productId = device->info.description.productId;
        m_devices.erase(found);
    }
    {
        std::lock_guard<std::mutex> lock(device->ioMutex);
        device->ioDetached = true;
        for (auto& [address, endpoint] : device->endpoints)
        {
            while (!endpoint.hostTransfers.empty())
            {
                // Takes the front each time because EndTransferLocked erases that transfer from
                // the queue.
                EndTransferLocked(endpoint, *endpoint.hostTransfers.front(), transferStatus);
            }
        }
    }
    // Wakes firmware blocked in Send or Receive, which then fail because ioDetached is set.
    device->ioChanged.notify_all();
    // The host hears of every failed transfer before it hears of the removal.
    WaitForCompletions();
    Deliver(change);
    return true;
}

std::shared_ptr<VirtualFunctionEndpoint>
VirtualUsbBus::GetFunctionEndpoint(const std::vector<std::uint8_t>& ports, std::uint8_t number)
{
    std::shared_ptr<Device> device;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = std::find_if(m_devices.begin(), m_devices.end(),
                                        [&](const auto& d) { return d->info.location.portNumbers == ports; });
        if (found == m_devices.end())
        {
            return nullptr;
        }
        device = *found;
    }
    // Both the IN endpoint (number with the direction bit) and the OUT endpoint of this number
    // must exist; the packet size comes from the IN one.
    if (number == 0 || number > kEndpointNumberMask)
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(device->ioMutex);
    const Endpoint* const in = device->FindEndpoint(static_cast<std::uint8_t>(number | kEndpointDirectionIn));
    if (in == nullptr || device->FindEndpoint(number) == nullptr)
    {
        return nullptr;
    }
    return std::make_shared<VirtualFunctionEndpoint>(device, number, in->maxPacketSize);
}

void VirtualUsbBus::SetTransferMemoryLimit(std::uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_memoryMutex);
    // A lower limit does not end transfers already in flight; it only makes later Submit calls
    // fail with kNoMemory until enough is returned.
    m_transferMemoryLimit = bytes;
}

bool VirtualUsbBus::TakeTransferMemory(std::uint64_t length)
{
    std::lock_guard<std::mutex> lock(m_memoryMutex);
    // Written to avoid overflow. Example: limit 100, 60 in use, length 50: 60 > 100 - 50, so it is
    // refused.
    if (length > m_transferMemoryLimit || m_transferMemory > m_transferMemoryLimit - length)
    {
        return false;
    }
    m_transferMemory += length;
    return true;
}

void VirtualUsbBus::ReturnTransferMemory(std::uint64_t length)
{
    std::lock_guard<std::mutex> lock(m_memoryMutex);
    // Clamps at zero instead of wrapping.
    m_transferMemory -= std::min(length, m_transferMemory);
}

// Caller holds the device's ioMutex. The listener pointer and result are copied before queuing
// because the transfer may be destroyed as soon as the completion thread can run.
void VirtualUsbBus::EndTransferLocked(Endpoint& endpoint, Transfer& transfer, HostStatus status)
{
    std::erase(endpoint.hostTransfers, &transfer);
    transfer.inFlight = false;
    ReturnTransferMemory(transfer.length);
    const Completion completion{&transfer.Listener(), HostTransferResult{status, transfer.moved}};
    // The transfer may be destroyed from here on: its listener may run at once.
    {
        std::lock_guard<std::mutex> lock(m_completionMutex);
        m_completions.push_back(completion);
        // WaitForCompletions compares this count with the number delivered.
        ++m_completionsQueued;
    }
    m_completionChanged.notify_all();
}

// Pairs the oldest host IN transfer with the oldest firmware send in packets of maxPacketSize, and
// loops until either queue is empty. One pass can end several transfers or finish a send.
void VirtualUsbBus::MatchInLocked(Device& device, Endpoint& endpoint)
{
    const std::uint64_t packet = endpoint.maxPacketSize;
    const auto finishSend = [&]
    {
        endpoint.sends.front()->done = true;
        endpoint.sends.pop_front();
        device.ioChanged.notify_all();
    };
    while (!endpoint.hostTransfers.empty() && !endpoint.sends.empty())
    {
        Transfer& transfer = *endpoint.hostTransfers.front();
        DeviceSend& send = *endpoint.sends.front();
        const std::uint64_t left = send.total - send.taken;
        // Reached by a send whose whole packets filled the previous transfer exactly, or by a Send
        // with no bytes: the zero-length packet ends this transfer with nothing moved.
        if (left == 0)
        {
            // The zero-length packet after a send of whole packets.
            finishSend();
            EndTransferLocked(endpoint, transfer, HostStatus::kSuccess);
            continue;
        }
        const std::uint64_t room = transfer.length - transfer.moved;
        // Example with 512-byte packets: a 1000-byte transfer gets a 2000-byte send. Room 1000 is
        // not whole packets, so 512 bytes are copied, the next 512 are discarded, and the transfer
        // ends with kOverflow after 512 moved. The last 976 bytes go to the next transfer.
        if (left > room && room % packet != 0)
        {
            // The packet that does not fit ends the transfer and is lost, as the
            // host controller reports babble.
            const std::uint64_t whole = room - room % packet;
            send.Take(transfer.buffer + transfer.moved, whole);
            transfer.moved += static_cast<std::uint32_t>(whole);
            send.Take(nullptr, std::min(packet, left - whole));
            // A discarded packet can finish the send. A short final packet then completes it; a
            // send of whole packets stays queued for its zero-length packet.
            if (send.taken == send.total && send.total % packet != 0)
            {
                finishSend();
            }
            EndTransferLocked(endpoint, transfer, HostStatus::kOverflow);
            continue;
        }
        // Here the rest of the send fits, or the room is whole packets, so either the send
        // finishes or the transfer fills.
        const std::uint64_t n = std::min(left, room);
        send.Take(transfer.buffer + transfer.moved, n);
        transfer.moved += static_cast<std::uint32_t>(n);
        const bool full = transfer.moved == transfer.length;
        if (send.taken == send.total)
        {
            // Example with 512-byte packets: 1000 bytes end both at once on the short packet; 1024
            // bytes into a 4096-byte transfer end both because of the zero-length packet; 1024
            // into 1024 end only the transfer.
            if (send.total % packet != 0 || !full)
            {
                // A short last packet, or the zero-length packet behind the
                // last whole one, ends the transfer.
                finishSend();
                EndTransferLocked(endpoint, transfer, HostStatus::kSuccess);
            }
            else
            {
                // Full: the zero-length packet goes to the next transfer.
                EndTransferLocked(endpoint, transfer, HostStatus::kSuccess);
            }
        }
        else if (full)
        {
            // The send continues in the next transfer submitted.
            EndTransferLocked(endpoint, transfer, HostStatus::kSuccess);
        }
    }
}

void VirtualUsbBus::CompletionLoop()
{
    std::unique_lock<std::mutex> lock(m_completionMutex);
    for (;;)
    {
        // Returns only when stop is set and the queue is empty, so a non-empty queue is always
        // drained first.
        m_completionChanged.wait(lock, [this] { return m_completionStop || !m_completions.empty(); });
        if (m_completions.empty())
        {
            return;
        }
        const Completion completion = m_completions.front();
        m_completions.pop_front();
        lock.unlock();
        // Runs with no lock held, one completion at a time in queue order, so a listener can call
        // back into the bus or its transfer.
        completion.listener->OnTransferDone(completion.result);
        lock.lock();
        // Counted only after the listener has returned, so a waiter knows the listener has
        // finished.
        ++m_completionsDelivered;
        m_completionChanged.notify_all();
    }
}

void VirtualUsbBus::WaitForCompletions()
{
    std::unique_lock<std::mutex> lock(m_completionMutex);
    // Waits only for completions queued up to this call, not for later ones.
    const std::uint64_t target = m_completionsQueued;
    m_completionChanged.wait(lock, [&] { return m_completionsDelivered >= target; });
}

void VirtualUsbBus::Deliver(const HostChange& change)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // While reports are held they queue in order, and ReleaseReports sends them.
        if (m_reportsHeld)
        {
            m_heldReports.push_back(change);
            return;
        }
    }
    Report(change);
}

void VirtualUsbBus::HoldReports()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reportsHeld = true;
}

void VirtualUsbBus::ReleaseReports()
{
    std::vector<HostChange> reports;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reportsHeld = false;
        // Taken out under the lock and reported outside it, in the order they were delivered.
        reports.swap(m_heldReports);
    }
    for (const HostChange& change : reports)
    {
        Report(change);
    }
}

void VirtualUsbBus::HoldListing()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Every List call blocks from now until ReleaseListing.
    m_listingHeld = true;
}

void VirtualUsbBus::ReleaseListing()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_listingHeld = false;
    }
    // Notified after the lock is released; the waiting List calls then check the flag again.
    m_listingReleased.notify_all();
}

void VirtualUsbBus::SetStartFailure(std::string text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startFailure = std::move(text);
}

std::uint64_t VirtualUsbBus::GetListCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listCount;
}

void VirtualUsbBus::DoStart()
{
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An empty text means the start succeeds.
        failure = m_startFailure;
    }
    if (!failure.empty())
    {
        const Q7::Universal::StdExceptionError error(
            std::runtime_error("USB host backend could not start: " + failure));
        // Logged, then raised with the same text.
        Q7::Universal::LogError(error);
        Q7::Universal::ThrowStdExceptionError(error);
    }
}

std::vector<HostDeviceInfo> VirtualUsbBus::List()
{
    RequireStarted();
    std::unique_lock<std::mutex> lock(m_mutex);
    // Blocks while HoldListing is in effect; the wait releases the bus lock, so plugging and
    // unplugging can go on meanwhile.
    m_listingReleased.wait(lock, [this] { return !m_listingHeld; });
    std::vector<HostDeviceInfo> devices;
    for (const auto& device : m_devices)
    {
        devices.push_back(device->info);
    }
    // Counts only lists that return, after any hold.
    ++m_listCount;
    return devices;
}

bool VirtualUsbBus::IsAttached(const HostDeviceLocation& location)
{
    RequireStarted();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The whole location must match, address included, so a device replugged at the same ports
    // under a new address does not match the old location.
    return std::any_of(m_devices.begin(), m_devices.end(),
                       [&](const auto& device) { return device->info.location == location; });
}

HostStatus VirtualUsbBus::Open(const HostDeviceLocation& location, std::unique_ptr<HostDeviceHandle>& handle)
{
    RequireStarted();
    // Cleared first so the handle is null on every failure.
    handle.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = std::find_if(m_devices.begin(), m_devices.end(),
                                    [&](const auto& device) { return device->info.location == location; });
    if (found == m_devices.end())
    {
        return HostStatus::kNoDevice;
    }
    if ((*found)->accessDenied)
    {
        return HostStatus::kAccessDenied;
    }
    handle = std::make_unique<Handle>(*this, *found);
    return HostStatus::kSuccess;
}

// ---------------------------------------------------------------- the firmware's side

VirtualFunctionEndpoint::VirtualFunctionEndpoint(std::shared_ptr<VirtualUsbBus::Device> device,
                                                 std::uint8_t number, std::uint16_t maxPacketSize)
    : m_device(std::move(device)), m_number(number), m_maxPacketSize(maxPacketSize)
{
}

// Blocks until the host has taken every byte, and the zero-length packet if one is due. It returns
// false at once if the device was unplugged or Wake was called, and false later if either happens
// while waiting.
bool VirtualFunctionEndpoint::Send(std::span<const std::span<const std::uint8_t>> pieces)
{
    VirtualUsbBus::Device& device = *m_device;
    std::unique_lock<std::mutex> lock(device.ioMutex);
    if (device.ioDetached || m_woken)
    {
        return false;
    }
    VirtualUsbBus::Endpoint& endpoint =
        *device.FindEndpoint(static_cast<std::uint8_t>(m_number | kEndpointDirectionIn));
    // Lives on this stack frame; the queue holds only its address, so it must be off the queue
    // before Send returns.
    DeviceSend send;
    send.pieces = pieces;
    for (const auto& piece : pieces)
    {
        send.total += piece.size();
    }
    endpoint.sends.push_back(&send);
    // Matches at once against transfers already waiting; later Submit calls match the rest.
    device.bus.MatchInLocked(device, endpoint);
    device.ioChanged.wait(lock, [&] { return send.done || device.ioDetached || m_woken; });
    if (!send.done)
    {
        // Removes the unfinished send so MatchInLocked never reaches this frame after it returns.
        std::erase(endpoint.sends, &send);
        return false;
    }
    return true;
}

// An empty buffer returns 0 without waiting. Otherwise it waits for at least one host OUT
// transfer, then copies across queued transfers until the buffer is full or none are left. It
// returns 0 on unplug or Wake.
std::size_t VirtualFunctionEndpoint::Receive(std::span<std::uint8_t> buffer)
{
    if (buffer.empty())
    {
        return 0;
    }
    VirtualUsbBus::Device& device = *m_device;
    std::unique_lock<std::mutex> lock(device.ioMutex);
    VirtualUsbBus::Endpoint& endpoint = *device.FindEndpoint(m_number);
    device.ioChanged.wait(lock,
                          [&] { return device.ioDetached || m_woken || !endpoint.hostTransfers.empty(); });
    if (device.ioDetached || m_woken)
    {
        return 0;
    }
    std::size_t received = 0;
    // Example: a 100-byte buffer and two 64-byte transfers: the first is copied whole and ended,
    // 36 bytes come from the second, which stays queued with 36 moved.
    while (received < buffer.size() && !endpoint.hostTransfers.empty())
    {
        VirtualUsbBus::Transfer& transfer = *endpoint.hostTransfers.front();
        const std::size_t n =
            std::min<std::size_t>(buffer.size() - received, transfer.length - transfer.moved);
        std::memcpy(buffer.data() + received, transfer.buffer + transfer.moved, n);
        transfer.moved += static_cast<std::uint32_t>(n);
        received += n;
        // A host OUT transfer ends only when completely filled.
        if (transfer.moved == transfer.length)
        {
            device.bus.EndTransferLocked(endpoint, transfer, HostStatus::kSuccess);
        }
    }
    return received;
}

bool VirtualFunctionEndpoint::FailHostTransfer(bool in, HostStatus status)
{
    VirtualUsbBus::Device& device = *m_device;
    std::lock_guard<std::mutex> lock(device.ioMutex);
    if (device.ioDetached)
    {
        return false;
    }
    VirtualUsbBus::Endpoint& endpoint =
        *device.FindEndpoint(static_cast<std::uint8_t>(in ? m_number | kEndpointDirectionIn : m_number));
    // With no transfer in flight in that direction, the status ends the next one submitted.
    // Otherwise the oldest ends now with this status and the bytes it has moved. Returns false
    // only once the device is unplugged.
    if (endpoint.hostTransfers.empty())
    {
        endpoint.fault = status;
    }
    else
    {
        device.bus.EndTransferLocked(endpoint, *endpoint.hostTransfers.front(), status);
    }
    return true;
}

void VirtualFunctionEndpoint::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_device->ioMutex);
        // Nothing in this code clears it, so every later Send returns false and every later
        // Receive returns 0.
        m_woken = true;
    }
    m_device->ioChanged.notify_all();
}

} // namespace Q7::Platform::Usb
