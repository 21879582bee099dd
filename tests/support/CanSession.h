#pragma once

// A diagnostic application's calls on one CAN channel (500 kbit/s), made
// through the exports of a loaded J2534 library: 04.04 and 05.00 behind one
// interface, so that one table of end-to-end cases covers both libraries.
// A message is given as its bytes: the 4-byte CAN id, then the data. Every
// call returns the export's status as it came. Calls may come from several
// threads at once, as an application makes them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LoadedLibrary.h"

namespace testsupport {

class CanSession {
public:
    virtual ~CanSession() = default;

    // PassThruOpen, then PassThruConnect of the CAN channel; the first
    // status that is not 0.
    virtual long Open() = 0;
    virtual long Close() = 0;
    // The battery voltage, pin 16: READ_VBATT (04.04) or READ_PIN_VOLTAGE
    // on J1962 pin 16 (05.00).
    virtual long ReadBatteryVoltage(unsigned long* millivolts) = 0;
    // A pass filter for one 11-bit CAN id.
    virtual long StartPassFilter(uint32_t canId, unsigned long* filterId) = 0;
    // One message, without waiting for its transmission: PassThruWriteMsgs
    // with time-out 0 (04.04), PassThruQueueMsgs (05.00).
    virtual long Write(const std::vector<uint8_t>& message) = 0;
    // Several messages in one such call; *taken gets the count the library
    // wrote back (how many it took).
    virtual long WriteSeveral(const std::vector<std::vector<uint8_t>>& messages, unsigned long* taken) = 0;
    virtual long StartPeriodic(const std::vector<uint8_t>& message, unsigned long intervalMs) = 0;
    // PassThruStopPeriodicMsg of every periodic message started; the first
    // status that is not 0.
    virtual long StopPeriodic() = 0;
    // PassThruGetLastError's text.
    virtual std::string LastError() const = 0;
};

std::unique_ptr<CanSession> MakeCanSession0404(const LoadedLibrary& lib);
std::unique_ptr<CanSession> MakeCanSession0500(const LoadedLibrary& lib);

}  // namespace testsupport
