#pragma once

#include <string>
#include <vector>

#include "Kestrune/scanner/J2534DevScanner.h"
#include "common/OverlappedSerialPort.h"
#include "common/UsbFinder.h"

namespace kestrune {

// Finds boxes behind USB-serial adapters: the serial ports of the known
// adapters, each asked for the box's serial number (21 33, then 21 03).
// Every port found gives a row, with an empty name when no box answered.
// Blocks up to about 8 s per port (two writes, two reads of 2 s).
class SerialScanner : public J2534DevScanner {
public:
    // For every present USB device of the four known adapters
    // (1A86:55DA, 0525:A4A7, 0000:0002, 045B:5310): findComPorts. Returns 0.
    int ScanJ2534Device(std::vector<ScanResult>& results) override;
    // For every present USB device with exactly this vid and pid: findComPorts.
    void scanByVidPid(std::vector<ScanResult>& results, int vid, int pid);
    // The present USB devices.
    static std::vector<common::UsbDeviceInfo> listUsbDevices();
    // One probed row (kind 0, text = the port) per serial port of the
    // present devices with this vid and pid.
    void findComPorts(int vid, int pid, std::vector<ScanResult>& results);
    // Opens the port in row.text at 115200 8N1 and asks for the serial
    // number; row.name gets the twelve bytes of the answer, or stays as it
    // was when the port does not open.
    void probePort(ScanResult& row);
    // "%02X " per byte, the last without the blank.
    static std::string hexDump(const uint8_t* bytes, std::size_t count);
    // The serial number in a hex dump of a 61 33 (or 61 03) answer; "" without one.
    static std::string serialFrom61_33(const std::string& dump);
    static std::string serialFrom61_03(const std::string& dump);

private:
    common::OverlappedSerialPort m_Port;
};

}  // namespace kestrune
