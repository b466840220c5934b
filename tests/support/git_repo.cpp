/*
 * Builds git work trees for tests by running the real git command, and turns git's diff output
 * into sets of paths and line numbers. Each command goes through GitRepo::git, which finds the
 * program, shuts out the machine's configuration and runs it in the work tree by way of runChild.
 * Files are written first and then committed; the query methods compare a base with the work tree
 * or, where one is given, with a second commit.
 */
#include "support/git_repo.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/child_process.h"

namespace fs = std::filesystem;

GitRepo::GitRepo(fs::path workTree) : root(std::move(workTree)) {
    fs::create_directories(root);
    // Naming the branch here makes it "main" whatever default the installed git has.
    git({"-c", "init.defaultBranch=main", "init", "-q"});
    git({"config", "core.excludesFile", excludesFile().string()});
}

// `okStatus` is the highest exit status accepted, for commands that use 1 as an answer rather than
// a failure. A git killed by a signal leaves -1 and always throws. `args` must not be empty, since
// the error message names its first element.
std::string GitRepo::git(const std::vector<std::string>& args, int okStatus) const {
    const std::string command = program();
    if (command.empty()) {
        throw std::runtime_error("no git command in PATH");
    }
    ChildOptions options;
    // Paths with non-ASCII characters then arrive as plain bytes instead of quoted escapes, and
    // the parsers below can take them as they are.
    options.args = {"-c", "core.quotePath=false"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.workingDirectory = root.string();
    options.timeoutSeconds = 60;
    // System and user configuration are cut off, and a fixed identity lets commits work on a
    // machine without one. The unset variables matter when the tests run from a git hook, where
    // they would direct commands to the outer repository.
    options.env = {
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"XDG_CONFIG_HOME", (root / ".git" / "no-xdg").string()},
        {"GIT_AUTHOR_NAME", "Test"},
        {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
        {"GIT_COMMITTER_NAME", "Test"},
        {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
        {"GIT_DIR", std::nullopt},
        {"GIT_WORK_TREE", std::nullopt},
        {"GIT_INDEX_FILE", std::nullopt},
    };
    const ChildResult result = runChild(command, options);
    if (result.exitStatus < 0 || result.exitStatus > okStatus) {
        throw std::runtime_error("git " + args.front() + " ended with " +
                                 std::to_string(result.exitStatus) + ": " + result.err);
    }
    return result.out;
}

fs::path GitRepo::write(const std::string& relative, std::string_view content) const {
    const fs::path target = root / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + target.string());
    }
    return target;
}

void GitRepo::commit(const std::vector<std::string>& relatives) const {
    // "-f" adds files that ignore rules would hold back, and "--" keeps a path that begins with a
    // dash from being read as an option.
    std::vector<std::string> add = {"add", "-f", "--"};
    add.insert(add.end(), relatives.begin(), relatives.end());
    git(add);
    git({"commit", "-q", "-m", "test"});
}

// execve does not search PATH, so the full path is needed. With "/a:/b" the first try is /a/git;
// then three characters are dropped and /b/git follows. An empty result means that none was found.
std::string GitRepo::program() {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        const fs::path candidate = fs::path(folders.substr(0, colon)) / "git";
        std::error_code error;
        // With the error code passed in, a folder that cannot be read counts as a miss instead of
        // throwing.
        if (fs::is_regular_file(candidate, error)) {
            return candidate.string();
        }
        folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
    }
    return {};
}

namespace {

// A final line feed adds no empty line: "a\nb\n" gives "a" and "b". A last line without one is
// kept.
std::vector<std::string> linesOfText(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(
            text.substr(from, end == std::string::npos ? std::string::npos : end - from));
        from = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

}  // namespace

// Joins two lists, because diff does not report untracked files. Deleted files are filtered out,
// ignored ones are left out by --exclude-standard, and paths are relative to `folder`.
std::set<std::string> GitRepo::changedSince(const std::string& folder,
                                            const std::string& base) const {
    const std::string scope = folder.empty() ? "." : folder;
    std::set<std::string> paths;
    for (const std::string& path : linesOfText(git(
             {"-C", scope, "diff", "--relative", "--name-only", "--diff-filter=ACMRT", base}))) {
        paths.insert(path);
    }
    for (const std::string& path :
         linesOfText(git({"-C", scope, "ls-files", "--others", "--exclude-standard"}))) {
        paths.insert(path);
    }
    return paths;
}

// Collects the new-side lines that the hunks cover, context included. An empty `head` compares
// `base` with the work tree.
std::map<std::string, std::set<long>> GitRepo::hunkLinesSince(const std::string& folder,
                                                              const std::string& base, int context,
                                                              const std::string& head) const {
    const std::string scope = folder.empty() ? "." : folder;
    std::map<std::string, std::set<long>> lines;
    std::string file;
    std::vector<std::string> args = {
        "-C", scope, "diff", "--relative", "-M", "-U" + std::to_string(context), base};
    if (!head.empty()) {
        args.push_back(head);
    }
    for (const std::string& line : linesOfText(git(args))) {
        if (line.starts_with("+++ ")) {
            file = line.substr(std::string("+++ b/").size());
        } else if (line.starts_with("@@ ")) {
            const std::size_t plus = line.find(" +");
            const std::string range = line.substr(plus + 2, line.find(" @@") - plus - 2);
            const std::size_t comma = range.find(',');
            const long start = std::stol(range.substr(0, comma));
            const long count = comma == std::string::npos ? 1 : std::stol(range.substr(comma + 1));
            for (long number = start; number < start + count; ++number) {
                lines[file].insert(number);
            }
        }
    }
    return lines;
}

// Maps each new-side line shown in a hunk to its old number, or to nullopt when it was added.
// After "@@ -4,3 +4,4 @@" the lines " a", "+b", " c", " d" give 4 to 4, 5 to nullopt, 6 to 5 and 7
// to 6.
std::map<std::string, GitRepo::DiffFile> GitRepo::diffLines(const std::string& from,
                                                            const std::string& to) const {
    std::vector<std::string> args = {"diff", "-M", "-U3", "--no-color", from};
    if (!to.empty()) {
        args.push_back(to);
    }
    std::map<std::string, DiffFile> files;
    std::string oldPath;
    DiffFile* file = nullptr;
    long oldLine = 0;
    long newLine = 0;
    bool inHeader = false;  // between "diff --git" and the first hunk, where "---" names a side
    for (const std::string& line : linesOfText(git(args))) {
        if (line.starts_with("diff --git ")) {
            // Until a "+++" line names a new path, hunks have no file to go to. That is how a
            // deleted file is skipped instead of being added to the one before it.
            file = nullptr;
            oldPath.clear();
            inHeader = true;
        } else if (inHeader && line.starts_with("--- ")) {
            oldPath = line == "--- /dev/null" ? "" : line.substr(std::string("--- a/").size());
        } else if (inHeader && line.starts_with("+++ ")) {
            if (line == "+++ /dev/null") {
                continue;  // deleted
            }
            const std::string newPath = line.substr(std::string("+++ b/").size());
            file = &files[newPath];
            // A file that is new has no old path, so it gets its own; only a rename makes the two
            // differ.
            file->oldPath = oldPath.empty() ? newPath : oldPath;
        } else if (line.starts_with("@@ ") && file != nullptr) {
            // "@@ -old[,count] +new[,count] @@"
            inHeader = false;
            // stol stops at the comma or blank after the number, so the counts need no parsing.
            oldLine = std::stol(line.substr(4));
            newLine = std::stol(line.substr(line.find(" +") + 2));
        } else if (file != nullptr && !line.empty() && line[0] == '+') {
            file->lines[newLine++] = std::nullopt;
        } else if (file != nullptr && !line.empty() && line[0] == '-') {
            // A removed line moves only the old counter, which keeps later context lines paired
            // correctly.
            ++oldLine;
        } else if (file != nullptr && !line.empty() && line[0] == ' ') {
            file->lines[newLine++] = oldLine++;
        }
    }
    return files;
}
