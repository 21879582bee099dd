#include "passthru0500/channels/BaseLogcalProtocolChannel.h"

namespace pelloran50 {

BaseLogcalProtocolChannel::BaseLogcalProtocolChannel(INioCallback* device) : BaseProtocolChannel(device, true) {}

int32_t BaseLogcalProtocolChannel::ParseRxFrame(ByteBuffer frame, ChannelRxEntry* entry) {
    return ParseBoxRxFrame(frame, entry);
}

int32_t BaseLogcalProtocolChannel::SendLogicalConfigCells(ConfigCellList cells) {
    ByteBuffer payload = BuildConfigCellsPayload(static_cast<uint8_t>(m_BoxChannel),
                                                 static_cast<uint8_t>(m_BoxProtocolCode), cells);
    std::optional<uint32_t> status;
    const int32_t exchanged = ExchangeChannelCommand(*this, payload, &status);
    if (exchanged != STATUS_NOERROR)
        return exchanged;
    return BoxStatusCode(status.value_or(0));
}

int32_t BaseLogcalProtocolChannel::InstallLogicalFilter(FilterRequest request) {
    ByteBuffer payload = BuildInstallFilterPayload(static_cast<uint8_t>(m_BoxChannel),
                                                   static_cast<uint8_t>(m_BoxProtocolCode),
                                                   static_cast<uint8_t>(m_LogicalId), request);
    std::optional<uint32_t> status;
    const int32_t exchanged = ExchangeChannelCommand(*this, payload, &status, 7);
    if (exchanged != STATUS_NOERROR)
        return exchanged;
    if (status.value_or(0) != 0)
        return static_cast<int32_t>(*status);
    const std::optional<uint32_t> filterId = ReadValueBE(payload, 6, 1);
    // A reply too short for the id reports nothing the application could stop.
    if (!filterId)
        return ERR_FAILED;
    if (request.FilterIdOut != nullptr)
        *request.FilterIdOut = *filterId;
    return STATUS_NOERROR;
}

int32_t BaseLogcalProtocolChannel::RemoveLogicalFilter(uint8_t filterId) {
    ByteBuffer payload = BuildRemoveFilterPayload(static_cast<uint8_t>(m_BoxChannel),
                                                  static_cast<uint8_t>(m_BoxProtocolCode),
                                                  static_cast<uint8_t>(m_LogicalId), filterId);
    std::optional<uint32_t> status;
    const int32_t exchanged = ExchangeChannelCommand(*this, payload, &status);
    if (exchanged != STATUS_NOERROR)
        return exchanged;
    return BoxStatusCode(status.value_or(0));
}

int32_t BaseLogcalProtocolChannel::SendAddressList(std::vector<AddressEntry> entries) {
    ByteBuffer payload = BuildAddressListPayload(static_cast<uint8_t>(m_BoxChannel),
                                                 static_cast<uint8_t>(m_BoxProtocolCode),
                                                 static_cast<uint8_t>(m_LogicalId), entries);
    std::optional<uint32_t> status;
    const int32_t exchanged = ExchangeChannelCommand(*this, payload, &status);
    if (exchanged != STATUS_NOERROR)
        return exchanged;
    return static_cast<int32_t>(status.value_or(0));
}

int32_t BaseLogcalProtocolChannel::ClearAddressList() {
    return SendAddressList({});
}

ByteBuffer BaseLogcalProtocolChannel::BuildLogicalTxFrame(uint32_t flagWord, const ByteBuffer& data,
                                                          uint32_t msgHandle) {
    return BuildTransmitPayload(static_cast<uint8_t>(m_BoxChannel), static_cast<uint8_t>(m_BoxProtocolCode),
                                static_cast<uint8_t>(m_LogicalId), msgHandle, flagWord, data);
}

}  // namespace pelloran50
