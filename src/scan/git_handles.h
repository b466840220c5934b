#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <git2.h>

// A libgit2 object owned by a unique_ptr that frees it with its own free function.
template <class T, void (*Free)(T*)>
struct GitFree {
    void operator()(T* object) const noexcept { Free(object); }
};
template <class T, void (*Free)(T*)>
using GitPointer = std::unique_ptr<T, GitFree<T, Free>>;

using GitRepository = GitPointer<git_repository, git_repository_free>;
using GitObject = GitPointer<git_object, git_object_free>;
using GitCommit = GitPointer<git_commit, git_commit_free>;
using GitTree = GitPointer<git_tree, git_tree_free>;
using GitTreeEntry = GitPointer<git_tree_entry, git_tree_entry_free>;
using GitBlob = GitPointer<git_blob, git_blob_free>;
using GitDiff = GitPointer<git_diff, git_diff_free>;

// The repository that holds a folder, and where the folder lies in its work tree.
struct WorkTreeFolder {
    GitRepository repository;             // null when no repository holds the folder
    const char* workDirectory = nullptr;  // the top of the work tree; null when bare or none
    std::optional<std::string> prefix;    // as folderPrefixBelow(); nothing when outside
};

// Opens the repository that holds `folder` (searching up from it), libgit2 set up first.
WorkTreeFolder openWorkTreeFolder(const std::filesystem::path& folder);

// The folder's path below `top` ("" or "sub/dir/", "/" separators), or nothing when it does not
// lie below it, lies inside its .git folder, or either cannot be resolved.
std::optional<std::string> folderPrefixBelow(const std::filesystem::path& folder,
                                             const std::filesystem::path& top);
