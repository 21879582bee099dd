// Channel connect and disconnect: the checks against what the box supports
// and what is already connected, the channel slots, and the pin-use flags.
#include "Vantrel/ChannelConnect.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "Src/J2534/ConnectBookkeeping.h"
#include "Src/J2534/ChannelSlots.h"
#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/ProtocolModule.h"
#include "Src/J2534/TransformProtocol.h"
#include "Vantrel/DeviceTable.h"
#include "Vantrel/ExportLog.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "include/j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

constexpr unsigned long kEthernet = 0x8013;
constexpr unsigned long kFdIso15765Gm = 0x1000C;
constexpr unsigned long kFdCanGm = 0x1000D;

ErrorMessage& Status() { return ErrorMessage::GetInstance(); }

const char* ProtocolName(unsigned long protocolId) {
    switch (protocolId) {
        case 1: return "J1850_VPW";
        case 2: return "J1850_PWM";
        case 3: return "ISO9141";
        case 4: return "ISO14230";
        case 5: return "CAN";
        case 6: return "ISO15765";
        case 7: return "SCI_A_ENGINE";
        case 8: return "SCI_A_TRANS";
        case 9: return "SCI_B_ENGINE";
        case 10: return "SCI_B_TRANS";
        case 0x8000: return "J1850VPW_PS";
        case 0x8001: return "J1850PWM_PS";
        case 0x8002: return "ISO9141_PS";
        case 0x8003: return "ISO14230_PS";
        case 0x8004: return "CAN_PS";
        case 0x8005: return "ISO15765_PS";
        case 0x8007: return "SW_ISO15765_PS";
        case 0x8008: return "SW_CAN_PS";
        case 0x8009: return "GM_UART_PS";
        case 0x800A: return "UART_ECHO_BYTE_PS";
        case 0x800B: return "HONDA_DIAGH_PS";
        case 0x800E: return "TP2_0_PS";
        case 0x800F: return "FT_CAN_PS";
        case 0x8010: return "FT_ISO15765_PS";
        case 0x8011: return "FD_CAN_PS";
        case 0x8012: return "FD_ISO15765_PS";
        case kFdIso15765Gm: return "FD_ISO15765_PS_GM";
        case kFdCanGm: return "FD_CAN_PS_GM";
        default: return nullptr;
    }
}

void LogConnectBegin(unsigned long protocolId, unsigned long flags, unsigned long baudRate) {
    const char* name = ProtocolName(protocolId);
    if (name != nullptr) {
        LOG_PRINT("----- PassThruConnect----- %s  ProtocolID: 0x%08x [%s], ConnectFlag: 0x%08x, BaudRate: 0x%08x ",
                  kApiBeginMarker, unsigned(protocolId), name, unsigned(flags), unsigned(baudRate));
    } else {
        LOG_PRINT("----- PassThruConnect----- %s  ProtocolID: 0x%08x, ConnectFlag: 0x%08x, BaudRate: 0x%08x ",
                  kApiBeginMarker, unsigned(protocolId), unsigned(flags), unsigned(baudRate));
    }
}

bool BaudRateAllowedForModel(unsigned long protocolId, unsigned long baud) {
    auto in = [baud](std::initializer_list<unsigned long> rates) {
        return std::find(rates.begin(), rates.end(), baud) != rates.end();
    };
    switch (protocolId) {
        case 1:
        case 0x8000:
            return in({10400, 41600});
        case 2:
        case 0x8001:
            return in({83300, 41600});
        case 3:
        case 4:
        case 0x8002:
        case 0x8003:
            return in({4800, 9600, 9615, 9800, 10000, 10400, 10870, 11905, 12500, 13158, 13889, 14706, 15625, 19200,
                       115200});
        case 5:
        case 6:
        case 0x8004:
        case 0x8005:
            return in({125000, 250000, 500000});
        default:
            return true;
    }
}

long RefuseBaudRate(unsigned long baud) {
    LOG_PRINT("------------------------------   ERR_INVALID_BAUDRATE: BaudRate: %d ---------------------------",
              static_cast<int>(baud));
    return Status().SetStatus(ERR_INVALID_BAUDRATE);
}

bool ProtocolSupported(unsigned long protocolId) {
    return (protocolId >= 1 && protocolId <= 10) || (protocolId >= 0x8000 && protocolId <= 0x8005) ||
           (protocolId >= 0x8007 && protocolId <= 0x8013) || protocolId == kFdIso15765Gm || protocolId == kFdCanGm;
}

bool IsCanFamily(unsigned long protocolId) {
    switch (protocolId) {
        case 5:
        case 6:
        case 0x8004:
        case 0x8005:
        case 0x8007:
        case 0x8008:
        case 0x800F:
        case 0x8010:
        case 0x8011:
        case 0x8012:
        case kFdIso15765Gm:
        case kFdCanGm:
            return true;
        default:
            return false;
    }
}

// The protocols that may not share the K-line with the requested one.
std::vector<unsigned long> ExclusiveWith(unsigned long protocolId) {
    switch (protocolId) {
        case 3: return {0x8002, 4, 0x8003};
        case 4: return {0x8002, 3, 0x8003};
        case 0x8002: return {3, 4, 0x8003};
        case 0x8003: return {0x8002, 3, 4};
        case 0x800C: return {0x800C};
        case 0x800D: return {0x800D};
        default: return {};
    }
}

struct ChannelRecord {
    uint32_t protocolId;
    int32_t pins;
    uint8_t moduleCode;
};

std::vector<ChannelRecord> ChannelRecords() {
    std::vector<ChannelRecord> records;
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    for (const auto& [channel, module] : ChannelMap()) {
        if (module != nullptr) records.push_back({module->ProtocolID, module->Pins, module->SubCmd});
    }
    return records;
}

long NotConnected() {
    LOG_PRINT("%s", kNotConnectedLine);
    return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);
}

// A single-wire CAN channel takes over pins 6 and 14 from a raw CAN channel:
// the saved connect frame moves that channel to the second CAN resource.
void ResendSavedConnectFrame(DeviceIo* device) {
    std::vector<uint8_t> frame;
    {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        if (SavedConnectFrames.empty()) return;
        const SavedConnectFrame& saved = SavedConnectFrames.rbegin()->second;
        frame.assign(saved.Frame, saved.Frame + std::min<std::size_t>(saved.Length, 64));
    }
    if (frame.empty()) return;
    const int32_t status = device->Protocol()->ResendStoredFrame(frame.data(), frame.size() - 1);
    Status().SetErrorCode(status & 0xFF);
    CanPins614InUse.store(false);
    SecondCanInUse.store(true);
}

// Whether a channel of this ProtocolID is open in the slot: a ChannelID that
// was never handed out, or whose channel is gone, names none, and must not
// reach a later channel that took the same slot.
bool ChannelOpenInSlot(uint8_t slot, uint32_t protocolId) {
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    const auto found = ChannelMap().find(slot);
    return found != ChannelMap().end() && found->second != nullptr && found->second->ProtocolID == protocolId;
}

}  // namespace

long ConnectChannel(unsigned long deviceId, unsigned long protocolId, unsigned long flags, unsigned long baudRate,
                    unsigned long* pChannelID) {
    if (!LibraryOpen.load()) {
        LOG_PRINT("%s", kNotOpenLine);
        return Status().SetStatus(ERR_DEVICE_NOT_OPEN);
    }
    LogConnectBegin(protocolId, flags, baudRate);
    if (BoxModelFlag.load() && !BaudRateAllowedForModel(protocolId, baudRate)) return RefuseBaudRate(baudRate);

    DeviceRef device = GetDeviceIoByDeviceID(static_cast<int32_t>(deviceId));
    if (device == nullptr) return Status().SetStatus(ERR_INVALID_DEVICE_ID);
    const bool newFirmware = device->m_FirmwareFlag != 0;
    if (!newFirmware && (protocolId == CAN || protocolId == ISO15765) && CanPins614InUse.load() &&
        SecondCanInUse.load()) {
        return Status().SetStatus(ERR_CHANNEL_IN_USE);
    }
    if (!ProtocolSupported(protocolId)) return Status().SetStatus(ERR_NOT_SUPPORTED);

    if (!newFirmware && (protocolId == 0x8007 || protocolId == 0x8008)) {
        for (const ChannelRecord& r : ChannelRecords()) {
            if (r.pins == 0x060E) ResendSavedConnectFrame(device.get());
        }
    }

    if (protocolId == kEthernet) {
        if (RemoteDiagnosis.load()) return Status().SetStatus(ERR_NOT_SUPPORTED);
        if (pChannelID == nullptr) {
            LOG_PRINT("------------------------------   J2534_ERR_NULL_PARAMETER == NULL  pChannelID:%08x "
                      "------------------------------",
                      0u);
            return Status().SetStatus(ERR_NULL_PARAMETER);
        }
        *pChannelID = MakeChannelID(0, deviceId, kEthernet);
        const int32_t status = device->Protocol()->EthernetConnect(flags);
        if (status != 0) {
            if (!device->IsConnected()) return NotConnected();
            LOG_PRINT("EthernetConnect(): ------------------------------Status   %08x   --------------------------------",
                      status);
            return Status().SetStatus(status);
        }
        LOG_PRINT("----- PassThruConnect----- <<<<<<<<<<<<<<<<<api_end<<<<<<<<<<<<<<<<  Status: %08x", 0u);
        return STATUS_NOERROR;
    }

    if ((protocolId == 0x8007 || protocolId == 0x8008) && baudRate > 33300 && baudRate <= 33399) {
        baudRate = 33300;
        LOG_PRINT("----- PassThruConnect----- Change BaudRate, BaudRate Is: 0x%08x ", unsigned(baudRate));
    }
    if (protocolId == 0x800D && (baudRate < 200 || baudRate > 115200)) return RefuseBaudRate(baudRate);
    if (protocolId == 0x800C) {
        if (baudRate < 250000 || baudRate > 500000) return RefuseBaudRate(baudRate);
        if (flags != 0x100) return Status().SetStatus(ERR_INVALID_FLAGS);
    }
    if (IsCanFamily(protocolId) && flags != 0 && flags != 0x100 && flags != 0x800 && flags != 0x900) {
        return Status().SetStatus(ERR_INVALID_FLAGS);
    }
    const auto records = ChannelRecords();
    for (const ChannelRecord& r : records) {
        if ((Is(r.moduleCode, ModuleCode::Can) && protocolId == CAN) ||
            (Is(r.moduleCode, ModuleCode::Iso15765) && protocolId == ISO15765)) {
            return Status().SetStatus(ERR_CHANNEL_IN_USE);
        }
    }
    const auto exclusive = ExclusiveWith(protocolId);
    for (const ChannelRecord& r : records) {
        if (std::find(exclusive.begin(), exclusive.end(), r.protocolId) != exclusive.end()) {
            return Status().SetStatus(ERR_CHANNEL_IN_USE);
        }
    }
    if (!device->IsConnected()) return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);

    int32_t status = 0;
    {
        std::lock_guard<std::mutex> lock(ChannelSlotMutex());
        if (pChannelID == nullptr) {
            LOG_PRINT("------------------------------   J2534_ERR_NULL_PARAMETER == NULL  pChannelID:%08x "
                      "------------------------------",
                      0u);
            return Status().SetStatus(ERR_NULL_PARAMETER);
        }
        std::vector<uint8_t>& slots = ChannelSlots();
        uint8_t slot = 0;
        while (slot < kChannelSlotCount && std::find(slots.begin(), slots.end(), slot) != slots.end()) ++slot;
        // Every slot holds an open channel: reusing one would overwrite its
        // record in the channel map.
        if (slot == kChannelSlotCount) return Status().SetStatus(ERR_EXCEEDED_LIMIT);
        slots.push_back(slot);

        status = Status().SetStatus(
            device->Protocol()->PassThruConnect(protocolId, flags, static_cast<uint32_t>(baudRate), slot));
        if (status != 0) {
            // A channel the box refused is not open: its slot and record are
            // free again, it holds no pins, and the caller gets no ChannelID
            // that a later channel in the same slot would answer to.
            if (ChannelRecordRef module = device->Protocol()->GetModuleByChannel(slot)) {
                std::lock_guard<std::mutex> mapLock(ChannelMapMutex());
                module->Reset();
                module->Connected = 0;
            }
            slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
        } else {
            *pChannelID = MakeChannelID(slot, deviceId, protocolId);
            if (protocolId == CAN || protocolId == ISO15765) CanPins614InUse.store(true);
        }
    }
    if (status != 0 && !device->IsConnected()) return NotConnected();
    LOG_PRINT("----- PassThruConnect----- <<<<<<<<<<<<<<<<<api_end<<<<<<<<<<<<<<<<  Status: %08x", unsigned(status));
    return status;
}

long DisconnectChannel(unsigned long channelId) {
    if (!LibraryOpen.load()) {
        LOG_PRINT("%s", kNotOpenLine);
        return Status().SetStatus(ERR_DEVICE_NOT_OPEN);
    }
    LOG_PRINT("----- PassThruDisconnect() ----- %s  ChannelID: %08x", kApiBeginMarker, unsigned(channelId));
    const uint32_t protocolId = ChannelIdProtocol(static_cast<uint32_t>(channelId));
    const uint8_t slot = static_cast<uint8_t>(ChannelIdSlot(static_cast<uint32_t>(channelId)));
    DeviceRef device = GetDeviceIoByDeviceID(static_cast<int32_t>(ChannelIdDevice(static_cast<uint32_t>(channelId))));
    if (device == nullptr) return Status().SetStatus(ERR_INVALID_CHANNEL_ID);
    if (!device->IsConnected()) return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);

    if (protocolId == kEthernet) {
        const int32_t status = device->Protocol()->BoxType();
        if (status != 0) {
            if (!device->IsConnected()) return NotConnected();
            LOG_PRINT("EthernetConnect(): ------------------------------Status   %08x   --------------------------------",
                      status);
            return Status().SetStatus(status);
        }
        LOG_PRINT("----- PassThruConnect----- <<<<<<<<<<<<<<<<<api_end<<<<<<<<<<<<<<<<  Status: %08x", 0u);
        return STATUS_NOERROR;
    }
    if (!ChannelOpenInSlot(slot, protocolId)) return Status().SetStatus(ERR_INVALID_CHANNEL_ID);
    const int32_t status = Status().SetStatus(device->Protocol()->PassThruDisconnect(protocolId, slot));
    LOG_PRINT("----- PassThruDisconnect() ----- %s\r\n", kApiEndMarker);
    if (status != 0 && !device->IsConnected()) return NotConnected();
    if (device->m_FirmwareFlag != 0) TransformProtocol::ReleaseCanSlot(slot);
    return status;
}

}  // namespace pelloran32
