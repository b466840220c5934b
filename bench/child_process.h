#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct ChildOutcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time of the child
    long peakKiB = 0;       // ru_maxrss of the child
};

// Runs `argv` (argv[0] looked up in PATH) with exactly `environment`, in `workingDirectory` when
// one is given, standard output and standard error into the given files, and waits. Throws
// std::system_error when the child cannot be started.
ChildOutcome runChild(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, const std::filesystem::path& out,
                      const std::filesystem::path& err,
                      const std::filesystem::path& workingDirectory = {});

// The median of the values (the mean of the middle two for an even count).
double median(std::vector<double> values);

}  // namespace bench
