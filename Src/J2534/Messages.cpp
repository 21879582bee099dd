// Writing vehicle messages to the box and reading what it received: the
// message checks of each protocol, the transmit-done wait, and the
// conversion of received frames into PASSTHRU_MSG records.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "Src/J2534/Conversions.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "common/SettingsStore.h"
#include "common/UsbFinder.h"
#include "j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

using SteadyClock = std::chrono::steady_clock;

// In remote diagnosis the export waits 1500 ms for a confirmation that a
// remote box may never send; such a message counts as sent.
constexpr uint32_t kRemoteConfirmationMs = 1500;
// Reads shorter than this get the transport's receive compensation.
constexpr uint32_t kShortReadMs = 100;
constexpr std::size_t kMessageDataSize = PASSTHRU_MSG_DATA_SIZE;
constexpr uint8_t kKindTransmitDone = 0x04;
constexpr uint8_t kJ1939Filler[4] = {0x33, 0x44, 0x55, 0x66};

ErrorMessage& Status() {
    return ErrorMessage::GetInstance();
}

// timeoutMs plus a compensation from the settings, kept within 0..2^32-1.
uint32_t Compensated(uint32_t timeoutMs, int32_t compensation) {
    const int64_t sum = int64_t{timeoutMs} + compensation;
    return static_cast<uint32_t>(std::clamp<int64_t>(sum, 0, std::numeric_limits<uint32_t>::max()));
}

// The identifier length of the first message against the channel's connect
// flags: a channel opened for 29-bit identifiers takes no 11-bit message and
// the reverse; an 11-bit identifier has its top two bytes zero.
bool IdentifierFitsChannel(uint32_t protocolId, uint32_t connectFlags, const PASSTHRU_MSG& message) {
    const uint16_t high = static_cast<uint16_t>((message.Data[0] << 8) | message.Data[1]);
    return !CanIdentifierMismatch(protocolId, connectFlags, message.TxFlags, high);
}

// The DataSize an ISO 14230 message must have by its format byte (the
// checksum included); 0 when the format byte fixes none.
unsigned long Iso14230ExpectedSize(const PASSTHRU_MSG& message) {
    const uint8_t format = message.Data[0];
    const uint8_t lengthBits = format & 0x3F;
    if (format == 0)
        return message.Data[1] + 3ul;
    if (format <= 63)
        return lengthBits + 2ul;
    if (format <= 127)
        return 0;
    if (lengthBits == 0)
        return format <= 191 ? message.Data[3] + 5ul : (message.Data[3] & 0x3F) + 5ul;
    return lengthBits + 4ul;
}

// Box time stamp of a frame (100 µs units) in microseconds, as the message
// conversion reduces it.
unsigned long FrameStampMicroseconds(const DiagPlatformFrame& frame) {
    if (frame.Length < 11)
        return 0;
    const uint8_t* d = frame.Data;
    uint32_t stamp =
        (uint32_t{d[7]} << 24) | (uint32_t{d[8]} << 16) | (uint32_t{d[9]} << 8) | uint32_t{d[10]};
    if (stamp > kBoxTimestampModulus)
        stamp %= kBoxTimestampModulus;
    return static_cast<unsigned long>(stamp) * 100u;
}

// The receive compensation of the transport the settings name.
int32_t ReceiveCompensation(const common::GlobalPara& para) {
    if (common::IsKnownUsbBoxPresentRecently())
        return para.usbRxTimeoutComp;
    switch (para.TransferType) {
        case 4:
            return para.btRxTimeoutComp;
        case 1:
        case 3:
            return para.wifiRxTimeoutComp;
        default:
            return 0;
    }
}

// What one write works on: the message as it goes to the box, and the
// request buffer of its encoding.
struct WriteWork {
    PASSTHRU_MSG Message{};
    BoxRequest Request;
};

}  // namespace

int32_t TransformProtocol::PassThruWriteMsgs(uint8_t channel, uint32_t protocolId, PASSTHRU_MSG* messages,
                                             unsigned long* numMsgs, uint32_t timeoutMs) {
    if (messages == nullptr || numMsgs == nullptr) {
        LOG_PRINT("-- -- PassThruWriteMsgs() -- pMsg == NULL || pNumMsgs == NULL");
        return ERR_NULL_PARAMETER;
    }
    const unsigned long count = *numMsgs;
    LOG_PRINT("-- -- PassThruWriteMsgs() --ProtocolID=0x%08x,*pNumMsgs %d Need Timeout is %d",
              static_cast<unsigned>(protocolId), static_cast<int>(count), static_cast<int>(timeoutMs));

    common::GlobalPara para;
    common::LoadGlobalPara(para);
    const uint32_t effectiveMs = Compensated(timeoutMs, para.commTxTimeoutComp);

    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    const uint8_t moduleCode = module->SubCmd;

    // A write of no messages has no first message to look at.
    if (count != 0) {
        const unsigned long twin = CanTwinOf(moduleCode);
        module->RawCanWrite = (twin != 0 && messages[0].ProtocolID == twin) ? 1 : 0;
        if (!IdentifierFitsChannel(protocolId, module->ConnectFlags, messages[0])) {
            return Status().SetErrorCode(ERR_INVALID_MSG);
        }
    }
    if (module->Connected == 0) {
        LOG_PRINT("--J2534_ERR_INVALID_CHANNEL_ID");
        return ERR_INVALID_CHANNEL_ID;
    }
    if (module->Pins == 0) {
        LOG_PRINT("-- J2534_ERR_PIN_INVALID");
        return ERR_PIN_INVALID;
    }
    if (Is(moduleCode, ModuleCode::UartEchoByte) && count > 1)
        return ERR_EXCEEDED_LIMIT;

    auto work = std::make_unique<WriteWork>();
    PASSTHRU_MSG& message = work->Message;
    for (unsigned long n = 0; n < count; ++n) {
        const PASSTHRU_MSG& source = messages[n];
        // A size beyond the record's buffer cannot be a message of the caller.
        if (source.DataSize > kMessageDataSize)
            return Status().SetErrorCode(ERR_INVALID_MSG);
        message.ProtocolID = source.ProtocolID;
        message.RxStatus = source.RxStatus;
        message.TxFlags = source.TxFlags;
        message.Timestamp = source.Timestamp;
        message.DataSize = source.DataSize;
        message.ExtraDataIndex = source.ExtraDataIndex;
        std::memcpy(message.Data, source.Data, source.DataSize);

        if (protocolId == UART_ECHO_BYTE_PS) {
            if (message.DataSize == 0 || message.DataSize != message.Data[0] + 1ul ||
                message.Data[message.DataSize - 1] != 0x03) {
                return Status().SetErrorCode(ERR_INVALID_MSG);
            }
        }

        if (protocolId == J1939_PS) {
            const auto found = module->J1939AddressTable.find(message.Data[3]);
            const uint8_t prefix = found == module->J1939AddressTable.end() ? 0 : found->second;
            if (found == module->J1939AddressTable.end() && message.Data[3] != 0xFF &&
                message.DataSize > 13 && message.Data[1] < 0xF0) {
                return Status().SetErrorCode(ERR_ADDRESS_NOT_CLAIMED);
            }
            if (message.DataSize + 5 > kMessageDataSize)
                return Status().SetErrorCode(ERR_INVALID_MSG);
            std::memmove(message.Data + 5, message.Data, message.DataSize);
            message.Data[0] = prefix;
            std::memcpy(message.Data + 1, kJ1939Filler, sizeof kJ1939Filler);
            message.DataSize += 5;
        }

        uint8_t flagByte = 0;
        uint32_t flagWord = 0;
        TxFlagsToBox(moduleCode, &message, message.TxFlags, flagByte, flagWord);
        module->LastTxFlagByte = flagByte;

        if ((protocolId == SW_ISO15765_PS || protocolId == SW_CAN_PS) && module->BaudRate > 33300 &&
            (message.TxFlags & SW_CAN_HV_TX) != 0) {
            return Status().SetErrorCode(ERR_INVALID_MSG);
        }

        if (ChecksumOn(channel, moduleCode) != 0) {
            const bool appended = AppendProtocolChecksum(channel, moduleCode, &message);
            if (protocolId == GM_UART_PS && !appended)
                return Status().SetErrorCode(ERR_INVALID_MSG);
        }

        if (protocolId == ISO14230 || protocolId == ISO14230_PS) {
            const unsigned long expected = Iso14230ExpectedSize(message);
            if (expected != 0 && expected != message.DataSize)
                return Status().SetErrorCode(ERR_INVALID_MSG);
        }

        if (protocolId == J1850VPW || protocolId == J1850PWM || protocolId == J1850VPW_PS ||
            protocolId == J1850PWM_PS) {
            if (!AppendJ1850Crc(&message))
                return Status().SetErrorCode(ERR_INVALID_MSG);
        }

        if (module->Codec.SendMessage == nullptr)
            return kStatusEncodeFailed;
        const uint16_t encoded =
            module->Codec.SendMessage(work->Request.Buffer, channel, module->PhysicalCode, flagWord,
                                      message.Data, static_cast<uint32_t>(message.DataSize));
        if (encoded == 0 || encoded > kRequestBufferSize)
            return kStatusEncodeFailed;

        {
            std::lock_guard<std::mutex> lock(module->TxDoneMutex);
            module->TxDone = 0;
            module->TxFailed = 0;
        }
        if (SendEncodedMessage(module, work->Request, encoded, effectiveMs, flagByte) != 0) {
            *numMsgs = n;
            return kStatusSendRefused;
        }
        if (effectiveMs == 0)
            continue;

        // The receive thread sets the flag under the same mutex, so a
        // confirmation that came before this wait began is not lost.
        const auto waitStart = SteadyClock::now();
        const auto deadline = waitStart + std::chrono::milliseconds(effectiveMs);
        bool confirmed = false;
        bool refused = false;
        // Over a fast link the confirmation comes sooner than a sleeping
        // writer is woken: watch for it a little while before sleeping.
        module->ConfirmationSpin.Spin([&module] { return module->TxDone.load(std::memory_order_acquire) != 0; });
        {
            std::unique_lock<std::mutex> lock(module->TxDoneMutex);
            module->TxDoneCondition.wait_until(lock, deadline, [module] {
                return module->TxDone != 0 || module->TxFailed != 0 || GlobalStop.load();
            });
            confirmed = module->TxDone != 0;
            refused = !confirmed && module->TxFailed != 0;
            if (confirmed)
                module->TxDone = 0;
            module->TxFailed = 0;
        }
        module->ConfirmationSpin.Learn(SteadyClock::now() - waitStart);
        if (refused) {
            // The transport never took the message: no confirmation will come.
            LOG_PRINT("Txdone failed: the message was not sent\n");
            *numMsgs = n;
            return Status().SetErrorCode(ERR_FAILED);
        }
        if (!confirmed) {
            if (RemoteDiagnosis.load() && effectiveMs == kRemoteConfirmationMs && !GlobalStop.load())
                continue;
            LOG_PRINT("Txdone TimeOut!!!\n");
            *numMsgs = n;
            return ERR_TIMEOUT;
        }
        LOG_PRINT("Txdone notify!");
    }
    return STATUS_NOERROR;
}

int32_t TransformProtocol::PassThruReadMsgs(uint8_t channel, uint32_t protocolId, PASSTHRU_MSG* messages,
                                            unsigned long* numMsgs, uint32_t timeoutMs) {
    if (messages == nullptr || numMsgs == nullptr)
        return ERR_NULL_PARAMETER;
    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return kStatusNoModule;
    if (module->Connected == 0) {
        LOG_PRINT("-- J2534_ERR_INVALID_CHANNEL_ID");
        return ERR_INVALID_CHANNEL_ID;
    }
    if (module->Pins == 0) {
        *numMsgs = 0;
        LOG_PRINT("-- J2534_ERR_PIN_INVALID");
        return ERR_PIN_INVALID;
    }

    uint32_t totalMs = timeoutMs;
    if (totalMs < kShortReadMs) {
        // Only a short read looks at the settings.
        common::GlobalPara para;
        common::LoadGlobalPara(para);
        totalMs = Compensated(totalMs, ReceiveCompensation(para));
    }

    const uint8_t moduleCode = module->SubCmd;
    const unsigned long wanted = *numMsgs;
    unsigned long rememberedStamp = 0;
    unsigned long read = 0;
    uint32_t remainingMs = 0;
    const auto start = SteadyClock::now();
    while (read < wanted && !GlobalStop.load()) {
        remainingMs = 0;
        if (totalMs != 0) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
            if (elapsed < int64_t{totalMs})
                remainingMs = static_cast<uint32_t>(totalMs - elapsed);
        }
        LOG_PRINT("m_Timeout=%d\n", static_cast<int>(remainingMs));
        const auto readStart = SteadyClock::now();

        // The entry is taken from the queue as it is: no copy of its data.
        const std::unique_ptr<FrameEntry> entry = m_Queue->TakeReceiveMessage(module, remainingMs);
        if (entry == nullptr)
            break;
        DiagPlatformFrame& frame = *entry;
        uint8_t* data = frame.Data;
        if (frame.Length > kMessageDataSize) {
            LOG_PRINT("----- PassThruReadMsgs()--->ERR_BUFFER_OVERFLOW: %d", static_cast<int>(frame.Length));
            Status().SetErrorCode(ERR_BUFFER_OVERFLOW);
        }
        LOG_PRINT(
            "----- PassThruReadMsgs()  >>>>>>>>>>>>>>>>api_begin>>>>>>>>>>>>>>>>> -----  ProtocolID is: "
            "0x%08x   "
            "Need *pNumMsgs is: %d  Timeout is: %d",
            static_cast<unsigned>(protocolId), static_cast<int>(wanted), static_cast<int>(timeoutMs));

        uint8_t kind = frame.Length >= 12 ? static_cast<uint8_t>((data[11] >> 1) & 0x07) : 0;
        // TP2.0 connection events travel like indications but are messages
        // for the application.
        if (Is(moduleCode, ModuleCode::Tp20) && frame.Length >= 15 &&
            ((data[14] & 0x30) == 0x30 || (data[14] & 0x40) != 0)) {
            kind = 0;
            data[11] = 0;
        }
        const bool transmitDone = (kind & kKindTransmitDone) != 0;
        if (transmitDone) {
            rememberedStamp = FrameStampMicroseconds(frame);
            // Only an ISO 15765 channel whose last write was not a raw CAN
            // frame hands its confirmations to the application.
            if (!IsIso15765ModuleCode(moduleCode) || module->RawCanWrite != 0)
                continue;
        }

        PASSTHRU_MSG& message = messages[read];
        message.ProtocolID = protocolId;
        if (!DiagPlatformFrameToPassthruMsg(module, &message, &frame, this))
            continue;
        const bool carriesMessage = frame.Cmd == kCmdOperationReply && frame.Length >= 12 && data[0] == 0x08 && kind == 0;
        // An echo carries the time of its transmission.
        if (carriesMessage && (data[11] & 0x01) != 0)
            message.Timestamp = rememberedStamp;
        if (carriesMessage && ChecksumOn(channel, moduleCode) != 0 && message.DataSize != 0) {
            message.DataSize -= 1;
            if (message.ExtraDataIndex != 0)
                message.ExtraDataIndex -= 1;
        }
        if (Is(moduleCode, ModuleCode::J1939)) {
            const uint8_t claim = module->ClaimState.exchange(0);
            if (claim == 1 || claim == 2) {
                message.Data[0] = module->ClaimedAddress;
                message.DataSize = 1;
                message.ExtraDataIndex = 0;
                message.RxStatus = claim == 2 ? 0x20100 : 0x10100;
            }
        }
        const auto usedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - readStart).count();
        LOG_PRINT("--Read #%d Message,ReadOneMsgTimesUsedTimes is %d, RemainTimeOut %d",
                  static_cast<int>(read), static_cast<int>(usedMs), static_cast<int>(remainingMs));
        ++read;
    }

    *numMsgs = read;
    if (read == 0) {
        LOG_PRINT("--ReadMessage,Resule is %d", ERR_BUFFER_EMPTY);
        return ERR_BUFFER_EMPTY;
    }
    const int32_t result = (totalMs != 0 && read < wanted) ? ERR_TIMEOUT : STATUS_NOERROR;
    LOG_PRINT("PassThruReadMsgs finish Status %08x Actual Read *pNumMsgs %d Remain Timeout is %d",
              static_cast<unsigned>(result), static_cast<int>(read), static_cast<int>(remainingMs));
    return result;
}

void TransformProtocol::WakeTransmitWaiters() {
    std::shared_lock<std::shared_mutex> lifetime(ChannelRecordsLifetimeMutex());
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    for (const auto& [channel, module] : ChannelMap()) {
        if (module == nullptr)
            continue;
        std::lock_guard<std::mutex> flagLock(module->TxDoneMutex);
        module->TxDoneCondition.notify_all();
    }
}

}  // namespace pelloran32
