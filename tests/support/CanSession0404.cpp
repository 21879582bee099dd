// The 04.04 side of CanSession; the two versions' headers exclude each
// other, so each side has a file of its own.
#include <cstring>
#include <vector>

#include "include/j2534/j2534_v0404.h"
#include "tests/support/Api0404.h"
#include "tests/support/CanSession.h"

namespace testsupport {
namespace {

// The bytes are copied into the message's own Data array, so the result doesn't depend on the
// argument afterwards. The caller must keep them within that array's size. The flags stay 0, which
// means an 11-bit id.
PASSTHRU_MSG CanMessage(const std::vector<uint8_t>& bytes) {
    PASSTHRU_MSG msg{};
    msg.ProtocolID = CAN;
    msg.DataSize = static_cast<unsigned long>(bytes.size());
    std::memcpy(msg.Data, bytes.data(), bytes.size());
    return msg;
}

class CanSession0404 : public CanSession {
public:
    explicit CanSession0404(const LoadedLibrary& lib) : m_Api(lib) {}

    // Connect is tried only once the device is open, because it needs the id that Open writes. If
    // Connect fails, the device is still open and Close applies.
    long Open() override {
        const long opened = m_Api.Open(nullptr, &m_Device);
        return opened != STATUS_NOERROR ? opened : m_Api.Connect(m_Device, CAN, 0, 500000, &m_Channel);
    }
    long Close() override { return m_Api.Close(m_Device); }
    long ReadBatteryVoltage(unsigned long* millivolts) override {
        return m_Api.Ioctl(m_Device, READ_VBATT, nullptr, millivolts);
    }
    long StartPassFilter(uint32_t canId, unsigned long* filterId) override {
        // The mask compares the low 11 bits of the id. For canId 0x7E8 the pattern is 00 00 07 E8,
        // so only that id matches.
        PASSTHRU_MSG mask = CanMessage({0x00, 0x00, 0x07, 0xFF});
        PASSTHRU_MSG pattern =
            CanMessage({0x00, 0x00, static_cast<uint8_t>(canId >> 8), static_cast<uint8_t>(canId)});
        // The null is the flow control message, which a pass filter doesn't have.
        return m_Api.StartMsgFilter(m_Channel, PASS_FILTER, &mask, &pattern, nullptr, filterId);
    }
    long Write(const std::vector<uint8_t>& message) override {
        PASSTHRU_MSG msg = CanMessage(message);
        // The count goes in as the number of messages and may be overwritten by the library; only
        // the status is passed on.
        unsigned long count = 1;
        return m_Api.WriteMsgs(m_Channel, &msg, &count, 0);
    }
    // *taken serves as both input and output: it must hold the number of messages before the call,
    // and the library overwrites it with how many it took.
    long WriteSeveral(const std::vector<std::vector<uint8_t>>& messages, unsigned long* taken) override {
        std::vector<PASSTHRU_MSG> msgs;
        for (const std::vector<uint8_t>& message : messages)
            msgs.push_back(CanMessage(message));
        *taken = static_cast<unsigned long>(msgs.size());
        return m_Api.WriteMsgs(m_Channel, msgs.data(), taken, 0);
    }
    long StartPeriodic(const std::vector<uint8_t>& message, unsigned long intervalMs) override {
        PASSTHRU_MSG msg = CanMessage(message);
        unsigned long id = 0;
        const long status = m_Api.StartPeriodicMsg(m_Channel, &msg, &id, intervalMs);
        // Only ids from successful starts are kept, so StopPeriodic never passes on an id that
        // wasn't given out.
        if (status == STATUS_NOERROR)
            m_Periodic.push_back(id);
        return status;
    }
    // Goes on after a failure so that each message gets its stop call. Statuses 0, 5, 7 return 5.
    // The list is cleared even then, so a second call has nothing to stop and returns
    // STATUS_NOERROR.
    long StopPeriodic() override {
        long first = STATUS_NOERROR;
        for (unsigned long id : m_Periodic) {
            const long status = m_Api.StopPeriodicMsg(m_Channel, id);
            if (first == STATUS_NOERROR)
                first = status;
        }
        m_Periodic.clear();
        return first;
    }
    std::string LastError() const override { return m_Api.LastErrorText(); }

private:
    api0404::Api m_Api;
    unsigned long m_Device = 0;
    unsigned long m_Channel = 0;
    std::vector<unsigned long> m_Periodic;
};

}  // namespace

// The session calls through pointers into lib, which must stay loaded until the last call.
std::unique_ptr<CanSession> MakeCanSession0404(const LoadedLibrary& lib) {
    return std::make_unique<CanSession0404>(lib);
}

}  // namespace testsupport
