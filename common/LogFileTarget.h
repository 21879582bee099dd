#pragma once

#include <string>

namespace common {

// Guards the open of a log file, which every logger we use (spdlog,
// log4cplus) does by name and blocking: a FIFO in the file's place would
// hold the caller until a reader comes, and lines sent to a FIFO, socket or
// device are not a log. True when something other than a regular file
// stands at `path`; the caller then opens nothing there and leaves the file
// copy of its log out. The first refusal of a path in the process is said in
// one line on standard error (standard output belongs to the host program).
// False for a regular file, for a new one (created here, empty, as the
// logger's open would) and for a path that cannot be opened for another
// reason (missing folder, no permission): the logger's own open then
// decides as before. Never blocks; any thread.
bool RefuseNonRegularLogFile(const std::string& path);

}  // namespace common
