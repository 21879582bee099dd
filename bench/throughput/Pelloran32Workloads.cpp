// libPelloran32.so (J2534 04.04) driven through its exports for the
// throughput bench.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/throughput/Workloads.h"
#include "include/j2534/j2534_v0404.h"
#include "tests/support/Api0404.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/ChannelModel.h"
#include "tools/boxsim/VehicleModel.h"

namespace throughput {
namespace {

using Bytes = std::vector<uint8_t>;

// The first four bytes are the CAN identifier, high byte first (0x123), followed by eight data
// bytes.
const Bytes kCanFrame = {0x00, 0x00, 0x01, 0x23, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// Identifier 0x7E0, then the three-byte UDS request 22 F1 90, without any ISO 15765 length byte.
const Bytes kUdsReadVin = {0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90};

// The bytes are copied into the array inside the message, so the result does not depend on the
// vector afterwards. The length is not checked here; the caller must pass no more than Data holds.
PASSTHRU_MSG Message(unsigned long protocolId, const Bytes& bytes) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = protocolId;
    msg.DataSize = bytes.size();
    std::memcpy(msg.Data, bytes.data(), bytes.size());
    return msg;
}

// The settings of each workload: the confirmed one-by-one write waits for
// the box's transmit confirmation (Timeout 0 plus commTxTimeoutComp); a
// batch is written without it.
std::string Settings(Workload workload) {
    // 16777343 is 0x0100007F, the loopback address as a little-endian integer, so the library
    // finds the simulator on this machine.
    std::string settings = "[Settings]\nTransferType=1\nAddr=16777343\nPrintf=0\n";
    settings += workload == Workload::OneByOneLogged ? "LogFile=1\n" : "LogFile=0\n";
    if (workload == Workload::Batched)
        settings += "commTxTimeoutComp=0\n";
    return settings;
}

// The constructor prepares the settings, the simulated box and the library, Connect opens the
// device and channel, and the workload methods then run on that channel. They stop at the first
// failed call and return false.
class Pelloran32Session : public Session {
public:
    explicit Pelloran32Session(Workload workload) : Session(workload) {
        m_Home.WriteSettings(Settings(workload));
        // A box keeps no record of what it was sent; the simulator's would
        // grow for the whole run.
        m_Sim.SetRecording(false);
        m_Vehicle.SetRecording(false);
        m_Sim.Start();
        m_Box.Install(m_Sim);
        // The lambda holds its own copy of m_Channels, taken at this moment, so later changes to
        // the member itself would not reach the handler.
        m_Vehicle.Install(m_Sim,
                          [channels = m_Channels](const boxsim::Frame& r) { return channels.Answer(r); });
        // The library is loaded last, after the settings are written and the simulator is set up.
        // m_Api is built from it and so has to come second.
        m_Lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_LIBRARY_PATH);
        m_Api = std::make_unique<api0404::Api>(*m_Lib);
    }
    // Teardown runs against the order of construction: the device is closed while the library is
    // still loaded, the Api object goes before the library it was built from, and the simulator
    // stops last so that closing still has a box to talk to.
    ~Pelloran32Session() override {
        if (m_Device != 0)
            m_Api->Close(m_Device);
        m_Api.reset();
        m_Lib.reset();
        m_Sim.Stop();
    }

    bool Connect() override {
        const bool iso = m_Workload == Workload::Iso15765;
        if (m_Api->Open(nullptr, &m_Device) != STATUS_NOERROR) {
            // Zero marks "no open device", so the destructor skips Close. If a later step of
            // Connect fails, the handle stays set and the destructor closes the device.
            m_Device = 0;
            return false;
        }
        if (m_Api->Connect(m_Device, iso ? ISO15765 : CAN, 0, 500000, &m_Channel) != STATUS_NOERROR)
            return false;
        if (iso || m_Workload == Workload::Idle)
            return true;
        // With LOOPBACK on, written CAN frames come back as received messages, which OneByOne and
        // Batched wait for. The ISO 15765 channel returned above because its reads count on the
        // transmit indication instead.
        SCONFIG config{LOOPBACK, 1};
        SCONFIG_LIST list{1, &config};
        return m_Api->Ioctl(m_Channel, SET_CONFIG, &list, nullptr) == STATUS_NOERROR;
    }

private:
    // A confirmed write of one frame, then its loopback echo.
    bool OneByOne(int frames) override {
        PASSTHRU_MSG out = Message(CAN, kCanFrame);
        for (int i = 0; i < frames; ++i) {
            // The count is both input and output: it carries the number asked for and comes back
            // as the number handled, so it is set again before every call.
            unsigned long count = 1;
            if (m_Api->WriteMsgs(m_Channel, &out, &count, 0) != STATUS_NOERROR)
                return false;
            count = 1;
            if (m_Api->ReadMsgs(m_Channel, &m_In[0], &count, 1000) != STATUS_NOERROR || count != 1)
                return false;
        }
        return true;
    }

    // kBatch frames per write, then their echoes.
    bool Batched(int frames) override {
        // Whole batches are written, so a frame count that is not a multiple of kBatch is rounded
        // up: kBatch + 1 frames cause two full batches.
        for (int done = 0; done < frames; done += kBatch) {
            unsigned long count = kBatch;
            if (m_Api->WriteMsgs(m_Channel, m_Out.data(), &count, 0) != STATUS_NOERROR || count != kBatch)
                return false;
            // A read may deliver fewer echoes than asked for, so the loop requests the rest. Every
            // read starts at the front of m_In again, overwriting earlier echoes, because they are
            // counted and not inspected.
            for (unsigned long got = 0; got < kBatch;) {
                count = kBatch - got;
                if (m_Api->ReadMsgs(m_Channel, m_In.data(), &count, 1000) != STATUS_NOERROR || count == 0) {
                    std::fprintf(stderr, "04.04 batched: %lu of %d echoes\n", got, kBatch);
                    return false;
                }
                got += count;
            }
        }
        return true;
    }

    // The request, then its transmit indication and the answer.
    bool Iso15765(int rounds) override {
        PASSTHRU_MSG request = Message(ISO15765, kUdsReadVin);
        for (int i = 0; i < rounds; ++i) {
            unsigned long count = 1;
            if (m_Api->WriteMsgs(m_Channel, &request, &count, 0) != STATUS_NOERROR)
                return false;
            // Both messages are asked for in one read, which waits up to 1000 ms. Getting just one
            // of them counts as a failure.
            count = 2;
            if (m_Api->ReadMsgs(m_Channel, m_In.data(), &count, 1000) != STATUS_NOERROR || count != 2)
                return false;
        }
        return true;
    }

    testsupport::TestHome m_Home;
    // The models installed into the simulator are members of the same object, so they outlive the
    // Stop call in the destructor body.
    boxsim::BoxSimulator m_Sim;
    boxsim::BoxModel m_Box{
        boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer)};
    boxsim::ChannelModel m_Channels;
    boxsim::VehicleModel m_Vehicle;
    std::unique_ptr<testsupport::LoadedLibrary> m_Lib;
    std::unique_ptr<api0404::Api> m_Api;
    unsigned long m_Device = 0;
    unsigned long m_Channel = 0;
    // Filled once at construction, so building the messages is no part of a batch.
    std::vector<PASSTHRU_MSG> m_Out = std::vector<PASSTHRU_MSG>(kBatch, Message(CAN, kCanFrame));
    std::vector<PASSTHRU_MSG> m_In = std::vector<PASSTHRU_MSG>(kBatch);
};

}  // namespace

std::unique_ptr<Session> OpenPelloran32(Workload workload) {
    return OpenConnected<Pelloran32Session>(workload, "04.04");
}

// These figures are fixed by hand and belong to the lengths of kCanFrame and kUdsReadVin; changing
// either frame's length means updating them.
WireSizes Pelloran32WireSizes() {
    // A 12-byte CAN frame in a 40 09 request, its confirmation; the ISO
    // 15765 request of 7 bytes and its 24-byte answer.
    return {30, 28, 26, 43};
}

}  // namespace throughput
