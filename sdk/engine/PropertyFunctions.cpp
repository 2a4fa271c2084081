// The flat interface's properties: ids, specifications with their group path,
// values, and the checks a value passes before it is sent.

#include "FlatFunction.h"
#include "KpxLibTransport.h"
#include "SdkLog.h"

#include <TavrinCpp/TavrinC.h>

#include <cmath>
#include <string>
#include <string_view>

namespace Q7::TavrinC
{

using namespace Q7::Tavrin;

namespace
{

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Word characters, white space, '-' and '/': what a group level's name holds.
bool IsGroupNameCharacter(char c)
{
    // The six white-space characters are listed one by one, and a backslash is left out on
    // purpose, because it is what ends a level's name. So "{1}A B/C" keeps the whole "A B/C" as
    // one name.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == ' ' ||
           c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '-' || c == '/';
}

// This is an absolute distance, not a relative one. For example, 0.5000004 is 4e-7 away from a
// listed 0.5 and snaps to it, but 0.500002 is 2e-6 away and is sent unchanged.
constexpr double kSnapDistance = 1e-6;

} // namespace

// Worked example: "{1}Main\{2}Sub" gives "Main::Sub". The first level's name stops at the
// backslash, at which is skipped, and the scan resumes at the second '{'. An empty or entirely
// malformed text gives an empty path.
std::string RewritePropertyGroup(std::string_view group)
{
    // Levels are written "{<digits>}<name>", each optionally ended by a
    // backslash; anything else between them is skipped. One pass, left to
    // right, without recursion: camera texts run up to 65,535 bytes.
    std::string path;
    bool first = true;
    std::size_t position = 0;
    while (position < group.size())
    {
        if (group[position] == '{')
        {
            std::size_t digits = position + 1;
            while (digits < group.size() && IsDigit(group[digits]))
            {
                ++digits;
            }
            // There must be at least one digit and then a closing brace. The number itself is
            // discarded: levels are joined in the order they appear in the text, not by their
            // numbers.
            if (digits > position + 1 && digits < group.size() && group[digits] == '}')
            {
                const std::size_t nameStart = digits + 1;
                std::size_t nameEnd = nameStart;
                while (nameEnd < group.size() && IsGroupNameCharacter(group[nameEnd]))
                {
                    ++nameEnd;
                }
                // An empty name drops the level. The position then moves on by only one character
                // past '{', so its digits and '}' are scanned again as ordinary characters and
                // skipped.
                if (nameEnd > nameStart)
                {
                    if (!first)
                    {
                        path += "::";
                    }
                    first = false;
                    path.append(group.substr(nameStart, nameEnd - nameStart));
                    // Only one backslash is consumed here. Any other separator characters are
                    // skipped one at a time by the increment below.
                    position = nameEnd < group.size() && group[nameEnd] == '\\' ? nameEnd + 1 : nameEnd;
                    continue;
                }
            }
        }
        ++position;
    }
    return path;
}

ErrorCode GetPropertyIds(int cameraId, std::vector<unsigned int>& ids)
{
    static constexpr const char* kSource = "Q7::TavrinC::GetPropertyIds";
    return FlatCall(kSource, NoSdk::Report,
                    [&](Sdk& sdk) { return sdk.Transport().GetPropertyIds(cameraId, ids); });
}

ErrorCode GetPropertySpecification(int cameraId, unsigned int propertyId,
                                   PropertySpecification& specification)
{
    static constexpr const char* kSource = "Q7::TavrinC::GetPropertySpecification";
    return FlatCall(kSource, NoSdk::Report,
                    [&](Sdk& sdk)
                    {
                        // Without an object factory this fails with SdkNoFactory before the camera
                        // is asked for anything.
                        if (sdk.Factory() == nullptr)
                        {
                            return SetLastErrorInfo(SdkNoFactory, "", kSource);
                        }
                        const ErrorCode read =
                            sdk.Transport().GetProperty(cameraId, propertyId, specification);
                        if (read != Success)
                        {
                            return read;
                        }
                        // The rewrite is applied on every read, so callers only ever see the "::"
                        // form of the group path. This includes the specification that
                        // SetPropertyValue reads below.
                        specification.group = RewritePropertyGroup(specification.group);
                        return Success;
                    });
}

ErrorCode GetPropertyValue(int cameraId, unsigned int propertyId, Q7::Tavrin::PropertyValue& value)
{
    static constexpr const char* kSource = "Q7::TavrinC::GetPropertyValue";
    return FlatCall(kSource, NoSdk::Report,
                    [&](Sdk& sdk)
                    {
                        if (sdk.Factory() == nullptr)
                        {
                            return SetLastErrorInfo(SdkNoFactory, "", kSource);
                        }
                        const ErrorCode read = sdk.Transport().GetPropertyValue(cameraId, propertyId, value);
                        if (read != Success)
                        {
                            return read;
                        }
                        return SetLastErrorInfo(Success, "", kSource);
                    });
}

ErrorCode SetPropertyValue(int cameraId, unsigned int propertyId, Q7::Tavrin::PropertyValue value)
{
    static constexpr const char* kSource = "Q7::TavrinC::SetPropertyValue";
    return FlatCall(
        kSource, NoSdk::Report,
        [&](Sdk& sdk)
        {
            if (sdk.Factory() == nullptr)
            {
                return SetLastErrorInfo(SdkNoFactory, "No object factory has been initialized", kSource);
            }
            KpxLibTransport& bridge = sdk.Transport();
            // The expert-mode property goes straight to the camera. It skips the type, read-only
            // and enabled checks, and it is never snapped to a listed value.
            if (propertyId == KpxLibTransport::kExpertModeProperty)
            {
                return bridge.SetProperty(cameraId, propertyId, value);
            }
            PropertySpecification specification;
            // Failures from this read are returned unchanged: either SdkNoFactory or the
            // transport's own code.
            if (const ErrorCode read = GetPropertySpecification(cameraId, propertyId, specification);
                read != Success)
            {
                return read;
            }
            // A value without a type is no property's type, also where the
            // property has no default (whose type reads Unknown).
            if (value.type == PropertyType::Unknown ||
                (value.type != specification.value.type && value.type != specification.defaultValue.type))
            {
                return SetLastErrorInfo(PropertyWrongType,
                                        "PropertyValue is not the same Type as the Property", kSource);
            }
            // When several checks fail, the reported order is: wrong type first, then read-only,
            // then disabled.
            if (specification.readOnly)
            {
                return SetLastErrorInfo(PropertyReadOnly, "Property is marked as read-only", kSource);
            }
            if (!specification.enabled)
            {
                return SetLastErrorInfo(PropertyDisabled, "Property is disabled", kSource);
            }
            if (value.type == PropertyType::Float64)
            {
                // The camera takes a double only as one of its listed values: a
                // value within 1e-6 of an entry goes as that entry's exact bytes.
                for (const Q7::Tavrin::PropertyValue& entry : specification.valueList)
                {
                    // An entry of any other type ends the search. Entries after it are never
                    // compared, so the value stays unsnapped unless an earlier entry already
                    // matched.
                    if (entry.type != PropertyType::Float64)
                    {
                        SdkLog(2,
                               "SetProperty discovered an inconsistency in ValueList for property (%d) %s!",
                               static_cast<int>(propertyId), specification.name.c_str());
                        break;
                    }
                    const double difference = std::fabs(entry.doubleValue - value.doubleValue);
                    SdkLog(5, "SetProperty abs(Diff): %f\n", difference);
                    if (difference < kSnapDistance)
                    {
                        SdkLog(5, "SetProperty adjusting: %f to %f\n", value.doubleValue, entry.doubleValue);
                        value.doubleValue = entry.doubleValue;
                        break;
                    }
                }
            }
            // The value sent here is the local copy, which carries any snapped double. The
            // caller's original value is left untouched.
            return bridge.SetProperty(cameraId, propertyId, value);
        });
}

} // namespace Q7::TavrinC
