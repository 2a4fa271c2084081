/*
 * Runs a simulated camera: a shared CameraCore holds the description, logger, observations, fault
 * plan, image and live-view controls and the optional ledger, and every Connection gets that core.
 * Start opens a loopback listener and an acceptor thread that turns each accepted socket into a
 * Connection; Serve adds one over any other byte stream without listening. Live connections sit in
 * m_connections under m_connectionsMutex: finished ones are reaped when a new one is added, and
 * m_connectionsChanged wakes WaitForConnections. Unplug goes through the core's unplug hook, which
 * wakes the acceptor so that it resets the connections on its own thread. Stop joins the acceptor
 * and every connection.
 */
#include "SimCamera.h"
#include "SimLog.h"

#include "SimCameraCore.h"
#include "SimConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

namespace Q7::Sim
{

namespace
{

// Puts channel 0.0 first, with versions 1.0, 2.0 and 2.1, only when the description lacks it. A
// description that already lists 0.0 keeps its own versions.
CameraDescription WithChannelZero(CameraDescription d)
{
    if (d.FindChannel({0, 0}) == nullptr)
    {
        ChannelConfig c;
        c.id = {0, 0};
        c.versions = {{1, 0}, {2, 0}, {2, 1}};
        d.channels.insert(d.channels.begin(), c);
    }
    return d;
}

} // namespace

Camera::Camera(CameraDescription description)
    : m_core(std::make_shared<CameraCore>(WithChannelZero(std::move(description)), Logger::StandardError(),
                                          LogLevel::Warning, kDefaultSendQueueBytes))
{
    // The flag is set before the signal, so the woken acceptor sees it and unplugs instead of just
    // returning. m_wakeMutex is taken because Start replaces m_acceptWake. Before the first Start
    // the event is null, so only the flag is set.
    m_core->unplug = [this]
    {
        m_unplugRequested = true;
        std::lock_guard lock(m_wakeMutex);
        if (m_acceptWake)
        {
            m_acceptWake->Signal();
        }
    };
}

Camera::~Camera()
{
    // Stop also runs when the camera never listened, so connections added through Serve are still
    // stopped and joined.
    Stop();
}

void Camera::SetLogSink(LogSink sink, LogLevel threshold)
{
    m_core->logger.Configure(std::move(sink), threshold);
}

void Camera::SetSendQueueLimit(std::size_t bytes)
{
    // A limit of zero would let no data be queued, so it is raised to one byte:
    // SetSendQueueLimit(0) stores 1.
    m_core->sendQueueLimit = std::max<std::size_t>(bytes, 1);
}

void Camera::SetLedger(std::shared_ptr<TransferLedger> ledger)
{
    m_core->ledger = std::move(ledger);
}

void Camera::SetChannelHandler(ChannelId channel, ChannelHandlerFactory factory)
{
    m_core->SetFactory(channel, std::move(factory));
}

ImageStore& Camera::Images()
{
    return *m_core->images;
}

std::shared_ptr<ImageStore> Camera::SharedImages()
{
    return m_core->images;
}

ImageEnumerationControl& Camera::ImageEnumeration()
{
    return *m_core->imageEnumeration;
}

std::shared_ptr<ImageEnumerationControl> Camera::SharedImageEnumeration()
{
    return m_core->imageEnumeration;
}

ImageTransferControl& Camera::ImageTransfer()
{
    return *m_core->imageTransfer;
}

std::shared_ptr<ImageTransferControl> Camera::SharedImageTransfer()
{
    return m_core->imageTransfer;
}

LiveViewControl& Camera::LiveView()
{
    return *m_core->liveView;
}

FaultPlan& Camera::Faults()
{
    return m_core->faults;
}

void Camera::Start(const std::string& address, std::uint16_t port)
{
    std::lock_guard lock(m_lifecycleMutex);
    if (m_running)
    {
        throw std::logic_error("the simulated camera is already running");
    }
    // When a port of 0 is asked for, `bound` receives the port actually bound, and that is what
    // Port() reports.
    std::uint16_t bound = 0;
    m_listen = ListenOnLoopback(address, port, bound);
    // Cleared so that an unplug requested during an earlier run does not make the new acceptor
    // unplug as soon as it is woken.
    m_unplugRequested = false;
    {
        // Each run gets a new wake event. The unplug hook can read it from another thread, so it
        // is replaced under m_wakeMutex.
        std::lock_guard wakeLock(m_wakeMutex);
        m_acceptWake = std::make_unique<WakeEvent>();
    }
    m_address = address;
    m_port = bound;
    m_acceptor = std::thread(
        [this]
        {
            NameSimThread("sim accept");
            AcceptLoop();
        });
    // Set only once the listener and the thread both exist. If ListenOnLoopback throws, the camera
    // stays not running.
    m_running = true;
    m_core->logger.Write(LogLevel::Info, "camera \"" + m_core->description.modelName + "\" listening on " +
                                             address + ":" + std::to_string(bound));
}

void Camera::Stop()
{
    std::lock_guard lock(m_lifecycleMutex);
    // Remembered because the listener part runs only after a Start. The connection part runs
    // either way, and so do the image transfer and live view stops.
    const bool listened = m_running;
    if (listened)
    {
        // With m_unplugRequested false, the woken acceptor returns without resetting anything. The
        // connections are then closed below with DropMode::Close.
        m_acceptWake->Signal();
        if (m_acceptor.joinable()) // an unplugged camera's acceptor has ended
        {
            m_acceptor.join();
        }
        m_listen.Reset();
    }
    // The list is emptied under the lock, but the connections are stopped and joined outside it,
    // so m_connectionsMutex is not held while their threads end.
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard connLock(m_connectionsMutex);
        connections.swap(m_connections);
    }
    // All are asked to stop before any is joined, so they wind down together rather than one after
    // another.
    for (auto& c : connections)
    {
        c->RequestStop(DropMode::Close);
    }
    for (auto& c : connections)
    {
        c->Join();
    }
    connections.clear();
    // Its handlers are gone with the connections: the image sender ends too.
    m_core->imageTransfer->Stop();
    m_core->liveView->Stop();
    // After Unplug, m_running is still true. This is where it is cleared and the stop is logged.
    if (listened)
    {
        m_running = false;
        m_core->logger.Write(LogLevel::Info, "camera stopped");
    }
}

bool Camera::IsRunning() const
{
    return m_running;
}

std::uint16_t Camera::Port() const
{
    return m_port;
}

std::string Camera::Address() const
{
    std::lock_guard lock(m_lifecycleMutex);
    return m_address;
}

const CameraDescription& Camera::Description() const
{
    return m_core->description;
}

void Camera::AcceptLoop()
{
    for (;;)
    {
        // Blocks until a connection is waiting or the wake event fires. Stop and the unplug hook
        // both fire it, and only m_unplugRequested tells them apart.
        const auto ready = WaitReady(m_listen.Get(), POLLIN, m_acceptWake->Fd());
        if (ready == PollResult::Woken)
        {
            if (m_unplugRequested)
            {
                UnplugNow();
            }
            return;
        }
        if (ready == PollResult::Error)
        {
            m_core->logger.Write(LogLevel::Error, "accept loop: poll failed");
            return;
        }
        // Accepted sockets are non-blocking and close-on-exec, as their Connection expects.
        UniqueFd fd(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.Valid())
        {
            const int err = errno;
            // These errors are transient (no connection pending, an interrupted call, or a peer
            // that gave up first), so the loop goes back to waiting.
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
            {
                continue;
            }
            m_core->logger.Write(LogLevel::Error, std::string("accept failed: ") + std::strerror(err));
            // Out of descriptors or similar: wait a moment (or for Stop) before trying again.
            pollfd wake{m_acceptWake->Fd(), POLLIN, 0};
            // Waits on the wake event for up to 100 ms. If it fires in that time, the acceptor
            // returns rather than retrying.
            if (::poll(&wake, 1, 100) > 0)
            {
                return;
            }
            continue;
        }
        if (const auto fault = m_core->faults.TakeAcceptFault())
        {
            m_core->logger.Write(LogLevel::Warning, "fault: dropping a connection as it is accepted");
            // SO_LINGER with a zero timeout makes the close at `continue` (when `fd` is destroyed)
            // send a reset instead of an orderly FIN.
            if (fault->mode == DropMode::Reset)
            {
                linger lg{1, 0};
                ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            // A connection dropped by a fault counts as both accepted and ended, so the two counts
            // stay equal for it.
            m_core->observations.Update([](Observations& o)
                                        { ++o.connectionsAccepted, ++o.connectionsEnded; });
            continue;
        }
        AddConnection(MakeSocketStream(std::move(fd)));
    }
}

std::uint64_t Camera::Serve(std::unique_ptr<ByteStream> stream)
{
    return AddConnection(std::move(stream));
}

std::uint64_t Camera::AddConnection(std::unique_ptr<ByteStream> stream)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(m_connectionsMutex);
        // Finished connections are joined and removed here, under the same lock, so the list does
        // not grow without bound across reconnects.
        ReapFinished();
        connection = std::make_shared<Connection>(m_nextConnectionId++, std::move(stream), m_core);
        m_connections.push_back(connection);
    }
    m_core->observations.Update([](Observations& o) { ++o.connectionsAccepted; });
    std::uint64_t id = connection->Id();
    try
    {
        connection->Start();
    }
    catch (const std::exception& e)
    {
        m_core->logger.Write(LogLevel::Error, std::string("cannot serve a connection: ") + e.what());
        // A connection whose Start throws yields id 0. It stays in m_connections, and Find skips
        // it once it reports Finished.
        id = 0;
    }
    // Notifies in both outcomes, so WaitForConnections re-checks its count after every addition.
    m_connectionsChanged.notify_all();
    return id;
}

void Camera::Unplug()
{
    std::lock_guard lock(m_lifecycleMutex);
    // The acceptor is joinable only while it runs. The hook wakes it, it resets every connection
    // through UnplugNow and ends, and then this call joins it.
    if (m_running && m_acceptor.joinable())
    {
        // The acceptor stops listening and resets every connection, then ends.
        m_core->RequestUnplug();
        m_acceptor.join();
        return;
    }
    // Not listening (pipes served over other streams): reset them all.
    std::lock_guard connLock(m_connectionsMutex);
    // The connections are only asked to stop here. They are joined later, by Stop, by reaping or
    // by DropConnection.
    for (auto& c : m_connections)
    {
        c->RequestStop(DropMode::Reset);
    }
}

// On the acceptor thread, which ends afterwards.
void Camera::UnplugNow()
{
    // Closing the listener first means later connection attempts are refused while the open
    // connections are reset.
    m_listen.Reset();
    m_core->logger.Write(LogLevel::Warning, "camera unplugged");
    std::lock_guard lock(m_connectionsMutex);
    for (auto& c : m_connections)
    {
        c->RequestStop(DropMode::Reset);
    }
}

void Camera::ReapFinished()
{
    for (auto it = m_connections.begin(); it != m_connections.end();)
    {
        // The caller holds m_connectionsMutex. A finished connection is joined before it is
        // dropped, so its thread is never left running unowned.
        if ((*it)->Finished())
        {
            (*it)->Join();
            it = m_connections.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

std::shared_ptr<Connection> Camera::Find(std::uint64_t connection) const
{
    std::lock_guard lock(m_connectionsMutex);
    for (const auto& c : m_connections)
    {
        // Finished connections are not returned, so every per-connection call below fails (returns
        // false) once its connection has ended.
        if (c->Id() == connection && !c->Finished())
        {
            return c;
        }
    }
    return nullptr;
}

Observations Camera::Snapshot() const
{
    return m_core->observations.Snapshot();
}

std::vector<Violation> Camera::Violations() const
{
    return m_core->observations.Snapshot().violations;
}

void Camera::ClearObservations()
{
    m_core->observations.Clear();
}

bool Camera::WaitUntil(const std::function<bool(const Observations&)>& predicate,
                       std::chrono::milliseconds timeout) const
{
    return m_core->observations.WaitUntil(predicate, timeout);
}

std::vector<std::uint64_t> Camera::Connections() const
{
    std::lock_guard lock(m_connectionsMutex);
    std::vector<std::uint64_t> ids;
    for (const auto& c : m_connections)
    {
        if (!c->Finished())
        {
            ids.push_back(c->Id());
        }
    }
    return ids;
}

std::uint64_t Camera::LatestConnection() const
{
    const auto ids = Connections();
    // Connections are listed in the order they were added, so the last id is the most recently
    // added live connection; 0 when none is live.
    return ids.empty() ? 0 : ids.back();
}

bool Camera::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_connectionsMutex);
    // The predicate counts only live connections. It is checked at once, then again on each notify
    // from AddConnection, until `timeout` expires.
    return m_connectionsChanged.wait_for(
        lock, timeout,
        [&]
        {
            return static_cast<std::size_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                                          [](const auto& c) { return !c->Finished(); })) >=
                   count;
        });
}

std::vector<ChannelId> Camera::OpenChannels(std::uint64_t connection) const
{
    auto c = Find(connection);
    return c ? c->OpenChannels() : std::vector<ChannelId>{};
}

bool Camera::Ping(std::uint64_t connection, ChannelId channel, std::uint8_t value,
                  std::chrono::milliseconds timeout)
{
    auto c = Find(connection);
    std::uint64_t before = 0;
    // SendPing reports in `before` how many answers the channel had already received. The ping
    // counts as answered once the count reaches before + 1.
    if (!c || !c->SendPing(channel, value, before))
    {
        return false;
    }
    return c->WaitPingAnswers(channel, before + 1, timeout);
}

bool Camera::SendPing(std::uint64_t connection, ChannelId channel, std::uint8_t value)
{
    auto c = Find(connection);
    std::uint64_t before = 0;
    return c && c->SendPing(channel, value, before);
}

bool Camera::SendOnChannel(std::uint64_t connection, ChannelId channel, std::span<const std::uint8_t> bytes)
{
    auto c = Find(connection);
    return c && c->SendOnChannel(channel, bytes);
}

bool Camera::SendCloseRequest(std::uint64_t connection, ChannelId channel)
{
    auto c = Find(connection);
    return c && c->SendCloseRequest(channel);
}

bool Camera::SendErrorReply(std::uint64_t connection, ChannelId channel, std::uint8_t code)
{
    auto c = Find(connection);
    return c && c->SendErrorReply(channel, code);
}

bool Camera::SendMalformedHeader(std::uint64_t connection, MalformedHeader kind, ChannelId channel)
{
    auto c = Find(connection);
    return c && c->SendMalformed(kind, channel);
}

bool Camera::SendRaw(std::uint64_t connection, std::vector<std::uint8_t> bytes)
{
    auto c = Find(connection);
    return c && c->SendRaw(std::move(bytes));
}

bool Camera::DropConnection(std::uint64_t connection, DropMode mode)
{
    auto c = Find(connection);
    if (!c)
    {
        return false;
    }
    // Blocks until the connection's thread ends. The entry is removed later, by reaping.
    c->RequestStop(mode);
    c->Join();
    return true;
}

void Camera::DropAllConnections(DropMode mode)
{
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(m_connectionsMutex);
        // The list is copied, not swapped: the connections stay listed until they are reaped. They
        // are stopped and joined outside the lock.
        connections = m_connections;
    }
    for (auto& c : connections)
    {
        c->RequestStop(mode);
    }
    for (auto& c : connections)
    {
        c->Join();
    }
}

} // namespace Q7::Sim
