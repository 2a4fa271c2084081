// The chaos mode's ledger: a transfer completes only when the camera covered
// its whole size with its own bytes and ended it with its true size, and the
// checker recognises what lands where it should not.
#include "SimDataTransfer.h"
#include "SimTransferLedger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace Q7::Sim;

constexpr std::uint64_t kKey = 0x5eed;
constexpr std::uint32_t kDataId = 7;
constexpr std::uint64_t kSize = 1000;

// What the camera sends, message by message, on 4.2 (and 4.1 where named).
struct Step
{
    enum Kind
    {
        Block, // the payload's bytes [from, to) in one DataBlock
        Seek,  // DataSeek to `from`
        End,   // DataEnd claiming `from` bytes
    } kind;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool onFirst = false; // on 4.1 rather than 4.2
};

struct Case
{
    const char* name;
    std::vector<Step> steps;
    bool completes;
};

class TransferLedgerTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(TransferLedgerTest, CompletesOnlyWhatTheCameraSentWhole)
{
    TransferLedger ledger(kKey);
    const std::uint32_t serial = ledger.NewSerial(ObjectKind::Image, kSize);
    std::vector<std::uint8_t> payload(kSize);
    ledger.Fill(serial, 0, payload);
    ledger.Bind(4, kDataId, {serial, kSize, 0, 0, 0, false});
    const auto send = [&](const std::vector<std::uint8_t>& bytes, bool onFirst)
    {
        // In two pieces, as a message's header and body may go out apart.
        const std::size_t half = bytes.size() / 3;
        const ChannelId channel{4, static_cast<std::uint8_t>(onFirst ? 1 : 2)};
        ledger.ObserveCameraBytes(1, channel, std::span(bytes).first(half));
        ledger.ObserveCameraBytes(1, channel, std::span(bytes).subspan(half));
    };
    send(BuildDataBegin(0, kDataId, kSize, 0, "SIM_0001.JPG"), true);
    for (const Step& step : GetParam().steps)
    {
        if (step.kind == Step::Block)
            send(BuildDataBlock(kDataId, std::span(payload).subspan(step.from, step.to - step.from)), step.onFirst);
        else if (step.kind == Step::Seek)
            send(BuildDataSeek(kDataId, step.from), step.onFirst);
        else
            send(BuildDataEnd(kDataId, step.from), step.onFirst);
    }
    EXPECT_EQ(ledger.IsCompleted(serial), GetParam().completes);
    const TransferLedger::Verdict verdict = ledger.Deliver(ObjectKind::Image, payload);
    EXPECT_EQ(verdict.ok, GetParam().completes) << verdict.problem;
    EXPECT_EQ(verdict.serial, serial);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, TransferLedgerTest,
    ::testing::Values(
        Case{"Whole", {{Step::Block, 0, 400}, {Step::Block, 400, 1000}, {Step::End, 1000}}, true},
        Case{"SeekBackAndResend",
             {{Step::Block, 0, 600}, {Step::Seek, 0}, {Step::Block, 0, 1000}, {Step::End, 1000}}, true},
        Case{"EndBesideTheLastBlock",
             {{Step::Block, 0, 600}, {Step::End, 1000, 0, true}, {Step::Block, 600, 1000}}, true},
        Case{"SeekPastUnwrittenBytes", {{Step::Seek, 400}, {Step::Block, 400, 1000}, {Step::End, 1000}}, false},
        Case{"HoleInTheMiddle",
             {{Step::Block, 0, 300}, {Step::Seek, 500}, {Step::Block, 500, 1000}, {Step::End, 1000}}, false},
        Case{"EndClaimsLess", {{Step::Block, 0, 1000}, {Step::End, 999}}, false},
        Case{"EndClaimsMore", {{Step::Block, 0, 1000}, {Step::End, 1001}}, false},
        Case{"NoEnd", {{Step::Block, 0, 1000}}, false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(TransferLedgerDelivery, NamesWhatLandedWhereItShouldNot)
{
    TransferLedger ledger(kKey);
    const std::uint32_t first = ledger.NewSerial(ObjectKind::Image, kSize);
    const std::uint32_t second = ledger.NewSerial(ObjectKind::Image, kSize);
    ledger.Complete(first);
    ledger.Complete(second);
    std::vector<std::uint8_t> earlier(kSize);
    ledger.Fill(first, 0, earlier);
    std::vector<std::uint8_t> bytes(kSize);
    ledger.Fill(second, 0, bytes);

    // Bytes 100 to 199 left from the first image: the first whole cell among them names it.
    std::vector<std::uint8_t> stale = bytes;
    std::copy(earlier.begin() + 100, earlier.begin() + 200, stale.begin() + 100);
    const auto verdict = ledger.Deliver(ObjectKind::Image, stale);
    EXPECT_FALSE(verdict.ok);
    EXPECT_NE(verdict.problem.find("serial " + std::to_string(first) + "'s bytes"), std::string::npos)
        << verdict.problem;

    // Zeros the camera never sent.
    std::vector<std::uint8_t> zeros = bytes;
    std::fill(zeros.begin() + 500, zeros.end(), 0);
    EXPECT_NE(ledger.Deliver(ObjectKind::Image, zeros).problem.find("never sent"), std::string::npos);

    // Whole, then once more.
    EXPECT_TRUE(ledger.Deliver(ObjectKind::Image, bytes).ok);
    EXPECT_NE(ledger.Deliver(ObjectKind::Image, bytes).problem.find("2 times"), std::string::npos);

    // Cut short.
    EXPECT_FALSE(ledger.Deliver(ObjectKind::Image, std::span(earlier).first(kSize - 1)).ok);
}

} // namespace
