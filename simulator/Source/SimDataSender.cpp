/*
 * Sends simulated data-channel output over two slots, one per sub-channel, chosen by whether a
 * context's channel equals the first channel id given at construction. Every write goes through
 * SendParts. It uses a slot only while the slot is attached, unchanged since the caller's open
 * snapshot and not stopping, and it writes outside the shared mutex while the slot's writing flag
 * keeps other writers out. Attach and Detach bump a slot's generation, so sends begun against the
 * old context fail instead of reaching the new one. Detach and Stop wait on the shared condition
 * variable for writes and the send thread to finish.
 */
#include "SimDataSender.h"
#include "SimLog.h"

#include "SimDataTransfer.h"

#include <algorithm>
#include <utility>

namespace Q7::Sim
{

DataSender::DataSender(std::mutex& mutex, std::condition_variable& changed, ChannelId firstChannel)
    : m_mutex(mutex), m_changed(changed), m_firstChannel(firstChannel)
{
}

DataSender::~DataSender()
{
    Stop();
}

// Takes no lock itself, though it changes slot state that SendParts reads under m_mutex. The send
// thread starts only when none is running and no Stop is under way, and it runs the caller's loop
// until that returns.
void DataSender::Attach(ChannelContext& context, const std::function<void()>& loop)
{
    Slot& slot = context.Channel() == m_firstChannel ? first : second;
    slot.context = &context;
    // The new generation makes any send still holding the previous one fail its gone() check.
    ++slot.generation;
    if (!m_thread.joinable() && !m_stop)
        m_thread = std::thread(
            [loop]
            {
                NameSimThread("sim data send");
                loop();
            });
    m_changed.notify_all();
}

void DataSender::Detach(std::unique_lock<std::mutex>& lock, ChannelContext& context,
                        const std::function<void(Slot& slot, bool held)>& detached)
{
    Slot& slot = context.Channel() == m_firstChannel ? first : second;
    // Only the context that holds the slot clears it; a context already replaced leaves the newer
    // holder and its generation alone, and the callback learns this through held.
    const bool held = slot.context == &context;
    if (held)
    {
        slot.context = nullptr;
        ++slot.generation;
    }
    if (detached)
        detached(slot, held);
    m_changed.notify_all();
    // Returns only once no SendParts is between its unlock and relock on this slot, so the context
    // can be torn down afterwards.
    m_changed.wait(lock, [&] { return slot.busy == 0; });
}

void DataSender::Stop()
{
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        // The thread is moved out under the lock and joined outside it, since the send loop needs
        // m_mutex to notice m_stop.
        thread = std::move(m_thread);
    }
    m_changed.notify_all();
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(m_mutex);
    // Clearing m_stop after the join lets a later Attach start a new send thread.
    m_stop = false;
}

// With a seed, sends spread pseudo-randomly over both slots and the same seed repeats the same
// choices; without one, everything goes to the second slot.
void DataSender::SpreadOverBothSubChannels(std::optional<std::uint32_t> seed)
{
    m_spread = seed.has_value();
    m_choices.seed(seed.value_or(0));
}

DataSender::Slot& DataSender::ControlSlot()
{
    // A slot left in m_behindAbort serves exactly one control send and is cleared at once.
    if (Slot* behind = std::exchange(m_behindAbort, nullptr))
        return *behind;
    if (!m_spread)
        return second;
    // Only the low bit of the next engine output decides: odd picks first, even picks second.
    return (m_choices() & 1) != 0 ? first : second;
}

DataSender::Slot& DataSender::DataSlot()
{
    if (!m_spread)
        return second;
    return (m_choices() & 1) != 0 ? first : second;
}

bool DataSender::SendEndBesideBlock(std::unique_lock<std::mutex>& lock, const Open& open, Slot& dataSlot,
                                    Slot& endSlot, std::uint32_t dataId, std::span<const std::uint8_t> block,
                                    std::span<const std::uint8_t> end, std::chrono::milliseconds headStart,
                                    const std::function<bool()>& answered, std::chrono::milliseconds hold)
{
    // The header announces the whole block, but only the first half follows before the end
    // message. Example: a 10-byte block sends header(10), bytes 0–4, the end on endSlot, then
    // bytes 5–9. Any failed send returns false.
    const std::size_t half = block.size() / 2;
    const auto header = BuildDataBlockHeader(dataId, static_cast<std::uint32_t>(block.size()),
                                             static_cast<std::uint32_t>(block.size()));
    if (!SendParts(lock, dataSlot, GenerationOf(dataSlot, open),
                   {Part{header, nullptr}, Part{block.first(half), nullptr}}))
        return false;
    m_changed.wait_for(lock, headStart, [&] { return !IsOpen(open); });
    if (!SendIn(lock, endSlot, open, end))
        return false;
    // A host that answers before the block is in has handed over what it
    // has: the rest comes later still, so that what it handed over shows.
    if (m_changed.wait_for(lock, hold, [&] { return !IsOpen(open) || answered(); }))
        m_changed.wait_for(lock, hold, [&] { return !IsOpen(open); });
    return SendIn(lock, dataSlot, open, block.subspan(half));
}

bool DataSender::SendOn(std::unique_lock<std::mutex>& lock, Slot& slot, std::uint64_t generation,
                        std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner, bool atOnce)
{
    return SendParts(lock, slot, generation, {Part{bytes, std::move(owner)}}, atOnce);
}

// Sends all parts as one run that no other writer on the slot can split. Gone means detached,
// re-attached or stopping, and then nothing is sent. Parts with an owner use the shared sends,
// with atOnce choosing SendSharedAtOnce; parts without one use plain Send. The first failing part
// ends the run with false.
bool DataSender::SendParts(std::unique_lock<std::mutex>& lock, Slot& slot, std::uint64_t generation,
                           std::initializer_list<Part> parts, bool atOnce)
{
    const auto gone = [&] { return slot.context == nullptr || slot.generation != generation || m_stop; };
    m_changed.wait(lock, [&] { return !slot.writing || gone(); });
    if (gone())
        return false;
    // The pointer is copied while locked because Detach may clear slot.context once the lock is
    // released; busy keeps that Detach waiting.
    ChannelContext* const context = slot.context;
    ++slot.busy;
    slot.writing = true;
    lock.unlock();
    bool sent = true;
    for (const Part& part : parts)
    {
        sent = !part.owner ? context->Send(part.bytes)
               : atOnce    ? context->SendSharedAtOnce(part.bytes, part.owner)
                           : context->SendShared(part.bytes, part.owner);
        if (!sent)
            break;
    }
    lock.lock();
    slot.writing = false;
    --slot.busy;
    m_changed.notify_all();
    return sent;
}

// A context held by a slot is written through SendParts so it cannot interleave with that slot's
// other writers; any other context is sent to directly with the lock released.
bool DataSender::SendExclusive(std::unique_lock<std::mutex>& lock, ChannelContext& context,
                               std::span<const std::uint8_t> bytes)
{
    for (Slot* slot : {&first, &second})
    {
        if (slot->context == &context)
            return SendParts(lock, *slot, slot->generation, {Part{bytes, nullptr}});
    }
    lock.unlock();
    const bool sent = context.Send(bytes);
    lock.lock();
    return sent;
}

// Cuts the data into blocks of at most blockSize, each with its own header. The result is a hook's
// outcome, Interrupted on a failed send, or nullopt once everything is out.
std::optional<DataSendOutcome> DataSender::SendBlocks(std::unique_lock<std::mutex>& lock, const Open& open,
                                                      const Blocks& blocks, const FaultHook& atFault,
                                                      const BlockHook& afterBlock, std::uint64_t& bytesSent)
{
    const std::vector<std::uint8_t>& data = *blocks.bytes;
    const std::uint64_t size = data.size();
    bool faultDone = !blocks.faultAt.has_value();
    std::uint64_t offset = 0;
    while (offset < size)
    {
        if (!faultDone && offset >= *blocks.faultAt)
        {
            faultDone = true;
            if (const std::optional<DataSendOutcome> outcome = atFault(offset))
                return outcome;
            if (offset >= size)
                break;
        }
        std::uint64_t n = std::min<std::uint64_t>(blocks.blockSize, size - offset);
        // The block before the fault is shortened so a boundary lands on faultAt. Example:
        // blockSize 4096, 10000 bytes, faultAt 5000 gives 4096 and 904 bytes, the hook at 5000,
        // then 4096 and 904.
        if (!faultDone && offset < *blocks.faultAt)
            n = std::min(n, *blocks.faultAt - offset);
        std::vector<std::uint8_t> extended;
        std::span<const std::uint8_t> bytes(data.data() + offset, static_cast<std::size_t>(n));
        // The last block is copied and padded with one zero byte; its header and bytesSent count
        // the longer length, while offset advances by n only.
        if (blocks.lastBlockOneByteLonger && offset + n == size)
        {
            extended.assign(bytes.begin(), bytes.end());
            extended.push_back(0);
            bytes = extended;
        }
        const auto header = BuildDataBlockHeader(blocks.dataId, static_cast<std::uint32_t>(bytes.size()),
                                                 static_cast<std::uint32_t>(bytes.size()));
        Slot& slot = blocks.slot != nullptr ? *blocks.slot : second;
        // Slices of the shared buffer pass blocks.bytes as owner; the padded copy passes none and
        // goes through plain Send before extended leaves scope.
        if (!SendParts(lock, slot, GenerationOf(slot, open),
                       {Part{header, nullptr},
                        Part{bytes, extended.empty() ? std::shared_ptr<const void>(blocks.bytes) : nullptr}},
                       blocks.atOnce))
            return DataSendOutcome::Interrupted;
        bytesSent += bytes.size();
        offset += n;
        if (afterBlock)
        {
            if (const std::optional<DataSendOutcome> outcome = afterBlock())
                return outcome;
        }
    }
    return std::nullopt;
}

// The header claims the full block, but only half of it follows. Example: 1000 bytes left with
// blockSize 4096 gives a header of 1000 and 500 data bytes. The wait that follows ends only on
// Stop or when either generation differs from the open snapshot, and the result is always
// Interrupted.
DataSendOutcome DataSender::SendHalfBlockAndHang(std::unique_lock<std::mutex>& lock, const Open& open,
                                                 const Blocks& blocks, std::uint64_t offset, bool drop)
{
    const std::vector<std::uint8_t>& data = *blocks.bytes;
    const std::uint64_t block = std::min<std::uint64_t>(blocks.blockSize, data.size() - offset);
    const auto header = BuildDataBlockHeader(blocks.dataId, static_cast<std::uint32_t>(block),
                                             static_cast<std::uint32_t>(block));
    const std::span<const std::uint8_t> half(data.data() + offset, static_cast<std::size_t>(block / 2));
    Slot& slot = blocks.slot != nullptr ? *blocks.slot : second;
    if (SendParts(lock, slot, GenerationOf(slot, open), {Part{header, nullptr}, Part{half, blocks.bytes}}) &&
        drop && slot.context != nullptr && slot.generation == GenerationOf(slot, open))
        slot.context->DropConnectionAfterOutput();
    // Nothing more until the channel closes.
    while (!m_stop && second.generation == open.second && first.generation == open.first)
        m_changed.wait(lock);
    return DataSendOutcome::Interrupted;
}

} // namespace Q7::Sim
