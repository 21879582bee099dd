// The public 05.00 header is the ABI that diagnostic applications compile against: a wrong id, a
// shifted field or a drifted function type corrupts every call without any error. The expected
// values below are the interface's, not read back from the header.

#include "include/j2534/j2534_v0500.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "tests/support/NamedValues.h"

namespace {

using ULong = unsigned long;

// Function types of the nineteen exports and the firmware export, written out from the interface's
// parameter lists. RESOURCE_STRUCT goes by value: passing a pointer instead shifts every argument
// after it.
static_assert(std::is_same_v<PTSCANFORDEVICES, long (*)(ULong*)>);
static_assert(std::is_same_v<PTGETNEXTDEVICE, long (*)(SDEVICE*)>);
// The first parameter is const char* here and void* in the 04.04 header, so the two PTOPEN types
// are not interchangeable.
static_assert(std::is_same_v<PTOPEN, long (*)(const char*, ULong*)>);
static_assert(std::is_same_v<PTCLOSE, long (*)(ULong)>);
// The struct is 24 bytes on LP64. The x86-64 Linux calling convention passes a struct of more than
// 16 bytes on the stack, while a pointer takes a register, so a caller and a library that disagree
// here look for the arguments in different places.
static_assert(std::is_same_v<PTCONNECT, long (*)(ULong, ULong, ULong, ULong, RESOURCE_STRUCT, ULong*)>);
static_assert(std::is_same_v<PTDISCONNECT, long (*)(ULong)>);
static_assert(std::is_same_v<PTLOGICALCONNECT, long (*)(ULong, ULong, ULong, void*, ULong*)>);
static_assert(std::is_same_v<PTLOGICALDISCONNECT, long (*)(ULong)>);
static_assert(std::is_same_v<PTSELECT, long (*)(SCHANNELSET*, ULong, ULong)>);
static_assert(std::is_same_v<PTREADMSGS, long (*)(ULong, PASSTHRU_MSG*, ULong*, ULong)>);
// Three parameters, without the closing ULong that PTREADMSGS has.
static_assert(std::is_same_v<PTQUEUEMSGS, long (*)(ULong, PASSTHRU_MSG*, ULong*)>);
static_assert(std::is_same_v<PTSTARTPERIODICMSG, long (*)(ULong, PASSTHRU_MSG*, ULong*, ULong)>);
static_assert(std::is_same_v<PTSTOPPERIODICMSG, long (*)(ULong, ULong)>);
// With two message pointers the id output is the fifth argument. A call laid out for 04.04 would
// hand over a message pointer in that place.
static_assert(std::is_same_v<PTSTARTMSGFILTER, long (*)(ULong, ULong, PASSTHRU_MSG*, PASSTHRU_MSG*, ULong*)>);
static_assert(std::is_same_v<PTSTOPMSGFILTER, long (*)(ULong, ULong)>);
// The second argument is again a RESOURCE_STRUCT by value, where 04.04 takes a plain number.
static_assert(std::is_same_v<PTSETPROGRAMMINGVOLTAGE, long (*)(ULong, RESOURCE_STRUCT, ULong)>);
static_assert(std::is_same_v<PTREADVERSION, long (*)(ULong, char*, char*, char*)>);
static_assert(std::is_same_v<PTGETLASTERROR, long (*)(char*)>);
static_assert(std::is_same_v<PTIOCTL, long (*)(ULong, ULong, void*, void*)>);
// The one typedef in this list that returns int instead of long.
static_assert(std::is_same_v<PTFIRMWAREUPDATE, int (*)(const char*, const char*)>);

using testsupport::NamedValue;

// The expected numbers are typed in by hand, so a constant that changes in the header fails here.
// One that has no row goes unnoticed.
TEST(J2534V0500Header, IdsCodesAndFlagsHaveTheInterfaceValues) {
    // Numbers repeat between groups: 0x200 is ISO15765_LOGICAL, CHECKSUM_DISABLED and TX_FAILED,
    // and 3 is both an error code and READ_PIN_VOLTAGE. A value has a meaning only together with
    // the field it is used in. Hex and decimal are mixed as well: ERR_BUFFER_TOO_SMALL at 0x23 is
    // 35, one above ERR_OPEN_FAILED.
    const NamedValue rows[] = {
        NAMED_VALUE_ROW(CAN, 5),
        NAMED_VALUE_ROW(J2610, 7),
        NAMED_VALUE_ROW(ISO15765_LOGICAL, 0x200),
        NAMED_VALUE_ROW(ETHERNET, 0x8015),
        NAMED_VALUE_ROW(J1939_LOGICAL, 0x8200),
        NAMED_VALUE_ROW(TCP_CLIENT_LOGICAL, 0x8206),
        NAMED_VALUE_ROW(ANALOG_IN, 0xC000),
        NAMED_VALUE_ROW(FD_CAN_PS_GM, 0x1000D),
        NAMED_VALUE_ROW(ERR_PROTOCOL_ID_NOT_SUPPORTED, 3),
        NAMED_VALUE_ROW(ERR_INVALID_DEVICE_ID, 26),
        NAMED_VALUE_ROW(ERR_DEVICE_NOT_OPEN, 27),
        NAMED_VALUE_ROW(ERR_FILTER_TYPE_NOT_SUPPORTED, 29),
        NAMED_VALUE_ROW(ERR_VOLTAGE_IN_USE, 31),
        NAMED_VALUE_ROW(ERR_OPEN_FAILED, 34),
        NAMED_VALUE_ROW(ERR_SELECT_TYPE_NOT_SUPPORTED, 0x25),
        NAMED_VALUE_ROW(ERR_BUFFER_TOO_SMALL, 0x23),
        NAMED_VALUE_ROW(ERR_INVALID_CHANNEL_DESCRIPTOR, 39),
        NAMED_VALUE_ROW(FULL_DUPLEX, 0x01),
        NAMED_VALUE_ROW(CHECKSUM_DISABLED, 0x200),
        NAMED_VALUE_ROW(K_LINE_ONLY, 0x1000),
        NAMED_VALUE_ROW(TX_INDICATION_SUCCESS, 0x08),
        NAMED_VALUE_ROW(TX_FAILED, 0x200),
        NAMED_VALUE_ROW(BLOCK_FILTER, 2),
        NAMED_VALUE_ROW(PIN_OFF, 0xFFFFFFFFUL),
        NAMED_VALUE_ROW(J1962_CONNECTOR, 1),
        NAMED_VALUE_ROW(READABLE_TYPE, 1),
        NAMED_VALUE_ROW(READ_PIN_VOLTAGE, 3),
        NAMED_VALUE_ROW(BUS_ON, 0x0F),
        NAMED_VALUE_ROW(ETH_ACTIVATION_PULLUP, 0x8022),
        NAMED_VALUE_ROW(GET_VCI_TYPE, 0x30001),
        NAMED_VALUE_ROW(T2_MIN, 0x1B),
        NAMED_VALUE_ROW(ISO15765_WAIT_LIMIT, 0x25),
        NAMED_VALUE_ROW(ECHO_PHYSICAL_CHANNEL_TX, 0x31),
    };
    testsupport::ExpectNamedValues(rows);
}

TEST(J2534V0500Header, RecordsHaveTheLinuxLp64Layout) {
    // The sizes below assume 8-byte unsigned long and pointers. On another data model the skip
    // leaves the test before the first check.
    if (sizeof(unsigned long) != 8 || sizeof(void*) != 8) {
        GTEST_SKIP() << "layout values below are those of LP64";
    }
    // Natural alignment, no packing: DataBuffer sits at 56, not at the packed 48.
    EXPECT_EQ(sizeof(PASSTHRU_MSG), 72u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, DataLength), 40u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, DataBuffer), 56u);
    // The pointer fills bytes 56 to 63 and the size starts right behind it. The 8 bytes from 64 on
    // complete the 72.
    EXPECT_EQ(offsetof(PASSTHRU_MSG, DataBufferSize), 64u);
    EXPECT_EQ(sizeof(RESOURCE_STRUCT), 24u);
    // 16 + 8 = 24, so the list pointer is the last thing in the struct.
    EXPECT_EQ(offsetof(RESOURCE_STRUCT, ResourceListPtr), 16u);
    EXPECT_EQ(sizeof(SCHANNELSET), 24u);
    EXPECT_EQ(sizeof(SDEVICE), 128u);
    EXPECT_EQ(offsetof(ISO15765_CHANNEL_DESCRIPTOR, LocalAddress), 16u);
    // 21 - 16 = 5, so LocalAddress has room for five bytes and RemoteAddress follows without a
    // gap. An odd offset is possible only because the field needs no alignment; a wider type here
    // would be moved up.
    EXPECT_EQ(offsetof(ISO15765_CHANNEL_DESCRIPTOR, RemoteAddress), 21u);
    EXPECT_EQ(sizeof(REPEAT_MSG_SETUP), 232u);
}

}  // namespace
