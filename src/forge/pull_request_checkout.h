#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "forge/diff_lines.h"

// Why a checkout's git data cannot be read; what() is one line.
class CheckoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The work tree of a pull request's checkout as git holds it: where the reviewed folder lies in
// the repository, the pull request's diff (from the merge base of its base and head commits to
// the head commit, three lines of context, renames found as the forges find them), and whether a
// file in the work tree is the head commit's. A CI job often checks out the merge of the head
// into the base instead, whose line numbers differ from the head's wherever the base changed the
// same file: only a file whose text equals the head's may carry comments on its lines.
class PullRequestCheckout {
  public:
    // Throws CheckoutError when the folder lies in no git work tree, or the base or the head
    // commit is not in the clone (a shallow one, say) or cannot be read.
    static PullRequestCheckout open(const std::filesystem::path& folder,
                                    const std::string& baseCommit, const std::string& headCommit);

    PullRequestCheckout(PullRequestCheckout&&) noexcept;
    PullRequestCheckout& operator=(PullRequestCheckout&&) noexcept;
    ~PullRequestCheckout();

    // The folder's path from the top of the work tree: "" or "sub/dir/".
    const std::string& folderPrefix() const { return prefix; }
    // The pull request's diff, paths from the top of the repository.
    const DiffLineMap& diff() const { return lines; }
    // Whether the work tree's file at `repositoryPath` holds exactly the bytes of that file in
    // the head commit. False when either is missing or is not a regular file.
    bool matchesHead(std::string_view repositoryPath) const;

  private:
    struct Git;
    PullRequestCheckout();

    std::unique_ptr<Git> git;
    std::string prefix;
    std::filesystem::path top;  // the work tree
    DiffLineMap lines;
};
