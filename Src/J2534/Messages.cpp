// Writing vehicle messages to the box and reading what it received: the
// channel's state, the transmit-done wait and the read's time budget; the
// messages themselves are converted by MessageConversion.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/MessageConversion.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "Src/Nio/NioBase.h"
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

ErrorMessage& Status() {
    return ErrorMessage::GetInstance();
}

// timeoutMs plus a compensation from the settings, kept within 0..2^32-1.
uint32_t Compensated(uint32_t timeoutMs, int32_t compensation) {
    const int64_t sum = int64_t{timeoutMs} + compensation;
    return static_cast<uint32_t>(std::clamp<int64_t>(sum, 0, std::numeric_limits<uint32_t>::max()));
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

    MessageConversion conversion(*module, channel, protocolId);
    // A write of no messages has no first message to look at.
    if (count != 0) {
        const int32_t refused = conversion.CheckWriteStart(messages[0]);
        if (refused != 0)
            return refused;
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
    for (unsigned long n = 0; n < count; ++n) {
        uint16_t encoded = 0;
        uint8_t flagByte = 0;
        const int32_t status =
            conversion.WriteRequest(messages[n], work->Message, work->Request, encoded, flagByte);
        if (status != 0)
            return status;

        {
            std::lock_guard<std::mutex> lock(module->TxDoneMutex);
            module->TxDone = 0;
            module->TxFailed = 0;
        }
        if (Exchange().SendEncodedMessage(module, work->Request, encoded, effectiveMs, flagByte) != 0) {
            *numMsgs = n;
            return kStatusSendRefused;
        }
        if (effectiveMs == 0)
            continue;

        // The receive thread sets the flag under the same mutex, so a
        // confirmation that came before this wait began is not lost.
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(effectiveMs);
        bool confirmed = false;
        bool refused = false;
        // Best, the writer reads the confirmation from the box itself, as a
        // plain client of a socket does; otherwise, over a fast link the
        // confirmation comes sooner than a sleeping writer is woken: it
        // watches for it a little while before sleeping.
        const uint32_t mark = module->TxDoneSignal.Mark();
        if (!ReadFromBoxWhileWaiting(deadline, [&module, mark] {
                return module->TxDone.load(std::memory_order_acquire) != 0 ||
                       module->TxDoneSignal.Mark() != mark || GlobalStop.load();
            })) {
            module->ConfirmationSpin.Spin(
                [&module] { return module->TxDone.load(std::memory_order_acquire) != 0; });
        }
        // The flags are taken in the same hold of the lock that finds them.
        module->TxDoneSignal.WaitUntil(deadline, [&] {
            std::lock_guard<std::mutex> lock(module->TxDoneMutex);
            confirmed = module->TxDone != 0;
            refused = !confirmed && module->TxFailed != 0;
            if (!confirmed && !refused && !GlobalStop.load())
                return false;
            if (confirmed)
                module->TxDone = 0;
            module->TxFailed = 0;
            return true;
        });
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

    MessageConversion conversion(*module, channel, protocolId);
    const unsigned long wanted = *numMsgs;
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
        if (frame.Length > kMessageDataSize) {
            LOG_PRINT("----- PassThruReadMsgs()--->ERR_BUFFER_OVERFLOW: %d", static_cast<int>(frame.Length));
            Status().SetErrorCode(ERR_BUFFER_OVERFLOW);
        }
        LOG_PRINT(
            "----- PassThruReadMsgs()  >>>>>>>>>>>>>>>>api_begin>>>>>>>>>>>>>>>>> -----  ProtocolID is: "
            "0x%08x   "
            "Need *pNumMsgs is: %d  Timeout is: %d",
            static_cast<unsigned>(protocolId), static_cast<int>(wanted), static_cast<int>(timeoutMs));

        if (!conversion.FromReceived(frame, messages[read], this))
            continue;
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
        module->TxDoneSignal.NotifyAll();
    }
}

}  // namespace pelloran32
