/*
 * Turns the operations of a logical channel into box requests and their replies into status codes.
 * Configuration, filter and address-list calls each build a payload that starts from the box
 * channel and protocol code, then pass it to an exchange helper whose status they return. Transmit
 * frames are only built here, and the caller gets the bytes. Received frames go to the parser of
 * the base class.
 */
#include "passthru0500/channels/BaseLogcalProtocolChannel.h"

#include <optional>
#include <utility>

namespace pelloran50 {

BaseLogcalProtocolChannel::BaseLogcalProtocolChannel(INioCallback* device)
    : BaseProtocolChannel(device, true) {}

int32_t BaseLogcalProtocolChannel::ParseRxFrame(ByteBuffer frame, ChannelRxEntry* entry) {
    return ParseBoxRxFrame(std::move(frame), entry);
}

int32_t BaseLogcalProtocolChannel::SendLogicalConfigCells(ConfigCellList cells) {
    return ExchangeForStatus(*this,
                             BuildConfigCellsPayload(static_cast<uint8_t>(m_BoxChannel),
                                                     static_cast<uint8_t>(m_BoxProtocolCode), cells),
                             ReplyStatus::BoxCode);
}

int32_t BaseLogcalProtocolChannel::SendChildConfigCells(ConfigCellList cells) {
    // The target cell goes in front of the caller's cells: {A, B} is sent as {target, A, B}, with
    // the logical id as the target's value.
    cells.insert(cells.begin(), ParameterEntry(kTargetCellId, m_LogicalId));
    return SendLogicalConfigCells(std::move(cells));
}

int32_t BaseLogcalProtocolChannel::SendAndStoreChildConfig(ConfigCellList cells,
                                                           const ConfigCellList& values) {
    // The box is asked first, so a refused or unanswered request leaves the stored values as they
    // were. What is stored comes from `values`, which may differ from the cells sent.
    const int32_t status = SendChildConfigCells(std::move(cells));
    if (status == STATUS_NOERROR)
        StoreConfigCells(values);
    return status;
}

int32_t BaseLogcalProtocolChannel::WalkConfigList(
    const SCONFIG_LIST* list,
    const std::function<int32_t(const ParameterEntry& entry, uint32_t value)>& take) {
    // A null ConfigPtr is an error only when NumOfParams is not 0; an empty list passes and
    // returns STATUS_NOERROR without calling `take`.
    if (list == nullptr || (list->NumOfParams != 0 && list->ConfigPtr == nullptr))
        return ERR_NULL_PARAMETER;
    for (unsigned long i = 0; i < list->NumOfParams; ++i) {
        const SCONFIG& config = list->ConfigPtr[i];
        // A parameter without an entry is skipped, not reported, so the caller gets no sign of it
        // in the status.
        const std::optional<ParameterEntry> entry = CopyParamEntry(static_cast<uint32_t>(config.Parameter));
        if (!entry)
            continue;
        // The first failure ends the walk: if the second of three entries fails, the third is
        // never offered, while whatever `take` did for the first stands.
        const int32_t status = take(*entry, static_cast<uint32_t>(config.Value));
        if (status != STATUS_NOERROR)
            return status;
    }
    return STATUS_NOERROR;
}

int32_t BaseLogcalProtocolChannel::InstallLogicalFilter(FilterRequest request) {
    return ExchangeFilterInstall(
        *this,
        BuildInstallFilterPayload(static_cast<uint8_t>(m_BoxChannel), static_cast<uint8_t>(m_BoxProtocolCode),
                                  static_cast<uint8_t>(m_LogicalId), request),
        request);
}

int32_t BaseLogcalProtocolChannel::RemoveLogicalFilter(uint8_t filterId) {
    return ExchangeForStatus(
        *this,
        BuildRemoveFilterPayload(static_cast<uint8_t>(m_BoxChannel), static_cast<uint8_t>(m_BoxProtocolCode),
                                 static_cast<uint8_t>(m_LogicalId), filterId),
        ReplyStatus::BoxCode);
}

int32_t BaseLogcalProtocolChannel::SendAddressList(std::vector<AddressEntry> entries) {
    // Unlike the configuration and filter removal requests, this one asks for the reply's status
    // as Raw, not as BoxCode.
    return ExchangeForStatus(
        *this,
        BuildAddressListPayload(static_cast<uint8_t>(m_BoxChannel), static_cast<uint8_t>(m_BoxProtocolCode),
                                static_cast<uint8_t>(m_LogicalId), entries),
        ReplyStatus::Raw);
}

int32_t BaseLogcalProtocolChannel::ClearAddressList() {
    // Clearing is an address-list request with no entries, so it returns the same kind of status.
    return SendAddressList({});
}

ByteBuffer BaseLogcalProtocolChannel::BuildLogicalTxFrame(uint32_t flagWord, const ByteBuffer& data,
                                                          uint32_t msgHandle) {
    return BuildTransmitPayload(static_cast<uint8_t>(m_BoxChannel), static_cast<uint8_t>(m_BoxProtocolCode),
                                static_cast<uint8_t>(m_LogicalId), msgHandle, flagWord, data);
}

}  // namespace pelloran50
