#pragma once
// The held-count reading of one kind (Q7UniversalHeldCount.h), for tests that
// check a holder never went past its cap.

#include "Q7UniversalHeldCount.h"

#include <optional>
#include <string>

namespace TestSupport
{

/// The reading of the kind named `name`; none when no such kind is registered.
inline std::optional<Q7::Universal::HeldCountReading> HeldCount(const std::string& name)
{
    for (const Q7::Universal::HeldCountReading& reading : Q7::Universal::ReadHeldCounts())
    {
        if (reading.name == name)
            return reading;
    }
    return std::nullopt;
}

} // namespace TestSupport
