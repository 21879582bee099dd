// The protocol layer object: sequence numbers, the module table, default
// configurations, connect records, periodic firings, and the receive dispatch
// with the request exchange against a fake device that answers requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "Src/J2534/ErrorMessage.h"
#include "Src/J2534/IoctlHandlers.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "common/DeliveryWakes.h"
#include "j2534/j2534_v0404.h"
#include "tests/Pelloran32/DiagPlatformQueueTestPeer.h"

namespace {

using namespace pelloran32;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// The device object's side: records every request the send thread hands
// over and answers it from a box thread, routing each reply as the frame
// codec does.
class FakeDevice : public ITransformProtocolCallback {
public:
    // A copy of one request, data included, so a test can read it after the caller's frame has
    // been reused or overwritten by a reply.
    struct Sent {
        uint8_t Cmd, SubCmd, Counter;
        Bytes Data;
    };
    // Carries no counter: Run stamps each reply with the counter of the request it answers, and
    // that is how the exchange matches the two.
    struct Reply {
        uint8_t Cmd, SubCmd;
        Bytes Data;
    };
    using Responder = std::function<std::vector<Reply>(const Sent&)>;

    // Destroying a std::thread that is still joinable ends the program, so the box thread is
    // joined here even when a test returns early on a failed ASSERT.
    ~FakeDevice() { Stop(); }

    // Call it only while no box thread runs, since assigning over a joinable std::thread
    // terminates. The responder and the list of sent requests carry over from an earlier run, so a
    // test that restarts the device compares against a count taken beforehand.
    void Start(TransformProtocol* protocol) {
        m_Protocol = protocol;
        m_Stop = false;
        m_Box = std::thread(&FakeDevice::Run, this);
    }
    void Stop() {
        {
            // The flag changes under the mutex so that a waiter which has just tested its
            // condition cannot miss the notification that follows.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stop = true;
        }
        // Both the box thread and a writer parked in SendRequest wait on this condition, so one
        // wake-up would not be enough.
        m_Changed.notify_all();
        // A second call finds nothing to join and does nothing; the fixture relies on this,
        // because tests may stop the device before TearDown does.
        if (m_Box.joinable())
            m_Box.join();
    }
    void Answer(Responder responder) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Responder = std::move(responder);
    }
    // Returns a snapshot, because the send thread may append to the list while the test looks at
    // it.
    std::vector<Sent> SentRequests() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Sent;
    }
    // Counts all requests since the device was made, not since this call, and returns false when
    // the time runs out first. For "n more", add n to a count taken earlier.
    bool WaitSent(std::size_t count, milliseconds timeout = milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Sent.size() >= count; });
    }

    // While held, a write waits, as on a link with no room: the queue
    // engine's send thread stays in it and the send queue fills.
    void HoldWrites(bool held) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Held = held;
        }
        m_Changed.notify_all();
    }
    // Whether a writer waits in a held write.
    bool WaitWriteHeld(milliseconds timeout = milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_InHeldWrite; });
    }
    // While set, the transport takes nothing: every write fails.
    void RefuseWrites(bool refused) { m_Refused.store(refused); }

    // The request is copied before the mutex is taken. It then waits while writes are held, is
    // dropped without a trace if writes are refused, and otherwise goes both into the history the
    // tests read and into the queue the box thread answers from.
    void SendRequest(DiagPlatformFrame* request) override {
        Sent sent{request->Cmd, request->SubCmd, request->Counter,
                  Bytes(request->Data, request->Data + request->Length)};
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (m_Held) {
            m_InHeldWrite = true;
            m_Changed.notify_all();
            // Stop must also free a held writer, otherwise it would stay here with nobody left to
            // lift the hold. A writer freed that way still goes on to the refusal check and
            // records its request.
            m_Changed.wait(lock, [this] { return !m_Held || m_Stop; });
            m_InHeldWrite = false;
        }
        // The refusal is tested after the hold, so a write that was parked takes the setting in
        // force when it is let go. LastSendFailed then reports the same flag to the engine.
        if (m_Refused.load())
            return;
        m_Sent.push_back(sent);
        m_Pending.push_back(sent);
        m_Changed.notify_all();
    }
    bool LastSendFailed() override { return m_Refused.load(); }
    int32_t ProtocolEvent() override { return 0; }
    int32_t GetDeviceID() override { return 1; }
    int32_t GetSerialLow() override { return 0; }
    int32_t GetSerialHigh() override { return 0; }

    // Hands a box frame to the receivers as the frame codec routes it.
    static void Deliver(TransformProtocol& protocol, uint8_t cmd, uint8_t subCmd, Bytes data,
                        uint8_t counter = 0) {
        // The frame only borrows the bytes of the by-value parameter data, which live until this
        // function returns. The receive methods run on the calling thread, either the box thread
        // or the test itself.
        DiagPlatformFrame frame;
        frame.Sync1 = 0x55;
        frame.Sync2 = 0xAA;
        frame.Cmd = cmd;
        frame.SubCmd = subCmd;
        frame.Counter = counter;
        frame.Length = static_cast<uint16_t>(data.size());
        frame.Data = data.empty() ? nullptr : data.data();
        // Routing uses its own copy of the command, so the receivers still see the original. A
        // 0x65 reply goes the way of 0x61 but arrives with Cmd 0x65.
        uint8_t route = cmd;
        if (route == 0x65)
            route = 0x61;
        // The first data byte tells a vehicle message from a reply. 80 09 with data 08 02 04 goes
        // to RecvData0x2B, while 80 09 with data 09 02 04 goes to RecvRespData0x2B. The empty
        // check keeps data[0] from being read on a reply without data.
        if (route == 0x80 && !data.empty() && data[0] == 0x08)
            route = 0x40;
        switch (route) {
            case 0x21:
                protocol.RecvData0x2X(&frame);
                break;
            case 0x2B:
            case 0x40:
                protocol.RecvData0x2B(&frame);
                break;
            case 0x61:
                protocol.RecvRespData0x2X(&frame);
                break;
            case 0x6B:
            case 0x80:
                protocol.RecvRespData0x2B(&frame);
                break;
            default:
                break;
        }
    }

private:
    // Takes the pending requests in order and answers them one at a time. The mutex is released
    // around the responder and Deliver, because the send thread needs it in SendRequest and would
    // otherwise be blocked for as long as the reply is being processed.
    void Run() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;) {
            m_Changed.wait(lock, [this] { return m_Stop || !m_Pending.empty(); });
            // Stopping wins over pending work: requests still queued at that point get no answer.
            if (m_Stop)
                return;
            Sent sent = m_Pending.front();
            m_Pending.pop_front();
            // Copied under the lock, so Answer can install another responder while this one runs.
            Responder responder = m_Responder;
            lock.unlock();
            // With no responder set, requests are recorded but never answered. The time-out tests
            // depend on that silence, and calling an empty std::function would throw.
            if (responder) {
                for (const Reply& reply : responder(sent)) {
                    Deliver(*m_Protocol, reply.Cmd, reply.SubCmd, reply.Data, sent.Counter);
                }
            }
            lock.lock();
        }
    }

    TransformProtocol* m_Protocol = nullptr;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Stop = false;
    bool m_Held = false;
    bool m_InHeldWrite = false;
    // Atomic because LastSendFailed and RefuseWrites touch it without taking the mutex.
    std::atomic<bool> m_Refused{false};
    Responder m_Responder;
    std::vector<Sent> m_Sent;
    std::deque<Sent> m_Pending;
    std::thread m_Box;
};

class TransformProtocolTest : public testing::Test {
protected:
    // The protocol comes first, since the box thread delivers replies through the pointer that
    // Start stores.
    void SetUp() override {
        m_Protocol = std::make_unique<TransformProtocol>(&m_Device);
        m_Device.Start(m_Protocol.get());
    }
    // The box thread is joined before the protocol goes away, as it may be delivering a reply into
    // it. The process-wide flags and the connection list are then put back, so that no test
    // inherits them from the one before.
    void TearDown() override {
        m_Device.Stop();
        m_Protocol.reset();
        GlobalStop.store(false);
        RemoteDiagnosis.store(false);
        std::lock_guard<std::mutex> lock(TpConnectionMutex());
        TpConnectionList().clear();
    }
    // Uses EXPECT because ASSERT can only return from a void function. A failed connect is
    // therefore reported but does not stop the test, and callers that must not go on check the
    // pointer themselves.
    ProtocolModule* Connect(uint8_t channel, uint32_t protocolId, uint32_t baud = 500000) {
        ChannelRecordRef module;
        EXPECT_EQ(m_Protocol->PrepareConnectModule(channel, protocolId, 0, baud, &module), 0);
        return module.get();  // the channel map keeps it for the test
    }
    // A message frame of the box: 08 ch phys, status, time stamp, flag word
    // (top byte first), length, message bytes.
    static Bytes MessageData(uint8_t channel, uint8_t phys, uint8_t flagTop, Bytes message) {
        // The header is 17 bytes: channel at index 1, flag word at 11 to 14, length at 15 and 16,
        // message from 17. A five-byte message thus makes 22 bytes with its last at index 21. Only
        // the low length byte is filled, so messages must stay under 256 bytes. Tests patch
        // indexes 12 and 14 to set other flag bytes.
        Bytes data = {0x08,
                      channel,
                      phys,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      flagTop,
                      0,
                      0,
                      0,
                      0,
                      static_cast<uint8_t>(message.size())};
        for (uint8_t byte : message)
            data.push_back(byte);
        return data;
    }

    // Declared before the protocol so that it is destroyed after it: the protocol is built with a
    // pointer to this device.
    FakeDevice m_Device;
    std::unique_ptr<TransformProtocol> m_Protocol;
};

// Needs a fresh protocol object from which no number has been drawn. The counter starts with 1,
// and 0 is a normal number after 255, not one that is skipped.
TEST_F(TransformProtocolTest, NextSequenceWrapsFrom255To0Then1) {
    for (int i = 1; i <= 255; ++i)
        ASSERT_EQ(m_Protocol->Exchange().NextSequence(), i);
    EXPECT_EQ(m_Protocol->Exchange().NextSequence(), 0);
    EXPECT_EQ(m_Protocol->Exchange().NextSequence(), 1);
}

// Several protocol ids may share a row's codes, and one physical code may serve several module
// codes: CAN and ISO15765 are modules 5 and 6 but both physical code 4. Pins hold one pin number
// per byte, so 0x060E means pins 6 and 14.
TEST_F(TransformProtocolTest, ModuleTableRows) {
    struct Row {
        uint32_t protocolId;
        uint8_t moduleCode, physicalCode;
        int32_t pins;
    } rows[] = {
        {J1850VPW, 2, 2, 0x0200},
        {J1850VPW_PS, 2, 2, 0x0200},
        {J1850PWM, 1, 1, 0x020A},
        {J1850PWM_PS, 1, 1, 0x020A},
        {ISO9141, 15, 5, 0x070F},
        {ISO9141_PS, 15, 5, 0x070F},
        {ISO14230, 16, 6, 0x070F},
        {ISO14230_PS, 16, 6, 0x070F},
        {CAN, 5, 4, 0x060E},
        {ISO15765, 6, 4, 0x060E},
        {SCI_A_ENGINE, 17, 7, 0x0607},
        {J2610_PS, 17, 7, 0x0607},
        {SCI_A_TRANS, 18, 8, 0x0E07},
        {SCI_B_ENGINE, 19, 9, 0x0C07},
        {SCI_B_TRANS, 20, 10, 0x090F},
        {CAN_PS, 3, 4, 0x030B},
        {ISO15765_PS, 4, 4, 0x030B},
        {SW_ISO15765_PS, 12, 4, 0x0100},
        {SW_CAN_PS, 11, 4, 0x0100},
        {GM_UART_PS, 21, 11, 0x0901},
        {UART_ECHO_BYTE_PS, 25, 15, 0},
        {HONDA_DIAGH_PS, 26, 16, 0x0100},
        {J1939_PS, 24, 14, 0x060E},
        {J1708_PS, 22, 25, 0x0C0D},
        {TP2_0_PS, 27, 17, 0x060E},
        {FT_CAN_PS, 13, 4, 0x030B},
        {FT_ISO15765_PS, 14, 4, 0x030B},
        {FD_CAN_PS, 253, 4, 0x060E},
        {FD_ISO15765_PS, 254, 4, 0x060E},
        {FD_ISO15765_PS_GM, 252, 4, 0x060E},
        {FD_CAN_PS_GM, 251, 4, 0x060E},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.protocolId);
        EXPECT_EQ(TransformProtocol::ProtocolIdToModuleCode(row.protocolId), row.moduleCode);
        EXPECT_EQ(TransformProtocol::DefaultJ1962Pins(row.moduleCode), row.pins);
        // The caller owns a record made this way, and it belongs to no channel.
        std::unique_ptr<ProtocolModule> module(m_Protocol->CreateModuleForProtocol(row.protocolId));
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->SubCmd, row.moduleCode);
        EXPECT_EQ(module->ModuleCode, row.moduleCode);
        EXPECT_EQ(module->PhysicalCode, row.physicalCode);
        // A new record does not hold the default pins. It starts with -1 and a pending mark, while
        // the defaults are looked up separately by module code.
        EXPECT_EQ(module->Pins, -1);
        EXPECT_EQ(module->PinsPending, 1);
        EXPECT_EQ(module->SendQueue.MaxSize(), 1024u);
        EXPECT_EQ(module->PeriodicQueue.MaxSize(), 64u);
        EXPECT_EQ(module->RepeatQueue.MaxSize(), 20u);
    }
    // An unknown protocol gives code 0 and no record at all, so code 0 can never stand for a real
    // module.
    for (uint32_t unknown : {0u, 11u, 0x200u, 0x8013u, 0x8014u, 0x1000Bu, 0x1000Eu}) {
        EXPECT_EQ(TransformProtocol::ProtocolIdToModuleCode(unknown), 0) << std::hex << unknown;
        EXPECT_EQ(m_Protocol->CreateModuleForProtocol(unknown), nullptr) << std::hex << unknown;
    }
}

// The pin lookup also knows codes such as 7 and 23 that no protocol id maps to, and gives 0 for
// the codes it does not know.
TEST_F(TransformProtocolTest, PinsAndRecordsOfCodesNoProtocolProduces) {
    struct Row {
        uint8_t code;
        int32_t pins;
    } rows[] = {{7, 0x030B}, {8, 0x030B}, {9, 0x060E}, {10, 0x060E}, {23, 0x0C0D},
                {0, 0},      {28, 0},     {250, 0},    {255, 0}};
    for (const Row& row : rows)
        EXPECT_EQ(TransformProtocol::DefaultJ1962Pins(row.code), row.pins) << int(row.code);

    EXPECT_EQ(m_Protocol->CreateModule(0), nullptr);
    EXPECT_EQ(m_Protocol->CreateModule(31), nullptr);
    EXPECT_EQ(m_Protocol->CreateModule(250), nullptr);
    // Code 255 yields the protocol's own member, not a new object. It must not be put into a
    // unique_ptr like the records below, because that would delete a member.
    EXPECT_EQ(m_Protocol->CreateModule(255), &m_Protocol->OtherModule);
    // These are the ends of the two valid ranges, 1 to 30 and 251 to 254; the values just outside
    // them, 0, 31 and 250, were refused above.
    for (uint8_t code : {1, 30, 251, 254}) {
        std::unique_ptr<ProtocolModule> module(m_Protocol->CreateModule(code));
        EXPECT_NE(module, nullptr) << int(code);
    }
}

// The lists are compared as vectors, so the order of the parameters counts as well as their
// values.
TEST_F(TransformProtocolTest, DefaultConfigurationLists) {
    using Cells = std::vector<std::pair<uint32_t, uint32_t>>;
    const Cells iso = {
        {LOOPBACK, 0},         {BIT_SAMPLE_POINT, 80}, {SYNC_JUMP_WIDTH, 15}, {ISO15765_BS, 0},
        {ISO15765_STMIN, 0},   {BS_TX, 0xFFFF},        {STMIN_TX, 0xFFFF},    {ISO15765_WFT_MAX, 0},
        {CAN_MIXED_FORMAT, 0}, {N_AR_MAX, 1000},       {N_AS_MAX, 1000},      {N_BR_MIN, 0},
        {N_BS_MAX, 1000},      {N_CR_MAX, 1000},       {N_CS_MIN, 0},         {ISO15765_PAD_VALUE, 0}};
    // Leaves off the pad value, because module 252 puts its own parameters before it and uses 204
    // where the plain ISO 15765 list has 0.
    Cells isoUpToNCsMin(iso.begin(), iso.end() - 1);
    auto plus = [](Cells head, const Cells& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Module 12 is built from the first nine ISO 15765 cells, up to CAN_MIXED_FORMAT, then its own
    // three, then the timing cells and the pad value again.
    struct Case {
        uint8_t code;
        Cells cells;
    } cases[] = {
        {5, {{LOOPBACK, 0}, {BIT_SAMPLE_POINT, 80}, {SYNC_JUMP_WIDTH, 15}}},
        {6, iso},
        {12, plus(Cells(iso.begin(), iso.begin() + 9), {{SW_CAN_HS_DATA_RATE, 83333},
                                                        {SW_CAN_SPEEDCHANGE_ENABLE, 0},
                                                        {SW_CAN_RES_SWITCH, 0},
                                                        {N_AR_MAX, 1000},
                                                        {N_AS_MAX, 1000},
                                                        {N_BR_MIN, 0},
                                                        {N_BS_MAX, 1000},
                                                        {N_CR_MAX, 1000},
                                                        {N_CS_MIN, 0},
                                                        {ISO15765_PAD_VALUE, 0}})},
        {16, {{LOOPBACK, 0}, {P1_MIN, 0},  {P1_MAX, 40}, {P2_MIN, 0},    {P2_MAX, 100},
              {P3_MIN, 110}, {P4_MAX, 40}, {P4_MIN, 10}, {W1_MAX, 300},  {W2_MAX, 20},
              {W3_MAX, 20},  {W4_MIN, 25}, {W4_MAX, 50}, {W5_MIN, 300},  {TIDLE, 300},
              {TINIL, 25},   {TWUP, 50},   {PARITY, 0},  {DATA_BITS, 0}, {FIVE_BAUD_MOD, 0}}},
        {24,
         {{0xF0008002, 1},
          {J1939_T1, 750},
          {J1939_T2, 1250},
          {J1939_T3, 1250},
          {J1939_T4, 1050},
          {J1939_BRDCST_MIN_DELAY, 50},
          {0x8050, 0},
          {0xF0008001, 1},
          {LOOPBACK, 0},
          {0xF0008003, 255}}},
        {252, plus(isoUpToNCsMin, {{FD_CAN_DATA_PHASE_RATE_GM, 2000000},
                                   {FD_ISO15765_TX_DATA_LENGTH_GM, 8},
                                   {HS_CAN_TERMINATION_GM, 0},
                                   {FD_ISO15765_N_CR_MAX_GM, 150},
                                   {CAN_FD_TYPE, 0},
                                   {ISO15765_PAD_VALUE, 204}})},
        {22, {{LOOPBACK, 0}}},
    };
    for (const Case& c : cases) {
        ProtocolModule module;
        // An entry left from before must vanish: the defaults replace the list and are not added
        // to it. No expected list holds DATA_RATE, so a leftover would fail each case.
        module.ConfigList.push_back({DATA_RATE, 1});
        m_Protocol->SetDefaultConfig(c.code, &module);
        Cells got;
        for (const ConfigItem& item : module.ConfigList)
            got.push_back({item.Parameter, item.Value});
        EXPECT_EQ(got, c.cells) << int(c.code);
    }
}

TEST_F(TransformProtocolTest, ReconnectOfAChannelReusesItsRecordWithTheNewDefaults) {
    ProtocolModule* first = Connect(3, ISO15765, 500000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(m_Protocol->GetModuleByChannel(3).get(), first);
    // The 16 defaults of module 6 plus the data rate, which connecting appends last.
    ASSERT_EQ(first->ConfigList.size(), 17u);
    EXPECT_EQ(first->ConfigList.back().Parameter, static_cast<uint32_t>(DATA_RATE));
    EXPECT_EQ(first->ConfigList.back().Value, 500000u);
    EXPECT_NE(first->Codec.SendConnect, nullptr);
    // Leaves traces of use behind, so that the second connect has something to clear: pins go back
    // to -1 and the filter table is emptied.
    first->Pins = 0x060E;
    first->FilterCounter = 4;
    first->FilterTable[4] = FilterTableEntry{};

    ChannelRecordRef second;
    EXPECT_EQ(m_Protocol->PrepareConnectModule(3, J1850VPW, 0, 10400, &second), 0);
    // The record is refilled in place, so a pointer taken at the first connect stays valid but now
    // describes another protocol.
    EXPECT_EQ(second.get(), first);
    EXPECT_EQ(second->ProtocolID, static_cast<uint32_t>(J1850VPW));
    EXPECT_EQ(second->SubCmd, 2);
    EXPECT_EQ(second->PhysicalCode, 2);
    EXPECT_EQ(second->ChannelNumber, 3);
    EXPECT_EQ(second->BaudRate, 10400u);
    EXPECT_EQ(second->Pins, -1);
    EXPECT_TRUE(second->FilterTable.empty());
    ASSERT_EQ(second->ConfigList.size(), 2u);
    EXPECT_EQ(second->ConfigList[0].Parameter, static_cast<uint32_t>(LOOPBACK));
    EXPECT_EQ(second->ConfigList[1].Value, 10400u);

    // Starts out pointing at a real record to show that a failed connect clears the output and
    // does not leave the old value in it. The failure also leaves no record behind for channel 4.
    ChannelRecordRef none = second;
    EXPECT_EQ(m_Protocol->PrepareConnectModule(4, ETHERNET_PS, 0, 500000, &none), 0xF001);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(m_Protocol->GetModuleByChannel(4), nullptr);
}

// A channel slot that one device's closed channel left behind belongs to the
// device that connects it next: its frames leave through that device, and
// the first device's teardown leaves the record alone.
TEST_F(TransformProtocolTest, DeviceThatReconnectsAChannelTakesItsRecordOver) {
    // The channel map is shared by all protocol objects, which is why the second one finds this
    // record at the same address.
    ProtocolModule* record = Connect(3, CAN);
    ASSERT_NE(record, nullptr);
    FakeDevice secondDevice;
    auto second = std::make_unique<TransformProtocol>(&secondDevice);
    secondDevice.Start(second.get());
    ChannelRecordRef taken;
    ASSERT_EQ(second->PrepareConnectModule(3, CAN, 0, 500000, &taken), 0);
    EXPECT_EQ(taken.get(), record);

    Bytes data = {0x01};
    DiagPlatformFrame message;
    message.Cmd = 0x40;
    message.SubCmd = 0x05;
    message.Length = 1;
    message.Data = data.data();
    // The old owner is turned away with a time-out result, and nothing reaches its device, as the
    // empty list below confirms.
    EXPECT_EQ(m_Protocol->Exchange().ReqMessageData0x2B(taken, &message, 0),
              ERR_TIMEOUT);  // not its channel any more
    EXPECT_EQ(second->Exchange().ReqMessageData0x2B(taken, &message, 0), 0);
    ASSERT_TRUE(secondDevice.WaitSent(1));
    EXPECT_TRUE(m_Device.SentRequests().empty());

    // The first protocol is torn down while the second still uses the channel. Teardown must go by
    // the current owner of a record, not by who created it; otherwise the lookup that follows
    // would find nothing.
    m_Device.Stop();
    m_Protocol.reset();
    EXPECT_EQ(second->GetModuleByChannel(3).get(), record);
    secondDevice.Stop();
    second.reset();
    // The owner's own teardown does remove the record, so the slot is empty afterwards.
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    EXPECT_EQ(ChannelMap().count(3), 0u);
}

TEST_F(TransformProtocolTest, ChecksumStateFollowsConnectFlagsAndModuleCode) {
    ProtocolModule* module = Connect(1, ISO9141);
    m_Protocol->SetChecksumState(1, 15, 0);
    EXPECT_EQ(module->Checksum.On, 1);
    m_Protocol->SetChecksumState(1, 15, ISO9141_NO_CHECKSUM);
    EXPECT_EQ(module->Checksum.On, 0);
    // With code 15, flags of 0 would have switched the checksum on, so its staying 0 shows that
    // the module code was looked at.
    m_Protocol->SetChecksumState(1, 5, 0);  // other codes leave it
    EXPECT_EQ(module->Checksum.On, 0);
}

TEST_F(TransformProtocolTest, Tp20PeriodicFrameOfTheWrongLengthIsDropped) {
    Connect(1, TP2_0_PS);
    // Builds a zero-filled frame for channel 1 whose Data points into the storage the entry owns.
    // The entry dies at the end of the statement that passes it on.
    auto periodic = [](uint16_t length, uint8_t last) {
        auto entry = std::make_unique<PeriodicEntry>();
        entry->Storage.reset(new uint8_t[length]());
        entry->Cmd = 0x40;
        entry->SubCmd = 0x09;
        entry->Length = length;
        entry->Data = entry->Storage.get();
        entry->Data[0] = 0x08;
        entry->Data[1] = 1;
        entry->Data[length - 1] = last;
        return entry;
    };
    // One byte short with the right last byte, then the right length with last byte 0xA1; both are
    // dropped. Only the 22-byte frame ending in 0xA3 goes out. It comes last so that a wrongly
    // accepted earlier frame would be ahead of it in the sent list.
    m_Protocol->OnPeriodCallback(periodic(21, 0xA3).get());
    m_Protocol->OnPeriodCallback(periodic(22, 0xA1).get());
    m_Protocol->OnPeriodCallback(periodic(22, 0xA3).get());
    ASSERT_TRUE(m_Device.WaitSent(1));
    // Waiting for one frame cannot show that there is no second, so a stray one gets time to
    // appear.
    std::this_thread::sleep_for(milliseconds(100));
    const auto sent = m_Device.SentRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Data.size(), 22u);
    EXPECT_EQ(sent[0].Data[21], 0xA3);
}

TEST_F(TransformProtocolTest, ChannelReplyAnswersItsWaitingRequest) {
    ProtocolModule* module = Connect(2, CAN);
    m_Device.Answer([](const FakeDevice::Sent& s) -> std::vector<FakeDevice::Reply> {
        if (s.Cmd != 0x40 || s.SubCmd != 0x09)
            return {};
        // The reply repeats the channel and physical code so that it can be routed to the
        // channel's record, followed by four zero status bytes: 7 bytes in all.
        return {{0x80, 0x09, {0x09, s.Data[1], s.Data[2], 0x00, 0x00, 0x00, 0x00}}};
    });
    BoxRequest request;
    // The encoder puts the sub-command in the first byte of the buffer and the data behind it.
    // That is why the device sees sub-command 0x09 and five data bytes, the first of which is 0x09
    // again.
    const uint16_t length = module->Codec.SendConnect(request.Buffer, 2, 4, 5);
    EXPECT_EQ(
        m_Protocol->Exchange().ExchangeEncoded(module, request, length, BoxExchange::ExchangeTimeoutMs()), 0);

    const auto sent = m_Device.SentRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].SubCmd, 0x09);
    EXPECT_EQ(sent[0].Data, (Bytes{0x09, 0x02, 0x04, 0x00, 0x00}));
    EXPECT_EQ(sent[0].Counter, 1);
    // The exchange overwrites the request's frame with the reply, so from here on Frame describes
    // what came back.
    EXPECT_EQ(request.Frame.Cmd, 0x80);
    EXPECT_EQ(request.Frame.Counter, 1);
    ASSERT_EQ(request.Frame.Length, 7);
    // Starts at a value other than success, so a decoder that leaves it untouched cannot pass.
    uint32_t status = 0xFF;
    const uint16_t used = module->Codec.RecvConnectResp(request.Frame.Data, request.Frame.Length, status);
    EXPECT_EQ(BoxExchange::CheckReplyLength(request.Frame, used), 0);
    EXPECT_EQ(BoxExchange::BoxStatusResult(status), 0);
}

// The usual reply command is the request's plus 0x40, as in 0x25 and 0x65 or 0x21 and 0x61. The 61
// 1F row breaks that pattern and still ends the wait of a 40 01 request.
TEST_F(TransformProtocolTest, BoxLevelRepliesEndTheirWaits) {
    struct Case {
        const char* name;
        uint8_t reqCmd, reqSub;
        FakeDevice::Reply reply;
    } cases[] = {
        // 0x65 travels with the 0x61 replies but keeps its command byte.
        {"65 answers 25", 0x25, 0x05, {0x65, 0x05, {0x00, 0x01}}},
        {"61 1F ends any wait", 0x40, 0x01, {0x61, 0x1F, {}}},
        {"sub-command 0B belongs to OtherModule", 0x40, 0x0B, {0x80, 0x0B, {0, 0, 0, 0}}},
        {"61 14 answers 21 14", 0x21, 0x14, {0x61, 0x14, {0x02}}},
    };
    for (const Case& c : cases) {
        // The responder refers to a row of the table, which outlives the exchange. It has to be
        // replaced before the next request goes out, which the loop does first thing.
        m_Device.Answer(
            [&c](const FakeDevice::Sent&) -> std::vector<FakeDevice::Reply> { return {c.reply}; });
        BoxRequest request;
        request.Buffer[0] = c.reqSub;
        request.Buffer[1] = 0x01;
        EXPECT_EQ(
            m_Protocol->Exchange().ExchangeEncoded(&m_Protocol->OtherModule, request, 2, 2000, c.reqCmd), 0)
            << c.name;
        EXPECT_EQ(request.Frame.Cmd, c.reply.Cmd) << c.name;
        EXPECT_EQ(request.Frame.SubCmd, c.reply.SubCmd) << c.name;
        EXPECT_EQ(request.Frame.Length, c.reply.Data.size()) << c.name;
    }
}

TEST_F(TransformProtocolTest, ModuleStyleReplyReachesTheWaitingChannel) {
    ProtocolModule* module = Connect(1, GM_UART_PS);
    // The reply comes back under the module code as sub-command, 21 for this protocol, and has no
    // channel byte, so it is matched through the record that is waiting.
    m_Device.Answer([](const FakeDevice::Sent& s) -> std::vector<FakeDevice::Reply> {
        return {{0x6B, s.SubCmd, {s.Data[0], 0x00, 0x00, 0x00, 0x00}}};
    });
    BoxRequest request;
    const uint8_t pollBytes[] = {0x55, 0x66};
    const uint16_t length = module->Codec.SendModuleCmdA(request.Buffer, module->SubCmd, 0, 0, pollBytes, 2);
    EXPECT_EQ(m_Protocol->Exchange().ExchangeEncoded(module, request, length, 3000, 0x2B), 0);
    EXPECT_EQ(request.Frame.Cmd, 0x6B);
    EXPECT_EQ(request.Frame.SubCmd, 21);
    uint32_t status = 0xFF;
    uint16_t outLength = 0;
    const uint16_t used =
        module->Codec.RecvModuleCmdA(request.Frame.Data, request.Frame.Length, status, nullptr, 0, outLength);
    EXPECT_EQ(BoxExchange::CheckReplyLength(request.Frame, used), 0);
    EXPECT_EQ(status, 0u);
}

TEST_F(TransformProtocolTest, UnroutableRepliesAreDropped) {
    // 80 05 belongs to nobody; 80 09 of a channel without a record neither.
    FakeDevice::Deliver(*m_Protocol, 0x80, 0x05, {0x00, 0x00, 0x00, 0x00});
    FakeDevice::Deliver(*m_Protocol, 0x80, 0x09, {0x09, 0x06, 0x04, 0, 0, 0, 0});
    FakeDevice::Deliver(*m_Protocol, 0x6B, 0x15, {0x10, 0, 0, 0, 0});  // nobody waits for it
    // A reply that nobody waits for must not be kept, or the next wait on this record would end
    // with it.
    EXPECT_TRUE(m_Protocol->OtherModule.ResponseQueue.Empty());
    BoxRequest request;
    request.Buffer[0] = 0x05;
    // The request is 40 05, which the first dropped reply would have answered. With no responder
    // set, the wait must run out.
    EXPECT_EQ(m_Protocol->Exchange().ExchangeEncoded(&m_Protocol->OtherModule, request, 1, 150), ERR_TIMEOUT);
}

TEST_F(TransformProtocolTest, TimeOutGives9AndTheNextRequestCarriesTheNextSequence) {
    BoxRequest first, second;
    first.Buffer[0] = 0x01;
    second.Buffer[0] = 0x01;
    EXPECT_EQ(m_Protocol->Exchange().ExchangeEncoded(&m_Protocol->OtherModule, first, 1, 150), ERR_TIMEOUT);
    EXPECT_EQ(m_Protocol->Exchange().ExchangeEncoded(&m_Protocol->OtherModule, second, 1, 150), ERR_TIMEOUT);
    ASSERT_TRUE(m_Device.WaitSent(2));
    const auto sent = m_Device.SentRequests();
    // The cast makes the comparison wrap as the counter does, from 255 to 0.
    EXPECT_EQ(sent[1].Counter, static_cast<uint8_t>(sent[0].Counter + 1));
}

// The engine takes its clock as a plain function pointer, which cannot carry state, so the time
// lives here. It is atomic because engine threads may read it while the test moves it.
std::atomic<int64_t> FakeNowMs{0};
int64_t FakeNow() {
    return FakeNowMs.load();
}

// A request that gave up waiting holds its sequence byte back, so that its
// late reply meets no later request: the requests numbered over two rounds of
// the counter pass over it until its reply has come, or until the hold time
// has passed and the box has answered a later request. A request that never
// reached the box has no reply to come: its byte comes round at once.
TEST_F(TransformProtocolTest, TheByteOfARequestThatGaveUpComesRoundAgainOnlyOnceItsReplyCannotCome) {
    enum class Kind {
        // Sent as 40 05, which the fake device below leaves unanswered.
        Plain,
        // Sent as 21 16. The device answers with 61 16 but holds back the 61 1F that would
        // complete it.
        ModeCommand,
        RefusedBySendQueue,  // the send queue is full: the request is refused
        NotTakenByTransport,
        StillQueued,  // the link has no room: the request times out in the send queue
    };
    using After = void (*)(TransformProtocol&, uint8_t byte);
    // Answered by the box (the fake device below): 40 01.
    static const After answerALaterRequest = [](TransformProtocol& protocol, uint8_t) {
        BoxRequest later;
        later.Buffer[0] = 0x01;
        EXPECT_EQ(protocol.Exchange().ExchangeEncoded(&protocol.OtherModule, later, 1, 2000), 0);
    };
    struct Case {
        const char* name;
        Kind kind;
        After after;
        int64_t elapsedMs;  // on the engine's clock, before the counter comes round
        bool handedOutAgain;
    } cases[] = {
        {"a request, nothing since", Kind::Plain, [](TransformProtocol&, uint8_t) {}, 0, false},
        // The box answered the mode command, but not with its 61 1F.
        {"a mode command, nothing since", Kind::ModeCommand, [](TransformProtocol&, uint8_t) {}, 0, false},
        {"a request, its late reply", Kind::Plain,
         [](TransformProtocol& p, uint8_t byte) {
             // The late reply carries the byte of the request that gave up, and that is what
             // releases it.
             FakeDevice::Deliver(p, 0x80, 0x05, {0, 0, 0, 0}, byte);
         },
         0, true},
        {"a mode command, its late 61 1F", Kind::ModeCommand,
         [](TransformProtocol& p, uint8_t byte) { FakeDevice::Deliver(p, 0x61, 0x1F, {}, byte); }, 0, true},
        {"a request, the hold time with the box silent", Kind::Plain, [](TransformProtocol&, uint8_t) {},
         common::RequestSequence::kHoldMs, false},
        {"a request, a later request answered, the hold time", Kind::Plain, answerALaterRequest,
         common::RequestSequence::kHoldMs, true},
        {"a request, a later request answered, under the hold time", Kind::Plain, answerALaterRequest,
         common::RequestSequence::kHoldMs - 1, false},
        {"a request the full send queue refused", Kind::RefusedBySendQueue,
         [](TransformProtocol&, uint8_t) {}, 0, true},
        {"a request the transport did not take", Kind::NotTakenByTransport,
         [](TransformProtocol&, uint8_t) {}, 0, true},
        {"a request still queued when its wait ended", Kind::StillQueued, [](TransformProtocol&, uint8_t) {},
         0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The box thread must be gone before the assignment destroys the old protocol. A fresh one
        // for each case gives a new counter with no bytes held back.
        m_Device.Stop();
        m_Protocol = std::make_unique<TransformProtocol>(&m_Device);
        m_Device.Start(m_Protocol.get());
        FakeNowMs.store(1'000'000);
        DiagPlatformQueueTestPeer::SetClock(m_Protocol->Queue(), &FakeNow);
        m_Device.Answer([](const FakeDevice::Sent& s) -> std::vector<FakeDevice::Reply> {
            if (s.Cmd == 0x21 && s.SubCmd == 0x16)
                return {{0x61, 0x16, {}}};
            if (s.Cmd == 0x40 && s.SubCmd == 0x01)
                return {{0x80, 0x01, {0, 0, 0, 0}}};
            return {};
        });

        BoxRequest request;
        // Frames of no request, queued before it: 40 07 with byte 0xEE.
        BoxRequest filler;
        // Pushed straight into the queue, past the exchange, so these frames draw no number. The
        // device gives them no answer.
        filler.Frame.Cmd = 0x40;
        filler.Frame.SubCmd = 0x07;
        filler.Frame.Counter = 0xEE;
        SyncQueue& sendQueue = m_Protocol->OtherModule.SendQueue;
        if (c.kind == Kind::RefusedBySendQueue || c.kind == Kind::StillQueued) {
            // The send thread waits in a write with one frame; another
            // waits in the queue, which then holds all it takes.
            m_Device.HoldWrites(true);
            ASSERT_TRUE(m_Protocol->Queue().PushRequest(&m_Protocol->OtherModule, &filler.Frame));
            // Only once the writer is parked has the first frame left the queue; going on earlier
            // would make the fill level below uncertain.
            ASSERT_TRUE(m_Device.WaitWriteHeld());
            if (c.kind == Kind::RefusedBySendQueue) {
                // A limit of 0 still lets one frame into an empty queue, as the next line checks,
                // and refuses the one after it. That makes the queue full with a single frame.
                sendQueue.SetMaxSize(0);
                ASSERT_TRUE(m_Protocol->Queue().PushRequest(&m_Protocol->OtherModule, &filler.Frame));
            }
        }
        m_Device.RefuseWrites(c.kind == Kind::NotTakenByTransport);
        // The device outlives the cases, so its list already holds their requests, among them 40
        // 05 frames that were rightly sent.
        const std::size_t sentBefore = m_Device.SentRequests().size();
        if (c.kind != Kind::ModeCommand) {
            request.Buffer[0] = 0x05;
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(m_Protocol->Exchange().ExchangeEncoded(&m_Protocol->OtherModule, request, 1, 150),
                      ERR_TIMEOUT);
            if (c.kind == Kind::RefusedBySendQueue || c.kind == Kind::NotTakenByTransport) {
                // A request that cannot be sent has no reply to wait for, so its result must come
                // before the 150 ms are up.
                EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(150));  // at once
            }
            // Everything is put back to normal before anything else is sent; the later requests of
            // this case need a working queue and link.
            sendQueue.SetMaxSize(kDefaultQueueLimit);
            m_Device.RefuseWrites(false);
            m_Device.HoldWrites(false);
            if (c.kind == Kind::StillQueued) {
                // The request never goes: its caller was told it timed out.
                BoxRequest later;
                later.Buffer[0] = 0x01;
                // The queue is worked off in order, so once this later request has been answered,
                // the expired one has been passed over for good and its absence from the list is
                // final.
                ASSERT_EQ(m_Protocol->Exchange().ExchangeEncoded(&m_Protocol->OtherModule, later, 1, 2000),
                          0);
                const auto sent = m_Device.SentRequests();
                for (std::size_t n = sentBefore; n < sent.size(); ++n)
                    EXPECT_FALSE(sent[n].Cmd == 0x40 && sent[n].SubCmd == 0x05) << int(sent[n].Counter);
            }
        } else {
            request.Frame.Cmd = 0x21;
            request.Frame.SubCmd = 0x16;
            request.Frame.Data = request.Buffer;
            // The confirmation is accepted whatever sequence it carries. This frame is filled by
            // hand because the mode command waits in two stages, first for its reply and then for
            // the confirmation.
            request.Frame.Confirmation = ConfirmationRule::AnySequence;
            ASSERT_EQ(m_Protocol->Exchange().ReqDataAwaitConfirm(&m_Protocol->OtherModule, &request.Frame,
                                                                 150, BoxRequest::kReplyCapacity),
                      ERR_TIMEOUT);
            // The frame holding the 61 reply shows that the time-out came from the second stage,
            // not the first.
            ASSERT_EQ(request.Frame.Cmd, 0x61);  // the first reply came
        }
        const uint8_t byte = request.Frame.Counter;
        c.after(*m_Protocol, byte);
        // The clock moves after the late reply or later answer, and before any number is drawn. At
        // exactly the hold time the byte is free; one millisecond less keeps it back.
        FakeNowMs += c.elapsedMs;
        int count = 0;
        // Two rounds of 256 numbers: a free byte turns up twice, a held one is passed over both
        // times.
        for (int i = 0; i < 512; ++i)
            count += m_Protocol->Exchange().NextSequence() == byte ? 1 : 0;
        EXPECT_EQ(count, c.handedOutAgain ? 2 : 0);
    }
}

// A length of 0 lacks even the sub-command byte, and kEncodeRefused is an encoder's refusal passed
// on as a length. Each is turned down before anything is queued.
TEST_F(TransformProtocolTest, EncodingsOutsideTheBufferAreRefusedWith0xF002) {
    BoxRequest request;
    EXPECT_EQ(m_Protocol->Exchange().ExchangeEncoded(&m_Protocol->OtherModule, request, 0, 150), 0xF002);
    EXPECT_EQ(m_Protocol->Exchange().ExchangeEncoded(&m_Protocol->OtherModule, request, 5121, 150), 0xF002);
    EXPECT_EQ(
        m_Protocol->Exchange().SendEncodedMessage(&m_Protocol->OtherModule, request, kEncodeRefused, 150),
        0xF002);
    // Sending happens on another thread, so a frame queued by mistake needs time to show up before
    // the list is checked.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(m_Device.SentRequests().empty());
}

TEST_F(TransformProtocolTest, OversizedReplyIsRejectedNotCopied) {
    ProtocolModule* module = Connect(2, CAN);
    m_Device.Answer([](const FakeDevice::Sent&) -> std::vector<FakeDevice::Reply> {
        // One byte more than the largest reply, filled with a value that would stand out in the
        // buffer. Its first two bytes are those of a proper reply for channel 2, so only its size
        // can get it rejected.
        Bytes huge(BoxRequest::kReplyCapacity + 1, 0x5A);
        huge[0] = 0x09;
        huge[1] = 0x02;
        return {{0x80, 0x09, huge}};
    });
    BoxRequest request;
    const uint16_t length = module->Codec.SendConnect(request.Buffer, 2, 4, 5);
    EXPECT_EQ(m_Protocol->Exchange().ExchangeEncoded(module, request, length, 2000), ERR_TIMEOUT);
    // The frame and the buffer still hold the request, and the bytes after it are still zero. A
    // partial copy would have left 0x5A there.
    EXPECT_EQ(request.Frame.Cmd, 0x40);
    EXPECT_EQ(request.Buffer[1], 0x09);
    EXPECT_EQ(request.Buffer[length], 0x00);
    EXPECT_EQ(request.Buffer[kRequestBufferSize - 1], 0x00);
    EXPECT_TRUE(module->ResponseQueue.Empty());
}

TEST_F(TransformProtocolTest, ReceivedVehicleMessageLandsInItsChannelsReceiveQueue) {
    ProtocolModule* module = Connect(2, CAN);
    ProtocolModule* other = Connect(3, CAN);
    FakeDevice::Deliver(*m_Protocol, 0x80, 0x09, MessageData(2, 4, 0x00, {0x00, 0x00, 0x07, 0xE8, 0x02}));
    // Has to be dropped and not put into some other channel's queue, which is why both queues are
    // checked below.
    FakeDevice::Deliver(*m_Protocol, 0x80, 0x09, MessageData(9, 4, 0x00, {0x01}));  // no such channel
    const std::unique_ptr<FrameEntry> out = m_Protocol->Queue().TakeReceiveMessage(module, 1000);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Cmd, 0x80);
    // 17 header bytes and the five of the message, so index 21 is its last byte.
    ASSERT_EQ(out->Length, 22);
    EXPECT_EQ(out->Data[1], 2);
    EXPECT_EQ(out->Data[21], 0x02);
    EXPECT_TRUE(module->ReceiveQueue.Empty());
    EXPECT_TRUE(other->ReceiveQueue.Empty());
}

// A confirmation and the answer behind it in one chunk of received bytes: the
// writer waiting for the confirmation is woken only once both are queued, so
// its read finds the answer without waiting again.
TEST_F(TransformProtocolTest, WriterWokenByItsConfirmationFindsTheAnswerOfTheSameChunk) {
    ProtocolModule* module = Connect(2, ISO15765);
    std::atomic<bool> waiting{false};
    std::size_t queuedAtWake = 0;
    std::thread writer([&] {
        // The long deadline only keeps a lost wake-up from hanging the test. Were it reached, the
        // count would remain 0 and the check at the end would fail.
        module->TxDoneSignal.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30), [&] {
            std::lock_guard<std::mutex> lock(module->TxDoneMutex);
            if (module->TxDone == 0) {
                // Set from inside the condition, so the test delivers nothing until the writer has
                // looked and found no confirmation.
                waiting = true;
                return false;
            }
            queuedAtWake = module->ReceiveQueue.Size();
            return true;
        });
    });
    while (!waiting)
        std::this_thread::yield();
    {
        // Wake-ups are held until this object goes out of scope, so both deliveries must stay
        // inside the block. Without it the writer could wake after the first one and count a
        // single frame.
        common::DeliveryWakes held;
        // A top flag byte of 0x08 marks a transmit-done indication. It is queued as well as
        // counted, which makes the total two.
        FakeDevice::Deliver(*m_Protocol, 0x80, 0x09, MessageData(2, 4, 0x08, {0x00, 0x00, 0x07, 0xE0}));
        FakeDevice::Deliver(*m_Protocol, 0x80, 0x09,
                            MessageData(2, 4, 0x00, {0x00, 0x00, 0x07, 0xE8, 0x62, 0xF1, 0x90}));
    }
    writer.join();
    EXPECT_EQ(queuedAtWake, 2u);  // the confirmation and the answer
}

TEST_F(TransformProtocolTest, TransmitDoneWithLoopbackMakesExactlyOneEchoReadable) {
    ProtocolModule* module = Connect(2, CAN);
    module->LoopbackFlag.store(1);
    // The box confirms every written message with a transmit-done
    // indication (flag word top byte 0x08: kind 4).
    m_Device.Answer([](const FakeDevice::Sent& s) -> std::vector<FakeDevice::Reply> {
        // Answers only message frames, which start with 0x08, and leaves other requests alone.
        if (s.Data.empty() || s.Data[0] != 0x08)
            return {};
        return {{0x80, 0x09, MessageData(s.Data[1], s.Data[2], 0x08, {})}};
    });
    BoxRequest request;
    const uint8_t message[] = {0x00, 0x00, 0x07, 0xDF, 0x01};
    const uint16_t length = module->Codec.SendMessage(request.Buffer, 2, 4, 0, message, sizeof message);
    {
        std::lock_guard<std::mutex> lock(module->TxDoneMutex);
        // Cleared before sending. Clearing it afterwards could wipe out a confirmation that had
        // already come in.
        module->TxDone = 0;
    }
    EXPECT_EQ(m_Protocol->Exchange().SendEncodedMessage(module, request, length, 1000), 0);
    EXPECT_TRUE(module->TxDoneSignal.WaitUntil(std::chrono::steady_clock::now() + milliseconds(3000), [&] {
        std::lock_guard<std::mutex> lock(module->TxDoneMutex);
        return module->TxDone == 1;
    }));
    const std::unique_ptr<FrameEntry> indication = m_Protocol->Queue().TakeReceiveMessage(module, 1000);
    ASSERT_NE(indication, nullptr);
    EXPECT_EQ(indication->Data[11], 0x08);  // the indication itself
    const std::unique_ptr<FrameEntry> echo = m_Protocol->Queue().TakeReceiveMessage(module, 1000);
    ASSERT_NE(echo, nullptr);
    // The indication had no message bytes, so the echo's five are those that were sent. The lowest
    // bit of its top flag byte tells it from the indication, which has 0x08 there.
    EXPECT_EQ(echo->Length, 17 + sizeof message);
    EXPECT_EQ(echo->Data[11] & 0x01, 0x01);
    EXPECT_EQ(echo->Data[21], 0x01);
    // A third read has to come up empty, since a second echo would look to the application like
    // another message on the bus.
    EXPECT_EQ(m_Protocol->Queue().TakeReceiveMessage(module, 100), nullptr);
}

TEST_F(TransformProtocolTest, ReceivePathTracksJ1939ClaimsAndTp20Connections) {
    ProtocolModule* j1939 = Connect(1, J1939_PS);
    Bytes claim = MessageData(1, 14, 0x00, {0x00, 0x00, 0xEE, 0xFF, 0xFE, 0, 0, 0});
    // Sets the second byte of the flag word, which the helper leaves at 0. The claim is recognised
    // on the receive path, with no request waiting for it.
    claim[12] = 0x01;
    FakeDevice::Deliver(*m_Protocol, 0x80, 0x09, claim);
    EXPECT_EQ(j1939->ClaimState.load(), 2);

    Connect(2, TP2_0_PS);
    {
        // The lock is dropped at the end of this block, because Deliver runs the receive path on
        // this same thread and that path changes the list.
        std::lock_guard<std::mutex> lock(TpConnectionMutex());
        TpConnectionList() = {{0x200, 1, 0x0300}, {0x201, 2, 0x0301}};
    }
    Bytes lost = MessageData(2, 0x11, 0x00, {0x00, 0x00, 0x03, 0x00, 0xA8});
    // The low flag byte marks the event. Message bytes 03 00 name key 0x0300, so that entry goes
    // and the one with key 0x0301 stays.
    lost[14] = 0x30;
    FakeDevice::Deliver(*m_Protocol, 0x80, 0x09, lost);
    std::lock_guard<std::mutex> lock(TpConnectionMutex());
    ASSERT_EQ(TpConnectionList().size(), 1u);
    EXPECT_EQ(TpConnectionList()[0].Key, 0x0301);
}

TEST_F(TransformProtocolTest, BoxEventsAreQueuedOrRecordedAsTheLastStatus) {
    ProtocolModule* module = Connect(1, CAN);
    Bytes event = MessageData(1, 4, 0x00, {});
    // The low flag byte decides where an event goes: 0x32 is queued for the channel, while 0x45
    // only becomes the last status and leaves the queue at one entry.
    event[14] = 0x32;  // the character "2"
    FakeDevice::Deliver(*m_Protocol, 0x21, 0x09, event);
    EXPECT_EQ(module->ReceiveQueue.Size(), 1u);

    event[14] = 0x45;
    FakeDevice::Deliver(*m_Protocol, 0x21, 0x09, event);
    EXPECT_EQ(ErrorMessage::GetInstance().LastStatus(), 0x45);
    EXPECT_EQ(module->ReceiveQueue.Size(), 1u);
}

TEST_F(TransformProtocolTest, ExchangeTimeOutIsLongerInRemoteDiagnosis) {
    EXPECT_EQ(BoxExchange::ExchangeTimeoutMs(), 2000u);
    // TearDown sets this process-wide flag back; left on, it would lengthen the time-outs of the
    // tests that follow.
    RemoteDiagnosis.store(true);
    EXPECT_EQ(BoxExchange::ExchangeTimeoutMs(), 3500u);
}

}  // namespace

// The engine's periodic and repeat threads call back into the protocol
// object, which pushes through its engine: the object must not take the
// engine apart while a firing is under way. The test parks both threads in
// the middle of a pass (they wait for the channel records) with a message
// due, starts the teardown, then lets them go: they must still find the
// engine whole.
TEST_F(TransformProtocolTest, TeardownWithPeriodicAndRepeatMessagesDueFinishesTheirFirings) {
    // Four identifier bytes and three data bytes.
    const Bytes request{0x00, 0x00, 0x07, 0xE0, 0x02, 0x01, 0x00};
    PASSTHRU_MSG message{};
    message.ProtocolID = CAN;
    message.DataSize = request.size();
    std::copy(request.begin(), request.end(), message.Data);
    const Bytes wide(4, 0xFF);
    // Whether a firing meets the teardown at a bad moment depends on thread scheduling, so one
    // good round proves little.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The first round uses the protocol from SetUp; each later one must build its own, because
        // the round before destroyed it.
        if (round > 0) {
            m_Protocol = std::make_unique<TransformProtocol>(&m_Device);
            m_Device.Start(m_Protocol.get());
        }
        ASSERT_NE(Connect(1, CAN), nullptr);
        unsigned long periodicId = 0;
        ASSERT_EQ(m_Protocol->PassThruStartPeriodicMsg(1, CAN, &message, &periodicId, 5), 0);
        auto setup = std::make_unique<REPEAT_MSG_SETUP>();
        setup->TimeInterval = 5;
        setup->Condition = 0;
        setup->RepeatMsgData[0] = message;
        for (PASSTHRU_MSG* condition : {&setup->RepeatMsgData[1], &setup->RepeatMsgData[2]}) {
            condition->ProtocolID = CAN;
            condition->DataSize = wide.size();
            std::copy(wide.begin(), wide.end(), condition->Data);
        }
        unsigned long repeatId = 0;
        ASSERT_EQ(IOCTLStartRepeatMessage(*m_Protocol, 1, CAN, START_REPEAT_MESSAGE, setup.get(), &repeatId),
                  0);
        const std::size_t before = m_Device.SentRequests().size();
        ASSERT_TRUE(m_Device.WaitSent(before + 4));  // both are firing

        // Declared outside the block so that it can be joined after the lock has been released.
        // Joining while still holding the lock would deadlock, because the teardown has to wait
        // for firings that need it.
        std::thread teardown;
        {
            // Held exclusively, this keeps out the periodic and repeat threads, which need the
            // channel records for each firing.
            std::unique_lock<std::shared_mutex> parked(ChannelRecordsLifetimeMutex());
            // Both threads wake every 5 ms: within 50 ms each is waiting for
            // the records with its callback in hand and a firing due.
            std::this_thread::sleep_for(milliseconds(50));
            teardown = std::thread([this] { m_Protocol.reset(); });
            // Gives the teardown time to get under way while both firings are still parked;
            // released too early, they could finish before it starts.
            std::this_thread::sleep_for(milliseconds(50));
        }
        teardown.join();
        EXPECT_EQ(m_Protocol, nullptr);
        // Stopping the device after the protocol is gone works here because no responder is set,
        // so the box thread never uses its pointer. It must be stopped before the next round
        // starts it again.
        m_Device.Stop();
    }
}
