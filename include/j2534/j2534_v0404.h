/*
 * SAE J2534-1 version 04.04 interface as libPelloran32.so exports it, with the J2534-2 extensions,
 * the 05.00-style functions the library also exports (device scan, logical channels, select,
 * queueing) and the vendor ids and exports of the library.
 *
 * PASSTHRU_MSG and REPEAT_MSG_SETUP have another layout in 05.00 under the same names, so this
 * header and j2534_v0500.h never go into one translation unit.
 *
 * Plain C header: usable from C (C11 or GNU C) and C++.
 */
#ifndef PELLORAN_J2534_V0404_H
#define PELLORAN_J2534_V0404_H

#ifdef PELLORAN_J2534_V0500_H
#error "j2534_v0404.h and j2534_v0500.h define PASSTHRU_MSG differently: include only one"
#else /* only one version per translation unit */

#include <stdint.h>

#include "j2534_common.h"

/* ---- Records ---------------------------------------------------------------------------------- */

/* Room for the largest message of any 04.04 protocol. */
#define PASSTHRU_MSG_DATA_SIZE 4128

#ifdef __cplusplus
extern "C" {
#endif

/* The tags differ from the 05.00 records of the same names, so C++ code that uses both versions in
 * different translation units of one program does not define one class twice. */
typedef struct PASSTHRU_MSG_V0404 {
    unsigned long ProtocolID;
    unsigned long RxStatus;
    unsigned long TxFlags;
    unsigned long Timestamp; /* microseconds */
    unsigned long DataSize;
    unsigned long ExtraDataIndex;
    unsigned char Data[PASSTHRU_MSG_DATA_SIZE];
} PASSTHRU_MSG;

/* Input of START_REPEAT_MESSAGE: the message to repeat, then the mask and the pattern. */
typedef struct REPEAT_MSG_SETUP_V0404 {
    unsigned long TimeInterval; /* milliseconds */
    unsigned long Condition;    /* REPEAT_MESSAGE_UNTIL_MATCH or REPEAT_MESSAGE_WHILE_MATCH */
    PASSTHRU_MSG RepeatMsgData[3];
} REPEAT_MSG_SETUP;

#ifdef __cplusplus
}
#endif

PELLORAN_J2534_CHECK_SIZE(PASSTHRU_MSG, 4176, 4152);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, ProtocolID, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, RxStatus, 8, 4);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, TxFlags, 16, 8);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, Timestamp, 24, 12);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, DataSize, 32, 16);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, ExtraDataIndex, 40, 20);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, Data, 48, 24);

PELLORAN_J2534_CHECK_SIZE(REPEAT_MSG_SETUP, 12544, 12464);
PELLORAN_J2534_CHECK_OFFSET(REPEAT_MSG_SETUP, TimeInterval, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(REPEAT_MSG_SETUP, Condition, 8, 4);
PELLORAN_J2534_CHECK_OFFSET(REPEAT_MSG_SETUP, RepeatMsgData, 16, 8);

#ifdef __cplusplus
extern "C" {
#endif

/* Output of GET_NDIS_ADAPTER_INFO: the PC's network adapter that carries the TCP connection to the
 * box, and the box's DoIP state. A vendor record laid out by byte offsets, so its fields have fixed
 * widths (the same layout on every data model). The library writes only the named fields. */
typedef struct NDIS_ADAPTER_INFO {
    char AdapterName[128];      /* NUL-terminated */
    char Description[64];       /* NUL-terminated */
    uint32_t Found;             /* 1 when an adapter carries the connection, else 0 */
    uint8_t HardwareAddress[6]; /* zero-filled when shorter */
    uint8_t Reserved1[16];
    uint8_t Ipv4Address[4]; /* first octet first */
    uint8_t Reserved2[2];
    uint32_t DoipState; /* 1 DoIP off, 2 DoIP on */
} NDIS_ADAPTER_INFO;

#ifdef __cplusplus
}
#endif

PELLORAN_J2534_CHECK_SIZE(NDIS_ADAPTER_INFO, 228, 228);
PELLORAN_J2534_CHECK_OFFSET(NDIS_ADAPTER_INFO, AdapterName, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(NDIS_ADAPTER_INFO, Description, 128, 128);
PELLORAN_J2534_CHECK_OFFSET(NDIS_ADAPTER_INFO, Found, 192, 192);
PELLORAN_J2534_CHECK_OFFSET(NDIS_ADAPTER_INFO, HardwareAddress, 196, 196);
PELLORAN_J2534_CHECK_OFFSET(NDIS_ADAPTER_INFO, Ipv4Address, 218, 218);
PELLORAN_J2534_CHECK_OFFSET(NDIS_ADAPTER_INFO, DoipState, 224, 224);

/* ---- ProtocolID ------------------------------------------------------------------------------- */

#define J1850VPW 0x01
#define J1850PWM 0x02
#define ISO9141 0x03
#define ISO14230 0x04
#define CAN 0x05
#define ISO15765 0x06
#define SCI_A_ENGINE 0x07
#define SCI_A_TRANS 0x08
#define SCI_B_ENGINE 0x09
#define SCI_B_TRANS 0x0A

/* 05.00 logical ISO 15765 channel; the library counts it among its ISO 15765 channels. */
#define ISO15765_LOGICAL 0x200

/* J2534-2 pin-selectable protocols */
#define J1850VPW_PS 0x8000
#define J1850PWM_PS 0x8001
#define ISO9141_PS 0x8002
#define ISO14230_PS 0x8003
#define CAN_PS 0x8004
#define ISO15765_PS 0x8005
#define J2610_PS 0x8006
#define SW_ISO15765_PS 0x8007
#define SW_CAN_PS 0x8008
#define GM_UART_PS 0x8009
#define UART_ECHO_BYTE_PS 0x800A
#define HONDA_DIAGH_PS 0x800B
#define J1939_PS 0x800C
#define J1708_PS 0x800D
#define TP2_0_PS 0x800E
#define FT_CAN_PS 0x800F
#define FT_ISO15765_PS 0x8010
#define FD_CAN_PS 0x8011
#define FD_ISO15765_PS 0x8012
#define ETHERNET_PS 0x8013
#define TP1_6_PS 0x8014

/* J2534-2 analog inputs: channel n is ANALOG_IN_1 + (n - 1) */
#define ANALOG_IN_1 0xC000
#define ANALOG_IN_32 0xC01F

/* Vendor protocols of the library: CAN FD with the vehicle maker's own flag bits */
#define FD_ISO15765_PS_GM 0x1000C
#define FD_CAN_PS_GM 0x1000D

/* ---- Status codes (return values of every PassThru function) ---------------------------------- */

#define STATUS_NOERROR 0x00
#define ERR_NOT_SUPPORTED 0x01
#define ERR_INVALID_CHANNEL_ID 0x02
#define ERR_INVALID_PROTOCOL_ID 0x03
#define ERR_NULL_PARAMETER 0x04
#define ERR_INVALID_IOCTL_VALUE 0x05
#define ERR_INVALID_FLAGS 0x06
#define ERR_FAILED 0x07
#define ERR_DEVICE_NOT_CONNECTED 0x08
#define ERR_TIMEOUT 0x09
#define ERR_INVALID_MSG 0x0A
#define ERR_INVALID_TIME_INTERVAL 0x0B
#define ERR_EXCEEDED_LIMIT 0x0C
#define ERR_INVALID_MSG_ID 0x0D
#define ERR_DEVICE_IN_USE 0x0E
#define ERR_INVALID_IOCTL_ID 0x0F
#define ERR_BUFFER_EMPTY 0x10
#define ERR_BUFFER_FULL 0x11
#define ERR_BUFFER_OVERFLOW 0x12
#define ERR_PIN_INVALID 0x13
#define ERR_CHANNEL_IN_USE 0x14
#define ERR_MSG_PROTOCOL_ID 0x15
#define ERR_INVALID_FILTER_ID 0x16
#define ERR_NO_FLOW_CONTROL 0x17
#define ERR_NOT_UNIQUE 0x18
#define ERR_INVALID_BAUDRATE 0x19
#define ERR_INVALID_DEVICE_ID 0x1A

/* 05.00 code that the library also returns while no device is open. */
#define ERR_DEVICE_NOT_OPEN 0x1B

/* J2534-2 */
#define ERR_INVALID_IOCTL_PARAM_ID 0x1E
#define ERR_VOLTAGE_IN_USE 0x1F
#define ERR_PIN_IN_USE 0x20
#define ERR_ADDRESS_NOT_CLAIMED 0x10000       /* J1939 */
#define ERR_NO_CONNECTION_ESTABLISHED 0x10001 /* TP2.0 */
#define ERR_RESOURCE_IN_USE 0x10002
#define ERR_LINK_DOWN ERR_RESOURCE_IN_USE
#define ERR_INCORRECT_STATE 0x10003

/* ---- PassThruConnect Flags -------------------------------------------------------------------- */

#define CAN_29BIT_ID 0x00000100 /* also a TxFlags and RxStatus bit */
#define ISO9141_NO_CHECKSUM 0x00000200
#define CAN_ID_BOTH 0x00000800
#define ISO9141_K_LINE_ONLY 0x00001000

/* ---- RxStatus --------------------------------------------------------------------------------- */

#define TX_MSG_TYPE 0x00000001 /* echo of a transmitted message */
#define START_OF_MESSAGE 0x00000002
#define ISO15765_FIRST_FRAME START_OF_MESSAGE
#define RX_BREAK 0x00000004
#define TX_INDICATION 0x00000008
#define TX_DONE TX_INDICATION
#define ISO15765_PADDING_ERROR 0x00000010
#define ISO15765_ADDR_TYPE 0x00000080 /* also a TxFlags bit */
#define ISO15765_EXT_ADDR ISO15765_ADDR_TYPE
/* CAN_29BIT_ID 0x00000100, above */

/* J2534-2 indications; the same bits mean different things on different protocols */
#define SW_CAN_HV_RX 0x00010000
#define SW_CAN_HS_RX 0x00020000
#define SW_CAN_NS_RX 0x00040000
#define J1939_ADDRESS_CLAIMED 0x00010000
#define J1939_ADDRESS_LOST 0x00020000
#define CONNECTION_ESTABLISHED 0x00010000 /* TP2.0 */
#define CONNECTION_LOST 0x00020000        /* TP2.0 */
#define LINK_UP 0x00010000
#define LINK_DOWN 0x00020000

/* J2534-2 CAN FD bits, in RxStatus and TxFlags */
#define FD_CAN_BRS 0x00080000
#define FD_CAN_FORMAT 0x00100000
#define FD_CAN_ESI 0x00200000 /* RxStatus only */

/* ---- TxFlags ---------------------------------------------------------------------------------- */

#define ISO15765_FRAME_PAD 0x00000040
/* ISO15765_ADDR_TYPE 0x00000080, above */
/* CAN_29BIT_ID 0x00000100, above */
#define CAN_EXTENDED_ID CAN_29BIT_ID
#define WAIT_P3_MIN_ONLY 0x00000200
#define SW_CAN_HV_TX 0x00000400        /* J2534-2 */
#define TP2_0_BROADCAST_MSG 0x00010000 /* J2534-2 */
#define SCI_MODE 0x00400000
#define SCI_TX_VOLTAGE 0x00800000

/* ---- PassThruStartMsgFilter FilterType -------------------------------------------------------- */

#define PASS_FILTER 0x01
#define BLOCK_FILTER 0x02
#define FLOW_CONTROL_FILTER 0x03

/* ---- PassThruSetProgrammingVoltage ------------------------------------------------------------ */

/* Voltage is in millivolts (5000..20000) or one of these: */
#define SHORT_TO_GROUND 0xFFFFFFFE
#define VOLTAGE_OFF 0xFFFFFFFF

/* ---- 05.00-style values used with the extra exports ------------------------------------------- */

#define J1962_CONNECTOR 0x01 /* RESOURCE_STRUCT.Connector */
#define READABLE_TYPE 0x01   /* PassThruSelect SelectType */

/* ---- IoctlID ---------------------------------------------------------------------------------- */

#define GET_CONFIG 0x01     /* SCONFIG_LIST* in */
#define SET_CONFIG 0x02     /* SCONFIG_LIST* in */
#define READ_VBATT 0x03     /* unsigned long* out, millivolts; DeviceID */
#define FIVE_BAUD_INIT 0x04 /* SBYTE_ARRAY* in and out */
#define FAST_INIT 0x05      /* PASSTHRU_MSG* in and out */
#define CLEAR_TX_BUFFER 0x07
#define CLEAR_RX_BUFFER 0x08
#define CLEAR_PERIODIC_MSGS 0x09
#define CLEAR_MSG_FILTERS 0x0A
#define CLEAR_FUNCT_MSG_LOOKUP_TABLE 0x0B
#define ADD_TO_FUNCT_MSG_LOOKUP_TABLE 0x0C      /* SBYTE_ARRAY* in */
#define DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE 0x0D /* SBYTE_ARRAY* in */
#define READ_PROG_VOLTAGE 0x0E                  /* unsigned long* out, millivolts; DeviceID */
#define BUS_ON 0x0F                             /* 05.00 id, also served by the library */

/* J2534-2 */
#define SW_CAN_HS 0x8000
#define SW_CAN_NS 0x8001
#define SET_POLL_RESPONSE 0x8002    /* SBYTE_ARRAY* in */
#define BECOME_MASTER 0x8003        /* unsigned char* in */
#define START_REPEAT_MESSAGE 0x8004 /* REPEAT_MSG_SETUP* in, unsigned long* out */
#define QUERY_REPEAT_MESSAGE 0x8005
#define STOP_REPEAT_MESSAGE 0x8006
#define GET_DEVICE_CONFIG 0x8007 /* SCONFIG_LIST*; DeviceID */
#define SET_DEVICE_CONFIG 0x8008 /* SCONFIG_LIST*; DeviceID */
#define PROTECT_J1939_ADDR 0x8009
#define REQUEST_CONNECTION 0x800A  /* TP2.0 */
#define TEARDOWN_CONNECTION 0x800B /* TP2.0 */
#define GET_DEVICE_INFO 0x800C     /* SPARAM_LIST* out; DeviceID */
#define GET_PROTOCOL_INFO 0x800D   /* SPARAM_LIST* out */
#define READ_PIN_VOLTAGE 0x800E
#define GET_NDIS_ADAPTER_INFO 0x800F /* NDIS_ADAPTER_INFO* out: the adapter of the box connection */

/* Vendor IOCTLs of the library (DeviceID) */
#define GET_VCI_SERIAL_NO 0x30000    /* char[80] out: the box serial number */
#define GET_VCI_TYPE 0x30001         /* char[80] out: the box model */

/* ---- Configuration parameter ids (SCONFIG.Parameter) ------------------------------------------ */

#define DATA_RATE 0x01
#define LOOPBACK 0x03
#define LOOP_BACK LOOPBACK
#define NODE_ADDRESS 0x04
#define NETWORK_LINE 0x05
#define P1_MIN 0x06 /* P1..P4 in 0.5 ms steps */
#define P1_MAX 0x07
#define P2_MIN 0x08
#define P2_MAX 0x09
#define P3_MIN 0x0A
#define P3_MAX 0x0B
#define P4_MIN 0x0C
#define P4_MAX 0x0D
#define W1 0x0E /* W0..W5, TIDLE, TINIL, TWUP in ms */
#define W2 0x0F
#define W3 0x10
#define W4 0x11
#define W5 0x12
#define TIDLE 0x13
#define TINIL 0x14
#define TINL TINIL
#define TWUP 0x15
#define PARITY 0x16
#define BIT_SAMPLE_POINT 0x17
#define SYNC_JUMP_WIDTH 0x18
#define SYNCH_JUMP_WIDTH SYNC_JUMP_WIDTH
#define W0 0x19
#define T1_MAX 0x1A
#define T2_MAX 0x1B
#define T4_MAX 0x1C
#define T5_MAX 0x1D
#define ISO15765_BS 0x1E
#define ISO15765_STMIN 0x1F
#define DATA_BITS 0x20
#define FIVE_BAUD_MOD 0x21
#define BS_TX 0x22
#define ISO15765_BS_TX BS_TX
#define STMIN_TX 0x23
#define ISO15765_STMIN_TX STMIN_TX
#define T3_MAX 0x24
#define ISO15765_WFT_MAX 0x25

/* 05.00 names of the same ids, as the library's configuration tables call them */
#define W1_MAX W1
#define W2_MAX W2
#define W3_MAX W3
#define W4_MIN W4
#define W5_MIN W5
#define W0_MIN W0
#define T2_MIN T2_MAX
#define T5_MIN T5_MAX
#define ISO15765_WAIT_LIMIT ISO15765_WFT_MAX

/* Ids of later revisions that the library also accepts */
#define W1_MIN 0x26
#define W2_MIN 0x27
#define W3_MIN 0x28
#define W4_MAX 0x29
#define N_BR_MIN 0x2A
#define ISO15765_PAD_VALUE 0x2B
#define N_AS_MAX 0x2C
#define N_AR_MAX 0x2D
#define N_BS_MAX 0x2E
#define N_CR_MAX 0x2F
#define N_CS_MIN 0x30
#define ECHO_PHYSICAL_CHANNEL_TX 0x31

/* Vendor parameters of the box */
#define FUNC_MSG_TABLE 0x50
#define K_L_LINE_INIT_ADDR 0x51

/* J2534-2 */
#define CAN_MIXED_FORMAT 0x8000 /* 0 off, 1 on, 2 all frames */
#define J1962_PINS 0x8001       /* 0xPPSS: primary and secondary pin */
#define SW_CAN_HS_DATA_RATE 0x8010
#define SW_CAN_SPEEDCHANGE_ENABLE 0x8011
#define SW_CAN_RES_SWITCH 0x8012
#define ACTIVE_CHANNELS 0x8020
#define SAMPLE_RATE 0x8021
#define SAMPLES_PER_READING 0x8022
#define READINGS_PER_MSG 0x8023
#define AVERAGING_METHOD 0x8024
#define SAMPLE_RESOLUTION 0x8025
#define INPUT_RANGE_LOW 0x8026
#define INPUT_RANGE_HIGH 0x8027
#define UEB_T0_MIN 0x8028
#define UEB_T1_MAX 0x8029
#define UEB_T2_MAX 0x802A
#define UEB_T3_MAX 0x802B
#define UEB_T4_MIN 0x802C
#define UEB_T5_MAX 0x802D
#define UEB_T6_MAX 0x802E
#define UEB_T7_MIN 0x802F
#define UEB_T7_MAX 0x8030
#define UEB_T9_MIN 0x8031
#define J1939_PINS 0x803D
#define J1708_PINS 0x803E
#define J1939_T1 0x803F
#define J1939_T2 0x8040
#define J1939_T3 0x8041
#define J1939_T4 0x8042
#define J1939_BRDCST_MIN_DELAY 0x8043
#define TP2_0_T_BR_INT 0x8044
#define TP2_0_T_E 0x8045
#define TP2_0_MNTC 0x8046
#define TP2_0_T_CTA 0x8047
#define TP2_0_MNCT 0x8048
#define TP2_0_MNTB 0x8049
#define TP2_0_MNT 0x804A
#define TP2_0_T_WAIT 0x804B
#define TP2_0_T1 0x804C
#define TP2_0_T3 0x804D
#define TP2_0_IDENTIFER 0x804E /* sic: the interface spells it so */
#define TP2_0_RXIDPASSIVE 0x804F
#define J1939_CTS_BLOCK_SIZE 0x8050
#define TP2_0_ACK_DELAY 0x805B
#define FD_CAN_DATA_PHASE_RATE 0x805C
#define FD_ISO15765_TX_DATA_LENGTH 0x805D
#define HS_CAN_TERMINATION 0x805E
#define FD_CAN_N_CR_MAX 0x805F
#define FD_ISO15765_N_CR_MAX FD_CAN_N_CR_MAX
#define FD_ISO15765_PAD_VALUE 0x8060
#define ISO15765_PAD_VALUE_2 FD_ISO15765_PAD_VALUE
#define NON_VOLATILE_STORE_1 0xC001 /* device configuration; store n is NON_VOLATILE_STORE_1 + (n - 1) */
#define NON_VOLATILE_STORE_10 0xC00A

/* Vendor parameters of the FD_*_PS_GM protocols */
#define FD_CAN_DATA_PHASE_RATE_GM 0x10010
#define FD_ISO15765_TX_DATA_LENGTH_GM 0x10011
#define HS_CAN_TERMINATION_GM 0x10012
#define CAN_FD_TYPE 0x10013
#define FD_ISO15765_N_CR_MAX_GM 0x10014

/* ---- Exported functions ----------------------------------------------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* The 04.04 interface; every function returns a status code. */
typedef long(PTAPI* PTOPEN)(void* pName, unsigned long* pDeviceID);
typedef long(PTAPI* PTCLOSE)(unsigned long DeviceID);
typedef long(PTAPI* PTCONNECT)(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                               unsigned long BaudRate, unsigned long* pChannelID);
typedef long(PTAPI* PTDISCONNECT)(unsigned long ChannelID);
typedef long(PTAPI* PTREADMSGS)(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                unsigned long Timeout);
typedef long(PTAPI* PTWRITEMSGS)(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                 unsigned long Timeout);
typedef long(PTAPI* PTSTARTPERIODICMSG)(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pMsgID,
                                        unsigned long TimeInterval);
typedef long(PTAPI* PTSTOPPERIODICMSG)(unsigned long ChannelID, unsigned long MsgID);
typedef long(PTAPI* PTSTARTMSGFILTER)(unsigned long ChannelID, unsigned long FilterType,
                                      PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                      PASSTHRU_MSG* pFlowControlMsg, unsigned long* pFilterID);
typedef long(PTAPI* PTSTOPMSGFILTER)(unsigned long ChannelID, unsigned long FilterID);
typedef long(PTAPI* PTSETPROGRAMMINGVOLTAGE)(unsigned long DeviceID, unsigned long PinNumber,
                                             unsigned long Voltage);
/* The three buffers hold 80 characters each. */
typedef long(PTAPI* PTREADVERSION)(unsigned long DeviceID, char* pFirmwareVersion, char* pDllVersion,
                                   char* pApiVersion);
/* The buffer holds 80 characters. */
typedef long(PTAPI* PTGETLASTERROR)(char* pErrorDescription);
/* ChannelID is a DeviceID for the device-level IOCTLs. */
typedef long(PTAPI* PTIOCTL)(unsigned long ChannelID, unsigned long IoctlID, void* pInput, void* pOutput);

/* 05.00-style functions that the 04.04 library exports as well. */
typedef long(PTAPI* PTSCANFORDEVICES)(unsigned long* pDeviceCount);
typedef long(PTAPI* PTGETNEXTDEVICE)(SDEVICE* psDevice);
typedef long(PTAPI* PTLOGICALCONNECT)(unsigned long PhysicalChannelID, unsigned long ProtocolID,
                                      unsigned long Flags, void* pChannelDescriptor,
                                      unsigned long* pChannelID);
typedef long(PTAPI* PTLOGICALDISCONNECT)(unsigned long ChannelID);
typedef long(PTAPI* PTSELECT)(SCHANNELSET* ChannelSetPtr, unsigned long SelectType, unsigned long Timeout);
typedef long(PTAPI* PTQUEUEMSGS)(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs);

/* Vendor exports of the library; each returns 0 on success. */
typedef int(PTAPI* PTFIRMWAREUPDATE)(const char* pFirstImagePath, const char* pSecondImagePath);
/* Length cells hold the buffer's capacity on entry and the bytes written on return; the texts are
 * not NUL-terminated. The two flags count only when 1. */
typedef int(PTAPI* PTREADINFO)(char* pOutput, unsigned short* pOutputLength, char* pError,
                               unsigned short* pErrorLength, unsigned char ReadSystemVersions,
                               unsigned char ReadAlphanumericSerial);
typedef int(PTAPI* PTUPDATEALPHANUMERIC)(const char* pSerial, const char* pAddress, int Port, char* pError,
                                         unsigned short* pErrorLength);

#ifdef __cplusplus
}
#endif

#endif /* only one version per translation unit */

#endif /* PELLORAN_J2534_V0404_H */
