/*
 * Finds the RFCOMM channel of a device's serial-port service by SDP and opens a stream socket to
 * it. Both connections start non-blocking, are bounded by WaitForConnect and are then switched
 * back to blocking mode. Failures travel as errno values in the error argument beside a result of
 * -1. The SDP session is closed before the stream socket is created, because its owner dies when
 * the search returns. The process-wide choice of connector sits behind a mutex.
 */
#include "platform/RfcommConnector.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

namespace platform {

namespace {

constexpr uint64_t kAddressMask = 0xFFFFFFFFFFFFull;

bdaddr_t ToBdaddr(uint64_t address) {
    bdaddr_t result{};
    const auto bytes = BluetoothAddressBytes(address);
    for (size_t i = 0; i < bytes.size(); ++i) {
        result.b[i] = bytes[i];
    }
    return result;
}

// Waits until a non-blocking connect on `fd` has finished; 0 when it succeeded, else an errno value.
int WaitForConnect(int fd, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a poll restarted after a signal waits only for the time that
    // remains.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond left counts as expired, and a time-out of zero fails
        // without polling.
        if (left.count() <= 0) {
            return ETIMEDOUT;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (ready == 0) {
            return ETIMEDOUT;
        }
        // The socket turns writable when the connect ends either way, so only SO_ERROR tells
        // success (0) from failure.
        int pending = 0;
        socklen_t size = sizeof(pending);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
            return errno;
        }
        return pending;
    }
}

bool SetBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void SetIoTimeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    // For example, 1500 ms becomes 1 s and 500000 us; tv_usec has to stay below one million. A
    // zero timeval would mean waiting without limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Owns what one SDP search allocates.
struct SdpSearch {
    sdp_session_t* session = nullptr;
    sdp_list_t* searchList = nullptr;
    sdp_list_t* attributeList = nullptr;
    sdp_list_t* records = nullptr;

    // The records go before the list nodes that point to them. The search and attribute nodes
    // point to local variables of the search, so only the nodes are freed. Closing the session
    // also closes its socket, which is why the search itself never does.
    ~SdpSearch() {
        for (sdp_list_t* item = records; item != nullptr; item = item->next) {
            sdp_record_free(static_cast<sdp_record_t*>(item->data));
        }
        sdp_list_free(records, nullptr);
        sdp_list_free(attributeList, nullptr);
        sdp_list_free(searchList, nullptr);
        if (session != nullptr) {
            sdp_close(session);
        }
    }
};

// The RFCOMM channel in the protocol descriptor list of one service record, or -1.
int RfcommChannelOf(const sdp_record_t* record) {
    sdp_list_t* protocols = nullptr;
    if (sdp_get_access_protos(record, &protocols) != 0) {
        return -1;
    }
    const int channel = sdp_get_proto_port(protocols, RFCOMM_UUID);
    // The result is a list of lists: the inner nodes are freed here, while the data they point to
    // still belongs to the record.
    for (sdp_list_t* item = protocols; item != nullptr; item = item->next) {
        sdp_list_free(static_cast<sdp_list_t*>(item->data), nullptr);
    }
    sdp_list_free(protocols, nullptr);
    return channel;
}

std::mutex g_ConnectorMutex;
std::shared_ptr<RfcommConnector> g_TestConnector;  // guarded by g_ConnectorMutex

}  // namespace

// Bits 48 to 63 are dropped. For 0x001122334455, i = 1 shifts by 8 and gives 0x44.
std::array<uint8_t, 6> BluetoothAddressBytes(uint64_t address) {
    std::array<uint8_t, 6> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>((address >> (8 * i)) & 0xFF);
    }
    return bytes;
}

std::string BluetoothAddressText(uint64_t address) {
    const auto b = BluetoothAddressBytes(address);
    // Six pairs of digits, five colons and the terminating zero make 18.
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", b[5], b[4], b[3], b[2], b[1], b[0]);
    return text;
}

int BluezRfcommConnector::FindSerialPortChannel(uint64_t address, int& error) {
    // Testing only the 48 address bits also refuses a number such as 0x0001000000000000, which
    // would otherwise become the all-zero address.
    if ((address & kAddressMask) == 0) {
        error = EINVAL;
        return -1;
    }
    const bdaddr_t target = ToBdaddr(address);
    const bdaddr_t any{};

    SdpSearch search;
    // Non-blocking so that an absent device cannot hold the caller for the stack's own page time-out.
    errno = 0;
    search.session = sdp_connect(&any, &target, SDP_RETRY_IF_BUSY | SDP_NON_BLOCKING);
    if (search.session == nullptr) {
        // The errno value was cleared before the call, so zero here means no reason was reported
        // and a general one is substituted.
        error = errno != 0 ? errno : EHOSTUNREACH;
        return -1;
    }
    const int sdpSocket = search.session->sock;
    const int connectError = WaitForConnect(sdpSocket, m_Timeouts.sdpConnect);
    if (connectError != 0) {
        error = connectError;
        return -1;
    }
    // The send and receive time-outs set next take effect only on a blocking socket.
    if (!SetBlocking(sdpSocket)) {
        error = errno;
        return -1;
    }
    SetIoTimeouts(sdpSocket, m_Timeouts.sdpReply);

    uuid_t serialPort;
    sdp_uuid16_create(&serialPort, SERIAL_PORT_SVCLASS_ID);
    search.searchList = sdp_list_append(nullptr, &serialPort);
    // The attribute identifier must be a 16-bit variable, since SDP_ATTR_REQ_INDIVIDUAL makes the
    // library read each list element as a uint16_t.
    uint16_t protocolList = SDP_ATTR_PROTO_DESC_LIST;
    search.attributeList = sdp_list_append(nullptr, &protocolList);
    if (search.searchList == nullptr || search.attributeList == nullptr) {
        error = ENOMEM;
        return -1;
    }
    errno = 0;
    if (sdp_service_search_attr_req(search.session, search.searchList, SDP_ATTR_REQ_INDIVIDUAL,
                                    search.attributeList, &search.records) != 0) {
        // An expired socket time-out shows up as EAGAIN; a failure that left errno at zero is
        // reported as a time-out too.
        error = (errno == EAGAIN || errno == EWOULDBLOCK || errno == 0) ? ETIMEDOUT : errno;
        return -1;
    }
    for (sdp_list_t* item = search.records; item != nullptr; item = item->next) {
        const int channel = RfcommChannelOf(static_cast<const sdp_record_t*>(item->data));
        // The first record with a valid channel wins. The range also passes over records for which
        // RfcommChannelOf found no RFCOMM entry, and lets Connect narrow the number to a byte.
        if (channel >= 1 && channel <= 30) {
            return channel;
        }
    }
    error = ECONNREFUSED;
    return -1;
}

int BluezRfcommConnector::Connect(uint64_t address, int& error) {
    const int channel = FindSerialPortChannel(address, error);
    if (channel < 0) {
        return -1;
    }
    const int fd = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    sockaddr_rc remote{};
    remote.rc_family = AF_BLUETOOTH;
    remote.rc_bdaddr = ToBdaddr(address);
    remote.rc_channel = static_cast<uint8_t>(channel);
    int result = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
        // Only a connect still under way is waited for; any other errno is final.
        result =
            (errno == EINPROGRESS || errno == EAGAIN) ? WaitForConnect(fd, m_Timeouts.rfcommConnect) : errno;
    }
    if (result == 0 && !SetBlocking(fd)) {
        result = errno;
    }
    // The cause is already held in result, so close cannot overwrite it through errno.
    if (result != 0) {
        ::close(fd);
        error = result;
        return -1;
    }
    return fd;
}

std::shared_ptr<RfcommConnector> CurrentRfcommConnector() {
    // Built once, on the first call, even when a test connector is installed.
    static const std::shared_ptr<RfcommConnector> real(new BluezRfcommConnector);
    std::lock_guard<std::mutex> lock(g_ConnectorMutex);
    return g_TestConnector ? g_TestConnector : real;
}

void SetRfcommConnectorForTesting(std::shared_ptr<RfcommConnector> connector) {
    std::lock_guard<std::mutex> lock(g_ConnectorMutex);
    // If nobody else holds the previous test connector, it is destroyed here with the mutex held,
    // so its destructor must not call back into these two functions.
    g_TestConnector = std::move(connector);
}

}  // namespace platform
