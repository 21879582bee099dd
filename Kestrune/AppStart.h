#pragma once

#include <functional>
#include <string>

namespace kestrune {

class DlgUpg;

// Process start-up before the first window: the log, the language table and
// the web warm-up, in this order.
void appInit();
// The counterpart of appInit, after the message loop: nothing to undo.
void appShutdown();

// What the program does once the window backend is installed: start-up, the
// main window and its message loop, shut-down. `afterCreate`, when set, is
// called with the created main window before the loop runs. Returns 0.
int RunPelloran(const std::function<void(DlgUpg&)>& afterCreate = {});

}  // namespace kestrune
