// Facts about the box and the library that need no box request: the
// device and protocol information tables, the network adapter that carries
// the box connection, and the box's serial and model texts.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <initializer_list>
#include <cstring>
#include <string>
#include <vector>

#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Nio/CTcpSocket.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "j2534/j2534_v0404.h"
#include "platform/AdapterList.h"

namespace pelloran32 {
namespace {

// What GET_DEVICE_INFO does with one parameter.
enum class DeviceAnswer {
    SerialLow,   // Value = the box serial's low part
    SerialHigh,  // Value = its high part
    // The bits are merged into what the caller left in Value, so the result depends on the
    // incoming value; the two entries below work the same way with their own bits.
    Or101,       // Value |= 0x101
    Or001,
    Or100,
    Supported,   // Value unchanged
    Unsupported  // Value unchanged
};

// Both ends belong to the range, so a single id is written with First equal to Last, as in {16,
// 16}.
struct IdRange {
    unsigned long First;
    unsigned long Last;
};

// An id matches when at least one range holds it; the order of the ranges does not matter, and an
// empty list matches nothing.
bool InRanges(unsigned long id, std::initializer_list<IdRange> ranges) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [id](const IdRange& range) { return id >= range.First && id <= range.Last; });
}

// Classifies a parameter id for IOCTLGetDeviceInfo. No id lies in two of the groups below, so the
// order of the tests does not affect the result; an id added to one group must stay out of the
// others, or the earlier test wins. For example, 16 gives Or101, 20 gives Or100, and 17 falls
// through every test to Unsupported.
DeviceAnswer DeviceAnswerFor(unsigned long id) {
    if (id == 1)
        return DeviceAnswer::SerialLow;
    if (id == 73)
        return DeviceAnswer::SerialHigh;
    if (InRanges(id, {{2, 7}, {16, 16}, {53, 58}, {67, 67}}))
        return DeviceAnswer::Or101;
    if (InRanges(id, {{8, 11}}))
        return DeviceAnswer::Or001;
    if (InRanges(id, {{12, 15}, {19, 20}, {49, 50}, {59, 66}, {70, 70}, {74, 75}}))
        return DeviceAnswer::Or100;
    if (InRanges(id, {{25, 41}, {51, 52}}))
        return DeviceAnswer::Supported;
    return DeviceAnswer::Unsupported;
}

// GET_PROTOCOL_INFO: the value the library reports for a parameter, or
// none where it only marks the parameter as supported.
struct ProtocolAnswer {
    bool Supported;
    // When this is false the number in Value is only a filler, and IOCTLGetProtocolInfo leaves the
    // caller's own Value as it was.
    bool HasValue;
    unsigned long Value;
};

// Ids with a fixed number return straight from the switch; the rest reach the range test after it.
// Together the two cover 1 to 27 without a gap, so 0 and anything from 28 up is reported as
// unsupported. For example, 4 gives supported with the value 12, while 7 gives supported without a
// value.
ProtocolAnswer ProtocolAnswerFor(unsigned long id) {
    switch (id) {
        case 1:  // MAX_RX_BUFFER_SIZE
            return {true, true, 1024};
        case 2:   // MAX_PASS_FILTER
        case 3:   // MAX_BLOCK_FILTER
        case 8:   // MAX_REPEAT_MESSAGING
        case 11:  // MAX_FUNCT_MSG_LOOKUP
            return {true, true, 20};
        case 4:  // MAX_FILTER_MSG_LENGTH
            return {true, true, 12};
        case 5:   // MAX_PERIODIC_MSGS
        case 18:  // MAX_FLOW_CONTROL_FILTER
            return {true, true, 64};
        case 6:  // MAX_PERIODIC_MSG_LENGTH
        case 9:  // MAX_REPEAT_MESSAGING_LENGTH
            return {true, true, 4128};
        case 12:  // PARITY_SUPPORTED
            return {true, true, 6};
        case 13:  // DATA_BITS_SUPPORTED
            return {true, true, 3};
        case 14:  // FIVE_BAUD_MOD_SUPPORTED
            return {true, true, 15};
        case 27:  // TIMESTAMP_RESOLUTION
            return {true, true, 1};
        default:
            break;
    }
    // These are the ids between 1 and 27 that the switch does not list. An id that gains a value
    // needs a case above, since a case returns before this line is reached.
    const bool supported = InRanges(id, {{7, 7}, {10, 10}, {15, 17}, {19, 26}});
    return {supported, false, 0};
}

// The caller's parameter list, or null when it cannot be walked.
SPARAM_LIST* ParamList(void* output) {
    auto* list = static_cast<SPARAM_LIST*>(output);
    // A null ParamPtr is accepted together with a count of 0: the callers' loops then never touch
    // the pointer, and the IOCTL succeeds without writing anything.
    if (list == nullptr || (list->NumOfParams != 0 && list->ParamPtr == nullptr))
        return nullptr;
    return list;
}

// Copies `text` into a field of `size` bytes: at most size - 1 bytes, the
// rest of the field zero.
void CopyField(char* field, std::size_t size, const std::string& text) {
    // The size must be at least 1, because size - 1 on an unsigned 0 would wrap to a huge count.
    // With a 4-byte field, "abcdef" is cut to "abc" and the last byte becomes 0.
    const std::size_t count = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), count);
    std::memset(field + count, 0, size - count);
}

// Unlike CopyField, this writes only the text and one NUL and leaves the rest of the caller's
// buffer alone: "AB" changes three bytes. The buffer's size is not passed in, so the caller must
// provide kVciTextSize bytes.
int32_t CopyVciText(void* output, const std::string& text) {
    auto* out = static_cast<char*>(output);
    if (out == nullptr)
        return ERR_NULL_PARAMETER;
    const std::size_t count = std::min(text.size(), TransformProtocol::kVciTextSize - 1);
    std::memcpy(out, text.data(), count);
    out[count] = '\0';
    return STATUS_NOERROR;
}

}  // namespace

int32_t IOCTLGetDeviceInfo(TransformProtocol& protocol, uint8_t, uint32_t, uint32_t, void*, void* output) {
    LOG_PRINT("-- IOCTLGetDeviceInfo() --");
    SPARAM_LIST* list = ParamList(output);
    if (list == nullptr)
        return ERR_NULL_PARAMETER;
    // The device may be null; the serial parameters then report 0 and are still marked as
    // supported.
    ITransformProtocolCallback* device = protocol.Device();
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SPARAM& param = list->ParamPtr[i];
        // Set for each entry up front, so that only the Unsupported case has to take it back.
        param.Supported = 1;
        switch (DeviceAnswerFor(param.Parameter)) {
            case DeviceAnswer::SerialLow:
                param.Value = static_cast<unsigned long>(device != nullptr ? device->GetSerialLow() : 0);
                break;
            case DeviceAnswer::SerialHigh:
                param.Value = static_cast<unsigned long>(device != nullptr ? device->GetSerialHigh() : 0);
                break;
            case DeviceAnswer::Or101:
                // Bits already set by the caller survive: an incoming 0 becomes 0x101, and 0x10
                // becomes 0x111.
                param.Value |= 0x101;
                break;
            case DeviceAnswer::Or001:
                param.Value |= 0x001;
                break;
            case DeviceAnswer::Or100:
                param.Value |= 0x100;
                break;
            case DeviceAnswer::Supported:
                break;
            case DeviceAnswer::Unsupported:
                // Value is left as the caller passed it, so only Supported tells the caller that
                // there is no answer.
                param.Supported = 0;
                break;
        }
    }
    return STATUS_NOERROR;
}

int32_t IOCTLGetProtocolInfo(TransformProtocol&, uint8_t, uint32_t, uint32_t, void*, void* output) {
    LOG_PRINT("-- IOCTLGetProtocolInfo() --");
    SPARAM_LIST* list = ParamList(output);
    if (list == nullptr)
        return ERR_NULL_PARAMETER;
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        SPARAM& param = list->ParamPtr[i];
        const ProtocolAnswer answer = ProtocolAnswerFor(param.Parameter);
        param.Supported = answer.Supported ? 1 : 0;
        // For a parameter without a number, the caller's Value must not be overwritten with the
        // filler 0.
        if (answer.HasValue)
            param.Value = answer.Value;
    }
    return STATUS_NOERROR;
}

int32_t IOCTLGetEthernetInfo(TransformProtocol&, uint8_t, uint32_t, uint32_t, void*, void* output) {
    LOG_PRINT("-- IOCTLGetProtocolInfo() --");
    auto* info = static_cast<NDIS_ADAPTER_INFO*>(output);
    if (info == nullptr)
        return ERR_NULL_PARAMETER;
    // Found and DoipState are written before the adapter search, so they are valid even when the
    // function returns early or no adapter matches. The other fields are written only for a match.
    info->Found = 0;
    // The stored mode is shifted up by one for the caller, so a mode of 0 is reported as 1.
    info->DoipState = static_cast<uint32_t>(DoipMode.load() + 1);
    const std::string local = LocalIpText();
    if (local.empty())
        return STATUS_NOERROR;
    for (const platform::NetworkAdapter& adapter : platform::ListNetworkAdapters()) {
        // The empty test must come first, because front() on an empty list is undefined. Addresses
        // are compared as text, and only the first one counts: an adapter that carries the local
        // address in second place is skipped.
        if (adapter.Ipv4Addresses.empty() || adapter.Ipv4Addresses.front() != local)
            continue;
        in_addr address{};
        // The parsed address is already in network byte order and is copied without a swap, so the
        // first byte in the record is the first number of the dotted text.
        if (::inet_pton(AF_INET, local.c_str(), &address) == 1)
            std::memcpy(info->Ipv4Address, &address.s_addr, sizeof info->Ipv4Address);  // network order
        CopyField(info->AdapterName, sizeof info->AdapterName, adapter.Name);
        CopyField(info->Description, sizeof info->Description, adapter.Description);
        const std::size_t macBytes = std::min(adapter.HardwareAddress.size(), sizeof info->HardwareAddress);
        // Clearing the whole field first leaves zeros after a hardware address shorter than the
        // field; a longer one is cut by macBytes.
        std::memset(info->HardwareAddress, 0, sizeof info->HardwareAddress);
        std::memcpy(info->HardwareAddress, adapter.HardwareAddress.data(), macBytes);
        info->Found = 1;
    }
    return STATUS_NOERROR;
}

int32_t IOCTLGetVciSN(TransformProtocol&, uint8_t, uint32_t, uint32_t, void*, void* output) {
    LOG_PRINT("-- IOCTLGetVciSN() --");
    // The text is fetched once, so the caller's buffer and the log line show the same serial even
    // if the stored text changes in between.
    const std::string text = BoxSerialText.Get();
    const int32_t status = CopyVciText(output, text);
    if (status == STATUS_NOERROR)
        LOG_PRINT("Status %08x, VicSN=%s", 0u, text.c_str());
    return status;
}

int32_t IOCTLGetVciType(TransformProtocol&, uint8_t, uint32_t, uint32_t, void*, void* output) {
    LOG_PRINT("-- IOCTLGetVciType() --");
    const std::string text = BoxModelText.Get();
    const int32_t status = CopyVciText(output, text);
    if (status == STATUS_NOERROR)
        LOG_PRINT("Status %08x, VicType=%s ", 0u, text.c_str());
    return status;
}

}  // namespace pelloran32
