// What one entry that channel 3.0's reply assembly keeps costs in resident
// memory, beside the figure the assembly charges for it against the reply
// limit: an image-list entry with its index (a whole list), a pushed "added"
// change waiting for its reply to end on top of its entry (a push), and a
// metadata item of no data and of 1 byte (a metadata reply). Each is fed in
// memory, `count` entries a round in replies that do not end, and the growth
// of resident memory is divided by the count. Every round runs in a fresh
// child process, since memory freed stays with the allocator; the median of
// the rounds is reported.
//
// Usage: image_enumeration_entry_cost_bench [entries per round, default
// 1000000] [rounds, default 5]
// Exits 1 when a charge is below what its entry was measured to cost.
#include "Agents/ImageEnumeration/KPXImageEnumerationAssembly.h"
#include "Channel/KPXMessageReader.h"
#include "ProcessResources.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace
{

namespace Ie = Q7::KPX::ImageEnumeration;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPerMessage = 1000;

// Takes nothing: records are dropped as they are posted.
class DroppingOwner final : public Ie::ReplyAssembly::Owner
{
public:
    void PostRecord(Ie::ImageEnumNotify, Ie::RecordPtr) override {}
    void ReleaseGate(std::uint8_t) override {}
    bool IsAwaited(std::uint8_t) override { return true; }
    bool SendGetMetadata(std::uint32_t, std::span<const std::uint32_t>) override { return true; }
};

void Put(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A reply message of `type` (class 0x67) with the reply header of
// `headerSize` and `body`, first fragment when `first`, never the last.
Bytes ReplyMessage(std::uint8_t type, std::size_t headerSize, bool first, std::uint32_t word32, const Bytes& body)
{
    Bytes message(headerSize, 0);
    Put(message, 0, 0x44332211, 4);
    message[4] = 0x67;
    message[5] = type;
    Put(message, 6, headerSize, 2);
    Put(message, 8, headerSize + body.size(), 4);
    Put(message, 16, first ? 1 : 0, 4);
    Put(message, 20, 0x67000001, 4);
    Put(message, 32, word32, 4);
    if (type == Ie::kImageEnumMessage_MetadataReply)
        Put(message, 36, 20, 4);
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

void Feed(Ie::ReplyAssembly& assembly, const Bytes& message)
{
    const Q7::KPX::CommonMessageHeader header = *Q7::KPX::DecodeMessageHeader(message);
    Q7::KPX::BufferMessageSource source(std::span<const std::uint8_t>(message).subspan(16));
    if (!assembly.AssembleMessage(header, source))
        std::exit(2);
}

enum class Kind
{
    kListEntry,    // a whole list: entries alone
    kPushedEntry,  // a push: entry and change
    kMetadataItem, // metadata items of no data
    kMetadataByte, // metadata items of 1 byte
};

// Resident bytes per entry after `count` entries of `kind`, in this process.
double Measure(Kind kind, std::size_t count)
{
    DroppingOwner owner;
    Ie::ReplyAssembly assembly(owner, std::uint64_t{1} << 40, 0x7FFFFFFF);
    const bool list = kind == Kind::kListEntry || kind == Kind::kPushedEntry;
    const std::size_t dataBytes = kind == Kind::kMetadataByte ? 1 : 0;
    if (!list && !assembly.RequestMetadata(5, {0x4746}))
        std::exit(2);
    Bytes body;
    for (std::size_t i = 0; i < kPerMessage; ++i)
    {
        Bytes item(list ? 24 : 20 + dataBytes, 0);
        if (!list)
        {
            Put(item, 0, 0x4746, 4);
            Put(item, 8, dataBytes, 4); // the item's data size
        }
        body.insert(body.end(), item.begin(), item.end());
    }
    const std::uint8_t type = list ? Ie::kImageEnumMessage_ImageListReply : Ie::kImageEnumMessage_MetadataReply;
    const std::uint32_t mask = kind == Kind::kListEntry ? Ie::kListChange_WholeList : Ie::kListChange_Added;
    Bytes message = ReplyMessage(type, list ? 56 : 40, true, list ? mask : 0, body);
    const std::size_t bodyAt = list ? 56 : 40;

    const std::uint64_t before = TestSupport::ResidentBytes();
    for (std::size_t fed = 0; fed < count; fed += kPerMessage)
    {
        if (list)
        {
            for (std::size_t i = 0; i < kPerMessage; ++i)
                Put(message, bodyAt + 24 * i, 1 + fed + i, 4);
        }
        Feed(assembly, message);
        Put(message, 16, 0, 4); // the messages after the first continue the reply
    }
    const std::uint64_t after = TestSupport::ResidentBytes();
    return static_cast<double>(after - before) / static_cast<double>(count) - static_cast<double>(dataBytes);
}

// Measure in a child process; its figure comes back through a pipe.
double MeasureInChild(Kind kind, std::size_t count)
{
    std::fflush(stdout); // nothing buffered is written twice
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(2);
    const pid_t child = fork();
    if (child == 0)
    {
        const double perEntry = Measure(kind, count);
        const bool written = write(fds[1], &perEntry, sizeof perEntry) == sizeof perEntry;
        _exit(written ? 0 : 2);
    }
    close(fds[1]);
    double perEntry = -1;
    const bool read = ::read(fds[0], &perEntry, sizeof perEntry) == sizeof perEntry;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::exit(2);
    return perEntry;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (count < kPerMessage || rounds < 1)
        return 2;

    struct Row
    {
        const char* name;
        Kind kind;
        std::uint64_t charged;
    };
    const Row rows[] = {
        {"image-list entry (whole list)", Kind::kListEntry, Ie::kListEntryCost},
        {"pushed new image (entry + change)", Kind::kPushedEntry, Ie::kListEntryCost + Ie::kListChangeCost},
        {"metadata item, no data", Kind::kMetadataItem, Ie::kMetadataItemCost},
        {"metadata item, 1 byte (beyond its byte)", Kind::kMetadataByte, Ie::kMetadataItemCost},
    };
    bool met = true;
    std::printf("%zu entries a round, median of %d rounds (each in a fresh process)\n", count, rounds);
    for (const Row& row : rows)
    {
        std::vector<double> figures;
        for (int round = 0; round < rounds; ++round)
            figures.push_back(MeasureInChild(row.kind, count));
        const double median = Median(figures);
        const bool covered = static_cast<double>(row.charged) >= median;
        met = met && covered;
        std::printf("%-42s %7.1f bytes resident (min %.1f, max %.1f), charged %llu: %s\n", row.name, median,
                    *std::min_element(figures.begin(), figures.end()),
                    *std::max_element(figures.begin(), figures.end()),
                    static_cast<unsigned long long>(row.charged), covered ? "covered" : "UNDERCHARGED");
    }
    return met ? 0 : 1;
}
