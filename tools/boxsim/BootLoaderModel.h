#pragma once

// The box's boot loader for the simulator: the switch into it (24 07, or the
// mode request 25 05 02), its status (21 14), the token exchange (25 02,
// 25 03) and the image transfer (24 02 name and size, 24 03 blocks in order,
// 24 04 digest check, which the box makes with its own MD5 of what it
// received). It records every transfer for assertions. Commands it does not
// take over go on to the handlers installed before it (BoxModel).
//
// Optionally it answers the identity reads 21 03 and 21 05 in the layout a
// networked box uses on its update socket (zero-terminated texts), from the
// BoxModel's settings; and DiscoveryResponder answers the update code's UDP
// discovery broadcast on loopback.
//
// Like the rest of the simulator it shares no code with the libraries.
// Thread-safe: answers run on the simulator's I/O thread while a test reads
// the records or changes the settings.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/boxsim/BoxModel.h"
#include "tools/boxsim/BoxSimulator.h"
#include "tools/boxsim/Frame.h"

namespace boxsim {

class BootLoaderModel {
public:
    enum class BlockFault {
        None,
        Refuse,  // the block is answered 64 03 01
        Silent,  // the block is not answered
    };

    struct Settings {
        std::array<uint8_t, 4> token{0x5A, 0x13, 0xC4, 0x7E};  // 25 02
        // The fault hits the 24 03 block with this index (0: the first block of
        // a transfer) its first faultTimes arrivals; later sends of it pass.
        BlockFault blockFault = BlockFault::None;
        size_t faultBlock = 0;
        int faultTimes = 1000;
        // Flash trouble: every block is stored with its first byte inverted,
        // so the digest check of a correct image fails.
        bool corruptStore = false;
        // 21 03 and 21 05 answered in the update socket's layout (see
        // SerialReplyData, VersionReplyData) from the BoxModel's settings.
        bool answerIdentity = false;
    };

    // One image as the boot loader received it, from its 24 02 on.
    struct Transfer {
        std::string name;                                   // 24 02 file name, without its zero byte
        uint32_t announcedSize = 0;                         // 24 02 size
        std::vector<uint8_t> image;                         // the stored blocks, in order
        std::vector<std::pair<uint32_t, uint16_t>> blocks;  // (offset, length) of each stored block
        std::string digestText;                             // the 24 04 data
        bool verified = false;                              // 24 04 matched the stored image
    };

    explicit BootLoaderModel(BoxModel box);
    BootLoaderModel(BoxModel box, Settings settings);

    // Sets its handlers on the simulator; the handlers set before for 21 03,
    // 21 05, 21 14 and 25 05 answer whatever this model does not. Install
    // after BoxModel.
    void Install(BoxSimulator& simulator) const;

    Settings Get() const;
    void Set(Settings settings);

    // True after 24 07 or 25 05 02 until an image was verified.
    bool InBootLoader() const;
    // Every transfer begun, oldest first.
    std::vector<Transfer> Transfers() const;

    // 61 03 data: the product name in 25 bytes, the serial and its zero byte,
    // the firmware version in 10 bytes, the boot version and its zero byte.
    static std::vector<uint8_t> SerialReplyData(const BoxModel::Settings& box);
    // 61 05 data: product, hardware, boot, serial and firmware version, each
    // text with its zero byte.
    static std::vector<uint8_t> VersionReplyData(const BoxModel::Settings& box);

    // MD5 (RFC 1321) of the bytes as 32 lower-case hexadecimal characters.
    static std::string Md5Text(const std::vector<uint8_t>& bytes);

private:
    struct State;
    std::vector<Frame> Answer(const Frame& request, const BoxSimulator::Handler& before) const;

    BoxModel m_Box;
    std::shared_ptr<State> m_State;
};

// Answers the discovery datagram (2C 29 to the system side, UDP port 22536)
// with 6C 29 00 from the box's address. It listens on the loopback broadcast
// address only and answers loopback senders only.
class DiscoveryResponder {
public:
    // boxAddress: the loopback address the answers come from (127.0.0.0/8).
    explicit DiscoveryResponder(std::string boxAddress, uint16_t port = 22536);
    ~DiscoveryResponder();  // Stop()
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    bool Start(std::string* error = nullptr);
    void Stop();
    // Discovery requests answered so far.
    int Answered() const { return m_Answered.load(); }

private:
    void Run();

    std::string m_BoxAddress;
    uint16_t m_Port;
    int m_ListenFd = -1;
    int m_AnswerFd = -1;
    int m_WakeFd = -1;
    std::atomic<int> m_Answered{0};
    std::thread m_Thread;
};

}  // namespace boxsim
