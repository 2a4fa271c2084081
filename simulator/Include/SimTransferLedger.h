// Byte identity for a camera in chaos mode: every payload byte the camera
// sends (an image, a live-view frame's pixels, a preview, a tile, a
// downloaded log) is a keyed pattern of (serial, offset), where the serial is
// fresh for each transfer the camera begins. Any 16-byte cell of a payload
// names its serial and its offset, so that a byte the camera never sent, or
// one left from an earlier transfer, is recognisable wherever it lands.
//
// The ledger also audits what the camera put on the wire: it reads the
// camera's outgoing data-transfer messages (channels 1.0, 4.x and 5.x) and
// records a serial as completed only when its transfer's DataEnd came with
// the transfer's true size and [0, size) was covered, every pattern byte
// matching, by blocks of that transfer. Replies that are not data transfers
// (previews and tiles on 3.0) are recorded by their handler once sent whole.
// A checker on the host's side then requires every object it was handed to
// be exactly the pattern of a completed serial, each serial at most once.
//
// Typical use:
//
//   auto ledger = std::make_shared<Q7::Sim::TransferLedger>(seed);
//   camera.SetLedger(ledger);   // wire audit of the camera's connections
//   camera.ImageTransfer().SetLedger(ledger);   // images as patterns
//   ...
//   const auto verdict = ledger->Check(ObjectKind::Image, bytes, size);
#pragma once

#include "SimWire.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Q7::Sim
{

// What a payload is, for the checker's account.
enum class ObjectKind : std::uint8_t
{
    Image,       // 4.2: a captured or requested image
    LiveView,    // 5.2: a frame's pixels (behind the LVIM header)
    Preview,     // 3.0: a preview
    Tile,        // 3.0: a tile
    Log,         // 1.0: a downloaded log (scrambled on the wire)
};
const char* ObjectKindName(ObjectKind kind);

// The keyed pattern. Bytes of cell c (offset 16c to 16c+15) are: the serial
// xor the key (u32), c (u32), and an 8-byte mix of key, serial and c.
// Reentrant.
class PayloadPattern
{
public:
    static constexpr std::size_t kCell = 16;

    // Fills `out` with the pattern of `serial` from payload offset `offset`.
    static void Fill(std::uint64_t key, std::uint32_t serial, std::uint64_t offset, std::span<std::uint8_t> out);
    // True when `bytes` equal the pattern of `serial` from `offset`.
    static bool Matches(std::uint64_t key, std::uint32_t serial, std::uint64_t offset,
                        std::span<const std::uint8_t> bytes);
    // The serial and payload offset of a whole cell, when `cell` is one.
    struct Origin
    {
        std::uint32_t serial = 0;
        std::uint64_t offset = 0;
    };
    static std::optional<Origin> Decode(std::uint64_t key, std::span<const std::uint8_t, kCell> cell);
};

// Serials, their completion and their delivery. Thread-safe.
class TransferLedger
{
public:
    explicit TransferLedger(std::uint64_t key);

    std::uint64_t Key() const { return m_key; }

    // A fresh serial for a payload of `size` bytes of `kind`, whose first
    // `headSkip` and last `tailSkip` bytes are the format's own (JPEG markers).
    std::uint32_t NewSerial(ObjectKind kind, std::uint64_t size, std::uint64_t headSkip = 0,
                            std::uint64_t tailSkip = 0);
    // Fills `out` with the payload of `serial` from `offset`.
    void Fill(std::uint32_t serial, std::uint64_t offset, std::span<std::uint8_t> out) const;

    // The transfer `dataId` on channel `channel` (its number: 1, 4 or 5)
    // carries `serial`'s payload at transfer offsets [origin, origin + the
    // serial's size); bytes in [origin + headSkip, origin + size - tailSkip)
    // are pattern bytes (the rest is the format's own: JPEG markers), bytes
    // outside the payload are the transfer's own (an LVIM header). The
    // transfer's true size is `transferSize`. With `scrambled`, the bytes
    // on the wire are the camera's scrambled log.
    struct Binding
    {
        std::uint32_t serial = 0;
        std::uint64_t transferSize = 0;
        std::uint64_t origin = 0;
        std::uint64_t headSkip = 0;
        std::uint64_t tailSkip = 0;
        bool scrambled = false;
    };
    void Bind(std::uint8_t channel, std::uint32_t dataId, Binding binding);
    // Records `serial` as sent whole and correctly (replies that are not data
    // transfers: the handler knows).
    void Complete(std::uint32_t serial);

    // The wire audit: bytes the camera queued on `channel` of `connection`, in order.
    void ObserveCameraBytes(std::uint64_t connection, ChannelId channel, std::span<const std::uint8_t> bytes);

    // ---- the checker's side

    struct Verdict
    {
        bool ok = false;
        std::uint32_t serial = 0; // the serial the object names (0: none)
        bool incomplete = false;  // right but for the serial's completion, which may still be recorded
        std::string problem;      // why it is not ok
    };
    // Whether `bytes` (what the application was handed as one object of
    // `kind`) equal exactly the payload of a completed serial delivered for
    // the first time; records the delivery. The object's own structure
    // (JPEG markers) is skipped as the serial's binding says.
    Verdict Deliver(ObjectKind kind, std::span<const std::uint8_t> bytes);
    bool IsCompleted(std::uint32_t serial) const;

    struct Counts
    {
        std::size_t serials = 0;
        std::size_t completed = 0;
        std::size_t delivered = 0;
    };
    Counts CountsOf(ObjectKind kind) const;

private:
    struct Serial
    {
        ObjectKind kind = ObjectKind::Image;
        std::uint64_t size = 0;
        std::uint64_t headSkip = 0;
        std::uint64_t tailSkip = 0;
        bool completed = false;
        unsigned delivered = 0;
    };
    // A data transfer as the camera sent it so far.
    struct Transfer
    {
        std::optional<Binding> binding;
        std::uint64_t cursor = 0;
        std::map<std::uint64_t, std::uint64_t> covered; // begin -> end, disjoint
        bool broken = false;                            // a byte not the binding's, or beyond the size
        std::optional<std::uint64_t> endSize;           // the DataEnd's size, once sent
    };
    // One outgoing message stream (a channel of a connection).
    struct Stream
    {
        enum class Mode
        {
            Header,    // reading a message header
            Skip,      // the rest of a message of another class
            Keep,      // a data-transfer message other than a block, kept whole
            BlockHead, // a DataBlock's fixed part
            BlockData, // a DataBlock's data, streamed
            Broken,    // a header the stream cannot go on from
        };
        Mode mode = Mode::Header;
        std::vector<std::uint8_t> head; // the message so far (its fixed part for a DataBlock)
        std::uint64_t messageSize = 0;
        std::uint64_t consumed = 0; // bytes of the current message seen
        std::uint32_t blockId = 0;
        std::uint64_t blockOffset = 0; // the transfer offset of the block's next byte
    };

    void OnMessage(std::uint8_t channel, std::span<const std::uint8_t> message); // m_mutex held
    void OnBlockBytes(std::uint8_t channel, std::uint32_t dataId, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes); // m_mutex held
    void OnBlockEnd(std::uint8_t channel, std::uint32_t dataId, std::uint64_t end); // m_mutex held
    void Judge(std::uint8_t channel, std::uint32_t dataId);       // m_mutex held

    const std::uint64_t m_key;
    mutable std::mutex m_mutex; // guards everything below
    std::uint32_t m_nextSerial = 1;
    std::map<std::uint32_t, Serial> m_serials;
    std::map<std::pair<std::uint8_t, std::uint32_t>, Binding> m_bindings; // (channel, data id)
    std::map<std::pair<std::uint8_t, std::uint32_t>, Transfer> m_transfers;
    std::map<std::pair<std::uint64_t, ChannelId>, Stream> m_streams;
};

} // namespace Q7::Sim
