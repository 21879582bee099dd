// The PassThru calls that run on a device rather than on one channel.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "common/ProgrammingVoltage.h"
#include "common/UsbFinder.h"
#include "passthru0500/device/GenericDevice.h"
#include "passthru0500/base/LogWrite.h"

namespace pelloran50 {
namespace {

using Clock = std::chrono::steady_clock;

// Counts characters without the terminator. With the NUL that CopyVersionText adds, a text fills
// at most 80 bytes, so each output buffer of ReadVersion needs room for 80.
constexpr size_t kVersionTextChars = 79;
// The pin whose voltage SetActivationPullup reads before it accepts 510 or 1000 ohms.
constexpr uint8_t kBatteryPin = 16;
// The one select type that Select accepts.
constexpr uint32_t kSelectReadable = 1;
// Select looks again at least this often, for messages that reach a
// channel without passing the device's receive routing.
constexpr auto kSelectRecheck = std::chrono::milliseconds(5);

// Cuts the text to 79 characters and terminates it in every case. A text of 5 characters such as
// "05.00" writes 6 bytes, and the rest of the buffer keeps what it held.
void CopyVersionText(char* out, const std::string& text) {
    const size_t n = std::min(text.size(), kVersionTextChars);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Decides which ids Ioctl passes on to the channel table. An id found neither here nor in Ioctl's
// own switch ends as ERR_IOCTL_VALUE_NOT_SUPPORTED, even when IoctlIdName has a name for it, as
// with 0x8013.
bool IsChannelIoctl(uint32_t ioctlId) {
    switch (ioctlId) {
        case GET_CONFIG:
        case SET_CONFIG:
        case FIVE_BAUD_INIT:
        case FAST_INIT:
        case CLEAR_RX_BUFFER:
        case CLEAR_PERIODIC_MSGS:
        case CLEAR_MSG_FILTERS:
        case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
        case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
        case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
        case BUS_ON:
        case 0x8004:  // START_REPEAT_MESSAGE
        case 0x8005:  // QUERY_REPEAT_MESSAGE
        case 0x8006:  // STOP_REPEAT_MESSAGE
        case 0x8009:  // PROTECT_J1939_ADDR
        case 0x800A:  // REQUEST_CONNECTION
        case 0x800B:  // TEARDOWN_CONNECTION
        case 0x800F:  // GET_NDIS_ADAPTER_INFO
        case 0x8011:  // NS_AUTO_CHANGE_MSG
        case 0x8012:  // HS_AUTO_CHANGE_MSG
        case 0x8020:  // SET_MAC_ADDRESS
        case 0x8021:  // GET_MAC_ADDRESS
        case 0x8023:  // GET_SOCKET_STATE
        case 0x8024:  // GET_DATALENGTH_IN_FIRST_PTMSG
        case 0x8025:  // IP4_GET_ADDRESS_INFO
            return true;
        default:
            return false;
    }
}

}  // namespace

// The result is a string literal and never null, so PassThruIoctl can print it with %s for an
// unknown id too. The caller must not free it.
const char* IoctlIdName(uint32_t ioctlId) {
    switch (ioctlId) {
        case 1:
            return "GET_CONFIG";
        case 2:
            return "SET_CONFIG";
        case 3:
            return "READ_PIN_VOLTAGE";
        case 4:
            return "FIVE_BAUD_INIT";
        case 5:
            return "FAST_INIT";
        case 7:
            return "CLEAR_TX_BUFFER";
        case 8:
            return "CLEAR_RX_BUFFER";
        case 9:
            return "CLEAR_PERIODIC_MSGS";
        case 10:
            return "CLEAR_MSG_FILTERS";
        case 11:
            return "CLEAR_FUNCT_MSG_LOOKUP_TABLE";
        case 12:
            return "ADD_TO_FUNCT_MSG_LOOKUP_TABLE";
        case 13:
            return "DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE";
        case 14:
            return "READ_PROG_VOLTAGE";
        case 15:
            return "BUS_ON";
        case 0x8004:
            return "START_REPEAT_MESSAGE";
        case 0x8005:
            return "QUERY_REPEAT_MESSAGE";
        case 0x8006:
            return "STOP_REPEAT_MESSAGE";
        case 0x8007:
            return "GET_DEVICE_CONFIG";
        case 0x8008:
            return "SET_DEVICE_CONFIG";
        case 0x8009:
            return "PROTECT_J1939_ADDR";
        case 0x800A:
            return "REQUEST_CONNECTION";
        case 0x800B:
            return "TEARDOWN_CONNECTION";
        case 0x800C:
            return "GET_DEVICE_INFO";
        case 0x800D:
            return "GET_PROTOCOL_INFO";
        case 0x800F:
            return "GET_NDIS_ADAPTER_INFO";
        case 0x8010:
            return "GET_RESOURCE_INFO";
        case 0x8011:
            return "NS_AUTO_CHANGE_MSG";
        case 0x8012:
            return "HS_AUTO_CHANGE_MSG";
        case 0x8013:
            return "NON_BLOCKING_FIVE_BAUD_INIT";
        case 0x8014:
            return "NON_BLOCKING_FAST_INIT";
        case 0x8015:
            return "GET_ANALOG_CHANNEL_INFO";
        case 0x8020:
            return "SET_MAC_ADDRESS";
        case 0x8021:
            return "GET_MAC_ADDRESS";
        case 0x8022:
            return "ETH_ACTIVATION_PULLUP";
        case 0x8023:
            return "GET_SOCKET_STATE";
        case 0x8024:
            return "GET_DATALENGTH_IN_FIRST_PTMSG";
        case 0x8025:
            return "IP4_GET_ADDRESS_INFO";
        case 0x8026:
            return "IP6_GET_ADDRESS_INFO";
        case 0x8027:
            return "GET_DEVICE_NAME";
        case 0x30000:
            return "GET_VCI_SERIAL_NO";
        case 0x30001:
            return "GET_VCI_TYPE";
        default:
            return "";
    }
}

// ---- Application ChannelIDs ----

uint32_t GenericDevice::AddApiChannelId(uint32_t internalId) {
    std::lock_guard<std::mutex> lock(m_ChannelIdLock);
    // The counter moves before it is used, and neither ClearChannelIdMap nor ForgetChannelIds sets
    // it back. A ChannelID that was forgotten is therefore not given to the next channel, even
    // when the table uses the same internal id again.
    ++m_LastApiChannelId;
    m_ChannelIdMap[m_LastApiChannelId] = internalId;
    return m_LastApiChannelId;
}

// Drops every translation at once; PassThruClose calls it after closing the device. The counter
// behind AddApiChannelId stays as it is.
void GenericDevice::ClearChannelIdMap() {
    std::lock_guard<std::mutex> lock(m_ChannelIdLock);
    m_ChannelIdMap.clear();
}

// Works in three steps: copy the pairs, ask `gone` about each one, erase those it confirmed. The
// lock is held for the first and last step only.
void GenericDevice::ForgetChannelIds(const std::function<bool(uint32_t internalId)>& gone) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    {
        // `gone` is the caller's code and looks into the channel table. Calling it with this lock
        // held would nest the two objects' locks, and would deadlock if it came back to one of the
        // id methods here.
        std::lock_guard<std::mutex> lock(m_ChannelIdLock);
        pairs.assign(m_ChannelIdMap.begin(), m_ChannelIdMap.end());
    }
    std::vector<std::pair<uint32_t, uint32_t>> forgotten;
    for (const auto& pair : pairs) {
        if (gone(pair.second))
            forgotten.push_back(pair);
    }
    std::lock_guard<std::mutex> lock(m_ChannelIdLock);
    for (const auto& [apiId, internalId] : forgotten) {
        // The map was unlocked while `gone` ran, so the entry may have been removed meanwhile. It
        // is erased only if it still points at the internal id that was asked about.
        const auto found = m_ChannelIdMap.find(apiId);
        if (found != m_ChannelIdMap.end() && found->second == internalId)
            m_ChannelIdMap.erase(found);
    }
}

// Tells whether a translation made earlier still holds. The answer is true for the moment of the
// lock only, so a caller must otherwise keep the channel from going away.
bool GenericDevice::NamesChannelId(uint32_t apiId, uint32_t internalId) {
    std::lock_guard<std::mutex> lock(m_ChannelIdLock);
    const auto found = m_ChannelIdMap.find(apiId);
    return found != m_ChannelIdMap.end() && found->second == internalId;
}

// Translates in place: on success the ChannelID is overwritten by the internal id, on failure it
// stays untouched. Callers that still need the application's id pass a copy, and a second call on
// the same variable would look up the wrong number.
int32_t GenericDevice::MapChannelId(unsigned long* channelId) {
    if (channelId == nullptr)
        return ERR_NULL_PARAMETER;
    uint32_t internalId = 0;
    {
        std::lock_guard<std::mutex> lock(m_ChannelIdLock);
        const auto found = m_ChannelIdMap.find(static_cast<uint32_t>(*channelId));
        if (found == m_ChannelIdMap.end())
            return ERR_INVALID_CHANNEL_ID;
        internalId = found->second;
    }
    // Left out once PollRepeatCount has reached 2, so that repeated calls do not fill the log with
    // this line.
    if (PollRepeatCount.load() < 2)
        LOG_WRITE(0, "Reflect ChannelID :0x%08x", internalId);
    *channelId = internalId;
    return STATUS_NOERROR;
}

// ---- Versions, voltages, IOCTLs ----

int32_t GenericDevice::ReadVersion(uint32_t /*deviceId*/, char* firmware, char* dllVersion,
                                   char* apiVersion) {
    // All three buffers are required, and this is checked before the first one is written.
    if (firmware == nullptr || dllVersion == nullptr || apiVersion == nullptr)
        return ERR_NULL_PARAMETER;
    // These two texts are constants of the library. They are filled in ahead of the cache test so
    // that both ways out have them.
    CopyVersionText(dllVersion, "V01.00");
    CopyVersionText(apiVersion, "05.00");
    {
        // The lock covers the cache only and is released before the box is asked. Two first calls
        // at the same time may therefore both read the box, and the later one stores its result
        // over the other's.
        std::lock_guard<std::mutex> lock(m_InfoLock);
        if (!m_FirmwareVersionCache.empty()) {
            CopyVersionText(firmware, m_FirmwareVersionCache);
            LOG_WRITE(1, "FirmwareVersion :%s,DllVersion :%s,ApiVersion :%s ", firmware, dllVersion,
                      apiVersion);
            return STATUS_NOERROR;
        }
    }
    char text[80] = {};
    const int32_t status = m_Deal.ReadFirmwareVersion(text, dllVersion, apiVersion);
    // The version is cut out of the reply at a position that depends on the registered device
    // name: up to 6 characters from offset 3 for "VRMX4", up to 5 from offset 4 otherwise. A reply
    // "abcd01.23xyz" in the second case gives "01.23". strnlen stops at the terminator, so a short
    // field gives a shorter version. A failed read gives "00.00" while the error code is still
    // returned.
    std::string version;
    if (status != STATUS_NOERROR)
        version = "00.00";
    else if (common::ReadRegisteredDeviceName() == "VRMX4")
        version.assign(text + 3, strnlen(text + 3, 6));
    else
        version.assign(text + 4, strnlen(text + 4, 5));
    CopyVersionText(firmware, version);
    // Only a version the box reported is kept: a failed read is tried again
    // at the next call.
    if (status == STATUS_NOERROR) {
        std::lock_guard<std::mutex> lock(m_InfoLock);
        m_FirmwareVersionCache = version;
    }
    // `text` is the whole reply here, whereas the line for a cached version prints the part that
    // was cut out.
    LOG_WRITE(1, "FirmwareVersion :%s,DllVersion :%s,ApiVersion :%s ", text, dllVersion, apiVersion);
    return status;
}

// Checks pointer, connector, pin and voltage in that order before anything reaches the box. The
// DeviceID is not used, since the caller has already picked the device with it.
int32_t GenericDevice::SetProgrammingVoltage(uint32_t /*deviceId*/, uint32_t connector,
                                             uint32_t numOfResources, const unsigned long* resourceList,
                                             uint32_t millivolts) {
    if (resourceList == nullptr)
        return ERR_NULL_PARAMETER;
    // One pin per call, and only on the J1962 connector.
    if (connector != J1962_CONNECTOR || numOfResources != 1)
        return ERR_PIN_NOT_SUPPORTED;
    const unsigned long pin = resourceList[0];
    if (!common::IsProgrammablePin(pin))
        return ERR_PIN_NOT_SUPPORTED;
    // A value that IsProgrammingVoltage refuses is answered with ERR_VOLTAGE_IN_USE, without a
    // request to the box.
    if (common::IsProgrammingVoltage(millivolts))
        return m_Deal.SetProgVoltage(static_cast<uint32_t>(pin), millivolts);
    return ERR_VOLTAGE_IN_USE;
}

// What `id` means depends on the ioctl. For those answered by m_Deal it is passed on as the caller
// gave it; for those sent to the channel table it must already be the internal id, which
// PassThruIoctl provides.
int32_t GenericDevice::Ioctl(uint32_t id, uint32_t ioctlId, void* input, void* output) {
    switch (ioctlId) {
        case READ_PIN_VOLTAGE:
        case READ_PROG_VOLTAGE:
            return m_Deal.IoctlReadVoltage(ioctlId, static_cast<const RESOURCE_STRUCT*>(input),
                                           static_cast<unsigned long*>(output));
        // Answered with success here, without a call to m_Deal or to the channel table.
        case CLEAR_TX_BUFFER:
            return STATUS_NOERROR;
        case 0x8022:  // ETH_ACTIVATION_PULLUP
            return SetActivationPullup(static_cast<const unsigned long*>(input), output);
        case GET_DEVICE_CONFIG:
            return m_Deal.IoctlGetDeviceConfig(id, input, output);
        case GET_DEVICE_INFO:
            return m_Deal.IoctlGetDeviceInfo(id, input, output);
        case GET_PROTOCOL_INFO:
            return m_Deal.IoctlGetProtocolInfo(id, input, output);
        case GET_RESOURCE_INFO:
            return m_Deal.IoctlGetResourceInfo(id, input, output);
        case 0x30000:  // GET_VCI_SERIAL_NO
            return m_Deal.IoctlGetVciSerialNo(id, input, output);
        case 0x30001:  // GET_VCI_TYPE
            return m_Deal.IoctlGetVciType(id, input, output);
        default:
            break;
    }
    if (IsChannelIoctl(ioctlId)) {
        // Loaded once into a local, so that the null test and the call see the same pointer.
        // Without a table no channel can exist, hence the invalid channel code.
        IDeviceChannelTable* table = m_Channels.load();
        return table != nullptr ? table->ChannelIoctl(id, ioctlId, input, output) : ERR_INVALID_CHANNEL_ID;
    }
    // Reached by ids that IsAcceptedIoctl lets through but nothing here handles, for example
    // 0x8015.
    return ERR_IOCTL_VALUE_NOT_SUPPORTED;
}

// Switches the pull-up on the activation line after checking that the resistor suits the battery
// voltage.
int32_t GenericDevice::SetActivationPullup(const unsigned long* input, void* /*output*/) {
    if (input == nullptr)
        return ERR_NULL_PARAMETER;
    const uint32_t ohms = static_cast<uint32_t>(*input);
    LOG_WRITE(1, "ActivateLine resist:%d", static_cast<int>(ohms));
    // Only these three resistors and the "off" value are accepted.
    if (ohms != 4700 && ohms != 1000 && ohms != 510 && ohms != common::kVoltageOff)
        return ERR_FAILED;
    // 4700 ohms and "off" go through without a look at the battery.
    if (ohms == 1000 || ohms == 510) {
        uint32_t millivolts = 0;
        // A reading of zero refuses the request. If the reading itself fails, the voltage rule is
        // skipped and the request goes on.
        if (m_Deal.ReadPinVoltage(kBatteryPin, &millivolts) == STATUS_NOERROR) {
            if (millivolts == 0)
                return ERR_FAILED;
            // Whole volts, rounded down. 12500 mV gives 12, which allows 510 and refuses 1000;
            // 24000 mV gives 24, the other way round. Anything from 18000 to 18999 mV gives 18 and
            // allows both.
            const uint32_t volts = millivolts / 1000;
            if ((ohms == 510 && volts > 18) || (ohms == 1000 && volts < 18))
                return ERR_FAILED;
        }
    }
    // m_Deal takes 0 for "off", not the constant the application passes.
    return m_Deal.SetActivationPullup(ohms == common::kVoltageOff ? 0 : ohms);
}

// ---- Select ----

int32_t GenericDevice::Select(SCHANNELSET* set, uint32_t selectType, uint32_t timeoutMs) {
    // Select uses the set for input and output: on return ChannelCount and ChannelList describe
    // the ready channels. The error paths below therefore set the count to 0, so that the
    // application does not take its own list for a result.
    if (set == nullptr)
        return ERR_NULL_PARAMETER;
    // An empty set succeeds before the list pointer and the select type are looked at.
    if (set->ChannelCount == 0)
        return STATUS_NOERROR;
    if (set->ChannelList == nullptr) {
        set->ChannelCount = 0;
        return ERR_NULL_PARAMETER;
    }
    if (selectType != kSelectReadable) {
        set->ChannelCount = 0;
        return ERR_SELECT_TYPE_NOT_SUPPORTED;
    }
    // More ready channels than listed ones could never be reached: 2 channels with a threshold of
    // 3 fail at once instead of waiting out the timeout.
    if (set->ChannelCount < set->ChannelThreshold) {
        set->ChannelCount = 0;
        return ERR_EXCEEDED_LIMIT;
    }

    // Both ids are kept because the table is asked with the internal one and the application gets
    // its own one back.
    struct Entry {
        unsigned long apiId;
        uint32_t internalId;
    };
    std::vector<Entry> pending;
    std::vector<Entry> ready;
    // Unknown ChannelIDs are dropped without an error as long as one of the list is known. The id
    // is copied first because MapChannelId overwrites it.
    for (unsigned long n = 0; n < set->ChannelCount; ++n) {
        unsigned long id = set->ChannelList[n];
        if (MapChannelId(&id) == STATUS_NOERROR)
            pending.push_back({set->ChannelList[n], static_cast<uint32_t>(id)});
    }
    const auto start = Clock::now();
    if (pending.empty()) {
        set->ChannelCount = 0;
        return ERR_INVALID_CHANNEL_ID;
    }

    const uint32_t threshold = static_cast<uint32_t>(set->ChannelThreshold);
    // With a timeout or a threshold of 0 the channels are looked at once, all of them, and nothing
    // waits.
    const bool waits = timeoutMs != 0 && threshold != 0;
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    IDeviceChannelTable* table = m_Channels.load();
    for (bool done = false; !done;) {
        uint64_t seen = 0;
        {
            // The counter is read before the channels are looked at. Data that arrives during the
            // pass then makes it differ from `seen`, and the wait below ends at once; read
            // afterwards, that arrival would go unnoticed until the recheck.
            std::lock_guard<std::mutex> lock(m_ChannelDataLock);
            seen = m_ChannelDataCount;
        }
        for (auto entry = pending.begin(); entry != pending.end();) {
            // Time is checked before each channel, so a long list cannot overrun the deadline by a
            // whole pass. Channels already found ready are still reported.
            if (waits && Clock::now() > deadline) {
                done = true;
                break;
            }
            const int32_t state = table != nullptr ? table->ReadableState(entry->internalId) : -1;
            // One negative state fails the whole call, even if other channels were ready. A
            // missing table counts as such a state.
            if (state < 0) {
                set->ChannelCount = 0;
                return ERR_INVALID_CHANNEL_ID;
            }
            // A ready channel leaves `pending`, so later passes neither ask it again nor count it
            // twice. The result lists channels in the order they became ready, which can differ
            // from the application's order.
            if (state > 0) {
                ready.push_back(*entry);
                entry = pending.erase(entry);
            } else {
                ++entry;
            }
            // With three channels and a threshold of 2, the second ready one ends the call and the
            // third may not be looked at. A call that does not wait goes on to the end of the
            // list.
            if ((waits && ready.size() >= threshold) || pending.empty()) {
                done = true;
                break;
            }
        }
        if (done || !waits)
            break;
        // Until news reaches a channel, the time is up, or the recheck is due.
        std::unique_lock<std::mutex> lock(m_ChannelDataLock);
        // One millisecond past the deadline, because the test above is a strict "later than": a
        // wake-up exactly at the deadline would not end the loop. With 3 ms left the wait lasts at
        // most 4 ms, with 50 ms left it lasts 5.
        const auto wake = std::min(deadline + std::chrono::milliseconds(1), Clock::now() + kSelectRecheck);
        // The predicate runs with the lock held and ignores spurious wake-ups. A device that stops
        // running ends the wait too.
        m_ChannelDataCond.wait_until(lock, wake, [&] { return m_ChannelDataCount != seen || !IsRunning(); });
        if (!IsRunning())
            break;
    }

    // Nothing ready is a success for a call with timeout 0, which also clears the threshold, and
    // ERR_BUFFER_EMPTY for any other.
    if (ready.empty()) {
        set->ChannelCount = 0;
        if (timeoutMs == 0) {
            set->ChannelThreshold = 0;
            return STATUS_NOERROR;
        }
        return ERR_BUFFER_EMPTY;
    }
    // `ready` holds at most one entry for each listed channel, so writing it back cannot run past
    // the application's list.
    set->ChannelCount = ready.size();
    for (size_t n = 0; n < ready.size(); ++n) {
        set->ChannelList[n] = ready[n].apiId;
        LOG_WRITE(0, "Return Channel:0x%08x", static_cast<unsigned>(ready[n].apiId));
    }
    // A partial result is still handed out: with a threshold of 2 and one ready channel at the
    // deadline, the count is 1 and the code is ERR_TIMEOUT.
    return waits && ready.size() < threshold ? ERR_TIMEOUT : STATUS_NOERROR;
}

}  // namespace pelloran50
