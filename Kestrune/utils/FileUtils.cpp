/*
 * Lists, zips, unpacks, deletes and searches files by way of the C++ filesystem library, minizip
 * and POSIX calls. ListFolder feeds the listing, the deletion and the search, so those visit names
 * in the same sorted order. Zipping runs AddFile between opening and closing the archive.
 * Unpacking passes each stored name through SafeComponents before MakeFolders and ExtractCurrent
 * touch the disk, so the order of check and write matters there. No state is kept between calls.
 */
#include "Kestrune/utils/FileUtils.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/FileHead.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// 64 KiB, small enough that the casts to uInt and unsigned at the zlib and minizip calls lose
// nothing.
constexpr std::size_t kCopyBlock = 64 * 1024;

// The Windows file system lists names in upper-cased order.
std::string Upper(std::string text) {
    for (char& c : text) {
        // Only ASCII letters change. The bytes of a multi-byte UTF-8 character are all 0x80 or
        // above and pass through untouched.
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Compares upper-cased names and falls back to the raw bytes on a tie, so two different names
// never count as equal and the sorted order is fixed. "b" comes after "A"; "a" and "A" tie, and
// the byte order puts "A" first.
bool ListingOrder(const std::string& a, const std::string& b) {
    const std::string ua = Upper(a);
    const std::string ub = Upper(b);
    return ua != ub ? ua < ub : a < b;
}

struct Entry {
    std::string name;
    bool folder = false;  // a real folder, not a link to one
};

// The folder's entries in listing order; nullopt when it cannot be listed.
std::optional<std::vector<Entry>> ListFolder(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return std::nullopt;
    std::vector<Entry> entries;
    for (const fs::directory_entry& e : it) {
        // An entry whose status cannot be read stays in the list as a non-folder, so
        // deleteFolderTree still meets it and makes its own lstat.
        std::error_code statEc;
        const fs::file_status status = e.symlink_status(statEc);
        entries.push_back({e.path().filename().string(), !statEc && fs::is_directory(status)});
    }
    // The directory iterator promises no order, so the order callers rely on comes from this sort
    // alone.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return ListingOrder(a.name, b.name); });
    return entries;
}

std::string Join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// The CRC-32 of what `in` holds, read from its start; leaves it at the start
// again.
uint32_t StreamCrc(FILE* in, bool& ok) {
    std::vector<unsigned char> block(kCopyBlock);
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), in)) > 0)
        crc = crc32(crc, block.data(), static_cast<uInt>(n));
    // fread returns 0 both at the end and on an error; ferror tells them apart. The rewind lets
    // AddFile read the same bytes again for compression.
    ok = !std::ferror(in) && std::fseek(in, 0, SEEK_SET) == 0;
    return static_cast<uint32_t>(crc);
}

// Lets unique_ptr close the stream on every return path. fclose also closes the descriptor given
// to fdopen, so the descriptor is closed by hand only while no stream owns it.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Adds one entry to an archive that is already open; closing the archive stays with the caller,
// whatever this returns. With a password the source is read twice, first for its checksum and then
// for its data.
bool AddFile(zipFile zip, const std::string& source, const std::string& entry, const char* password) {
    // One open for the file's facts and bytes, and one that never waits: a
    // FIFO left in a file's place (a rotated log being archived) would hold
    // a blocking open for ever. Anything but a regular file is left out.
    int fd = -1;
    if (platform::OpenRegularFile(source, fd) != platform::FileReadStatus::Ok)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    const std::unique_ptr<FILE, FileCloser> in(::fdopen(fd, "rb"));
    if (!in) {
        ::close(fd);
        return false;
    }
    zip_fileinfo info{};
    std::tm local{};
    const std::time_t mtime = st.st_mtime;
    if (localtime_r(&mtime, &local) != nullptr) {
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        // minizip wants the full year but counts months from 0 as tm does, so only the year is
        // converted: 124 becomes 2024. If the time cannot be converted, the date fields stay zero.
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    }
    uint32_t crc = 0;
    // The encryption header goes out ahead of the data and carries part of the CRC, so the
    // checksum must be known before the entry is opened. Without a password it stays 0 and the
    // extra pass is saved.
    if (password != nullptr) {
        bool ok = false;
        crc = StreamCrc(in.get(), ok);
        if (!ok)
            return false;
    }
    // From 4294967295 bytes on, a size no longer fits the 32-bit fields of a plain zip entry, and
    // minizip must be told so before the first byte is written.
    const int zip64 = static_cast<uint64_t>(st.st_size) >= 0xFFFFFFFFull ? 1 : 0;
    // The negative window bits select raw deflate data without a zlib header, which is what a zip
    // entry holds.
    if (zipOpenNewFileInZip3_64(zip, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                password, crc, zip64) != ZIP_OK) {
        return false;
    }
    bool ok = true;
    std::vector<unsigned char> block(kCopyBlock);
    std::size_t n;
    while (ok && (n = std::fread(block.data(), 1, block.size(), in.get())) > 0) {
        ok = zipWriteInFileInZip(zip, block.data(), static_cast<unsigned>(n)) == ZIP_OK;
    }
    if (std::ferror(in.get()))
        ok = false;
    // Runs after a failed read or write too, since the entry is still open in the archive.
    if (zipCloseFileInZip(zip) != ZIP_OK)
        ok = false;
    return ok;
}

// The components of an entry name below the destination; nullopt for a name
// that would leave it. Both '/' and '\' separate, since archives made on
// Windows may use either.
std::optional<std::vector<std::string>> SafeComponents(const std::string& name, bool& isFolder) {
    // Taken from the raw name because splitting loses the last separator: "a/b/" and "a/b" both
    // give the parts a and b.
    isFolder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return std::nullopt;
    std::vector<std::string> parts;
    std::string part;
    // Ends one component. "a/./b//c.txt" gives a, b and c.txt, while "a/../b" is refused outright,
    // even though it would end up inside the destination.
    auto flush = [&]() -> bool {
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
        return true;
    };
    for (char c : name) {
        // The system calls stop at a NUL, so the path created would differ from the one checked
        // here.
        if (c == '\0')
            return std::nullopt;
        if (c == '/' || c == '\\') {
            if (!flush())
                return std::nullopt;
        } else {
            part.push_back(c);
        }
    }
    // The last component has no separator after it and would otherwise be neither checked nor
    // kept.
    if (!flush())
        return std::nullopt;
    // "C:" as the first component is a drive.
    if (!parts.empty() && parts.front().size() == 2 && parts.front()[1] == ':')
        return std::nullopt;
    // The list can be empty without being refused: "./" has no parts left, and the extraction then
    // has nothing to make.
    return parts;
}

// Makes the folders of `parts` below `base`; false when one exists as
// anything but a real folder (a link could lead outside).
bool MakeFolders(const fs::path& base, const std::vector<std::string>& parts, std::size_t count) {
    // Only the first `count` parts are made, so a file's own name can be left off: a, b, c.txt
    // with count 2 makes a and a/b.
    fs::path at = base;
    for (std::size_t i = 0; i < count; ++i) {
        at /= parts[i];
        struct stat st {};
        // lstat reports a link as a link; stat would show its target and let it pass as a folder.
        if (::lstat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
            continue;
        }
        // EEXIST is accepted because something may have appeared since the first look. The second
        // lstat then decides whether it is a real folder.
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

// Writes the archive's current entry to its place below `base`. A failure is not reported;
// unzipAll goes on with the next entry.
void ExtractCurrent(unzFile zip, const fs::path& base, const std::vector<std::string>& parts) {
    if (parts.empty() || !MakeFolders(base, parts, parts.size() - 1))
        return;
    fs::path target = base;
    for (const std::string& part : parts)
        target /= part;
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return;
    // MakeFolders has checked the folders above, and O_NOFOLLOW covers the last part: the open
    // fails if a link stands there. An existing plain file is emptied and overwritten.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    std::vector<unsigned char> block(kCopyBlock);
    while (ok) {
        const int n = unzReadCurrentFile(zip, block.data(), static_cast<unsigned>(block.size()));
        if (n == 0)
            break;
        if (n < 0) {
            ok = false;
            break;
        }
        std::size_t done = 0;
        while (ok && done < static_cast<std::size_t>(n)) {
            // write may take fewer bytes than offered, so `done` marks where to go on: of 65536
            // bytes with 40000 taken, the next round offers 25536.
            const ssize_t w = ::write(fd, block.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                ok = false;
            else
                done += static_cast<std::size_t>(w);
        }
    }
    if (unzCloseCurrentFile(zip) != UNZ_OK)
        ok = false;  // a checksum mismatch shows here
    if (fd >= 0) {
        // Some write errors only surface at close, so its result counts as well.
        if (::close(fd) != 0)
            ok = false;
        // Only a target that this call opened is removed. Where the open failed, for example on a
        // link, whatever stands there stays.
        if (!ok)
            ::unlink(target.c_str());
    }
}

}  // namespace

std::optional<std::vector<std::string>> zipEntryComponents(const std::string& name, bool& isFolder) {
    return SafeComponents(name, isFolder);
}

std::vector<std::string> listFiles(const std::string& folder) {
    std::vector<std::string> names;
    const auto entries = ListFolder(folder);
    if (!entries)
        return names;
    for (const Entry& e : *entries) {
        if (e.name == "." || e.name == "..")
            continue;
        std::error_code ec;
        // This test follows links, unlike Entry::folder, so a link to a folder is left out as
        // well. A dangling link is no folder and stays in the list.
        if (fs::is_directory(fs::path(folder) / e.name, ec))
            continue;
        names.push_back(e.name);
    }
    return names;
}

bool zipOneFile(const std::string& source, const std::string& archive, const std::string& entry,
                const char* password) {
    zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr)
        return false;
    const bool added = AddFile(zip, source, entry, password);
    // Closed before the two results are combined, so a failed AddFile still gets the archive
    // finished and its handle released.
    const bool closed = zipClose(zip, nullptr) == ZIP_OK;
    return added && closed;
}

int unzipAll(const std::string& archive, const std::string& destination) {
    unzFile zip = unzOpen64(archive.c_str());
    if (zip == nullptr)
        return -1;
    // The archive is opened and its entry count read before the destination is created, so a file
    // that is no archive leaves no folder behind.
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        unzClose(zip);
        return -1;
    }
    std::error_code ec;
    fs::create_directories(destination, ec);
    const fs::path base(destination);
    {
        int status = unzGoToFirstFile(zip);
        // The step to the next entry sits in the loop header, so each `continue` below skips one
        // entry without getting stuck on it.
        for (ZPOS64_T i = 0; i < global.number_entry && status == UNZ_OK;
             ++i, status = unzGoToNextFile(zip)) {
            unz_file_info64 info{};
            // Asked twice: the first call gives the length of the name, the second fills a buffer
            // of exactly that size.
            if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
                continue;
            std::string name(info.size_filename, '\0');
            if (unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0,
                                        nullptr, 0) != UNZ_OK) {
                continue;
            }
            bool isFolder = false;
            const auto parts = SafeComponents(name, isFolder);
            if (!parts)
                continue;
            if (isFolder) {
                MakeFolders(base, *parts, parts->size());
            } else {
                ExtractCurrent(zip, base, *parts);
            }
        }
    }
    unzClose(zip);
    return 0;
}

int deleteFolderTree(const std::string& folder) {
    const auto entries = ListFolder(folder);
    if (!entries)
        return -1;
    for (const Entry& e : *entries) {
        if (e.name == "." || e.name == "..")
            continue;
        const std::string path = Join(folder, e.name);
        // Links have `folder` false and go on to unlink below, so the recursion never enters a
        // link's target.
        if (e.folder) {
            if (deleteFolderTree(path) != 0)
                return -1;
            continue;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return -1;
        // On POSIX the folder's permissions decide whether unlink works, so a read-only file has
        // to be refused here: mode 0444 has no write bit, 0644 has one. A link's own mode says
        // nothing about its target and is not tested.
        if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return -1;
        if (::unlink(path.c_str()) != 0)
            return -1;
    }
    // rmdir takes only an empty folder, so an entry added since the listing makes the call return
    // -1.
    return ::rmdir(folder.c_str()) == 0 ? 0 : -1;
}

std::string findFileInTree(const std::string& folder, const std::string& name) {
    const auto entries = ListFolder(folder);
    if (!entries)
        return {};
    for (const Entry& e : *entries) {
        if (e.name.empty() || e.name.front() == '.')
            continue;
        const std::string path = Join(folder, e.name);
        if (e.folder) {
            // Files and folders share one order, so a/x.txt is found before an x.txt beside folder
            // a, but b.txt before c/b.txt.
            std::string found = findFileInTree(path, name);
            if (!found.empty())
                return found;
            continue;
        }
        std::error_code ec;
        // A link to a folder can still carry the wanted name here; is_directory follows it and
        // rules it out.
        if (e.name == name && !fs::is_directory(path, ec))
            return path;
    }
    return {};
}

}  // namespace kestrune
