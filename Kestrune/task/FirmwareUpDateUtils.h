#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune {

// The box side of a firmware upgrade: boot-loader entry, token handshake,
// name and size, the image in 4096-byte blocks, the digest check; and the
// preparation of the image file (download, unzip). Every exchange goes over
// this object's session to the box's main unit and blocks for at most its
// reply time-out (2 s; 5 s for the name and size). Not shared between threads.
class CFirmwareUpDateUtils {
public:
    CFirmwareUpDateUtils() = default;
    virtual ~CFirmwareUpDateUtils() = default;

    // Starts the session loop and opens the configured session; waits up to
    // 10 s for it to connect: 0, -1, or sessionInit's error unchanged.
    int createConnect();
    // Removes the session (if any).
    void closeConnect();
    void setProductType(int family) { productType = family; }

    // Flashes the image file of the soft type ("1"/"2" Download, "3" J2534):
    // alphanumeric serials enter the boot loader by mode, digit serials by a
    // reset into it. False for an empty serial or any failed step.
    bool FirmwareUpDate(const std::string& serialNumber, const std::string& softType,
                        const std::string& file);
    bool FirmwareUpDateAlphanumeric(const std::string& softType, const std::string& file);
    bool FirmwareUpDateDigit(const std::string& softType, const std::string& file);

    // 21 14 up to five times; mode 0 (or no reply) means the boot loader
    // already runs, any other mode (readBoxMode) switchBoot.
    bool EnterBoot();
    // 24 07 (product types 4, 5, 8: the box restarts, reconnected after 4 s)
    // or 25 05. 0 or -1.
    int switchBoot();
    // 25 05 02, then a reconnect after 1 s.
    bool resetToBoot();
    // 25 02 02 for the token, 25 03 02 + token to unlock.
    bool SafetyCheck();
    bool readAndSendImage(const std::string& softType, const std::string& file, std::string& digest);
    // False for length 0 (digest untouched); else the MD5 text.
    static bool imageDigest(const uint8_t* bytes, std::size_t length, std::string& digest);
    int notifyFirmwareInfo(const std::string& softType, uint32_t length);
    int sendBin(const uint8_t* bytes, std::size_t length);
    bool checkDigest(const std::string& digest);
    // Product types 0 to 3: soft type "3" must be 0x70000 bytes, "1" and "2"
    // 0x60000 bytes; everything else passes.
    static bool checkFileSize(std::size_t length, int productType, const std::string& softType);

    // Preparation of the image file of an alphanumeric serial: the boot
    // loader, then up to three tries of asking the firmware-information
    // service for the image's address (and its size and digest, checked when
    // given) and downloading it. 0 or -1.
    int AlphaFirmwareUpgradePrepare(const std::string& serialNumber, const std::string& softType,
                                    const std::string& imageFile);
    // Of a digit serial: the package from `address`, unzipped beside itself.
    // 0, -1 (download failed) or -2 (unzip failed).
    int DigitFirmwareUpgradePrepare(const std::string& serialNumber, const std::string& address,
                                    const std::string& package);
    // Up to three downloads 100 ms apart: 0 or -1.
    static int downloadFile(const std::string& address, const std::string& file);
    // The package path before its first ".zip"; "" without one.
    static std::string zipFolderOf(const std::string& package);
    // Empties the folder and extracts the package into it (never outside
    // it): 0 when the image (Diagnostic/Configure/Download/DOWNLOAD.BIN below
    // the folder) is there afterwards; -1 when the folder cannot be emptied, the package cannot
    // be opened or it lacks the image.
    static int unzipPackage(const std::string& package, const std::string& folder);

    int sessionId = -1;
    int productType = 10;
    std::string serial;

private:
    bool firmwareUpDate(const std::string& softType, const std::string& file, bool digit);
    // Asks the firmware-information service; true with an address.
    bool requestImageInfo(const std::string& serialNumber, const std::string& softType, std::string& address,
                          long long& size, std::string& md5);
};

// Where the images of the two kinds live (below the data root). A package
// unzips into the folder named like it without ".zip"; the image lies in it
// as Diagnostic/Configure/Download/DOWNLOAD.BIN.
std::string downloadPackagePath();
std::string j2534PackagePath();
std::string downloadImagePath();
std::string j2534ImagePath();

}  // namespace kestrune
