/*
 * Keeps a camera's properties in the order of its last property list and merges list, descriptor
 * and state replies into them. Each property lives in a std::list node, and m_ids maps its id to
 * that node through an iterator, which splice and insert keep valid. A property becomes complete
 * once its descriptor and state agree on a value type. Merges re-evaluate the all-descriptors
 * event and queue notifications, with "added" ones optionally gathered into one batch. Three locks
 * are used: cache lock, then collect lock, then notify lock, and no path takes them in the other
 * order.
 */
#include "Agents/DeviceControl/KPXDeviceControlCache.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Q7UniversalAssert.h"
#include "Q7UniversalError.h"
#include "Q7UniversalHeldCount.h"
#include "Q7UniversalLogMsg.h"
#include "Q7UniversalString.h"

namespace Q7::KPX::DeviceControl
{
namespace
{

using Universal::LogErrorText;
using Universal::LogWarning;

// Only these four levels pass; any other level makes PrepareDescriptor log a warning but still
// keeps the descriptor.
bool IsKnownUserLevel(std::uint32_t level) noexcept
{
    return level == 0 || level == 10 || level == 11 || level == 20;
}

// The value type code of a u32 (the only type a kind-5 attribute may have).
constexpr std::uint32_t kValueType_UInt32 = 6;

// Passed to every cache's m_unlisted together with kMaxUnlistedProperties, which sets the bound
// that AppendUnlisted's TryTake checks.
Universal::HeldCountKind g_unlistedProperties{"unlisted properties kept", PropertyCache::kMaxUnlistedProperties};

} // namespace

// Decodes the camera's bytes with the system ANSI encoding so they can fill a %ls argument; the
// result is built fresh on each call.
Universal::UniversalString WideLogText(const std::string& text)
{
    return Universal::DecodeText(text.c_str(), Universal::kEncoding_SystemAnsi);
}

// Answers false only for an invalid id or a type of 0, and then leaves the descriptor unmerged.
// Flag and user-level problems only warn, and the descriptor is still normalised and kept.
bool PrepareDescriptor(PropertyDescriptor& descriptor)
{
    const Universal::UniversalString name = WideLogText(descriptor.name);
    if (descriptor.id == kPropertyId_Undefined || descriptor.id == kPropertyId_All)
    {
        LogErrorText(L"KPX ch2 property descriptor with invalid id = %u. [%ls]", descriptor.id, name.c_str());
        return false;
    }
    if (descriptor.valueType == 0)
    {
        LogErrorText(L"KPX ch2 property descriptor (id=%u) has undefined type. [%ls]", descriptor.id,
                     name.c_str());
        return false;
    }
    if (descriptor.flags > kDescriptorFlag_AllKnown)
        LogWarning(L"KPX ch2 property descriptor (id=%u) has unknown flags (0x%X). [%ls]", descriptor.id,
                   descriptor.flags, name.c_str());
    if (!IsKnownUserLevel(descriptor.userLevel))
        LogWarning(L"KPX ch2 property descriptor (id=%u) has unknown user level (%u). [%ls]", descriptor.id,
                   descriptor.userLevel, name.c_str());
    // For example, a descriptor with id 0x5001 and display index 0 leaves here with display index
    // 0x5001.
    if (descriptor.displayIndex == 0)
        descriptor.displayIndex = descriptor.id;

    for (std::size_t index = 0; index < descriptor.attributes.size(); ++index)
    {
        const PropertyAttribute& attribute = descriptor.attributes[index];
        // An attribute whose value type differs from the descriptor's type is never stored. It
        // falls through to the warning below.
        const bool typeMatches = attribute.value.value.GetType() == descriptor.valueType;
        ValueWithText* target = nullptr;
        switch (attribute.kind)
        {
        // Value-list items accumulate in attribute order; only a mismatched item is warned about.
        case kAttribute_ValueListItem:
            if (typeMatches)
            {
                descriptor.valueList.push_back(attribute.value);
                continue;
            }
            break;
        case kAttribute_Default:
            target = &descriptor.defaultValue;
            break;
        case kAttribute_Minimum:
            target = &descriptor.minimum;
            break;
        case kAttribute_Maximum:
            target = &descriptor.maximum;
            break;
        // Only a u32 attribute fills the word, and only while it is still 0, so once a nonzero
        // word is read, later kind-5 attributes are warned about and ignored.
        case kAttribute_Kind5Word:
            if (attribute.value.value.GetType() == kValueType_UInt32 && descriptor.kind5Word == 0)
            {
                attribute.value.value.GetUInt32(descriptor.kind5Word);
                continue;
            }
            break;
        default:
            break;
        }
        // The first usable attribute of each kind fills its target; a target
        // whose value carries the flag byte may be replaced.
        if (target != nullptr && typeMatches &&
            (target->value.GetType() == 0 || GetValueFlagByte(target->value) != 0))
        {
            *target = attribute.value;
            continue;
        }
        // Reached by every attribute that filled nothing, including a default, minimum or maximum
        // whose target already holds a value without the flag byte.
        LogWarning(L"KPX ch2 property descriptor (id=%u) ignoring attribute %lu (type=%u). [%ls]",
                   descriptor.id, static_cast<unsigned long>(index), attribute.kind, name.c_str());
    }
    return true;
}

// Same id and type checks as PrepareDescriptor. The name is looked up by the caller before the
// cache lock is taken, because it is used only for log lines.
bool PrepareState(PropertyState& state, const std::string& name)
{
    const Universal::UniversalString wideName = WideLogText(name);
    if (state.id == kPropertyId_Undefined || state.id == kPropertyId_All)
    {
        LogErrorText(L"KPX ch2 property state with invalid id = %u. [%ls]", state.id, wideName.c_str());
        return false;
    }
    if (state.valueType == 0)
    {
        LogErrorText(L"KPX ch2 property state (id=%u) has undefined type. [%ls]", state.id, wideName.c_str());
        return false;
    }
    if ((state.flags & ~std::uint32_t{kStateFlag_AllKnown}) != 0)
        LogWarning(L"KPX ch2 property state (id=%u) has unknown flags (0x%X). [%ls]", state.id, state.flags,
                   wideName.c_str());
    // Keeps the upper bits of the second word and replaces its low byte with 1: for example,
    // 0x1234AB becomes 0x123401.
    if ((state.flags & kStateFlag_Flagged) != 0)
        state.value.value.SetSecondWord((state.value.value.GetSecondWord() & ~0xFFu) | 1u);
    return true;
}

// ---------------------------------------------------------------------------

PropertyCache::PropertyCache()
    : m_unlisted(g_unlistedProperties,
                 L"KPX ch2 %u properties that no list named are kept: descriptors and states of further "
                 L"unlisted ids are dropped.")
{
    // Both events start reset, so waiters block until a list and the records of its properties
    // complete the cache, or until a notification is queued.
    m_allDescriptors.Reset();
    m_notifyEvent.Reset();
}

PropertyCache::~PropertyCache() = default;

// Queued notifications are left alone. m_listPending is not touched either, so it keeps whatever
// value it had.
void PropertyCache::Reset()
{
    {
        Platform::ScopedLock lock(m_cacheLock);
        m_properties.clear();
        m_ids.clear();
        m_unlisted.Clear();
        m_lastList.clear();
        m_allDescriptors.Reset();
    }
    // Taken after the cache lock is released, which keeps the lock order; a PropertyComplete
    // running between the two sections can still add to m_collected.
    Platform::ScopedLock lock(m_collectLock);
    m_collected.clear();
}

// Clearing `listed` makes the next MergePropertyList answer every still-incomplete id again.
// `refresh` lets TakeRefreshIds hand out the complete ones.
void PropertyCache::KeepForReopen()
{
    Platform::ScopedLock lock(m_cacheLock);
    // The reopened channel's list asks again for what is still incomplete;
    // the requests of the closed one are void.
    for (auto& [id, entry] : m_ids)
    {
        entry.refresh = true;
        entry.listed = false;
    }
    // Without this, a reopened channel sending the same list as before would hit
    // MergePropertyList's early return and nothing would be requested again.
    m_lastList.clear();
    m_listPending = true;
    UpdateAllDescriptorsEvent();
}

std::vector<std::uint32_t> PropertyCache::TakeRefreshIds()
{
    Platform::ScopedLock lock(m_cacheLock);
    std::vector<std::uint32_t> ids;
    for (const Property& property : m_properties)
    {
        Entry& entry = m_ids.at(property.id);
        // The mark is cleared on every property, but only complete ones are returned. Incomplete
        // ones are already answered by MergePropertyList through their cleared `listed` flag.
        if (std::exchange(entry.refresh, false) && property.IsComplete())
            ids.push_back(property.id);
    }
    return ids;
}

void PropertyCache::SetListPending()
{
    Platform::ScopedLock lock(m_cacheLock);
    m_listPending = true;
}

std::vector<std::uint32_t> PropertyCache::MergePropertyList(std::vector<std::uint32_t> ids)
{
    {
        // The list merged last, again, and nothing came since that no list
        // named: the cache is what it describes already. A camera may push
        // the same list hundreds of times a second; each costs a comparison.
        Platform::ScopedLock lock(m_cacheLock);
        // Requiring no unlisted entries matters because a property appended unasked since the last
        // merge is erased only by a full merge.
        if (!m_lastList.empty() && ids == m_lastList && m_unlisted.Held() == 0)
        {
            m_listPending = false;
            UpdateAllDescriptorsEvent();
            return {};
        }
    }
    // Kept before undefined and duplicate ids are removed, so the next identical raw list compares
    // equal in the early check.
    std::vector<std::uint32_t> received = ids;
    if (std::erase(ids, kPropertyId_Undefined) > 0)
        LogWarning(L"KPX ch2 ignoring undefined ids in property list.");

    // Later copies of an id go, with one warning per id, in list order.
    std::unordered_map<std::uint32_t, unsigned> copies;
    // Counts are taken first so that the warning for a duplicated id comes once, at its first
    // position, however many copies follow.
    for (const std::uint32_t id : ids)
        ++copies[id];
    std::unordered_set<std::uint32_t> listed;
    std::vector<std::uint32_t> unique;
    unique.reserve(copies.size());
    for (const std::uint32_t id : ids)
    {
        if (!listed.insert(id).second)
            continue;
        unique.push_back(id);
        if (copies[id] > 1)
            LogWarning(L"KPX ch2 ignoring duplicate id (%u) in property list.", id);
    }

    std::vector<std::uint32_t> removed;
    std::vector<std::uint32_t> added;
    {
        Platform::ScopedLock lock(m_cacheLock);
        for (auto it = m_properties.begin(); it != m_properties.end();)
        {
            if (listed.contains(it->id))
            {
                ++it;
                continue;
            }
            if (it->IsComplete())
                removed.push_back(it->id);
            // An erased property that still counted against the unlisted bound gives its slot
            // back.
            if (const auto entry = m_ids.find(it->id); entry != m_ids.end() && entry->second.unlisted)
                m_unlisted.Release();
            m_ids.erase(it->id);
            it = m_properties.erase(it);
        }
        // A property gathered for the "added" batch was never announced: it
        // leaves the batch, and no "removed" is notified for it.
        if (!removed.empty())
        {
            Platform::ScopedLock collectLock(m_collectLock);
            std::erase_if(removed,
                          [&](std::uint32_t id)
                          {
                              const auto gathered = std::find(m_collected.begin(), m_collected.end(), id);
                              if (gathered == m_collected.end())
                                  return false;
                              m_collected.erase(gathered);
                              return true;
                          });
        }

        // Everything in front of `position` is in list order already; every
        // cached property behind it is named further on in the list.
        auto position = m_properties.begin();
        for (const std::uint32_t id : unique)
        {
            auto found = m_ids.find(id);
            // A property appended unasked that the list now names leaves the unlisted count.
            if (found != m_ids.end() && std::exchange(found->second.unlisted, false))
                m_unlisted.Release();
            if (found == m_ids.end())
            {
                // A new empty record keeps the cache incomplete, so the event is reset at once.
                m_allDescriptors.Reset();
                Property property;
                property.id = id;
                const auto inserted = m_properties.insert(position, std::move(property));
                found = m_ids.emplace(id, Entry{inserted}).first;
            }
            else if (found->second.property == position)
            {
                Q7_ASSERT(position != m_properties.end());
                ++position;
            }
            else
            {
                m_properties.splice(position, m_properties, found->second.property);
            }
            // Only the first listing of an incomplete property yields a request. A repeated list
            // with an incomplete property yields nothing again until KeepForReopen clears
            // `listed`.
            if (!std::exchange(found->second.listed, true) && !found->second.property->IsComplete())
                added.push_back(id);
        }
    }
    // Queued after the cache lock is released, so the removal enters the queue once the erasing is
    // finished.
    if (!removed.empty())
        QueuePropertyNotify(kPropertyNotify_Removed, std::move(removed));

    // The reply is merged: the flag goes first, so that a list whose properties
    // were all complete already leaves the cache complete.
    Platform::ScopedLock lock(m_cacheLock);
    m_lastList = std::move(received);
    m_listPending = false;
    UpdateAllDescriptorsEvent();
    return added;
}

// Refused descriptors change nothing and notify nothing. A complete property notifies "descriptor
// changed" only when the new descriptor differs from the stored one.
void PropertyCache::MergePropertyDescriptor(PropertyDescriptor descriptor)
{
    if (!PrepareDescriptor(descriptor))
        return;
    Platform::ScopedLock lock(m_cacheLock);
    const auto found = m_ids.find(descriptor.id);
    if (found == m_ids.end())
    {
        Property property;
        property.id = descriptor.id;
        property.descriptor = std::move(descriptor);
        // When the unlisted bound is full, AppendUnlisted refuses the property and the descriptor
        // is not kept.
        AppendUnlisted(std::move(property));
        return;
    }
    // A consistent record: the property is waited for again.
    if (std::exchange(found->second.inconsistent, false))
        UpdateAllDescriptorsEvent();
    Property& property = *found->second.property;
    Q7_ASSERT(property.id == descriptor.id);
    if (!property.IsComplete())
    {
        property.descriptor = std::move(descriptor);
        CheckDescriptorStateType(property);
        return;
    }
    // The check uses the type fixed at completion, not the stored descriptor's type.
    if (descriptor.valueType != property.valueType)
    {
        LogErrorText(L"KPX ch2 property descriptor (id=%u) type mismatch. [%ls]", descriptor.id,
                     WideLogText(descriptor.name).c_str());
        return;
    }
    if (descriptor == property.descriptor)
        return;
    property.descriptor = std::move(descriptor);
    QueuePropertyNotify(kPropertyNotify_DescriptorChanged, {property.id});
}

void PropertyCache::MergePropertyState(PropertyState state)
{
    // GetPropertyName takes and releases the cache lock itself, so it must run before the lock
    // below is taken.
    if (!PrepareState(state, GetPropertyName(state.id)))
        return;
    Platform::ScopedLock lock(m_cacheLock);
    const auto found = m_ids.find(state.id);
    if (found == m_ids.end())
    {
        Property property;
        property.id = state.id;
        property.state = std::move(state);
        AppendUnlisted(std::move(property));
        return;
    }
    // The set mark is consumed by the first state that reaches a known id, even when that state is
    // then refused or the property is still incomplete.
    const bool notifyNextState = std::exchange(found->second.notifyNextState, false);
    if (std::exchange(found->second.inconsistent, false))
        UpdateAllDescriptorsEvent();
    Property& property = *found->second.property;
    Q7_ASSERT(property.id == state.id);
    if (!property.IsComplete())
    {
        property.state = std::move(state);
        CheckDescriptorStateType(property);
        return;
    }
    if (state.valueType != property.valueType)
    {
        // Shares `reported` with inconsistency reports, so one error line is logged per entry over
        // its life.
        if (!std::exchange(found->second.reported, true))
            LogErrorText(L"KPX ch2 property state (id=%u) type mismatch. [%ls]", state.id,
                         WideLogText(property.descriptor.name).c_str());
        return;
    }
    if (!notifyNextState && state == property.state)
        return;
    property.state = std::move(state);
    QueuePropertyNotify(kPropertyNotify_StateChanged, {property.id});
}

// Only a complete property can produce a "removed" notification here; an incomplete one just loses
// its state and stops counting as incomplete.
bool PropertyCache::MarkInconsistent(std::uint32_t id)
{
    bool removed = false;
    bool first = false;
    {
        Platform::ScopedLock lock(m_cacheLock);
        const auto found = m_ids.find(id);
        if (found == m_ids.end())
            return false;
        Entry& entry = found->second;
        Property& property = *entry.property;
        if (property.IsComplete())
        {
            // Unreadable from now on: its last good state is not kept, so
            // only a consistent state makes it complete again.
            property.valueType = 0;
            Platform::ScopedLock collectLock(m_collectLock);
            const auto gathered = std::find(m_collected.begin(), m_collected.end(), id);
            // A property still waiting in the "added" batch is taken out of it and never
            // announced, so no "removed" is due.
            if (gathered != m_collected.end())
                m_collected.erase(gathered);
            else
                removed = true;
        }
        property.state = PropertyState{};
        entry.inconsistent = true;
        first = !std::exchange(entry.reported, true);
        UpdateAllDescriptorsEvent();
    }
    if (removed)
        QueuePropertyNotify(kPropertyNotify_Removed, {id});
    return first;
}

bool PropertyCache::FindIncompleteProperties(std::vector<std::uint32_t>* ids) const
{
    Platform::ScopedLock lock(m_cacheLock);
    return FindIncompleteLocked(ids);
}

// Switching to the same setting does nothing. Switching off queues the batch while the collect
// lock is held, so no completion can slip between the batch and later "added" notifications.
void PropertyCache::SetCollectAddedIds(bool on)
{
    Platform::ScopedLock lock(m_collectLock);
    if (m_collect == on)
        return;
    m_collect = on;
    if (!on && !m_collected.empty())
        QueuePropertyNotify(kPropertyNotify_Added, std::exchange(m_collected, {}));
}

bool PropertyCache::PopPropertyNotify(PropertyNotification& notification, const WaitObjectList& waitList)
{
    // The wait list first, so that a stop wins over a notification that
    // arrives at the same moment.
    std::vector<Platform::BaseWaitObject*> objects(waitList.begin(), waitList.end());
    objects.push_back(&m_notifyEvent);
    const auto stopCount = static_cast<std::uint32_t>(waitList.size());
    for (;;)
    {
        {
            Platform::ScopedLock lock(m_notifyLock);
            if (!m_notifications.empty())
            {
                notification = std::move(m_notifications.front());
                m_notifications.pop_front();
                if (m_notifications.empty())
                {
                    // The gathering entry, if there was one, is gone.
                    m_backIsOverflow = false;
                    m_notifyEvent.Reset();
                }
                return true;
            }
        }
        // Waking on m_notifyEvent only loops back to take the entry under the lock, because
        // another popper may have taken it first.
        std::uint32_t index = Platform::kNoSignalledIndex;
        Platform::WaitForObjects(&index, static_cast<std::uint32_t>(objects.size()), objects.data(), false,
                                 Platform::kInfinite);
        if (index < stopCount)
            return false;
    }
}

void PropertyCache::DropNotifications()
{
    Platform::ScopedLock lock(m_notifyLock);
    m_notifications.clear();
    m_backIsOverflow = false;
    m_notifyEvent.Reset();
}

std::size_t PropertyCache::GetNotifyCount() const
{
    Platform::ScopedLock lock(m_notifyLock);
    return m_notifications.size();
}

bool PropertyCache::GetProperty(std::uint32_t id, Property& property) const
{
    Platform::ScopedLock lock(m_cacheLock);
    const Property* found = FindComplete(id);
    if (found == nullptr)
        return false;
    property = *found;
    return true;
}

bool PropertyCache::GetPropertyDescriptor(std::uint32_t id, PropertyDescriptor& descriptor) const
{
    Platform::ScopedLock lock(m_cacheLock);
    const Property* found = FindComplete(id);
    if (found == nullptr)
        return false;
    descriptor = found->descriptor;
    return true;
}

bool PropertyCache::GetPropertyState(std::uint32_t id, PropertyState& state) const
{
    Platform::ScopedLock lock(m_cacheLock);
    const Property* found = FindComplete(id);
    if (found == nullptr)
        return false;
    state = found->state;
    return true;
}

std::vector<std::uint32_t> PropertyCache::GetPropertyIds() const
{
    Platform::ScopedLock lock(m_cacheLock);
    std::vector<std::uint32_t> ids;
    for (const Property& property : m_properties)
    {
        if (property.IsComplete())
            ids.push_back(property.id);
    }
    return ids;
}

std::list<Property> PropertyCache::GetPropertyList() const
{
    Platform::ScopedLock lock(m_cacheLock);
    std::list<Property> properties;
    for (const Property& property : m_properties)
    {
        if (property.IsComplete())
            properties.push_back(property);
    }
    return properties;
}

std::uint32_t PropertyCache::GetPropertyType(std::uint32_t id) const
{
    Platform::ScopedLock lock(m_cacheLock);
    const Property* found = FindComplete(id);
    return found != nullptr ? found->valueType : 0;
}

bool PropertyCache::HasProperty(std::uint32_t id) const
{
    Platform::ScopedLock lock(m_cacheLock);
    return FindComplete(id) != nullptr;
}

std::string PropertyCache::GetPropertyName(std::uint32_t id) const
{
    Platform::ScopedLock lock(m_cacheLock);
    return NameLocked(id);
}

// The type check throws before the flag checks, so a wrong type is reported even for a disabled
// property. The scoped lock releases the cache lock during unwinding.
bool PropertyCache::PrepareSet(std::uint32_t id, std::uint32_t valueType,
                               const std::function<void()>& queueRequests)
{
    Platform::ScopedLock lock(m_cacheLock);
    const auto found = m_ids.find(id);
    if (found == m_ids.end() || !found->second.property->IsComplete())
        return false;
    const Property& property = *found->second.property;
    if (valueType != property.valueType)
        throw Universal::ModuleError(Universal::kError_InvalidDataType, L"KPX device control set property.");
    if ((property.state.flags & kStateFlag_Disabled) != 0)
    {
        LogWarning(L"KPX ch2 Ignoring attempt to set disabled property (id=%u)", id);
        return false;
    }
    if ((property.state.flags & kStateFlag_ReadOnly) != 0)
    {
        LogWarning(L"KPX ch2 Ignoring attempt to set read-only property (id=%u)", id);
        return false;
    }
    // Set before `queueRequests`, and both happen under the cache lock, so no state merge can read
    // the mark until the requests have been queued.
    found->second.notifyNextState = true;
    queueRequests();
    return true;
}

// ---------------------------------------------------------------------------

const Property* PropertyCache::FindComplete(std::uint32_t id) const
{
    // The returned pointer refers to a node of m_properties and stays usable only while the caller
    // holds the cache lock.
    const auto found = m_ids.find(id);
    if (found == m_ids.end() || !found->second.property->IsComplete())
        return nullptr;
    return &*found->second.property;
}

std::string PropertyCache::NameLocked(std::uint32_t id) const
{
    const auto found = m_ids.find(id);
    // Also answers names of incomplete properties, so log lines can name a property whose state
    // arrives before it is complete.
    return found != m_ids.end() ? found->second.property->descriptor.name : std::string();
}

// The property holds only a descriptor or only a state here, so it cannot be complete yet. The
// other record, merged later through m_ids, runs CheckDescriptorStateType.
bool PropertyCache::AppendUnlisted(Property property)
{
    if (!m_unlisted.TryTake())
        return false;
    m_allDescriptors.Reset();
    const std::uint32_t id = property.id;
    const auto appended = m_properties.insert(m_properties.end(), std::move(property));
    Entry entry{appended};
    entry.unlisted = true;
    m_ids.emplace(id, entry);
    return true;
}

std::uint64_t PropertyCache::GetDroppedUnlisted() const
{
    Platform::ScopedLock lock(m_cacheLock);
    return m_unlisted.Dropped();
}

void PropertyCache::CheckDescriptorStateType(Property& property)
{
    // Does nothing until both records carry a type, so whichever arrives second decides.
    if (property.IsComplete() || property.state.valueType == 0 || property.descriptor.valueType == 0)
        return;
    if (property.state.valueType != property.descriptor.valueType)
    {
        // Left out, and no longer waited for: only a consistent record
        // brings it in.
        Entry& entry = m_ids.at(property.id);
        entry.inconsistent = true;
        if (!std::exchange(entry.reported, true))
            LogErrorText(L"KPX ch2 property (id=%u) state/descriptor type mismatch (%u!=%u).", property.id,
                         property.state.valueType, property.descriptor.valueType);
        UpdateAllDescriptorsEvent();
        return;
    }
    // For example, a state and a descriptor both of type 6 give valueType 6. The property is then
    // announced, or gathered, as added.
    property.valueType = property.state.valueType;
    PropertyComplete(property.id);
    UpdateAllDescriptorsEvent();
}

// Runs on every merge that can change completeness, keeping the event set exactly while
// FindIncompleteLocked answers false.
void PropertyCache::UpdateAllDescriptorsEvent()
{
    if (FindIncompleteLocked(nullptr))
        m_allDescriptors.Reset();
    else
        m_allDescriptors.Set();
}

bool PropertyCache::FindIncompleteLocked(std::vector<std::uint32_t>* ids) const
{
    if (ids != nullptr)
        ids->clear();
    // An empty cache counts as incomplete, so a list that names no property never sets the event.
    if (m_properties.empty())
        return true;
    bool incomplete = false;
    for (const Property& property : m_properties)
    {
        // An inconsistent property is skipped, so it neither holds the event reset nor appears
        // among the ids to request.
        if (property.IsComplete() || m_ids.at(property.id).inconsistent)
            continue;
        incomplete = true;
        // Without an output vector, the first incomplete property settles the answer.
        if (ids == nullptr)
            break;
        ids->push_back(property.id);
    }
    return incomplete || m_listPending;
}

// Called with the cache lock held, so taking the collect lock here keeps the lock order.
void PropertyCache::PropertyComplete(std::uint32_t id)
{
    Platform::ScopedLock lock(m_collectLock);
    if (m_collect)
        m_collected.push_back(id);
    else
        QueuePropertyNotify(kPropertyNotify_Added, {id});
}

void PropertyCache::QueuePropertyNotify(EnumPropertyNotify kind, std::vector<std::uint32_t> ids)
{
    Platform::ScopedLock lock(m_notifyLock);
    // One place is kept for the entry that gathers what is dropped.
    if (m_notifications.size() < kMaxQueuedNotifications - 1)
    {
        m_notifications.push_back({kind, std::move(ids)});
        static Universal::HeldCountKind s_queued{"device-control notifications", kMaxQueuedNotifications};
        s_queued.Observe(m_notifications.size());
        m_backIsOverflow = false;
        m_notifyEvent.Set();
        return;
    }
    // Warns at the first drop of the run and again each time a new overflow entry is started.
    // Every notification that takes this path is counted.
    if (m_droppedNotifications++ == 0 || !m_backIsOverflow)
        Universal::LogWarning(L"KPX ch2 notify queue: %u notifications wait for the receiver; more are "
                              L"told as one state change until it catches up.",
                              static_cast<unsigned>(m_notifications.size()));
    // The overflow entry stays gathering after pops until the queue empties or a normal push
    // follows it; only then does a new overflow entry start.
    if (!m_backIsOverflow)
    {
        m_notifications.push_back({kPropertyNotify_StateChanged, {}});
        m_backIsOverflow = true;
        m_overflowIds.clear();
    }
    std::vector<std::uint32_t>& gathered = m_notifications.back().ids;
    for (const std::uint32_t id : ids)
    {
        if (m_overflowIds.insert(id).second)
            gathered.push_back(id);
    }
    m_notifyEvent.Set();
}

std::uint64_t PropertyCache::GetDroppedNotifications() const
{
    Platform::ScopedLock lock(m_notifyLock);
    return m_droppedNotifications;
}

} // namespace Q7::KPX::DeviceControl
