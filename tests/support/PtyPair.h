#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A pseudo-terminal standing in for a serial line: the code under test opens
// the slave path as its serial device, the test (or the box simulator)
// drives the master.
//
// The pair also holds a slave descriptor of its own, in raw mode, so the
// line stays up while the code under test closes and reopens its side (the
// master would otherwise see a hang-up) and bytes written to the master
// before that opening are neither echoed nor held for a line end.
class PtyPair {
public:
    PtyPair();  // fails the running test (ASSERT-style) when no pty can be made
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Valid() const { return m_Master >= 0 && m_Slave >= 0; }
    const std::string& SlavePath() const { return m_SlavePath; }
    int Master() const { return m_Master; }
    int Slave() const { return m_Slave; }

    // Gives the master away (to BoxSimulator::ServeFd); the pair no longer
    // closes it.
    int ReleaseMaster();
    // Closes the master: the slave side sees a hang-up.
    void CloseMaster();

    // Writes all bytes to the master.
    void WriteMaster(const std::vector<uint8_t>& bytes);
    // Reads from the master until `count` bytes came or `timeout` passed.
    std::vector<uint8_t> ReadMaster(std::size_t count, std::chrono::milliseconds timeout);
    // Bytes waiting in the slave's input (written to the master, not read yet).
    int SlaveInputPending() const;
    // Waits until at least `count` bytes wait in the slave's input.
    bool WaitSlaveInput(int count, std::chrono::milliseconds timeout) const;

private:
    int m_Master = -1;
    int m_Slave = -1;
    std::string m_SlavePath;
};

}  // namespace testsupport
