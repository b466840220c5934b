#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// What the benchmarks over git work trees share.
namespace bench {

// Runs `git <args>` in `tree` with a fixed identity, no system or user configuration and "main"
// as the first branch; its output goes to git.out and git.err in `work`. Throws
// std::runtime_error when git fails.
void runGit(const std::filesystem::path& work, const std::filesystem::path& tree,
            const std::vector<std::string>& args);

// How many lines of `file` start with `prefix`.
std::size_t countLinesStartingWith(const std::filesystem::path& file, const std::string& prefix);

}  // namespace bench
