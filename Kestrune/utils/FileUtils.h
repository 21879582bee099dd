#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/FileVersion.h"

namespace kestrune {

// File helpers of the device manager: package unpacking and clean-up, log
// archiving, the installed library's version. Paths are UTF-8 texts; a path
// built here joins with '/'. No shared state: any thread may call them.

// The names of the plain files directly in `folder` (subfolders are left
// out), sorted as the Windows file system lists a folder: without regard to
// letter case, then byte order. Empty when the folder cannot be listed.
std::vector<std::string> listFiles(const std::string& folder);

// "0%d" / "0%d.%d" / "0%d.%d.%d" / "0%d.%d.%d.%d" of the file's version note
// for 1, 2, 3 or any other number of parts; "" without one.
using common::GetFileVersionText;

// Creates `archive` (an existing file of that name is replaced) holding the
// file `source` under the name `entry`, deflated, encrypted with `password`
// when one is given. True when both the archive and the entry were written;
// on false the archive may be left incomplete. A `source` that is not a
// regular file (a FIFO, a folder) fails at once, never waited on.
bool zipOneFile(const std::string& source, const std::string& archive, const std::string& entry,
                const char* password = nullptr);

// Extracts every entry of `archive` below `destination` (created when
// missing), folders of the entry names included. An entry whose name is
// absolute, names a drive or climbs with "..", and any path that would pass
// through a symbolic link, is not written: nothing ever lands outside the
// destination. Entries are written as plain files (mode 0644); an entry that
// fails its checksum is removed again. Returns 0 once the archive was read
// (the callers check the files they need), -1 when it is no zip archive or
// cannot be opened (a download that brought an error page): nothing is
// written then, not even the destination.
int unzipAll(const std::string& archive, const std::string& destination);

// The folder names and file name an archive entry's stored name makes below
// the destination ('/' and '\' both separate; empty and "." parts dropped);
// `isFolder` when the name ends in a separator. None for a name that would
// leave the destination: empty, absolute, naming a drive ("C:" first),
// climbing with "..", or holding a NUL.
std::optional<std::vector<std::string>> zipEntryComponents(const std::string& name, bool& isFolder);

// Deletes every file and subfolder of `folder`, then the folder. Stops at the
// first thing it cannot delete (what went before stays deleted). A file
// without write permission counts as read-only and is not deleted, as on
// Windows. Symbolic links are deleted themselves, never followed. 0, or -1.
int deleteFolderTree(const std::string& folder);

// The first file named exactly `name` (case-sensitive) found depth-first
// below `folder`, in listFiles order, as folder + "/" + name; folders and
// files whose names begin with '.' are skipped, links to folders are not
// followed. "" when none.
std::string findFileInTree(const std::string& folder, const std::string& name);

}  // namespace kestrune
