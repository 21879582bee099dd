#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// How the read of a file ended.
enum class FileReadStatus {
    Ok,
    Absent,      // no such file, or a component of its folder is not a folder
    NotRegular,  // a folder, FIFO, socket or device stands in the file's place
    TooLarge,    // the file holds more than the reader's limit
    Failed,      // the file could not be opened or examined
    ReadError,   // a read of the opened file failed
};

// Whether the file was opened at all: what tells a file that cannot be opened
// (absent, not a regular file, refused) from one that cannot be read.
inline bool WasOpened(FileReadStatus status) {
    return status == FileReadStatus::Ok || status == FileReadStatus::TooLarge ||
           status == FileReadStatus::ReadError;
}

// Opens a regular file for reading (close-on-exec). A FIFO or a device put in
// the file's place is never waited on: the open does not block, and anything
// but a regular file is refused. Ok with `fd` owned by the caller; any other
// status leaves `fd` at -1.
FileReadStatus OpenRegularFile(const std::filesystem::path& file, int& fd);

// Opens a regular file for appending, as a log is written: created when
// absent (its folder must exist; mode 0666 less the umask, as fopen does),
// close-on-exec. As with OpenRegularFile, nothing in the file's place is
// waited on (a FIFO without a reader would hold a blocking open until one
// comes) and anything but a regular file is NotRegular, a FIFO with a
// reader included. Absent when a folder of the path is missing. Ok with
// `fd` owned by the caller (O_NONBLOCK stays set; it changes nothing for a
// regular file); any other status leaves `fd` at -1.
FileReadStatus OpenRegularFileForAppend(const std::filesystem::path& file, int& fd);

// Reads a regular file (opened as OpenRegularFile does) whole into `text`
// when it holds at most `maxBytes` bytes. A longer file is TooLarge, found
// from its size before anything is read where the size tells (a file that
// grows while it is read is found at the byte beyond the limit). `text` is
// empty on every status but Ok. Blocks only for the file's own reads.
FileReadStatus ReadRegularFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& text);

// The first `maxBytes` bytes of a regular file, or all of a shorter one: for
// small files of known purpose (a registration file, a sysfs attribute) where
// anything longer is not what the caller looks for. nullopt when the file
// cannot be opened or read, or is not a regular file (a folder or a FIFO in
// its place fails; neither blocks).
std::optional<std::string> ReadFileHead(const std::filesystem::path& file, std::size_t maxBytes);

}  // namespace platform
