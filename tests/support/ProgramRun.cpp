/*
 * Starts other programs by fork and execv: one kind runs to its end while its standard output is
 * collected through a pipe, the other stays beside the test until stopped. Both build the argument
 * array before the fork, so that the child needs only system calls to reach execv, and both reap
 * the child through the same wait.
 */
#include "tests/support/ProgramRun.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace testsupport {
namespace {

// The pointers lead into the strings of `argv`, which must outlive the result; execv needs the
// closing null.
std::vector<char*> ArgumentsOf(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

// A child ended by a signal gives -1, as does a failed wait; an interrupted wait is repeated.
int WaitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv) {
    ProgramRun run;
    if (argv.empty())
        return run;
    std::vector<char*> args = ArgumentsOf(argv);
    int out[2];
    if (::pipe(out) != 0)
        return run;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buf[512];
    // Drained before the wait, or a child with much output would block on a full pipe. End of file
    // needs every write end closed, the parent's too.
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
            run.output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    run.exitStatus = WaitForExit(pid);
    return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv) {
    if (argv.empty())
        return;
    std::vector<char*> args = ArgumentsOf(argv);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    m_Pid = pid;
}

BackgroundProgram::~BackgroundProgram() {
    Stop();
}

int BackgroundProgram::Stop() {
    if (m_Pid <= 0)
        return -1;
    const pid_t pid = m_Pid;
    // Cleared first, so that a second Stop, or the destructor after Stop, cannot signal an id that
    // was reaped and reused.
    m_Pid = -1;
    ::kill(pid, SIGTERM);
    return WaitForExit(pid);
}

}  // namespace testsupport
