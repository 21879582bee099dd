/*
 * Makes the protocol objects that run on top of a CAN-family physical channel. A constant table
 * pairs each ProtocolID with a function that builds one class, and the creating function looks the
 * id up there. Several ids share a class, so a new id for an existing protocol needs only a row.
 */
#include "passthru0500/channels/LogicalChannelFactory.h"

#include "j2534/j2534_v0500.h"
#include "passthru0500/channels/ISO15765ProtocolChannel.h"
#include "passthru0500/channels/J1939ProtocolChannel.h"
#include "passthru0500/channels/TP20Channels.h"

namespace pelloran50 {
namespace {

template <class Channel>
constexpr auto Make = MakeChannelOf<BaseLogcalProtocolChannel, Channel>;

constexpr LogicalChannelRow kRows[] = {
    {ISO15765, Make<ISO15765ProtocolChannel>},    {ISO15765_LOGICAL, Make<ISO15765ProtocolChannel>},
    {ISO15765_PS, Make<ISO15765ProtocolChannel>}, {J1939_LOGICAL, Make<J1939ProtocolChannel>},
    {TP2_0_LOGICAL, Make<TP20ProtocolChannel>},   {TP2_0_PS, Make<TP20ProtocolChannel>},
};

}  // namespace

std::span<const LogicalChannelRow> LogicalChannelRows() {
    return kRows;
}

std::unique_ptr<BaseLogcalProtocolChannel> MakeLogicalChannelObject(uint32_t protocolId,
                                                                    INioCallback* device) {
    return MakeByRow(LogicalChannelRows(), protocolId, device);
}

}  // namespace pelloran50
