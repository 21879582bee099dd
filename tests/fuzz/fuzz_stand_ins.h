#pragma once

// Log lines of the code under fuzzing, counted by their format text.
namespace fuzzsupport {

void ResetLogCounts();
int LogCount(const char* format);

// The name the registration reader gives (the box model the settings name).
void SetRegisteredDeviceName(const char* name);

}  // namespace fuzzsupport
