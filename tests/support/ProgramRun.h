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

}  // namespace testsupport
