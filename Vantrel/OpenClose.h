#pragma once

#include <cstdint>
#include <string>

namespace pelloran32 {

class DeviceIo;

// PassThruOpen and PassThruClose without the final status recording (the
// exports pass their result through ErrorMessage::SetStatus).
int32_t OpenBox(void* pName, unsigned long* pDeviceID);
int32_t CloseBox(unsigned long deviceId);

// The serial text that the box answers to the serial-information request on
// a short-lived probe connection of the current transport; "" without an
// answer (and always for USB).
std::string ProbeBoxSerialNumber();

// 0..6 from the serial text: 6 for a text that is not 12 characters long;
// for a text with letters the family of its alphanumeric prefix (6 when
// none matches); for digits only 1 with a known numeric prefix, else 0.
// Family 4 takes the short open.
int SerialFamily(const std::string& serial);

// Asks the box's system side whether it serves J2534 here and whether the
// diagnosis is local or remote (sets RemoteDiagnosis). 0 accepted, 26
// rejected or unanswered, 8 no connection.
int32_t DiagnosisModeQuery(uint32_t address, uint32_t addressEx, DeviceIo* device);

// Disconnects every connected channel of the channel map. 0, 8 when the
// device lost its connection, 26 without a device.
int32_t DisconnectAllProtocol(DeviceIo* device);

}  // namespace pelloran32
