/*
 * Runs git reproducibly for the benchmarks and counts matching lines in output files.
 */
#include "bench/git_tree.h"

#include <fstream>
#include <stdexcept>

#include "bench/child_process.h"

namespace bench {

void runGit(const std::filesystem::path& work, const std::filesystem::path& tree,
            const std::vector<std::string>& args) {
    // The -c setting must precede the subcommand, which is the first entry of args; args must not
    // be empty.
    std::vector<std::string> argv = {"git", "-c", "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child sees only these variables, and HOME points at the work folder, so the caller's own
    // git settings stay out.
    const ChildOutcome outcome =
        runChild(argv,
                 {"PATH=/usr/bin:/bin", "HOME=" + work.string(), "GIT_CONFIG_NOSYSTEM=1",
                  "GIT_AUTHOR_NAME=bench", "GIT_AUTHOR_EMAIL=bench@example.invalid",
                  "GIT_COMMITTER_NAME=bench", "GIT_COMMITTER_EMAIL=bench@example.invalid"},
                 work / "git.out", work / "git.err", tree);
    if (outcome.status != 0) {
        throw std::runtime_error("git " + args.front() + " failed (see " +
                                 (work / "git.err").string() + ")");
    }
}

std::size_t countLinesStartingWith(const std::filesystem::path& file, const std::string& prefix) {
    // A file that cannot be opened yields a count of 0, not an error.
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.starts_with(prefix) ? 1 : 0;
    }
    return count;
}

}  // namespace bench
