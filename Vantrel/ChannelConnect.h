#pragma once

#include <cstdint>

#include "Vantrel/DeviceTable.h"

namespace pelloran32 {

// PassThruConnect and PassThruDisconnect. They record their statuses
// themselves (some paths return without recording), so the exports return
// the result as it is.
long ConnectChannel(unsigned long deviceId, unsigned long protocolId, unsigned long flags,
                    unsigned long baudRate, unsigned long* pChannelID);
long DisconnectChannel(unsigned long channelId);

// The device of the channel a ChannelID names, for the channel exports: null
// when the id names no device or no channel that is connected now (one
// disconnected or refused by the box, a slot that is free or holds a channel
// of another protocol), so that such an id reaches neither the box nor the
// channel that holds its slot. The Ethernet channel keeps no record: its id
// needs the device and the channel's connected flag.
DeviceRef DeviceOfOpenChannel(unsigned long channelId);

}  // namespace pelloran32
