#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "j2534/j2534_v0500.h"
#include "passthru0500/base/ByteBuffer.h"
#include "passthru0500/base/INioCallback.h"
#include "passthru0500/base/RequestCall.h"

namespace pelloran50 {

// One row of a protocol's information table (GET_PROTOCOL_INFO). A row with
// ValueValid 0 reports only whether the parameter is supported.
struct ProtocolInfoEntry {
    uint32_t ParameterId = 0;
    uint32_t Value = 0;
    uint32_t Supported = 0;
    uint32_t ValueValid = 0;
};

// The record GET_RESOURCE_INFO answers in place: the caller fills the query,
// the library writes Answer (1 available or supported, 0 not).
struct ResourceQuery {
    unsigned long ProtocolID;
    unsigned long Connector;
    unsigned long NumOfResources;
    unsigned long* ResourceListPtr;
    unsigned long Answer;
};

// The box-level commands of a device: sends a request through the owner's
// send queue and waits for the box's reply among the frames that belong to
// no channel. Also keeps what the device knows of the box's identity.
//
// Each call of a command takes a sequence byte of its own from the owner's
// numbering (RequestCall); its tries all go with it. A reply answers a call
// when it carries the request's command + 0x40, its sub-command and its
// sequence byte; a 61 1F (the box's confirmation, numbered by the box
// itself) answers the mode commands and the self reset whatever byte it
// carries, and nothing else. A reply is kept as the frame's bytes from its
// command byte to its checksum byte (reply byte 0 the command, byte 1 the
// sub-command, byte 2 on the data, the last byte the checksum). A frame that
// answers no waiting call is dropped as it arrives, with a log line: a late
// reply never answers a later request.
//
// Threads: the requests on the application's threads (and on the device's
// periodic thread for the box clock); OnFrame on the thread that routes the
// device's received frames. Several calls may wait at once; each takes only
// the replies that answer it. Statuses are J2534 05.00 codes.
class BoxCommandDataDeal : public INioCallback, private IReplyPost {
public:
    static constexpr uint32_t kDefaultReplyTimeoutMs = 1000;
    static constexpr uint32_t kRetryPauseMs = 500;
    static constexpr int kTries = 3;
    // The status of a box that refused the Ethernet activation line.
    static constexpr int32_t kEthActivationRefused = 0x10006;
    // `owner` (not owned) sends the requests and says, through its running
    // flag, whether waits may go on; null sends nothing.
    explicit BoxCommandDataDeal(INioCallback* owner);
    ~BoxCommandDataDeal() override;

    // ---- Exchange ----

    // A verified frame for no channel (the whole frame): a reply that
    // answers a waiting call joins that call's replies and wakes it; any
    // other frame is dropped with a log line.
    void OnFrame(const ByteBuffer& frame);
    // Frames that reached OnFrame and answered no waiting call.
    uint64_t DroppedReplies() const { return m_DroppedReplies.load(); }
    // One request: frames the payload (command, sub-command, data) to the
    // main unit with a sequence byte of its own, queues it and waits up to
    // the reply time-out for its reply, which replaces the payload. 0, or 9
    // when no reply came (or the owner stopped).
    int32_t Request(ByteBuffer& payload);
    // Wakes every wait and pause, so that they see the owner stopping.
    void WakeWaiters();

    uint32_t ReplyTimeoutMs() const { return m_ReplyTimeoutMs.load(); }
    void SetReplyTimeoutMs(uint32_t ms) { m_ReplyTimeoutMs.store(ms); }

    // ---- Commands ----

    // 21 14, 3 tries: *bootStatus (preset 1) = the box's mode; a reply
    // without data means mode 1. 34 when no reply came.
    int32_t ReadBoxMode(uint8_t* bootStatus);
    // 21 16 00, 3 tries: 0, or 9 when no reply came.
    int32_t RestartBox();
    // 25 05 01: 0 when the box confirms with 61 1F; 27 at once for any
    // other reply, or after 3 tries without one.
    int32_t SelfResetBox();
    // 21 1F (2C 1F for a system side other than 0), 3 tries: the box
    // answers and confirms the switch with a further 61 1F. 0 once
    // confirmed; 9 when a reply or the confirmation is missing, 1 when the
    // second reply is something else (the last attempt's status).
    int32_t SwitchBoxMode(int systemSide, uint8_t family);
    // 21 03 (form 0) or 21 33 (form 1), 3 tries. *family = 0 (newer), 1
    // (older, form 0) or 2 (partner brand, form 1); *serial = the serial the
    // reply carries (unchanged when it carries none). Stores the serial and
    // the registered device name. 0 once answered, 7 when never.
    int32_t DetectBoxType(uint8_t* family, std::string* serial, int form);
    // The "Name" of this product's J2534 registration of `version` ("05.00"
    // or "04.04") into *out; false (out unchanged) when there is none.
    bool ReadRegisteredName(const std::string& version, const std::string& valueName, std::string* out);

    void SetSerialNumber(const std::string& serial);
    std::string GetSerialNumber() const;
    void SetRegisteredName(const std::string& name);
    std::string GetRegisteredName() const;

    // 40 04 01 pin: *millivolts (0 when the box gave none); the request's
    // status.
    int32_t ReadPinVoltage(uint8_t pin, uint32_t* millivolts);
    // 40 02 pin: the programming voltage of a pin, as ReadPinVoltage.
    int32_t ReadProgVoltage(uint8_t pin, uint32_t* millivolts);
    // READ_PIN_VOLTAGE (3) and READ_PROG_VOLTAGE (14) on the J1962 connector
    // with one pin: *output = millivolts. 4 for a null argument, 19 for
    // another connector, resource count or a null list.
    int32_t IoctlReadVoltage(uint32_t ioctlId, const RESOURCE_STRUCT* input, unsigned long* output);
    // 40 03: the pin's programming voltage (or 0xFFFFFFFE short to ground,
    // 0xFFFFFFFF off). 19 when the box refuses.
    int32_t SetProgVoltage(uint32_t pin, uint32_t millivolts);
    // 40 0B 03 00 ohms: the Ethernet activation pull-up. 9 when the box
    // refuses.
    int32_t SetActivationPullup(uint32_t ohms);
    // 40 0B mode state: switches the Ethernet activation line (mode 0 or 1,
    // with a resistor chosen from the battery voltage: 1000 ohms above 18 V,
    // else 510) or reads its state
    // into *state (mode 2). 9 when the battery cannot be read, 0x10006 when
    // the box refuses, 4 for a null state.
    uint32_t SetEthActivation(uint8_t* state, uint8_t mode) override;
    // 40 08: the box clock; 0 when it cannot be read.
    uint32_t ReadBoxTimestamp() override;
    // 40 01: apiVersion = "05.00", dllVersion = the installed 04.04
    // library's version (with "V" in front for the VRMX4 model), firmware =
    // the box's identity text from reply byte 10 up to the checksum (at most
    // 79 characters and a zero; unchanged on failure). Buffers of 80 characters. The
    // request's status; 4 for a null buffer.
    int32_t ReadFirmwareVersion(char* firmware, char* dllVersion, char* apiVersion);

    // ---- Firmware update (FirmwareUpdate.cpp) ----
    // Each sends its request up to 3 times, pausing 500 ms after a try
    // without a reply (1000 ms for the header), and answers the status of
    // the last try.

    // 25 05: 0 for any answer, 9 when none came.
    int32_t ResetBox();
    // 25 02 02: the 5 token bytes (reply bytes 2 to 6) into token. 9 when no
    // reply came or the reply is too short to carry a token and its
    // checksum.
    int32_t ReadSafetyToken(uint8_t token[5]);
    // 25 03 and the token: 0 when the box answers 02 00, 9 otherwise.
    int32_t SendSafetyToken(const uint8_t token[5]);
    // 24 02, name length with its zero (16 bits), name, zero, image size (32
    // bits). The reply time-out is 2500 ms for these tries.
    int32_t WriteFileHeader(const std::string& name, uint32_t imageSize);
    // 24 03, offset (32 bits), length (16 bits), the bytes.
    int32_t WriteFileChunk(uint32_t offset, const uint8_t* bytes, uint16_t length);
    // 24 04 and the 32 characters of the digest text.
    int32_t WriteFileDigest(const std::string& digestText);
    // 21 05: *version = the version text of the box's device information
    // (ParseDeviceInfoVersion); empty for a reply without entries.
    int32_t ReadDeviceInfo(std::string* version);

    // ---- Device-level information IOCTLs (no box traffic) ----
    // Each takes (DeviceID, input, output) as the IOCTL dispatch hands them
    // on; the DeviceID is not examined.

    // GET_VCI_SERIAL_NO: the serial number into the caller's 80-character
    // buffer (at most 79 characters and a zero). 4 for a null output.
    int32_t IoctlGetVciSerialNo(uint32_t deviceId, void* input, void* output);
    // GET_VCI_TYPE: the registered device name, as the serial number.
    int32_t IoctlGetVciType(uint32_t deviceId, void* input, void* output);
    // GET_DEVICE_CONFIG: logs each requested Parameter of the SCONFIG_LIST
    // input; writes nothing. 4 for a null list.
    int32_t IoctlGetDeviceConfig(uint32_t deviceId, void* input, void* output);
    // GET_DEVICE_INFO: each SPARAM of the SPARAM_LIST output gets its
    // Supported flag and, for a supported parameter, its Value (serial-number
    // fields read as hex, 0 when the serial has no such hex digits). 4 for a
    // null list.
    int32_t IoctlGetDeviceInfo(uint32_t deviceId, void* input, void* output);
    // One parameter of GET_DEVICE_INFO: may change param->Value; 1 when
    // supported, else 0.
    uint32_t GetDeviceInfoValue(SPARAM* param);
    // GET_RESOURCE_INFO: input = the query kind (0 to 3), output = a
    // ResourceQuery answered in place. 5 for a null input or another kind, 4
    // for a null output; kind 0 answers 36 for the UDP and TCP logical
    // ProtocolIDs and 1 for NDIS Ethernet.
    int32_t IoctlGetResourceInfo(uint32_t deviceId, void* input, void* output);
    // GET_PROTOCOL_INFO: input = the ProtocolID, output = an SPARAM_LIST
    // filled from that protocol's table (parameters 26 and 27 always
    // supported, 27 with Value 1; a parameter without a row keeps its
    // fields). 4 for a null input or output.
    int32_t IoctlGetProtocolInfo(uint32_t deviceId, void* input, void* output);

private:
    // A call of the command `command` `subCommand`, whose tries share one
    // sequence byte.
    RequestCall Call(uint8_t command, uint8_t subCommand);
    // One try of the call: 0 with the reply in `payload`, else 9.
    int32_t Try(RequestCall& call, ByteBuffer& payload);

    // IReplyPost: the calls that wait, under m_ReplyLock.
    void Register(PendingReply& wait) override;
    size_t Unregister(PendingReply& wait) override;
    bool TakeReply(PendingReply& wait, ByteBuffer& out,
                   std::chrono::steady_clock::time_point deadline) override;

    // Waits until `deadline` or until the owner stops.
    void Pause(uint32_t ms);
    bool OwnerRunning() const;

    INioCallback* const m_Owner;
    std::atomic<uint32_t> m_ReplyTimeoutMs{kDefaultReplyTimeoutMs};

    mutable std::mutex m_ReplyLock;  // guards m_Waits and their replies
    std::condition_variable m_ReplyCond;
    PendingReplies m_Waits;
    std::atomic<uint64_t> m_DroppedReplies{0};

    mutable std::mutex m_IdentityLock;  // guards the two texts
    std::string m_SerialNumber;
    std::string m_RegisteredName;
};

}  // namespace pelloran50
