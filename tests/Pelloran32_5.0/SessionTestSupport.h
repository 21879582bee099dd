#pragma once

// A J2534 05.00 session as a diagnostic application holds it, for the
// end-to-end tests: a test home whose settings point at the box simulator
// on loopback TCP, the simulator with the box models a test installs,
// libPelloran32_5.0.so loaded with dlopen and its device open; with the
// writes and reads those tests share.

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "tests/Pelloran32_5.0/DeviceTestSupport.h"
#include "tests/support/Api0500.h"
#include "tests/support/LoadedLibrary.h"
#include "tests/support/TestHome.h"
#include "tools/boxsim/BoxSimulator.h"

namespace devicetest {

// An application's message over `data`, which must outlive it.
inline PASSTHRU_MSG Message(unsigned long protocolId, Bytes& data, unsigned long txFlags = 0,
                            unsigned long handle = 0) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = protocolId;
    msg.TxFlags = txFlags;
    msg.MsgHandle = handle;
    msg.DataBuffer = data.data();
    msg.DataLength = msg.DataBufferSize = static_cast<unsigned long>(data.size());
    return msg;
}

class LibrarySession : public ::testing::Test {
protected:
    void SetUp() override {
        m_Home.WriteSettings(kTcpSettings);
        InstallModels(m_Box.Sim());
        ASSERT_TRUE(m_Box.Start());
        m_Lib = std::make_unique<testsupport::LoadedLibrary>(PELLORAN32_5_0_LIBRARY_PATH);
        m_Api = std::make_unique<api0500::Api>(*m_Lib);
        unsigned long id = 0;
        ASSERT_EQ(A().Open("J2534-1:Brackwell #1", &id), 0);
        ASSERT_EQ(id, api0500::kDeviceId);
    }
    void TearDown() override {
        m_Api.reset();
        m_Lib.reset();
    }
    // Puts the models the test's box answers with on the simulator, before
    // it starts.
    virtual void InstallModels(boxsim::BoxSimulator& simulator) = 0;

    const api0500::Api& A() const { return *m_Api; }

    // PassThruConnect on the J1962 connector with these pins.
    long Connect(unsigned long protocolId, unsigned long flags, unsigned long rate,
                 std::vector<unsigned long> pins, unsigned long* id) const {
        RESOURCE_STRUCT resources{J1962_CONNECTOR, static_cast<unsigned long>(pins.size()), pins.data()};
        return A().Connect(api0500::kDeviceId, protocolId, flags, rate, resources, id);
    }
    // The data of the 40 09 requests the box received (operation byte first).
    std::vector<Bytes> ChannelRequests() const {
        std::vector<Bytes> found;
        for (const boxsim::Frame& frame : m_Box.Requests(0x40, 0x09))
            found.push_back(frame.data);
        return found;
    }
    // The first of the next few messages read (up to a second each) that
    // `wanted` accepts, with its data (its DataBuffer is gone); a message
    // with ProtocolID 0 and no data when none comes.
    template <typename Pred>
    std::pair<PASSTHRU_MSG, Bytes> ReadFirst(unsigned long channelId, Pred wanted) const {
        std::vector<uint8_t> buffer(4128);
        for (int reads = 0; reads < 5; ++reads) {
            PASSTHRU_MSG in{};
            in.DataBuffer = buffer.data();
            in.DataBufferSize = static_cast<unsigned long>(buffer.size());
            unsigned long count = 1;
            if (A().ReadMsgs(channelId, &in, &count, 1000) != 0 || count == 0 || !wanted(in))
                continue;
            in.DataBuffer = nullptr;
            return {in, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(in.DataLength))};
        }
        return {PASSTHRU_MSG{}, {}};
    }
    // The next message that is not a transmit report.
    std::pair<PASSTHRU_MSG, Bytes> ReadMessage(unsigned long channelId) const {
        return ReadFirst(channelId, [](const PASSTHRU_MSG& m) {
            return (m.RxStatus & (TX_MSG_TYPE | TX_INDICATION_SUCCESS)) == 0;
        });
    }

    testsupport::TestHome m_Home;
    Box m_Box;
    std::unique_ptr<testsupport::LoadedLibrary> m_Lib;
    std::unique_ptr<api0500::Api> m_Api;
};

}  // namespace devicetest
