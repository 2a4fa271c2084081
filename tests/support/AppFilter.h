#pragma once
// An application's own notification filter, for the tests and benchmarks of
// the application's code that the library runs: a prototype the library
// built, whose comparison is the application's function.

#include <TavrinCpp/NotificationEvent.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace TestSupport
{

/// An application's own notification filter: a prototype the library built,
/// whose comparison is the application's function. It may hold an object of
/// the application's that goes with it, released when the library lets go of
/// the filter. Written against the installed headers alone (the package's
/// callbacks program uses it too).
class AppFilter final : public Q7::Tavrin::INotificationEvent
{
public:
    using Equals = std::function<bool(const INotificationEvent& prototype, const INotificationEvent& event)>;

    AppFilter(std::shared_ptr<const INotificationEvent> prototype, Equals equals, std::shared_ptr<void> held = {})
        : m_prototype(std::move(prototype)), m_equals(std::move(equals)), m_held(std::move(held))
    {
    }

    bool operator==(const INotificationEvent& other) const override { return m_equals(*m_prototype, other); }
    bool operator!=(const INotificationEvent& other) const override { return !(*this == other); }
    const Q7::Tavrin::BaseEventType& Type() const override { return m_prototype->Type(); }
    bool HasText() const override { return m_prototype->HasText(); }
    std::uint32_t SubjectId() const override { return m_prototype->SubjectId(); }
    bool HasCamera() const override { return m_prototype->HasCamera(); }
    std::int32_t CameraId() const override { return m_prototype->CameraId(); }
    std::uint32_t Id() const override { return m_prototype->Id(); }
    bool IsCameraEvent() const override { return m_prototype->IsCameraEvent(); }
    bool IsSdkEvent() const override { return m_prototype->IsSdkEvent(); }
    bool IsPropertyEvent() const override { return m_prototype->IsPropertyEvent(); }
    bool IsTransferEvent() const override { return m_prototype->IsTransferEvent(); }
    bool IsImageBufferEvent() const override { return m_prototype->IsImageBufferEvent(); }
    std::shared_ptr<const Q7::Tavrin::IImageFileBasicInfo> BasicInfo() const override
    {
        return m_prototype->BasicInfo();
    }
    std::shared_ptr<const Q7::Tavrin::IPreview> Preview() const override { return m_prototype->Preview(); }
    std::shared_ptr<const Q7::Tavrin::ITile> Tile() const override { return m_prototype->Tile(); }
    std::shared_ptr<const Q7::Tavrin::ILiveView> LiveView() const override { return m_prototype->LiveView(); }
    std::shared_ptr<const Q7::Tavrin::IFullImage> FullImage() const override
    {
        return m_prototype->FullImage();
    }
    std::shared_ptr<const Q7::Tavrin::IStoredImageHandle> StoredImage() const override
    {
        return m_prototype->StoredImage();
    }
    const Q7::Tavrin::CameraInfo& GetCameraInfo() const override { return m_prototype->GetCameraInfo(); }
    std::uint8_t TransferProgress() const override { return m_prototype->TransferProgress(); }
    std::string Text() const override { return m_prototype->Text(); }
    std::string Description() const override { return m_prototype->Description(); }
    std::uint32_t Value() const override { return m_prototype->Value(); }

private:
    std::shared_ptr<const INotificationEvent> m_prototype;
    Equals m_equals;
    std::shared_ptr<void> m_held;
};

} // namespace TestSupport
