#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scan/exclude_patterns.h"

struct git_repository;
struct git_index;

// A failure to read a repository that exists (a damaged index, an unreadable configuration).
class GitError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What git leaves out of a folder that lies in a work tree: the patterns of the .gitignore files
// from the top of the work tree down, of info/exclude and of core.excludesFile, with git's
// precedence (the nearest .gitignore first, core.excludesFile last) and its "!" re-inclusion,
// except that files in git's index are never left out, as git itself treats them. A folder that
// git ignores is left out unless the index holds a file below it; then only those files in it
// count.
//
// The patterns are read once per folder and matched here (asking libgit2 per path costs some
// 17 microseconds, a stat of every .gitignore on the way each time); repository discovery, the
// configuration and the index come from libgit2. Not for use from several threads at once.
class GitIgnore {
  public:
    // The rules for `folder` (an existing directory), or nullptr when it lies in no work tree
    // (outside any repository, in a bare one, or inside the .git folder). Throws GitError when a
    // repository is found but cannot be read. Without `readIndex`, every path is taken to be
    // tracked (nothing the patterns match is left out): for a walk of a change, whose every
    // entry git itself has named as tracked or as untracked and not ignored, which saves
    // reading the index a second time.
    static std::unique_ptr<GitIgnore> open(const std::filesystem::path& folder,
                                           bool readIndex = true);
    ~GitIgnore();

    GitIgnore(const GitIgnore&) = delete;
    GitIgnore& operator=(const GitIgnore&) = delete;

    // Whether git leaves out the entry at `pathBelow` (relative to the folder, "/" separators).
    bool skips(std::string_view pathBelow, bool isDirectory);
    // Whether the folder itself lies in a part of the work tree that git ignores (the folder or
    // one above it matches a pattern), whatever the index holds below it.
    bool folderIgnored();
    const std::filesystem::path& topOfWorkTree() const { return workTree; }

  private:
    struct RepositoryFree {
        void operator()(git_repository* repository) const noexcept;
    };
    struct IndexFree {
        void operator()(git_index* index) const noexcept;
    };
    // What applies inside one folder of the work tree.
    struct Folder {
        bool ignored = false;                         // the folder or one above it is ignored
        std::vector<const ExcludePatterns*> nearest;  // .gitignore lists, the folder's own first
    };
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    GitIgnore() = default;

    const Folder& folderAt(std::string_view path);  // path below the top, "" for the top
    bool ignores(const Folder& parent, std::string_view path, bool isDirectory) const;
    bool isTracked(const std::string& path) const;
    bool tracksBelow(const std::string& folder) const;

    std::unique_ptr<git_repository, RepositoryFree> repository;
    std::unique_ptr<git_index, IndexFree> index;
    std::filesystem::path workTree;
    std::string prefix;            // the folder below the top of the work tree: "" or "sub/dir/"
    ExcludePatterns infoExclude;   // $GIT_COMMON_DIR/info/exclude
    ExcludePatterns excludesFile;  // core.excludesFile, or git's default in the user's config
    std::deque<ExcludePatterns> gitignoreFiles;  // owns what Folder::nearest points at
    std::unordered_map<std::string, Folder, StringHash, std::equal_to<>> folders;
};
