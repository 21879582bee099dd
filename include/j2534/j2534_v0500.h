/*
 * SAE J2534-1 version 05.00 interface as libPelloran32_5.0.so exports it (the nineteen functions
 * and PassThruFirmwareUpdate), with the J2534-2 extensions and vendor ids the library serves.
 *
 * PASSTHRU_MSG and REPEAT_MSG_SETUP have another layout in 04.04 under the same names, so this
 * header and j2534_v0404.h never go into one translation unit.
 *
 * Plain C header: usable from C (C11 or GNU C) and C++.
 */
#ifndef PELLORAN_J2534_V0500_H
#define PELLORAN_J2534_V0500_H

#ifdef PELLORAN_J2534_V0404_H
#error "j2534_v0500.h and j2534_v0404.h define PASSTHRU_MSG differently: include only one"
#else /* only one version per translation unit */

#include <stdint.h>

#include "j2534_common.h"

/* ---- Records ---------------------------------------------------------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* The message data lives in a buffer that the caller owns; a received message longer than
 * DataBufferSize gives ERR_BUFFER_TOO_SMALL. The tags differ from the 04.04 records of the same
 * names, so C++ code that uses both versions in different translation units of one program does not
 * define one class twice. */
typedef struct PASSTHRU_MSG_V0500 {
    unsigned long ProtocolID;
    unsigned long MsgHandle;
    unsigned long RxStatus;
    unsigned long TxFlags;
    unsigned long Timestamp; /* microseconds */
    unsigned long DataLength;
    unsigned long ExtraDataIndex;
    unsigned char* DataBuffer;
    unsigned long DataBufferSize;
} PASSTHRU_MSG;

/* Input of START_REPEAT_MESSAGE: the message to repeat, then the mask and the pattern. */
typedef struct REPEAT_MSG_SETUP_V0500 {
    unsigned long TimeInterval; /* milliseconds */
    unsigned long Condition;    /* REPEAT_MESSAGE_UNTIL_MATCH or REPEAT_MESSAGE_WHILE_MATCH */
    PASSTHRU_MSG RepeatMsgData[3];
} REPEAT_MSG_SETUP;

/* Channel descriptor of PassThruLogicalConnect for ISO15765_LOGICAL. Each address is the 4-byte
 * big-endian CAN identifier plus one extended-address byte used with ISO15765_ADDR_TYPE. */
typedef struct ISO15765_CHANNEL_DESCRIPTOR {
    unsigned long LocalTxFlags;
    unsigned long RemoteTxFlags;
    unsigned char LocalAddress[5];
    unsigned char RemoteAddress[5];
} ISO15765_CHANNEL_DESCRIPTOR;

/* Channel descriptor of PassThruLogicalConnect for IP4_LOGICAL on an ETHERNET channel. AddressType 0
 * takes the three addresses given here; 1 to 3 leave them to the network (TimeoutMs, 0 for the
 * default, bounds the wait for them). Addresses in network order. */
typedef struct IP4_CHANNEL_DESCRIPTOR {
    unsigned long AddressType;
    unsigned long TimeoutMs;
    unsigned char IP4HostAddress[4];
    unsigned char IP4SubnetMask[4];
    unsigned char IP4DefaultGateway[4];
} IP4_CHANNEL_DESCRIPTOR;

/* Channel descriptor of PassThruLogicalConnect for TCP_CLIENT_LOGICAL on an IP4_LOGICAL channel. */
typedef struct TCP_CLIENT_CHANNEL_DESCRIPTOR {
    unsigned long LocalPort;
    unsigned long RemotePort;
    unsigned char RemoteAddress[4];
} TCP_CLIENT_CHANNEL_DESCRIPTOR;

/* Channel descriptor of PassThruLogicalConnect for UDP_LOGICAL on an IP4_LOGICAL channel. The
 * datagrams carry the remote address (4 bytes) and port (2 bytes) in front of their data. */
typedef struct UDP_CHANNEL_DESCRIPTOR {
    unsigned long LocalPort;
} UDP_CHANNEL_DESCRIPTOR;

/* Output of IP4_GET_ADDRESS_INFO (byte layout). */
typedef struct IP4_ADDRESS_INFO {
    unsigned char IP4HostAddress[4];
    unsigned char IP4SubnetMask[4];
    unsigned char IP4DefaultGateway[4];
    unsigned char AddressType;
} IP4_ADDRESS_INFO;

/* Output of GET_NDIS_ADAPTER_INFO (byte layout): the PC's adapter on the vehicle network. */
typedef struct NDIS_ADAPTER_INFO {
    char AdapterName[128];
    char AdapterDescription[64];
    uint32_t Found; /* 1 when an adapter was found */
    uint8_t HardwareAddress[8];
    uint8_t Reserved1[14];
    uint8_t IP4Address[4];
    uint8_t Reserved2[2];
    uint32_t Activation; /* 1 activation line on, 2 off */
} NDIS_ADAPTER_INFO;

#ifdef __cplusplus
}
#endif

PELLORAN_J2534_CHECK_SIZE(PASSTHRU_MSG, 72, 36);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, ProtocolID, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, MsgHandle, 8, 4);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, RxStatus, 16, 8);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, TxFlags, 24, 12);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, Timestamp, 32, 16);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, DataLength, 40, 20);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, ExtraDataIndex, 48, 24);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, DataBuffer, 56, 28);
PELLORAN_J2534_CHECK_OFFSET(PASSTHRU_MSG, DataBufferSize, 64, 32);

PELLORAN_J2534_CHECK_SIZE(REPEAT_MSG_SETUP, 232, 116);
PELLORAN_J2534_CHECK_OFFSET(REPEAT_MSG_SETUP, TimeInterval, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(REPEAT_MSG_SETUP, Condition, 8, 4);
PELLORAN_J2534_CHECK_OFFSET(REPEAT_MSG_SETUP, RepeatMsgData, 16, 8);

PELLORAN_J2534_CHECK_SIZE(ISO15765_CHANNEL_DESCRIPTOR, 32, 20);
PELLORAN_J2534_CHECK_OFFSET(ISO15765_CHANNEL_DESCRIPTOR, LocalTxFlags, 0, 0);
PELLORAN_J2534_CHECK_OFFSET(ISO15765_CHANNEL_DESCRIPTOR, RemoteTxFlags, 8, 4);
PELLORAN_J2534_CHECK_OFFSET(ISO15765_CHANNEL_DESCRIPTOR, LocalAddress, 16, 8);
PELLORAN_J2534_CHECK_OFFSET(ISO15765_CHANNEL_DESCRIPTOR, RemoteAddress, 21, 13);

PELLORAN_J2534_CHECK_SIZE(IP4_CHANNEL_DESCRIPTOR, 32, 20);
PELLORAN_J2534_CHECK_OFFSET(IP4_CHANNEL_DESCRIPTOR, TimeoutMs, 8, 4);
PELLORAN_J2534_CHECK_OFFSET(IP4_CHANNEL_DESCRIPTOR, IP4HostAddress, 16, 8);
PELLORAN_J2534_CHECK_OFFSET(IP4_CHANNEL_DESCRIPTOR, IP4SubnetMask, 20, 12);
PELLORAN_J2534_CHECK_OFFSET(IP4_CHANNEL_DESCRIPTOR, IP4DefaultGateway, 24, 16);
PELLORAN_J2534_CHECK_SIZE(TCP_CLIENT_CHANNEL_DESCRIPTOR, 24, 12);
PELLORAN_J2534_CHECK_OFFSET(TCP_CLIENT_CHANNEL_DESCRIPTOR, RemotePort, 8, 4);
PELLORAN_J2534_CHECK_OFFSET(TCP_CLIENT_CHANNEL_DESCRIPTOR, RemoteAddress, 16, 8);
PELLORAN_J2534_CHECK_SIZE(UDP_CHANNEL_DESCRIPTOR, 8, 4);
PELLORAN_J2534_CHECK_SIZE(IP4_ADDRESS_INFO, 13, 13);
PELLORAN_J2534_CHECK_OFFSET(IP4_ADDRESS_INFO, AddressType, 12, 12);
PELLORAN_J2534_CHECK_SIZE(NDIS_ADAPTER_INFO, 228, 228);
PELLORAN_J2534_CHECK_OFFSET(NDIS_ADAPTER_INFO, AdapterDescription, 128, 128);
PELLORAN_J2534_CHECK_OFFSET(NDIS_ADAPTER_INFO, Found, 192, 192);
PELLORAN_J2534_CHECK_OFFSET(NDIS_ADAPTER_INFO, HardwareAddress, 196, 196);
PELLORAN_J2534_CHECK_OFFSET(NDIS_ADAPTER_INFO, IP4Address, 218, 218);
PELLORAN_J2534_CHECK_OFFSET(NDIS_ADAPTER_INFO, Activation, 224, 224);

/* ---- ProtocolID ------------------------------------------------------------------------------- */

#define J1850VPW 0x01
#define J1850PWM 0x02
#define ISO9141 0x03
#define ISO14230 0x04
#define CAN 0x05
#define J2610 0x07 /* every SCI configuration; 0x08..0x0A are reserved */
#define ISO15765_LOGICAL 0x200

/* 04.04 id, reserved in 05.00; the library still connects it (as a carrier of ISO 15765 on CAN). */
#define ISO15765 0x06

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
#define ETHERNET_NDIS ETHERNET_PS
#define TP1_6_PS 0x8014
#define ETHERNET 0x8015

/* J2534-2 logical channels */
#define J1939_LOGICAL 0x8200
#define TP2_0_LOGICAL 0x8201
#define IP4_LOGICAL 0x8203
#define IP6_LOGICAL 0x8204
#define UDP_LOGICAL 0x8205
#define TCP_CLIENT_LOGICAL 0x8206

#define ANALOG_IN 0xC000

/* Vendor protocols of the library: CAN FD with the vehicle maker's own flag bits */
#define FD_ISO15765_PS_GM 0x1000C
#define FD_CAN_PS_GM 0x1000D

/* ---- Status codes (return values of every PassThru function) ---------------------------------- */

#define STATUS_NOERROR 0x00
#define ERR_NOT_SUPPORTED 0x01
#define ERR_INVALID_CHANNEL_ID 0x02
#define ERR_PROTOCOL_ID_NOT_SUPPORTED 0x03
#define ERR_NULL_PARAMETER 0x04
#define ERR_IOCTL_VALUE_NOT_SUPPORTED 0x05
#define ERR_FLAG_NOT_SUPPORTED 0x06
#define ERR_FAILED 0x07
#define ERR_DEVICE_NOT_CONNECTED 0x08
#define ERR_TIMEOUT 0x09
#define ERR_INVALID_MSG 0x0A
#define ERR_TIME_INTERVAL_NOT_SUPPORTED 0x0B
#define ERR_EXCEEDED_LIMIT 0x0C
#define ERR_INVALID_MSG_ID 0x0D
#define ERR_DEVICE_IN_USE 0x0E
#define ERR_IOCTL_ID_NOT_SUPPORTED 0x0F
#define ERR_BUFFER_EMPTY 0x10
#define ERR_BUFFER_FULL 0x11
#define ERR_BUFFER_OVERFLOW 0x12
#define ERR_PIN_NOT_SUPPORTED 0x13
#define ERR_RESOURCE_CONFLICT 0x14
#define ERR_MSG_PROTOCOL_ID 0x15
#define ERR_INVALID_FILTER_ID 0x16
#define ERR_MSG_NOT_ALLOWED 0x17
#define ERR_NOT_UNIQUE 0x18
#define ERR_BAUDRATE_NOT_SUPPORTED 0x19
#define ERR_INVALID_DEVICE_ID 0x1A
#define ERR_DEVICE_NOT_OPEN 0x1B
#define ERR_NULL_REQUIRED 0x1C
#define ERR_FILTER_TYPE_NOT_SUPPORTED 0x1D
#define ERR_IOCTL_PARAM_ID_NOT_SUPPORTED 0x1E
#define ERR_VOLTAGE_IN_USE 0x1F
#define ERR_PIN_IN_USE 0x20
#define ERR_INIT_FAILED 0x21
#define ERR_OPEN_FAILED 0x22
#define ERR_BUFFER_TOO_SMALL 0x23
#define ERR_LOG_CHAN_NOT_ALLOWED 0x24
#define ERR_SELECT_TYPE_NOT_SUPPORTED 0x25
#define ERR_CONCURRENT_API_CALL 0x26
#define ERR_INVALID_CHANNEL_DESCRIPTOR 0x27

/* ---- PassThruConnect / PassThruLogicalConnect Flags ------------------------------------------- */

#define FULL_DUPLEX 0x00000001
#define CAN_29BIT_ID 0x00000100 /* also a TxFlags and RxStatus bit */
#define CHECKSUM_DISABLED 0x00000200
#define CAN_ID_BOTH 0x00000800
#define K_LINE_ONLY 0x00001000

/* ---- RxStatus --------------------------------------------------------------------------------- */

#define TX_MSG_TYPE 0x00000001 /* echo of a transmitted message */
#define START_OF_MESSAGE 0x00000002
#define RX_BREAK 0x00000004
#define TX_INDICATION_SUCCESS 0x00000008
#define ISO15765_PADDING_ERROR 0x00000010
#define ERROR_INDICATION 0x00000020
#define RX_ERROR ERROR_INDICATION
#define BUFFER_OVERFLOW 0x00000040
#define ISO15765_ADDR_TYPE 0x00000080 /* also a TxFlags bit */
/* CAN_29BIT_ID 0x00000100, above */
#define TX_FAILED 0x00000200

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
#define WAIT_P3_MIN_ONLY 0x00000200
#define SW_CAN_HV_TX 0x00000400 /* J2534-2 */
#define SCI_MODE 0x00400000
#define SCI_TX_VOLTAGE 0x00800000

/* ---- PassThruStartMsgFilter FilterType (flow control belongs to the channel descriptor) ------- */

#define PASS_FILTER 0x01
#define BLOCK_FILTER 0x02

/* ---- Resources, programming voltage, select --------------------------------------------------- */

#define J1962_CONNECTOR 0x01 /* RESOURCE_STRUCT.Connector */

/* Voltage is in millivolts (5000..20000) or one of these: */
#define SHORT_TO_GROUND 0xFFFFFFFE
#define PIN_OFF 0xFFFFFFFF

#define READABLE_TYPE 0x01 /* PassThruSelect SelectType */

/* ---- IoctlID ---------------------------------------------------------------------------------- */

#define GET_CONFIG 0x01       /* SCONFIG_LIST* in */
#define SET_CONFIG 0x02       /* SCONFIG_LIST* in */
#define READ_PIN_VOLTAGE 0x03 /* RESOURCE_STRUCT* in, unsigned long* out (mV); DeviceID */
#define FIVE_BAUD_INIT 0x04   /* SBYTE_ARRAY* in and out */
#define FAST_INIT 0x05        /* PASSTHRU_MSG* in and out */
#define CLEAR_TX_QUEUE 0x07
#define CLEAR_RX_QUEUE 0x08
#define CLEAR_PERIODIC_MSGS 0x09
#define CLEAR_MSG_FILTERS 0x0A
#define CLEAR_FUNCT_MSG_LOOKUP_TABLE 0x0B
#define ADD_TO_FUNCT_MSG_LOOKUP_TABLE 0x0C      /* SBYTE_ARRAY* in */
#define DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE 0x0D /* SBYTE_ARRAY* in */
#define READ_PROG_VOLTAGE 0x0E                  /* unsigned long* out (mV); DeviceID */
#define BUS_ON 0x0F

/* 04.04 names of the same ids, as the library's IOCTL name table calls them */
#define CLEAR_TX_BUFFER CLEAR_TX_QUEUE
#define CLEAR_RX_BUFFER CLEAR_RX_QUEUE

/* J2534-2 */
#define SW_CAN_HS 0x8000
#define SW_CAN_NS 0x8001
#define SET_POLL_RESPONSE 0x8002
#define BECOME_MASTER 0x8003
#define START_REPEAT_MESSAGE 0x8004 /* REPEAT_MSG_SETUP* in, unsigned long* out */
#define QUERY_REPEAT_MESSAGE 0x8005
#define STOP_REPEAT_MESSAGE 0x8006
#define GET_DEVICE_CONFIG 0x8007 /* SCONFIG_LIST*; DeviceID */
#define SET_DEVICE_CONFIG 0x8008 /* SCONFIG_LIST*; DeviceID */
#define PROTECT_J1939_ADDR 0x8009
#define REQUEST_CONNECTION 0x800A  /* TP2.0 */
#define TEARDOWN_CONNECTION 0x800B /* TP2.0 */
#define GET_DEVICE_INFO 0x800C     /* SPARAM_LIST* out; DeviceID */
#define GET_PROTOCOL_INFO 0x800D   /* SPARAM_LIST* out; DeviceID */
#define GET_NDIS_ADAPTER_INFO 0x800F
#define GET_RESOURCE_INFO 0x8010 /* DeviceID */
#define NS_AUTO_CHANGE_MSG 0x8011
#define HS_AUTO_CHANGE_MSG 0x8012
#define NON_BLOCKING_FIVE_BAUD_INIT 0x8013
#define NON_BLOCKING_FAST_INIT 0x8014
#define GET_ANALOG_CHANNEL_INFO 0x8015
#define SET_MAC_ADDRESS 0x8020
#define GET_MAC_ADDRESS 0x8021
#define ETH_ACTIVATION_PULLUP 0x8022 /* unsigned long* in (ohms); DeviceID */
#define GET_SOCKET_STATE 0x8023
#define GET_DATALENGTH_IN_FIRST_PTMSG 0x8024
#define IP4_GET_ADDRESS_INFO 0x8025
#define IP6_GET_ADDRESS_INFO 0x8026
#define GET_DEVICE_NAME 0x8027

/* Vendor IOCTLs of the library (DeviceID) */
#define GET_VCI_SERIAL_NO 0x30000 /* char* out: the box serial number */
#define GET_VCI_TYPE 0x30001      /* char* out: the box model */

/* ---- Configuration parameter ids (SCONFIG.Parameter) ------------------------------------------ */

#define DATA_RATE 0x01
#define NODE_ADDRESS 0x04
#define NETWORK_LINE 0x05
#define P1_MIN 0x06 /* P1..P4 in ms */
#define P1_MAX 0x07
#define P2_MIN 0x08
#define P2_MAX 0x09
#define P3_MIN 0x0A
#define P3_MAX 0x0B
#define P4_MIN 0x0C
#define P4_MAX 0x0D
#define W1_MAX 0x0E
#define W2_MAX 0x0F
#define W3_MAX 0x10
#define W4_MIN 0x11
#define W5_MIN 0x12
#define TIDLE 0x13
#define TINIL 0x14
#define TWUP 0x15
#define PARITY 0x16
#define W0_MIN 0x19
#define T1_MAX 0x1A
#define T2_MIN 0x1B
#define T4_MAX 0x1C
#define T5_MIN 0x1D
#define ISO15765_BS 0x1E
#define ISO15765_STMIN 0x1F
#define DATA_BITS 0x20
#define FIVE_BAUD_MOD 0x21
#define BS_TX 0x22
#define STMIN_TX 0x23
#define T3_MAX 0x24
#define ISO15765_WAIT_LIMIT 0x25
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

/* ECHO_PHYSICAL_CHANNEL_TX values */
#define DISABLE_ECHO 0x00
#define ENABLE_ECHO 0x01

/* 04.04 ids and names that the library's channels still accept */
#define LOOPBACK 0x03
#define BIT_SAMPLE_POINT 0x17
#define SYNC_JUMP_WIDTH 0x18
#define T2_MAX T2_MIN
#define ISO15765_WFT_MAX ISO15765_WAIT_LIMIT

/* J2534-2 */
#define CAN_MIXED_FORMAT 0x8000
#define J1962_PINS 0x8001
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
#define ETH_LINK_SET_STATE 0x8061
#define ETH_LINK_STATUS 0x8062
#define ETH_DUPLEX_STATUS 0x8068
#define IP4_SOCKET_TOS 0x8069
#define IP4_SOCKET_TTL 0x806A
#define TCP_RX_DATALENGTH 0x806E
#define COLLISION_DELAY 0x8070
#define SW_CAN_SPEEDCHANGE 0x8071
#define HS_DATA_RATE 0x8072
#define NS_DATA_RATE 0x8073
#define ISO15765_TX_CF_SEQ_START_VALUE 0x8074
#define ISO15765_RX_CF_SEQ_START_VALUE 0x8075
#define ISO15765_VERBOSE_MODE 0x807A
#define MAX_MESSAGE_SIZE 0x807C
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

/* The nineteen 05.00 functions; every one returns a status code. */
typedef long(PTAPI* PTSCANFORDEVICES)(unsigned long* pDeviceCount);
typedef long(PTAPI* PTGETNEXTDEVICE)(SDEVICE* psDevice);
typedef long(PTAPI* PTOPEN)(const char* pName, unsigned long* pDeviceID);
typedef long(PTAPI* PTCLOSE)(unsigned long DeviceID);
/* ResourceStruct is passed by value. */
typedef long(PTAPI* PTCONNECT)(unsigned long DeviceID, unsigned long ProtocolID, unsigned long Flags,
                               unsigned long BaudRate, RESOURCE_STRUCT ResourceStruct,
                               unsigned long* pChannelID);
typedef long(PTAPI* PTDISCONNECT)(unsigned long ChannelID);
typedef long(PTAPI* PTLOGICALCONNECT)(unsigned long PhysicalChannelID, unsigned long ProtocolID,
                                      unsigned long Flags, void* pChannelDescriptor,
                                      unsigned long* pChannelID);
typedef long(PTAPI* PTLOGICALDISCONNECT)(unsigned long ChannelID);
typedef long(PTAPI* PTSELECT)(SCHANNELSET* ChannelSetPtr, unsigned long SelectType, unsigned long Timeout);
typedef long(PTAPI* PTREADMSGS)(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs,
                                unsigned long Timeout);
typedef long(PTAPI* PTQUEUEMSGS)(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pNumMsgs);
typedef long(PTAPI* PTSTARTPERIODICMSG)(unsigned long ChannelID, PASSTHRU_MSG* pMsg, unsigned long* pMsgID,
                                        unsigned long TimeInterval);
typedef long(PTAPI* PTSTOPPERIODICMSG)(unsigned long ChannelID, unsigned long MsgID);
typedef long(PTAPI* PTSTARTMSGFILTER)(unsigned long ChannelID, unsigned long FilterType,
                                      PASSTHRU_MSG* pMaskMsg, PASSTHRU_MSG* pPatternMsg,
                                      unsigned long* pFilterID);
typedef long(PTAPI* PTSTOPMSGFILTER)(unsigned long ChannelID, unsigned long FilterID);
/* ResourceStruct is passed by value. */
typedef long(PTAPI* PTSETPROGRAMMINGVOLTAGE)(unsigned long DeviceID, RESOURCE_STRUCT ResourceStruct,
                                             unsigned long Voltage);
/* The three buffers hold 80 characters each. */
typedef long(PTAPI* PTREADVERSION)(unsigned long DeviceID, char* pFirmwareVersion, char* pDllVersion,
                                   char* pApiVersion);
/* The buffer holds 80 characters. */
typedef long(PTAPI* PTGETLASTERROR)(char* pErrorDescription);
/* ControlTarget is a DeviceID for the device-level IOCTLs, else a ChannelID. */
typedef long(PTAPI* PTIOCTL)(unsigned long ControlTarget, unsigned long IoctlID, void* pInput, void* pOutput);

/* Vendor export of the library: flashes the image that fits the box; 0 on success. */
typedef int(PTAPI* PTFIRMWAREUPDATE)(const char* pFirstImagePath, const char* pSecondImagePath);

#ifdef __cplusplus
}
#endif

#endif /* only one version per translation unit */

#endif /* PELLORAN_J2534_V0500_H */
