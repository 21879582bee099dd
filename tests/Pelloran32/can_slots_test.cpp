// The CAN controller slot decisions, against a fake device that answers
// every request: which slot a channel gets, which pins collide, which holder
// moves, and the slot pushes and re-sent pins requests on the way.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Src/J2534/ConnectBookkeeping.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "j2534/j2534_v0404.h"

namespace {

using namespace pelloran32;
using Bytes = std::vector<uint8_t>;

// The device side: keeps the data of every 40 09 request and answers each
// from its own thread, as the frame codec would route the box's status
// reply 80 09 [op, ch, phys, 00 00 00 00].
class FakeDevice : public ITransformProtocolCallback {
public:
    // Joins the thread even when a failed ASSERT leaves the case early. A std::thread destroyed
    // while still joinable would terminate the whole test program.
    ~FakeDevice() { Stop(); }

    // The protocol takes the device in its constructor, so the device can learn of the protocol
    // only afterwards. The pointer is set before the thread starts, which lets Run read it without
    // the lock.
    void Start(TransformProtocol* protocol) {
        m_Protocol = protocol;
        m_Box = std::thread(&FakeDevice::Run, this);
    }
    // The flag changes under the mutex so that the waiting thread cannot miss the wakeup. The join
    // comes after the lock is released, because Run must take the mutex again to leave its wait. A
    // second call finds nothing to join and does no harm.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stop = true;
        }
        m_Changed.notify_all();
        if (m_Box.joinable())
            m_Box.join();
    }
    std::vector<Bytes> Requests() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Requests;
    }

    // Runs on the thread that sends, and only queues the request; the answer comes later from Run.
    // The bytes are copied, so nothing here depends on how long the caller keeps its frame.
    void SendRequest(DiagPlatformFrame* request) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const Bytes data(request->Data, request->Data + request->Length);
        if (request->Cmd == 0x40 && request->SubCmd == 0x09)
            m_Requests.push_back(data);
        m_Pending.push_back({request->Counter, data});
        m_Changed.notify_all();
    }
    int32_t ProtocolEvent() override { return 0; }
    int32_t GetDeviceID() override { return 1; }
    int32_t GetSerialLow() override { return 0; }
    int32_t GetSerialHigh() override { return 0; }

private:
    struct Pending {
        uint8_t Counter;
        Bytes Data;
    };

    void Run() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;) {
            m_Changed.wait(lock, [this] { return m_Stop || !m_Pending.empty(); });
            // Stopping wins over queued requests: whatever is still pending then gets no answer.
            if (m_Stop)
                return;
            Pending request = m_Pending.front();
            m_Pending.pop_front();
            // The reply is delivered without the lock, so a SendRequest or Requests call on
            // another thread is not held up while the protocol handles it.
            lock.unlock();
            // The reply echoes the first three bytes, so a shorter request is dropped unanswered.
            if (request.Data.size() >= 3) {
                Bytes reply{request.Data[0], request.Data[1], request.Data[2], 0, 0, 0, 0};
                DiagPlatformFrame frame;
                frame.Cmd = 0x80;
                frame.SubCmd = 0x09;
                frame.Counter = request.Counter;
                frame.Length = static_cast<uint16_t>(reply.size());
                // The frame only points into the local reply, which lives until the end of this
                // block.
                frame.Data = reply.data();
                m_Protocol->RecvRespData0x2B(&frame);
            }
            lock.lock();
        }
    }

    TransformProtocol* m_Protocol = nullptr;
    std::thread m_Box;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<Pending> m_Pending;
    std::vector<Bytes> m_Requests;
    // Guarded by m_Mutex and never reset, so a device serves a single Start.
    bool m_Stop = false;
};

constexpr uint32_t kBaud = 500000;
constexpr uint8_t kNewChannel = 6;
constexpr uint8_t kCanPhys = 4;

// The slot push: a one-cell list {0xF000, slot}.
Bytes Push(uint8_t ch, uint8_t slot, uint8_t phys = kCanPhys) {
    // After the cell count 01 come a two-byte id and a four-byte value, high byte first: slot 4
    // gives F0 00, 00 00 00 04.
    return {0x06, ch, phys, 0x01, 0xF0, 0x00, 0x00, 0x00, 0x00, slot};
}
// The pins-and-baud request of a channel at kBaud.
Bytes PinsRequest(uint8_t ch, uint16_t pins) {
    // Pins and baud go high byte first: 0x060E becomes 06 0E, and 500000 is 0x0007A120, hence 00
    // 07 A1 20. The baud bytes are literals, so a change of kBaud must be made here too.
    return {0x01, ch,   kCanPhys, static_cast<uint8_t>(pins >> 8), static_cast<uint8_t>(pins), 0x00, 0x07,
            0xA1, 0x20, 0x00};
}

// A channel that holds a slot when the case starts.
struct Holder {
    uint8_t Slot;
    uint8_t Channel;
    uint32_t ProtocolID;
    uint16_t Pins;
    bool Saved = true;  // its pins request was kept
    bool InMap = true;  // it has a channel record
};

// One row of a table test: the holders at the start, the channel that asks, and the complete
// outcome. SlotsAfter and Requests are compared whole, so an extra slot, an extra request or a
// different order fails the case.
struct SlotCase {
    const char* Name;
    std::vector<Holder> Holders;
    uint32_t ProtocolID;  // of the channel asking, kNewChannel
    uint16_t Pins;
    int32_t Result;
    std::map<uint8_t, uint8_t> SlotsAfter;  // slot -> channel
    std::vector<Bytes> Requests;
};

class CanSlotsTest : public testing::Test {
protected:
    void SetUp() override {
        GlobalStop.store(false);
        FirmwareAtLeastV2312.store(true);
    }

    // Runs one case on a fresh protocol layer and slot table.
    void Run(const SlotCase& c) {
        SCOPED_TRACE(c.Name);
        // The slot table is global and outlives the protocol object; a holder left by the previous
        // case would collide with this one.
        ClearConnectTables();
        FakeDevice device;
        auto protocol = std::make_unique<TransformProtocol>(&device);
        device.Start(protocol.get());

        for (const Holder& holder : c.Holders) {
            if (holder.InMap) {
                ChannelRecordRef module;
                // A failed ASSERT returns from this helper only; the loop in the test goes on with
                // its next case.
                ASSERT_EQ(
                    protocol->PrepareConnectModule(holder.Channel, holder.ProtocolID, 0, kBaud, &module), 0);
                module->Pins = holder.Pins;
                module->PinsPending = 0;
            }
            PinSlotRecord record;
            record.Channel = holder.Channel;
            record.ProtocolID = holder.ProtocolID;
            record.Pins = holder.Pins;
            record.Baud = kBaud;
            if (holder.Saved) {
                // 55 AA F0 F8 L(2) seq 40 09 [pins request] XOR
                Bytes frame{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x0D, 0x01, 0x40, 0x09};
                // The data is 10 bytes, so the length field 0x0D counts 13: the sequence byte, 40
                // 09 and the data. With the header and the XOR byte the frame has 20 bytes.
                const Bytes data = PinsRequest(holder.Channel, holder.Pins);
                frame.insert(frame.end(), data.begin(), data.end());
                uint8_t xorByte = 0;
                // The checksum leaves out the 55 AA lead-in and is complete before its own byte is
                // appended.
                for (std::size_t i = 2; i < frame.size(); ++i)
                    xorByte ^= frame[i];
                frame.push_back(xorByte);
                std::copy(frame.begin(), frame.end(), record.SavedFrame);
                record.SavedLength = static_cast<uint16_t>(frame.size());
            }
            std::lock_guard<std::mutex> lock(ChannelMapMutex());
            PinSlotTable[holder.Slot] = record;
        }

        ChannelRecordRef module;
        ASSERT_EQ(protocol->PrepareConnectModule(kNewChannel, c.ProtocolID, 0, kBaud, &module), 0);
        // AssignCanSlot gets no pins argument; the wanted pins travel in the channel record and
        // must be set first.
        module->Pins = c.Pins;

        EXPECT_EQ(protocol->AssignCanSlot(module), c.Result);
        EXPECT_EQ(device.Requests(), c.Requests);
        std::map<uint8_t, uint8_t> slots;
        {
            std::lock_guard<std::mutex> lock(ChannelMapMutex());
            for (const auto& [slot, record] : PinSlotTable)
                slots[slot] = record.Channel;
            // A new holder carries the channel's own facts.
            for (const auto& [slot, record] : PinSlotTable) {
                // After a refusal no entry names the new channel and these checks are skipped; the
                // comparison of the slots below covers that outcome.
                if (record.Channel != kNewChannel)
                    continue;
                EXPECT_EQ(record.ProtocolID, c.ProtocolID);
                EXPECT_EQ(record.Pins, c.Pins);
                EXPECT_EQ(record.Baud, kBaud);
            }
        }
        EXPECT_EQ(slots, c.SlotsAfter);
        // The device thread calls into the protocol, so it must have ended before the protocol is
        // destroyed.
        device.Stop();
        protocol.reset();
    }
};

TEST_F(CanSlotsTest, FirstChannelsTakeTheSlotOfTheirPins) {
    // clang-format off
    const SlotCase cases[] = {
        {"6/14 takes slot 2 without a request", {}, ISO15765, 0x060E, 0, {{2, kNewChannel}}, {}},
        {"single-wire alone takes slot 2", {}, SW_CAN_PS, 0x0100, 0, {{2, kNewChannel}}, {}},
        {"3/11 takes slot 1 with a push", {}, CAN_PS, 0x030B, 0, {{1, kNewChannel}}, {Push(kNewChannel, 1)}},
        {"J1939 on 6/14 never starts in slot 2", {}, J1939_PS, 0x060E, 0, {{1, kNewChannel}},
         {Push(kNewChannel, 1, 14)}},
        {"J1708 takes slot 1 without a push", {}, J1708_PS, 0x0C0D, 0, {{1, kNewChannel}}, {}},
        {"ISO9141 needs no slot", {}, ISO9141, 0x070F, 0, {}, {}},
    };
    // clang-format on
    for (const SlotCase& c : cases)
        Run(c);
}

// Refusals expect an empty request list: a collision is found before anything is sent. Slot choice
// depends on the protocol as well as the pins: on 12/13 CAN_PS goes on to slot 5, while J1708_PS
// is refused once slot 1 is held.
TEST_F(CanSlotsTest, SecondChannelsTakeFreeSlotsOrCollide) {
    const Holder highSpeedIn1{1, 0, ISO15765_PS, 0x060E};
    // clang-format off
    const SlotCase cases[] = {
        {"second 6/14 while slot 2 holds 6/14", {{2, 0, CAN_PS, 0x060E}}, ISO15765_PS, 0x060E,
         ERR_PIN_INVALID, {{2, 0}}, {}},
        {"3/11 while slot 1 holds 6/14 takes slot 4", {highSpeedIn1}, CAN_PS, 0x030B,
         0, {{1, 0}, {4, kNewChannel}}, {Push(kNewChannel, 4)}},
        {"second 3/11", {highSpeedIn1, {4, 1, CAN_PS, 0x030B}}, ISO15765_PS, 0x030B,
         ERR_PIN_INVALID, {{1, 0}, {4, 1}}, {}},
        {"12/13 while slot 1 holds 6/14 takes slot 5", {highSpeedIn1}, CAN_PS, 0x0C0D,
         0, {{1, 0}, {5, kNewChannel}}, {Push(kNewChannel, 5)}},
        {"J1708 on 12/13 while slot 1 is held", {highSpeedIn1}, J1708_PS, 0x0C0D,
         ERR_PIN_INVALID, {{1, 0}}, {}},
        {"1/9 while slot 1 holds ISO15765 on 6/14", {{1, 0, ISO15765, 0x060E}}, CAN_PS, 0x0109,
         ERR_CHANNEL_IN_USE, {{1, 0}}, {}},
        {"pin 1 while slot 1 holds pin 1", {{1, 0, SW_CAN_PS, 0x0100}, {2, 1, ISO15765_PS, 0x060E}},
         SW_ISO15765_PS, 0x0100, ERR_PIN_INVALID, {{1, 0}, {2, 1}}, {}},
    };
    // clang-format on
    for (const SlotCase& c : cases)
        Run(c);
}

// A holder is moved before the newcomer gets its slot, and its pins request follows its own push.
// When both move, channel 0 leaves slot 1 for 4 first, which makes room for channel 1 to go from 2
// to 1; slot 2 is then free for the newcomer, which needs no push there.
TEST_F(CanSlotsTest, HoldersMoveWithTheirPinsRequestResent) {
    // clang-format off
    const SlotCase cases[] = {
        {"single-wire pushes 6/14 from slot 2 to slot 1", {{2, 0, ISO15765_PS, 0x060E}}, SW_CAN_PS, 0x0100,
         0, {{1, 0}, {2, kNewChannel}},
         {Push(0, 1), PinsRequest(0, 0x060E)}},
        {"slot-1 holder on 3/11 moves to slot 4 for a 1/9 channel", {{1, 0, CAN_PS, 0x030B}}, ISO15765_PS, 0x0109,
         0, {{1, kNewChannel}, {4, 0}},
         {Push(0, 4), PinsRequest(0, 0x030B), Push(kNewChannel, 1)}},
        {"both move for a single-wire channel", {{1, 0, CAN_PS, 0x030B}, {2, 1, ISO15765_PS, 0x060E}},
         SW_CAN_PS, 0x0100,
         0, {{1, 1}, {2, kNewChannel}, {4, 0}},
         {Push(0, 4), PinsRequest(0, 0x030B), Push(1, 1), PinsRequest(1, 0x060E)}},
    };
    // clang-format on
    for (const SlotCase& c : cases)
        Run(c);
}

// The trailing flags of a holder are Saved, then InMap. Without a record the result 1 reaches the
// caller and the newcomer gets no slot either.
TEST_F(CanSlotsTest, FailedOrIncompletePushes) {
    // clang-format off
    const SlotCase cases[] = {
        // The push fails (1: no record for the holder's channel): nothing moves.
        {"holder without a record", {{2, 0, ISO15765_PS, 0x060E, true, false}}, SW_CAN_PS, 0x0100,
         1, {{2, 0}}, {}},
        // Nothing to repeat: the holder moves on the push alone.
        {"holder without a kept request", {{2, 0, ISO15765_PS, 0x060E, false}}, SW_CAN_PS, 0x0100,
         0, {{1, 0}, {2, kNewChannel}}, {Push(0, 1)}},
    };
    // clang-format on
    for (const SlotCase& c : cases)
        Run(c);
}

TEST_F(CanSlotsTest, ReleaseFreesOnlyTheChannelsSlot) {
    ClearConnectTables();
    {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        // Slot and channel numbers are crossed on purpose: releasing channel 1 must remove slot 2.
        // A release that took its argument for a slot number would remove slot 1 and fail the
        // checks.
        PinSlotTable[1].Channel = 3;
        PinSlotTable[2].Channel = 1;
    }
    TransformProtocol::ReleaseCanSlot(1);
    std::lock_guard<std::mutex> lock(ChannelMapMutex());
    ASSERT_EQ(PinSlotTable.size(), 1u);
    EXPECT_EQ(PinSlotTable.begin()->first, 1);
    EXPECT_EQ(PinSlotTable.begin()->second.Channel, 3);
}

}  // namespace
