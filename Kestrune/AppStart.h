#pragma once

#include <functional>
#include <string>

namespace kestrune {

class DlgUpg;

// Process start-up before the first window: the log, the language table and
// the web warm-up, in this order.
void appInit();
// The counterpart of appInit, after the message loop: ends the web requests
// and box sessions in progress (and refuses new ones), stops and joins the
// task schedules, lets go of their tasks (which join their own threads) and
// joins the warm-up. Blocks until each has ended; afterwards no thread of the
// tasks uses anything that the end of the process frees.
void appShutdown();

// What the program does once the window backend is installed: start-up, the
// main window and its message loop, shut-down (appShutdown, then the main
// window, which joins its own short threads). Both ways of closing the main
// window (its close button and the window manager's close) end the loop.
// `afterCreate`, when set, is called with the created main window before
// the loop runs. Returns 0.
int RunPelloran(const std::function<void(DlgUpg&)>& afterCreate = {});

}  // namespace kestrune
