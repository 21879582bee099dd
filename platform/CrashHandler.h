#pragma once

namespace platform {

// Process-wide crash handler: on a fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) it writes a small "crash.dump" into the current folder
// (signal, fault address and a backtrace; mode 0600; never a memory image of
// the host process), then hands the signal on to the handler that was there
// before, so the process still dies of its signal (or the host's own handler
// runs).
//
// Install returns false when it was already installed. The handler runs on
// an alternate signal stack on the installing thread, so it works even after
// a stack overflow there.
bool InstallCrashHandler();

// Puts the previous handlers back where ours is still the installed one.
// Must run before the code of the handler is unloaded.
void UninstallCrashHandler();

}  // namespace platform
