// Opening and closing the box: the probe, the diagnosis-mode query, the full
// and the short open sequence, and the close.
#include "Vantrel/OpenClose.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Src/J2534/DeviceIo.h"
#include "Src/J2534/ProtocolModule.h"
#include "Src/J2534/SyncQueue.h"
#include "Src/J2534/TransformProtocol.h"
#include "Src/update/LocalInfoServer.h"
#include "Vantrel/BlueToothDeviceIo.h"
#include "Vantrel/DeviceTable.h"
#include "Vantrel/ExportLog.h"
#include "Src/Library/LibraryState.h"
#include "Src/Library/LogPrint.h"
#include "Vantrel/Vantrel.h"
#include "common/CommUtils.h"
#include "common/FrameCodec.h"
#include "common/OverlappedSerialPort.h"
#include "common/UsbFinder.h"
#include "include/j2534/j2534_v0404.h"

namespace pelloran32 {
namespace {

using std::chrono::milliseconds;

constexpr uint16_t kSystemPort = 22400;
constexpr uint16_t kDataPort = 22488;
constexpr const char* kFirmwareV2312 = "V23.12";

// The maker's serial-number prefixes. Configuration data: only the family-4
// prefix (and the longer prefix that extends it) changes what the open does.
struct SerialPrefix {
    const char* prefix;
    int family;
};
// Longer prefixes first: a serial that begins with the seven-character
// prefix is family 5, not family 4.
constexpr SerialPrefix kAlphanumericPrefixes[] = {
    {"9ML1E4X", 5}, {"9ML1A", 0}, {"9ML1B", 1}, {"9ML1C", 2}, {"9ML1D", 3}, {"9ML1E", 4},
};
constexpr const char* kNumericPrefixes[] = {"91120", "91121",   "91150",  "98860",
                                            "98861", "9886201", "9886202"};

// The diagnosis-mode query to the box's system side: command 2C,
// sub-command 2F, sequence 5, no data.
constexpr auto kDiagnosisQuery = common::RequestFrame(common::kFrameTargetSystemSide, 5, 0x2C, 0x2F);
// Boot status and mode change, for the serial variant of the query.
constexpr auto kBootStatusFrame = common::RequestFrame(common::kFrameTargetMainUnit, 0, 0x21, 0x14);
constexpr auto kModeChangeFrame = common::RequestFrame(common::kFrameTargetMainUnit, 1, 0x21, 0x16);

void Pause(int ms) {
    std::this_thread::sleep_for(milliseconds(ms));
}

std::string HexText(const uint8_t* bytes, std::size_t n) {
    return BytesToHexText(bytes, n);
}

// Judges the reply to the diagnosis-mode query; true when accepted.
bool JudgeDiagnosisReply(const uint8_t* reply, int n, int socketForLog) {
    if (n > 15 && reply[9] == 1) {
        static const uint8_t zeros[6] = {};
        if (std::memcmp(reply + 10, zeros, 6) == 0) {
            RemoteDiagnosis.store(false);
            LOG_PRINT("Current local diagnosis");
        } else if (std::memcmp(reply + 10, "remote", 6) == 0) {
            RemoteDiagnosis.store(true);
            LOG_PRINT("Currently remote diagnosis");
        }
        return true;
    }
    if (n > 15 && reply[9] == 0) {
        LOG_PRINT("not support j2534");
        return false;
    }
    if (n > 9 && reply[9] == 8) {
        RemoteDiagnosis.store(false);
        LOG_PRINT("Return value error: 0x08, Current local diagnosis");
        return true;
    }
    if (socketForLog >= 0)
        LOG_PRINT(" ret : %d, socketfd : %d", n, socketForLog);
    return false;
}

// Connects a TCP socket to ip:port, waiting at most 1 s; blocking again
// afterwards. -1 on failure (closed).
int ConnectProbeSocket(const std::string& ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 || addr.sin_addr.s_addr == INADDR_BROADCAST) {
        LOG_PRINT("Socket connect faild:\t%d\r\n", EINVAL);
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        LOG_PRINT("invalid socket !\n");
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        LOG_PRINT("Connect A7 success\n");
    } else if (errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, 1000);
        if (ready < 0) {
            LOG_PRINT("Socket connect faild:\t%d\r\n", errno);
            ::close(fd);
            return -1;
        }
        if (ready == 0) {
            LOG_PRINT("Socket connect faild,Timeout!");
            ::close(fd);
            return -1;
        }
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            LOG_PRINT("Connect error\n");
            ::close(fd);
            return -1;
        }
        LOG_PRINT("Connect no error\n");
        LOG_PRINT("Connect A7 success\n");
    } else {
        LOG_PRINT("Socket connect faild:\t%d\r\n", errno);
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        LOG_PRINT("ioctlsocket errno:\t%d", errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int32_t SerialDiagnosisModeQuery(DeviceIo* device) {
    device->Close();
    Pause(50);
    const std::string port = PortName.Get();
    common::OverlappedSerialPort serial;
    if (!serial.Open(port, 115200, 8, 0, 0)) {
        LOG_PRINT("open SerialPort error");
        return ERR_INVALID_DEVICE_ID;
    }
    LOG_PRINT("Open SerialPort success");
    serial.SetTimeouts(50, 5, 1000, 10, 200);

    uint8_t reply[255];
    uint32_t written = 0, count = 0;
    serial.Write(kBootStatusFrame.data(), kBootStatusFrame.size(), &written, 1000);
    serial.Purge(common::kPurgeRxClear);
    serial.Read(reply, sizeof reply, &count, 5000);
    if (count > 10 && reply[9] == 1) {
        serial.Write(kModeChangeFrame.data(), kModeChangeFrame.size(), &written, 1000);
        serial.Purge(common::kPurgeRxClear);
        serial.Read(reply, sizeof reply, &count, 2000);
        serial.Close();
        Pause(5000);
    }
    if (!serial.IsOpen() && !serial.Open(port, 115200, 8, 0, 0)) {
        LOG_PRINT("open SerialPort error");
        return ERR_INVALID_DEVICE_ID;
    }
    if (!serial.Write(kDiagnosisQuery.data(), kDiagnosisQuery.size(), &written, 1000)) {
        LOG_PRINT("Read DiagnosisMod Status send failed, error=%d\n", errno);
        serial.Close();
        return ERR_DEVICE_NOT_CONNECTED;
    }
    bool accepted = false;
    if (serial.IsOpen()) {
        serial.Purge(common::kPurgeRxClear);
        count = 0;
        serial.Read(reply, sizeof reply, &count, 2000);
        LOG_PRINT("recv msg : %s", HexText(reply, count).c_str());
        accepted = JudgeDiagnosisReply(reply, static_cast<int>(count), -1);
    }
    serial.Close();
    device->Open();
    return accepted ? STATUS_NOERROR : ERR_INVALID_DEVICE_ID;
}

// Step 4 of the open: the box steps fail with the device no longer
// connected.
int32_t NotConnected() {
    LOG_PRINT("%s", kNotConnectedLine);
    LibraryOpen.store(false);
    return ERR_DEVICE_NOT_CONNECTED;
}

// Up to three tries of a box step, `pauseMs` after a failed try (or after
// every try). 0, 8 when the device lost its connection, else the last status
// with the step's status line.
template <typename Step>
int32_t Retry(DeviceIo* device, const char* name, int pauseMs, bool pauseAlways, Step step) {
    int32_t status = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        status = step();
        if (status == 0 && !pauseAlways)
            return 0;
        if (status != 0 && !device->IsConnected())
            return NotConnected();
        Pause(pauseMs);
        if (status == 0)
            return 0;
    }
    LOG_PRINT("%s(): ------------------------------Status   %08x   --------------------------------", name,
              status);
    LibraryOpen.store(false);
    return status;
}

int32_t ReadBoxInfoForMode(uint8_t bootStatus, DeviceIo* device) {
    std::string version;
    int32_t status = 0;
    const char* name = nullptr;
    TransformProtocol* protocol = device->Protocol();
    if (bootStatus == 0) {
        name = "BootStatusReadFirmwareInfo";
        status = protocol->BootStatusReadFirmwareInfo(version);
    } else if (bootStatus == 2) {
        name = "ReadJ2534StatusSNInfo";
        uint8_t family = 0;
        status = protocol->ReadJ2534StatusSNInfo(family, version);
    }
    if (status != 0) {
        if (!device->IsConnected())
            return NotConnected();
        LOG_PRINT("%s(): ------------------------------Status   %08x   --------------------------------",
                  name, status);
        LibraryOpen.store(false);
        return status;
    }
    // A plain character comparison, as the box's version texts are compared
    // everywhere ("V3.01" counts as newer than "V23.12").
    if (!version.empty() && !(version < kFirmwareV2312)) {
        device->m_FirmwareFlag = 1;
        FirmwareAtLeastV2312.store(true);
    }
    return 0;
}

void LogBeginAndAssignId(void* pName, unsigned long* pDeviceID, DeviceIo* device) {
    LOG_PRINT("----- PassThruOpen() ----- %s  *pName: %x --pDeviceID: %08x ", kApiBeginMarker,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(pName)), static_cast<unsigned>(*pDeviceID));
    if (*pDeviceID > 0xFFFF) {
        LOG_PRINT("pDeviceID > J2534_DEVICE_ID_MAX,Need to transfer, *pDeviceID=%08x",
                  static_cast<unsigned>(*pDeviceID & 0xFFFF));
    }
    const int32_t id = NewDeviceID();
    *pDeviceID = static_cast<unsigned long>(id);
    device->SetDeviceID(id);
}

void LogOpenEnd(unsigned long deviceId) {
    LOG_PRINT("----- PassThruOpen() ----- <<<<<<<<<<<<<<<<<api_end<<<<<<<<<<<<<<<<  pDeviceID: %08x\r\n",
              static_cast<unsigned>(deviceId));
}

int32_t ShortOpen(void* pName, unsigned long* pDeviceID, DeviceIo* device) {
    LogBeginAndAssignId(pName, pDeviceID, device);
    LogOpenEnd(*pDeviceID);
    return STATUS_NOERROR;
}

// What a session set up library-wide ends with it, however it ended (a
// close, also one that finds its device gone), so that the next session
// starts as a first one: its channels' records, and the firmware version
// read from its box.
void ForgetSession() {
    ForgetSessionChannels();
    FirmwareVersionCache.Clear();
}

int32_t FullOpen(void* pName, unsigned long* pDeviceID, DeviceIo* device) {
    TransformProtocol* protocol = device->Protocol();
    LOG_PRINT("----- PassThruOpen() ----- %s  *pName: %x --pDeviceID: %08x ", kApiBeginMarker,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(pName)), static_cast<unsigned>(*pDeviceID));
    DiagnosisModeQuery(BoxAddress.load(), BoxAddressEx.load(), device);
    if (*pDeviceID > 0xFFFF) {
        LOG_PRINT("pDeviceID > J2534_DEVICE_ID_MAX,Need to transfer, *pDeviceID=%08x",
                  static_cast<unsigned>(*pDeviceID & 0xFFFF));
    }
    const int32_t id = NewDeviceID();
    *pDeviceID = static_cast<unsigned long>(id);
    device->SetDeviceID(id);

    uint8_t bootStatus = 0;
    int32_t status =
        Retry(device, "ReadBootStatus", 500, false, [&] { return protocol->ReadBootStatus(bootStatus); });
    if (status != 0)
        return status;

    device->m_FirmwareFlag = 0;
    status = ReadBoxInfoForMode(bootStatus, device);
    if (status != 0)
        return status;

    if (device->m_FirmwareFlag != 0 && bootStatus == 2) {
        status = Retry(device, "SelfResetM7", 500, false, [&] { return protocol->SelfResetM7(); });
        if (status != 0)
            return status;
    } else {
        if (bootStatus != 0) {
            status = Retry(device, "ResetBoxM7", 1500, true, [&] { return protocol->ResetBoxM7(); });
            if (status != 0)
                return status;
        }
        uint8_t boxFamily = 0;
        std::string serialText;
        status = protocol->ReadSNInfo(serialText);
        if (status != 0)
            status = protocol->ReadIdentitySNInfo(boxFamily);
        if (status != 0) {
            if (!device->IsConnected())
                return NotConnected();
            LOG_PRINT(
                "ReadSNInfo(): ------------------------------Status   %08x   "
                "--------------------------------",
                status);
            LibraryOpen.store(false);
            return status;
        }
        status = Retry(device, "OperationM7Command", 500, false,
                       [&] { return protocol->OperationM7Command(0, boxFamily, device->m_FirmwareFlag); });
        if (status != 0)
            return status;
    }

    ResponderSocket.store(-1);
    StartLocalInfoServer("127.0.0.1", 22401);
    LogOpenEnd(*pDeviceID);
    return STATUS_NOERROR;
}

}  // namespace

int SerialFamily(const std::string& serial) {
    if (serial.size() != 12)
        return 6;
    bool hasLetter = false;
    for (char c : serial)
        hasLetter = hasLetter || std::isalpha(static_cast<unsigned char>(c));
    if (hasLetter) {
        for (const auto& p : kAlphanumericPrefixes) {
            if (serial.rfind(p.prefix, 0) == 0)
                return p.family;
        }
        return 6;
    }
    for (const char* prefix : kNumericPrefixes) {
        if (serial.rfind(prefix, 0) == 0)
            return 1;
    }
    return 0;
}

std::string ProbeBoxSerialNumber() {
    GetGlobalParaFromRegister();
    std::unique_ptr<common::CCommUtils> probe;
    const uint32_t address = BoxAddress.load();
    switch (TransportCode.load()) {
        case kTransportSerial:
            probe = std::make_unique<common::CSerialUtils>(PortName.Get().c_str());
            break;
        case kTransportBluetooth:
            probe = std::make_unique<common::CBluToothSocketUtils>(address, BoxAddressEx.load(), true);
            break;
        case kTransportTcp:
        case kTransportTcpQuiet: {
            const std::string ip = Ipv4Text(address);
            probe = std::make_unique<common::CTcpSocketUtils>(
                ip.c_str(), address == common::kUsbBoxAddress ? kSystemPort : kDataPort);
            if (!probe->IsOpen())
                probe = std::make_unique<common::CTcpSocketUtils>(ip.c_str(), kSystemPort);
            break;
        }
        default:
            return std::string();  // USB: no probe
    }
    return common::QuerySerialInfo(*probe);
}

int32_t DiagnosisModeQuery(uint32_t address, uint32_t addressEx, DeviceIo* device) {
    int fd = -1;
    int32_t status = STATUS_NOERROR;
    switch (TransportCode.load()) {
        case kTransportSerial:
            return SerialDiagnosisModeQuery(device);
        case kTransportBluetooth:
            device->Close();
            LOG_PRINT("create blue socket addrEx : %x, addr : %x", addressEx, address);
            fd = ConnectRfcommSocket(address, addressEx, true);
            if (fd < 0)
                status = ERR_DEVICE_NOT_CONNECTED;
            break;
        case kTransportTcp:
        case kTransportTcpQuiet:
            LOG_PRINT("create tcp socket");
            fd = ConnectProbeSocket(Ipv4Text(address), kSystemPort);
            if (fd < 0)
                status = ERR_DEVICE_NOT_CONNECTED;
            break;
        default:
            break;  // USB: no socket
    }
    if (fd < 0) {
        LOG_PRINT("create socket error");
        return status;
    }
    LOG_PRINT("create socket success : %x", fd);
    if (::send(fd, kDiagnosisQuery.data(), kDiagnosisQuery.size(), MSG_NOSIGNAL) < 0) {
        LOG_PRINT("Read DiagnosisMod Status send failed, error=%d\n", errno);
        ::close(fd);
        return ERR_DEVICE_NOT_CONNECTED;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 5000);
    if (ready <= 0) {
        if (ready < 0) {
            LOG_PRINT("select failed, error=%d\n", errno);
        } else {
            LOG_PRINT("recv timed out\n");
        }
        ::close(fd);
        return ERR_INVALID_DEVICE_ID;
    }
    uint8_t reply[255];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    const int count = n > 0 ? static_cast<int>(n) : 0;
    LOG_PRINT("recv msg : %s", HexText(reply, count).c_str());
    const bool accepted = JudgeDiagnosisReply(reply, n > 0 ? count : static_cast<int>(n), fd);
    ::close(fd);
    if (!accepted)
        return ERR_INVALID_DEVICE_ID;
    if (TransportCode.load() == kTransportBluetooth)
        device->Open();
    return STATUS_NOERROR;
}

int32_t OpenBox(void* pName, unsigned long* pDeviceID) {
    if (pDeviceID == nullptr) {
        LOG_PRINT("----- PassThruOpen() pDeviceID null");
        return ERR_NULL_PARAMETER;
    }
    if (LibraryOpen.load()) {
        LOG_PRINT("Device is currently open");
        return ERR_DEVICE_IN_USE;
    }
    GlobalStop.store(false);
    const std::string serial = ProbeBoxSerialNumber();
    if (TransportCode.load() == kTransportSerial)
        Pause(50);

    DeviceRef device = GetDeviceIoByDeviceID(static_cast<int32_t>(*pDeviceID));
    if (device == nullptr) {
        if (DeviceCount() == 0)
            ScanForDevices(10);
        device = FirstUnopenedDevice();
    }
    if (device == nullptr || !device->Open()) {
        LOG_PRINT("Dev == NULL || Dev not Open()");
        return ERR_DEVICE_NOT_CONNECTED;
    }
    LibraryOpen.store(true);
    int32_t status = STATUS_NOERROR;
    if (serial.empty() || SerialFamily(serial) != 4) {
        status = FullOpen(pName, pDeviceID, device.get());
    } else {
        status = ReadBoxInfoForMode(2, device.get());
        if (status == STATUS_NOERROR)
            status = ShortOpen(pName, pDeviceID, device.get());
    }
    if (status != STATUS_NOERROR) {
        // A failed open gives its DeviceID back: its device object is
        // unopened again, so that the next open takes it whatever
        // *pDeviceID holds, and gets the DeviceID a first open gets.
        device->SetDeviceID(-1);
        ResetDeviceIdCounter();
    }
    return status;
}

int32_t DisconnectAllProtocol(DeviceIo* device) {
    LOG_PRINT("---DisconnectAllProtocol---");
    if (device == nullptr) {
        LOG_PRINT("[error]Dev == NULL");
        return ERR_INVALID_DEVICE_ID;
    }
    // The walk takes the map's lock only to list the channels: every
    // disconnect waits for the box.
    std::vector<std::pair<uint8_t, uint8_t>> connected;  // (module code, channel)
    {
        std::lock_guard<std::mutex> lock(ChannelMapMutex());
        for (const auto& [channel, module] : ChannelMap()) {
            if (module != nullptr && module->Connected != 0) {
                LOG_PRINT("DisconnectAllProtocol SubCmdBuf[i] is 0x%08x ConnetActiveStaus is  0x%08x ",
                          module->SubCmd, module->Connected.load());
                connected.emplace_back(module->SubCmd, channel);
            }
        }
    }
    for (const auto& [moduleCode, channel] : connected) {
        device->Protocol()->DisconnectBySubCmd(moduleCode, channel);
        if (!device->IsConnected())
            return ERR_DEVICE_NOT_CONNECTED;
    }
    return STATUS_NOERROR;
}

int32_t CloseBox(unsigned long deviceId) {
    const bool open = LibraryOpen.load();
    DeviceRef device;
    if (open) {
        LOG_PRINT("----- PassThruClose() -----  %s  DeviceID=%d", kApiBeginMarker,
                  static_cast<int>(deviceId));
        device = GetDeviceIoByDeviceID(static_cast<int32_t>(deviceId));
        // A DeviceID that names no device object is not the open device's:
        // its session goes on untouched, to be ended by its own close.
        if (device == nullptr && HasOpenedDevice())
            return ERR_INVALID_DEVICE_ID;
    }
    FirmwareAtLeastV2312.store(false);
    GlobalStop.store(true);
    SyncQueue::WakeAllWaiters();
    TransformProtocol::WakeTransmitWaiters();
    BoxModelText.Clear();
    if (!open) {
        LOG_PRINT("%s", kNotOpenLine);
        return ERR_DEVICE_NOT_OPEN;
    }
    LibraryOpen.store(false);
    StopLocalInfoServer();
    if (device == nullptr) {
        // A scan deleted the open device object: nothing is left to
        // disconnect, but the session ends here all the same.
        ResetDeviceIdCounter();
        ForgetSession();
        return ERR_INVALID_DEVICE_ID;
    }
    // The disconnects are box exchanges: they run with the stop request
    // lifted, as the close's own requests must reach the box.
    GlobalStop.store(false);
    const int32_t status = DisconnectAllProtocol(device.get());
    GlobalStop.store(true);
    SyncQueue::WakeAllWaiters();
    TransformProtocol::WakeTransmitWaiters();

    const bool connected = device->IsConnected();
    device->Close();
    ClearDeviceCache();
    ResetDeviceIdCounter();
    // The session ends here whatever the box answered: a new one on the same
    // box, or on a box that came back, must find every pin, slot, connection
    // and table of its channels free. A disconnect the box left unanswered
    // (a lost or silent box) gave back nothing, and the channel records went
    // with the device object, so nothing names these channels any more.
    ForgetSession();
    if (status != 0) {
        if (!connected) {
            LOG_PRINT("%s", kNotConnectedLine);
            return ERR_DEVICE_NOT_CONNECTED;
        }
        LOG_PRINT(
            "DisconnectAllProtocol(): ------------------------------Status   %08x   "
            "--------------------------------",
            status);
        return status;
    }
    LOG_PRINT("----- PassThruClose() ----- %s", kApiEndMarker);
    return STATUS_NOERROR;
}

}  // namespace pelloran32
