#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>

namespace testsupport {

// A named pipe put in a file's place, as a user or another program may leave
// one. A reader that opens it blocking waits for a writer that never comes;
// the tests show that the code under test does not. Removed at the end.
class FifoFile {
public:
    // Replaces whatever is at `path` (the folder must exist).
    explicit FifoFile(std::filesystem::path path);
    ~FifoFile();
    FifoFile(const FifoFile&) = delete;
    FifoFile& operator=(const FifoFile&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    // Lets readers waiting in their open go: opens the write end without
    // waiting and closes it, so that they read an empty file.
    void ReleaseReaders() const;
    // Holds a read end from the first call to the end of the fixture (opened
    // without waiting, which lets writers waiting in their open go) and gives
    // what writers put in since the last call, without waiting for more.
    std::string ReadWritten() const;

private:
    std::filesystem::path m_Path;
    mutable int m_ReadEnd = -1;
};

// Runs `call` on a thread of its own and gives its result when it returns
// within `limit`. Otherwise nullopt, once the readers and writers waiting on
// `fifos` have been released and the call has ended: a test that meets the
// fault fails instead of hanging.
template <typename Call, typename... Fifos>
auto ReturnsWithin(std::chrono::milliseconds limit, Call call, const Fifos&... fifos)
    -> std::optional<decltype(call())> {
    auto result = std::async(std::launch::async, std::move(call));
    if (result.wait_for(limit) == std::future_status::ready)
        return result.get();
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        (fifos.ReleaseReaders(), ...);
        (fifos.ReadWritten(), ...);
    }
    result.get();
    return std::nullopt;
}

}  // namespace testsupport
