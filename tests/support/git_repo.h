#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// A repository made with the git command in a folder of the test. git runs without the system's
// or the user's configuration, and the repository's own configuration points core.excludesFile
// at excludesFile(), so that no setting of the machine's user takes part (libgit2 reads the
// user's configuration, but the repository's value wins over it).
class GitRepo {
  public:
    // `git init` in `workTree`, which is created when missing.
    explicit GitRepo(std::filesystem::path workTree);

    // Runs git with `args` in the work tree and returns its standard output; throws
    // std::runtime_error with git's standard error when git ends with a status above
    // `okStatus` (check-ignore says "nothing ignored" with 1).
    std::string git(const std::vector<std::string>& args, int okStatus = 0) const;
    // Writes `content` to `relative` below the work tree, creating folders on the way.
    std::filesystem::path write(const std::string& relative, std::string_view content) const;
    // `git add -f` of the paths and a commit.
    void commit(const std::vector<std::string>& relatives) const;

    // What git names as changed since `base` below `folder` (relative to the work tree; "" for
    // all of it), relative to that folder: `git diff --name-only --diff-filter=ACMRT base` and
    // the untracked files git does not ignore.
    std::set<std::string> changedSince(const std::string& folder, const std::string& base) const;
    // The new side's line numbers of each file's hunks in `git diff -M -U<context> base` below
    // `folder`: with no context the added lines, with 3 the lines within the hunks.
    // With `head` (a commit), the diff is from `base` to that commit instead of the work tree.
    std::map<std::string, std::set<long>> hunkLinesSince(const std::string& folder,
                                                         const std::string& base, int context,
                                                         const std::string& head = "") const;

    // One file of `git diff -M -U3 <from> [<to>]` as a reviewer reads it line by line.
    struct DiffFile {
        std::string oldPath;  // the "a/" side: the old name of a rename, the path of a new file
        // Every line of the new side within a hunk: nothing for an added line ("+"), the old
        // side's number for an unchanged one (" ").
        std::map<long, std::optional<long>> lines;
    };
    // The files of that diff by their new path from the top of the work tree; `to` empty
    // compares with the work tree. A deleted file is left out.
    std::map<std::string, DiffFile> diffLines(const std::string& from,
                                              const std::string& to = "") const;

    const std::filesystem::path& path() const { return root; }
    // core.excludesFile of the repository (absolute; missing until written).
    std::filesystem::path excludesFile() const { return root / ".git" / "test-excludes"; }

    // The absolute path of the git command from PATH, or "" when there is none.
    static std::string program();

  private:
    std::filesystem::path root;
};
