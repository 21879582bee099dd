#pragma once

#include <filesystem>
#include <string>

namespace fuzzsupport {

// Gives the process a HOME, data root and settings file of its own (under a
// temporary folder removed at exit) and a sysfs without devices: targets
// whose code reads settings or looks for boxes never see the user's files or
// the machine's devices, and nothing makes them wait for one. `settings` is
// the settings file's text. Returns the temporary folder.
const std::filesystem::path& UsePrivateHome(const std::string& settings);

}  // namespace fuzzsupport
