/*
 * Records a fatal signal in a dump file and passes the signal on. Installing prepares the unwinder
 * and an alternate stack, then saves each earlier action in Previous while putting OnFatalSignal
 * in its place. The handler writes at most one dump, restores the saved action for its signal and
 * calls it or raises the signal again. Uninstalling reverses the setup; both run under
 * InstallMutex, which the handler never takes because locking a mutex is not async-signal-safe.
 */
#include "platform/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr std::size_t kAltStackSize = 64 * 1024;

std::mutex InstallMutex;
bool Installed = false;
// Slot i holds the earlier action of kSignals[i]; IndexOf gives the handler that i.
struct sigaction Previous[kSignalCount];
void* AltStack = nullptr;
std::atomic<bool> Dumping{false};

int IndexOf(int sig) {
    for (int i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == sig)
            return i;
    }
    return -1;
}

// Async-signal-safe text output: no stdio, no allocation.
void WriteText(int fd, const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0')
        ++n;
    while (n > 0) {
        ssize_t w = ::write(fd, text, n);
        if (w <= 0)
            return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Fills the buffer from its end, lowest digit first: 255 in base 16 stores 'f', then 'f' before
// it, and prints "ff". The do-while makes 0 print as "0". A 64-bit value needs at most 20 decimal
// digits, so it fits.
void WriteNumber(int fd, uintptr_t value, int base) {
    char digits[32];
    int i = sizeof digits - 1;
    digits[i] = '\0';
    do {
        digits[--i] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0 && i > 0);
    WriteText(fd, digits + i);
}

void WriteDump(int sig, siginfo_t* info) {
    // Created anew, never through a link someone left in the folder.
    ::unlink("crash.dump");
    int fd = ::open("crash.dump", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    WriteText(fd, "signal ");
    WriteNumber(fd, static_cast<uintptr_t>(sig), 10);
    WriteText(fd, " (");
    // Gives the name without its prefix, "SEGV" for SIGSEGV, and null for a number it does not
    // know.
    const char* name = sigabbrev_np(sig);
    WriteText(fd, name ? name : "?");
    WriteText(fd, ")\naddress 0x");
    WriteNumber(fd, reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16);
    WriteText(fd, "\npid ");
    WriteNumber(fd, static_cast<uintptr_t>(::getpid()), 10);
    WriteText(fd, "\nbacktrace:\n");
    void* frames[64];
    // backtrace_symbols_fd below writes straight to the descriptor, whereas backtrace_symbols
    // would allocate its result with malloc, which may be the very thing that crashed.
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    // The flag is never cleared, so the first signal writes the dump. If WriteDump faults with a
    // different signal, the handler is entered again, skips the dump and goes on to the earlier
    // action.
    if (!Dumping.exchange(true))
        WriteDump(sig, info);

    int i = IndexOf(sig);
    struct sigaction previous {};
    if (i >= 0)
        previous = Previous[i];
    // Ignoring is turned into the default action, so that the process still ends. The action is
    // restored before it is called: if an earlier handler returns and the fault repeats, the
    // signal goes to that handler directly.
    if (i < 0 || previous.sa_handler == SIG_IGN)
        previous.sa_handler = SIG_DFL;
    ::sigaction(sig, &previous, nullptr);
    // SA_SIGINFO tells which of the two handler members is in use, and so which arguments the
    // earlier handler expects.
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(sig, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
    } else {
        // Delivered with the default action once this handler returns; a
        // fault re-executes its instruction and meets the default action.
        ::raise(sig);
    }
}

}  // namespace

bool InstallCrashHandler() {
    std::lock_guard<std::mutex> lock(InstallMutex);
    // A second pass would save OnFatalSignal itself in Previous, and the handler would then hand
    // signals on to itself.
    if (Installed)
        return false;

    // backtrace() loads its unwinder on first use; do that now, outside any
    // signal handler.
    void* warm[2];
    ::backtrace(warm, 2);

    void* stack = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack != MAP_FAILED) {
        stack_t ss{};
        ss.ss_sp = stack;
        ss.ss_size = kAltStackSize;
        if (::sigaltstack(&ss, nullptr) == 0) {
            // Set only once the kernel has accepted the stack, so null means there is nothing to
            // release. Without one, installation still goes on and the handler runs on the
            // ordinary stack.
            AltStack = stack;
        } else {
            ::munmap(stack, kAltStackSize);
        }
    }

    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &action, &Previous[i]);
    Installed = true;
    return true;
}

void UninstallCrashHandler() {
    std::lock_guard<std::mutex> lock(InstallMutex);
    if (!Installed)
        return;
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction current {};
        // A handler that someone set after ours is left in place; writing Previous over it would
        // silently remove it.
        if (::sigaction(kSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
            current.sa_sigaction == OnFatalSignal) {
            ::sigaction(kSignals[i], &Previous[i], nullptr);
        }
    }
    if (AltStack != nullptr) {
        // The stack can be released only when it is this thread's and not in
        // use; otherwise it stays mapped (it is small).
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == AltStack &&
            !(current.ss_flags & SS_ONSTACK)) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            // The kernel must stop using the stack before it is unmapped, or a later SA_ONSTACK
            // signal on this thread would be delivered onto missing memory.
            if (::sigaltstack(&off, nullptr) == 0) {
                ::munmap(AltStack, kAltStackSize);
                AltStack = nullptr;
            }
        }
    }
    Installed = false;
}

}  // namespace platform
