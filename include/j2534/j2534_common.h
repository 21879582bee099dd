/*
 * What both J2534 interface versions share: the calling convention, the export marker of
 * the two libraries, and the records whose layout is the same in 04.04 and 05.00.
 *
 * Every field that the interface calls "unsigned long" is a native unsigned long, as the C and C++
 * J2534 drivers and clients on Linux declare it; on LP64 that makes the records larger than on
 * 32-bit Windows. The size and offset checks below pin the layout for LP64 and for ILP32, so that
 * a change to a record is caught when it is compiled, not when a client corrupts memory.
 *
 * Plain C header: usable from C (C11 or GNU C) and C++.
 */
#ifndef PELLORAN_J2534_COMMON_H
#define PELLORAN_J2534_COMMON_H

#include <stddef.h>

/* Calling convention of the exports: __stdcall on 32-bit Windows, nothing on Linux. */
#ifndef PTAPI
#define PTAPI
#endif

/* Marks the definition of an exported function: C linkage and visible from outside the library,
 * whose other symbols are hidden (-fvisibility=hidden). */
#ifdef __cplusplus
#define PELLORAN_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define PELLORAN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define PELLORAN_J2534_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PELLORAN_J2534_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Which layout table the checks use. */
#if defined(__LP64__) || defined(_LP64)
#define PELLORAN_J2534_LP64 1
#elif defined(__SIZEOF_LONG__) && defined(__SIZEOF_POINTER__) && __SIZEOF_LONG__ == 4 && \
    __SIZEOF_POINTER__ == 4
#define PELLORAN_J2534_ILP32 1
#else
#error "j2534 headers: record layouts are checked only for LP64 and ILP32 targets"
#endif

/* Picks the expected number for the data model being compiled. */
#if defined(PELLORAN_J2534_LP64)
#define PELLORAN_J2534_LAYOUT(lp64, ilp32) (lp64)
#else
#define PELLORAN_J2534_LAYOUT(lp64, ilp32) (ilp32)
#endif

#define PELLORAN_J2534_CHECK_SIZE(type, lp64, ilp32) \
    PELLORAN_J2534_STATIC_ASSERT(sizeof(type) == PELLORAN_J2534_LAYOUT(lp64, ilp32), "size of " #type)
#define PELLORAN_J2534_CHECK_OFFSET(type, field, lp64, ilp32)                                 \
    PELLORAN_J2534_STATIC_ASSERT(offsetof(type, field) == PELLORAN_J2534_LAYOUT(lp64, ilp32), \
                                 "offset of " #type "." #field)

#ifdef __cplusplus
extern "C" {
#endif

/* One configuration parameter of GET_CONFIG / SET_CONFIG (and the device configuration IOCTLs). */
typedef struct SCONFIG {
    unsigned long Parameter;
    unsigned long Value;
} SCONFIG;

typedef struct SCONFIG_LIST {
    unsigned long NumOfParams;
    SCONFIG* ConfigPtr;
} SCONFIG_LIST;

typedef struct SBYTE_ARRAY {
    unsigned long NumOfBytes;
    unsigned char* BytePtr;
} SBYTE_ARRAY;

/* One entry of GET_DEVICE_INFO / GET_PROTOCOL_INFO. */
typedef struct SPARAM {
    unsigned long Parameter;
    unsigned long Value;
    unsigned long Supported;
} SPARAM;

typedef struct SPARAM_LIST {
    unsigned long NumOfParams;
    SPARAM* ParamPtr;
} SPARAM_LIST;

/* One device as PassThruGetNextDevice describes it. */
typedef struct SDEVICE {
    char DeviceName[80];
    unsigned long DeviceAvailable;
    unsigned long DeviceDLLFWStatus;
    unsigned long DeviceConnectMedia;
    unsigned long DeviceConnectSpeed;
    unsigned long DeviceSignalQuality;
    unsigned long DeviceSignalStrength;
} SDEVICE;

/* Connector and pins of a physical channel or a programming voltage; passed by value. */
typedef struct RESOURCE_STRUCT {
    unsigned long Connector;
    unsigned long NumOfResources;
    unsigned long* ResourceListPtr;
} RESOURCE_STRUCT;

/* The channels that PassThruSelect waits on. */
typedef struct SCHANNELSET {
    unsigned long ChannelCount;
    unsigned long ChannelThreshold;
    unsigned long* ChannelList;
} SCHANNELSET;

#ifdef __cplusplus
}
#endif

/* SDEVICE.DeviceAvailable */
#define DEVICE_STATE_UNKNOWN 0x00
#define DEVICE_AVAILABLE 0x01
#define DEVICE_IN_USE 0x02

/* SDEVICE.DeviceDLLFWStatus */
#define DEVICE_DLL_FW_UNKNOWN 0x00
#define DEVICE_DLL_FW_COMPATIBLE 0x01
#define DEVICE_DLL_OR_FW_NOT_COMPATIBLE 0x02
#define DEVICE_DLL_NOT_COMPATIBLE 0x03
#define DEVICE_FW_NOT_COMPATIBLE 0x04

/* SDEVICE.DeviceConnectMedia */
#define DEVICE_CONN_UNKNOWN 0x00
#define DEVICE_CONN_WIRELESS 0x01
#define DEVICE_CONN_WIRED 0x02

/* Predefined values of configuration parameters (same in both versions). */
#define BUS_NORMAL 0x00 /* NETWORK_LINE */
#define BUS_PLUS 0x01
#define BUS_MINUS 0x02
#define NO_PARITY 0x00 /* PARITY */
#define ODD_PARITY 0x01
#define EVEN_PARITY 0x02
#define DATA_BITS_8 0x00 /* DATA_BITS */
#define DATA_BITS_7 0x01
#define ISO_STD_INIT 0x00 /* FIVE_BAUD_MOD */
#define ISO_INV_KB2 0x01
#define ISO_INV_ADD 0x02
#define ISO_9141_STD 0x03

/* REPEAT_MSG_SETUP.Condition (J2534-2 repeat messages) */
#define REPEAT_MESSAGE_UNTIL_MATCH 0x00
#define REPEAT_MESSAGE_WHILE_MATCH 0x01

PELLORAN_J2534_CHECK_SIZE(SCONFIG, 16, 8);
PELLORAN_J2534_CHECK_OFFSET(SCONFIG, Parameter, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(SCONFIG, Value, 8, 4);

PELLORAN_J2534_CHECK_SIZE(SCONFIG_LIST, 16, 8);
PELLORAN_J2534_CHECK_OFFSET(SCONFIG_LIST, NumOfParams, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(SCONFIG_LIST, ConfigPtr, 8, 4);

PELLORAN_J2534_CHECK_SIZE(SBYTE_ARRAY, 16, 8);
PELLORAN_J2534_CHECK_OFFSET(SBYTE_ARRAY, NumOfBytes, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(SBYTE_ARRAY, BytePtr, 8, 4);

PELLORAN_J2534_CHECK_SIZE(SPARAM, 24, 12);
PELLORAN_J2534_CHECK_OFFSET(SPARAM, Parameter, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(SPARAM, Value, 8, 4);
PELLORAN_J2534_CHECK_OFFSET(SPARAM, Supported, 16, 8);

PELLORAN_J2534_CHECK_SIZE(SPARAM_LIST, 16, 8);
PELLORAN_J2534_CHECK_OFFSET(SPARAM_LIST, NumOfParams, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(SPARAM_LIST, ParamPtr, 8, 4);

PELLORAN_J2534_CHECK_SIZE(SDEVICE, 128, 104);
PELLORAN_J2534_CHECK_OFFSET(SDEVICE, DeviceName, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(SDEVICE, DeviceAvailable, 80, 80);
PELLORAN_J2534_CHECK_OFFSET(SDEVICE, DeviceDLLFWStatus, 88, 84);
PELLORAN_J2534_CHECK_OFFSET(SDEVICE, DeviceConnectMedia, 96, 88);
PELLORAN_J2534_CHECK_OFFSET(SDEVICE, DeviceConnectSpeed, 104, 92);
PELLORAN_J2534_CHECK_OFFSET(SDEVICE, DeviceSignalQuality, 112, 96);
PELLORAN_J2534_CHECK_OFFSET(SDEVICE, DeviceSignalStrength, 120, 100);

PELLORAN_J2534_CHECK_SIZE(RESOURCE_STRUCT, 24, 12);
PELLORAN_J2534_CHECK_OFFSET(RESOURCE_STRUCT, Connector, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(RESOURCE_STRUCT, NumOfResources, 8, 4);
PELLORAN_J2534_CHECK_OFFSET(RESOURCE_STRUCT, ResourceListPtr, 16, 8);

PELLORAN_J2534_CHECK_SIZE(SCHANNELSET, 24, 12);
PELLORAN_J2534_CHECK_OFFSET(SCHANNELSET, ChannelCount, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(SCHANNELSET, ChannelThreshold, 8, 4);
PELLORAN_J2534_CHECK_OFFSET(SCHANNELSET, ChannelList, 16, 8);

#endif /* PELLORAN_J2534_COMMON_H */
