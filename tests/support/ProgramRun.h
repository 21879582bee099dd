#pragma once

#include <string>
#include <vector>

namespace testsupport {

// What a program run left: its exit status (-1 when it did not exit
// normally, 127 when it could not be started) and everything it wrote to
// standard output.
struct ProgramRun {
    int exitStatus = -1;
    std::string output;
};

// Runs `argv` (argv[0] the program's path) in a child process and waits for
// it; standard error stays the test's.
ProgramRun RunProgram(const std::vector<std::string>& argv);

// A program running in a child process beside the test (standard output and
// error stay the test's) until Stop or the object's end sends it SIGTERM and
// waits for it.
class BackgroundProgram {
public:
    explicit BackgroundProgram(const std::vector<std::string>& argv);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    bool Started() const { return m_Pid > 0; }
    // SIGTERM, then waits: the exit status (-1 when it did not exit normally
    // or was not running).
    int Stop();

private:
    int m_Pid = -1;
};

}  // namespace testsupport
