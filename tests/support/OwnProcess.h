#pragma once

#include <chrono>
#include <string>

namespace testsupport {

// For a test of state that a process holds once: a program's start and end,
// or services that only the program's end takes down (and then for good).
// When this process runs that test alone (as ctest runs each test), gives
// false and the test goes on here. Otherwise runs the test alone in a new
// process of this test program (whose main enters a private network of its
// own), makes that run's verdict the test's (a failure shows the run's
// output; a run still going after `limit` is killed and fails), and gives
// true: the caller returns.
//
//   TEST_F(Fixture, Case) {
//       if (testsupport::RanInOwnProcess())
//           return;
//       ...
//   }
bool RanInOwnProcess(std::chrono::seconds limit = std::chrono::seconds(240));

// The same for a test that must run with `variable` (NAME=value) in the
// environment from its process's start (a setting the C library reads only
// then): gives false when this process has it, else runs the test alone in a
// new process that has it, and gives true.
bool RanInOwnProcessWith(const std::string& variable, std::chrono::seconds limit = std::chrono::seconds(240));

}  // namespace testsupport
