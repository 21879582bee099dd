#pragma once

#include <cstdint>
#include <vector>

namespace pelloran32 {

// Status of every failure of UpdateFirmwareFromFile (the J2534 time-out).
inline constexpr int kFirmwareUpdateFailed = 9;

// Flashes a firmware file into the box on the network: finds the box by a
// discovery broadcast (else the setting UpdateBoxAddress), reads its serial,
// sends `secondPath` to a box of the older family and `firstPath` to any
// other through the box's boot loader, reads the new firmware version back
// and records serial and versions in section "Info" of the info file
// config.ini. Returns 0, or 9 for every failure (the reason goes to the log).
// A null path counts as a file that cannot be opened. Blocks the caller for
// the whole transfer; never throws.
int UpdateFirmwareFromFile(const char* firstPath, const char* secondPath);

// The image file whole into `image`, which the caller passes empty. False
// when the path is null or the file does not open; true with `image` left as
// it is when the file's size cannot be found, is 0 or does not fit the boot
// loader's 32 bits.
bool ReadFirmwareImage(const char* path, std::vector<uint8_t>& image);

}  // namespace pelloran32
