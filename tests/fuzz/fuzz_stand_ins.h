#pragma once

// Log lines of the code under fuzzing, counted by their format text.
namespace fuzzsupport {

void ResetLogCounts();
int LogCount(const char* format);

}  // namespace fuzzsupport
