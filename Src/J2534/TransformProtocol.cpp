#include "Src/J2534/TransformProtocol.h"

#include <algorithm>
#include <optional>
#include <shared_mutex>

#include "Src/J2534/ConnectBookkeeping.h"
#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/MessageConversion.h"
#include "Src/J2534/ModuleCodes.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "common/DeliveryWakes.h"
#include "j2534/j2534_v0404.h"
#include "common/LoadLifetime.h"

namespace pelloran32 {

std::mutex& TpConnectionMutex() {
    static auto* mutex = common::FreeAtUnload(new std::mutex());
    return *mutex;
}

std::vector<TpConnection>& TpConnectionList() {
    static auto* list = common::FreeAtUnload(new std::vector<TpConnection>());
    return *list;
}

TransformProtocol::TransformProtocol(ITransformProtocolCallback* callback) : m_Callback(callback) {
    LOG_PRINT("-- TransformProtocol() --");
    // OtherModule is bound before the engine's threads start, so they never
    // see it half-built.
    BindModuleCodec(kOtherModuleCode, &OtherModule);
    OtherModule.ModuleCode = kOtherModuleCode;
    std::array<ProtocolModule*, DiagPlatformQueue::kModuleCount> modules{};
    for (std::size_t i = 0; i < modules.size(); ++i)
        modules[i] = &m_Modules[i];
    m_Queue = std::make_unique<DiagPlatformQueue>(modules, &OtherModule, this);
    m_Exchange = std::make_unique<BoxExchange>(*m_Queue, OtherModule);
}

TransformProtocol::~TransformProtocol() {
    LOG_PRINT("-- ~TransformProtocol() --");
    m_Callback.store(nullptr);
    // The engine's threads call back into this object and through m_Queue:
    // they end before the engine is taken apart.
    if (m_Queue)
        m_Queue->Stop();
    m_Exchange.reset();
    m_Queue.reset();
    LOG_PRINT("-- ~TransformProtocol() finish--");
}

void TransformProtocol::ResetQueues() {
    if (m_Queue)
        m_Queue->Reset();
}

// ---- module table and records ----------------------------------------------

uint8_t TransformProtocol::ProtocolIdToModuleCode(uint32_t protocolId) {
    return ModuleCodeForProtocol(protocolId);
}

ProtocolModule* TransformProtocol::CreateModule(uint8_t moduleCode) {
    if (Is(moduleCode, ModuleCode::None) || IsUnusedModuleCode(moduleCode))
        return nullptr;
    if (moduleCode == kOtherModuleCode)
        return &OtherModule;
    return new ProtocolModule();
}

ProtocolModule* TransformProtocol::CreateModuleForProtocol(uint32_t protocolId) {
    const uint8_t moduleCode = ProtocolIdToModuleCode(protocolId);
    if (Is(moduleCode, ModuleCode::None))
        return nullptr;
    ProtocolModule* module = CreateModule(moduleCode);
    if (module == nullptr)
        return nullptr;
    InitModule(protocolId, module);
    return module;
}

bool TransformProtocol::InitModule(uint32_t protocolId, ProtocolModule* module) {
    const uint8_t moduleCode = ProtocolIdToModuleCode(protocolId);
    if (module == nullptr || Is(moduleCode, ModuleCode::None))
        return false;
    DiagPlatformQueue::SetQueueLimits(*module);
    module->SubCmd = moduleCode;
    module->ModuleCode = moduleCode;
    module->PhysicalCode = PhysicalCodeForModule(moduleCode);
    return true;
}

ChannelRecordRef TransformProtocol::GetModuleByChannel(uint8_t channel) {
    return FindChannelRecord(channel);
}

void TransformProtocol::BindModuleCodec(uint8_t moduleCode, ProtocolModule* module) {
    if (module == nullptr)
        return;
    module->SubCmd = moduleCode;
    ::pelloran32::BindModuleCodec(module->Codec, moduleCode);
}

void TransformProtocol::SetDefaultConfig(uint8_t moduleCode, ProtocolModule* module) {
    if (module != nullptr)
        module->ConfigList = DefaultConfigForModule(moduleCode);
}

int32_t TransformProtocol::DefaultJ1962Pins(uint8_t moduleCode) {
    return DefaultPinsForModule(moduleCode);
}

void TransformProtocol::SetChecksumState(uint8_t channel, uint8_t moduleCode, uint32_t connectFlags) {
    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr)
        return;
    if ((connectFlags & ISO9141_NO_CHECKSUM) != 0) {
        module->Checksum.On = 0;
        return;
    }
    switch (static_cast<ModuleCode>(moduleCode)) {
        case ModuleCode::Iso9141:
        case ModuleCode::Iso14230:
        case ModuleCode::GmUart:
        case ModuleCode::J1708:
        case ModuleCode::HondaDiagH:
            module->Checksum.On = 1;
            break;
        default:
            break;
    }
}

int32_t TransformProtocol::PrepareConnectModule(uint8_t channel, uint32_t protocolId, uint32_t flags,
                                                uint32_t baudRate, ChannelRecordRef* module) {
    if (module == nullptr)
        return kStatusNoModule;
    module->reset();
    const uint8_t moduleCode = ProtocolIdToModuleCode(protocolId);
    if (Is(moduleCode, ModuleCode::None))
        return kStatusNoModule;

    ChannelRecordRef record = GetModuleByChannel(channel);
    const bool isNew = record == nullptr;
    if (isNew) {
        // No ProtocolID maps to OtherModule's code: the new record is the
        // map's alone.
        record = ChannelRecordRef(std::shared_ptr<ProtocolModule>(CreateModuleForProtocol(protocolId)));
        if (record == nullptr)
            return kStatusNoModule;
        record->OwnerEngine = m_Queue.get();
    } else {
        record->Reset();
        InitModule(protocolId, record);
        // A slot a closed channel of another device left behind: its frames
        // now leave through this device.
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        record->OwnerEngine = m_Queue.get();
    }

    record->ProtocolID = protocolId;
    record->ConnectFlags = flags;
    record->ChannelNumber = channel;
    BindModuleCodec(moduleCode, record);
    record->ConfigList.clear();
    SetDefaultConfig(moduleCode, record);
    record->ConfigList.push_back({DATA_RATE, baudRate});
    record->BaudRate = baudRate;

    if (isNew) {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        ChannelMap()[channel] = record;
    }
    *module = std::move(record);
    return 0;
}

// ---- queue engine callbacks --------------------------------------------------

bool TransformProtocol::SendFrame(DiagPlatformFrame* frame) {
    ITransformProtocolCallback* callback = m_Callback.load();
    if (callback == nullptr || frame == nullptr)
        return true;
    // The codec frames only what it is given: the connect bookkeeping runs
    // here, and may send a copy with the shared-pins flag set.
    std::optional<FlaggedConnectRequest> flagged = KeepConnectBookkeeping(*frame);
    callback->SendRequest(flagged ? flagged->Frame() : frame);
    return !callback->LastSendFailed();
}

bool TransformProtocol::ReadyToSendAtOnce() {
    ITransformProtocolCallback* callback = m_Callback.load();
    return callback == nullptr || callback->ReadyToSendAtOnce();
}

SentAtOnce TransformProtocol::SendFrameAtOnce(DiagPlatformFrame* frame) {
    ITransformProtocolCallback* callback = m_Callback.load();
    if (callback == nullptr || frame == nullptr)
        return SentAtOnce::kWritten;
    std::optional<FlaggedConnectRequest> flagged = KeepConnectBookkeeping(*frame);
    return callback->SendRequestAtOnce(flagged ? flagged->Frame() : frame);
}

bool TransformProtocol::FinishKeptBytes() {
    ITransformProtocolCallback* callback = m_Callback.load();
    return callback == nullptr || callback->FinishKeptBytes();
}

bool TransformProtocol::WaitForRoom() {
    ITransformProtocolCallback* callback = m_Callback.load();
    return callback == nullptr || callback->WaitForRoom();
}

void TransformProtocol::OnPeriodCallback(PeriodicEntry* entry) {
    if (entry == nullptr || entry->Length < 3 || entry->Data == nullptr)
        return;
    const uint8_t channel = entry->Data[1];
    ChannelRecordRef module = GetModuleByChannel(channel);
    if (module == nullptr) {
        LOG_PRINT("[%d]get mdule null OnPeriodCallback", channel);
        return;
    }
    // A TP2.0 channel keeps only its connection keep-alive periodic: 22
    // bytes with A3 as its TP2.0 opcode.
    const bool tp20KeepAlive = entry->Length == 22 && entry->Data[21] == 0xA3;
    if (!Is(module->SubCmd, ModuleCode::Tp20) || tp20KeepAlive) {
        if (!m_Queue->PushPeriodicFront(module, entry)) {
            ErrorMessage::GetInstance().SetErrorCode(kStatusPeriodicRefused);
            LOG_PRINT("[%d]OnPeriodCallback send ReadRespFromPeriodReceiveQueue faildled", channel);
            return;
        }
    }
    LOG_PRINT("[%d]OnPeriodCallback send ReadRespFromPeriodReceiveQueue success", channel);
}

void TransformProtocol::OnRepeatCallback(RepeatEntry* entry) {
    if (entry == nullptr || entry->Length < 3 || entry->Data == nullptr)
        return;
    ChannelRecordRef module = GetModuleByChannel(entry->Data[1]);
    if (module == nullptr)
        return;
    if (!m_Queue->PushRepeatFront(module, entry)) {
        ErrorMessage::GetInstance().SetErrorCode(kStatusPeriodicRefused);
    }
}

// ---- receive dispatch -----------------------------------------------------------

void TransformProtocol::AppendReceivedWithRetry(ProtocolModule* module, DiagPlatformFrame* frame,
                                                bool wakeReaders) {
    if (m_Queue->PushReceiveMessage(module, frame)) {
        if (wakeReaders)
            m_Queue->NotifyReceive(module);
        return;
    }
    // Full: drop what nobody read for 9 s and try once more; a message that
    // only fits after the purge wakes nobody (readers look again within
    // 50 ms).
    m_Queue->PurgeReceiveQueue(module);
    if (!m_Queue->PushReceiveMessage(module, frame)) {
        ErrorMessage::GetInstance().SetErrorCode(ERR_BUFFER_OVERFLOW);
    }
}

void TransformProtocol::RecvData0x2B(DiagPlatformFrame* frame) {
    // Every frame of interest carries at least 08, channel and physical
    // code; anything shorter cannot be routed.
    if (frame == nullptr || frame->Data == nullptr || frame->Length < 3)
        return;
    const uint8_t* data = frame->Data;
    const uint16_t length = frame->Length;
    if (data[0] != 0x08)
        return;

    std::shared_lock<std::shared_mutex> lifetime(ChannelRecordsLifetimeMutex());
    ChannelRecordRef module = GetModuleByChannel(data[1]);
    if (module == nullptr)
        return;

    // TP2.0: the box reports a connection it lost or closed; its key is the
    // CAN identifier at data bytes 19-20.
    if (data[2] == 0x11 && length >= 21) {
        const uint8_t state = data[14];
        const bool closed = (state & 0x30) == 0x30 || ((state & 0x40) != 0 && (state & 0x10) == 0);
        if (closed) {
            const uint16_t key = static_cast<uint16_t>((data[19] << 8) | data[20]);
            std::lock_guard<std::mutex> lock(TpConnectionMutex());
            auto& list = TpConnectionList();
            auto found =
                std::find_if(list.begin(), list.end(), [key](const TpConnection& c) { return c.Key == key; });
            if (found != list.end())
                list.erase(found);
        }
    }

    // J1939: an address claim EE FF FE announces that no address could be
    // claimed.
    if (data[2] == 14 && length >= 22 && (data[12] & 0x01) != 0 && data[19] == 0xEE && data[20] == 0xFF &&
        data[21] == 0xFE) {
        module->ClaimState.store(2);
    }

    const uint8_t kind = IndicationKind(*frame);
    if (frame->Cmd == kCmdOperationReply && length >= 12 && kind != 0) {
        IndicationDecoder recvError = module->Codec.RecvError;
        if (recvError == nullptr) {
            LOG_PRINT("-- Module->RecvError == NULL Error --");
            return;
        }
        uint32_t flagWord = 0;
        uint16_t copied = 0;
        recvError(data, length, flagWord, copied, nullptr, 0);
        if (flagWord == 0)
            return;
        // A full receive queue drops the indication (nobody reads), but the
        // box's confirmation still reaches the writer: its message went.
        const bool queued = m_Queue->PushReceiveMessage(module, frame);
        if (queued)
            m_Queue->NotifyReceive(module);
        if ((kind & kKindTransmitDone) != 0) {
            // The echo is readable before the writer learns of the
            // confirmation, so a read right after the write finds it. Its
            // echo leaves the loopback queue even when the receive queue
            // drops it, so that the next confirmation finds its own.
            if (module->LoopbackFlag.load() != 0) {
                m_Queue->FlushLoopbackQueue(module);
                m_Queue->NotifyReceive(module);
            }
            {
                std::lock_guard<std::mutex> lock(module->TxDoneMutex);
                module->TxDone = 1;
            }
            // Given once the chunk is routed and the transport lets go of
            // its lock: the writer then finds the frames that came with the
            // confirmation (an answer, an echo) already queued and can write
            // again at once.
            common::DeliveryWakes::Notify(module, module->TxDoneSignal);
        }
        return;
    }

    m_Queue->MatchRepeatCondition(module, *frame);
    AppendReceivedWithRetry(module, frame, true);
}

void TransformProtocol::RecvRespData0x2B(DiagPlatformFrame* frame) {
    m_Exchange->RecvRespData0x2B(frame);
}

void TransformProtocol::RecvData0x2X(DiagPlatformFrame* frame) {
    if (frame == nullptr || frame->Data == nullptr || frame->Length < 2)
        return;
    const uint8_t* data = frame->Data;

    std::shared_lock<std::shared_mutex> lifetime(ChannelRecordsLifetimeMutex());
    ChannelRecordRef module = GetModuleByChannel(data[1]);
    if (module == nullptr)
        return;

    if (data[0] == 0x08) {
        IndicationDecoder recvError = module->Codec.RecvError;
        if (recvError == nullptr) {
            LOG_PRINT("RecvError is NULL");
            return;
        }
        uint32_t code = 0;
        uint16_t copied = 0;
        recvError(data, frame->Length, code, copied, nullptr, 0);
        if (code == 0)
            return;
        if (code == 0x31 || code == 0x32 || code == 0x33) {
            m_Queue->PushReceiveMessage(module, frame);
            return;
        }
        ErrorMessage::GetInstance().SetErrorCode(static_cast<int32_t>(code));
        return;
    }
    if (data[0] == 0x07)
        m_Queue->MatchRepeatCondition(module, *frame);
    AppendReceivedWithRetry(module, frame, false);
}

void TransformProtocol::RecvRespData0x2X(DiagPlatformFrame* frame) {
    m_Exchange->RecvRespData0x2X(frame);
}

}  // namespace pelloran32
