// The camera bridge's properties: reads from the camera's property cache,
// writes through its device-control agent, the values converted by
// KpxLibTypeConverter, properties above the user's level hidden unless the
// camera is in expert mode, and the SDK-side switch of that mode.

#include "KpxLibTransport.h"

#include "KpxLibTypeConverter.h"
#include "LastError.h"
#include "SdkLog.h"
#include "SingleLockGuard.h"

#include <utility>

namespace Q7::TavrinC
{

using namespace Q7::Tavrin;
using Q7::Universal::ModuleError;
using Q7::Universal::UniversalError;

namespace
{

// Levels every user sees; the others only in expert mode.
bool IsOpenLevel(std::uint32_t level)
{
    // Any level other than these three is hidden unless the camera's entry has expert mode set;
    // IsPropertyAccessible makes that check.
    return level == 0 || level == 10 || level == 11;
}

// A call on a camera that closed (or lost its link) while the call ran.
ErrorCode GoneError(const char* source)
{
    // Records CameraNotOpen for this thread through SetLastErrorInfo and returns it, so a caller
    // can return the result directly.
    return SetLastErrorInfo(CameraNotOpen, "The camera is not open", source);
}

} // namespace

bool KpxLibTransport::IsPropertyAccessible(int cameraId, const Property& record)
{
    // Open levels are answered without taking the camera lock. Only a restricted level needs the
    // entry's expertMode, and an id no longer in m_cameras counts as not accessible, so a closed
    // camera shows only its open-level properties.
    if (IsOpenLevel(record.descriptor.userLevel))
    {
        return true;
    }
    SingleLockGuard lock(m_cameraLock);
    const auto found = m_cameras.find(cameraId);
    return found != m_cameras.end() && found->second.expertMode;
}

ErrorCode KpxLibTransport::GetKpxProperty(int cameraId, std::uint32_t propertyId, Property& record)
{
    static constexpr const char* kSource = "KpxLibTransport::GetKpxProperty";
    // Filled by GetCamera. It keeps the camera alive for this call even if its entry is erased
    // meanwhile.
    std::shared_ptr<Camera> camera;
    if (const ErrorCode found = GetCamera(cameraId, camera); found != Success)
    {
        return found;
    }
    try
    {
        // A camera that closes or loses its link meanwhile empties its cache:
        // that is the camera going, not the property.
        if (!camera->GetProperty(propertyId, record))
        {
            // A cache miss reports PropertyNotOnCamera, while a hidden property below reports
            // PropertyNotFound. Both are handed to FailOrGone with the camera rather than recorded
            // directly.
            return FailOrGone(cameraId, *camera, PropertyNotOnCamera,
                              "Could not find property with provided id", kSource);
        }
        if (!IsPropertyAccessible(cameraId, record))
        {
            return FailOrGone(cameraId, *camera, PropertyNotFound, "Could not find property with provided id",
                              kSource);
        }
        return Success;
    }
    catch (const ModuleError& error)
    {
        // An exception is first weighed with IsGone, so a failure caused by the camera closing
        // mid-call reports CameraNotOpen instead of the library's error.
        return IsGone(cameraId, *camera) ? GoneError(kSource)
                                         : HandleModuleError(error, "Error while getting Property");
    }
    catch (const UniversalError& error)
    {
        return IsGone(cameraId, *camera)
                   ? GoneError(kSource)
                   : HandleUniversalError(error, "Internal error while getting Property");
    }
}

ErrorCode KpxLibTransport::GetPropertyValue(int cameraId, std::uint32_t propertyId,
                                            Q7::Tavrin::PropertyValue& value)
{
    // The expert-mode switch lives on the SDK side, so it never reaches the camera's cache or the
    // level check.
    if (propertyId == kExpertModeProperty)
    {
        return GetSdkCameraProperty(cameraId, propertyId, value);
    }
    Property record;
    if (const ErrorCode found = GetKpxProperty(cameraId, propertyId, record); found != Success)
    {
        return found;
    }
    // A fresh value: nothing of what value held before (another type's member,
    // an earlier display text) survives into this one.
    Q7::Tavrin::PropertyValue converted;
    try
    {
        // The result goes into converted, and value is assigned only after success, so on any
        // failure the caller's value is left exactly as it was.
        const ErrorCode result = KpxLibTypeConverter::FromKpxValue(record.state.value, converted, false);
        if (result != Success)
        {
            return result;
        }
    }
    catch (const ModuleError& error)
    {
        return HandleModuleError(error, "Error while getting Property");
    }
    value = std::move(converted);
    return Success;
}

ErrorCode KpxLibTransport::GetSdkCameraProperty(int cameraId, std::uint32_t propertyId,
                                                Q7::Tavrin::PropertyValue& value)
{
    static constexpr const char* kSource = "KpxLibTransport::GetSdkCameraProperty";
    // This is the only SDK-side property; any other id reports PropertyNotFound before the camera
    // is even checked.
    if (propertyId != kExpertModeProperty)
    {
        return SetLastErrorInfo(PropertyNotFound, "Property Id not found", kSource);
    }
    if (!IsCameraOpen(cameraId))
    {
        // As its write: a switch of a camera that is not open does not exist.
        return SetLastErrorInfo(CameraNotOpen, "The camera is not open", kSource);
    }
    // The value handed back is a default PropertyValue with only its type set to UInt32.
    Q7::Tavrin::PropertyValue off;
    off.type = PropertyType::UInt32;
    value = std::move(off);
    return Success;
}

ErrorCode KpxLibTransport::SetSdkCameraProperty(int cameraId, std::uint32_t propertyId,
                                                const Q7::Tavrin::PropertyValue& value)
{
    static constexpr const char* kSource = "KpxLibTransport::SetSdkCameraProperty";
    // The lock is held through the whole write, so the entry cannot be erased between the look-up
    // and the assignment. The open check comes before the id check, so an unknown id on a closed
    // camera reports CameraNotOpen.
    SingleLockGuard lock(m_cameraLock);
    const auto found = m_cameras.find(cameraId);
    if (found == m_cameras.end())
    {
        return SetLastErrorInfo(CameraNotOpen, "The camera is not open", kSource);
    }
    if (propertyId != kExpertModeProperty)
    {
        SdkLog(6, "KpxLibTransport: Unhandled SDK-Camera property given\n");
        return SetLastErrorInfo(PropertyNotFound, "", kSource);
    }
    switch (value.type)
    {
    case PropertyType::UInt32:
        // Any non-zero value turns the mode on and zero turns it off; for example, UInt32 5 gives
        // true and 0 gives false. Other value types are refused with PropertyNotFound and leave
        // the mode unchanged.
        found->second.expertMode = value.IntegerAsU32() > 0;
        return Success;
    case PropertyType::UInt64:
        found->second.expertMode = value.IntegerAsU64() > 0;
        return Success;
    default:
        SdkLog(6, "KpxLibTransport: Incorrect property-type\n");
        return SetLastErrorInfo(PropertyNotFound, "", kSource);
    }
}

ErrorCode KpxLibTransport::GetProperty(int cameraId, std::uint32_t propertyId,
                                       PropertySpecification& specification)
{
    static constexpr const char* kSource = "KpxLibTransport::GetProperty";
    Property record;
    if (const ErrorCode found = GetKpxProperty(cameraId, propertyId, record); found != Success)
    {
        // A failed look-up returns before handOver exists, so specification is left untouched in
        // that case only.
        return found;
    }
    const auto& descriptor = record.descriptor;
    // Filled locally and moved into specification by handOver on every later exit. The caller
    // therefore always receives a complete new object, partly filled if a conversion fails midway.
    PropertySpecification fresh;
    // Whatever was converted is handed over, also after a failure.
    const auto handOver = [&](ErrorCode code)
    {
        specification = std::move(fresh);
        return code;
    };
    try
    {
        fresh.id = record.id;
        // State bit 0x2 set means read-only and bit 0x4 set means disabled. For example, flags 0x6
        // gives readOnly true and enabled false.
        fresh.readOnly = (record.state.flags & 0x2) != 0;
        fresh.enabled = (record.state.flags & 0x4) == 0;
        fresh.userLevel = KpxLibTypeConverter::UserLevel(descriptor.userLevel);
        // The three descriptor bits 0x1, 0x2 and 0x4 map one to one onto selectOnly, displayAsHex
        // and refreshRequired.
        fresh.selectOnly = (descriptor.flags & 0x1) != 0;
        fresh.displayAsHex = (descriptor.flags & 0x2) != 0;
        fresh.refreshRequired = (descriptor.flags & 0x4) != 0;
        fresh.displayIndex = descriptor.displayIndex;
        fresh.name = KpxLibTypeConverter::FromKpxString(descriptor.name);
        fresh.group = KpxLibTypeConverter::FromKpxString(descriptor.group);
        fresh.unit = KpxLibTypeConverter::FromKpxString(descriptor.unit);
        fresh.description = KpxLibTypeConverter::FromKpxString(descriptor.description);

        ErrorCode result = KpxLibTypeConverter::FromKpxValue(record.state.value, fresh.value, false);
        if (result != Success)
        {
            SdkLog(1, "Failed to convert (current) propertyValue for property: %s", fresh.name.c_str());
            return handOver(
                SetLastErrorInfo(result, "Failed to convert (current) value field of PropertySpec", kSource));
        }
        // The default value is the only conversion here that passes true as the last argument; the
        // current value and the list entries pass false.
        result = KpxLibTypeConverter::FromKpxValue(descriptor.defaultValue, fresh.defaultValue, true);
        if (result != Success)
        {
            SdkLog(1, "Failed to convert (default) propertyValue for property: %s", fresh.name.c_str());
            return handOver(
                SetLastErrorInfo(result, "Failed to convert default value field of PropertySpec", kSource));
        }
        result = KpxLibTypeConverter::FromKpxRange(descriptor.minimum, descriptor.maximum, fresh.range);
        if (result != Success)
        {
            SdkLog(1, "Failed to convert range (min,max) values for property: %s", fresh.name.c_str());
            return handOver(SetLastErrorInfo(
                result, "Failed to convert range value (min,max) field of PropertySpec", kSource));
        }
        // Entries are converted in order, and the first failure stops the loop. The list handed
        // over then holds only the entries before the failing one.
        fresh.valueList.reserve(descriptor.valueList.size());
        for (const auto& entry : descriptor.valueList)
        {
            Q7::Tavrin::PropertyValue listed;
            result = KpxLibTypeConverter::FromKpxValue(entry, listed, false);
            if (result != Success)
            {
                SdkLog(1, "Failed to convert a KPX selection list value for %s property", fresh.name.c_str());
                return handOver(SetLastErrorInfo(
                    result, "Failed to convert a value in the PropertySpec selection list", kSource));
            }
            fresh.valueList.push_back(std::move(listed));
        }
    }
    catch (const ModuleError& error)
    {
        return handOver(HandleModuleError(error, "Error while getting Property"));
    }
    return handOver(Success);
}

ErrorCode KpxLibTransport::GetPropertyIds(int cameraId, std::vector<std::uint32_t>& ids)
{
    static constexpr const char* kSource = "KpxLibTransport::GetPropertyIds";
    std::shared_ptr<Camera> camera;
    if (const ErrorCode found = GetCamera(cameraId, camera); found != Success)
    {
        return found;
    }
    // Ids are gathered locally and moved into ids only at the end, so ids is left unchanged on
    // every failure.
    std::vector<std::uint32_t> accessible;
    try
    {
        const std::list<Property> properties = camera->GetPropertyList();
        accessible.reserve(properties.size());
        for (const Property& property : properties)
        {
            // The expert-mode id is dropped even if the camera lists it. Each restricted property
            // takes the camera lock once inside IsPropertyAccessible.
            if (property.id != kExpertModeProperty && IsPropertyAccessible(cameraId, property))
            {
                accessible.push_back(property.id);
            }
        }
    }
    catch (const ModuleError& error)
    {
        return IsGone(cameraId, *camera)
                   ? GoneError(kSource)
                   : HandleModuleError(error, "Error while while getting property list");
    }
    catch (const UniversalError& error)
    {
        return IsGone(cameraId, *camera)
                   ? GoneError(kSource)
                   : HandleUniversalError(error, "Internal error while getting property list");
    }
    // A list read while the camera closed may be cut short or empty: not the
    // camera's list.
    if (IsGone(cameraId, *camera))
    {
        return GoneError(kSource);
    }
    ids = std::move(accessible);
    return Success;
}

ErrorCode KpxLibTransport::SetProperty(int cameraId, std::uint32_t propertyId,
                                       const Q7::Tavrin::PropertyValue& value)
{
    static constexpr const char* kSource = "KpxLibTransport::SetProperty";
    std::shared_ptr<Camera> camera;
    if (const ErrorCode found = GetCamera(cameraId, camera); found != Success)
    {
        return found;
    }
    // Checked after GetCamera, so the switch on an unknown camera fails in the look-up first.
    // SetSdkCameraProperty then takes the camera lock and looks the entry up again.
    if (propertyId == kExpertModeProperty)
    {
        return SetSdkCameraProperty(cameraId, propertyId, value);
    }
    // Stays 0 when the camera reports no type for the id. After logging, a zero type is still
    // passed to ToKpxValue, which decides what it accepts.
    std::uint32_t type = 0;
    try
    {
        Property record;
        if (!camera->GetProperty(propertyId, record))
        {
            return FailOrGone(cameraId, *camera, PropertyNotFound, "Could not find the provided property Id",
                              kSource);
        }
        if (!IsPropertyAccessible(cameraId, record))
        {
            return FailOrGone(cameraId, *camera, PropertyNotFound, "Could not find the provided property Id",
                              kSource);
        }
        type = camera->GetPropertyType(propertyId);
    }
    catch (const ModuleError& error)
    {
        return IsGone(cameraId, *camera)
                   ? GoneError(kSource)
                   : HandleModuleError(error, "Error while checking the property type value");
    }
    catch (const UniversalError& error)
    {
        return IsGone(cameraId, *camera)
                   ? GoneError(kSource)
                   : HandleUniversalError(error, "Internal error while checking the property type value");
    }
    // A zero type while the camera is still present is only logged, and the conversion below goes
    // ahead.
    if (type == 0)
    {
        // The cache empties when the camera closes or loses its link: the
        // camera went, the value is not to blame.
        if (IsGone(cameraId, *camera))
        {
            return GoneError(kSource);
        }
        SdkLog(2, "Cannot find the correct KPX type for propertyId: %d", static_cast<int>(propertyId));
    }
    Q7::KPX::Value kpxValue;
    if (const ErrorCode converted = KpxLibTypeConverter::ToKpxValue(value, kpxValue, type);
        converted != Success)
    {
        // The converter's reason (a value that does not fit, a text too long)
        // stays in the message.
        std::string message = "Failed to convert the new property value into internal representation";
        // GetErrorMessage reads this thread's last message, which the converter may have set; a
        // null or empty one leaves the base text alone. For example, a reason "too long" becomes
        // "Failed to convert ... representation: too long".
        if (const char* reason = GetErrorMessage(); reason != nullptr && *reason != '\0')
        {
            message = message + ": " + reason;
        }
        // SetLastErrorInfo records the conversion code and returns it, and GoneOr then receives
        // that code together with the camera.
        return GoneOr(cameraId, *camera, SetLastErrorInfo(converted, message.c_str(), kSource));
    }
    try
    {
        // Called outside the lock with the converted value. A false result goes through FailOrGone
        // like the look-up misses above.
        if (!camera->SetPropertyValue(propertyId, kpxValue))
        {
            // The agent refuses every value once the camera closes.
            return FailOrGone(cameraId, *camera, PropertySetFailed,
                              "Property was not set because it might not exist, is read only, disabled, etc.",
                              kSource);
        }
        return Success;
    }
    catch (const ModuleError& error)
    {
        return IsGone(cameraId, *camera) ? GoneError(kSource)
                                         : HandleModuleError(error, "Error while setting property");
    }
    catch (const UniversalError& error)
    {
        return IsGone(cameraId, *camera)
                   ? GoneError(kSource)
                   : HandleUniversalError(error, "Internal error while setting property");
    }
}

std::vector<std::uint32_t> KpxLibTransport::PropertyFilter(int cameraId, const std::vector<unsigned int>& ids,
                                                           bool keepMissing)
{
    // Used by KpxCameraNotify to cut a notification's ids down to those the user may see. Removals
    // pass keepMissing true, because their records may already be gone from the cache.
    std::vector<std::uint32_t> kept;
    // The camera lock only: a look-up through GetCamera would consume the
    // camera's pending error here, on a library thread, where the application
    // never sees it.
    const std::shared_ptr<Camera> camera = FindCamera(cameraId);
    if (!camera)
    {
        // An id no longer open yields an empty list, and KpxCameraNotify then posts nothing for
        // this notification.
        return kept;
    }
    kept.reserve(ids.size());
    // For example, ids {kExpertModeProperty, 5, 7}, with 7 missing from the cache and keepMissing
    // false, yield {5} if property 5 is accessible; with keepMissing true they yield {5, 7}.
    for (const std::uint32_t id : ids)
    {
        if (id == kExpertModeProperty)
        {
            continue;
        }
        Property record;
        if (!camera->GetProperty(id, record))
        {
            if (keepMissing)
            {
                // Gone from the camera: its level can no longer be read.
                kept.push_back(id);
            }
            else
            {
                SdkLog(2, "PropertyFilter: Failed to get property id: %d, for camera %d",
                       static_cast<int>(id), cameraId);
            }
            continue;
        }
        // A present record gets the same level test as a direct read, so an event never names a
        // property that GetProperty would hide.
        if (IsPropertyAccessible(cameraId, record))
        {
            kept.push_back(id);
        }
    }
    return kept;
}

} // namespace Q7::TavrinC
