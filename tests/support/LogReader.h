#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Standard Base64 decoding (RFC 4648); stops at the first character outside
// the alphabet.
std::string Base64Decode(std::string_view text);

// The lines of a scrambled log file ("\r\n"-separated Base64 texts), each
// decoded and XOR-ed with the 20-character key.
std::vector<std::string> ReadScrambledLog(const std::filesystem::path& file, std::string_view key);

// Every line of every scrambled log file under `folder`, in file-name order.
std::vector<std::string> ReadScrambledLogs(const std::filesystem::path& folder, std::string_view key);

// The built-in key of the libraries' log scrambler.
inline constexpr std::string_view kDefaultLogKey = "Kx7#qLm2@Vr9!tZp4&Ws";

}  // namespace testsupport
