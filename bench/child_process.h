#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct ChildOutcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    double seconds = 0;
    long peakKiB = 0;  // ru_maxrss of the child
};

// Runs `argv` with exactly `environment`, stdout and stderr into the given files, and waits.
// Throws std::system_error when the child cannot be started.
ChildOutcome runChild(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, const std::filesystem::path& out,
                      const std::filesystem::path& err);

}  // namespace bench
