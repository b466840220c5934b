#pragma once

#include <string>

// Joins every element of the argument vector, the program path at index 0 included, with single
// spaces. No quoting is added or removed.
std::string joinCommandLine(int argc, const char* const* argv);

// Resolves one setting: the environment variable `key` if it is set (even to ""), else the first
// "--KEY=value" in `commandLine`, else the first "--KEY value", else `defaultValue`. A value found
// on the command line ends at the next space. Pure apart from reading the environment.
std::string getConfigValue(const std::string& key, const std::string& commandLine,
                           const std::string& defaultValue);
