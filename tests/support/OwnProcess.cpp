/*
 * Runs the current GoogleTest test again in a fresh process of the same program and carries the
 * verdict back. Both public functions return true once that run is over, so the calling test
 * should then return, and false when the present process is already the one to run the body in.
 * The child reaches the same call and gets false, because the filter leaves it a single test or
 * because the variable is set. RunAlone does the work: spawn, collect output through a pipe, reap,
 * judge.
 */
#include "tests/support/OwnProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

// This process's environment without what would make the new run skip its
// test (a shard of another index) or overwrite this run's report.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('='));
        if (name != "GTEST_SHARD_INDEX" && name != "GTEST_TOTAL_SHARDS" &&
            name != "GTEST_SHARD_STATUS_FILE" && name != "GTEST_OUTPUT" && name != "XML_OUTPUT_FILE")
            variables.push_back(variable);
    }
    return variables;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the spawn. The closing
// null is what ends argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Runs the current test alone in a new process of this test program, with
// `variable` (NAME=value) added to its environment when not empty, and makes
// that run's verdict the test's.
void RunAlone(const std::string& variable, std::chrono::seconds limit) {
    const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test.test_suite_name()) + "." + test.name();

    // The later search for result lines needs plain, full output, hence no colour and no brief
    // mode. Disabled tests are allowed so that one being run here also runs there.
    std::vector<std::string> arguments = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                          "--gtest_filter=" + name, "--gtest_also_run_disabled_tests",
                                          "--gtest_color=no", "--gtest_brief=0"};
    std::vector<std::string> environment = ChildEnvironment();
    if (!variable.empty()) {
        // The prefix keeps the '=', so "A=1" displaces "A=0" but not "AB=1". A leftover older
        // entry could be the one the child's getenv finds, and it would then start yet another
        // run.
        const std::string prefix = variable.substr(0, variable.find('=') + 1);
        std::erase_if(environment, [&](const std::string& v) { return v.starts_with(prefix); });
        environment.push_back(variable);
    }
    std::vector<char*> argv = Pointers(arguments);
    std::vector<char*> envp = Pointers(environment);

    int output[2];
    // With O_CLOEXEC the child keeps only the two copies made by dup2. Once the parent has closed
    // its own write end too, the read below can see the end of the output.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the run of " << name << ": " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message below uses that and not errno.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        ADD_FAILURE() << "could not start the run of " << name << ": " << std::strerror(spawned);
        return;
    }

    // Its output until it closes it, or until the time is up.
    std::string text;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd readable{output[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            break;
        // A time-out or an interrupted poll goes back to the top, where the deadline is checked
        // again.
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(output[0]);
    int status = 0;
    // The child may close its output and live on, so the same deadline applies here. WNOHANG gives
    // 0 while it runs, and the loop goes on after a kill until the child is reaped.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Tested first, since a killed child would otherwise be reported as ended by a signal. Exit
    // status 0 is not enough for a pass: a skipped test and a filter that matched nothing give it
    // too, so the output decides.
    if (killed) {
        ADD_FAILURE() << name << " did not end within " << limit.count() << " s in a process of its own:\n"
                      << text;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << name << " failed in a process of its own ("
                      << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status)))
                      << "):\n"
                      << text;
    } else if (text.find("[  SKIPPED ] " + name) != std::string::npos) {
        // GTEST_SKIP contains a return, which here leaves only the lambda; the current test is
        // still marked as skipped.
        [] { GTEST_SKIP() << "skipped in a process of its own"; }();
    } else if (text.find("[       OK ] " + name) == std::string::npos) {
        ADD_FAILURE() << name << " did not run in a process of its own:\n" << text;
    }
}

}  // namespace

bool RanInOwnProcess(std::chrono::seconds limit) {
    // Also true when the user selected just this test: the process is then already its own.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() <= 1)
        return false;
    RunAlone(std::string(), limit);
    return true;
}

bool RanInOwnProcessWith(const std::string& variable, std::chrono::seconds limit) {
    const std::string name = variable.substr(0, variable.find('='));
    const char* value = std::getenv(name.c_str());
    // `variable` must have the form NAME=value. For "A=1" an unset A or A=0 leads to a new run,
    // and only A=1 lets the body run here.
    if (value != nullptr && name + "=" + value == variable)
        return false;
    RunAlone(variable, limit);
    return true;
}

}  // namespace testsupport
