// libPelloran32_5.0.so (J2534 05.00) driven through its exports for the
// throughput bench.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/throughput/Workloads.h"
#include "include/j2534/j2534_v0500.h"
#include "tests/support/Api0500.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Channel0500Model.h"
#include "tools/boxsim/DeviceCommandModel.h"
#include "tools/boxsim/IoctlModel.h"

namespace throughput {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kCanFrame = {0x00, 0x00, 0x01, 0x23, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const Bytes kUdsReadVin = {0x00, 0x00, 0x07, 0xE0, 0x22, 0xF1, 0x90};
// Room for the longest message read back (the 24-byte ECU answer).
constexpr size_t kReadBufferBytes = 64;

// A message over `data`, which must outlive it. The box reports the
// transmission of a message with a handle.
PASSTHRU_MSG Message(unsigned long protocolId, const Bytes& data, unsigned long handle) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = protocolId;
    msg.MsgHandle = handle;
    msg.DataBuffer = const_cast<unsigned char*>(data.data());
    msg.DataLength = msg.DataBufferSize = static_cast<unsigned long>(data.size());
    return msg;
}

class Pelloran50Session : public Session {
public:
    explicit Pelloran50Session(Workload workload) : Session(workload) {
        m_Home.WriteSettings(std::string("[Settings]\nTransferType=1\nAddr=16777343\nPrintf=0\n") +
                             (workload == Workload::OneByOneLogged ? "LogFile=1\n" : "LogFile=0\n"));
        auto box =
            boxsim::BoxModel::Preset(boxsim::BoxModel::Family::Brackwell, boxsim::BoxModel::Firmware::Newer);
        box.mode = 0;
        m_Box = std::make_unique<boxsim::BoxModel>(box);
        m_Box->Install(m_Sim);
        m_Ioctl.Install(m_Sim, nullptr);
        m_Commands.Install(m_Sim);
        m_Channels.Install(m_Sim);
        // A box keeps no record of what it was sent; the simulator's would
        // grow for the whole run.
        m_Sim.SetRecording(false);
        m_Channels.SetRecording(false);
        m_Sim.Start();
        m_Lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_5_0_LIBRARY_PATH);
        m_Api = std::make_unique<api0500::Api>(*m_Lib);
        for (PASSTHRU_MSG& in : m_In) {
            in.DataBuffer = m_InData.data() + (&in - m_In.data()) * kReadBufferBytes;
            in.DataBufferSize = kReadBufferBytes;
        }
        for (int i = 0; i < kBatch; ++i)
            m_Out.push_back(Message(CAN, kCanFrame, static_cast<unsigned long>(i + 1)));
    }
    ~Pelloran50Session() override {
        if (m_Device != 0)
            m_Api->Close(m_Device);
        m_Api.reset();
        m_Lib.reset();
        m_Sim.Stop();
    }

    bool Connect() override {
        if (m_Api->Open("J2534-1:Brackwell #1", &m_Device) != STATUS_NOERROR) {
            m_Device = 0;
            return false;
        }
        unsigned long pins[2] = {6, 14};
        if (m_Api->Connect(m_Device, CAN, 0, 500000, RESOURCE_STRUCT{J1962_CONNECTOR, 2, pins}, &m_Channel) !=
            STATUS_NOERROR) {
            return false;
        }
        if (m_Workload != Workload::Iso15765)
            return true;
        ISO15765_CHANNEL_DESCRIPTOR d{};
        const uint32_t tester = 0x7E0, ecu = 0x7E8;
        for (int n = 0; n < 4; ++n) {
            d.LocalAddress[n] = static_cast<unsigned char>(tester >> (24 - 8 * n));
            d.RemoteAddress[n] = static_cast<unsigned char>(ecu >> (24 - 8 * n));
        }
        const unsigned long can = m_Channel;
        return m_Api->LogicalConnect(can, ISO15765_LOGICAL, 0, &d, &m_Channel) == STATUS_NOERROR;
    }

private:
    // Reads `wanted` messages, each call taking what the previous left.
    bool ReadBack(unsigned long wanted) {
        for (unsigned long got = 0; got < wanted;) {
            unsigned long count = wanted - got;
            if (m_Api->ReadMsgs(m_Channel, m_In.data() + got, &count, 1000) != STATUS_NOERROR || count == 0) {
                std::fprintf(stderr, "05.00: %lu of %lu messages read back\n", got, wanted);
                return false;
            }
            got += count;
        }
        return true;
    }

    // A queued frame, then its transmit indication.
    bool OneByOne(int frames) override {
        for (int i = 0; i < frames; ++i) {
            unsigned long count = 1;
            if (m_Api->QueueMsgs(m_Channel, &m_Out[0], &count) != STATUS_NOERROR || !ReadBack(1))
                return false;
        }
        return true;
    }

    // kBatch frames per call, then their indications.
    bool Batched(int frames) override {
        for (int done = 0; done < frames; done += kBatch) {
            unsigned long count = kBatch;
            if (m_Api->QueueMsgs(m_Channel, m_Out.data(), &count) != STATUS_NOERROR || count != kBatch ||
                !ReadBack(kBatch)) {
                return false;
            }
        }
        return true;
    }

    // The request, then its transmit indication and the answer.
    bool Iso15765(int rounds) override {
        PASSTHRU_MSG request = Message(ISO15765_LOGICAL, kUdsReadVin, 1);
        for (int i = 0; i < rounds; ++i) {
            unsigned long count = 1;
            if (m_Api->QueueMsgs(m_Channel, &request, &count) != STATUS_NOERROR || !ReadBack(2))
                return false;
        }
        return true;
    }

    testsupport::TestHome m_Home;
    boxsim::BoxSimulator m_Sim;
    std::unique_ptr<boxsim::BoxModel> m_Box;
    boxsim::IoctlModel m_Ioctl;
    boxsim::DeviceCommandModel m_Commands;
    boxsim::Channel0500Model m_Channels;
    std::unique_ptr<testsupport::LoadedLibrary> m_Lib;
    std::unique_ptr<api0500::Api> m_Api;
    unsigned long m_Device = 0;
    unsigned long m_Channel = 0;
    std::vector<PASSTHRU_MSG> m_Out;
    std::vector<unsigned char> m_InData = std::vector<unsigned char>(kBatch * kReadBufferBytes);
    std::vector<PASSTHRU_MSG> m_In = std::vector<PASSTHRU_MSG>(kBatch);
};

}  // namespace

std::unique_ptr<Session> OpenPelloran50(Workload workload) {
    return OpenConnected<Pelloran50Session>(workload, "05.00");
}

WireSizes Pelloran50WireSizes() {
    // A 12-byte CAN frame in a 40 09 08 request with child and handle, its
    // transmit indication; the ISO 15765 request of 7 bytes, its indication
    // and the 24-byte answer.
    return {36, 34, 31, 92};
}

}  // namespace throughput
