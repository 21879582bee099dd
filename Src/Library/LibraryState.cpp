/*
 * Holds the library's process-wide state as separate atomics and shared texts, so each value can
 * be read or written alone from different threads, but no lock spans two of them.
 */
#include "Src/Library/LibraryState.h"

#include "common/SettingsStore.h"

namespace pelloran32 {

std::atomic<bool> GlobalStop{false};
std::atomic<bool> LibraryOpen{false};
std::atomic<int> TransportCode{kTransportUsb};
std::atomic<uint32_t> BoxAddress{0};
std::atomic<uint32_t> BoxAddressEx{0};
// The load hook sets the texts before the dynamic initialisers of other
// files may have run: they are constant-initialised, never dynamically.
constinit SharedText PortName;
constinit SharedText RotatingLogPath;
// LogPrint does not consult this flag: its file copy depends on whether the rotating log is open.
std::atomic<bool> LogToFile{true};
std::atomic<bool> ConsoleOutput{false};
std::atomic<bool> RemoteDiagnosis{false};
std::atomic<bool> BoxModelFlag{false};
constinit SharedText BoxModelText;
std::atomic<bool> FirmwareAtLeastV2312{false};
constinit SharedText FirmwareVersionCache;
std::atomic<bool> CanPins614InUse{false};
std::atomic<bool> SecondCanInUse{false};
std::atomic<int32_t> SerialHighPart{0};
std::atomic<int32_t> SerialLowPart{0};
constinit SharedText BoxSerialText;
std::atomic<int32_t> DoipMode{1};
// Starts at -1 because 0 is a valid descriptor.
std::atomic<int> ResponderSocket{-1};
CUSBDevice* UsbEnumerator = nullptr;

namespace {
std::atomic<uint8_t> FrameCounter{0};
}

void SetLoaderFlag(int value) {
    common::WriteConfigInt("Loader", value);
}

// The atomic add hands concurrent callers different values; a number repeats after 256 calls, so
// 255 is followed by 0.
uint8_t NextFrameCounter() {
    return FrameCounter.fetch_add(1);
}

}  // namespace pelloran32
