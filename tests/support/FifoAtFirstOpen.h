#pragma once

#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FifoFile.h"
#include "tests/support/LoadedLibrary.h"

namespace testsupport {

// A FIFO put in a file's place at the moment the code under test opens it,
// for files whose names that code makes itself (a log file's name holds the
// time it was opened), where no FIFO can be left in advance. Every open of a
// watched thread, and of the threads it starts afterwards, waits while the
// watcher looks at the path: the first open of each path whose file name
// starts and ends as given finds a FifoFile there. Pass the object to
// ReturnsWithin as its FIFOs.
class FifoAtFirstOpen {
public:
    FifoAtFirstOpen(std::string nameStart, std::string nameEnd);
    // Ends the watch and removes the FIFOs. A watched thread that opens a
    // file afterwards fails (ENOSYS): the watched threads must be gone first.
    ~FifoAtFirstOpen();
    FifoAtFirstOpen(const FifoAtFirstOpen&) = delete;
    FifoAtFirstOpen& operator=(const FifoAtFirstOpen&) = delete;

    // Watches the calling thread for the rest of its life (a seccomp filter
    // that hands its opens to the watcher). Once per object. False when the
    // system lets no such filter be made; the test is then skipped.
    bool WatchThisThread();

    // The FIFOs made so far, in order.
    std::vector<std::filesystem::path> Paths() const;

    // As FifoFile's, for every FIFO made so far (ReadWritten: all together).
    void ReleaseReaders() const;
    std::string ReadWritten() const;

private:
    void Watch();
    void Look(const std::string& path);

    const std::string m_NameStart;
    const std::string m_NameEnd;
    int m_StopFd = -1;
    mutable std::mutex m_Mutex;  // guards what follows
    bool m_Stopping = false;
    int m_Listener = -1;
    std::set<std::string> m_Seen;
    std::list<FifoFile> m_Fifos;
    std::thread m_Watcher;
};

// Loads the J2534 library at `libraryPath` (its settings with LogFile=1
// already written) while a FIFO is put at the path of the log file it opens
// ("J2534_LOG_*.txt"), runs `session` (calls through its exports, their
// statuses in order), attaches a reader to the FIFO, runs `session` again and
// unloads. Expects that the load and both sessions return with every status
// 0, that exactly one FIFO was made, in `logFolder`, that nothing reached it,
// and that standard error said so once. Skips the test where the system
// lets no FIFO be put in place at the open.
void ExpectFifoAtTheLogFileNeitherWaitedOnNorWrittenTo(
    const std::string& libraryPath, const std::filesystem::path& logFolder,
    const std::function<std::vector<long>(const LoadedLibrary&)>& session);

}  // namespace testsupport
