/*
 * Plays the box's boot loader for the simulator and answers its discovery datagram. Install wraps
 * the handlers already on a BoxSimulator; Answer then drives one shared state through unlock (25
 * 02, 25 03), transfer start (24 02), blocks (24 03) and digest check (24 04), and hands what it
 * does not take to the wrapped handler. The transfer commands depend on flags set by earlier ones
 * and are refused out of order. Copies of a model share that state and its mutex.
 * DiscoveryResponder stands apart: Start opens sockets and a thread, Run answers there, and Stop
 * wakes and joins it.
 */
#include "tools/boxsim/BootLoaderModel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace boxsim {

namespace {

// ---- MD5 (RFC 1321), the box's own -------------------------------------------------------------

constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value; the amounts in kShift
// lie between 4 and 23.
uint32_t RotateLeft(uint32_t x, uint32_t n) {
    return (x << n) | (x >> (32 - n));
}

std::string Md5(const std::vector<uint8_t>& input) {
    std::vector<uint8_t> message = input;
    // Taken from the input, not the padded message, because the trailer states the unpadded
    // length.
    const uint64_t bits = static_cast<uint64_t>(input.size()) * 8;
    message.push_back(0x80);
    // Leaves exactly 8 bytes of the last chunk for the length. 3 input bytes make 4 with the 0x80,
    // 56 with zeros and 64 with the length; 56 input bytes make 57, so the padding runs on to 120
    // and the total is 128.
    while (message.size() % 64 != 56)
        message.push_back(0);
    for (int i = 0; i < 8; ++i)
        message.push_back(static_cast<uint8_t>(bits >> (8 * i)));

    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t chunk = 0; chunk < message.size(); chunk += 64) {
        uint32_t m[16];
        for (int i = 0; i < 16; ++i) {
            const uint8_t* p = &message[chunk + static_cast<size_t>(i) * 4];
            // MD5 words are little-endian, unlike the box's own fields (see ReadU32). Building
            // them from single bytes keeps the result independent of the host's byte order.
            m[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (uint32_t i = 0; i < 64; ++i) {
            uint32_t f;
            uint32_t g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                // The order in which this round reads the message words: i = 16 gives 81 % 16 = 1,
                // then 6, 11 and so on. The factors 5, 3 and 7 are odd, so each round still uses
                // all 16 words once.
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // Saved first, because d is overwritten before its old value can become a.
            const uint32_t next = d;
            d = c;
            c = b;
            b = b + RotateLeft(a + f + kSine[i] + m[g], kShift[i]);
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    std::string text;
    char byte[3];
    for (uint32_t word : h) {
        for (int i = 0; i < 4; ++i) {
            // Low byte first, so a word 0x67452301 prints as 01234567. The buffer holds two digits
            // and the terminating zero.
            std::snprintf(byte, sizeof byte, "%02x", (word >> (8 * i)) & 0xFF);
            text += byte;
        }
    }
    return text;
}

// ---- reply layouts ---------------------------------------------------------------------------------

void AppendEntry(std::vector<uint8_t>& data, const std::vector<uint8_t>& bytes) {
    // The length field has 16 bits, so longer content is cut to 65535 bytes and the field still
    // matches what follows. 25 bytes are announced as 00 19.
    const size_t length = std::min<size_t>(bytes.size(), 0xFFFF);
    data.push_back(static_cast<uint8_t>(length >> 8));
    data.push_back(static_cast<uint8_t>(length & 0xFF));
    data.insert(data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

std::vector<uint8_t> Padded(const std::string& text, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    // The minimum keeps the copy inside both text and field. A text that fills the field has no
    // zero byte after it.
    std::copy_n(text.begin(), std::min(size, text.size()), bytes.begin());
    return bytes;
}

std::vector<uint8_t> Terminated(const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // The zero byte counts in the length AppendEntry writes: a 12-character serial is announced as
    // 13.
    bytes.push_back(0);
    return bytes;
}

// Big-endian: 00 00 04 00 reads as 1024. There is no bounds check, so callers must first make sure
// that four bytes exist from `at` on.
uint32_t ReadU32(const std::vector<uint8_t>& data, size_t at) {
    return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 |
           data[at + 3];
}

constexpr uint8_t kAccepted = 0x00;
constexpr uint8_t kRefused = 0x01;

// Install walks this list, so a case in Answer takes effect only if its command is entered here
// too.
const std::vector<std::pair<uint8_t, uint8_t>>& Commands() {
    static const std::vector<std::pair<uint8_t, uint8_t>> commands = {
        {0x24, 0x07}, {0x21, 0x14}, {0x25, 0x05}, {0x25, 0x02}, {0x25, 0x03},
        {0x24, 0x02}, {0x24, 0x03}, {0x24, 0x04}, {0x21, 0x03}, {0x21, 0x05},
    };
    return commands;
}

}  // namespace

// Guarded by the mutex and shared by the copies held in the handlers. transferOpen is set only
// after a push to transfers, and nothing removes entries, so transfers.back() exists whenever it
// is true.
struct BootLoaderModel::State {
    mutable std::mutex mutex;
    Settings settings;
    bool boot = false;
    bool tokenIssued = false;
    bool unlocked = false;
    bool transferOpen = false;
    std::vector<Transfer> transfers;
    std::map<size_t, int> faultHits;  // by block index, for the open transfer
};

BootLoaderModel::BootLoaderModel(BoxModel box) : BootLoaderModel(std::move(box), Settings{}) {}

BootLoaderModel::BootLoaderModel(BoxModel box, Settings settings)
    : m_Box(std::move(box)), m_State(std::make_shared<State>()) {
    m_State->settings = std::move(settings);
}

void BootLoaderModel::Install(BoxSimulator& simulator) const {
    for (const auto& [cmd, sub] : Commands()) {
        BootLoaderModel model = *this;  // shares the state
        // Fetched before SetHandler replaces it; the new handler keeps its own copy as the
        // fallback for this one command.
        BoxSimulator::Handler before = simulator.GetHandler(cmd, sub);
        simulator.SetHandler(cmd, sub,
                             [model, before](const Frame& request) { return model.Answer(request, before); });
    }
}

BootLoaderModel::Settings BootLoaderModel::Get() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->settings;
}

void BootLoaderModel::Set(Settings settings) {
    // Replaces only the settings; the unlock and transfer progress stay. A token changed between
    // 25 02 and 25 03 makes the old one fail, since 25 03 compares with the current settings.
    std::lock_guard lock(m_State->mutex);
    m_State->settings = std::move(settings);
}

bool BootLoaderModel::InBootLoader() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->boot;
}

std::vector<BootLoaderModel::Transfer> BootLoaderModel::Transfers() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->transfers;
}

std::vector<uint8_t> BootLoaderModel::SerialReplyData(const BoxModel::Settings& box) {
    std::vector<uint8_t> data;
    AppendEntry(data, Padded(box.product, 25));
    AppendEntry(data, Terminated(box.serial));
    // 10 bytes here, where BoxModel's layout uses 24: "V23.12" is followed by four zero bytes.
    AppendEntry(data, Padded(box.firmwareVersion, 10));
    AppendEntry(data, Terminated(box.bootVersion));
    return data;
}

std::vector<uint8_t> BootLoaderModel::VersionReplyData(const BoxModel::Settings& box) {
    std::vector<uint8_t> data;
    for (const std::string* text :
         {&box.product, &box.hardwareVersion, &box.bootVersion, &box.serial, &box.firmwareVersion}) {
        AppendEntry(data, Terminated(*text));
    }
    return data;
}

std::string BootLoaderModel::Md5Text(const std::vector<uint8_t>& bytes) {
    return Md5(bytes);
}

// A break in the switch means "not mine" and leads to the fallback at the end; a return is this
// model's final answer. An empty result means that no frame is sent back.
std::vector<Frame> BootLoaderModel::Answer(const Frame& request, const BoxSimulator::Handler& before) const {
    // The earlier handler may be empty if nothing was installed for the command; then there is no
    // answer.
    auto passOn = [&]() -> std::vector<Frame> { return before ? before(request) : std::vector<Frame>{}; };
    const std::vector<uint8_t>& in = request.data;
    const uint16_t key = static_cast<uint16_t>(request.cmd << 8 | request.sub);

    // A unique_lock, because the identity reads and the fallback must release it before they call
    // out.
    std::unique_lock lock(m_State->mutex);
    State& s = *m_State;
    switch (key) {
        case 0x2103:
        case 0x2105: {
            if (!s.settings.answerIdentity)
                break;
            // Released before BoxModel takes its own mutex, so the two locks are never held
            // together here.
            lock.unlock();
            const BoxModel::Settings box = m_Box.Get();
            return {Reply(request, key == 0x2103 ? SerialReplyData(box) : VersionReplyData(box))};
        }
        case 0x2407:
            // Entering by 24 07 voids a pending token and an earlier unlock, so 25 02 and 25 03
            // must follow again. The 25 05 path below only sets the boot flag.
            s.boot = true;
            s.tokenIssued = false;
            s.unlocked = false;
            return {Reply(request, {kAccepted})};
        case 0x2114:
            if (!s.boot)
                break;
            return {Reply(request, {kAccepted})};
        case 0x2505:
            // Only the exact one-byte request 02 is taken; a self reset (01) or other data goes to
            // the earlier handler.
            if (in != std::vector<uint8_t>{0x02})
                break;
            s.boot = true;
            return {Reply(request, {kAccepted})};
        case 0x2502: {
            if (in != std::vector<uint8_t>{0x02})
                break;
            s.tokenIssued = true;
            std::vector<uint8_t> data{0x02};
            data.insert(data.end(), s.settings.token.begin(), s.settings.token.end());
            return {Reply(request, data)};
        }
        case 0x2503: {
            // A token is good for the one 25 03 that follows its 25 02.
            const bool good = s.tokenIssued && in.size() == 5 && in[0] == 0x02 &&
                              std::equal(s.settings.token.begin(), s.settings.token.end(), in.begin() + 1);
            // Cleared on success and failure alike, so a repeated 25 03 needs a new 25 02. A
            // failed attempt also withdraws an unlock gained before.
            s.tokenIssued = false;
            s.unlocked = good;
            return {Reply(request, {0x02, good ? kAccepted : kRefused})};
        }
        case 0x2402: {
            // Layout: 16-bit name length, the name with its zero byte, 32-bit size. "a.bin" has
            // length 6, so the request must be 2 + 6 + 4 = 12 bytes with a zero at index 7. Under
            // two bytes the length counts as 0 and the request is refused.
            const size_t nameLength = in.size() >= 2 ? static_cast<size_t>(in[0] << 8 | in[1]) : 0;
            const bool wellFormed =
                nameLength >= 1 && in.size() == 2 + nameLength + 4 && in[2 + nameLength - 1] == 0;
            if (!s.unlocked || !wellFormed)
                return {Reply(request, {kRefused})};
            Transfer transfer;
            transfer.name.assign(in.begin() + 2,
                                 in.begin() + 2 + static_cast<std::ptrdiff_t>(nameLength) - 1);
            transfer.announcedSize = ReadU32(in, 2 + nameLength);
            // A new 24 02 always adds a record. A transfer still open is left behind unverified,
            // and later blocks go to the new one.
            s.transfers.push_back(std::move(transfer));
            s.transferOpen = true;
            s.faultHits.clear();
            return {Reply(request, {kAccepted})};
        }
        case 0x2403: {
            if (!s.transferOpen || in.size() < 6)
                return {Reply(request, {kRefused})};
            Transfer& transfer = s.transfers.back();
            // Counts stored blocks only, so a refused or unanswered block keeps its index when it
            // is sent again.
            const size_t index = transfer.blocks.size();
            // The counter is raised only for the chosen block. With faultTimes = 2 the first two
            // arrivals give 1 and 2 and fail; the third gives 3 and passes on to the normal
            // checks.
            if (s.settings.blockFault != BlockFault::None && index == s.settings.faultBlock &&
                ++s.faultHits[index] <= s.settings.faultTimes) {
                if (s.settings.blockFault == BlockFault::Silent)
                    return {};
                return {Reply(request, {kRefused})};
            }
            const uint32_t offset = ReadU32(in, 0);
            const size_t length = static_cast<size_t>(in[4] << 8 | in[5]);
            // Blocks must join without gap or overlap: after a first block of 1024 bytes the next
            // must carry offset 1024. A repeat of a stored block is therefore refused, as is one
            // that would exceed the announced size.
            const bool fits = length > 0 && in.size() == 6 + length && offset == transfer.image.size() &&
                              transfer.image.size() + length <= transfer.announcedSize;
            if (!fits)
                return {Reply(request, {kRefused})};
            const size_t start = transfer.image.size();
            transfer.image.insert(transfer.image.end(), in.begin() + 6, in.end());
            // Only the stored copy changes and the block is still accepted, so the damage shows
            // first at 24 04. The length check above guarantees that image[start] exists.
            if (s.settings.corruptStore)
                transfer.image[start] ^= 0xFF;
            transfer.blocks.emplace_back(offset, static_cast<uint16_t>(length));
            return {Reply(request, {kAccepted})};
        }
        case 0x2404: {
            if (!s.transferOpen)
                return {Reply(request, {kRefused})};
            Transfer& transfer = s.transfers.back();
            transfer.digestText.assign(in.begin(), in.end());
            // The digest arrives as 32 text characters and is compared exactly, so upper-case
            // hexadecimal fails. A short image fails even if its digest matches.
            const bool good = in.size() == 32 && transfer.image.size() == transfer.announcedSize &&
                              transfer.digestText == Md5(transfer.image);
            // After a failure the transfer stays open and the unlock stays valid, so a new 24 02
            // can follow without another token exchange.
            if (!good)
                return {Reply(request, {kRefused})};
            transfer.verified = true;
            s.transferOpen = false;
            s.unlocked = false;
            s.boot = false;  // the box starts the new firmware
            return {Reply(request, {kAccepted})};
        }
        default:
            break;
    }
    // The fallback runs without the lock, as it may take locks of its own, even this one if the
    // model was installed twice.
    lock.unlock();
    return passOn();
}

// ---- discovery ---------------------------------------------------------------------------------------

DiscoveryResponder::DiscoveryResponder(std::string boxAddress, uint16_t port)
    : m_BoxAddress(std::move(boxAddress)), m_Port(port) {}

// The thread works on this object, and destroying a joinable std::thread would end the program.
DiscoveryResponder::~DiscoveryResponder() {
    Stop();
}

bool DiscoveryResponder::Start(std::string* error) {
    // Reads errno before Stop, whose close calls could change it. Stop also closes whatever
    // sockets were opened so far, so Start can be tried again.
    auto fail = [&](const std::string& text) {
        if (error != nullptr)
            *error = text + ": " + std::strerror(errno);
        Stop();
        return false;
    };
    // Already running: the sockets and the error text are left untouched.
    if (m_Thread.joinable())
        return false;
    in_addr box{};
    if (::inet_pton(AF_INET, m_BoxAddress.c_str(), &box) != 1 || (ntohl(box.s_addr) >> 24) != 127) {
        if (error != nullptr)
            *error = "not a loopback address: " + m_BoxAddress;
        return false;
    }
    m_ListenFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_AnswerFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Lets Stop interrupt a poll that has no timeout.
    m_WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_ListenFd < 0 || m_AnswerFd < 0 || m_WakeFd < 0)
        return fail("socket");
    // Has to be set before bind. On Linux it lets several UDP sockets that set it share one
    // address and port.
    const int on = 1;
    ::setsockopt(m_ListenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in listen{};
    listen.sin_family = AF_INET;
    listen.sin_port = htons(m_Port);
    ::inet_pton(AF_INET, "127.255.255.255", &listen.sin_addr);
    if (::bind(m_ListenFd, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0)
        return fail("bind 127.255.255.255:" + std::to_string(m_Port));
    // The port stays 0, so the system picks one. Binding to the box's address makes it the source
    // address the requester sees.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = box;
    if (::bind(m_AnswerFd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return fail("bind " + m_BoxAddress);
    // Started last, because Run reads the descriptors without a lock.
    m_Thread = std::thread(&DiscoveryResponder::Run, this);
    return true;
}

void DiscoveryResponder::Stop() {
    if (m_Thread.joinable()) {
        const uint64_t one = 1;
        // Makes the eventfd readable, which ends Run. The descriptors may be closed only after the
        // join, while no poll uses them.
        ssize_t ignored = ::write(m_WakeFd, &one, sizeof one);
        (void)ignored;
        m_Thread.join();
    }
    // Resetting to -1 makes a repeated Stop harmless and lets Start open new descriptors.
    for (int* fd : {&m_ListenFd, &m_AnswerFd, &m_WakeFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void DiscoveryResponder::Run() {
    for (;;) {
        pollfd polls[2] = {{m_WakeFd, POLLIN, 0}, {m_ListenFd, POLLIN, 0}};
        if (::poll(polls, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the socket, so a stop wins over waiting datagrams. The eventfd is never
        // read; Stop closes it.
        if (polls[0].revents != 0)
            return;
        if ((polls[1].revents & POLLIN) == 0)
            continue;
        uint8_t datagram[512];
        sockaddr_in sender{};
        socklen_t senderSize = sizeof sender;
        // MSG_DONTWAIT matters because a datagram can vanish between poll and the read; a blocking
        // call would then miss the wake-up. A failure gives -1 and is dropped by the length check
        // below.
        const ssize_t n = ::recvfrom(m_ListenFd, datagram, sizeof datagram, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (n < 10 || (ntohl(sender.sin_addr.s_addr) >> 24) != 127)
            continue;
        // At least 10 bytes have arrived, so these indexes are filled. Byte 6 is carried over into
        // the answer.
        if (datagram[0] != kSync0 || datagram[1] != kSync1 || datagram[7] != 0x2C || datagram[8] != 0x29)
            continue;
        const std::vector<uint8_t> answer = Encode(BoxFrame(datagram[6], 0x6C, 0x29, {0x00}));
        // Sent from the second socket, because the listening one is bound to the broadcast
        // address. Only successful sends are counted.
        if (::sendto(m_AnswerFd, answer.data(), answer.size(), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&sender), sizeof sender) >= 0) {
            ++m_Answered;
        }
    }
}

}  // namespace boxsim
