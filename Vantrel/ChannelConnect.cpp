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
#include "Src/J2534/ProtocolFamilies.h"
#include "Src/J2534/ProtocolModule.h"
#include "Src/J2534/TransformProtocol.h"
#include "Vantrel/DeviceTable.h"
#include "Vantrel/ExportLog.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "include/j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

// The single place where this code reaches the shared error state. The refusals below return the
// result of SetStatus directly, so the code handed to the caller is recorded there in the same
// step.
ErrorMessage& Status() {
    return ErrorMessage::GetInstance();
}

// Serves the connect log only and decides nothing about support. Some protocols that
// ConnectChannel accepts have no case here, J1939_PS, J1708_PS and ETHERNET_PS among them, so null
// means "log the number alone", not "unknown protocol".
const char* ProtocolName(unsigned long protocolId) {
    switch (protocolId) {
        case J1850VPW:
            return "J1850_VPW";
        case J1850PWM:
            return "J1850_PWM";
        case ISO9141:
            return "ISO9141";
        case ISO14230:
            return "ISO14230";
        case CAN:
            return "CAN";
        case ISO15765:
            return "ISO15765";
        case SCI_A_ENGINE:
            return "SCI_A_ENGINE";
        case SCI_A_TRANS:
            return "SCI_A_TRANS";
        case SCI_B_ENGINE:
            return "SCI_B_ENGINE";
        case SCI_B_TRANS:
            return "SCI_B_TRANS";
        case J1850VPW_PS:
            return "J1850VPW_PS";
        case J1850PWM_PS:
            return "J1850PWM_PS";
        case ISO9141_PS:
            return "ISO9141_PS";
        case ISO14230_PS:
            return "ISO14230_PS";
        case CAN_PS:
            return "CAN_PS";
        case ISO15765_PS:
            return "ISO15765_PS";
        case SW_ISO15765_PS:
            return "SW_ISO15765_PS";
        case SW_CAN_PS:
            return "SW_CAN_PS";
        case GM_UART_PS:
            return "GM_UART_PS";
        case UART_ECHO_BYTE_PS:
            return "UART_ECHO_BYTE_PS";
        case HONDA_DIAGH_PS:
            return "HONDA_DIAGH_PS";
        case TP2_0_PS:
            return "TP2_0_PS";
        case FT_CAN_PS:
            return "FT_CAN_PS";
        case FT_ISO15765_PS:
            return "FT_ISO15765_PS";
        case FD_CAN_PS:
            return "FD_CAN_PS";
        case FD_ISO15765_PS:
            return "FD_ISO15765_PS";
        case FD_ISO15765_PS_GM:
            return "FD_ISO15765_PS_GM";
        case FD_CAN_PS_GM:
            return "FD_CAN_PS_GM";
        default:
            return nullptr;
    }
}

void LogConnectBegin(unsigned long protocolId, unsigned long flags, unsigned long baudRate) {
    const char* name = ProtocolName(protocolId);
    // A null name must not reach a %s conversion, hence two format strings instead of one.
    if (name != nullptr) {
        LOG_PRINT(
            "----- PassThruConnect----- %s  ProtocolID: 0x%08x [%s], ConnectFlag: 0x%08x, BaudRate: 0x%08x ",
            kApiBeginMarker, unsigned(protocolId), name, unsigned(flags), unsigned(baudRate));
    } else {
        LOG_PRINT("----- PassThruConnect----- %s  ProtocolID: 0x%08x, ConnectFlag: 0x%08x, BaudRate: 0x%08x ",
                  kApiBeginMarker, unsigned(protocolId), unsigned(flags), unsigned(baudRate));
    }
}

// Exact membership test, not a range: CAN at 500000 passes, while 500001 or 1000000 fails.
// ConnectChannel consults it only while BoxModelFlag is set. A protocol without a list passes with
// whatever rate it brings and is left to the later range checks.
bool BaudRateAllowedForModel(unsigned long protocolId, unsigned long baud) {
    auto in = [baud](std::initializer_list<unsigned long> rates) {
        return std::find(rates.begin(), rates.end(), baud) != rates.end();
    };
    switch (protocolId) {
        case J1850VPW:
        case J1850VPW_PS:
            return in({10400, 41600});
        case J1850PWM:
        case J1850PWM_PS:
            return in({83300, 41600});
        case ISO9141:
        case ISO14230:
        case ISO9141_PS:
        case ISO14230_PS:
            return in({4800, 9600, 9615, 9800, 10000, 10400, 10870, 11905, 12500, 13158, 13889, 14706, 15625,
                       19200, 115200});
        case CAN:
        case ISO15765:
        case CAN_PS:
        case ISO15765_PS:
            return in({125000, 250000, 500000});
        default:
            return true;
    }
}

// Logs, records and returns the refusal in one call, so that a check can end with "return
// RefuseBaudRate(...)".
long RefuseBaudRate(unsigned long baud) {
    LOG_PRINT(
        "------------------------------   ERR_INVALID_BAUDRATE: BaudRate: %d ---------------------------",
        static_cast<int>(baud));
    return Status().SetStatus(ERR_INVALID_BAUDRATE);
}

// The three ranges are inclusive and rest on the numeric order of the protocol constants, so a
// constant added inside a range is accepted without a change here. The two GM variants of FD CAN
// are tested one by one. ETHERNET_PS is the upper end of the third range and so gets through to
// its own branch in ConnectChannel.
bool ProtocolSupported(unsigned long protocolId) {
    return (protocolId >= J1850VPW && protocolId <= SCI_B_TRANS) ||
           (protocolId >= J1850VPW_PS && protocolId <= ISO15765_PS) ||
           (protocolId >= SW_ISO15765_PS && protocolId <= ETHERNET_PS) || protocolId == FD_ISO15765_PS_GM ||
           protocolId == FD_CAN_PS_GM;
}

// The protocols that may not share the K-line with the requested one.
std::vector<unsigned long> ExclusiveWith(unsigned long protocolId) {
    // Each of the four K-line protocols names the other three but not itself, so this list alone
    // does not refuse a second ISO9141 beside a first. J1939_PS and J1708_PS name only themselves,
    // which limits each to one channel. An empty list means no conflict is looked for.
    switch (protocolId) {
        case ISO9141:
            return {ISO9141_PS, ISO14230, ISO14230_PS};
        case ISO14230:
            return {ISO9141_PS, ISO9141, ISO14230_PS};
        case ISO9141_PS:
            return {ISO9141, ISO14230, ISO14230_PS};
        case ISO14230_PS:
            return {ISO9141_PS, ISO9141, ISO14230};
        case J1939_PS:
            return {J1939_PS};
        case J1708_PS:
            return {J1708_PS};
        default:
            return {};
    }
}

// A copy of the few fields the conflict checks need, so that they can run after the map's lock is
// released.
struct ChannelRecord {
    uint32_t protocolId;
    int32_t pins;
    uint8_t moduleCode;
};

// Takes a snapshot under ChannelMapMutex. Callers loop over the copy because a step inside the
// loop may take the same mutex, as ResendSavedConnectFrame does; std::mutex is not recursive, so
// holding it across such a loop would deadlock.
std::vector<ChannelRecord> ChannelRecords() {
    std::vector<ChannelRecord> records;
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    for (const auto& [channel, module] : ChannelMap()) {
        // A slot can be present in the map with a null module, which must be skipped before its
        // fields are read.
        if (module != nullptr)
            records.push_back({module->ProtocolID, module->Pins, module->SubCmd});
    }
    return records;
}

// Used after a failed box call when the link turns out to be gone: the lost connection then
// replaces whatever status the call gave.
long NotConnected() {
    LOG_PRINT("%s", kNotConnectedLine);
    return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);
}

// A single-wire CAN channel takes over pins 6 and 14 from a raw CAN channel:
// the saved connect frame moves that channel to the second CAN resource.
void ResendSavedConnectFrame(DeviceIo* device) {
    std::vector<uint8_t> frame;
    {
        // The lock covers only the copy into the local vector. It is released before the frame
        // goes to the box, so other users of the map do not wait for that exchange.
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        if (SavedConnectFrames.empty())
            return;
        const SavedConnectFrame& saved = SavedConnectFrames.rbegin()->second;
        // At most 64 bytes are taken whatever Length says: a stored length of 80 yields 64 bytes,
        // one of 20 yields 20.
        frame.assign(saved.Frame, saved.Frame + std::min<std::size_t>(saved.Length, 64));
    }
    // A saved frame of length 0 must stop here, because the size passed below is one less than the
    // vector's and 0 - 1 would wrap to a huge unsigned value. A 20-byte frame is passed with size
    // 19.
    if (frame.empty())
        return;
    const int32_t status = device->Protocol()->ResendStoredFrame(frame.data(), frame.size() - 1);
    Status().SetErrorCode(status & 0xFF);
    // The two flags change together, since the pre-check in ConnectChannel refuses CAN and
    // ISO15765 on older firmware only when both are set. Clearing this one lets one more such
    // channel past that check; its success sets the flag again, and then both resources count as
    // taken.
    CanPins614InUse.store(false);
    SecondCanInUse.store(true);
}

// Whether a channel of this ProtocolID is open in the slot: a ChannelID that
// was never handed out, or whose channel is gone, names none, and must not
// reach a later channel that took the same slot. A disconnect leaves the
// record in the map with ProtocolID 0 (and, when the channel never got its
// pins, still flagged connected for the close), which no channel has.
bool ChannelOpenInSlot(uint8_t slot, uint32_t protocolId) {
    if (protocolId == 0)
        return false;
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    const auto found = ChannelMap().find(slot);
    return found != ChannelMap().end() && found->second != nullptr && found->second->ProtocolID == protocolId;
}

}  // namespace

// Runs the refusals first, roughly from cheap to costly, and talks to the box only when all have
// passed. Their order decides which error a caller sees when several apply. Outside the Ethernet
// branch, the ChannelID is written only once the box has accepted the channel.
long ConnectChannel(unsigned long deviceId, unsigned long protocolId, unsigned long flags,
                    unsigned long baudRate, unsigned long* pChannelID) {
    if (!LibraryOpen.load()) {
        LOG_PRINT("%s", kNotOpenLine);
        return Status().SetStatus(ERR_DEVICE_NOT_OPEN);
    }
    LogConnectBegin(protocolId, flags, baudRate);
    // Comes before the device lookup, so a rate outside the list together with a bad DeviceID is
    // reported as ERR_INVALID_BAUDRATE.
    if (BoxModelFlag.load() && !BaudRateAllowedForModel(protocolId, baudRate))
        return RefuseBaudRate(baudRate);

    DeviceRef device = GetDeviceIoByDeviceID(static_cast<int32_t>(deviceId));
    if (device == nullptr)
        return Status().SetStatus(ERR_INVALID_DEVICE_ID);
    // A nonzero firmware flag skips both the pin-flag refusal and the resending of the saved
    // frame. DisconnectChannel reads the same flag to decide whether a CAN slot has to be
    // released.
    const bool newFirmware = device->m_FirmwareFlag != 0;
    if (!newFirmware && (protocolId == CAN || protocolId == ISO15765) && CanPins614InUse.load() &&
        SecondCanInUse.load()) {
        return Status().SetStatus(ERR_CHANNEL_IN_USE);
    }
    if (!ProtocolSupported(protocolId))
        return Status().SetStatus(ERR_NOT_SUPPORTED);

    if (!newFirmware && (protocolId == SW_ISO15765_PS || protocolId == SW_CAN_PS)) {
        for (const ChannelRecord& r : ChannelRecords()) {
            if (r.pins == kPins6And14)
                ResendSavedConnectFrame(device.get());
        }
    }

    // Ethernet takes no entry in the slot table and no record in the channel map. Its ChannelID
    // carries slot 0, and EthernetChannelOpen alone says whether it is open, which is why this
    // branch returns before the slot search.
    if (protocolId == ETHERNET_PS) {
        if (RemoteDiagnosis.load())
            return Status().SetStatus(ERR_NOT_SUPPORTED);
        if (pChannelID == nullptr) {
            LOG_PRINT(
                "------------------------------   J2534_ERR_NULL_PARAMETER == NULL  pChannelID:%08x "
                "------------------------------",
                0u);
            return Status().SetStatus(ERR_NULL_PARAMETER);
        }
        *pChannelID = MakeChannelID(0, deviceId, ETHERNET_PS);
        const int32_t status = device->Protocol()->EthernetConnect(flags);
        if (status != 0) {
            if (!device->IsConnected())
                return NotConnected();
            LOG_PRINT(
                "EthernetConnect(): ------------------------------Status   %08x   "
                "--------------------------------",
                status);
            return Status().SetStatus(status);
        }
        // Set only after the box answered 0; DeviceOfOpenChannel accepts an Ethernet ChannelID by
        // this flag.
        EthernetChannelOpen.store(true);
        LOG_PRINT("----- PassThruConnect----- <<<<<<<<<<<<<<<<<api_end<<<<<<<<<<<<<<<<  Status: %08x", 0u);
        return STATUS_NOERROR;
    }

    // Rates from 33301 to 33399 are brought down to 33300, so a request for 33333 reaches the box
    // as 33300. Exactly 33300 needs no change, and 33400 is passed on as it is.
    if ((protocolId == SW_ISO15765_PS || protocolId == SW_CAN_PS) && baudRate > 33300 && baudRate <= 33399) {
        baudRate = 33300;
        LOG_PRINT("----- PassThruConnect----- Change BaudRate, BaudRate Is: 0x%08x ", unsigned(baudRate));
    }
    if (protocolId == J1708_PS && (baudRate < 200 || baudRate > 115200))
        return RefuseBaudRate(baudRate);
    // Both ends of the range are accepted, as is each rate between them. The flags must equal
    // 0x100 as a whole value, so 0 is refused here although the CAN check below would allow it.
    if (protocolId == J1939_PS) {
        if (baudRate < 250000 || baudRate > 500000)
            return RefuseBaudRate(baudRate);
        if (flags != 0x100)
            return Status().SetStatus(ERR_INVALID_FLAGS);
    }
    // Compares whole values, not single bits: 0x900 is 0x800 and 0x100 together and passes, while
    // 0x101 is refused because of its extra bit.
    if ((IsClassicCanProtocol(protocolId) || IsFdCanProtocol(protocolId)) && flags != 0 && flags != 0x100 &&
        flags != 0x800 && flags != 0x900) {
        return Status().SetStatus(ERR_INVALID_FLAGS);
    }
    // One snapshot serves both loops, so they judge the same set of channels.
    const auto records = ChannelRecords();
    for (const ChannelRecord& r : records) {
        // Matches on the module code, and only like with like: an open ISO15765 module does not
        // refuse a request for CAN in this loop.
        if ((Is(r.moduleCode, ModuleCode::Can) && protocolId == CAN) ||
            (Is(r.moduleCode, ModuleCode::Iso15765) && protocolId == ISO15765)) {
            return Status().SetStatus(ERR_CHANNEL_IN_USE);
        }
    }
    const auto exclusive = ExclusiveWith(protocolId);
    for (const ChannelRecord& r : records) {
        // For example, a request for ISO14230 is refused while a record with ISO9141_PS exists.
        if (std::find(exclusive.begin(), exclusive.end(), r.protocolId) != exclusive.end()) {
            return Status().SetStatus(ERR_CHANNEL_IN_USE);
        }
    }
    // Placed after the argument checks, so wrong flags are reported as such even while the link is
    // down.
    if (!device->IsConnected())
        return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);

    int32_t status = 0;
    {
        // Held from the slot search until the box has answered and the slot is either kept or
        // given back. Without that, two connects at once could pick the same free slot.
        std::lock_guard<std::mutex> lock(ChannelSlotMutex());
        // Tested before a slot is reserved, so this return has nothing to undo.
        if (pChannelID == nullptr) {
            LOG_PRINT(
                "------------------------------   J2534_ERR_NULL_PARAMETER == NULL  pChannelID:%08x "
                "------------------------------",
                0u);
            return Status().SetStatus(ERR_NULL_PARAMETER);
        }
        std::vector<uint8_t>& slots = ChannelSlots();
        uint8_t slot = 0;
        // Finds the lowest free number: with 0, 1 and 3 taken the result is 2. When all are taken
        // the loop stops at kChannelSlotCount, which is no valid slot.
        while (slot < kChannelSlotCount && std::find(slots.begin(), slots.end(), slot) != slots.end())
            ++slot;
        // Every slot holds an open channel: reusing one would overwrite its
        // record in the channel map.
        if (slot == kChannelSlotCount)
            return Status().SetStatus(ERR_EXCEEDED_LIMIT);
        // Reserved before the box is asked; the failure branch below must therefore remove it
        // again, or the slot would stay taken.
        slots.push_back(slot);

        status = Status().SetStatus(
            device->Protocol()->PassThruConnect(protocolId, flags, static_cast<uint32_t>(baudRate), slot));
        if (status != 0) {
            // A channel the box refused is not open: its slot and record are
            // free again, it holds no pins, and the caller gets no ChannelID
            // that a later channel in the same slot would answer to.
            if (ChannelRecordRef module = device->Protocol()->GetModuleByChannel(slot)) {
                // The map's lock is taken inside the slot lock. Code that needs both has to keep
                // this order to avoid a deadlock.
                std::lock_guard<std::mutex> mapLock(ChannelMapMutex());
                module->Reset();
                module->Connected = 0;
            }
            slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
        } else {
            *pChannelID = MakeChannelID(slot, deviceId, protocolId);
            // Only these two protocols mark the pins, and only after a successful connect, so a
            // refused channel leaves the flag untouched.
            if (protocolId == CAN || protocolId == ISO15765)
                CanPins614InUse.store(true);
        }
    }
    // A failed call may mean that the link broke during it; the caller then gets
    // ERR_DEVICE_NOT_CONNECTED instead of the box's status.
    if (status != 0 && !device->IsConnected())
        return NotConnected();
    LOG_PRINT("----- PassThruConnect----- <<<<<<<<<<<<<<<<<api_end<<<<<<<<<<<<<<<<  Status: %08x",
              unsigned(status));
    return status;
}

// Takes protocol and slot out of the ChannelID and goes on only if DeviceOfOpenChannel confirms
// that this very channel is open. A stale or invented ID therefore never leads to a disconnect
// request to the box.
long DisconnectChannel(unsigned long channelId) {
    if (!LibraryOpen.load()) {
        LOG_PRINT("%s", kNotOpenLine);
        return Status().SetStatus(ERR_DEVICE_NOT_OPEN);
    }
    LOG_PRINT("----- PassThruDisconnect() ----- %s  ChannelID: %08x", kApiBeginMarker, unsigned(channelId));
    const uint32_t protocolId = ChannelIdProtocol(static_cast<uint32_t>(channelId));
    const uint8_t slot = static_cast<uint8_t>(ChannelIdSlot(static_cast<uint32_t>(channelId)));
    DeviceRef device = DeviceOfOpenChannel(channelId);
    if (device == nullptr)
        return Status().SetStatus(ERR_INVALID_CHANNEL_ID);
    if (!device->IsConnected())
        return Status().SetStatus(ERR_DEVICE_NOT_CONNECTED);

    // The box call here is BoxType, and its status decides the outcome. Only 0 clears the open
    // flag; after a failure the ChannelID still names an open channel and can be tried again.
    if (protocolId == ETHERNET_PS) {
        const int32_t status = device->Protocol()->BoxType();
        if (status != 0) {
            if (!device->IsConnected())
                return NotConnected();
            LOG_PRINT(
                "EthernetConnect(): ------------------------------Status   %08x   "
                "--------------------------------",
                status);
            return Status().SetStatus(status);
        }
        EthernetChannelOpen.store(false);
        LOG_PRINT("----- PassThruConnect----- <<<<<<<<<<<<<<<<<api_end<<<<<<<<<<<<<<<<  Status: %08x", 0u);
        return STATUS_NOERROR;
    }
    const int32_t status = Status().SetStatus(device->Protocol()->PassThruDisconnect(protocolId, slot));
    LOG_PRINT("----- PassThruDisconnect() ----- %s\r\n", kApiEndMarker);
    if (status != 0 && !device->IsConnected())
        return NotConnected();
    // Counterpart of the firmware test in ConnectChannel. It is not reached when a failed
    // disconnect finds the link gone, since that returns just above.
    if (device->m_FirmwareFlag != 0)
        TransformProtocol::ReleaseCanSlot(slot);
    return status;
}

// Turns a ChannelID into its device, or null when the device is unknown or the channel is not
// open. It checks the ID's own protocol against the slot, so an ID made for CAN in slot 2 yields
// null once slot 2 holds ISO15765.
DeviceRef DeviceOfOpenChannel(unsigned long channelId) {
    const auto id = static_cast<uint32_t>(channelId);
    DeviceRef device = GetDeviceIoByDeviceID(static_cast<int32_t>(ChannelIdDevice(id)));
    if (device == nullptr)
        return nullptr;
    const uint32_t protocolId = ChannelIdProtocol(id);
    const auto slot = static_cast<uint8_t>(ChannelIdSlot(id));
    // Ethernet must be answered from its flag, because a map lookup for slot 0 would find no
    // Ethernet record, or another channel's.
    if (protocolId == ETHERNET_PS && slot == 0)
        return EthernetChannelOpen.load() ? device : nullptr;
    return ChannelOpenInSlot(slot, protocolId) ? device : nullptr;
}

}  // namespace pelloran32
