#pragma once

#include <string>

namespace kestrune {

// One installable part of the box (an image or the system package): what the
// box reports beside what the web services publish. A plain value.
struct VersionBlock {
    std::string softType;        // "1" Download image, "3" J2534 image (firmware list, alphanumeric serials)
    std::string name;            // package name (firmware), or the system name the box reports
    std::string currentVersion;  // read from the box
    std::string latestVersion;   // from the web services
    std::string downloadUrl;     // from the web services
};

// What the device manager knows of the connected box. A plain value: copies
// are deep, nothing is shared.
struct DeviceInfoRecord {
    std::string serial;  // 12 characters when read
    VersionBlock download;
    VersionBlock j2534;
    VersionBlock system;
    VersionBlock systemParts;  // the two parts of the first system-version text
    std::string libraryVersion = "01.16";
    int sessionId = 0;

    // Empties serial and libraryVersion, the download, j2534 and system
    // blocks, and sets sessionId 0; systemParts keeps its texts.
    void reset() {
        serial.clear();
        libraryVersion.clear();
        download = VersionBlock();
        j2534 = VersionBlock();
        system = VersionBlock();
        sessionId = 0;
    }
};

}  // namespace kestrune
