/*
 * Plays the box for a device manager: one handler logs each request, then answers from the current
 * settings and the progress of a firmware or package transfer. For an image, the boot loader must
 * be entered first, then come name and size, blocks in order and the digest, which ends boot mode
 * if it matches. A single mutex guards settings, logs and progress, since tests read them while
 * the simulator's I/O thread answers. Restarts run on a separate thread, so the answer can leave
 * before the simulator stops.
 */
#include "tools/boxsim/ManagerBoxModel.h"

#include <algorithm>

#include "tools/boxsim/BootLoaderModel.h"

namespace boxsim {

namespace {

constexpr uint8_t kAccepted = 0x00;
constexpr uint8_t kRefused = 0x01;

// Must list the same pairs as the switch in Answer: a case without an entry here is not reached
// through the simulator.
constexpr std::pair<uint8_t, uint8_t> kCommands[] = {
    {0x21, 0x14}, {0x21, 0x33}, {0x21, 0x03}, {0x21, 0x05}, {0x2C, 0x0A}, {0x21, 0x11},
    {0x24, 0x07}, {0x25, 0x05}, {0x25, 0x02}, {0x25, 0x03}, {0x24, 0x02}, {0x24, 0x03},
    {0x24, 0x04}, {0x2C, 0x05}, {0x2C, 0x07}, {0x2C, 0x12},
};

// Writes a 16-bit length, high byte first, then the bytes, so at most 65535 fit. "BOX" with its
// zero byte becomes 00 04 42 4F 58 00.
void AppendWide(std::vector<uint8_t>& data, const std::vector<uint8_t>& bytes) {
    data.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    data.push_back(static_cast<uint8_t>(bytes.size() & 0xFF));
    data.insert(data.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Terminated(const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// High byte first; the caller must make sure that 4 bytes are there from `at`.
uint32_t U32(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}

}  // namespace

ManagerBoxModel::ManagerBoxModel(BoxSimulator& simulator, Settings settings)
    : m_Simulator(simulator), m_Settings(std::move(settings)) {
    for (const auto& [cmd, sub] : kCommands) {
        // The handlers hold a bare pointer to this model, which is why it cannot be copied and
        // stops the simulator before it goes.
        simulator.SetHandler(cmd, sub, [this](const Frame& request) { return Answer(request); });
    }
}

ManagerBoxModel::~ManagerBoxModel() {
    std::thread restart;
    {
        std::lock_guard lock(m_Mutex);
        m_Closing = true;  // no restart begins any more
        // Taken out under the mutex but joined without it, so that a handler waiting for the mutex
        // can finish while the restart stops the simulator.
        restart = std::move(m_Restart);
    }
    if (restart.joinable())
        restart.join();
    // Has to follow the join, because a restart still under way ends by starting the simulator
    // again.
    m_Simulator.Stop();
}

ManagerBoxModel::Settings ManagerBoxModel::Get() const {
    std::lock_guard lock(m_Mutex);
    return m_Settings;
}

void ManagerBoxModel::Set(Settings settings) {
    std::lock_guard lock(m_Mutex);
    // Replaces everything, including a mode that 21 11 has changed. A restart already under way
    // keeps its old pause.
    m_Settings = std::move(settings);
}

std::vector<Frame> ManagerBoxModel::Requests() const {
    std::lock_guard lock(m_Mutex);
    return m_Requests;
}

std::vector<std::pair<uint8_t, uint8_t>> ManagerBoxModel::Commands() const {
    std::lock_guard lock(m_Mutex);
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const Frame& f : m_Requests)
        out.emplace_back(f.cmd, f.sub);
    return out;
}

std::vector<ManagerBoxModel::Image> ManagerBoxModel::Images() const {
    std::lock_guard lock(m_Mutex);
    return m_Images;
}

std::vector<ManagerBoxModel::Chunk> ManagerBoxModel::Chunks() const {
    std::lock_guard lock(m_Mutex);
    return m_Chunks;
}

std::vector<uint8_t> ManagerBoxModel::Package() const {
    std::lock_guard lock(m_Mutex);
    return m_Package;
}

int ManagerBoxModel::Restarts() const {
    std::lock_guard lock(m_Mutex);
    return m_Restarts;
}

bool ManagerBoxModel::Finished() const {
    std::lock_guard lock(m_Mutex);
    return m_Finished;
}

// Called with the mutex held, from the I/O thread: the answer goes out first,
// then a thread of our own takes the simulator down and up again.
void ManagerBoxModel::Restart() {
    if (m_Closing)
        return;
    if (m_Restart.joinable())
        m_Restart.join();  // the last restart has finished: we run on its new I/O thread
    // Counts restarts begun, so it rises before the connections drop.
    ++m_Restarts;
    // Copied so that the thread needs no mutex. With the default of 300 ms the simulator is
    // started again about 350 ms after the request.
    const auto pause = m_Settings.restartPause;
    m_Restart = std::thread([this, pause] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the answer leave
        m_Simulator.Stop();
        std::this_thread::sleep_for(pause);
        m_Simulator.Start();
    });
}

std::vector<Frame> ManagerBoxModel::Answer(const Frame& request) {
    std::lock_guard lock(m_Mutex);
    // Logged before any decision, so requests that are refused or left unanswered appear too.
    m_Requests.push_back(request);
    const Settings& s = m_Settings;
    const std::vector<uint8_t>& in = request.data;
    // Command and sub-command form one key, 21 14 becoming 0x2114. An empty list from a case means
    // that no answer is sent.
    switch (request.cmd << 8 | request.sub) {
        case 0x2114:
            if (!s.answerMode)
                return {};
            if (!m_Boot && !s.modeByte)
                return {Reply(request, {})};
            // The boot loader reports mode 0 whatever the settings say, and does so even when
            // modeByte is false.
            return {Reply(request, {m_Boot ? uint8_t{0} : s.mode})};
        case 0x2133: {
            if (!s.answerSerialInfo)
                return {};
            std::vector<uint8_t> data = Terminated(s.serialInfo);
            // The one-byte length counts the zero byte: "AB" is sent as 03 41 42 00.
            data.insert(data.begin(), static_cast<uint8_t>(data.size()));
            return {Reply(request, data)};
        }
        case 0x2103: {
            if (!s.answerIdentity)
                return {};
            std::vector<uint8_t> data;
            AppendWide(data, Terminated(s.identityName));
            AppendWide(data, Terminated(s.identitySerial));
            return {Reply(request, data)};
        }
        case 0x2105: {
            if (!s.answerVersions)
                return {};
            std::vector<uint8_t> data;
            for (const std::string& text : s.versions) {
                std::vector<uint8_t> entry = Terminated(text);
                // The length put in front counts both the 01 and the zero byte: "DL1.0" gives 00
                // 07 01 44 4C 31 2E 30 00.
                entry.insert(entry.begin(), 0x01);
                AppendWide(data, entry);
            }
            return {Reply(request, data)};
        }
        case 0x2C0A: {
            if (!s.answerSystemVersion)
                return {};
            std::vector<uint8_t> data;
            for (const std::string* text : {&s.systemFirst, &s.systemSecond}) {
                // Here the length is one byte and no zero byte follows; an empty text is sent as a
                // single 00.
                data.push_back(static_cast<uint8_t>(text->size()));
                data.insert(data.end(), text->begin(), text->end());
            }
            return {Reply(request, data)};
        }
        case 0x2111:
            // Status 0 means that the switch took place, so a later 21 14 outside the boot loader
            // reports mode 2.
            if (s.switchStatus == 0)
                m_Settings.mode = 2;
            return {Reply(request, {s.switchStatus})};
        case 0x2407:
            // Survives the restart, which takes down the simulator and not this model, so the box
            // comes back in its boot loader.
            m_Boot = true;
            Restart();
            return {Reply(request, {kAccepted})};
        case 0x2505:
            m_Boot = true;
            return {Reply(request, {kAccepted})};
        case 0x2502: {
            m_TokenIssued = true;
            std::vector<uint8_t> data{s.tokenMarker};
            data.insert(data.end(), s.token.begin(), s.token.end());
            return {Reply(request, data)};
        }
        case 0x2503: {
            // Expects 02 and the 4 token bytes; the size is tested before the bytes are compared.
            const bool good = m_TokenIssued && in.size() == 5 && in[0] == 0x02 &&
                              std::equal(s.token.begin(), s.token.end(), in.begin() + 1);
            // A token serves for one try, good or bad; the next try needs a new 25 02.
            m_TokenIssued = false;
            return {Reply(request, {0x02, good ? kAccepted : kRefused})};
        }
        case 0x2402: {
            if (!m_Boot || in.size() < 2)
                return {Reply(request, {kRefused})};
            const size_t nameLength = size_t{in[0]} << 8 | in[1];
            // The name length includes a closing byte, dropped below, so 0 is refused. Example: 00
            // 04 "FW1" 00 00 00 10 00 is 2 + 4 + 4 bytes and announces 4096 bytes for FW1.
            if (in.size() != 2 + nameLength + 4 || nameLength == 0)
                return {Reply(request, {kRefused})};
            Image image;
            image.name.assign(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(nameLength) - 1);
            image.announcedSize = U32(in, 2 + nameLength);
            m_Images.push_back(image);
            // Block indexes start again at 0 with each image, so the arrival counts must too.
            m_BlockArrivals.clear();
            return {Reply(request, {kAccepted})};
        }
        case 0x2403: {
            if (m_Images.empty() || in.size() < 6)
                return {Reply(request, {kRefused})};
            Image& image = m_Images.back();
            // The number of blocks accepted so far, so a block sent again after a loss or refusal
            // keeps its index.
            const size_t index = image.blocks.size();
            if (m_BlockArrivals.size() <= index)
                m_BlockArrivals.resize(index + 1, 0);
            const int arrival = ++m_BlockArrivals[index];
            // Arrivals count from 1: with loseTimes 2 the first two go unanswered and the third is
            // handled. Nothing is stored for a lost one, so the same offset still fits when it is
            // repeated.
            if (static_cast<int>(index) == s.loseBlock && arrival <= s.loseTimes)
                return {};
            if (static_cast<int>(index) == s.refuseBlock)
                return {Reply(request, {kRefused})};
            const uint32_t offset = U32(in, 0);
            const uint16_t length = static_cast<uint16_t>(in[4] << 8 | in[5]);
            // Blocks must join without gap or overlap: after two of 1024 bytes the next offset is
            // 2048. Repeating an accepted block is therefore refused.
            if (in.size() != 6u + length || offset != image.bytes.size())
                return {Reply(request, {kRefused})};
            image.blocks.emplace_back(offset, length);
            image.bytes.insert(image.bytes.end(), in.begin() + 6, in.end());
            return {Reply(request, {kAccepted})};
        }
        case 0x2404: {
            if (m_Images.empty())
                return {Reply(request, {kRefused})};
            Image& image = m_Images.back();
            image.digestText.assign(in.begin(), in.end());
            // The digest is compared as text, so its letter case must match what Md5Text gives.
            image.verified = image.bytes.size() == image.announcedSize &&
                             image.digestText == BootLoaderModel::Md5Text(image.bytes);
            // After a mismatch the boot loader stays active and a new 24 02 can start over; after
            // a match it must be entered again first.
            if (image.verified)
                m_Boot = false;
            return {Reply(request, {image.verified ? kAccepted : kRefused})};
        }
        case 0x2C05: {
            if (in.size() < 5)
                return {Reply(request, {0x00, kRefused})};
            Chunk chunk{in[1], in[2], static_cast<uint16_t>(in[3] << 8 | in[4])};
            const bool whole = in.size() == 5u + chunk.length;
            // A chunk of the wrong size adds nothing to the package, though its header is still
            // logged below.
            if (whole)
                m_Package.insert(m_Package.end(), in.begin() + 5, in.end());
            // Taken before the push, so the first chunk is 0. Refused chunks count as well, except
            // those too short for a header.
            const int index = static_cast<int>(m_Chunks.size());
            m_Chunks.push_back(chunk);
            Frame reply = Reply(request, {chunk.flow, whole ? kAccepted : kRefused});
            if (index == s.wrongEchoChunk)
                reply.seq = static_cast<uint8_t>(reply.seq + 1);
            return {reply};
        }
        case 0x2C12:
            if (!s.answerWifi)
                return {};
            return {Reply(request, {s.wifiStatus})};
        case 0x2C07:
            m_Finished = true;
            // Only schedules the restart; its delay lets the answer below go out first.
            if (s.restartOnFinish)
                Restart();
            return {Reply(request, {kAccepted})};
        default:
            return {};
    }
}

}  // namespace boxsim
