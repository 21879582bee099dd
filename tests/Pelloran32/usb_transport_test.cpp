// The USB enumerator and transport over a fake USB backend (there is no box on USB here), and the
// enumerator's life with the library's central object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Src/Nio/CUSBDevice.h"
#include "Src/Nio/CUSBDeviceIo.h"
#include "Src/Nio/UsbBackend.h"
#include "Src/Library/LibraryState.h"
#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/TransformProtocol.h"
#include "Vantrel/DeviceTable.h"
#include "Vantrel/Vantrel.h"
#include "tests/support/ByteRecorder.h"
#include "tests/support/TestHome.h"

namespace {

using namespace std::chrono_literals;
using namespace pelloran32;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// What a fake device saw; outlives the link so tests can look after it is gone.
struct FakeDeviceState {
    // The fake link takes this lock around its accesses to the fields below and to its own m_Stop.
    // A test needs it too while the link's thread may still be changing the field it reads or
    // sets.
    std::mutex Mutex;
    // One condition serves several events: a write, a stop, a finished delivery and a transfer
    // queued by a test. A wakeup therefore proves nothing by itself, and waiters must test a
    // predicate.
    std::condition_variable Changed;
    bool Started = false;
    bool Stopped = false;
    bool Destroyed = false;
    UsbStreamSettings Settings;
    // Bytes of successive writes are joined without any mark between them, so a test that sends
    // several frames sees one run of bytes.
    std::vector<uint8_t> Written;
    std::deque<std::vector<uint8_t>> ToDeliver;  // read transfers the device will complete
    bool Streaming = false;                      // complete a read transfer every few hundred us
    // Counts transfers, not bytes, and only once the read handler has returned from them.
    uint64_t Delivered = 0;
};

// Completes read transfers on a thread of its own, as the real backend's event thread does.
class FakeLink : public UsbDeviceLink {
public:
    explicit FakeLink(std::shared_ptr<FakeDeviceState> state) : m_State(std::move(state)) {}
    // Stop comes first because the thread uses m_OnRead and m_State, which must outlive it. It
    // also takes the same non-recursive mutex, so the lock below can be taken only afterwards.
    // Once Destroyed is true, no read handler of this link is running.
    ~FakeLink() override {
        Stop();
        std::lock_guard<std::mutex> lock(m_State->Mutex);
        m_State->Destroyed = true;
    }

    bool StartStreams(const UsbStreamSettings& settings, UsbReadHandler onRead) override {
        {
            std::lock_guard<std::mutex> lock(m_State->Mutex);
            m_State->Settings = settings;
            m_State->Started = true;
        }
        // The handler has to be in place before the thread starts, since Run calls it without a
        // lock. Starting the thread is what makes this assignment visible to it.
        m_OnRead = std::move(onRead);
        m_Thread = std::thread([this] { Run(); });
        return true;
    }
    // Takes the whole buffer or nothing: a 10-byte frame returns 10, and a link not yet started or
    // already stopped returns 0 and records nothing.
    int32_t Write(const uint8_t* bytes, int32_t length) override {
        std::lock_guard<std::mutex> lock(m_State->Mutex);
        if (!m_State->Started || m_State->Stopped)
            return 0;
        m_State->Written.insert(m_State->Written.end(), bytes, bytes + length);
        m_State->Changed.notify_all();
        return length;
    }
    // Raises the flag under the lock, then releases it before joining, because Run needs the mutex
    // to see the flag and leave. Joining with the lock held would hang. A second call, as from the
    // destructor after an explicit Stop, finds nothing to join. It must not be called from the
    // read handler, where the thread would be joining itself.
    void Stop() override {
        {
            std::lock_guard<std::mutex> lock(m_State->Mutex);
            m_Stop = true;
            m_State->Changed.notify_all();
        }
        if (m_Thread.joinable())
            m_Thread.join();
        // Set only after the join, so Stopped means that the last delivery is over, not merely
        // that a stop was asked for.
        std::lock_guard<std::mutex> lock(m_State->Mutex);
        m_State->Stopped = true;
    }

private:
    void Run() {
        std::vector<uint8_t> transfer(4096);
        for (;;) {
            size_t count = 0;
            {
                std::unique_lock<std::mutex> lock(m_State->Mutex);
                // The timeout paces Streaming, which queues nothing and so never makes the
                // predicate true. When there is neither a queued transfer nor streaming, count
                // stays 0 and the loop waits again.
                m_State->Changed.wait_for(lock, 300us, [&] { return m_Stop || !m_State->ToDeliver.empty(); });
                // The stop flag is looked at before the queue, so transfers still queued at a stop
                // are dropped.
                if (m_Stop)
                    return;
                if (!m_State->ToDeliver.empty()) {
                    // One queue entry makes one transfer of at most 4096 bytes. A longer entry is
                    // cut there and its rest is lost, because the whole entry is popped.
                    count = std::min(transfer.size(), m_State->ToDeliver.front().size());
                    std::copy_n(m_State->ToDeliver.front().begin(), count, transfer.begin());
                    m_State->ToDeliver.pop_front();
                } else if (m_State->Streaming) {
                    count = 64;
                    std::fill_n(transfer.begin(), count, 0xA5);
                }
            }
            if (count == 0)
                continue;
            // Called with the lock released, so a handler may write to the same device or wait for
            // another thread without blocking on the mutex held here. The buffer is reused by the
            // next transfer, so the pointer is good only during the call.
            m_OnRead(transfer.data(), static_cast<int>(count));
            std::lock_guard<std::mutex> lock(m_State->Mutex);
            ++m_State->Delivered;
            m_State->Changed.notify_all();
        }
    }

    std::shared_ptr<FakeDeviceState> m_State;
    UsbReadHandler m_OnRead;
    std::thread m_Thread;
    bool m_Stop = false;  // guarded by m_State->Mutex
};

class FakeBackend : public UsbBackend {
public:
    // A failed listing also empties the caller's vector, so an enumerator gets no devices together
    // with the false.
    bool ListDevices(std::vector<UsbDeviceInfo>& devices) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++ListCalls;
        devices = ListOk ? Devices : std::vector<UsbDeviceInfo>();
        return ListOk;
    }
    // Each successful open gets a state of its own, appended under the device id. The map shares
    // ownership of it, which lets a test read Destroyed after the link itself is gone. A refused
    // open records nothing.
    std::unique_ptr<UsbDeviceLink> Open(const UsbDeviceInfo& device) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (FailOpen)
            return nullptr;
        auto state = std::make_shared<FakeDeviceState>();
        Opened[device.DeviceId].push_back(state);
        return std::make_unique<FakeLink>(state);
    }
    // Returns the state of the newest link for this id, or nullptr if none was ever opened. Tests
    // also use the nullptr to show that a box was left alone.
    std::shared_ptr<FakeDeviceState> LastOpened(const std::string& deviceId) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = Opened.find(deviceId);
        return it == Opened.end() || it->second.empty() ? nullptr : it->second.back();
    }

    std::mutex m_Mutex;
    std::vector<UsbDeviceInfo> Devices;
    bool ListOk = true;
    bool FailOpen = false;
    int ListCalls = 0;
    std::map<std::string, std::vector<std::shared_ptr<FakeDeviceState>>> Opened;
};

// The default vendor and product are the pair the enumerator accepts as a box; tests change one of
// them to make a device it must pass over.
UsbDeviceInfo Device(const std::string& id, uint16_t vid = 0x0525, uint16_t pid = 0xA4A6,
                     uint8_t address = 5) {
    UsbDeviceInfo info;
    info.VendorId = vid;
    info.ProductId = pid;
    info.BusNumber = 1;
    info.DeviceAddress = address;
    info.Description = "Box " + id;
    info.DeviceId = id;
    return info;
}

std::vector<std::string> Ids(const std::vector<UsbDeviceRecord*>& records) {
    std::vector<std::string> ids;
    for (const UsbDeviceRecord* record : records)
        ids.push_back(record->Info.DeviceId);
    return ids;
}

// Stands for the device table's router: the transport holding the key gets the bytes.
std::mutex g_RoutedMutex;
// Holds plain pointers and owns none of them, so a transport must be taken out with Unroute before
// it is destroyed.
std::vector<CUSBDeviceIo*> g_Routed;
// Runs on the thread of whichever link completed a read. The lock stays held through the delivery,
// so once Unroute has returned, this router is no longer inside that transport. If no transport
// holds the key, the bytes are dropped.
void TestRouter(const void* key, const uint8_t* bytes, int length) {
    std::lock_guard<std::mutex> lock(g_RoutedMutex);
    for (CUSBDeviceIo* transport : g_Routed) {
        if (transport->HoldsUsbHandle(key)) {
            transport->DeliverReceived(bytes, length);
            return;
        }
    }
}

class Collector : public INioCallback, public testsupport::ByteRecorder {
public:
    void OnReceive(const uint8_t* bytes, uint16_t count) override { Record(bytes, count); }
};

class UsbTransportTest : public testing::Test {
protected:
    // The fake has to be installed before a test scans or loads the library, or that code would
    // not find it.
    void SetUp() override { SetUsbBackendForTesting(m_Backend); }
    void TearDown() override { SetUsbBackendForTesting(nullptr); }
    // A transport of a routed device, as the device table would build it.
    std::unique_ptr<CUSBDeviceIo> Transport(UsbDeviceRecord* record, Collector* owner) {
        auto transport = std::make_unique<CUSBDeviceIo>(owner);
        transport->SetContext(record);
        // Registered here, before the caller can open the transport, so even the first bytes read
        // have a receiver.
        std::lock_guard<std::mutex> lock(g_RoutedMutex);
        g_Routed.push_back(transport.get());
        return transport;
    }
    void Unroute(CUSBDeviceIo* transport) {
        std::lock_guard<std::mutex> lock(g_RoutedMutex);
        g_Routed.erase(std::remove(g_Routed.begin(), g_Routed.end(), transport), g_Routed.end());
    }

    testsupport::TestHome m_Home;
    std::shared_ptr<FakeBackend> m_Backend = std::make_shared<FakeBackend>();
};

TEST_F(UsbTransportTest, EnumerateListsOnlyBoxesOnceEachWithinTheLimit) {
    struct Case {
        const char* name;
        std::vector<UsbDeviceInfo> devices;
        // The limit works like a highest index rather than a count: 0 admits one box, 1 admits
        // two, and 5 with three boxes present admits all three.
        unsigned long limit;
        // True as soon as the list holds some device, even if none is a box. Only the empty list
        // gives false here, so a caller must look at the records to know whether a box was found.
        bool result;
        std::vector<std::string> ids;
    };
    // The first row varies product and vendor separately. In the second the same id comes at
    // addresses 5 and 6, which shows that another address does not make a second box.
    const Case cases[] = {
        {"other products and vendors are passed over",
         {Device("A"), Device("B", 0x0525, 0xA4A7), Device("C", 0x0525, 0xA4A2), Device("D", 0x1234, 0xA4A6)},
         100,
         true,
         {"A"}},
        {"a box reported twice yields one record",
         {Device("A"), Device("A", 0x0525, 0xA4A6, 6)},
         100,
         true,
         {"A"}},
        {"limit 0 admits one box", {Device("A"), Device("B"), Device("C")}, 0, true, {"A"}},
        {"limit 1 admits two", {Device("A"), Device("B"), Device("C")}, 1, true, {"A", "B"}},
        {"limit 5 admits all", {Device("A"), Device("B"), Device("C")}, 5, true, {"A", "B", "C"}},
        {"no device at all", {}, 100, false, {}},
        {"devices but no box", {Device("D", 0x1234, 0x5678)}, 100, true, {}},
    };
    for (const Case& c : cases) {
        m_Backend->Devices = c.devices;
        // A new enumerator for each row, because one enumerator keeps the device list of its first
        // scan and would not see the next row's devices.
        CUSBDevice enumerator;
        EXPECT_EQ(enumerator.Enumerate(c.limit), c.result) << c.name;
        EXPECT_EQ(Ids(enumerator.GetDevices()), c.ids) << c.name;
    }
}

TEST_F(UsbTransportTest, EnumerateFailsWithoutADeviceList) {
    m_Backend->ListOk = false;
    CUSBDevice enumerator;
    EXPECT_FALSE(enumerator.Enumerate(100));
    EXPECT_THAT(enumerator.GetDevices(), IsEmpty());
}

TEST_F(UsbTransportTest, DeviceListIsTakenOnceAndARescanFreesTheOldRecords) {
    m_Backend->Devices = {Device("A")};
    CUSBDevice enumerator;
    ASSERT_TRUE(enumerator.Enumerate(100));
    // Starts the streams on the record directly, without a transport, so the link belongs to the
    // record alone.
    ASSERT_TRUE(StartUsbStreams(enumerator.GetDevices().at(0)));
    const auto firstLink = m_Backend->LastOpened("A");

    m_Backend->Devices.push_back(Device("B"));  // plugged in after the first scan
    ASSERT_TRUE(enumerator.Enumerate(100));
    // The second scan builds new records from the list already held, so the box added since then
    // stays unseen and the backend is not asked again.
    EXPECT_THAT(Ids(enumerator.GetDevices()), ElementsAre("A"));
    EXPECT_EQ(m_Backend->ListCalls, 1);
    EXPECT_TRUE(firstLink->Destroyed);  // the old record's streams were stopped with it
    // Lookup gives the record of the latest scan. Record pointers taken before a rescan are
    // dangling after it and must be fetched again.
    EXPECT_EQ(enumerator.FindUsbDeviceById("A"), enumerator.GetDevices().at(0));
    EXPECT_EQ(enumerator.FindUsbDeviceById("B"), nullptr);
    EXPECT_EQ(enumerator.FindUsbDeviceById(nullptr), nullptr);
}

TEST_F(UsbTransportTest, OpenStartsTheStreamsAndBytesReachTheRightBox) {
    m_Backend->Devices = {Device("A", 0x0525, 0xA4A6, 5), Device("B", 0x0525, 0xA4A6, 6)};
    CUSBDevice enumerator;
    enumerator.SetReceiveCallback(&TestRouter);
    ASSERT_TRUE(enumerator.Enumerate(100));
    // The vector is a copy, but the records it points to belong to the enumerator and last only
    // until its next scan or its end.
    const auto records = enumerator.GetDevices();
    ASSERT_EQ(records.size(), 2u);
    // The owners are declared after the enumerator and before the transports, so at the end the
    // transports go first, then their owners, then the enumerator.
    Collector ownerA, ownerB;
    auto transportA = Transport(records[0], &ownerA);
    auto transportB = Transport(records[1], &ownerB);

    EXPECT_EQ(m_Backend->LastOpened("A"), nullptr);  // nothing is opened before Open
    ASSERT_TRUE(transportA->Open());
    ASSERT_TRUE(transportB->Open());
    EXPECT_TRUE(transportA->IsOpen());
    const auto deviceA = m_Backend->LastOpened("A");
    const auto deviceB = m_Backend->LastOpened("B");
    ASSERT_TRUE(deviceA && deviceB);
    EXPECT_TRUE(deviceA->Started);
    // In a USB endpoint address the bit 0x80 marks the direction towards the host, so 0x81 and
    // 0x01 are the two directions of endpoint 1. The pending reads add up to 64 * 4096 = 262144
    // bytes of buffer.
    const UsbStreamSettings& s = deviceA->Settings;
    EXPECT_EQ(s.InPipe, 0x81);
    EXPECT_EQ(s.ReadTransferSize, 4096u);
    EXPECT_EQ(s.PendingReads, 64);
    EXPECT_EQ(s.ReadTimeout, 1000ms);
    EXPECT_EQ(s.OutPipe, 0x01);
    EXPECT_EQ(s.WriteTransferSize, 4096u);
    EXPECT_EQ(s.PendingWrites, 3);

    // After 55 AA and two more bytes, 00 03 counts the three bytes 01 21 14. The last byte is the
    // XOR of everything after 55 AA: F0^F8^00^03^01^21^14 = 3F. The frame for B differs in its
    // counted bytes, so its check byte is 1C.
    const std::vector<uint8_t> toA = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F};
    const std::vector<uint8_t> toB = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x05, 0x21, 0x33, 0x1C};
    EXPECT_EQ(transportA->Write(toA.data(), static_cast<int32_t>(toA.size())), 10);
    EXPECT_EQ(transportB->Write(toB.data(), static_cast<int32_t>(toB.size())), 10);
    EXPECT_EQ(deviceA->Written, toA);
    EXPECT_EQ(deviceB->Written, toB);

    const std::vector<uint8_t> fromB = {0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x03, 0x01, 0x61, 0x14, 0x7F};
    {
        std::lock_guard<std::mutex> lock(deviceB->Mutex);
        deviceB->ToDeliver.push_back(fromB);
        deviceB->Changed.notify_all();
    }
    // Delivery happens on the link's thread, so the test has to wait. A's transport stands first
    // in the routing list, so A's empty record below shows that the key chose the receiver.
    ASSERT_TRUE(ownerB.WaitForBytes(fromB.size(), 2s));
    EXPECT_EQ(ownerB.Received(), fromB);
    EXPECT_THAT(ownerA.Received(), IsEmpty());

    EXPECT_TRUE(transportA->Close());
    EXPECT_FALSE(transportA->IsOpen());
    EXPECT_TRUE(deviceA->Destroyed);
    // A closed transport has no link left, yet it must not answer to a null key, or it would claim
    // bytes that are not its own.
    EXPECT_FALSE(transportA->HoldsUsbHandle(nullptr));
    EXPECT_FALSE(deviceB->Stopped);
    Unroute(transportA.get());
    Unroute(transportB.get());
}

TEST_F(UsbTransportTest, AWriteThatCannotGoOutClosesTheTransport) {
    struct Case {
        const char* name;
        bool connected;
        bool open;
        int32_t length;
        bool nullBytes;
    };
    // Each row breaks one condition and leaves the others good, so the refused write can have only
    // that cause.
    const Case cases[] = {
        {"length 0", true, true, 0, false},
        {"no bytes", true, true, 4, true},
        {"box not connected at the scan", false, true, 4, false},
        {"streams not started", true, false, 4, false},
    };
    const uint8_t bytes[4] = {1, 2, 3, 4};
    for (const Case& c : cases) {
        UsbDeviceInfo info = Device("A");
        // The flag is set before the scan, which carries it into the record. Opening such a box
        // still succeeds; it is the write that is refused.
        info.Connected = c.connected;
        m_Backend->Devices = {info};
        CUSBDevice enumerator;
        ASSERT_TRUE(enumerator.Enumerate(100));
        Collector owner;
        auto transport = Transport(enumerator.GetDevices().at(0), &owner);
        if (c.open) {
            ASSERT_TRUE(transport->Open()) << c.name;
        }
        EXPECT_EQ(transport->Write(c.nullBytes ? nullptr : bytes, c.length), 0) << c.name;
        // The refused write itself closes a transport that was open. In the last row it was never
        // opened and simply stays closed.
        EXPECT_FALSE(transport->IsOpen()) << c.name;
        if (c.open) {
            const auto device = m_Backend->LastOpened("A");
            EXPECT_TRUE(device->Destroyed) << c.name;
            EXPECT_THAT(device->Written, IsEmpty()) << c.name;
        }
        Unroute(transport.get());
    }
}

TEST_F(UsbTransportTest, OpenFailsWithoutARecordOrWhenTheDeviceCannotBeOpened) {
    Collector owner;
    CUSBDeviceIo withoutRecord(&owner);
    EXPECT_FALSE(withoutRecord.Open());
    EXPECT_FALSE(withoutRecord.IsOpen());

    m_Backend->Devices = {Device("A")};
    m_Backend->FailOpen = true;
    CUSBDevice enumerator;
    ASSERT_TRUE(enumerator.Enumerate(100));
    CUSBDeviceIo transport(&owner);
    transport.SetContext(enumerator.GetDevices().at(0));
    EXPECT_FALSE(transport.Open());
    EXPECT_FALSE(transport.IsOpen());
    // After a failed open the transport still has its record, but the record holds no half-opened
    // link.
    EXPECT_EQ(transport.Record()->Link, nullptr);
}

// Records whose read streams keep completing transfers are freed with the enumerator: every transfer
// is back before a record goes (run under AddressSanitizer to see it).
TEST_F(UsbTransportTest, DeletingTheEnumeratorWhileTransfersArePendingIsClean) {
    m_Backend->Devices = {Device("A", 0x0525, 0xA4A6, 5), Device("B", 0x0525, 0xA4A6, 6)};
    // Allocated by hand so that the test can choose the moment of deletion and look at the device
    // states afterwards.
    auto* enumerator = new CUSBDevice();
    enumerator->SetReceiveCallback(&TestRouter);
    ASSERT_TRUE(enumerator->Enumerate(100));
    const auto records = enumerator->GetDevices();
    Collector owner;
    auto transport = Transport(records[0], &owner);
    ASSERT_TRUE(transport->Open());
    ASSERT_TRUE(StartUsbStreams(records[1]));  // bytes under a key no transport holds are dropped
    std::vector<std::shared_ptr<FakeDeviceState>> devices = {m_Backend->LastOpened("A"),
                                                             m_Backend->LastOpened("B")};
    for (auto& device : devices) {
        std::lock_guard<std::mutex> lock(device->Mutex);
        device->Streaming = true;
    }
    // Twenty transfers of 64 bytes, 1280 in all, have come through A before the writes begin, so
    // reads and writes overlap from then on.
    ASSERT_TRUE(owner.WaitForBytes(64 * 20, 2s));
    const uint8_t frame[10] = {0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01, 0x21, 0x14, 0x3F};
    for (int i = 0; i < 100; ++i)
        transport->Write(frame, sizeof frame);

    // As the library's unload does it: the device object (and its transport) first, then the enumerator.
    Unroute(transport.get());
    // Unrouting had to come first: the other box is still delivering, and the router would
    // otherwise walk over a dangling pointer.
    transport.reset();
    delete enumerator;
    for (auto& device : devices) {
        std::lock_guard<std::mutex> lock(device->Mutex);
        EXPECT_TRUE(device->Destroyed);
        EXPECT_GT(device->Delivered, 0u);
    }
}

// The real libusb backend: there is no box here, so the listing finds none and opening a device that
// is not there fails without leaving anything behind.
TEST(LibusbBackendTest, FindsNoBoxAndCannotOpenAnAbsentOne) {
    testsupport::TestHome home;
    auto backend = MakeLibusbBackend();
    std::vector<UsbDeviceInfo> devices;
    // The result is left unchecked because a host may offer no usable USB at all; the loop holds
    // for an empty list too.
    backend->ListDevices(devices);
    for (const auto& device : devices)
        EXPECT_FALSE(device.VendorId == 0x0525 && device.ProductId == 0xA4A6);
    // 127 is the highest address a USB device can have.
    EXPECT_EQ(backend->Open(Device("A", 0x0525, 0xA4A6, 127)), nullptr);
}

class VantrelUsbEnumeratorTest : public UsbTransportTest {};

TEST_F(VantrelUsbEnumeratorTest, LoadCreatesTheEnumeratorOnlyForTransferType2) {
    struct Case {
        int transferType;
        bool enumerator;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, false}, Case{4, false}}) {
        // Written before the library object exists, because loading is what reads the transfer
        // type.
        m_Home.WriteSettings("[Settings]\nTransferType=" + std::to_string(c.transferType) +
                             "\nLogFile=0\nPrintf=0\nAddr=16777343\n");
        {
            Vantrel library;
            EXPECT_EQ(UsbEnumerator != nullptr, c.enumerator) << "TransferType " << c.transferType;
        }
        EXPECT_EQ(UsbEnumerator, nullptr);
    }
}

// Loaded with TransferType 2, the library's scan builds a device object for
// the box the enumerator lists; a request goes out on the box's OUT pipe and
// the box's answer comes back through the enumerator's receive callback and
// the device table to the waiting call. Unload deletes device and enumerator.
TEST_F(VantrelUsbEnumeratorTest, ScannedBoxAnswersThroughTheReceiveRouterAndIsDeletedAtUnload) {
    m_Home.WriteSettings("[Settings]\nTransferType=2\nLogFile=0\nPrintf=1\n");
    m_Backend->Devices = {Device("A"), Device("B")};
    // Capturing starts before the load and ends after the unload, so the log holds the lines of
    // both.
    testing::internal::CaptureStderr();
    std::shared_ptr<FakeDeviceState> device;
    {
        Vantrel library;
        ASSERT_NE(UsbEnumerator, nullptr);
        ASSERT_EQ(ScanForDevices(100), 2u);
        DeviceRef box = FirstUnopenedDevice();
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(box->Open());
        device = m_Backend->LastOpened("A");
        ASSERT_NE(device, nullptr);

        // The answer needs a thread of its own, since the request below blocks this one until the
        // reply arrives.
        std::thread answer([&] {
            // The box answers 21 14 with 61 14 [07] once the request arrived.
            std::unique_lock<std::mutex> lock(device->Mutex);
            device->Changed.wait_for(lock, 2s, [&] { return device->Written.size() >= 10; });
            // The count is 00 04 here, for 01 61 14 07, and the check byte is again the XOR after
            // 55 AA: F8^F0^00^04^01^61^14^07 = 7F.
            device->ToDeliver.push_back({0x55, 0xAA, 0xF8, 0xF0, 0x00, 0x04, 0x01, 0x61, 0x14, 0x07, 0x7F});
            device->Changed.notify_all();
        });
        auto request = std::make_unique<BoxRequest>();
        request->Frame.Cmd = 0x21;
        request->Frame.SubCmd = 0x14;
        request->Frame.Data = request->Buffer + 1;
        TransformProtocol* protocol = box->Protocol();
        EXPECT_EQ(protocol->Exchange().ReqData0x2B(&protocol->OtherModule, &request->Frame, 2000,
                                                   BoxRequest::kReplyCapacity),
                  0);
        // Joined before the next ASSERT, which returns from the test on failure; destroying a
        // thread that is still joinable ends the process.
        answer.join();
        EXPECT_EQ(request->Frame.Cmd, 0x61);
        ASSERT_EQ(request->Frame.Length, 1);
        EXPECT_EQ(request->Frame.Data[0], 0x07);
        {
            std::lock_guard<std::mutex> lock(device->Mutex);
            EXPECT_EQ(std::vector<uint8_t>(device->Written.begin(), device->Written.begin() + 7),
                      (std::vector<uint8_t>{0x55, 0xAA, 0xF0, 0xF8, 0x00, 0x03, 0x01}));
        }
        // The second box was listed but never opened: nothing went to it.
        EXPECT_EQ(m_Backend->LastOpened("B"), nullptr);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(UsbEnumerator, nullptr);
    EXPECT_EQ(DeviceCount(), 0u);
    EXPECT_TRUE(device->Destroyed);
    const auto first = log.find("-- Vantrel() -- 0");
    // Must stop the test when nothing is found, because npos + 1 wraps to 0 and the second search
    // would start from the beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("-- Vantrel() -- 0", first + 1), std::string::npos) << log;
    EXPECT_THAT(log, HasSubstr("-- USBDeviceToDeviceIo --USBDeviceInfo: "));
    EXPECT_THAT(log, HasSubstr("-- ~CUSBDeviceIo() --"));
    EXPECT_LT(log.find("-- ~DeviceIo() --"), log.find("--delete CUSBDevice() --finish"));
}

}  // namespace
