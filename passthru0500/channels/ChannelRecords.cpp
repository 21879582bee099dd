/*
 * Builds and tests parameter-table entries and compares byte buffers for the channel classes.
 */
#include "passthru0500/channels/ChannelRecords.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pelloran50 {

ParameterEntry ParameterEntry::Range(uint32_t id, uint32_t value, int32_t min, int32_t max,
                                     const char* name) {
    ParameterEntry entry(id, value);
    entry.Min = min;
    entry.Max = max;
    entry.Name = name;
    return entry;
}

ParameterEntry ParameterEntry::OneOf(uint32_t id, uint32_t value, std::vector<uint32_t> allowed,
                                     const char* name) {
    ParameterEntry entry(id, value);
    entry.Allowed = std::move(allowed);
    entry.Name = name;
    return entry;
}

bool ParameterEntry::Accepts(uint32_t value) const {
    // With Min 5 and Max 10, 10 passes here while 11 falls through to the Allowed search, which
    // fails on an empty list.
    if (Min != -1 && static_cast<uint32_t>(Min) <= value && value <= static_cast<uint32_t>(Max))
        return true;
    return std::find(Allowed.begin(), Allowed.end(), value) != Allowed.end();
}

bool ByteVectorEquals(const ByteBuffer& a, const ByteBuffer& b) {
    // Sizes are compared first so memcmp stays within both buffers, and two empty buffers are
    // equal without their Data pointers being used.
    return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
}

}  // namespace pelloran50
