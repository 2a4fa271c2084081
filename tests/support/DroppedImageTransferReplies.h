#pragma once
// The image-transfer receive machine's answers, dropped: for programs that
// feed the machine from memory (fuzz targets, benchmarks) and look at what it
// keeps, not at what it sends.

#include "Agents/ImageTransfer/KPXImageTransferMachine.h"

namespace TestSupport
{

/// Drops every answer; both sub-channels read at `version`.
class DroppedImageTransferReplies final : public Q7::KPX::ImageTransferReplies
{
public:
    explicit DroppedImageTransferReplies(Q7::KPX::ProtocolVersion version = {1, 0}) : m_version(version) {}

    void ReportTransferError(const Q7::Universal::UniversalError&) override {}
    void SendDataBeginAck(std::uint32_t) override {}
    void SendDataEndAck(std::uint32_t) override {}
    void SendDataAbort(std::uint32_t) override {}
    void SendDataError(std::uint32_t, std::uint32_t, const Q7::KPX::CommonMessageHeader&) override {}
    void SendCommonError(std::uint32_t, const Q7::KPX::CommonMessageHeader&) override {}
    Q7::KPX::ProtocolVersion GetFirstVersion() const override { return m_version; }
    Q7::KPX::ProtocolVersion GetSecondVersion() const override { return m_version; }

private:
    const Q7::KPX::ProtocolVersion m_version;
};

} // namespace TestSupport
