/*
 * Keeps filters, flow-control lists and pin voltages for the simulator. The 40 09 handler sends
 * the four filter operations to Answer() and passes the rest to a handler given by the caller,
 * after clearing a channel's entries when it is connected or released. Answer() looks up the
 * configured status, parses the entries completely and only then changes the maps, so a refused
 * request leaves the held entries as they were. Handlers and model copies share one State, whose
 * mutex is not recursive: Install() and Answer() each lock for themselves and never while the
 * other holds it.
 */
#include "tools/boxsim/FilterModel.h"

#include <mutex>
#include <optional>

namespace boxsim {

struct FilterModel::State {
    mutable std::mutex mutex;
    std::map<uint8_t, uint32_t> statuses;  // by operation; absent: 0
    // One counter for all channels, so ids run on from one channel to the next.
    uint8_t nextId = 1;
    std::map<uint8_t, std::map<uint8_t, Entry>> filters;  // channel -> id -> entry
    std::map<uint8_t, std::vector<Entry>> flowControl;    // channel -> list
    std::vector<Voltage> voltages;
};

namespace {

constexpr uint8_t kRequest = 0x40;
constexpr uint8_t kChannelSub = 0x09;
constexpr uint8_t kVoltageSub = 0x03;
constexpr uint8_t kConnect = 0x09;
constexpr uint8_t kRelease = 0x0A;

std::vector<uint8_t> Be32(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

uint32_t Get32(const std::vector<uint8_t>& data, size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
           uint32_t{data[at + 3]};
}

// The box says "done" with 0 or, on some firmware, with 1.
bool Accepts(uint32_t status) {
    // Used where an operation counts as done with status 1 as well; the configured value itself
    // goes back in the reply.
    return status == 0 || status == 1;
}

// Reads three data bytes unchecked, so it may only be called after the size test in Answer().
Frame StatusReply(const Frame& request, uint32_t status) {
    std::vector<uint8_t> data{request.data[0], request.data[1], request.data[2]};
    for (uint8_t b : Be32(status))
        data.push_back(b);
    return Reply(request, std::move(data));
}

// Reads n entries {flags, length, bytes, length, bytes} from `at` on; none
// when the request is too short.
std::optional<std::vector<FilterModel::Entry>> ParseEntries(const std::vector<uint8_t>& data, size_t at,
                                                            size_t n) {
    std::vector<FilterModel::Entry> entries;
    // Reads one length byte and that many bytes, moving the shared position along. A length of 0
    // is valid and gives an empty item.
    auto item = [&data, &at](std::vector<uint8_t>& out) {
        if (at >= data.size())
            return false;
        const size_t length = data[at++];
        // The position is at most data.size() here, so the subtraction cannot wrap. Adding the
        // length to the position is left until the bytes are known to exist.
        if (data.size() - at < length)
            return false;
        out.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        return true;
    };
    // With n = 1 the bytes 00 02 AA BB 01 CC give flags 0, first AA BB and second CC. A shortage
    // in a later entry discards the earlier ones too, and bytes after the last entry are ignored.
    for (size_t i = 0; i < n; ++i) {
        FilterModel::Entry entry;
        if (at >= data.size())
            return std::nullopt;
        entry.flags = data[at++];
        if (!item(entry.first) || !item(entry.second))
            return std::nullopt;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

FilterModel::FilterModel() : m_State(std::make_shared<State>()) {}

void FilterModel::Install(BoxSimulator& simulator, BoxSimulator::Handler others) const {
    FilterModel model = *this;  // shares the state
    // An earlier 40 09 handler is not fetched here: the caller passes it as the second argument,
    // or the remaining operations get the default reply.
    simulator.SetHandler(kRequest, kChannelSub, [model, others](const Frame& request) {
        // Empty data counts as operation 0, which avoids reading a missing byte and leads on to
        // the other handler.
        const uint8_t op = request.data.empty() ? 0 : request.data[0];
        if (op == kStartFilter || op == kStopFilter || op == kStopAllFilters || op == kFlowControlList) {
            return model.Answer(request);
        }
        if ((op == kConnect || op == kRelease) && request.data.size() >= 2) {
            // Clears the channel before the request is passed on, whatever the other handler then
            // answers. The lock ends with this block, so that handler runs without it and may
            // itself use this model.
            std::lock_guard lock(model.m_State->mutex);
            model.m_State->filters.erase(request.data[1]);
            model.m_State->flowControl.erase(request.data[1]);
        }
        return others ? others(request) : BoxSimulator::DefaultReply(request);
    });
    simulator.SetHandler(kRequest, kVoltageSub,
                         [model](const Frame& request) { return model.Answer(request); });
}

std::vector<Frame> FilterModel::Answer(const Frame& request) const {
    std::lock_guard lock(m_State->mutex);
    auto statusOf = [this](uint8_t op) {
        const auto found = m_State->statuses.find(op);
        return found == m_State->statuses.end() ? 0u : found->second;
    };

    // Handled before the three-byte test below because a voltage request has no operation or
    // channel byte; its reply is the bare status.
    if (request.cmd == kRequest && request.sub == kVoltageSub) {
        const uint32_t status = statusOf(kSetVoltage);
        if (request.data.size() < 6)
            return {Reply(request, Be32(kBadRequestStatus))};
        // The value is in bytes 0 to 3 and the pin in byte 5; byte 4 is not read. Nothing is
        // recorded unless the status is exactly 0.
        if (status == 0)
            m_State->voltages.push_back({Get32(request.data, 0), request.data[5]});
        return {Reply(request, Be32(status))};
    }
    if (request.cmd != kRequest || request.sub != kChannelSub || request.data.size() < 3) {
        return BoxSimulator::DefaultReply(request);
    }

    const uint8_t op = request.data[0];
    const uint8_t channel = request.data[1];
    const uint32_t status = statusOf(op);
    // Without a fourth byte the count is 0, which the cases below tell apart from an explicit 0
    // where it matters.
    const size_t count = request.data.size() > 3 ? request.data[3] : 0;
    switch (op) {
        case kStartFilter: {
            // The fifth byte is the filter id, which stays 0 when the request is refused.
            std::vector<uint8_t> answer{op, channel, request.data[2], static_cast<uint8_t>(count), 0};
            const auto entries = ParseEntries(request.data, 4, count);
            uint32_t result = status;
            // A configured refusal is kept as it is; a request that cannot be parsed or has no
            // entries replaces only an accepting status. This also guarantees that the entries
            // exist when they are dereferenced below.
            if (Accepts(result) && (!entries || entries->empty()))
                result = kBadRequestStatus;
            if (Accepts(result)) {
                for (const Entry& entry : *entries) {
                    // With the counter at 5 and two entries, the ids are 5 and 6, the reply
                    // carries 6 and the counter ends at 7. As a byte, the counter goes from 255 to
                    // 0.
                    answer[4] = m_State->nextId;
                    m_State->filters[channel][m_State->nextId++] = entry;
                }
            }
            for (uint8_t b : Be32(result))
                answer.push_back(b);
            return {Reply(request, std::move(answer))};
        }
        case kStopFilter: {
            if (status != 0)
                return {StatusReply(request, status)};
            if (request.data.size() < 4 + count)
                return {StatusReply(request, kBadRequestStatus)};
            auto& held = m_State->filters[channel];
            // All ids are checked before the first is erased, so one unknown id refuses the whole
            // request and removes nothing. An id listed twice passes, since the second erase finds
            // nothing to do.
            for (size_t i = 0; i < count; ++i) {
                if (held.count(request.data[4 + i]) == 0)
                    return {StatusReply(request, kBadRequestStatus)};
            }
            for (size_t i = 0; i < count; ++i)
                held.erase(request.data[4 + i]);
            return {StatusReply(request, 0)};
        }
        case kStopAllFilters:
            if (status == 0) {
                // Takes the flow-control list along with the filters, unlike stopping single
                // filters.
                m_State->filters.erase(channel);
                m_State->flowControl.erase(channel);
            }
            return {StatusReply(request, status)};
        case kFlowControlList: {
            if (!Accepts(status))
                return {StatusReply(request, status)};
            // A missing count byte is refused here, because a count of 0 would otherwise clear the
            // list.
            if (request.data.size() < 4)
                return {StatusReply(request, kBadRequestStatus)};
            const auto entries = ParseEntries(request.data, 4, count);
            if (!entries)
                return {StatusReply(request, kBadRequestStatus)};
            auto& list = m_State->flowControl[channel];
            // Only a count of 0 empties the list. Other requests append, so two requests with one
            // entry each leave two entries in order of arrival.
            if (count == 0)
                list.clear();
            list.insert(list.end(), entries->begin(), entries->end());
            return {StatusReply(request, status)};
        }
        default:
            return BoxSimulator::DefaultReply(request);
    }
}

void FilterModel::SetStatus(uint8_t op, uint32_t status) {
    std::lock_guard lock(m_State->mutex);
    m_State->statuses[op] = status;
}

void FilterModel::SetNextFilterId(uint8_t id) {
    std::lock_guard lock(m_State->mutex);
    // Lets a test choose the next id, for instance 255 to see the counter pass to 0. Filters
    // already held keep their ids.
    m_State->nextId = id;
}

std::map<uint8_t, FilterModel::Entry> FilterModel::Filters(uint8_t channel) const {
    std::lock_guard lock(m_State->mutex);
    const auto found = m_State->filters.find(channel);
    // Uses find() and not operator[], so asking about an unknown channel does not add it to the
    // map.
    return found == m_State->filters.end() ? std::map<uint8_t, Entry>{} : found->second;
}

std::vector<FilterModel::Entry> FilterModel::FlowControl(uint8_t channel) const {
    std::lock_guard lock(m_State->mutex);
    const auto found = m_State->flowControl.find(channel);
    return found == m_State->flowControl.end() ? std::vector<Entry>{} : found->second;
}

std::vector<FilterModel::Voltage> FilterModel::Voltages() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->voltages;
}

}  // namespace boxsim
