// The J1939 address prefix of written and periodic messages, converted on a
// channel record without a box: the prefix byte comes from the channel's
// address table, and a message that needs an address never claimed is
// refused; a write looks at data byte 3 for the global address, a periodic
// message at data byte 4.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Src/J2534/MessageConversion.h"
#include "Src/J2534/ModuleCodec.h"
#include "Src/J2534/ProtocolModule.h"
#include "Src/J2534/TransformProtocol.h"

namespace {

using namespace pelloran32;

constexpr uint8_t kJ1939ModuleCode = 24;
constexpr uint8_t kChannel = 3;

std::unique_ptr<PASSTHRU_MSG> J1939Message(const std::vector<uint8_t>& bytes) {
    auto message = std::make_unique<PASSTHRU_MSG>();
    std::memset(message.get(), 0, sizeof(PASSTHRU_MSG));
    message->ProtocolID = J1939_PS;
    std::memcpy(message->Data, bytes.data(), bytes.size());
    message->DataSize = bytes.size();
    return message;
}

struct PrefixCase {
    const char* name;
    std::vector<uint8_t> bytes;  // PGN bytes 0-2, source address 3, then data
    int32_t writeStatus;
    int32_t periodicStatus;
};

TEST(MessageConversion, J1939PrefixOfWritesAndPeriodicMessages) {
    // 14 bytes: longer than 13, with PDU1 format (byte 1 below 0xF0).
    const PrefixCase cases[] = {
        {"claimed source", {0x18, 0xEA, 0x00, 0x21, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0},
        {"unclaimed source", {0x18, 0xEA, 0x00, 0x42, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x10000, 0x10000},
        {"global byte 3", {0x18, 0xEA, 0x00, 0xFF, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0x10000},
        {"global byte 4", {0x18, 0xEA, 0x00, 0x42, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x10000, 0},
        {"PDU2 format", {0x18, 0xF0, 0x00, 0x42, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0},
        {"short message", {0x18, 0xEA, 0x00, 0x42, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 0},
    };
    ProtocolModule record;
    BindModuleCodec(record.Codec, kJ1939ModuleCode);
    record.SubCmd = kJ1939ModuleCode;
    record.ProtocolID = J1939_PS;
    record.J1939AddressTable[0x21] = 5;

    for (const PrefixCase& c : cases) {
        const auto message = J1939Message(c.bytes);
        MessageConversion conversion(record, kChannel, J1939_PS);

        auto work = std::make_unique<PASSTHRU_MSG>();
        auto request = std::make_unique<BoxRequest>();
        uint16_t writeLength = 0;
        uint8_t flagByte = 0;
        EXPECT_EQ(conversion.WriteRequest(*message, *work, *request, writeLength, flagByte), c.writeStatus)
            << c.name;
        if (c.writeStatus == 0) {
            const uint8_t prefix = c.bytes[3] == 0x21 ? 5 : 0;
            const std::vector<uint8_t> expected = [&] {
                std::vector<uint8_t> bytes{prefix, 0x33, 0x44, 0x55, 0x66};
                bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
                return bytes;
            }();
            EXPECT_EQ(std::vector<uint8_t>(work->Data, work->Data + work->DataSize), expected) << c.name;
        }

        uint16_t periodicLength = 0;
        EXPECT_EQ(conversion.PeriodicRequest(*message, *request, periodicLength, flagByte), c.periodicStatus)
            << c.name;
        if (c.writeStatus == 0 && c.periodicStatus == 0) {
            EXPECT_EQ(periodicLength, writeLength) << c.name;
        }
        // The caller's message is never changed.
        EXPECT_EQ(std::vector<uint8_t>(message->Data, message->Data + message->DataSize), c.bytes) << c.name;
    }
}

}  // namespace
