/*
 * Keeps an address, link settings and a table of sockets, and turns 3E requests into reply frames
 * through one switch in Answer(). Installed handlers call Answer() on a copy of the model that
 * shares its State, then adjust the sequence bytes if the settings ask for it. A socket starts
 * with 58, which hands out the id that 59, 5A and 5B look up later. The Send methods push frames
 * without a request; SendSocketClosed also changes the table, so later state requests agree with
 * the notice. One mutex guards all of this and is not recursive, so a method must release it
 * before calling another that locks.
 */
#include "tools/boxsim/EthernetModel.h"

#include <mutex>

namespace boxsim {

namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    // The shift must be signed: the loop ends when it drops from 0 to -8.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// Big-endian and unchecked: the caller has made sure that four bytes follow from the given
// position.
uint32_t U32(const std::vector<uint8_t>& in, size_t at) {
    return uint32_t{in[at]} << 24 | uint32_t{in[at + 1]} << 16 | uint32_t{in[at + 2]} << 8 | in[at + 3];
}

constexpr uint8_t kReply = 0x7E;

}  // namespace

struct EthernetModel::State {
    mutable std::mutex mutex;
    Settings settings;
    std::array<uint8_t, 6> mac{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    uint16_t rateMbit = 100;
    uint8_t duplex = 1;
    // Changed by an accepted 3E 50 of whatever type, while the address below changes only for type
    // byte 1.
    uint8_t addressType = 1;  // type + 1 as 3E 50 sent it
    std::array<uint8_t, 12> address{169, 254, 7, 9, 255, 255, 0, 0, 0, 0, 0, 0};
    uint8_t tos = 0;
    uint8_t ttl = 64;
    // Counts up with each accepted 58 and is not wound back by a close, so a closed socket's id is
    // not handed straight to the next one.
    uint32_t nextSocket = 0x21;
    std::map<uint32_t, Socket> sockets;
};

EthernetModel::EthernetModel() : EthernetModel(Settings{}) {}

EthernetModel::EthernetModel(Settings settings) : m_State(std::make_shared<State>()) {
    m_State->settings = std::move(settings);
}

void EthernetModel::Install(BoxSimulator& simulator) const {
    // Covers both ends, 50 to 5D. A sub-command without a case in Answer(), such as 57, gets an
    // empty list of frames.
    for (uint8_t sub = 0x50; sub <= 0x5D; ++sub) {
        EthernetModel model = *this;  // shares the state
        simulator.SetHandler(0x3E, sub, [model](const Frame& request) {
            std::vector<Frame> answer = model.Answer(request);
            // Get() takes the mutex again, which works because Answer() has released it on return.
            // The setting is therefore read after the answer was built.
            if (model.Get().ownNumbering) {
                for (Frame& frame : answer)
                    frame.seq = 0;
            }
            return answer;
        });
    }
}

EthernetModel::Settings EthernetModel::Get() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->settings;
}

void EthernetModel::Set(Settings settings) {
    std::lock_guard lock(m_State->mutex);
    m_State->settings = std::move(settings);
}

std::array<uint8_t, 6> EthernetModel::Mac() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->mac;
}

std::map<uint32_t, EthernetModel::Socket> EthernetModel::Sockets() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->sockets;
}

std::pair<uint8_t, uint8_t> EthernetModel::TosTtl() const {
    std::lock_guard lock(m_State->mutex);
    return {m_State->tos, m_State->ttl};
}

// The length counts the payload alone. Three payload bytes give 4 + 1 + 4 + 4 + 3 + 4 = 20 bytes,
// with the payload starting at byte 13.
std::vector<uint8_t> EthernetModel::DataFrameData(uint32_t socketId, uint8_t kind,
                                                  const std::vector<uint8_t>& data, uint32_t timestamp) {
    std::vector<uint8_t> out;
    PutU32(out, socketId);
    out.push_back(kind);
    PutU32(out, 0);
    PutU32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    PutU32(out, timestamp);
    return out;
}

bool EthernetModel::SendLinkState(BoxSimulator& simulator, bool up) const {
    return simulator.Send(BoxFrame(0, kReply, 0x5F, {0x01, static_cast<uint8_t>(up ? 1 : 0)}));
}

bool EthernetModel::SendSocketClosed(BoxSimulator& simulator, uint32_t socketId) const {
    {
        // The socket is marked closed before the notice goes out, so a state request sent in
        // reaction to it already reads 0. The entry stays in the table, with its sent data, until
        // a close request removes it. An unknown id changes nothing, but the notice is still sent.
        std::lock_guard lock(m_State->mutex);
        auto found = m_State->sockets.find(socketId);
        if (found != m_State->sockets.end())
            found->second.open = false;
    }
    std::vector<uint8_t> data{0x02};
    PutU32(data, socketId);
    data.resize(19, 0);  // data byte 18 is frame byte 27: the state
    data.push_back(0x00);
    return simulator.Send(BoxFrame(0, kReply, 0x5F, data));
}

bool EthernetModel::SendData(BoxSimulator& simulator, uint32_t socketId, const std::vector<uint8_t>& data,
                             uint32_t timestamp) const {
    // Stays at 2 when the id is unknown, so a test can push data for a socket the model does not
    // hold.
    uint8_t kind = 2;
    {
        // The inner block ends the lock before Send(), so answers on the I/O thread are not held
        // up while the frame is sent.
        std::lock_guard lock(m_State->mutex);
        auto found = m_State->sockets.find(socketId);
        if (found != m_State->sockets.end())
            kind = found->second.kind;
    }
    return simulator.Send(BoxFrame(0, kReply, 0x5C, DataFrameData(socketId, kind, data, timestamp)));
}

std::vector<Frame> EthernetModel::Answer(const Frame& request) const {
    std::lock_guard lock(m_State->mutex);
    State& s = *m_State;
    const std::vector<uint8_t>& in = request.data;
    const uint8_t sub = request.sub;
    // Tested before anything else, so a silenced request also leaves the state unchanged.
    if (s.settings.silent.count(sub) != 0)
        return {};
    const uint8_t status = s.settings.status.count(sub) != 0 ? s.settings.status.at(sub) : 0;
    // "Final" replies: 02 and the status, after an optional interim 01.
    auto final = [&](std::vector<uint8_t> prefix) {
        std::vector<Frame> answer;
        if (s.settings.interimFirst.count(sub) != 0) {
            std::vector<uint8_t> interim = prefix;
            interim.insert(interim.end(), {0x01, 0x00});
            answer.push_back(Reply(request, interim));
        }
        prefix.insert(prefix.end(), {0x02, status});
        answer.push_back(Reply(request, prefix));
        return answer;
    };

    switch (sub) {
        case 0x50:  // IPv4 address: type + 1, host, mask, gateway, time-out
            // 1 type byte, 12 address bytes and 4 time-out bytes make 17. As in the other length
            // checks here, a wrong size yields no frame at all, not an error status.
            if (in.size() != 17)
                return {};
            if (status == 0) {
                s.addressType = in[0];
                if (in[0] == 1)
                    std::copy(in.begin() + 1, in.begin() + 13, s.address.begin());
            }
            return final({});
        case 0x51: {
            std::vector<uint8_t> data{s.addressType};
            data.insert(data.end(), s.address.begin(), s.address.end());
            return {Reply(request, data)};
        }
        case 0x52:  // MAC address
            if (in.size() != 6)
                return {};
            if (status == 0)
                std::copy(in.begin(), in.end(), s.mac.begin());
            return final({});
        case 0x53:
            return {Reply(request, std::vector<uint8_t>(s.mac.begin(), s.mac.end()))};
        case 0x54:  // rate (Mbit/s) and duplex code, or 00 00 03 for negotiation
            if (in.size() != 3)
                return {};
            // Negotiation is accepted but keeps the stored rate and duplex, so 55 goes on
            // reporting the earlier values. The data 00 64 01 stores 100 Mbit/s and duplex 1.
            if (status == 0 && in[2] != 0x03) {
                s.rateMbit = static_cast<uint16_t>(in[0] << 8 | in[1]);
                s.duplex = in[2] == 0x01 ? 1 : 0;
            }
            return final({});
        case 0x55:
            return {Reply(request, {static_cast<uint8_t>(s.rateMbit >> 8), static_cast<uint8_t>(s.rateMbit),
                                    s.duplex})};
        case 0x56:
            if (in.size() != 2)
                return {};
            if (status == 0) {
                s.tos = in[0];
                s.ttl = in[1];
            }
            return final({});
        case 0x58: {  // socket: kind, local port, remote port, remote address
            if (in.size() != 9)
                return {};
            // Built here and not by final(), because the new id follows the status. A refusal is
            // just these two bytes, and interimFirst has no effect on 58.
            std::vector<uint8_t> data{0x02, status};
            if (status == 0) {
                Socket socket;
                socket.kind = in[0];
                // The port bytes 34 58 give 0x3458 = 13400.
                socket.localPort = static_cast<uint16_t>(in[1] << 8 | in[2]);
                socket.remotePort = static_cast<uint16_t>(in[3] << 8 | in[4]);
                std::copy(in.begin() + 5, in.end(), socket.remoteAddress.begin());
                const uint32_t id = s.nextSocket++;
                s.sockets[id] = socket;
                PutU32(data, id);
            }
            return {Reply(request, data)};
        }
        case 0x59: {  // socket state: byte 19 of the reply (data 17) = 1 connected
            if (in.size() != 4)
                return {};
            const auto found = s.sockets.find(U32(in, 0));
            std::vector<uint8_t> data(in.begin(), in.end());
            data.resize(18, 0);
            // An unknown id and a socket the peer has ended both read 0. The first four bytes
            // repeat the requested id.
            data[17] = found != s.sockets.end() && found->second.open ? 1 : 0;
            return {Reply(request, data)};
        }
        case 0x5A: {  // close: 11 Ethernet, 12 IPv4, 13 + id a socket
            if (in.empty())
                return {};
            std::vector<uint8_t> data{in[0], 0, 0, 0, 0};
            // The id is echoed even when the status refuses the close; the socket is then kept.
            // For the other forms the four id bytes stay zero.
            if (in[0] == 0x13 && in.size() == 5) {
                std::copy(in.begin() + 1, in.end(), data.begin() + 1);
                if (status == 0)
                    s.sockets.erase(U32(in, 1));
            } else if (in[0] == 0x12 && status == 0) {
                // Closing IPv4 drops all sockets at once, while 11 is answered without touching
                // the table.
                s.sockets.clear();
            }
            return final(data);
        }
        case 0x5B: {  // send: id, kind, word, 00000000, length, data, clock
            if (in.size() < 21)
                return {};
            const uint32_t id = U32(in, 0);
            const uint32_t length = U32(in, 13);
            // The fixed part is 17 bytes in front of the data and 4 after it, so 3 data bytes need
            // 24. Widening the length first keeps a huge value from wrapping in 32-bit arithmetic
            // where size_t is wider.
            if (in.size() != 21 + static_cast<size_t>(length))
                return {};
            auto found = s.sockets.find(id);
            if (found == s.sockets.end())
                return {};
            const std::vector<uint8_t> data(in.begin() + 17, in.begin() + 17 + length);
            // Recorded before the open test below, so data sent on a socket the peer has ended
            // still shows up in Sockets().
            found->second.sent.push_back(data);
            // The box's copy of the send (which the library drops), then the
            // peer's echo.
            std::vector<Frame> answer{Reply(request, in)};
            // The echo takes its kind from the table, not from the request, and its time stamp
            // from the length: 3 bytes give 0x00010003.
            if (s.settings.echo && found->second.open)
                answer.push_back(BoxFrame(request.seq, kReply, 0x5C,
                                          DataFrameData(id, found->second.kind, data, 0x00010000 + length)));
            return answer;
        }
        // Only the length is checked: the two bytes are acknowledged and not stored.
        case 0x5D:  // link set-up: how, state
            if (in.size() != 2)
                return {};
            return final({});
        default:
            return {};
    }
}

}  // namespace boxsim
