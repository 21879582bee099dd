// The public 04.04 header is the ABI that diagnostic applications compile against: a wrong id, a
// shifted field or a drifted function type corrupts every call without any error. The expected
// values below are the interface's, not read back from the header.

#include "include/j2534/j2534_v0404.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "tests/support/NamedValues.h"

// An export defined with the library's marker must fit the typedef the application casts dlsym() to.
PELLORAN_EXPORT long PTAPI J2534HeadersTestExport(unsigned long DeviceID) {
    // The body only has to compile and use its parameter. No test calls this function; the last
    // assertion below compares its type with PTCLOSE.
    return static_cast<long>(DeviceID);
}

namespace {

using ULong = unsigned long;

// Function types of every export, written out from the interface's parameter lists.
static_assert(std::is_same_v<PTOPEN, long (*)(void*, ULong*)>);
// is_same_v compares the whole pointer type, so unsigned int in place of unsigned long stops the
// build even on a target where both are equally wide. Two ULong parameters in the wrong order have
// the same type and would still pass, so their order has to be checked by eye.
static_assert(std::is_same_v<PTCLOSE, long (*)(ULong)>);
static_assert(std::is_same_v<PTCONNECT, long (*)(ULong, ULong, ULong, ULong, ULong*)>);
static_assert(std::is_same_v<PTDISCONNECT, long (*)(ULong)>);
static_assert(std::is_same_v<PTREADMSGS, long (*)(ULong, PASSTHRU_MSG*, ULong*, ULong)>);
static_assert(std::is_same_v<PTWRITEMSGS, long (*)(ULong, PASSTHRU_MSG*, ULong*, ULong)>);
static_assert(std::is_same_v<PTSTARTPERIODICMSG, long (*)(ULong, PASSTHRU_MSG*, ULong*, ULong)>);
static_assert(std::is_same_v<PTSTOPPERIODICMSG, long (*)(ULong, ULong)>);
// Three message pointers stand before the id output here, while the 05.00 typedef of the same name
// has two. A client must therefore be compiled with the header of the version it loads.
static_assert(std::is_same_v<PTSTARTMSGFILTER,
                             long (*)(ULong, ULong, PASSTHRU_MSG*, PASSTHRU_MSG*, PASSTHRU_MSG*, ULong*)>);
static_assert(std::is_same_v<PTSTOPMSGFILTER, long (*)(ULong, ULong)>);
static_assert(std::is_same_v<PTSETPROGRAMMINGVOLTAGE, long (*)(ULong, ULong, ULong)>);
static_assert(std::is_same_v<PTREADVERSION, long (*)(ULong, char*, char*, char*)>);
static_assert(std::is_same_v<PTGETLASTERROR, long (*)(char*)>);
static_assert(std::is_same_v<PTIOCTL, long (*)(ULong, ULong, void*, void*)>);
static_assert(std::is_same_v<PTSCANFORDEVICES, long (*)(ULong*)>);
static_assert(std::is_same_v<PTGETNEXTDEVICE, long (*)(SDEVICE*)>);
static_assert(std::is_same_v<PTLOGICALCONNECT, long (*)(ULong, ULong, ULong, void*, ULong*)>);
static_assert(std::is_same_v<PTLOGICALDISCONNECT, long (*)(ULong)>);
static_assert(std::is_same_v<PTSELECT, long (*)(SCHANNELSET*, ULong, ULong)>);
static_assert(std::is_same_v<PTQUEUEMSGS, long (*)(ULong, PASSTHRU_MSG*, ULong*)>);
// From here on the return type is int, not long. On LP64 these are 4 and 8 bytes wide, so a caller
// that assumes long would also read the upper half of the register, which the function need not
// set.
static_assert(std::is_same_v<PTFIRMWAREUPDATE, int (*)(const char*, const char*)>);
static_assert(std::is_same_v<PTREADINFO, int (*)(char*, unsigned short*, char*, unsigned short*,
                                                 unsigned char, unsigned char)>);
static_assert(
    std::is_same_v<PTUPDATEALPHANUMERIC, int (*)(const char*, const char*, int, char*, unsigned short*)>);
// Taking the address yields the function's own pointer type, so the export marker and PTAPI
// together must leave it equal to the typedef.
static_assert(std::is_same_v<decltype(&J2534HeadersTestExport), PTCLOSE>);

using testsupport::NamedValue;

// A constant without a row is not checked here, so a new id needs a row of its own with the number
// typed in by hand.
TEST(J2534V0404Header, IdsCodesAndFlagsHaveTheInterfaceValues) {
    // 0xFFFFFFFFUL is 4294967295 when unsigned long has 64 bits. That differs from -1 converted to
    // the same type, which would set the upper 32 bits too.
    const NamedValue rows[] = {
        NAMED_VALUE_ROW(CAN, 5),
        NAMED_VALUE_ROW(ISO15765, 6),
        NAMED_VALUE_ROW(SCI_B_TRANS, 0x0A),
        NAMED_VALUE_ROW(ISO15765_PS, 0x8005),
        NAMED_VALUE_ROW(FD_ISO15765_PS, 0x8012),
        NAMED_VALUE_ROW(FD_ISO15765_PS_GM, 0x1000C),
        NAMED_VALUE_ROW(FD_CAN_PS_GM, 0x1000D),
        NAMED_VALUE_ROW(ERR_INVALID_DEVICE_ID, 26),
        NAMED_VALUE_ROW(ERR_DEVICE_NOT_OPEN, 27),
        NAMED_VALUE_ROW(ERR_PIN_IN_USE, 32),
        NAMED_VALUE_ROW(ERR_ADDRESS_NOT_CLAIMED, 0x10000),
        NAMED_VALUE_ROW(CAN_29BIT_ID, 0x100),
        NAMED_VALUE_ROW(CAN_ID_BOTH, 0x800),
        NAMED_VALUE_ROW(ISO9141_K_LINE_ONLY, 0x1000),
        NAMED_VALUE_ROW(TX_DONE, 0x08),
        NAMED_VALUE_ROW(ISO15765_FRAME_PAD, 0x40),
        NAMED_VALUE_ROW(FLOW_CONTROL_FILTER, 3),
        NAMED_VALUE_ROW(VOLTAGE_OFF, 0xFFFFFFFFUL),
        NAMED_VALUE_ROW(SHORT_TO_GROUND, 0xFFFFFFFEUL),
        NAMED_VALUE_ROW(READ_VBATT, 3),
        NAMED_VALUE_ROW(READ_PROG_VOLTAGE, 0x0E),
        NAMED_VALUE_ROW(GET_PROTOCOL_INFO, 0x800D),
        NAMED_VALUE_ROW(GET_VCI_SERIAL_NO, 0x30000),
        NAMED_VALUE_ROW(GET_VCI_TYPE, 0x30001),
        NAMED_VALUE_ROW(ISO15765_WFT_MAX, 0x25),
        NAMED_VALUE_ROW(J1962_PINS, 0x8001),
        NAMED_VALUE_ROW(FD_CAN_DATA_PHASE_RATE_GM, 0x10010),
        NAMED_VALUE_ROW(CAN_FD_TYPE, 0x10013),
    };
    testsupport::ExpectNamedValues(rows);
}

TEST(J2534V0404Header, RecordsHaveTheLinuxLp64Layout) {
    // unsigned long and pointers are 8 bytes on LP64, but either can be 4 elsewhere, which moves
    // the fields and changes the sizes.
    if (sizeof(unsigned long) != 8 || sizeof(void*) != 8) {
        // GTEST_SKIP returns from the test body, so none of the checks below run and the test is
        // reported as skipped, not passed.
        GTEST_SKIP() << "layout values below are those of LP64";
    }
    // A client walks a PASSTHRU_MSG array by this stride, so one byte off misplaces every message
    // after the first.
    EXPECT_EQ(sizeof(PASSTHRU_MSG), 4176u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, DataSize), 32u);
    // 48 + 4128 = 4176, so Data runs to the very end of the record and no padding follows it.
    EXPECT_EQ(offsetof(PASSTHRU_MSG, Data), 48u);
    EXPECT_EQ(sizeof(PASSTHRU_MSG::Data), 4128u);
    EXPECT_EQ(sizeof(SCONFIG), 16u);
    // The pointer needs 8-byte alignment, so it starts at 8 behind the count.
    EXPECT_EQ(offsetof(SCONFIG_LIST, ConfigPtr), 8u);
    EXPECT_EQ(offsetof(SBYTE_ARRAY, BytePtr), 8u);
    EXPECT_EQ(sizeof(SPARAM), 24u);
    EXPECT_EQ(sizeof(SDEVICE), 128u);
    // From this field to the end of the record 128 - 80 = 48 bytes remain.
    EXPECT_EQ(offsetof(SDEVICE, DeviceAvailable), 80u);
    EXPECT_EQ(offsetof(REPEAT_MSG_SETUP, RepeatMsgData), 16u);
}

}  // namespace
