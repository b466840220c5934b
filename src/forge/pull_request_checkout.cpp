/*
 * Reads a pull request's diff out of the local clone with libgit2 and compares work-tree files
 * with the head commit. `open` does the heavy part once: it resolves both commits, finds their
 * merge base, diffs the two trees and copies the lines into the checkout's own map. The diff
 * itself is then freed, while the repository and the head's tree stay open for later `matchesHead`
 * calls. Git failures in `open` become a CheckoutError; in `matchesHead` they simply mean false.
 */
#include "forge/pull_request_checkout.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include <git2.h>

#include "scan/git_handles.h"
#include "scan/libgit2_library.h"

namespace fs = std::filesystem;

namespace {

// The commit a revision names, or a CheckoutError that says which one is missing.
GitCommit commitOf(git_repository* repository, const std::string& revision, const char* role) {
    // The revision is resolved to whatever object it names and then peeled, so an annotated tag
    // also leads to its commit.
    git_object* raw = nullptr;
    int status = git_revparse_single(&raw, repository, revision.c_str());
    // Takes ownership before the status is looked at, so the object is released on the throwing
    // path too.
    const GitObject object(raw);
    git_object* peeled = nullptr;
    if (status == 0) {
        status = git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT);
    }
    if (status != 0) {
        throw CheckoutError(std::string("the pull request's ") + role + " commit " + revision +
                            " is not in this clone (" + lastGitError(status) +
                            "); check out with the full history");
    }
    // The cast holds because the peel asked for GIT_OBJECT_COMMIT. The peeled object has a
    // reference of its own and outlives `object`.
    return GitCommit(reinterpret_cast<git_commit*>(peeled));
}

// The tree is a separate libgit2 object owned by the returned handle, so it stays valid after the
// commit is freed.
GitTree treeOf(git_commit* commit) {
    git_tree* raw = nullptr;
    const int status = git_commit_tree(&raw, commit);
    if (status != 0) {
        throw CheckoutError("cannot read the tree of commit " +
                            std::string(git_oid_tostr_s(git_commit_id(commit))) + " (" +
                            lastGitError(status) + ")");
    }
    return GitTree(raw);
}

// Gathers the new side's lines of every hunk while libgit2 walks the diff.
struct LineCollector {
    std::vector<FileDiff> files;
};

// libgit2 calls this once per file, ahead of that file's lines; a non-zero return would stop the
// walk. A deleted file has no new side to comment on and gets no entry.
int onFile(const git_diff_delta* delta, float /*progress*/, void* payload) {
    auto& collector = *static_cast<LineCollector*>(payload);
    if (delta->status == GIT_DELTA_DELETED || delta->new_file.path == nullptr) {
        return 0;
    }
    FileDiff file;
    file.path = delta->new_file.path;
    // A modified file gets its own path here and a renamed one its former path; an added file
    // keeps oldPath empty.
    if (delta->status != GIT_DELTA_ADDED && delta->old_file.path != nullptr) {
        file.oldPath = delta->old_file.path;
    }
    collector.files.push_back(std::move(file));
    return 0;
}

// Adds a line to the file that `onFile` pushed last, relying on the walk's order. It must skip
// deleted files just as `onFile` does, or their lines would land in the entry of the file before.
// Removed lines have no new line number (-1) and drop out at the same check.
int onLine(const git_diff_delta* delta, const git_diff_hunk* /*hunk*/, const git_diff_line* line,
           void* payload) {
    auto& collector = *static_cast<LineCollector*>(payload);
    if (delta->status == GIT_DELTA_DELETED || collector.files.empty() || line->new_lineno <= 0) {
        return 0;
    }
    DiffLine diffLine;
    diffLine.newLine = static_cast<std::uint32_t>(line->new_lineno);
    if (line->origin == GIT_DIFF_LINE_ADDITION) {
        diffLine.kind = DiffLineKind::Added;
    } else if (line->origin == GIT_DIFF_LINE_CONTEXT) {
        diffLine.kind = DiffLineKind::Context;
        diffLine.oldLine = static_cast<std::uint32_t>(std::max(line->old_lineno, 0));
    } else {
        // Other origins, such as the marks for a missing newline at the end of a file, are not
        // lines of text.
        return 0;
    }
    collector.files.back().lines.push_back(diffLine);
    return 0;
}

}  // namespace

// Members are destroyed in reverse order, so the tree and the commit go before the repository they
// belong to; keep `repository` first.
struct PullRequestCheckout::Git {
    GitRepository repository;
    GitCommit head;
    GitTree headTree;
};

// These are defaulted here and not in the header because destroying the unique_ptr needs the
// complete `Git` type. A moved-from checkout has no `git`, which `matchesHead` answers with false.
PullRequestCheckout::PullRequestCheckout() = default;
PullRequestCheckout::PullRequestCheckout(PullRequestCheckout&&) noexcept = default;
PullRequestCheckout& PullRequestCheckout::operator=(PullRequestCheckout&&) noexcept = default;
PullRequestCheckout::~PullRequestCheckout() = default;

PullRequestCheckout PullRequestCheckout::open(const fs::path& folder, const std::string& baseCommit,
                                              const std::string& headCommit) {
    PullRequestCheckout checkout;
    checkout.git = std::make_unique<Git>();
    WorkTreeFolder opened = openWorkTreeFolder(folder);
    checkout.git->repository = std::move(opened.repository);
    git_repository* repository = checkout.git->repository.get();
    if (!opened.prefix) {
        throw CheckoutError("the folder " + folder.string() + " lies in no git work tree");
    }
    checkout.top = opened.workDirectory;
    checkout.prefix = *opened.prefix;

    const GitCommit base = commitOf(repository, baseCommit, "base");
    checkout.git->head = commitOf(repository, headCommit, "head");
    checkout.git->headTree = treeOf(checkout.git->head.get());
    // Diffing from the merge base leaves out what the base branch gained since. If head branched
    // off at A and the base moved on to B, the diff runs from A to head; from B it would show the
    // base's new work as removed.
    git_oid mergeBase;
    int status = git_merge_base(&mergeBase, repository, git_commit_id(checkout.git->head.get()),
                                git_commit_id(base.get()));
    if (status != 0) {
        throw CheckoutError("cannot find the merge base of the pull request's base " + baseCommit +
                            " and head " + headCommit + " (" + lastGitError(status) +
                            "); check out with the full history");
    }
    git_commit* rawMergeCommit = nullptr;
    status = git_commit_lookup(&rawMergeCommit, repository, &mergeBase);
    const GitCommit mergeCommit(rawMergeCommit);
    if (status != 0) {
        throw CheckoutError("cannot read the merge base " +
                            std::string(git_oid_tostr_s(&mergeBase)) + " (" + lastGitError(status) +
                            ")");
    }
    const GitTree mergeTree = treeOf(mergeCommit.get());

    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    // With INCLUDE_TYPECHANGE a file that became a symlink, say, is one entry instead of a
    // deletion and an addition.
    options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_IGNORE_SUBMODULES;
    options.context_lines = 3;
    git_diff* rawDiff = nullptr;
    status = git_diff_tree_to_tree(&rawDiff, repository, mergeTree.get(),
                                   checkout.git->headTree.get(), &options);
    const GitDiff diff(rawDiff);
    // Each step runs only if the one before succeeded, so the single check below reports the first
    // failure. Renames must be found before the walk: otherwise a renamed file would appear as
    // deleted plus added, and its old path would be lost.
    if (status == 0) {
        git_diff_find_options similar = GIT_DIFF_FIND_OPTIONS_INIT;
        similar.flags = GIT_DIFF_FIND_RENAMES;
        status = git_diff_find_similar(diff.get(), &similar);
    }
    LineCollector collector;
    if (status == 0) {
        status = git_diff_foreach(diff.get(), onFile, nullptr, nullptr, onLine, &collector);
    }
    if (status != 0) {
        throw CheckoutError("cannot compare the pull request's head " + headCommit +
                            " with its merge base (" + lastGitError(status) + ")");
    }
    for (FileDiff& file : collector.files) {
        checkout.lines.add(std::move(file));
    }
    return checkout;
}

// Tests run from cheap to costly: the tree entry, its mode, the size, and only then the bytes.
bool PullRequestCheckout::matchesHead(std::string_view repositoryPath) const {
    if (!git) {
        return false;
    }
    const std::string path(repositoryPath);
    git_tree_entry* rawEntry = nullptr;
    if (git_tree_entry_bypath(&rawEntry, git->headTree.get(), path.c_str()) != 0) {
        return false;
    }
    const GitTreeEntry entry(rawEntry);
    const git_filemode_t mode = git_tree_entry_filemode(entry.get());
    // Symlinks and submodules are entries of the tree too, but have no file text to compare.
    if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) {
        return false;
    }
    git_blob* rawBlob = nullptr;
    if (git_blob_lookup(&rawBlob, git->repository.get(), git_tree_entry_id(entry.get())) != 0) {
        return false;
    }
    const GitBlob blob(rawBlob);
    const fs::path file = top / path;
    std::error_code error;
    // symlink_status does not follow a link, so a link in place of the file fails. A failed
    // file_size returns the largest uintmax_t, which matches no blob.
    if (!fs::is_regular_file(fs::symlink_status(file, error)) ||
        fs::file_size(file, error) != static_cast<std::uintmax_t>(git_blob_rawsize(blob.get()))) {
        return false;
    }
    // Binary mode keeps line endings as they are on disk; a file checked out with CRLF where the
    // blob has LF does not match.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
    // The size is compared again because the file may have changed since file_size, and memcmp
    // must not read past `bytes`.
    return !in.bad() && bytes.size() == size &&
           std::memcmp(bytes.data(), git_blob_rawcontent(blob.get()), size) == 0;
}
