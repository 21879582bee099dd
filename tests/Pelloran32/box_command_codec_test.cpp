// Payload encoders and decoders of the J2534 operation commands, reached
// through the codec slots as the operations reach them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Src/J2534/BoxCommandCodec.h"
#include "Src/J2534/ModuleCodec.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/Library/LibraryState.h"
#include "tests/support/TestHome.h"

namespace {

using pelloran32::BindModuleCodec;
using pelloran32::ConfigCell;
using pelloran32::FilterRecord;
using pelloran32::kEncodeRefused;
using pelloran32::kRequestBufferSize;
using pelloran32::kVersionTextSize;
using pelloran32::ModuleCodec;
using Bytes = std::vector<uint8_t>;

// Reads whitespace-separated hexadecimal tokens, so "09 0A" becomes the two bytes 9 and 10. An
// empty string gives an empty vector. A token that does not start with a hexadecimal number makes
// std::stoul throw, which fails the test instead of yielding wrong bytes, and a value above FF
// keeps its low byte only.
Bytes Hex(const std::string& text) {
    Bytes bytes;
    std::istringstream in(text);
    std::string item;
    while (in >> item)
        bytes.push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
    return bytes;
}

// Joins the parts in the order given. The cases use it to put a run of repeated bytes, or a buffer
// built elsewhere, behind a hand-written header.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A buffer whose last byte sits right before an inaccessible page: a read or
// write one byte past its end kills the test.
class GuardedBuffer {
public:
    // Rounds the size up to whole pages, maps one page more and lets the data end where that extra
    // page starts. With 4096-byte pages and a size of 10, usable is 4096, the mapping is 8192
    // bytes and the data starts at offset 4086. With size 0 the data pointer is the guard page
    // itself, so touching even one byte faults.
    explicit GuardedBuffer(size_t size) : m_Page(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
        const size_t usable = (size + m_Page - 1) / m_Page * m_Page;
        m_Length = usable + m_Page;
        void* base = ::mmap(nullptr, m_Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        m_Base = static_cast<uint8_t*>(base);
        ::mprotect(m_Base + usable, m_Page, PROT_NONE);
        // Aligned to the end, not the start: the slack of the rounding lies before the data, so an
        // overrun is caught at its first byte while a read before the start may go unnoticed.
        m_Data = m_Base + usable - size;
        // The fill is not zero, so a byte that an encoder skips but counts in its length shows up
        // as CD and does not pass for a written 00.
        std::memset(m_Data, 0xCD, size);
    }
    explicit GuardedBuffer(const Bytes& bytes) : GuardedBuffer(bytes.size()) {
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // a length of 0.
        if (!bytes.empty())
            std::memcpy(m_Data, bytes.data(), bytes.size());
    }
    // Releases the data pages and the guard page in one call, which is why m_Length counts both.
    ~GuardedBuffer() { ::munmap(m_Base, m_Length); }
    // A copy would hold the same m_Base, and the second destructor would unmap pages that are
    // already gone or in use by someone else.
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t* Data() { return m_Data; }

private:
    size_t m_Page;
    size_t m_Length = 0;
    // Start of the mapping, kept for munmap; m_Data usually lies further in and could not be used
    // for that.
    uint8_t* m_Base = nullptr;
    uint8_t* m_Data = nullptr;
};

// Gives each test a codec of its own, filled for one module code. Slots that the code does not use
// stay null, so a test may call only those that its module code binds.
ModuleCodec Bound(uint8_t moduleCode) {
    ModuleCodec codec;
    BindModuleCodec(codec, moduleCode);
    return codec;
}

// Runs an encoder on a request buffer of exactly kRequestBufferSize bytes.
struct Encoded {
    // The encoder's return value as it came, also when it is larger than the buffer; in that case
    // bytes stays empty.
    uint16_t length;
    Bytes bytes;
};
// Runs the encoder against the guard page, so writing byte kRequestBufferSize + 1 ends the test at
// once. The bytes are copied out because the buffer is unmapped on return.
Encoded Encode(const std::function<uint16_t(uint8_t*)>& encoder) {
    GuardedBuffer dst(kRequestBufferSize);
    const uint16_t length = encoder(dst.Data());
    Encoded result{length, {}};
    // A refusal can return a length above the buffer size. Copying that many bytes would run into
    // the guard page, so only the length is handed back.
    if (length <= kRequestBufferSize)
        result.bytes.assign(dst.Data(), dst.Data() + length);
    return result;
}

// Builds a record whose length fields match the bytes copied. Nothing is checked against the size
// of the record's arrays, so the caller must pass no more than they hold; the flow-control part
// may be left out and then has length 0.
FilterRecord MakeFilter(uint8_t type, uint8_t flags, const Bytes& mask, const Bytes& pattern,
                        const Bytes& flowControl = {}) {
    FilterRecord filter;
    filter.Type = type;
    filter.Flags = flags;
    filter.MaskLength = static_cast<uint16_t>(mask.size());
    std::copy(mask.begin(), mask.end(), filter.Mask);
    filter.PatternLength = static_cast<uint16_t>(pattern.size());
    std::copy(pattern.begin(), pattern.end(), filter.Pattern);
    filter.FlowControlLength = static_cast<uint16_t>(flowControl.size());
    std::copy(flowControl.begin(), flowControl.end(), filter.FlowControl);
    return filter;
}

// ---------------------------------------------------------------- encoders

struct EncoderCase {
    const char* name;
    // Often a lambda holding references to locals of the test, so a case has to be run before
    // those go out of scope.
    std::function<uint16_t(uint8_t*)> encoder;
    // Empty stands for an encoder that must return length 0, as for a kind it does not know.
    Bytes expected;
};

// Runs each encoder in a fresh guarded buffer and names the case in a failure.
void CheckEncoders(const std::vector<EncoderCase>& cases) {
    for (const EncoderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded encoded = Encode(c.encoder);
        // Checked apart from the bytes: a length beyond the buffer leaves the bytes empty, which
        // would otherwise pass for an expected empty payload.
        EXPECT_EQ(encoded.length, c.expected.size());
        EXPECT_EQ(encoded.bytes, c.expected);
    }
}

// The module code selects the fifth byte of the connect payload. The bytes around it are the same
// for each code here: 09 09, the channel 3, the phys 0x21, and a closing 00. The last cases, from
// 5 to 254, cover codes for which that byte is 0.
TEST(BoxCommandEncoders, ConnectKindByModuleCode) {
    struct Case {
        uint8_t moduleCode;
        uint8_t kind;
    } cases[] = {{1, 8},  {2, 9},   {11, 6}, {12, 6}, {13, 2}, {14, 2}, {15, 3}, {26, 3},
                 {16, 5}, {22, 11}, {5, 0},  {6, 0},  {21, 0}, {24, 0}, {254, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.moduleCode));
        const ModuleCodec codec = Bound(c.moduleCode);
        const Encoded encoded =
            Encode([&](uint8_t* dst) { return codec.SendConnect(dst, 3, 0x21, c.moduleCode); });
        EXPECT_EQ(encoded.bytes, (Bytes{0x09, 0x09, 0x03, 0x21, c.kind, 0x00}));
    }
}

// Compares whole payloads, so a change of order, width or length prefix in any field shows. The
// channel and phys arguments come out as the third and fourth byte, behind 09 and the command
// byte, and the last argument of most slots picks the variant: SendDisconnect with kind 0 gives 09
// 02, with kind 1 gives 09 0A, and with kind 2 gives nothing.
TEST(BoxCommandEncoders, ChannelCommands) {
    const ModuleCodec codec = Bound(6);
    // For SendConfig kind 0 the fourth argument is the index of the pins cell, and the baud rate
    // is taken from the cell after it. The rate 10400 is 0x28A0 and goes out high byte first,
    // followed by one 00.
    const ConfigCell pinsAndBaud[] = {{0, 0}, {0x80, 10400}};
    // For SendConfig kind 1 the fourth argument is the number of cells to send and the sixth the
    // number there are. Each cell takes six bytes, a two-byte id and a four-byte value, both high
    // byte first: {0x1111, 2} becomes 11 11 00 00 00 02.
    const ConfigCell j1939Cells[] = {{0x1111, 2}, {0x0034, 0xF9}};
    // The record's Flags value comes out as the sixth payload byte, 01 here. Mask and pattern
    // follow, each behind its own length byte.
    const FilterRecord claimWatch = MakeFilter(1, 0x01, Hex("00 FF FF FF"), Hex("00 EE FF FE"));
    const FilterRecord tp20 = MakeFilter(1, 0x00, Hex("FF FF FF FF"), Hex("00 00 07 40"));
    // Type 2 does not appear as a 2 in the payload: the fifth byte stays 01 and the sixth becomes
    // 04. The same holds when this record is sent as kind 1, where only its pattern follows and no
    // flow-control part.
    const FilterRecord block = MakeFilter(2, 0x00, Hex("FF FF"), Hex("07 E8"));
    // With flag 0x02 the five-byte mask and pattern go out as six bytes each, and the sixth is the
    // fifth byte of the mask in both. Mask AA BB CC DD EE is sent as 06 AA BB CC DD EE EE, and
    // pattern 11 22 33 44 55 as 06 11 22 33 44 55 EE.
    const FilterRecord extended = MakeFilter(1, 0x02, Hex("AA BB CC DD EE"), Hex("11 22 33 44 55"));
    // Sent as kind 1, the payload carries pattern and flow-control bytes but not the mask.
    const FilterRecord flowControl =
        MakeFilter(3, 0x00, Hex("FF FF FF FF"), Hex("00 00 07 E8"), Hex("00 00 07 E0"));
    // The mask is left out here too, but its fifth byte AA is still needed: it closes both the
    // pattern and the flow-control address.
    const FilterRecord extendedFlow =
        MakeFilter(3, 0x02, Hex("FF FF FF FF AA"), Hex("00 00 07 E8 F1"), Hex("00 00 07 E0 F1"));
    // Holds one real byte each but claims 40. The encoder must cut both lengths to the 12 bytes
    // the record has room for, so the payload shows 0C, the one byte and 11 zeros, and nothing
    // from the neighbouring fields.
    FilterRecord tooLong = MakeFilter(1, 0x00, Hex("FF"), Hex("01"));
    tooLong.MaskLength = 40;  // more than the record holds
    tooLong.PatternLength = 40;
    // 18 bytes, hence the length 00 12 in the first message case. The second sends only the first
    // 7 of them, which shows that the size argument decides and not the buffer.
    const Bytes claim = Hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11");

    CheckEncoders({
        {"close", [&](uint8_t* d) { return codec.SendDisconnect(d, 2, 4, 0); }, Hex("09 02 02 04")},
        {"release", [&](uint8_t* d) { return codec.SendDisconnect(d, 2, 4, 1); }, Hex("09 0A 02 04")},
        {"disconnect other", [&](uint8_t* d) { return codec.SendDisconnect(d, 2, 4, 2); }, {}},
        {"pins and baud", [&](uint8_t* d) { return codec.SendConfig(d, 1, 2, 0, pinsAndBaud, 2, 0); },
         Hex("09 01 01 02 00 00 00 00 28 A0 00")},
        {"cell list", [&](uint8_t* d) { return codec.SendConfig(d, 0, 0x0E, 2, j1939Cells, 2, 1); },
         Hex("09 06 00 0E 02 11 11 00 00 00 02 00 34 00 00 00 F9")},
        {"empty cell list", [&](uint8_t* d) { return codec.SendConfig(d, 0, 4, 0, nullptr, 0, 1); },
         Hex("09 06 00 04 00")},
        {"config kind 2", [&](uint8_t* d) { return codec.SendConfig(d, 0, 4, 0, nullptr, 0, 2); },
         Hex("09 06 00 04")},
        {"config other kind",
         [&](uint8_t* d) { return codec.SendConfig(d, 0, 4, 0, pinsAndBaud, 2, 3); },
         {}},
        {"claim watch filter", [&](uint8_t* d) { return codec.SendFilter(d, 0, 0x0E, claimWatch, 0); },
         Hex("09 03 00 0E 01 01 04 00 FF FF FF 04 00 EE FF FE")},
        {"identifier filter", [&](uint8_t* d) { return codec.SendFilter(d, 5, 0x11, tp20, 0); },
         Hex("09 03 05 11 01 00 04 FF FF FF FF 04 00 00 07 40")},
        {"block filter", [&](uint8_t* d) { return codec.SendFilter(d, 1, 4, block, 0); },
         Hex("09 03 01 04 01 04 02 FF FF 02 07 E8")},
        {"extended addressing", [&](uint8_t* d) { return codec.SendFilter(d, 1, 4, extended, 0); },
         Hex("09 03 01 04 01 02 06 AA BB CC DD EE EE 06 11 22 33 44 55 EE")},
        {"flow control", [&](uint8_t* d) { return codec.SendFilter(d, 1, 4, flowControl, 1); },
         Hex("09 0B 01 04 01 00 04 00 00 07 E8 04 00 00 07 E0")},
        {"flow control extended", [&](uint8_t* d) { return codec.SendFilter(d, 1, 4, extendedFlow, 1); },
         Hex("09 0B 01 04 01 02 06 00 00 07 E8 F1 AA 06 00 00 07 E0 F1 AA")},
        {"pass filter as flow-control kind", [&](uint8_t* d) { return codec.SendFilter(d, 1, 4, block, 1); },
         Hex("09 0B 01 04 01 04 02 07 E8")},
        {"filter other kind", [&](uint8_t* d) { return codec.SendFilter(d, 1, 4, block, 2); }, {}},
        {"filter lengths cut to the record",
         [&](uint8_t* d) { return codec.SendFilter(d, 1, 4, tooLong, 0); },
         Concat({Hex("09 03 01 04 01 00 0C FF"), Bytes(11, 0), Hex("0C 01"), Bytes(11, 0)})},
        {"stop one filter", [&](uint8_t* d) { return codec.SendStopFilter(d, 1, 4, 7, 0); },
         Hex("09 04 01 04 01 07")},
        {"stop all filters", [&](uint8_t* d) { return codec.SendStopFilter(d, 1, 4, 7, 1); },
         Hex("09 05 01 04")},
        {"empty flow-control list", [&](uint8_t* d) { return codec.SendStopFilter(d, 1, 4, 7, 2); },
         Hex("09 0B 01 04 00")},
        {"stop other kind", [&](uint8_t* d) { return codec.SendStopFilter(d, 1, 4, 7, 3); }, {}},
        {"address claim message",
         [&](uint8_t* d) { return codec.SendMessage(d, 0, 0x0E, 0x00040000, claim.data(), 18); },
         Concat({Hex("09 08 00 0E 00 04 00 00 00 12"), claim})},
        {"tp2.0 set-up message",
         [&](uint8_t* d) { return codec.SendMessage(d, 5, 0x11, 0x20001000, claim.data(), 7); },
         Concat({Hex("09 08 05 11 20 00 10 00 00 07"), Bytes(claim.begin(), claim.begin() + 7)})},
    });
}

// Both calls ask for one cell more than the array has. The encoder must compare with the cell
// count before it reads, and answer with kEncodeRefused instead of a shorter payload.
TEST(BoxCommandEncoders, PinsAndBaudNeverReadsOutsideTheCells) {
    const ModuleCodec codec = Bound(5);
    const ConfigCell cells[] = {{0, 0x060E}, {0x80, 500000}};
    // The pins cell is the last one: the baud cell would lie past the array.
    EXPECT_EQ(Encode([&](uint8_t* d) { return codec.SendConfig(d, 0, 4, 1, cells, 2, 0); }).length,
              kEncodeRefused);
    // Kind 1 with three cells asked for and two present. The list is refused as a whole, not cut
    // to two.
    EXPECT_EQ(Encode([&](uint8_t* d) { return codec.SendConfig(d, 0, 4, 3, cells, 2, 1); }).length,
              kEncodeRefused);
}

// A message payload is a 10-byte header plus the data, so 5110 bytes fill the 5120-byte request
// buffer exactly and 5111 no longer fit.
TEST(BoxCommandEncoders, MessageLengthLimit) {
    const ModuleCodec codec = Bound(6);
    Bytes message(5200, 0x5A);
    // 70000 is there for the 16-bit return value: 70010 cut to 16 bits is 4474, which would look
    // like a good length. The size also exceeds the 5200 bytes of the message, so the encoder has
    // to refuse before it copies.
    struct Case {
        uint32_t dataSize;
        bool fits;
    } cases[] = {{4118, true}, {5110, true}, {5111, false}, {5200, false}, {70000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataSize);
        const Encoded encoded =
            Encode([&](uint8_t* d) { return codec.SendMessage(d, 1, 4, 0, message.data(), c.dataSize); });
        if (c.fits) {
            EXPECT_EQ(encoded.length, c.dataSize + 10);
            // The data length sits high byte first right before the data: 4118 is 0x1016, so byte
            // 8 is 10 and byte 9 is 16.
            EXPECT_EQ(encoded.bytes[8], c.dataSize >> 8);
            EXPECT_EQ(encoded.bytes[9], c.dataSize & 0xFF);
        } else {
            // The caller refuses anything above the request buffer with 0xF002.
            EXPECT_GT(encoded.length, kRequestBufferSize);
        }
    }
    // The same size once more with the total written out, so that this limit does not rest on the
    // sum computed above.
    EXPECT_EQ(Encode([&](uint8_t* d) { return codec.SendMessage(d, 1, 4, 0, message.data(), 4118); }).length,
              4128);
}

// Slots A and B carry a different command in each family, so one pair of calls gives four
// unrelated layouts. The J1850 A and K-line payloads start with 09, the command, the channel and
// the phys; the others start directly with the first argument, as in 15 10 for module code 21.
TEST(BoxCommandEncoders, FamilyCommands) {
    const ModuleCodec j1850 = Bound(2);
    const ModuleCodec can = Bound(4);
    const ModuleCodec kline = Bound(16);
    const ModuleCodec uart = Bound(21);
    const Bytes table = Hex("6A 6B");
    const Bytes address = Hex("33");
    const Bytes startComm = Hex("C1 33 F1 81 66");
    const Bytes poll = Hex("AA BB");
    const Bytes master = Hex("F1");
    const Bytes canBytes = Hex("01 02 03");
    // One byte longer than the UART command can carry, and long enough that the K-line cases near
    // the limit read real data.
    const Bytes longList(5117, 0x11);

    // J1850 B accepts a null pointer with a count: 3 gives the count byte and three zero bytes,
    // while 255 gives the count byte FF with nothing after it.
    CheckEncoders({
        {"lookup table", [&](uint8_t* d) { return j1850.SendModuleCmdA(d, 1, 2, 0, table.data(), 2); },
         Hex("09 30 01 02 01 90 01 00 02 6A 6B")},
        {"empty lookup table", [&](uint8_t* d) { return j1850.SendModuleCmdA(d, 1, 2, 0, nullptr, 0); },
         Hex("09 30 01 02 01 90 01 00 00")},
        {"j1850 B", [&](uint8_t* d) { return j1850.SendModuleCmdB(d, 2, 0, 0, nullptr, 3); },
         Hex("02 30 00 03 00 00 00")},
        {"j1850 B n 255", [&](uint8_t* d) { return j1850.SendModuleCmdB(d, 2, 0, 0, nullptr, 255); },
         Hex("02 30 00 FF")},
        {"can A", [&](uint8_t* d) { return can.SendModuleCmdA(d, 4, 0, 0, master.data(), 1); },
         Hex("04 10 F1")},
        {"can B", [&](uint8_t* d) { return can.SendModuleCmdB(d, 4, 0, 0, canBytes.data(), 3); },
         Hex("04 11 00 03 01 02 03")},
        {"five-baud init", [&](uint8_t* d) { return kline.SendModuleCmdA(d, 3, 6, 1, address.data(), 1); },
         Hex("09 0C 03 06 01 00 01 33")},
        {"fast init", [&](uint8_t* d) { return kline.SendModuleCmdB(d, 3, 6, 0, startComm.data(), 5); },
         Hex("09 0C 03 06 02 00 05 C1 33 F1 81 66")},
        {"fast init without message",
         [&](uint8_t* d) { return kline.SendModuleCmdB(d, 3, 6, 0, nullptr, 0); },
         Hex("09 0C 03 06 02 00 00")},
        {"poll response", [&](uint8_t* d) { return uart.SendModuleCmdA(d, 21, 0, 0, poll.data(), 2); },
         Hex("15 10 00 02 AA BB")},
        {"become master", [&](uint8_t* d) { return uart.SendModuleCmdB(d, 21, 0, 0, master.data(), 1); },
         Hex("15 11 F1")},
    });

    // Counts that do not fit their length byte or the request buffer.
    const Bytes many(300, 0x60);
    // The lookup table has a one-byte count. 256 would wrap to 0 and announce an empty table in
    // front of 256 bytes, so it must be refused although the buffer has room for it.
    EXPECT_EQ(Encode([&](uint8_t* d) { return j1850.SendModuleCmdA(d, 1, 2, 0, many.data(), 256); }).length,
              kEncodeRefused);
    // The fast-init header takes 7 bytes, so 5114 data bytes would make 5121, one more than the
    // buffer holds.
    EXPECT_EQ(
        Encode([&](uint8_t* d) { return kline.SendModuleCmdB(d, 3, 6, 0, longList.data(), 5114); }).length,
        kEncodeRefused);
    // The other side of that limit: 7 + 5113 = 5120 fills the buffer to its last byte and must
    // still be accepted.
    EXPECT_EQ(
        Encode([&](uint8_t* d) { return kline.SendModuleCmdB(d, 3, 6, 0, longList.data(), 5113); }).length,
        kRequestBufferSize);
    // This header has only 4 bytes, so the limit lies elsewhere: 4 + 5117 = 5121 is the first size
    // that does not fit.
    EXPECT_EQ(
        Encode([&](uint8_t* d) { return uart.SendModuleCmdA(d, 21, 0, 0, longList.data(), 5117); }).length,
        kEncodeRefused);
    // A one-byte command without its byte.
    EXPECT_EQ(Encode([&](uint8_t* d) { return uart.SendModuleCmdB(d, 21, 0, 0, nullptr, 0); }).length,
              kEncodeRefused);
}

// These payloads belong to no channel, so they have no channel or phys byte. The voltage goes out
// as four bytes, high byte first, then 01 and the pin: 12000 on pin 12 is 00 00 2E E0 01 0C. The
// value 0xFFFFFFFE has to pass through unchanged.
TEST(BoxCommandEncoders, BoxLevelCommands) {
    const ModuleCodec other = Bound(255);
    CheckEncoders({
        {"set voltage", [&](uint8_t* d) { return other.SendSetVoltage(d, 15, 0xFFFFFFFE); },
         Hex("03 FF FF FF FE 01 0F")},
        {"set 12 V", [&](uint8_t* d) { return other.SendSetVoltage(d, 12, 12000); },
         Hex("03 00 00 2E E0 01 0C")},
        {"read programming voltage", [&](uint8_t* d) { return other.SendReadVoltage(d, 12, 0); },
         Hex("02 0C")},
        {"read battery voltage", [&](uint8_t* d) { return other.SendReadVoltage(d, 16, 1); },
         Hex("04 01 10")},
        {"read voltage other kind", [&](uint8_t* d) { return other.SendReadVoltage(d, 16, 2); }, {}},
        {"version request", [&](uint8_t* d) { return other.SendBoxRequest(d, 0x01); }, Hex("01")},
    });
}

// ---------------------------------------------------------------- decoders

// Runs a decoder on the first `available` bytes of `reply`, placed so that
// the byte after them cannot be read.
template <typename Decode>
uint16_t DecodeGuarded(const Bytes& reply, size_t available, Decode decode) {
    // The copy ends at the guard page, so a decoder that trusts a length field more than its byte
    // count is caught at once. The caller must keep available within the size of the reply.
    GuardedBuffer data(Bytes(reply.begin(), reply.begin() + available));
    return decode(data.Data(), static_cast<uint16_t>(available));
}

// A decoder returns the number of bytes its layout needs, also when fewer are there. The caller
// can thus tell a short reply by a result above the byte count, while the status keeps its old
// value. Here the status is the four bytes from byte 3, so 6 bytes give 7 and 0xDEAD, and 9 bytes
// give 7 and 5.
TEST(BoxCommandDecoders, ChannelStatusReplies) {
    const ModuleCodec codec = Bound(6);
    const Bytes reply = Hex("09 01 04 00 00 00 05 77 88");
    // All four slots must read the same layout, so one reply serves for each of them.
    for (auto slot :
         {codec.RecvConnectResp, codec.RecvDisconnectResp, codec.RecvConfigResp, codec.RecvStopFilterResp}) {
        struct Case {
            size_t available;
            uint32_t status;
        } cases[] = {{6, 0xDEAD}, {7, 5}, {9, 5}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.available);
            // A value no reply here contains, so an untouched status can be told from a decoded 0.
            uint32_t status = 0xDEAD;
            EXPECT_EQ(DecodeGuarded(reply, c.available,
                                    [&](const uint8_t* d, uint16_t n) { return slot(d, n, status); }),
                      7);
            EXPECT_EQ(status, c.status);
        }
    }

    // A reply to a written message names its channel at byte 1.
    uint8_t value = 0;
    // Starts at something other than 0, so the success below proves that the status was written.
    uint32_t status = 9;
    EXPECT_EQ(DecodeGuarded(
                  Hex("08 03 04 00 00 00 00"), 7,
                  [&](const uint8_t* d, uint16_t n) { return codec.RecvRespMessage(d, n, value, status); }),
              7);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(DecodeGuarded(
                  Hex("08 03 04 00 00 00"), 6,
                  [&](const uint8_t* d, uint16_t n) { return codec.RecvRespMessage(d, n, value, status); }),
              7);
}

// Kind 0 has the filter id at byte 4 and the status in bytes 5 to 8, 9 bytes in all. Kind 1 has no
// id and its status in bytes 3 to 6, 7 bytes in all. Status 1 is turned into 0, other errors pass
// through, and the id is delivered even with an error. An unknown kind uses up one byte and sets
// nothing.
TEST(BoxCommandDecoders, FilterReplies) {
    const ModuleCodec codec = Bound(6);
    struct Case {
        const char* name;
        const char* reply;
        size_t available;
        uint8_t kind;
        uint16_t consumed;
        uint8_t filterId;
        uint32_t status;
    } cases[] = {
        {"pass filter accepted", "03 01 04 00 2A 00 00 00 00", 9, 0, 9, 0x2A, 0},
        {"status 1 is success", "03 01 04 00 2B 00 00 00 01", 9, 0, 9, 0x2B, 0},
        {"box error", "03 01 04 00 2C 00 00 00 05", 9, 0, 9, 0x2C, 5},
        {"long reply", "03 01 04 00 2D 00 00 00 00 99 98", 11, 0, 9, 0x2D, 0},
        {"short reply", "03 01 04 00 2E 00 00 00", 8, 0, 9, 0xEE, 0xDEAD},
        {"flow control status 1", "0B 01 04 00 00 00 01", 7, 1, 7, 0xEE, 0},
        {"flow control short", "0B 01 04 00 00 00", 6, 1, 7, 0xEE, 0xDEAD},
        {"other kind", "0B", 1, 2, 1, 0xEE, 0xDEAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks an id that was not written. The flow-control cases expect it back, since their
        // reply has no id.
        uint8_t filterId = 0xEE;
        uint32_t status = 0xDEAD;
        EXPECT_EQ(DecodeGuarded(Hex(c.reply), c.available,
                                [&](const uint8_t* d, uint16_t n) {
                                    return codec.RecvFilterResp(d, n, c.kind, filterId, status);
                                }),
                  c.consumed);
        EXPECT_EQ(filterId, c.filterId);
        EXPECT_EQ(status, c.status);
    }
}

// Message layout: 08 ch phys status(4) stamp(4) flags(4) length(2) bytes.
Bytes MessageReply(uint8_t phys, uint32_t flags, const Bytes& lengthAndBytes) {
    // Fifteen bytes come before the length: three of header, four of status, four of stamp (00 00
    // 30 39 is 12345) and four of flags. The caller supplies the length itself, so a case can
    // announce more bytes than it delivers.
    Bytes reply = {0x08, 0x01, phys, 0, 0, 0, 0, 0x00, 0x00, 0x30, 0x39};
    for (int shift = 24; shift >= 0; shift -= 8)
        reply.push_back(static_cast<uint8_t>(flags >> shift));
    reply.insert(reply.end(), lengthAndBytes.begin(), lengthAndBytes.end());
    return reply;
}

// The usual size is 17 bytes plus the announced length, so the 6-byte CAN frame uses 23. A frame
// cut off earlier returns the bytes needed up to the field that is missing: 15 without the flags,
// 17 without the length, 23 without the full message.
TEST(BoxCommandDecoders, ReceivedMessages) {
    const ModuleCodec codec = Bound(6);
    const Bytes can = MessageReply(4, 0x00000000, Hex("00 06 00 00 07 E8 41 00"));
    const Bytes canLong = Concat({can, Hex("99 98")});
    // Announces 4 bytes but carries a fifth, EE. The case passes one byte less than the whole,
    // which is exactly the 21 bytes that are needed.
    const Bytes echo = MessageReply(4, 0x01000000, Hex("00 04 00 00 07 E0 EE"));
    // The address-claim report the J1939 layer hands to the reader.
    const Bytes j1939 = Hex("08 00 0E 00 00 00 00 00 00 00 00 00 11 00 00 01 00 01 00");
    // Phys 14 too, but with flags 0x01040000 the length is at byte 15 as for CAN, giving 17 + 2 =
    // 19. In the report above it is at byte 16, with the data from byte 18, so the decoder cannot
    // go by the phys alone.
    const Bytes j1939Echo = MessageReply(14, 0x01040000, Hex("00 02 AB CD"));
    struct Case {
        const char* name;
        const Bytes& reply;
        size_t available;
        uint8_t phys;
        uint16_t consumed;
        Bytes message;
        uint32_t flags;
    } cases[] = {
        {"can frame", can, can.size(), 4, 23, Hex("00 00 07 E8 41 00"), 0},
        {"long", canLong, canLong.size(), 4, 23, Hex("00 00 07 E8 41 00"), 0},
        {"echo", echo, echo.size() - 1, 4, 21, Hex("00 00 07 E0"), 0x01000000},
        {"short message", can, 20, 4, 23, {}, 0xDEAD},
        {"no length", can, 16, 4, 17, {}, 0xDEAD},
        {"no flag word", can, 12, 4, 15, {}, 0xDEAD},
        {"j1939 length one byte later", j1939, j1939.size(), 14, 19, Hex("00"), 0x00110000},
        {"j1939 without length", j1939, 17, 14, 18, {}, 0xDEAD},
        {"j1939 echo", j1939Echo, j1939Echo.size(), 14, 19, Hex("AB CD"), 0x01040000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[4128];
        std::memset(out, 0xCC, sizeof out);
        uint32_t flags = 0xDEAD;
        // The decoder must set the length to 0 when it delivers nothing; the comparison below
        // would otherwise run 0xBEEF bytes far past the array. The flags, in contrast, keep their
        // old value.
        uint16_t length = 0xBEEF;
        EXPECT_EQ(DecodeGuarded(c.reply, c.available,
                                [&](const uint8_t* d, uint16_t n) {
                                    return codec.RecvMessage(d, n, c.phys, flags, length, out, sizeof out);
                                }),
                  c.consumed);
        EXPECT_EQ(Bytes(out, out + length), c.message);
        EXPECT_EQ(flags, c.flags);
    }
}

// The announced length and the room for it are handled apart: the copy stops at 4128 bytes, but
// the return value still covers all 4200, so the rest of this message is not taken for the start
// of the next reply.
TEST(BoxCommandDecoders, ReceivedMessageCopyIsBoundedByTheMessageArea) {
    const ModuleCodec codec = Bound(6);
    Bytes lengthAndBytes = {0x10, 0x68};  // 4200 bytes
    lengthAndBytes.resize(2 + 4200, 0x77);
    const Bytes reply = MessageReply(4, 0, lengthAndBytes);
    // Guarded as well, so that a copy of the full 4200 bytes would fault.
    GuardedBuffer out(4128);
    uint32_t flags = 0;
    uint16_t length = 0;
    EXPECT_EQ(DecodeGuarded(reply, reply.size(),
                            [&](const uint8_t* d, uint16_t n) {
                                return codec.RecvMessage(d, n, 4, flags, length, out.Data(), 4128);
                            }),
              17 + 4200);
    EXPECT_EQ(length, 4128);
    EXPECT_EQ(out.Data()[4127], 0x77);
}

// Unlike a message, an indication is not held back when its bytes are cut short. Once the flags
// are complete at 15 bytes they are reported with whatever data follows: of 4 announced bytes, 19
// available bytes deliver 2 and the result is 19.
TEST(BoxCommandDecoders, Indications) {
    const ModuleCodec codec = Bound(6);
    // Transmit done (kind bit 2 of byte 11) with the first 4 bytes of the message.
    const Bytes txDone = MessageReply(4, 0x08000000, Hex("00 04 00 00 07 E0"));
    // At 16 bytes only half of the length field is there. It counts as absent, so the result is 15
    // and the flags are still delivered.
    struct Case {
        const char* name;
        size_t available;
        uint16_t consumed;
        Bytes bytes;
        uint32_t flags;
    } cases[] = {
        {"whole", 21, 21, Hex("00 00 07 E0"), 0x08000000},
        {"fewer bytes than announced", 19, 19, Hex("00 00"), 0x08000000},
        {"no bytes", 17, 17, {}, 0x08000000},
        {"16 data bytes", 16, 15, {}, 0x08000000},
        {"15 data bytes", 15, 15, {}, 0x08000000},
        {"14 data bytes", 14, 15, {}, 0xDEAD},
        {"12 data bytes", 12, 15, {}, 0xDEAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[4128];
        uint32_t flags = 0xDEAD;
        uint16_t length = 0xBEEF;
        EXPECT_EQ(DecodeGuarded(txDone, c.available,
                                [&](const uint8_t* d, uint16_t n) {
                                    return codec.RecvError(d, n, flags, length, out, sizeof out);
                                }),
                  c.consumed);
        EXPECT_EQ(Bytes(out, out + length), c.bytes);
        EXPECT_EQ(flags, c.flags);
    }

    // 0x21 event frames: only the code in the flag-word position matters.
    uint32_t code = 0;
    // Not 0, so that the check below shows the decoder clearing it.
    uint16_t length = 7;
    const Bytes event = MessageReply(4, 0x00000031, Hex("00 02 AA BB"));
    // Called with no output area. The two data bytes are neither copied nor counted, so the result
    // is 17 although the frame has 19 bytes.
    EXPECT_EQ(DecodeGuarded(event, event.size(),
                            [&](const uint8_t* d, uint16_t n) {
                                return codec.RecvError(d, n, code, length, nullptr, 0);
                            }),
              17);
    EXPECT_EQ(code, 0x31u);
    EXPECT_EQ(length, 0);
}

// The answer is read in stages: status in bytes 3 to 6, answer type at byte 11, count in bytes 12
// and 13, keywords at bytes 18 and 19. Each stage can end the decoding with its own size: 12 for a
// box error or another answer type, 14 for a count of 1, 20 for a full answer.
TEST(BoxCommandDecoders, FiveBaudReplies) {
    const ModuleCodec codec = Bound(15);
    // In the case with one byte missing the status field is complete, yet the status stays 0xDEAD:
    // it is handed over only when everything the answer needs is there.
    const Bytes ok = Hex("0C 00 05 00 00 00 00 00 00 00 00 01 00 02 00 00 00 00 08 08");
    struct Case {
        const char* name;
        Bytes reply;
        size_t available;
        uint16_t consumed;
        uint32_t status;
        Bytes keys;
    } cases[] = {
        {"keywords", ok, 20, 20, 0, Hex("08 08")},
        {"long", Concat({ok, Hex("55")}), 21, 20, 0, Hex("08 08")},
        {"keywords missing", ok, 19, 20, 0xDEAD, {}},
        {"box error", Hex("0C 00 05 00 00 00 03 00 00 00 00 01"), 12, 12, 3, {}},
        {"box error short", Hex("0C 00 05 00 00 00 03 00 00"), 9, 12, 0xDEAD, {}},
        {"not a five-baud answer", Hex("0C 00 05 00 00 00 00 00 00 00 00 02"), 12, 12, 0, {}},
        {"one keyword", Hex("0C 00 05 00 00 00 00 00 00 00 00 01 00 01"), 14, 14, 0, {}},
        {"no count", Hex("0C 00 05 00 00 00 00 00 00 00 00 01 00"), 13, 14, 0xDEAD, {}},
        {"no status", Hex("0C 00 05 00 00"), 5, 7, 0xDEAD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only two bytes of room, exactly the two keywords. The count starts out wrong so that the
        // cases without keywords prove it is set to 0.
        uint8_t keys[2] = {0xEE, 0xEE};
        uint32_t status = 0xDEAD;
        uint16_t count = 0xBEEF;
        EXPECT_EQ(DecodeGuarded(c.reply, c.available,
                                [&](const uint8_t* d, uint16_t n) {
                                    return codec.RecvModuleCmdA(d, n, status, keys, sizeof keys, count);
                                }),
                  c.consumed);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(Bytes(keys, keys + count), c.keys);
    }
}

// Shares the first 14 bytes of layout with the five-baud answer, but byte 11 must be 02 and the
// response starts right after the length, at byte 14. Three response bytes therefore make 17.
TEST(BoxCommandDecoders, FastInitReplies) {
    const ModuleCodec codec = Bound(16);
    // The case that announces 0x1400 bytes is taken as a success without a response: the result is
    // 14 and not 14 + 5120, and nothing is copied.
    const Bytes ok = Hex("0C 00 06 00 00 00 00 00 00 00 00 02 00 03 C1 EF 8F");
    struct Case {
        const char* name;
        Bytes reply;
        size_t available;
        uint16_t consumed;
        uint32_t status;
        Bytes response;
    } cases[] = {
        {"response", ok, 17, 17, 0, Hex("C1 EF 8F")},
        {"long", Concat({ok, Hex("00 00")}), 19, 17, 0, Hex("C1 EF 8F")},
        {"response cut short", ok, 16, 17, 0xDEAD, {}},
        {"no length", ok, 13, 14, 0xDEAD, {}},
        {"box error", Hex("0C 00 06 00 00 00 04 00 00 00 00 02"), 12, 12, 4, {}},
        {"not a fast-init answer", Hex("0C 00 06 00 00 00 00 00 00 00 00 01 00 03"), 14, 12, 0, {}},
        {"5120 announced", Hex("0C 00 06 00 00 00 00 00 00 00 00 02 14 00"), 14, 14, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[4128];
        uint32_t status = 0xDEAD;
        uint16_t count = 0xBEEF;
        EXPECT_EQ(DecodeGuarded(c.reply, c.available,
                                [&](const uint8_t* d, uint16_t n) {
                                    return codec.RecvModuleCmdB(d, n, status, out, sizeof out, count);
                                }),
                  c.consumed);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(Bytes(out, out + count), c.response);
    }
}

// Replies that carry only a status. The lookup table has it in bytes 3 to 6, the others in bytes 1
// to 4. CAN appears with slot B only, since that family has no decoder in slot A.
TEST(BoxCommandDecoders, FamilyStatusReplies) {
    struct Case {
        const char* name;
        uint8_t moduleCode;
        bool slotA;
        Bytes reply;
        uint16_t consumed;
    } cases[] = {
        {"lookup table", 1, true, Hex("30 01 01 00 00 00 06"), 7},
        {"j1850 B", 2, false, Hex("30 00 00 00 06"), 5},
        {"can B", 5, false, Hex("11 00 00 00 06"), 5},
        {"poll response", 21, true, Hex("10 00 00 00 06"), 5},
        {"become master", 24, false, Hex("11 00 00 00 06"), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ModuleCodec codec = Bound(c.moduleCode);
        const auto slot = c.slotA ? codec.RecvModuleCmdA : codec.RecvModuleCmdB;
        // A slot that was not bound is null, and calling it would take down the whole test program
        // instead of failing this case.
        ASSERT_NE(slot, nullptr);
        // Each reply is tried with its last byte missing and then whole. The result is the same
        // both times; only the status tells them apart.
        for (size_t available : {c.reply.size() - 1, c.reply.size()}) {
            uint32_t status = 0xDEAD;
            uint16_t count = 0xBEEF;
            EXPECT_EQ(DecodeGuarded(c.reply, available,
                                    [&](const uint8_t* d, uint16_t n) {
                                        return slot(d, n, status, nullptr, 0, count);
                                    }),
                      c.consumed);
            EXPECT_EQ(status, available == c.reply.size() ? 6u : 0xDEADu);
            // The count is cleared in both runs, so a caller that goes by it finds no data even
            // after a short reply.
            EXPECT_EQ(count, 0);
        }
    }
}

// Replies at box level start directly with the four status bytes. As with the filter replies, a
// status of 1 is reported as 0.
TEST(BoxCommandDecoders, BoxLevelReplies) {
    const ModuleCodec other = Bound(255);
    uint32_t status = 0xDEAD;
    EXPECT_EQ(DecodeGuarded(Hex("00 00 00 01"), 4,
                            [&](const uint8_t* d, uint16_t n) { return other.RecvBoxStatus(d, n, status); }),
              4);
    EXPECT_EQ(status, 0u);
    status = 0xDEAD;
    EXPECT_EQ(DecodeGuarded(Hex("00 00 00"), 3,
                            [&](const uint8_t* d, uint16_t n) { return other.RecvBoxStatus(d, n, status); }),
              4);
    EXPECT_EQ(status, 0xDEADu);

    // The voltage stands in the last two bytes shown, at 10 and 11 for kind 0 and one byte later
    // for kind 1: 2E E0 is 12000 and 31 38 is 12600. A box error ends the decoding after 4 bytes
    // and leaves the voltage alone.
    struct VoltageCase {
        const char* name;
        const char* reply;
        uint8_t kind;
        size_t available;
        uint16_t consumed;
        uint32_t status;
        uint32_t millivolts;
    } voltages[] = {
        {"programming voltage", "00 00 00 00 00 00 00 00 00 00 2E E0", 0, 12, 12, 0, 12000},
        {"battery voltage", "00 00 00 00 00 00 00 00 00 00 00 31 38", 1, 13, 13, 0, 12600},
        {"battery voltage short", "00 00 00 00 00 00 00 00 00 00 00 31 38", 1, 12, 13, 0xDEAD, 0xBEEF},
        {"box error", "00 00 00 03", 0, 4, 4, 3, 0xBEEF},
        {"no status", "00 00", 1, 2, 4, 0xDEAD, 0xBEEF},
    };
    for (const VoltageCase& c : voltages) {
        SCOPED_TRACE(c.name);
        uint32_t boxStatus = 0xDEAD;
        uint32_t millivolts = 0xBEEF;
        EXPECT_EQ(DecodeGuarded(Hex(c.reply), c.available,
                                [&](const uint8_t* d, uint16_t n) {
                                    return other.RecvVoltage(d, n, c.kind, boxStatus, millivolts);
                                }),
                  c.consumed);
        EXPECT_EQ(boxStatus, c.status);
        EXPECT_EQ(millivolts, c.millivolts);
    }

    // With module code 255 the status of this reply starts at byte 2, not 3, so it needs 6 bytes
    // where the channel codecs need 7.
    uint8_t value = 0;
    status = 0xDEAD;
    EXPECT_EQ(DecodeGuarded(
                  Hex("08 02 00 00 00 07"), 6,
                  [&](const uint8_t* d, uint16_t n) { return other.RecvRespMessage(d, n, value, status); }),
              6);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(status, 7u);
}

// Version replies: status, then the text at byte 11 (6 characters, the newer
// models) or 12 (5).
class VersionReply : public ::testing::Test {
protected:
    // The flag is global to the library and one of these tests sets it, so it is cleared before
    // each test to keep the result independent of their order.
    void SetUp() override { pelloran32::BoxModelFlag = false; }
    // Writes the registration file into the test's own home directory and replaces what an earlier
    // call in the same test wrote.
    void Register(const std::string& name) {
        testsupport::WriteFileText(m_Home.Home() / ".passthru" / "pelloran32.json",
                                   "{\"NAME\":\"" + name + "\"}");
    }
    // Returns the decoded text, or seven X when the decoder left the buffer alone, so that no text
    // and an empty text can be told apart.
    std::string Decode(const Bytes& reply, size_t available, uint16_t expectedConsumed, uint32_t& status,
                       bool longText = false) {
        GuardedBuffer text(kVersionTextSize);
        std::memset(text.Data(), 'X', kVersionTextSize);
        const ModuleCodec other = Bound(255);
        EXPECT_EQ(DecodeGuarded(reply, available,
                                [&](const uint8_t* d, uint16_t n) {
                                    return other.RecvVersion(d, n, longText, status,
                                                             reinterpret_cast<char*>(text.Data()),
                                                             kVersionTextSize);
                                }),
                  expectedConsumed);
        // The rest of the buffer is zeroed whenever a text was delivered.
        if (text.Data()[0] != 'X') {
            EXPECT_EQ(text.Data()[kVersionTextSize - 1], 0);
            // The longest text has 6 characters, so this byte is the terminator or part of the
            // zeroed rest.
            EXPECT_EQ(text.Data()[6], 0);
        }
        // An untouched buffer is all X and has no terminator, so the search must be limited to 7
        // characters.
        return std::string(reinterpret_cast<char*>(text.Data()),
                           strnlen(reinterpret_cast<char*>(text.Data()), 7));
    }

    // Byte 11 is the V and byte 12 the first digit. Both text forms end at byte 16, so both need
    // 17 bytes.
    const Bytes m_Reply = Hex("00 00 00 00 01 02 03 04 05 06 07 56 32 33 2E 31 32");  // ... "V23.12"
    testsupport::TestHome m_Home;
};

TEST_F(VersionReply, FiveCharactersFromByte12OrSixFromByte11ForTheNewerModels) {
    uint32_t status = 0xDEAD;
    // The short form starts behind the V, which is why the same reply gives 23.12 here and V23.12
    // below.
    EXPECT_EQ(Decode(m_Reply, m_Reply.size(), 17, status), "23.12");
    EXPECT_EQ(status, 0u);
    status = 0xDEAD;
    EXPECT_EQ(Decode(Concat({m_Reply, Hex("00 00")}), m_Reply.size() + 2, 17, status, true), "V23.12");
    EXPECT_EQ(status, 0u);
}

// The registered name is looked up again at each call, since the answer changes as soon as the
// file does. The flag is enough by itself: with it set, a name that would not count gives true.
TEST_F(VersionReply, NewerModelsAreTheRegisteredNameVrmx4OrTheBoxModelFlag) {
    // No file has been written yet: a missing registration counts as a model with the short text.
    EXPECT_FALSE(pelloran32::TransformProtocol::BoxHasLongVersionText());
    Register("VRMX3");
    EXPECT_FALSE(pelloran32::TransformProtocol::BoxHasLongVersionText());
    Register("VRMX4");
    EXPECT_TRUE(pelloran32::TransformProtocol::BoxHasLongVersionText());
    Register("other");
    pelloran32::BoxModelFlag = true;
    EXPECT_TRUE(pelloran32::TransformProtocol::BoxHasLongVersionText());
}

// The box status is checked first. An error ends the decoding after 4 bytes even when a full text
// follows, and a reply too short for the text leaves both text and status as they were.
TEST_F(VersionReply, NoTextWithABoxErrorOrAShortReply) {
    uint32_t status = 0xDEAD;
    EXPECT_EQ(Decode(Hex("00 00 00 02 00 00 00 00 00 00 00 56 32 33 2E 31 32"), 17, 4, status), "XXXXXXX");
    EXPECT_EQ(status, 2u);

    status = 0xDEAD;
    EXPECT_EQ(Decode(m_Reply, 16, 17, status), "XXXXXXX");
    EXPECT_EQ(status, 0xDEADu);
    EXPECT_EQ(Decode(m_Reply, 3, 4, status), "XXXXXXX");
    EXPECT_EQ(status, 0xDEADu);
}

// ---------------------------------------------------------------- binding

TEST(BindModuleCodec, SlotsByModuleCode) {
    // Module codes 17 and 22 have the channel slots but no commands of their own, 5 sends command
    // A but has no decoder for its reply, and 255 has none of the channel slots.
    struct Case {
        uint8_t moduleCode;
        bool channel;
        bool cmdA, cmdB, recvA, recvB;
        const char* cmdAPayload;  // SendModuleCmdA(1, 2, 1, [33]) when set
    } cases[] = {
        {1, true, true, true, true, true, "09 30 01 02 01 90 01 00 01 33"},
        {5, true, true, true, false, true, "01 10 33"},
        {15, true, true, true, true, true, "09 0C 01 02 01 00 01 33"},
        {21, true, true, true, true, true, "01 10 00 01 33"},
        {17, true, false, false, false, false, nullptr},
        {22, true, false, false, false, false, nullptr},
        {255, false, false, false, false, false, nullptr},
    };
    const Bytes one = Hex("33");
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.moduleCode));
        ModuleCodec codec;
        // A leftover from an earlier use of the record; binding has to clear it along with the
        // slots.
        codec.VoltagePin = 12;
        BindModuleCodec(codec, c.moduleCode);

        // This slot and RecvRespMessage are set for each code tested here, both with and without
        // channel slots.
        EXPECT_NE(codec.RecvError, nullptr);
        EXPECT_EQ(codec.VoltagePin, 0);
        EXPECT_NE(codec.RecvRespMessage, nullptr);
        for (bool set :
             {codec.SendConnect != nullptr, codec.SendDisconnect != nullptr, codec.SendConfig != nullptr,
              codec.SendFilter != nullptr, codec.SendStopFilter != nullptr, codec.SendMessage != nullptr,
              codec.RecvConnectResp != nullptr, codec.RecvDisconnectResp != nullptr,
              codec.RecvConfigResp != nullptr, codec.RecvStopFilterResp != nullptr,
              codec.RecvFilterResp != nullptr, codec.RecvMessage != nullptr})
            EXPECT_EQ(set, c.channel);
        // The box-level slots are the exact opposite of the channel slots: no codec tested here
        // has both, so a null check tells which group it belongs to.
        for (bool set : {codec.SendSetVoltage != nullptr, codec.SendReadVoltage != nullptr,
                         codec.SendBoxRequest != nullptr, codec.RecvBoxStatus != nullptr,
                         codec.RecvVoltage != nullptr, codec.RecvVersion != nullptr})
            EXPECT_EQ(set, !c.channel);
        EXPECT_EQ(codec.SendModuleCmdA != nullptr, c.cmdA);
        EXPECT_EQ(codec.SendModuleCmdB != nullptr, c.cmdB);
        EXPECT_EQ(codec.RecvModuleCmdA != nullptr, c.recvA);
        EXPECT_EQ(codec.RecvModuleCmdB != nullptr, c.recvB);
        // A null check cannot show which family's encoder was bound, so the payload is compared as
        // well.
        if (c.cmdAPayload != nullptr) {
            EXPECT_EQ(
                Encode([&](uint8_t* d) { return codec.SendModuleCmdA(d, 1, 2, 1, one.data(), 1); }).bytes,
                Hex(c.cmdAPayload));
        }
    }

    // The two status layouts of RecvRespMessage: channel records and OtherModule.
    uint8_t value = 0;
    uint32_t status = 0;
    const Bytes reply = Hex("08 02 00 00 00 07 00");
    // The same seven bytes read by both layouts: from byte 3 the status is 00 00 07 00, or 0x700,
    // and from byte 2 it is 00 00 00 07, or 7.
    EXPECT_EQ(Bound(1).RecvRespMessage(reply.data(), 7, value, status), 7);
    EXPECT_EQ(status, 0x700u);
    EXPECT_EQ(Bound(255).RecvRespMessage(reply.data(), 7, value, status), 6);
    EXPECT_EQ(status, 7u);
}

// One codec record is bound three times. Binding must clear all slots before it fills its own;
// otherwise a later module code would still find the encoders and decoders of the earlier one and
// send a command of the wrong family.
TEST(BindModuleCodec, RebindingDropsTheOldFamily) {
    ModuleCodec codec;
    BindModuleCodec(codec, 15);
    ASSERT_NE(codec.SendModuleCmdB, nullptr);
    BindModuleCodec(codec, 17);
    EXPECT_EQ(codec.SendModuleCmdA, nullptr);
    EXPECT_EQ(codec.SendModuleCmdB, nullptr);
    EXPECT_EQ(codec.RecvModuleCmdA, nullptr);
    EXPECT_EQ(codec.RecvModuleCmdB, nullptr);
    // From a channel code to box level: now the channel slots must go as well, not just the
    // command pairs.
    BindModuleCodec(codec, 255);
    EXPECT_EQ(codec.SendConnect, nullptr);
    EXPECT_EQ(codec.RecvMessage, nullptr);
}

}  // namespace
