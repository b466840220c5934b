#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// What the benchmark programs share on their command lines.
namespace bench {

// The value after option argv[i] (advancing i to it). Throws std::runtime_error naming the
// option when there is none.
std::string optionValue(int& i, int argc, char** argv);

// `given` when not empty (created if missing), otherwise a new folder below the temporary
// folder whose name starts with `prefix`. Throws std::system_error when it cannot be made.
std::filesystem::path makeWorkFolder(const std::filesystem::path& given, std::string_view prefix);

}  // namespace bench
