// Resident memory of the image-transfer receive machine while a camera sends
// ImageRequestReply messages that no RequestImage asked for: `count` of them
// (20 million by default, 640 MB), fed to the machine as its receive thread
// reads them, in batches from memory. Resident memory is sampled after every
// batch; the goal is less than 64 MB above the start (every reply used to be
// kept: 160 MB for 20 million, growing without end).
//
// Usage: image_request_reply_flood_bench [count, default 20000000]
// Exits 1 when the goal is missed.
#include "Agents/ImageTransfer/KPXImageTransferMachine.h"
#include "Agents/ImageTransfer/KPXImageTransferMessages.h"
#include "BenchSupport.h"
#include "Channel/KPXMessageReader.h"
#include "DroppedImageTransferReplies.h"
#include "ProcessResources.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace
{

using namespace Q7::KPX;

constexpr ProtocolVersion kVersion{1, 0};
constexpr std::size_t kBatch = 10000;

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000000;
    constexpr double kMiB = 1024.0 * 1024.0;

    TestSupport::DroppedImageTransferReplies replies(kVersion);
    BufferPool pool(std::make_shared<Allocator>(), 2, BufferPool::kDefaultAllocMultiple, L"KPX ch4 ");
    ImageDeliveryQueue queue;
    Q7::Universal::ProgressProvider owner;
    ImageTransferMachine machine(replies, pool, queue, owner);

    // A batch of replies, each naming another image.
    std::vector<std::uint8_t> batch;
    for (std::size_t i = 0; i < kBatch; ++i)
    {
        ImageTransfer::ImageRequestReplyMessage message = ImageTransfer::MakeDefaultImageRequestReply(kVersion);
        message.imageId = static_cast<std::uint32_t>(i);
        const MessageBytes bytes = EncodeMessage(message);
        batch.insert(batch.end(), bytes.begin(), bytes.end());
    }
    const std::size_t messageSize = batch.size() / kBatch;

    const std::uint64_t start = TestSupport::ResidentBytes();
    std::uint64_t peak = start;
    const auto begin = Bench::Clock::now();
    std::uint64_t fed = 0;
    while (fed < count)
    {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, count - fed));
        std::span<const std::uint8_t> rest(batch.data(), n * messageSize);
        while (!rest.empty())
        {
            const CommonMessageHeader header = *DecodeMessageHeader(rest);
            BufferMessageSource source(rest.subspan(kCommonMessageHeaderSize));
            if (!machine.HandleMessage(header, source))
                return 2;
            rest = rest.subspan(header.messageSize);
        }
        fed += n;
        peak = std::max<std::uint64_t>(peak, TestSupport::ResidentBytes());
    }
    const double seconds = Bench::Seconds(begin, Bench::Clock::now());
    const double grown = static_cast<double>(peak - start) / kMiB;
    const bool met = grown < 64.0 && machine.GetDroppedImageRequestReplies() + 16 >= count;
    std::printf("%llu unasked image-request replies (%.0f MB) in %.1f s; %llu dropped, %zu kept at most\n",
                static_cast<unsigned long long>(count), static_cast<double>(count * messageSize) / 1e6, seconds,
                static_cast<unsigned long long>(machine.GetDroppedImageRequestReplies()),
                static_cast<std::size_t>(ImageTransferMachine::kMaxKeptImageRequestReplies));
    std::printf("resident: %.1f MiB at start, %.1f MiB at peak (+%.1f MiB); goal below +64 MB: %s\n",
                static_cast<double>(start) / kMiB, static_cast<double>(peak) / kMiB, grown, met ? "met" : "MISSED");
    return met ? 0 : 1;
}
