#pragma once

#include <cstdint>

namespace pelloran32 {

// PassThruConnect and PassThruDisconnect. They record their statuses
// themselves (some paths return without recording), so the exports return
// the result as it is.
long ConnectChannel(unsigned long deviceId, unsigned long protocolId, unsigned long flags,
                    unsigned long baudRate, unsigned long* pChannelID);
long DisconnectChannel(unsigned long channelId);

}  // namespace pelloran32
