/*
 * Simulates the camera's device-control service. It encodes property list, descriptor and state
 * replies, plus malformed variants of them, and answers requests arriving on channels.
 * DeviceControlModel keeps the properties, statistics and subscribed handlers under one mutex, and
 * each change made through it is pushed to the subscribers whose events are enabled. Each
 * DeviceControlHandler attaches to the model when its channel opens. It either hands a request
 * straight to HandleRequest or, when a work time is set, queues it for a worker thread that delays
 * each request, bounds the queue and counts requests still unanswered.
 */
#include "SimDeviceControlHandler.h"

#include "SimByteCursor.h"
#include "SimLog.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace Q7::Sim
{

namespace
{

// ------------------------------------------------------------- value types

struct TypeSize
{
    std::uint8_t type;
    std::uint8_t size;
};

// The camera's table of fixed-size value types (0 and 20 are variable).
constexpr TypeSize kTypeSizes[] = {
    {1, 1},   {2, 1},   {12, 1},  {3, 2},   {4, 2},   {50, 3},  {5, 4},   {6, 4},   {9, 4},
    {11, 4},  {13, 4},  {55, 4},  {51, 6},  {7, 8},   {8, 8},   {10, 8},  {14, 8},  {30, 8},
    {31, 8},  {32, 8},  {34, 8},  {35, 8},  {36, 8},  {56, 8},  {70, 8},  {71, 8},  {72, 8},
    {52, 12}, {53, 12}, {33, 16}, {37, 16}, {38, 16}, {39, 16}, {40, 16}, {57, 16}, {58, 16},
    {73, 16}, {54, 24}, {21, 32}, {41, 32}, {59, 32}, {22, 80},
};
// Type 23 lives outside the table because 256 does not fit the table's uint8_t size field.
constexpr std::size_t kType23Size = 256;

// Little-endian: byte i fills bits 8i to 8i+7, and bytes missing past the end read as zero.
// Example: {0x34, 0x12} with width 2 gives 0x1234.
std::uint64_t ReadUnsigned(const std::vector<std::uint8_t>& bytes, std::size_t width)
{
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < width && i < bytes.size(); ++i)
        raw |= std::uint64_t{bytes[i]} << (8 * i);
    return raw;
}

// A numeric value for range checks; none for types without an order.
std::optional<long double> NumericValue(const SimValue& value)
{
    const auto width = ValueTypeSize(value.type);
    // Numbers are at most 8 bytes wide; wider types (records, texts) have no order.
    if (width == 0 || width > 8 || value.bytes.size() < width)
        return std::nullopt;
    const std::uint64_t raw = ReadUnsigned(value.bytes, width);
    // The shift lifts the value's top bit to bit 63 so the arithmetic right shift sign-extends it
    // back. Example: type 1, one byte 0xFF, shift 56, gives -1. Types of width up to 8 that the
    // switch does not name, such as 30, get no number.
    const unsigned shift = 64 - 8 * static_cast<unsigned>(width);
    switch (value.type)
    {
    case 1:
    case 3:
    case 5:
    case 7:
        return static_cast<long double>(static_cast<std::int64_t>(raw << shift) >> shift);
    case 2:
    case 4:
    case 6:
    case 8:
    case 11:
    case 12:
    case 13:
    case 14:
        return static_cast<long double>(raw);
    case 9:
        // Types 9 and 10 reinterpret the bits as float and double.
        return static_cast<long double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
    case 10:
        return static_cast<long double>(std::bit_cast<double>(raw));
    default:
        return std::nullopt;
    }
}

// ------------------------------------------------------------- messages

struct Attribute
{
    std::uint8_t kind;
    SimValue value;
};

// Text is capped at 255 bytes because its length travels in a single byte; extra adds four bytes
// for its trailing word.
std::size_t AttributeSize(const Attribute& attribute)
{
    const std::size_t textSize = std::min<std::size_t>(attribute.value.text.size(), 255);
    return kDcAttributeHeaderSize + attribute.value.bytes.size() + textSize + (attribute.value.extra ? 4 : 0);
}

void WriteAttribute(ByteWriter& writer, const Attribute& attribute)
{
    const std::size_t textSize = std::min<std::size_t>(attribute.value.text.size(), 255);
    // Layout: u16 total size (the same sum AttributeSize gives), u8 kind, a zero byte, u16 value
    // size, u8 type, u8 text length, then the value bytes, the text and the optional extra word.
    writer.U16(static_cast<std::uint16_t>(AttributeSize(attribute)));
    writer.U8(attribute.kind);
    writer.U8(0);
    writer.U16(static_cast<std::uint16_t>(attribute.value.bytes.size()));
    writer.U8(attribute.value.type);
    writer.U8(static_cast<std::uint8_t>(textSize));
    writer.Bytes(attribute.value.bytes);
    writer.Bytes(std::span(reinterpret_cast<const std::uint8_t*>(attribute.value.text.data()), textSize));
    if (attribute.value.extra)
        writer.U32(*attribute.value.extra);
}

// Kind 1 is used for each listed value, in list order, then 2 for the default, 3 for the minimum,
// 4 for the maximum and 5 for the extra word, each only when set.
std::vector<Attribute> AttributesOf(const SimPropertyDescriptor& descriptor)
{
    std::vector<Attribute> attributes;
    for (const SimValue& item : descriptor.valueList)
        attributes.push_back({1, item});
    if (descriptor.defaultValue)
        attributes.push_back({2, *descriptor.defaultValue});
    if (descriptor.minimum)
        attributes.push_back({3, *descriptor.minimum});
    if (descriptor.maximum)
        attributes.push_back({4, *descriptor.maximum});
    if (descriptor.kind5Word)
        attributes.push_back({5, SimValue::U32(*descriptor.kind5Word)});
    return attributes;
}

// The 52-byte fixed part of a descriptor; the text references are written by
// the caller.
void WriteDescriptorFixedPart(ByteWriter& writer, const SimProperty& property, std::uint16_t attributeCount)
{
    // Writes from the end of the common header, and the writer stays right after the display
    // index, where the caller's text references go.
    writer.Seek(kMessageHeaderSize);
    writer.U32(property.id);
    writer.U32(property.descriptor.flags);
    writer.U8(property.valueType);
    writer.U8(property.descriptor.userLevel);
    writer.U16(attributeCount);
    writer.U32(property.descriptor.displayIndex);
}

// A zero word follows the text length; the value bytes come after it.
void WriteStateFixedPart(ByteWriter& writer, std::uint32_t id, std::uint32_t flags, std::size_t valueSize,
                         std::uint8_t valueType, std::size_t textSize)
{
    writer.Seek(kMessageHeaderSize);
    writer.U32(id);
    writer.U32(flags);
    writer.U16(static_cast<std::uint16_t>(valueSize));
    writer.U8(valueType);
    writer.U8(static_cast<std::uint8_t>(textSize));
    writer.U32(0);
}

// Example: 4097 gives "0x1001".
std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

void SendReply(ChannelContext& context, std::span<const std::uint8_t> message)
{
    context.Send(message);
}

// The camera's answer to a request for a property it does not have.
void SendCommonErrorTo(ChannelContext& context, const MessageHeader& request, std::uint32_t id)
{
    // The error echoes the request's class and type and names the id in hex.
    SendReply(context, BuildCommonError(kErrorIdUnknownProperty, request.messageClass, request.messageType,
                                        "unknown property " + Hex(id)));
}

} // namespace

// ------------------------------------------------------------- value types

std::size_t ValueTypeSize(std::uint8_t type)
{
    // Returns 0 both for unknown types and for the variable types 0 and 20.
    if (type == 23)
        return kType23Size;
    for (const TypeSize& row : kTypeSizes)
    {
        if (row.type == type)
            return row.size;
    }
    return 0;
}

bool IsKnownValueType(std::uint8_t type)
{
    // Types 0 and 20 count as known although ValueTypeSize reports no size for them.
    return type == 0 || type == 20 || ValueTypeSize(type) != 0;
}

SimValue SimValue::Words(std::uint8_t type, std::vector<std::uint32_t> words, std::string text)
{
    // Each word's bytes come from Number and are concatenated in the order given.
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t word : words)
    {
        const auto number = Number(word);
        bytes.insert(bytes.end(), number.bytes.begin(), number.bytes.end());
    }
    return Raw(type, std::move(bytes), std::move(text));
}

SimValue SimValue::Text(std::uint8_t type, std::string_view value)
{
    std::vector<std::uint8_t> bytes(value.begin(), value.end());
    // For fixed-size types the text is zero-padded or cut to the field. Example: type 21 (32
    // bytes) turns "SIM0000001" into its 10 bytes plus 22 zeros. Variable types keep the text's
    // own length.
    if (const std::size_t field = ValueTypeSize(type); field != 0)
        bytes.resize(field, 0);
    return Raw(type, std::move(bytes));
}

SimValue SimValue::Raw(std::uint8_t type, std::vector<std::uint8_t> bytes, std::string text)
{
    SimValue value;
    value.type = type;
    value.bytes = std::move(bytes);
    value.text = std::move(text);
    return value;
}

// ------------------------------------------------------------- replies

std::vector<MalformedReply> AllMalformedReplies()
{
    // The thirteen kinds that MalformedReplyName and BuildMalformedReply handle, in the same
    // order.
    return {MalformedReply::ListCountWraps,           MalformedReply::AttributeSizeBelow8,
            MalformedReply::AttributeSizeOverrun,     MalformedReply::AttributeValueSizeInvalid,
            MalformedReply::AttributeTextSizeOverrun, MalformedReply::AttributesOverrunMessage,
            MalformedReply::TextOffsetTooSmall,       MalformedReply::TextOffsetTooLarge,
            MalformedReply::StateValueSizeInvalid,    MalformedReply::StateTextSizeOverrun,
            MalformedReply::CommonErrorTextOverrun,   MalformedReply::HeaderSizeTooSmall,
            MalformedReply::MessageSizeBelowHeader};
}

const char* MalformedReplyName(MalformedReply kind)
{
    switch (kind)
    {
    case MalformedReply::ListCountWraps:
        return "ListCountWraps";
    case MalformedReply::AttributeSizeBelow8:
        return "AttributeSizeBelow8";
    case MalformedReply::AttributeSizeOverrun:
        return "AttributeSizeOverrun";
    case MalformedReply::AttributeValueSizeInvalid:
        return "AttributeValueSizeInvalid";
    case MalformedReply::AttributeTextSizeOverrun:
        return "AttributeTextSizeOverrun";
    case MalformedReply::AttributesOverrunMessage:
        return "AttributesOverrunMessage";
    case MalformedReply::TextOffsetTooSmall:
        return "TextOffsetTooSmall";
    case MalformedReply::TextOffsetTooLarge:
        return "TextOffsetTooLarge";
    case MalformedReply::StateValueSizeInvalid:
        return "StateValueSizeInvalid";
    case MalformedReply::StateTextSizeOverrun:
        return "StateTextSizeOverrun";
    case MalformedReply::CommonErrorTextOverrun:
        return "CommonErrorTextOverrun";
    case MalformedReply::HeaderSizeTooSmall:
        return "HeaderSizeTooSmall";
    case MalformedReply::MessageSizeBelowHeader:
        return "MessageSizeBelowHeader";
    }
    // Reached only for values outside the named enumerators.
    return "Unknown";
}

std::vector<std::uint8_t> BuildPropertyListReply(std::span<const std::uint32_t> ids)
{
    // A count word is followed by each id, so n ids take 4n bytes after the list header.
    auto message = StartMessage(kClassDeviceControl, kDcPropListReply, kDcPropListHeaderSize,
                                kDcPropListHeaderSize + 4 * ids.size());
    ByteWriter writer(message);
    writer.Seek(kMessageHeaderSize);
    writer.U32(static_cast<std::uint32_t>(ids.size()));
    for (const std::uint32_t id : ids)
        writer.U32(id);
    return message;
}

std::vector<std::uint8_t> BuildPropertyDescriptorReply(const SimProperty& property)
{
    const SimPropertyDescriptor& descriptor = property.descriptor;
    const std::vector<Attribute> attributes = AttributesOf(descriptor);
    // The size is built in three steps: the fixed header, the attributes, then the five texts,
    // whose offsets count from the start of the message.
    std::size_t size = kDcPropDescHeaderSize;
    for (const Attribute& attribute : attributes)
        size += AttributeSize(attribute);
    const std::string* const texts[] = {&descriptor.name, &descriptor.secondText, &descriptor.group,
                                        &descriptor.unit, &descriptor.description};
    // Texts begin where the attributes end. Example: if the attributes end at byte 100 and the
    // name is "ISO", the name's reference is length 3 at offset 100, and the group's offset is
    // 103.
    const std::size_t textsStart = size;
    for (const std::string* text : texts)
        size += text->size();

    auto message = StartMessage(kClassDeviceControl, kDcPropDescReply, kDcPropDescHeaderSize, size);
    ByteWriter writer(message);
    WriteDescriptorFixedPart(writer, property, static_cast<std::uint16_t>(attributes.size()));
    std::size_t offset = textsStart;
    for (const std::string* text : texts)
    {
        writer.U16(static_cast<std::uint16_t>(text->size()));
        // An empty text gets offset 0 instead of its position.
        writer.U16(text->empty() ? 0 : static_cast<std::uint16_t>(offset));
        offset += text->size();
    }
    // The attributes follow the references without a Seek, so the fixed part and the five
    // four-byte references must end exactly at kDcPropDescHeaderSize for textsStart to match.
    for (const Attribute& attribute : attributes)
        WriteAttribute(writer, attribute);
    for (const std::string* text : texts)
        writer.Bytes(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    return message;
}

std::vector<std::uint8_t> BuildPropertyStateReply(const SimProperty& property)
{
    const SimValue& value = property.value;
    const std::size_t textSize = std::min<std::size_t>(value.text.size(), 255);
    // The size covers the value bytes, the text capped at 255, and four bytes for extra, matching
    // what is written below.
    const std::size_t size = kDcPropStateHeaderSize + value.bytes.size() + textSize + (value.extra ? 4 : 0);
    auto message = StartMessage(kClassDeviceControl, kDcPropStateReply, kDcPropStateHeaderSize, size);
    ByteWriter writer(message);
    WriteStateFixedPart(writer, property.id, property.stateFlags, value.bytes.size(), property.valueType,
                        textSize);
    writer.Bytes(value.bytes);
    writer.Bytes(std::span(reinterpret_cast<const std::uint8_t*>(value.text.data()), textSize));
    if (value.extra)
        writer.U32(*value.extra);
    return message;
}

// Each case builds a reply that breaks one size, count or offset rule of the message format.
std::vector<std::uint8_t> BuildMalformedReply(MalformedReply kind, const SimProperty& property)
{
    // A descriptor with one u32 attribute of `attributeSize`, `valueSize` and
    // `textSize`, carrying `present` bytes of attribute, and the name at
    // (`nameOffset`, `nameLength`).
    const auto descriptor = [&](std::uint16_t attributeCount, std::uint16_t attributeSize,
                                std::uint16_t valueSize, std::uint8_t textSize, std::size_t present,
                                std::uint16_t nameOffset, std::uint16_t nameLength, std::size_t trailing)
    {
        // The message length is the descriptor header plus present attribute bytes plus trailing
        // bytes. Only the attribute's header fields are written, with kind 1 and type 6, which the
        // table sizes at four bytes, and no value data.
        auto message = StartMessage(kClassDeviceControl, kDcPropDescReply, kDcPropDescHeaderSize,
                                    kDcPropDescHeaderSize + present + trailing);
        ByteWriter writer(message);
        WriteDescriptorFixedPart(writer, property, attributeCount);
        writer.U16(nameLength);
        writer.U16(nameOffset);
        // Only the name reference is written; the seek skips the other four references to where
        // the first attribute starts.
        writer.Seek(kDcPropDescHeaderSize);
        writer.U16(attributeSize);
        writer.U8(1);
        writer.U8(0);
        writer.U16(valueSize);
        writer.U8(6);
        writer.U8(textSize);
        return message;
    };
    const auto state = [&](std::uint16_t valueSize, std::uint8_t textSize, std::size_t present)
    {
        // A state of type 6 with flags 0, whose declared value and text sizes are set apart from
        // the bytes actually present.
        auto message = StartMessage(kClassDeviceControl, kDcPropStateReply, kDcPropStateHeaderSize,
                                    kDcPropStateHeaderSize + present);
        ByteWriter writer(message);
        WriteStateFixedPart(writer, property.id, 0, valueSize, 6, textSize);
        return message;
    };
    switch (kind)
    {
    case MalformedReply::ListCountWraps:
    {
        auto message = StartMessage(kClassDeviceControl, kDcPropListReply, kDcPropListHeaderSize,
                                    kDcPropListHeaderSize + 4);
        ByteWriter writer(message);
        writer.Seek(kMessageHeaderSize);
        // 0x40000001 four-byte ids make 0x100000004 bytes, which wraps to 4 in 32 bits: exactly
        // the one id that follows.
        writer.U32(0x40000001u);
        writer.U32(property.id);
        return message;
    }
    case MalformedReply::AttributeSizeBelow8:
        // The attribute claims 4 bytes, fewer than the eight bytes of fields written for it.
        return descriptor(1, 4, 0, 0, 8, 0, 0, 0);
    case MalformedReply::AttributeSizeOverrun:
        // The attribute claims 4096 bytes in a 12-byte space.
        return descriptor(1, 4096, 4, 0, 12, 0, 0, 0);
    case MalformedReply::AttributeValueSizeInvalid:
        // Value size 2 for type 6, whose table size is 4.
        return descriptor(1, 10, 2, 0, 10, 0, 0, 0);
    case MalformedReply::AttributeTextSizeOverrun:
        // A 200-byte text declared inside a 14-byte attribute.
        return descriptor(1, 14, 4, 200, 14, 0, 0, 0);
    case MalformedReply::AttributesOverrunMessage:
        // Three attributes are counted but only one 12-byte attribute is present.
        return descriptor(3, 12, 4, 0, 12, 0, 0, 0);
    case MalformedReply::TextOffsetTooSmall:
        // The name reference is offset 20, length 4, and four trailing bytes follow the attribute.
        return descriptor(1, 12, 4, 0, 12, 20, 4, 4);
    case MalformedReply::TextOffsetTooLarge:
        // The name reference is offset 990, length 10, in a message of the descriptor header plus
        // only 16 bytes.
        return descriptor(1, 12, 4, 0, 12, 990, 10, 4);
    case MalformedReply::StateValueSizeInvalid:
        // Eight value bytes are declared, but only four follow.
        return state(8, 0, 4);
    case MalformedReply::StateTextSizeOverrun:
        // Four value bytes and 50 text bytes are declared, but only six bytes follow.
        return state(4, 50, 6);
    case MalformedReply::CommonErrorTextOverrun:
    {
        auto message =
            BuildCommonError(kErrorIdUnknownProperty, kClassDeviceControl, kDcGetPropDesc, "short");
        ByteWriter writer(message);
        // The 16-bit field at byte 24 is overwritten with 100, while the text given was the five
        // bytes "short".
        writer.Seek(24);
        writer.U16(100);
        return message;
    }
    case MalformedReply::HeaderSizeTooSmall:
    {
        // A declared header size of 15, in a message only kMessageHeaderSize long.
        auto message = StartMessage(kClassDeviceControl, kDcPropStateReply, 15, kMessageHeaderSize);
        return message;
    }
    case MalformedReply::MessageSizeBelowHeader:
        // The message size covers only the common header, which is below the declared state header
        // size.
        return StartMessage(kClassDeviceControl, kDcPropStateReply, kDcPropStateHeaderSize,
                            kMessageHeaderSize);
    }
    // Reached only for values outside the named enumerators.
    return {};
}

std::size_t DeviceControlStats::CountHandled(std::uint8_t type, std::optional<std::uint32_t> id) const
{
    // Without an id, every request of the type counts; list and command requests are recorded with
    // id 0.
    return static_cast<std::size_t>(std::count_if(
        handled.begin(), handled.end(),
        [&](const HandledRequest& request) { return request.type == type && (!id || request.id == *id); }));
}

// ------------------------------------------------------------- the model

DeviceControlModel::DeviceControlModel(std::vector<SimProperty> properties)
    : m_properties(std::move(properties))
{
}

DeviceControlModel::~DeviceControlModel() = default;

std::vector<SimProperty> DeviceControlModel::DefaultProperties()
{
    std::vector<SimProperty> properties;
    // Ids count up from 0x1001, so ISO gets 0x1001 and Aperture 0x1003. valueType comes from the
    // initial value, and finish runs after name, group and value are set, so it can override any
    // of them.
    std::uint32_t nextId = 0x1001;
    const auto add = [&](std::string name, std::string group, SimValue value,
                         const std::function<void(SimProperty&)>& finish = {})
    {
        SimProperty property;
        property.id = nextId++;
        property.valueType = value.type;
        property.descriptor.name = std::move(name);
        property.descriptor.group = std::move(group);
        property.value = std::move(value);
        if (finish)
            finish(property);
        properties.push_back(std::move(property));
    };

    add("ISO", "Exposure", SimValue::U32(200, "ISO 200"),
        [](SimProperty& p)
        {
            p.descriptor.flags = kPropSelectOnly;
            // ISO is select-only, so SetValueLocked refuses a value missing from this list, such
            // as 250.
            for (std::uint32_t iso : {100u, 200u, 400u, 800u, 1600u, 3200u})
                p.descriptor.valueList.push_back(SimValue::U32(iso, "ISO " + std::to_string(iso)));
            p.descriptor.defaultValue = SimValue::U32(100, "ISO 100");
            p.descriptor.description = "Sensitivity of the sensor";
        });
    add("Exposure compensation", "Exposure", SimValue::I32(0, "0.0"),
        [](SimProperty& p)
        {
            p.descriptor.unit = "mEV";
            // SetValueLocked applies these bounds when NumericValue gives a number for both the
            // bound and the new value.
            p.descriptor.minimum = SimValue::I32(-3000);
            p.descriptor.maximum = SimValue::I32(3000);
            p.descriptor.defaultValue = SimValue::I32(0);
            p.descriptor.kind5Word = 333;
        });
    add("Aperture", "Exposure", SimValue::F64(5.6),
        [](SimProperty& p)
        {
            p.descriptor.unit = "f/";
            p.descriptor.minimum = SimValue::F64(1.4);
            p.descriptor.maximum = SimValue::F64(22.0);
        });
    add("White balance", "Colour", SimValue::Raw(11, {0, 0, 0, 0}, "Auto"),
        [](SimProperty& p)
        {
            p.descriptor.flags = kPropSelectOnly;
            p.descriptor.valueList = {SimValue::Raw(11, {0, 0, 0, 0}, "Auto"),
                                      SimValue::Raw(11, {1, 0, 0, 0}, "Daylight"),
                                      SimValue::Raw(11, {2, 0, 0, 0}, "Cloudy")};
        });
    add("Mirror lock-up", "Drive", SimValue::Raw(12, {0}, "Off"));
    add("Fine tune", "Focus", SimValue::I8(0),
        [](SimProperty& p)
        {
            p.descriptor.minimum = SimValue::I8(-5);
            p.descriptor.maximum = SimValue::I8(5);
        });
    add("Flash compensation", "Flash", SimValue::I16(-300));
    add("Service counter", "Service", SimValue::U16(7),
        [](SimProperty& p)
        {
            // Disabled and read-only properties refuse sets and are skipped by restore.
            p.stateFlags = kPropDisabled;
            p.descriptor.userLevel = 20;
        });
    add("Clock offset", "Clock", SimValue::I64(-3600000));
    add("Shutter count", "Service", SimValue::U64(123456789ull),
        [](SimProperty& p)
        {
            p.stateFlags = kPropReadOnly;
            p.descriptor.userLevel = 11;
        });
    add("Gain", "Exposure", SimValue::F32(1.5f));
    add("Capture time", "Clock", SimValue::Raw(13, {0x10, 0x20, 0x30, 0x40}));
    add("Capture time (long)", "Clock", SimValue::Raw(14, {1, 2, 3, 4, 5, 6, 7, 8}));
    add("Comment", "Owner", SimValue::Text(20, "tethered"));
    add("Serial number", "Owner", SimValue::Text(21, "SIM0000001"),
        [](SimProperty& p) { p.stateFlags = kPropReadOnly; });
    add("Lens", "Owner", SimValue::Text(22, "TS 50mm"));
    // Type 23 pads this text to 256 bytes.
    add("Owner", "Owner", SimValue::Text(23, "Tavrin tests"),
        [](SimProperty& p) { p.descriptor.userLevel = 10; });
    add("Focus point", "Focus", SimValue::Words(30, {3000, 2000}));
    add("Image area", "Image", SimValue::Words(34, {6000, 4000}));
    add("Image area (float)", "Image", SimValue::Raw(36, std::vector<std::uint8_t>(8, 0)));
    add("Image area (double)", "Image", SimValue::Raw(37, std::vector<std::uint8_t>(16, 0)));
    add("Crop", "Image", SimValue::Words(38, {0, 0, 6000, 4000}));
    add("Colour balance", "Colour", SimValue::Raw(53, std::vector<std::uint8_t>(12, 0)));
    add("Colour balance (double)", "Colour", SimValue::Raw(54, std::vector<std::uint8_t>(24, 0)));
    add("Tint", "Colour", SimValue::Raw(58, std::vector<std::uint8_t>(16, 0)));
    add("Tint (double)", "Colour", SimValue::Raw(59, std::vector<std::uint8_t>(32, 0)));
    // -2 is stored as the two's-complement word 0xFFFFFFFE.
    add("Bracket", "Exposure", SimValue::Words(70, {static_cast<std::uint32_t>(-2), 2}));
    add("Focus range", "Focus", SimValue::Words(71, {500, 10000}));
    add("Zoom range", "Focus", SimValue::Raw(72, std::vector<std::uint8_t>(8, 0)));
    add("Zoom range (double)", "Focus", SimValue::Raw(73, std::vector<std::uint8_t>(16, 0)));
    return properties;
}

void DeviceControlModel::SetShutterReleaseHook(std::function<void()> hook)
{
    // Each setter takes m_mutex, so it can run while channels are serving requests.
    std::lock_guard lock(m_mutex);
    m_shutterHook = std::move(hook);
}

void DeviceControlModel::SetSilent(bool silent)
{
    std::lock_guard lock(m_mutex);
    m_silent = silent;
}

void DeviceControlModel::SetPushBeforeListReply(bool push)
{
    std::lock_guard lock(m_mutex);
    m_pushBeforeListReply = push;
}

void DeviceControlModel::SetIgnoredIds(std::set<std::uint32_t> ids)
{
    std::lock_guard lock(m_mutex);
    m_ignoredIds = std::move(ids);
}

void DeviceControlModel::SetInconsistentStates(std::set<std::uint32_t> ids)
{
    std::lock_guard lock(m_mutex);
    m_inconsistentIds = std::move(ids);
}

std::vector<std::uint8_t> DeviceControlModel::StateReplyLocked(const SimProperty& property) const
{
    // Ids listed by SetInconsistentStates get a value cut or zero-padded to four bytes, with text
    // and extra dropped. Example: the 8-byte clock offset goes out with 4 value bytes.
    if (!m_inconsistentIds.contains(property.id))
        return BuildPropertyStateReply(property);
    // The header keeps the property's type; the value is an i32 of 4 bytes.
    SimProperty wrong = property;
    wrong.value.bytes.resize(4);
    wrong.value.text.clear();
    wrong.value.extra.reset();
    return BuildPropertyStateReply(wrong);
}

std::vector<SimProperty> DeviceControlModel::Properties() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy taken under the lock, which later changes do not touch.
    return m_properties;
}

std::optional<SimProperty> DeviceControlModel::Find(std::uint32_t id) const
{
    std::lock_guard lock(m_mutex);
    for (const SimProperty& property : m_properties)
    {
        if (property.id == id)
            return property;
    }
    return std::nullopt;
}

void DeviceControlModel::AddProperty(SimProperty property)
{
    std::lock_guard lock(m_mutex);
    // An existing id is replaced in place, keeping its position; a new id goes at the end. In
    // either case the full id list is pushed to listeners.
    if (SimProperty* existing = FindLocked(property.id))
        *existing = std::move(property);
    else
        m_properties.push_back(std::move(property));
    PushLocked(BuildPropertyListReply(IdsLocked()));
}

bool DeviceControlModel::RemoveProperty(std::uint32_t id)
{
    std::lock_guard lock(m_mutex);
    // Every property with this id is removed; the result is false only when none matched.
    const auto removed = std::erase_if(m_properties, [&](const SimProperty& p) { return p.id == id; });
    if (removed == 0)
        return false;
    PushLocked(BuildPropertyListReply(IdsLocked()));
    return true;
}

void DeviceControlModel::Reorder(const std::vector<std::uint32_t>& ids)
{
    std::lock_guard lock(m_mutex);
    std::stable_sort(
        m_properties.begin(), m_properties.end(),
        [&](const SimProperty& a, const SimProperty& b)
        {
            // An id absent from the list ranks ids.size(), and the stable sort keeps such
            // properties in their old order after the listed ones. Example: {0x1003, 0x1001} puts
            // Aperture first, then ISO, then the rest as before.
            const auto rank = [&](std::uint32_t id)
            { return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin()); };
            return rank(a.id) < rank(b.id);
        });
    PushLocked(BuildPropertyListReply(IdsLocked()));
}

bool DeviceControlModel::ChangeValue(std::uint32_t id, SimValue value,
                                     std::optional<std::uint32_t> stateFlags)
{
    std::lock_guard lock(m_mutex);
    SimProperty* property = FindLocked(id);
    if (property == nullptr)
        return false;
    // Stores the value without the type, list or range checks a host's set goes through;
    // stateFlags keeps its old value when not given.
    property->value = std::move(value);
    if (stateFlags)
        property->stateFlags = *stateFlags;
    PushLocked(StateReplyLocked(*property));
    return true;
}

bool DeviceControlModel::ChangeStateFlags(std::uint32_t id, std::uint32_t stateFlags)
{
    std::lock_guard lock(m_mutex);
    SimProperty* property = FindLocked(id);
    if (property == nullptr)
        return false;
    property->stateFlags = stateFlags;
    PushLocked(StateReplyLocked(*property));
    return true;
}

bool DeviceControlModel::ChangeDescriptor(std::uint32_t id, SimPropertyDescriptor descriptor)
{
    std::lock_guard lock(m_mutex);
    SimProperty* property = FindLocked(id);
    if (property == nullptr)
        return false;
    property->descriptor = std::move(descriptor);
    PushLocked(BuildPropertyDescriptorReply(*property));
    return true;
}

std::size_t DeviceControlModel::PushMalformed(MalformedReply kind)
{
    std::lock_guard lock(m_mutex);
    // Built from the first property, or from a default property with id 1 when the model is empty.
    // Returns the number of listeners whose send succeeded.
    SimProperty sample;
    sample.id = 1;
    if (!m_properties.empty())
        sample = m_properties.front();
    std::size_t reached = 0;
    PushLocked(BuildMalformedReply(kind, sample), &reached);
    return reached;
}

std::size_t DeviceControlModel::PushRaw(std::span<const std::uint8_t> bytes)
{
    std::lock_guard lock(m_mutex);
    std::size_t reached = 0;
    PushLocked(bytes, &reached);
    return reached;
}

DeviceControlStats DeviceControlModel::Stats() const
{
    std::lock_guard lock(m_mutex);
    return m_stats;
}

void DeviceControlModel::ClearStats()
{
    std::lock_guard lock(m_mutex);
    m_stats = {};
}

bool DeviceControlModel::WaitUntil(const std::function<bool(const DeviceControlStats&)>& predicate,
                                   std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // The predicate runs under m_mutex on each wake, and RecordLocked and the end of HandleRequest
    // notify. The result is false if it still fails when the timeout passes.
    return m_changed.wait_for(lock, timeout, [&] { return predicate(m_stats); });
}

std::size_t DeviceControlModel::Listeners() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count_if(m_subscribers.begin(), m_subscribers.end(),
                                                  [](const Subscriber& s)
                                                  { return s.handler->EventsEnabled(); }));
}

void DeviceControlModel::Attach(DeviceControlHandler& handler, ChannelContext& context)
{
    std::lock_guard lock(m_mutex);
    // Handlers are held by raw pointer and removed through Detach on close or destruction. Attach
    // does not check for duplicates, and Detach removes every entry for the handler.
    m_subscribers.push_back({&handler, &context});
}

void DeviceControlModel::Detach(DeviceControlHandler& handler)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_subscribers, [&](const Subscriber& s) { return s.handler == &handler; });
}

SimProperty* DeviceControlModel::FindLocked(std::uint32_t id)
{
    for (SimProperty& property : m_properties)
    {
        if (property.id == id)
            return &property;
    }
    return nullptr;
}

std::vector<std::uint32_t> DeviceControlModel::IdsLocked() const
{
    std::vector<std::uint32_t> ids;
    for (const SimProperty& property : m_properties)
        ids.push_back(property.id);
    return ids;
}

void DeviceControlModel::PushLocked(std::span<const std::uint8_t> bytes, std::size_t* reached)
{
    // Sends in attach order while m_mutex is held, skipping handlers whose events are off; reached
    // counts only sends that succeeded.
    for (const Subscriber& subscriber : m_subscribers)
    {
        if (!subscriber.handler->EventsEnabled())
            continue;
        if (subscriber.context->Send(bytes) && reached != nullptr)
            ++*reached;
    }
}

void DeviceControlModel::PushState(std::uint32_t id)
{
    std::lock_guard lock(m_mutex);
    if (const SimProperty* property = FindLocked(id))
        PushLocked(StateReplyLocked(*property));
}

void DeviceControlModel::SetWorkTime(std::chrono::microseconds perMessage)
{
    std::lock_guard lock(m_mutex);
    m_workTime = perMessage;
}

void DeviceControlModel::SetPushStateOnSetArrival(bool push)
{
    std::lock_guard lock(m_mutex);
    m_pushStateOnSetArrival = push;
}

void DeviceControlModel::PushStateOnArrival(std::span<const std::uint8_t> setMessage)
{
    // The id is read before the lock is taken. Nothing is pushed when the option is off, the
    // message is too short for the id, or the id is unknown. OnMessage calls this on arrival, so
    // listeners see the old state before the set is worked through.
    ByteReader reader(setMessage);
    reader.Seek(kMessageHeaderSize);
    const std::uint32_t id = reader.U32();
    std::lock_guard lock(m_mutex);
    if (!m_pushStateOnSetArrival || !reader.Ok())
        return;
    if (const SimProperty* property = FindLocked(id))
        PushLocked(StateReplyLocked(*property));
}

std::chrono::microseconds DeviceControlModel::WorkTime() const
{
    std::lock_guard lock(m_mutex);
    return m_workTime;
}

void DeviceControlModel::RecordUnanswered(std::size_t unanswered)
{
    std::lock_guard lock(m_mutex);
    // Keeps the highest count seen.
    m_stats.maxUnanswered = std::max(m_stats.maxUnanswered, unanswered);
}

void DeviceControlModel::RecordLocked(std::uint8_t type, std::uint32_t id)
{
    // Callers hold m_mutex; the notify wakes WaitUntil.
    m_stats.handled.push_back({type, id});
    m_changed.notify_all();
}

void DeviceControlModel::RestoreLocked(SimProperty& property)
{
    // Without a default, or for a read-only or disabled property, the value stays and is still
    // reported by the caller.
    if (property.descriptor.defaultValue && (property.stateFlags & (kPropReadOnly | kPropDisabled)) == 0)
        property.value = *property.descriptor.defaultValue;
}

bool DeviceControlModel::SetValueLocked(ChannelContext& context, const MessageHeader& header,
                                        std::span<const std::uint8_t> message)
{
    // Checks run in order: the message shape, then an unknown id (answered with a common error),
    // then type and size (reported as violations), then flags, list and range (refused with no
    // reply). Only an accepted value is stored and answered, with a state reply to this channel
    // alone; other listeners get no push.
    ByteReader reader(message);
    reader.Seek(kMessageHeaderSize);
    const std::uint32_t id = reader.U32();
    const std::uint16_t valueSize = reader.U16();
    const std::uint8_t valueType = reader.U8();
    const std::uint8_t reserved = reader.U8();
    // Example: valueSize 4 requires messageSize 28.
    if (header.headerSize != 24 || header.messageSize != 24u + valueSize || reserved != 0 || !reader.Ok())
    {
        context.ReportViolation(ViolationKind::BadMessage,
                                "SetPropValue has messageHeaderSize " + std::to_string(header.headerSize) +
                                    ", messageSize " + std::to_string(header.messageSize) + ", valueSize " +
                                    std::to_string(valueSize) + " and byte 23 = " + std::to_string(reserved));
        return false;
    }
    SimProperty* property = FindLocked(id);
    if (property == nullptr)
    {
        SendCommonErrorTo(context, header, id);
        return false;
    }
    SimValue value;
    value.type = valueType;
    const auto bytes = reader.Bytes(valueSize);
    value.bytes.assign(bytes.begin(), bytes.end());

    // A host must check type and size itself before it asks.
    const std::size_t typeSize = ValueTypeSize(valueType);
    // Variable types, whose size is 0, accept any length as long as the type matches.
    if (valueType != property->valueType || (typeSize != 0 && valueSize != typeSize))
    {
        context.ReportViolation(ViolationKind::BadMessage,
                                "SetPropValue for property " + Hex(id) + " of type " +
                                    std::to_string(property->valueType) + " carries type " +
                                    std::to_string(valueType) + " with " + std::to_string(valueSize) +
                                    " bytes");
        return false;
    }
    // Read-only and disabled properties refuse silently, with no reply.
    if ((property->stateFlags & (kPropReadOnly | kPropDisabled)) != 0)
        return false;
    const SimPropertyDescriptor& descriptor = property->descriptor;
    // An empty list does not restrict a select-only property; values match on type and bytes,
    // never on text.
    if ((descriptor.flags & kPropSelectOnly) != 0 && !descriptor.valueList.empty() &&
        std::none_of(descriptor.valueList.begin(), descriptor.valueList.end(),
                     [&](const SimValue& item)
                     { return item.type == value.type && item.bytes == value.bytes; }))
        return false;
    // Bounds apply only when the new value and the bound both have a number; types without an
    // order pass unchecked.
    const auto number = NumericValue(value);
    if (number && descriptor.minimum)
    {
        if (const auto minimum = NumericValue(*descriptor.minimum); minimum && *number < *minimum)
            return false;
    }
    if (number && descriptor.maximum)
    {
        if (const auto maximum = NumericValue(*descriptor.maximum); maximum && *number > *maximum)
            return false;
    }
    // The display text of a listed value goes with it.
    for (const SimValue& item : descriptor.valueList)
    {
        // With several matches the last one's text wins; an unlisted value is stored with empty
        // text.
        if (item.type == value.type && item.bytes == value.bytes)
            value.text = item.text;
    }
    property->value = std::move(value);
    SendReply(context, StateReplyLocked(*property));
    return true;
}

// Returns false only for message types it does not handle, and does not record those. Every
// handled type is recorded, even when the model is silent or the id is ignored. eventsEnabled
// matters only for the push before a list reply.
bool DeviceControlModel::HandleRequest(ChannelContext& context, const MessageHeader& header,
                                       std::span<const std::uint8_t> message, bool eventsEnabled)
{
    // A shutter release's hook runs once the model's lock is given back.
    std::function<void()> shutterHook;
    // Declared before the lock_guard, so it is destroyed after the lock is released, and the hook
    // can call back into the model without deadlocking.
    struct RunAfterUnlock
    {
        std::function<void()>& hook;
        ~RunAfterUnlock()
        {
            if (!hook)
                return;
            try
            {
                hook();
            }
            catch (...)
            {
                // A test's hook that throws must not take the camera down.
            }
        }
    } runAfterUnlock{shutterHook};
    std::lock_guard lock(m_mutex);
    ByteReader reader(message);
    reader.Seek(kMessageHeaderSize);
    // A wrong size is reported as a violation, but the request is still handled, since the result
    // is not used.
    const auto expect = [&](std::size_t size, const char* name)
    {
        if (header.headerSize == size && header.messageSize == size)
            return true;
        context.ReportViolation(ViolationKind::BadMessage, std::string(name) + " has messageHeaderSize " +
                                                               std::to_string(header.headerSize) +
                                                               " and messageSize " +
                                                               std::to_string(header.messageSize) +
                                                               ", expected " + std::to_string(size));
        return false;
    };
    const auto sendState = [&](const SimProperty& property)
    { SendReply(context, StateReplyLocked(property)); };

    // GetPropList and ExecuteCmd keep id 0, so an ignored set holding 0 also silences them.
    std::uint32_t id = 0;
    switch (header.messageType)
    {
    case kDcGetPropList:
        expect(16, "GetPropList");
        break;
    case kDcGetPropDesc:
    case kDcGetPropState:
    case kDcRestorePropValue:
    case kDcRefreshProp:
        expect(20, "property request");
        id = reader.U32();
        break;
    case kDcSetPropValue:
        // SetValueLocked checks the sizes of a set itself.
        id = reader.U32();
        break;
    case kDcExecuteCmd:
        expect(28, "ExecuteCmd");
        break;
    default:
        return false;
    }
    RecordLocked(header.messageType, id);
    // Silent or ignored requests get no answer, but they are already counted above.
    if (m_silent || m_ignoredIds.contains(id))
        return true;

    switch (header.messageType)
    {
    case kDcGetPropList:
        // With the option on and events enabled here, each non-ignored property's descriptor and
        // state arrive before the list that names them.
        if (m_pushBeforeListReply && eventsEnabled)
        {
            for (const SimProperty& property : m_properties)
            {
                if (m_ignoredIds.contains(property.id))
                    continue;
                SendReply(context, BuildPropertyDescriptorReply(property));
                sendState(property);
            }
        }
        SendReply(context, BuildPropertyListReply(IdsLocked()));
        break;
    case kDcGetPropDesc:
    case kDcGetPropState:
        if (const SimProperty* property = FindLocked(id))
        {
            if (header.messageType == kDcGetPropDesc)
                SendReply(context, BuildPropertyDescriptorReply(*property));
            else
                sendState(*property);
        }
        else
        {
            SendCommonErrorTo(context, header, id);
        }
        break;
    case kDcSetPropValue:
        if (SetValueLocked(context, header, message))
            ++m_stats.setsApplied;
        else
            ++m_stats.setsRefused;
        break;
    case kDcRestorePropValue:
    case kDcRefreshProp:
    {
        const bool restore = header.messageType == kDcRestorePropValue;
        ++(restore ? m_stats.restores : m_stats.refreshes);
        // kAllProperties covers every property, ignored ones included, each followed by its state.
        if (id == kAllProperties)
        {
            for (SimProperty& property : m_properties)
            {
                if (restore)
                    RestoreLocked(property);
                sendState(property);
            }
        }
        else if (SimProperty* property = FindLocked(id))
        {
            if (restore)
                RestoreLocked(*property);
            sendState(*property);
        }
        else
        {
            SendCommonErrorTo(context, header, id);
        }
        break;
    }
    case kDcExecuteCmd:
    {
        ExecutedCommand command;
        command.command = reader.U32();
        command.subCommand = reader.U32();
        command.parameter = reader.U32();
        m_stats.commands.push_back(command);
        // Only command 1 counts as a shutter release; its hook is copied here and runs once the
        // lock is released.
        if (command.command == 1)
        {
            ++m_stats.shutterReleases;
            shutterHook = m_shutterHook;
        }
        break;
    }
    default:
        break;
    }
    // Wakes WaitUntil for stats changed after RecordLocked's own notify.
    m_changed.notify_all();
    return true;
}

// ------------------------------------------------------------- the handler

DeviceControlHandler::DeviceControlHandler(std::shared_ptr<DeviceControlModel> model)
    : m_model(std::move(model))
{
}

DeviceControlHandler::~DeviceControlHandler()
{
    // Stopping the worker first ensures it no longer uses the context or the model when the
    // handler leaves the subscribers.
    StopWorker();
    if (m_attached)
        m_model->Detach(*this);
}

void DeviceControlHandler::OnOpen(ChannelContext& context)
{
    MessageChannelHandler::OnOpen(context);
    m_model->Attach(*this, context);
    m_attached = true;
    // The work time is read once per open, so a later change affects only channels opened
    // afterwards.
    m_workTime = m_model->WorkTime();
    // The worker keeps a reference to context, and StopWorker joins it in OnClose and the
    // destructor.
    if (m_workTime.count() > 0)
        m_worker = std::thread(
            [this, &context]
            {
                NameSimThread("sim 2.0 work");
                WorkThread(context);
            });
}

void DeviceControlHandler::StopWorker()
{
    {
        std::lock_guard lock(m_workMutex);
        // Setting the flag wakes both the worker and any OnMessage blocked on a full buffer;
        // queued requests are dropped without an answer.
        m_workStop = true;
        // What the camera had not worked through dies with the channel.
        m_work.clear();
    }
    m_workChanged.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

namespace
{

// The requests the camera works through: every device-control request.
bool IsCountedRequest(std::uint8_t type)
{
    // The same seven types HandleRequest handles; any other type is queued but not counted.
    return type == kDcGetPropList || type == kDcGetPropDesc || type == kDcGetPropState ||
           type == kDcSetPropValue || type == kDcRestorePropValue || type == kDcRefreshProp ||
           type == kDcExecuteCmd;
}

} // namespace

void DeviceControlHandler::WorkThread(ChannelContext& context)
{
    for (;;)
    {
        // Requests are taken one at a time, in arrival order.
        Work work;
        {
            std::unique_lock lock(m_workMutex);
            m_workChanged.wait(lock, [&] { return m_workStop || !m_work.empty(); });
            if (m_workStop)
                return;
            work = std::move(m_work.front());
            m_work.pop_front();
        }
        // The work itself; then the answer goes out, and the request no
        // longer counts (before, so that the host cannot have seen it first).
        std::this_thread::sleep_for(m_workTime);
        {
            std::lock_guard lock(m_workMutex);
            if (IsCountedRequest(work.header.messageType) && m_unanswered > 0)
                --m_unanswered;
        }
        // Also wakes an OnMessage waiting for room, which the pop above made.
        m_workChanged.notify_all();
        // A type the model does not handle gets a common error for an unknown message.
        if (!m_model->HandleRequest(context, work.header, work.message, EventsEnabled()))
            SendCommonError(context, kErrorIdUnknownMessage, work.header, "unknown message");
    }
}

void DeviceControlHandler::OnClose(ChannelContext& context)
{
    StopWorker();
    if (m_attached)
        m_model->Detach(*this);
    m_attached = false;
    MessageChannelHandler::OnClose(context);
}

ChannelHandlerFactory DeviceControlHandler::Factory(std::shared_ptr<DeviceControlModel> model)
{
    // Each channel gets its own handler, and all of them share one model; the channel id is
    // unused.
    return [model](ChannelId) { return std::make_unique<DeviceControlHandler>(model); };
}

bool DeviceControlHandler::OnMessage(ChannelContext& context, const MessageHeader& header,
                                     std::span<const std::uint8_t> message)
{
    // Other message classes are declined with false.
    if (header.messageClass != kClassDeviceControl)
        return false;
    // With no work time, the request is handled on the calling thread before OnMessage returns.
    if (m_workTime.count() == 0)
        return m_model->HandleRequest(context, header, message, EventsEnabled());
    std::size_t unanswered = 0;
    {
        std::unique_lock lock(m_workMutex);
        // A full buffer: the camera reads nothing more until it has room.
        m_workChanged.wait(lock,
                           [&] { return m_workStop || m_work.size() < DeviceControlModel::kWorkBufferMessages; });
        // After a stop, the message is accepted and dropped.
        if (m_workStop)
            return true;
        m_work.push_back({header, std::vector<std::uint8_t>(message.begin(), message.end())});
        if (IsCountedRequest(header.messageType))
            ++m_unanswered;
        // Example: three state requests arriving while the first still sleeps leave m_unanswered
        // at 3, because the count drops only after each sleep.
        unanswered = m_unanswered;
    }
    m_workChanged.notify_all();
    // Recorded outside m_workMutex, because the model takes its own lock.
    m_model->RecordUnanswered(unanswered);
    if (header.messageType == kDcSetPropValue)
        m_model->PushStateOnArrival(message);
    return true;
}

} // namespace Q7::Sim
