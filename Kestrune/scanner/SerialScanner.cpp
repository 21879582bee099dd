/*
 * Finds boxes on serial ports by matching USB ids, looking up the ports behind them and asking
 * each port for a serial number. A reply is turned into a hex dump, a regular expression cuts
 * twelve tokens out of it, and these become the bytes of the row's name. The ports are probed one
 * after another through a single shared port object, so each must be closed before the next is
 * opened.
 */
#include "Kestrune/scanner/SerialScanner.h"

#include <regex>

#include "common/FrameCodec.h"

namespace kestrune {
namespace {

struct AdapterId {
    int vid;
    int pid;
};
constexpr AdapterId kScannedAdapters[] = {
    {0x1A86, 0x55DA}, {0x0525, 0xA4A7}, {0x0000, 0x0002}, {0x045B, 0x5310}};

// The probe frames; their serial bytes are fixed.
constexpr const auto& kSerialInfoProbe = common::kSerialInfoRequest;
constexpr auto kIdentityProbe = common::RequestFrame(common::kFrameTargetMainUnit, 0, 0x21, 0x03);

constexpr uint32_t kWriteWaitMs = 1000;
constexpr uint32_t kReadWaitMs = 2000;
constexpr std::size_t kReplyBuffer = 255;

// Twelve "XX" tokens three characters apart, as bytes.
std::string TokensToBytes(const std::string& tokens) {
    std::string bytes;
    // The bound admits a last token without a blank behind it: "41 42 43" is read at 0, 3 and 6
    // and gives "ABC".
    for (std::size_t at = 0; at + 2 <= tokens.size() && bytes.size() < 12; at += 3) {
        bytes.push_back(static_cast<char>(std::stoi(tokens.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

std::string Search(const std::string& dump, const std::regex& pattern) {
    std::smatch match;
    if (!std::regex_search(dump, match, pattern))
        return {};
    try {
        return TokensToBytes(match[1].str());
    } catch (const std::exception&) {
        return {};  // a token that is not hexadecimal
    }
}

}  // namespace

int SerialScanner::ScanJ2534Device(std::vector<ScanResult>& results) {
    for (const common::UsbDeviceInfo& device : listUsbDevices()) {
        for (const AdapterId& adapter : kScannedAdapters) {
            if (device.vid == adapter.vid && device.pid == adapter.pid) {
                findComPorts(adapter.vid, adapter.pid, results);
                // The ids in the table are distinct, so a device can match just one entry.
                break;
            }
        }
    }
    return 0;
}

void SerialScanner::scanByVidPid(std::vector<ScanResult>& results, int vid, int pid) {
    for (const common::UsbDeviceInfo& device : listUsbDevices()) {
        if (device.vid == vid && device.pid == pid)
            findComPorts(vid, pid, results);
    }
}

std::vector<common::UsbDeviceInfo> SerialScanner::listUsbDevices() {
    return common::ListUsbDevices();
}

void SerialScanner::findComPorts(int vid, int pid, std::vector<ScanResult>& results) {
    std::vector<std::string> ports;
    common::FindComPortsByVidPid(vid, pid, ports);
    for (const std::string& port : ports) {
        ScanResult row;
        row.text = port;
        row.kind = kScanSerial;
        probePort(row);
        results.push_back(row);
    }
}

// The patterns below rely on this exact form: upper-case pairs with single blanks, so that bytes
// 61 33 0A become "61 33 0A".
std::string SerialScanner::hexDump(const uint8_t* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string dump;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            dump.push_back(' ');
        dump.push_back(kDigits[bytes[i] >> 4]);
        dump.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return dump;
}

std::string SerialScanner::serialFrom61_33(const std::string& dump) {
    // The gap is lazy, so the earliest twelve tokens that are followed by 00 are taken, possibly
    // straight after 61 33. The pattern is static and thus compiled once.
    static const std::regex pattern(R"(61 33[\s\S]*? (\S{2}(?: \S{2}){11}) 00)");
    return Search(dump, pattern);
}

std::string SerialScanner::serialFrom61_03(const std::string& dump) {
    // Stricter than the other pattern: the number must stand between 00 00 0D and 00 00, with at
    // least one byte between 61 03 and the first marker. The outer group holds all twelve tokens;
    // the inner one just repeats.
    static const std::regex pattern(R"(61 03 .*? 00 00 0D ((\S{2} ){11}\S{2}) 00 00)");
    return Search(dump, pattern);
}

void SerialScanner::probePort(ScanResult& row) {
    if (!m_Port.Open(row.text, 115200, 8, common::kNoParity, common::kOneStopBit))
        return;
    m_Port.SetTimeouts(50, 5, 1000, 10, 200);
    // The second probe goes out only when the first yields no name.
    for (const auto* probe : {&kSerialInfoProbe, &kIdentityProbe}) {
        // Input is emptied before the probe goes, not after: a box that
        // answers at once would otherwise have its answer thrown away.
        m_Port.Purge(common::kPurgeTxClear | common::kPurgeRxClear);
        m_Port.Write(probe->data(), probe->size(), nullptr, kWriteWaitMs);
        uint8_t reply[kReplyBuffer] = {};
        uint32_t count = 0;
        if (m_Port.IsOpen() && m_Port.Read(reply, sizeof reply, &count, kReadWaitMs)) {
            const std::string dump = hexDump(reply, count);
            // Comparing addresses tells which probe was sent and so which pattern fits its answer.
            // An answer without a match sets the name to "", which lets the loop go on.
            row.name = probe == &kSerialInfoProbe ? serialFrom61_33(dump) : serialFrom61_03(dump);
        }
        if (!row.name.empty())
            break;
    }
    // Reached after success and after silence alike, which frees m_Port for the next row.
    m_Port.Close();
}

}  // namespace kestrune
