#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The folder that stands for the installed tree "C:\Kestrune": $KESTRUNE_HOME when set and not empty,
// otherwise ${XDG_DATA_HOME:-$HOME/.local/share}/Kestrune. The environment is read at every call.
// When the root does not exist yet it is created with its "config" and "log" folders (mode 0755), as
// an installation would have left them; failures are ignored, so a caller then fails to read or write
// beneath it. An existing root is never completed: a missing "config" folder stays missing.
std::filesystem::path DataRoot();

// The environment that chooses DataRoot() ($KESTRUNE_HOME, $XDG_DATA_HOME and $HOME) as one text: while
// it gives the same text, DataRoot() names the same folder. Reads only the environment, so a caller
// that keeps a path below the root can tell cheaply whether the path still holds.
std::string DataRootChoice();
// DataRootChoice() == choice, without building the text.
bool IsDataRootChoice(std::string_view choice);

// Maps a Windows path below "C:\Kestrune" (prefix matched without case, '\' or '/' separators) into
// DataRoot(). Folder components are spelled lower-case, so "Log" and "log" are one folder; the last
// component keeps its spelling when it holds a '.' (a file name) and is lower-cased otherwise.
// Any other path comes back unchanged except that '\' becomes '/'.
std::filesystem::path MapPath(std::string_view windowsPath);

}  // namespace platform
