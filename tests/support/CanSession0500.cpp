// The 05.00 side of CanSession; the two versions' headers exclude each
// other, so each side has a file of its own.
#include "include/j2534/j2534_v0500.h"
#include "tests/support/Api0500.h"
#include "tests/support/CanSession.h"

namespace testsupport {
namespace {

// Points into `bytes`, which must outlive it.
PASSTHRU_MSG CanMessage(std::vector<uint8_t>& bytes) {
    // Unlike the 04.04 message, this one carries a pointer and no copy of the data. The non-const
    // reference parameter keeps a temporary from being passed, which would leave the pointer
    // dangling.
    PASSTHRU_MSG msg{};
    msg.ProtocolID = CAN;
    msg.DataBuffer = bytes.data();
    // The buffer is exactly full, so the length in use and the capacity are the same number.
    msg.DataLength = msg.DataBufferSize = static_cast<unsigned long>(bytes.size());
    return msg;
}

class CanSession0500 : public CanSession {
public:
    explicit CanSession0500(const LoadedLibrary& lib) : m_Api(lib) {}

    long Open() override {
        // Open needs somewhere to write the id, but the later calls pass kDeviceId instead of this
        // value.
        unsigned long device = 0;
        const long opened = m_Api.Open("J2534-1:Brackwell #1", &device);
        if (opened != STATUS_NOERROR)
            return opened;
        // Pins 6 and 14 are CAN high and CAN low on the J1962 connector. The array is local, so
        // the resource structure that points to it is good for this call only.
        unsigned long pins[] = {6, 14};
        return m_Api.Connect(api0500::kDeviceId, CAN, 0, 500000, RESOURCE_STRUCT{J1962_CONNECTOR, 2, pins},
                             &m_Channel);
    }
    long Close() override { return m_Api.Close(api0500::kDeviceId); }
    // The pin to measure goes in as a one-pin resource and the result comes back through
    // millivolts. 04.04 needs no input for this, as its request implies the pin.
    long ReadBatteryVoltage(unsigned long* millivolts) override {
        unsigned long pin = 16;
        RESOURCE_STRUCT resources{J1962_CONNECTOR, 1, &pin};
        return m_Api.Ioctl(api0500::kDeviceId, READ_PIN_VOLTAGE, &resources, millivolts);
    }
    long StartPassFilter(uint32_t canId, unsigned long* filterId) override {
        // The mask and pattern bytes need named vectors that live until StartMsgFilter returns,
        // because the messages only point to them. The values are built as in 04.04: id 0x123
        // gives 00 00 01 23.
        std::vector<uint8_t> maskBytes{0x00, 0x00, 0x07, 0xFF};
        std::vector<uint8_t> patternBytes{0x00, 0x00, static_cast<uint8_t>(canId >> 8),
                                          static_cast<uint8_t>(canId)};
        PASSTHRU_MSG mask = CanMessage(maskBytes);
        PASSTHRU_MSG pattern = CanMessage(patternBytes);
        return m_Api.StartMsgFilter(m_Channel, PASS_FILTER, &mask, &pattern, filterId);
    }
    long Write(const std::vector<uint8_t>& message) override {
        // The copy gives a writable buffer, which DataBuffer needs and the const argument can't
        // supply.
        std::vector<uint8_t> bytes = message;
        PASSTHRU_MSG msg = CanMessage(bytes);
        unsigned long count = 1;
        return m_Api.QueueMsgs(m_Channel, &msg, &count);
    }
    long WriteSeveral(const std::vector<std::vector<uint8_t>>& messages, unsigned long* taken) override {
        // All payloads are copied before any pointer is taken. Growing msgs later moves only the
        // message structures, so their pointers into bytes stay valid.
        std::vector<std::vector<uint8_t>> bytes = messages;
        std::vector<PASSTHRU_MSG> msgs;
        // Taken by reference on purpose: a copy made per pass would be destroyed before QueueMsgs
        // reads it.
        for (std::vector<uint8_t>& message : bytes)
            msgs.push_back(CanMessage(message));
        *taken = static_cast<unsigned long>(msgs.size());
        return m_Api.QueueMsgs(m_Channel, msgs.data(), taken);
    }
    // The local bytes last only until this function returns, while the sending goes on, so the
    // library has to take its own copy during the call.
    long StartPeriodic(const std::vector<uint8_t>& message, unsigned long intervalMs) override {
        std::vector<uint8_t> bytes = message;
        PASSTHRU_MSG msg = CanMessage(bytes);
        unsigned long id = 0;
        const long status = m_Api.StartPeriodicMsg(m_Channel, &msg, &id, intervalMs);
        if (status == STATUS_NOERROR)
            m_Periodic.push_back(id);
        return status;
    }
    // Each stored id gets its stop call even after an earlier one fails, and the first failing
    // status is what the caller sees. With no periodic messages the result is STATUS_NOERROR.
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
    std::string LastError() const override {
        // Starts as zeros, so the text is empty if the library leaves the buffer alone.
        char text[80] = {};
        m_Api.GetLastError(text);
        return text;
    }

private:
    api0500::Api m_Api;
    unsigned long m_Channel = 0;
    std::vector<unsigned long> m_Periodic;
};

}  // namespace

// Resolves the exports while constructing, so a library that lacks one makes this throw and no
// session is returned.
std::unique_ptr<CanSession> MakeCanSession0500(const LoadedLibrary& lib) {
    return std::make_unique<CanSession0500>(lib);
}

}  // namespace testsupport
