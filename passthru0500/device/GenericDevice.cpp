#include "passthru0500/device/GenericDevice.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <utility>

#include "common/CommUtils.h"
#include "common/DeliveryWakes.h"
#include "passthru0500/channels/BaseProtocolChannel.h"
#include "passthru0500/base/BoxFrameCodec.h"
#include "passthru0500/device/CBlueToothTcpSocket.h"
#include "passthru0500/device/CSerialComm.h"
#include "passthru0500/device/CTcpSocket.h"
#include "passthru0500/base/LogWrite.h"
#include "passthru0500/base/StartupSettings.h"
#include "passthru0500/base/Utilities.h"

namespace pelloran50 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kBoxDefaultAddr = 23374016;  // 192.168.100.1 as the settings store it
constexpr uint16_t kBoxDataPort = 22488;
constexpr uint16_t kBoxSystemPort = 22400;
// At most this many bytes of several frames go in one write: a serial link
// at 115200 baud takes them well within the second its write may wait.
constexpr size_t kJoinedWriteBytes = 4096;

std::string HexText(const uint8_t* data, uint32_t length) {
    std::string text;
    AppendHexText(data, length, text);
    return text;
}

// The dotted text of an address as the settings store it (first octet in
// the low byte).
std::string Ipv4Text(uint32_t addr) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", addr & 0xFFu, (addr >> 8) & 0xFFu, (addr >> 16) & 0xFFu,
                  (addr >> 24) & 0xFFu);
    return text;
}

// Marks the current thread in `slot` while the object lives.
class ThreadMark {
public:
    explicit ThreadMark(std::atomic<std::thread::id>& slot) : m_Slot(slot) {
        m_Slot.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~ThreadMark() { m_Slot.store(std::thread::id(), std::memory_order_relaxed); }
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;

private:
    std::atomic<std::thread::id>& m_Slot;
};

// Box protocol codes whose transmissions the box itself reports.
bool BoxReportsTransmissions(uint32_t boxProtocolCode) {
    return boxProtocolCode == 4 || boxProtocolCode == 0x2B || boxProtocolCode == 14 || boxProtocolCode == 17;
}

}  // namespace

std::string ProbeBoxSerialNumber() {
    LoadStartupSettings();
    std::unique_ptr<common::CCommUtils> probe;
    switch (GetTransferType()) {
        case kTransferSerial:
            probe = std::make_unique<common::CSerialUtils>(GetSerialPortSetting().c_str());
            break;
        case kTransferBluetooth:
            probe =
                std::make_unique<common::CBluToothSocketUtils>(GetAddrSetting(), GetAddrExSetting(), true);
            break;
        case kTransferNone:
        case kTransferTcp: {
            const uint32_t addr = GetAddrSetting();
            const std::string text = Ipv4Text(addr);
            probe = std::make_unique<common::CTcpSocketUtils>(
                text.c_str(), addr == kBoxDefaultAddr ? kBoxSystemPort : kBoxDataPort);
            if (!probe->IsOpen()) {
                probe.reset();
                probe = std::make_unique<common::CTcpSocketUtils>(text.c_str(), kBoxSystemPort);
            }
            break;
        }
        default:
            return {};
    }
    if (!probe->IsOpen())
        return {};
    return common::QuerySerialInfo(*probe);
}

GenericDevice::GenericDevice() : m_Deal(this) {
    m_RemoteMode = false;
    StartWorkers();
}

GenericDevice::~GenericDevice() {
    StopWorkers();
}

void GenericDevice::CreateTransport() {
    std::shared_ptr<NioBase> transport;
    switch (GetTransferType()) {
        case kTransferSerial:
            LOG_WRITE(1, "DEVICE_TYPE_SERIAL");
            transport = std::make_shared<CSerialComm>(this, kTransferSerial);
            break;
        case kTransferBluetooth: {
            LOG_WRITE(1, "DEVICE_TYPE_BLUETOOTH");
            const uint64_t address = uint64_t(GetAddrSetting()) | (uint64_t(GetAddrExSetting()) << 32);
            transport = std::make_shared<CBlueToothTcpSocket>(this, kTransferBluetooth);
            transport->SetAddress(static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32), 0);
            break;
        }
        case kTransferTcp:
            LOG_WRITE(1, "DEVICE_TYPE_ETH_WIRED");
            transport = std::make_shared<CTcpSocket>(this, kTransferTcp);
            transport->SetAddress(GetAddrSetting(), 0, kBoxDataPort);
            break;
        default:
            break;
    }
    std::lock_guard<std::mutex> lock(m_TransportLock);
    m_Transport = std::move(transport);
    m_AltTransport = m_Transport.get();
}

std::shared_ptr<NioBase> GenericDevice::Transport() const {
    std::lock_guard<std::mutex> lock(m_TransportLock);
    return m_Transport;
}

void GenericDevice::StartWorkers() {
    m_Reassembler.Clear();
    {
        std::lock_guard<std::mutex> lock(m_ScheduleLock);
        m_Schedule.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_TxLock);
        m_TxQueue.clear();
        m_FiringSlot = 0;
        m_BoundedFrames = 0;
        m_TxWriting = false;
        m_FinishKept = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_ChannelIdLock);
        m_LastApiChannelId = 0;
    }
    CreateTransport();
    // Running only once the transport exists: a caller that sees it running
    // may write through the transport at once.
    SetRunning(true);
    m_PeriodicThread = std::thread(&GenericDevice::PeriodicThreadProc, this);
    m_SendThread = std::thread(&GenericDevice::SendThreadProc, this);
    m_RepeatThread = std::thread(&GenericDevice::RepeatThreadProc, this);
    m_WorkersStarted = true;
}

void GenericDevice::WakeWorkers() {
    // Each lock is taken once before its notify, so no worker can be between
    // its look at the running flag and its wait when the wake goes out.
    { std::lock_guard<std::mutex> lock(m_ScheduleLock); }
    m_ScheduleCond.notify_all();
    m_RepeatChannels.WakeAll();
    { std::lock_guard<std::mutex> lock(m_TxLock); }
    m_TxCond.notify_all();
    m_Deal.WakeWaiters();
    { std::lock_guard<std::mutex> lock(m_ChannelDataLock); }
    m_ChannelDataCond.notify_all();
}

void GenericDevice::StopWorkers() {
    if (!m_WorkersStarted)
        return;
    SetRunning(false);
    WakeWorkers();
    {
        std::lock_guard<std::mutex> lock(m_ChannelIdLock);
        m_LastApiChannelId = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_TxLock);
        while (!m_TxQueue.empty()) {
            GiveBackRoom(&m_TxQueue.front(), 1);
            m_TxQueue.pop_front();
        }
        m_FiringSlot = 0;
    }
    std::this_thread::sleep_for(milliseconds(kStopPauseMs));
    {
        // A write still under way waits for room that a box which stopped
        // reading never gives: closing the transport ends it, so the joins
        // below do not wait for the box.
        bool writing = false;
        {
            std::lock_guard<std::mutex> lock(m_TxLock);
            writing = m_TxWriting;
        }
        if (const std::shared_ptr<NioBase> transport = writing ? Transport() : nullptr)
            transport->Close();
    }
    for (std::thread* worker : {&m_SendThread, &m_RepeatThread, &m_PeriodicThread}) {
        if (worker->joinable())
            worker->join();
    }
    {
        // A caller still writing a frame ends its write before the workers
        // count as stopped (its end must not touch the send state of a later
        // start); no caller starts a write once running is cleared.
        std::unique_lock<std::mutex> lock(m_TxLock);
        m_TxCond.wait(lock, [this] { return !m_TxWriting; });
    }
    // Closing the transport joins its receive thread: no byte reaches this
    // device afterwards. A call on another thread that still holds the
    // transport keeps it until the call ends; the last holder deletes it.
    std::shared_ptr<NioBase> gone;
    {
        std::lock_guard<std::mutex> lock(m_TransportLock);
        gone = std::move(m_Transport);
        m_AltTransport = nullptr;
    }
    if (gone != nullptr)
        gone->Close();
    gone.reset();
    m_Reassembler.Clear();
    {
        std::lock_guard<std::mutex> lock(m_ScheduleLock);
        m_Schedule.clear();
    }
    m_WorkersStarted = false;
}

int32_t GenericDevice::Open(const char* /*name*/, unsigned long* /*pDeviceID*/) {
    if (!m_WorkersStarted)
        StartWorkers();
    const std::string probed = ProbeBoxSerialNumber();
    {
        std::lock_guard<std::mutex> lock(m_InfoLock);
        m_ProbedSerial = probed;
    }
    if (GetTransferType() == kTransferSerial)
        std::this_thread::sleep_for(milliseconds(kSerialSettleMs));
    const std::shared_ptr<NioBase> transport = Transport();
    if (transport == nullptr || !transport->Open())
        return ERR_DEVICE_NOT_CONNECTED;

    uint8_t bootStatus = 1;
    int32_t status = m_Deal.ReadBoxMode(&bootStatus);
    if (status != STATUS_NOERROR)
        return status;
    if (bootStatus == 1) {
        m_Deal.RestartBox();
        std::this_thread::sleep_for(milliseconds(kRestartSettleMs));
        transport->Close();
        DropPartialFrame();
        if (!transport->Open())
            return ERR_DEVICE_NOT_CONNECTED;
    }

    uint8_t family = 0;
    if (probed.empty()) {
        std::string serial;
        status = m_Deal.DetectBoxType(&family, &serial, 0);
    } else {
        m_Deal.SetSerialNumber(probed);
        std::string name = m_Deal.GetRegisteredName();
        m_Deal.ReadRegisteredName("05.00", "Name", &name);
        m_Deal.SetRegisteredName(name);
        status = STATUS_NOERROR;
    }
    if (status != STATUS_NOERROR)
        return status;
    if (bootStatus == 2)
        return m_Deal.SelfResetBox();
    return m_Deal.SwitchBoxMode(0, family);
}

int32_t GenericDevice::Close(uint32_t /*deviceId*/) {
    IDeviceChannelTable* table = m_Channels.load();
    if (table != nullptr)
        table->DisconnectAll();
    if (const std::shared_ptr<NioBase> transport = Transport())
        transport->Close();
    if (table != nullptr)
        table->ClearSingleUseClaim();
    StopWorkers();
    m_Open.store(false);
    return STATUS_NOERROR;
}

void GenericDevice::SetDeviceName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_InfoLock);
    m_DeviceName = name;
}

std::string GenericDevice::GetDeviceName() const {
    std::lock_guard<std::mutex> lock(m_InfoLock);
    return m_DeviceName;
}

std::string GenericDevice::ProbedSerial() const {
    std::lock_guard<std::mutex> lock(m_InfoLock);
    return m_ProbedSerial;
}

bool GenericDevice::IsConnectionUp() const {
    // The alternative transport is the main one, or none with it.
    const std::shared_ptr<NioBase> transport = Transport();
    return transport != nullptr && transport->IsOpen();
}

bool GenericDevice::OpenTransport() {
    const std::shared_ptr<NioBase> transport = Transport();
    return transport != nullptr && transport->Open();
}

void GenericDevice::AttachChannelTable(IDeviceChannelTable* table) {
    m_Channels.store(table);
}

// ---- Receive path ----

void GenericDevice::OnReceive(const uint8_t* data, uint16_t length) {
    if (data == nullptr || length == 0)
        return;
    if (IsLogOn())
        LOG_WRITE(1, "<- %s", HexText(data, length).c_str());
    const ThreadMark routing(m_RoutingThread);
    // A waiter woken by one frame of the chunk usually wants the next ones
    // too: all are routed before any waiter is woken.
    common::DeliveryWakes wakes;
    ParseReceivedBytes(data, static_cast<int>(length));
}

void GenericDevice::DropPartialFrame() {
    // Called between the close, which joined the receive thread that owns
    // the reassembler, and the open, which starts the next one.
    m_Reassembler.Clear();
}

void GenericDevice::ParseReceivedBytes(const uint8_t* data, int length) {
    if (length <= 0)
        return;
    m_Reassembler.Feed(data, static_cast<uint32_t>(length), [this](ByteBuffer frame) {
        if (IsLogOn())
            LOG_WRITE(1, "Deal msg : %s", HexText(frame.Data(), frame.Size()).c_str());
        DispatchFrame(std::move(frame));
    });
}

bool GenericDevice::DispatchFrame(ByteBuffer frame) {
    const uint8_t command = frame.At(7);
    const uint8_t kind =
        command == 0x7E ? 0x7E : static_cast<uint8_t>((command & 0xF0) | (frame.At(8) & 0x0F));
    IDeviceChannelTable* table = m_Channels.load();
    if (kind == 0x7E) {
        if (table != nullptr) {
            table->DeliverDataFrame(frame);
            NotifyChannelData();
        }
    } else if (kind == 0x89) {
        if (table != nullptr) {
            table->DeliverReplyFrame(std::move(frame));
            NotifyChannelData();
        }
    } else {
        m_Deal.OnFrame(frame);
    }
    return true;
}

void GenericDevice::NotifyChannelData() {
    {
        std::lock_guard<std::mutex> lock(m_ChannelDataLock);
        ++m_ChannelDataCount;
    }
    // The device outlives the routing thread that may keep this wake-up.
    if (IsRoutingThread())
        common::DeliveryWakes::Notify(nullptr, m_ChannelDataCond);
    else
        m_ChannelDataCond.notify_all();
}

void GenericDevice::OnReceiveExe(const uint8_t* data, uint16_t length) {
    if (data != nullptr && length != 0 && IsLogOn())
        LOG_WRITE(1, "<-Exe %s", HexText(data, length).c_str());
}

// ---- Send path ----

bool GenericDevice::IsRoutingThread() const {
    // Only the routing thread itself ever finds its own id here.
    return m_RoutingThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool GenericDevice::IsRouting() const {
    return m_RoutingThread.load(std::memory_order_relaxed) != std::thread::id();
}

bool GenericDevice::ReadWhileWaiting(std::chrono::steady_clock::time_point until,
                                     const std::function<bool()>& done) {
    const std::shared_ptr<NioBase> transport = Transport();
    return transport != nullptr && transport->ReadWhileWaiting(until, done);
}

bool GenericDevice::QueuesOnly() const {
    return m_RoutingThread.load(std::memory_order_relaxed) == std::this_thread::get_id() ||
           OnScheduleThread();
}

bool GenericDevice::OnScheduleThread() const {
    const std::thread::id self = std::this_thread::get_id();
    return m_PeriodicThreadId.load(std::memory_order_relaxed) == self ||
           m_RepeatThreadId.load(std::memory_order_relaxed) == self;
}

void GenericDevice::QueueSendFrame(SendFrameItem item) {
    HandOverFrames(&item, 1);
}

void GenericDevice::QueueSendFrames(std::vector<SendFrameItem> items) {
    HandOverFrames(items.data(), items.size());
}

bool GenericDevice::WithdrawFrame(const SendFrameItem& item) {
    // The ticket decides: the send path leaves it just before the request's
    // first byte goes, so one of the two wins wherever the request waits.
    if (!item.AwaitsReply || item.Ticket == nullptr || !item.Ticket->Withdraw())
        return false;
    // Still queued: it goes now rather than when the send thread meets it.
    std::lock_guard<std::mutex> lock(m_TxLock);
    const auto found = std::find_if(m_TxQueue.begin(), m_TxQueue.end(), [&item](const SendFrameItem& queued) {
        return queued.Ticket == item.Ticket;
    });
    if (found != m_TxQueue.end()) {
        // A request is one of the frames a firing does not pass.
        if (static_cast<size_t>(found - m_TxQueue.begin()) < m_FiringSlot)
            --m_FiringSlot;
        m_TxQueue.erase(found);
    }
    return true;
}

bool GenericDevice::TakeSendRoom(size_t frames) {
    std::lock_guard<std::mutex> lock(m_TxLock);
    if (frames > kSendQueueFrames - std::min(m_BoundedFrames, kSendQueueFrames))
        return false;
    m_BoundedFrames += frames;
    return true;
}

void GenericDevice::GiveBackRoom(const SendFrameItem* items, size_t count) {
    for (size_t n = 0; n < count; ++n) {
        if (items[n].Bounded && m_BoundedFrames > 0)
            --m_BoundedFrames;
    }
}

void GenericDevice::TakeOneWrite(std::vector<SendFrameItem>& items) {
    size_t bytes = 0;
    while (!m_TxQueue.empty()) {
        SendFrameItem& front = m_TxQueue.front();
        bytes += front.Frame.Size();
        if (!items.empty() && bytes > kJoinedWriteBytes)
            break;
        GiveBackRoom(&front, 1);
        items.push_back(std::move(front));
        m_TxQueue.pop_front();
        if (m_FiringSlot > 0)
            --m_FiringSlot;
    }
}

void GenericDevice::QueueLocked(SendFrameItem item) {
    // What the periodic and repeat workers hand over serves their firings
    // (the box clock read of a transmit indication, the removal of a repeat
    // message's filter): the worker waits for it, and every firing behind
    // it with the worker.
    if (OnScheduleThread())
        item.Firing = true;
    if (!item.Firing) {
        const bool bounded = item.Bounded;
        m_TxQueue.push_back(std::move(item));
        // The application's messages are the only frames a firing passes.
        if (!bounded)
            m_FiringSlot = m_TxQueue.size();
        return;
    }
    // Never between the frames of one message: the frames before may be
    // with a write under way, or ahead in the queue.
    while (m_FiringSlot < m_TxQueue.size() && m_TxQueue[m_FiringSlot].ContinuesMessage)
        ++m_FiringSlot;
    m_TxQueue.insert(m_TxQueue.begin() + static_cast<std::ptrdiff_t>(m_FiringSlot), std::move(item));
    ++m_FiringSlot;
}

void GenericDevice::HandOverFrames(SendFrameItem* items, size_t count) {
    if (count == 0)
        return;
    {
        std::unique_lock<std::mutex> lock(m_TxLock);
        // Written here only when the send thread would write them next and
        // at once: nothing waits before them and no write is under way.
        const bool writeHere =
            m_TxQueue.empty() && !m_TxWriting && !m_FinishKept && IsRunning() && !QueuesOnly();
        if (!writeHere) {
            for (size_t n = 0; n < count; ++n)
                QueueLocked(std::move(items[n]));
            const bool wake = !m_TxWriting;
            lock.unlock();
            if (wake)
                m_TxCond.notify_all();
            return;
        }
        m_TxWriting = true;
    }
    // The caller never waits for the box: what the link cannot take at once
    // is the send thread's.
    const WriteEnd end = WriteFrames(items, count, false);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_TxLock);
        GiveBackRoom(items, end.Handed);
        // Handed over before any frame queued meanwhile, so they are queued
        // first: a firing queued meanwhile then takes its place among them.
        if (end.Handed < count) {
            std::deque<SendFrameItem> meanwhile;
            meanwhile.swap(m_TxQueue);
            m_FiringSlot = 0;
            for (size_t n = end.Handed; n < count; ++n)
                QueueLocked(std::move(items[n]));
            for (SendFrameItem& item : meanwhile)
                QueueLocked(std::move(item));
        }
        if (end.Kept)
            m_FinishKept = true;
        m_TxWriting = false;
        // Frames queued meanwhile are the send thread's; StopWorkers may be
        // waiting for this write to end.
        wake = !m_TxQueue.empty() || m_FinishKept || !IsRunning();
    }
    if (wake)
        m_TxCond.notify_all();
}

void GenericDevice::SendThreadProc() {
    std::vector<SendFrameItem> items;
    for (;;) {
        bool finishKept = false;
        {
            std::unique_lock<std::mutex> lock(m_TxLock);
            m_TxCond.wait(
                lock, [&] { return ((!m_TxQueue.empty() || m_FinishKept) && !m_TxWriting) || !IsRunning(); });
            if (!IsRunning())
                return;
            finishKept = std::exchange(m_FinishKept, false);
            // One write at a time: the queue stays open to callers
            // meanwhile, and a request behind the write can still be
            // withdrawn from it.
            TakeOneWrite(items);
            m_TxWriting = true;
        }
        if (finishKept)
            FinishKeptBytes();
        WriteFrames(items.data(), items.size(), true);
        items.clear();
        std::lock_guard<std::mutex> lock(m_TxLock);
        m_TxWriting = false;
    }
}

void GenericDevice::FinishKeptBytes() {
    std::shared_ptr<NioBase> held;
    NioBase* alternative = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_TransportLock);
        held = m_Transport;
        alternative = m_AltTransport;
    }
    if (held != nullptr)
        held->FinishKeptBytes();
    if (alternative != nullptr && alternative != held.get())
        alternative->FinishKeptBytes();
}

GenericDevice::WriteEnd GenericDevice::WriteFrames(const SendFrameItem* items, size_t count, bool mayWait) {
    // Held for the writes (a caller's write may overlap a close on another
    // thread); the alternative transport is the main one.
    std::shared_ptr<NioBase> held;
    NioBase* alternative = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_TransportLock);
        held = m_Transport;
        alternative = m_AltTransport;
    }
    std::vector<uint8_t> joined;
    for (size_t first = 0; first < count;) {
        NioBase* transport = items[first].UseAltTransport != 0 ? alternative : held.get();
        if (!mayWait && transport != nullptr && !transport->ReadyForSendAtOnce())
            return WriteEnd{first, false};
        if (items[first].AwaitsReply) {
            // Its caller may withdraw it until its first byte goes: it is
            // offered only once the link takes bytes at once.
            if (transport != nullptr && !transport->WaitForRoom(mayWait) && !mayWait)
                return WriteEnd{first, false};
            if (items[first].Ticket != nullptr && !items[first].Ticket->Leave()) {
                ++first;  // withdrawn
                continue;
            }
        }
        // The run of frames for one transport, as long as the run stays
        // within one joined write; a later request begins a write of its own.
        size_t end = first;
        size_t runBytes = 0;
        for (; end < count && (items[end].UseAltTransport != 0) == (items[first].UseAltTransport != 0);
             ++end) {
            if (end > first && items[end].AwaitsReply)
                break;
            runBytes += items[end].Frame.Size();
            if (end > first && runBytes > kJoinedWriteBytes)
                break;
            // Other frames are never withdrawn: leaving tells a periodic
            // message that its firing no longer waits.
            if (!items[end].AwaitsReply && items[end].Ticket != nullptr)
                items[end].Ticket->Leave();
            if (IsLogOn())
                LOG_WRITE(1, "->%s", HexText(items[end].Frame.Data(), items[end].Frame.Size()).c_str());
        }
        const uint8_t* bytes = items[first].Frame.Data();
        size_t size = items[first].Frame.Size();
        if (end - first > 1) {
            joined.clear();
            for (size_t n = first; n < end; ++n)
                joined.insert(joined.end(), items[n].Frame.Data(),
                              items[n].Frame.Data() + items[n].Frame.Size());
            bytes = joined.data();
            size = joined.size();
        }
        first = end;
        if (transport == nullptr || size == 0)
            continue;
        if (mayWait) {
            transport->Send(bytes, static_cast<int32_t>(size));
        } else if (transport->SendAtOnce(bytes, static_cast<int32_t>(size)) == NioBase::AtOnce::kKept) {
            return WriteEnd{first, true};
        }
    }
    return WriteEnd{count, false};
}

void GenericDevice::SendDirect(const uint8_t* data, uint16_t length, bool useAltTransport) {
    if (data == nullptr || length == 0)
        return;
    if (IsLogOn())
        LOG_WRITE(1, "-> %s", HexText(data, length).c_str());
    // Held for the send: the alternative transport is the main one.
    std::shared_ptr<NioBase> held;
    NioBase* transport = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_TransportLock);
        held = m_Transport;
        transport = useAltTransport ? m_AltTransport : m_Transport.get();
    }
    if (transport != nullptr)
        transport->Send(data, length);
}

// ---- Periodic messages ----

void GenericDevice::AddPeriodicMsg(PeriodicMsgRequest request) {
    {
        std::lock_guard<std::mutex> lock(m_ScheduleLock);
        auto group = std::find_if(m_Schedule.begin(), m_Schedule.end(), [&](const PeriodicMsgGroup& g) {
            return g.ChannelId == request.ChannelId;
        });
        if (group != m_Schedule.end()) {
            group->Items.push_back(std::move(request.Item));
        } else {
            PeriodicMsgGroup added;
            added.ChannelId = request.ChannelId;
            added.Items.push_back(std::move(request.Item));
            m_Schedule.push_back(std::move(added));
        }
    }
    m_ScheduleCond.notify_one();
}

bool GenericDevice::RemovePeriodicMsg(uint32_t channelId, uint32_t msgId, bool single) {
    bool found = !single;
    {
        std::lock_guard<std::mutex> lock(m_ScheduleLock);
        auto group = std::find_if(m_Schedule.begin(), m_Schedule.end(),
                                  [&](const PeriodicMsgGroup& g) { return g.ChannelId == channelId; });
        if (group != m_Schedule.end()) {
            if (single) {
                auto item = std::find_if(group->Items.begin(), group->Items.end(),
                                         [&](const PeriodicMsgItem& m) { return m.MsgId == msgId; });
                if (item != group->Items.end()) {
                    group->Items.erase(item);
                    found = true;
                }
                if (group->Items.empty())
                    m_Schedule.erase(group);
            } else {
                m_Schedule.erase(group);
            }
        }
    }
    m_ScheduleCond.notify_all();
    return found;
}

void GenericDevice::RemovePeriodicMsgsOf(uint32_t channelId, const BaseProtocolChannel* owner) {
    {
        std::lock_guard<std::mutex> lock(m_ScheduleLock);
        auto group = std::find_if(m_Schedule.begin(), m_Schedule.end(),
                                  [&](const PeriodicMsgGroup& g) { return g.ChannelId == channelId; });
        if (group != m_Schedule.end()) {
            std::erase_if(group->Items, [&](const PeriodicMsgItem& item) { return item.Owner == owner; });
            if (group->Items.empty())
                m_Schedule.erase(group);
        }
    }
    m_ScheduleCond.notify_all();
}

void GenericDevice::SendPeriodicIfDue(PeriodicMsgItem& item) {
    const uint64_t now = static_cast<uint64_t>(SteadyClockMs());
    if (now - item.LastSentMs < item.IntervalMs)
        return;
    // A box that stops reading must not make the firings pile up, to go out
    // as a burst of stale copies when it reads again.
    if (item.LastFiring != nullptr && item.LastFiring->Waiting())
        return;
    SendFrameItem frame;
    frame.Frame = item.Frame;
    frame.UseAltTransport = 0;
    frame.Firing = true;
    frame.Ticket = item.LastFiring = std::make_shared<SendTicket>();
    QueueSendFrame(std::move(frame));
    if (item.Owner != nullptr && !BoxReportsTransmissions(item.Owner->BoxProtocolCode()) &&
        item.MsgHandle != 0) {
        item.Owner->PushTxDoneMsg(item.MsgHandle);
        NotifyChannelData();
    }
    // Measured from the actual sending: a late pass is not made up.
    item.LastSentMs = now;
}

void GenericDevice::PeriodicThreadProc() {
    const ThreadMark mark(m_PeriodicThreadId);
    const auto stopped = [this] { return !IsRunning(); };
    auto next = Clock::now() + milliseconds(kPassIntervalMs);
    std::unique_lock<std::mutex> lock(m_ScheduleLock);
    while (IsRunning()) {
        m_ScheduleCond.wait_until(lock, next, stopped);
        m_ScheduleCond.wait(lock, [&] { return !m_Schedule.empty() || !IsRunning(); });
        if (!IsRunning())
            break;
        for (PeriodicMsgGroup& group : m_Schedule) {
            for (PeriodicMsgItem& item : group.Items)
                SendPeriodicIfDue(item);
        }
        const auto now = Clock::now();
        next += milliseconds(kPassIntervalMs);
        if (next <= now)
            next = now + milliseconds(kPassIntervalMs);
    }
}

// ---- Repeat messages ----

void GenericDevice::RepeatThreadProc() {
    const ThreadMark mark(m_RepeatThreadId);
    const std::function<bool()> stopped = [this] { return !IsRunning(); };
    const std::function<void(uint32_t)> send = [this](uint32_t channelId) {
        if (IDeviceChannelTable* table = m_Channels.load())
            table->SendRepeatMsgs(channelId);
    };
    auto next = Clock::now() + milliseconds(kPassIntervalMs);
    while (IsRunning()) {
        m_RepeatChannels.PauseUntil(next, stopped);
        if (!m_RepeatChannels.WalkWhenFilled(stopped, send))
            break;
        const auto now = Clock::now();
        next += milliseconds(kPassIntervalMs);
        if (next <= now)
            next = now + milliseconds(kPassIntervalMs);
    }
}

// ---- Box clock and Ethernet activation line, for the channels ----

uint32_t GenericDevice::SetEthActivation(uint8_t* state, uint8_t mode) {
    return m_Deal.SetEthActivation(state, mode);
}

uint32_t GenericDevice::ReadBoxTimestamp() {
    return m_Deal.ReadBoxTimestamp();
}

}  // namespace pelloran50
