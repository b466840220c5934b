#include "scan/change_set.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <git2.h>
#include <unistd.h>

#include "scan/git_handles.h"
#include "scan/libgit2_library.h"

namespace fs = std::filesystem;

namespace {

// The line every failure ends the run with: it names the revision first.
[[noreturn]] void fail(const std::string& revision, const std::string& what) {
    throw ChangeSetError("REVIEW_BASE=" + revision + ": " + what);
}

// Starts with "; " because it is appended to a finished message, and only when the clone is
// shallow.
constexpr const char* kFetchHistory =
    "; fetch the history first (for instance check out with the full depth, or run "
    "git fetch --unshallow)";

// The buffer has one byte more than the hexadecimal digits, for the terminating NUL that
// git_oid_tostr writes.
std::string idOf(const git_oid& id) {
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, sizeof text, &id);
    return text;
}

bool isChange(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED:
        case GIT_DELTA_MODIFIED:
        case GIT_DELTA_RENAMED:
        case GIT_DELTA_COPIED:
        case GIT_DELTA_TYPECHANGE:
        case GIT_DELTA_UNTRACKED:
        case GIT_DELTA_UNREADABLE:
            return true;
        default:
            return false;
    }
}

// Whether the work tree's file at `path` (below the top of the work tree) cannot be opened for
// reading, which the walk reports in its own words.
bool unreadable(const char* workDirectory, const std::string_view path) {
    const std::string full = std::string(workDirectory) + std::string(path);
    const int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return errno == EACCES || errno == EPERM;
    }
    close(fd);
    return false;
}

using Patch = std::unique_ptr<git_patch, void (*)(git_patch*)>;

// Whether libgit2's last error is a file it was not allowed to open.
bool lastErrorIsAccess() {
    const git_error* error = git_error_last();
    return error != nullptr && error->klass == GIT_ERROR_OS && error->message != nullptr &&
           std::string_view(error->message).find("Permission denied") != std::string_view::npos;
}

// The tracked files of the work tree that exist but may not be opened, as the index names them.
std::vector<std::string> unreadableIndexEntries(git_repository* repository,
                                                const char* workDirectory) {
    std::vector<std::string> paths;
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repository) != 0) {
        return paths;
    }
    const GitPointer<git_index, git_index_free> index(raw);
    for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        if (entry != nullptr && unreadable(workDirectory, entry->path)) {
            paths.emplace_back(entry->path);
        }
    }
    return paths;
}

// A path as a pathspec pattern that matches it alone.
std::string literalPattern(std::string_view path) {
    std::string pattern;
    for (const char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == '\\' || (pattern.empty() && c == '!')) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

// Whether the clone was made with a filter (--filter=blob:none, say): its objects are fetched
// from a promisor remote when git needs them, which libgit2 does not do.
bool isPartialClone(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) != 0) {
        return false;
    }
    const GitPointer<git_config, git_config_free> config(raw);
    git_buf partial = GIT_BUF_INIT;
    if (git_config_get_string_buf(&partial, config.get(), "extensions.partialclone") == 0) {
        git_buf_dispose(&partial);
        return true;
    }
    git_error_clear();
    bool promisor = false;
    // Every entry looked at by name: libgit2's pattern search leaks what its matcher allocates.
    git_config_iterator* rawIterator = nullptr;
    if (git_config_iterator_new(&rawIterator, config.get()) == 0) {
        const GitPointer<git_config_iterator, git_config_iterator_free> iterator(rawIterator);
        git_config_entry* entry = nullptr;
        int value = 0;
        while (!promisor && git_config_next(&entry, iterator.get()) == 0) {
            const std::string_view name = entry->name;
            promisor = name.starts_with("remote.") && name.ends_with(".promisor") &&
                       git_config_parse_bool(&value, entry->value) == 0 && value != 0;
        }
    }
    git_error_clear();
    return promisor;
}

// Whether a file the diff calls modified is the merge base's blob after all: changed in the
// index and then put back in the work tree, which the diff through the index does not see. Only
// a patch without hunks can be one (nor a binary file that changed, nor a new mode).
bool sameAsBase(git_repository* repository, const git_diff_delta& delta, git_patch* patch) {
    if (delta.status != GIT_DELTA_MODIFIED || git_patch_num_hunks(patch) != 0 ||
        delta.old_file.mode != delta.new_file.mode || delta.new_file.path == nullptr) {
        return false;
    }
    git_oid workTree;
    return git_repository_hashfile(&workTree, repository, delta.new_file.path, GIT_OBJECT_BLOB,
                                   nullptr) == 0 &&
           git_oid_equal(&workTree, &delta.old_file.id) != 0;
}

// The new side's added lines and hunks (first..last) of one file's patch, in order.
int collectLines(git_patch* patch, std::vector<std::uint32_t>& added,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>& hunks) {
    for (std::size_t h = 0; h < git_patch_num_hunks(patch); ++h) {
        const git_diff_hunk* hunk = nullptr;
        std::size_t lines = 0;
        if (const int status = git_patch_get_hunk(&hunk, &lines, patch, h); status != 0) {
            return status;
        }
        if (hunk->new_lines > 0) {
            const auto first = static_cast<std::uint32_t>(hunk->new_start);
            hunks.emplace_back(first, first + static_cast<std::uint32_t>(hunk->new_lines) - 1);
        }
        for (std::size_t l = 0; l < lines; ++l) {
            const git_diff_line* line = nullptr;
            if (const int status = git_patch_get_line_in_hunk(&line, patch, h, l); status != 0) {
                return status;
            }
            if (line->origin == GIT_DIFF_LINE_ADDITION && line->new_lineno > 0) {
                added.push_back(static_cast<std::uint32_t>(line->new_lineno));
            }
        }
    }
    return 0;
}

// The leading bytes of a commit id are already spread evenly, so they serve as the hash as they
// are. They are copied with memcpy because the byte array need not be aligned for a size_t.
struct OidHash {
    std::size_t operator()(const git_oid& id) const noexcept {
        std::size_t hash = 0;
        std::memcpy(&hash, id.id, sizeof hash);
        return hash;
    }
};
struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const noexcept {
        return git_oid_equal(&a, &b) != 0;
    }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEqual>;

// The commits of a shallow clone whose parents were not fetched: .git/shallow, one id a line.
OidSet shallowRoots(git_repository* repository) {
    OidSet roots;
    // Uses the common directory because a linked work tree has its own git directory but shares
    // this file with the main one. If the file is absent the loop does not run and the set is
    // empty.
    std::ifstream file(fs::path(git_repository_commondir(repository)) / "shallow");
    std::string line;
    git_oid id;
    while (std::getline(file, line)) {
        if (git_oid_fromstrp(&id, line.c_str()) == 0) {
            roots.insert(id);
        }
    }
    return roots;
}

// `start` and every commit it descends from that the clone holds, stopping at the shallow roots.
OidSet historyOf(git_repository* repository, const git_oid& start, const OidSet& roots) {
    OidSet seen{start};
    std::vector<git_oid> pending{start};
    while (!pending.empty()) {
        const git_oid id = pending.back();
        pending.pop_back();
        git_commit* raw = nullptr;
        if (roots.contains(id) || git_commit_lookup(&raw, repository, &id) != 0) {
            continue;
        }
        const GitCommit commit(raw);
        for (unsigned int parent = 0; parent < git_commit_parentcount(commit.get()); ++parent) {
            const git_oid* parentId = git_commit_parent_id(commit.get(), parent);
            if (parentId != nullptr && seen.insert(*parentId).second) {
                pending.push_back(*parentId);
            }
        }
    }
    return seen;
}

// Whether the two commits have a common ancestor within what a shallow clone holds. libgit2
// does not know the shallow roots and fails (leaking a little) when its search for the merge
// base runs into a parent that was never fetched, so that search is made only when there is
// something to find.
bool shareFetchedHistory(git_repository* repository, const git_oid& head, const git_oid& base) {
    const OidSet roots = shallowRoots(repository);
    const OidSet ofHead = historyOf(repository, head, roots);
    const OidSet ofBase = historyOf(repository, base, roots);
    // Each set includes its own starting commit, so a base that is HEAD itself or one of its
    // ancestors is found too.
    return std::any_of(ofBase.begin(), ofBase.end(),
                       [&ofHead](const git_oid& id) { return ofHead.contains(id); });
}

// The stored paths have no leading "/", so "/src/a.cpp" has to become "src/a.cpp" before a lookup.
std::string_view trimmed(std::string_view pathBelow) {
    while (pathBelow.starts_with('/')) {
        pathBelow.remove_prefix(1);
    }
    return pathBelow;
}

}  // namespace

ChangeSet ChangeSet::compute(const fs::path& folder, const std::string& revision) {
    const WorkTreeFolder opened = openWorkTreeFolder(folder);
    const GitRepository& repository = opened.repository;
    const char* workDirectory = opened.workDirectory;
    const std::optional<std::string>& prefix = opened.prefix;
    if (!prefix) {
        fail(revision, "the folder " + folder.string() + " lies in no git work tree");
    }
    const bool shallow = git_repository_is_shallow(repository.get()) == 1;

    git_object* rawBase = nullptr;
    int status = git_revparse_single(&rawBase, repository.get(), revision.c_str());
    GitObject baseObject(rawBase);
    git_object* rawPeeled = nullptr;
    if (status == 0) {
        status = git_object_peel(&rawPeeled, baseObject.get(), GIT_OBJECT_COMMIT);
    }
    const GitObject baseCommit(rawPeeled);
    if (status != 0) {
        fail(revision, "the revision does not resolve to a commit (" + lastGitError(status) + ")" +
                           (shallow ? kFetchHistory : ""));
    }
    git_oid head;
    status = git_reference_name_to_id(&head, repository.get(), "HEAD");
    if (status != 0) {
        fail(revision, "HEAD has no commit to compare with (" + lastGitError(status) + ")");
    }
    git_oid mergeBase;
    const git_oid* baseId = git_object_id(baseCommit.get());
    status = shallow && !shareFetchedHistory(repository.get(), head, *baseId)
                 ? GIT_ENOTFOUND
                 : git_merge_base(&mergeBase, repository.get(), &head, baseId);
    if (status != 0 && shallow) {
        fail(revision, "this shallow clone's history does not reach the merge base with HEAD" +
                           std::string(kFetchHistory));
    }
    if (status == GIT_ENOTFOUND) {
        fail(revision, "the revision and HEAD have no common ancestor");
    }
    if (status != 0) {
        fail(revision, "cannot find the merge base with HEAD (" + lastGitError(status) + ")");
    }

    git_commit* rawCommit = nullptr;
    git_tree* rawTree = nullptr;
    status = git_commit_lookup(&rawCommit, repository.get(), &mergeBase);
    const GitCommit commit(rawCommit);
    if (status == 0) {
        status = git_commit_tree(&rawTree, commit.get());
    }
    const GitTree tree(rawTree);
    if (status != 0) {
        fail(revision, "cannot read the merge base " + idOf(mergeBase) + " (" +
                           lastGitError(status) + ")" + (shallow ? kFetchHistory : ""));
    }

    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS |
                    GIT_DIFF_INCLUDE_UNREADABLE | GIT_DIFF_INCLUDE_TYPECHANGE |
                    GIT_DIFF_IGNORE_SUBMODULES;
    options.context_lines = 3;  // the hunks of diff_context; the added lines come from them too
    // The diff reads a tracked file whose stat no longer matches the index, and fails on one it
    // may not open; such files are then left out of the diff and are changes of their own.
    std::vector<std::string> unreadableTracked;
    std::vector<std::string> pathspecTexts;
    std::vector<char*> pathspecEntries;
    git_diff* rawDiff = nullptr;
    status = git_diff_tree_to_workdir_with_index(&rawDiff, repository.get(), tree.get(), &options);
    if (status != 0 && lastErrorIsAccess()) {
        unreadableTracked = unreadableIndexEntries(repository.get(), workDirectory);
        for (const std::string& path : unreadableTracked) {
            pathspecTexts.push_back("!" + literalPattern(path));
        }
        pathspecTexts.emplace_back("*");
        for (std::string& text : pathspecTexts) {
            pathspecEntries.push_back(text.data());
        }
        options.pathspec = {pathspecEntries.data(), pathspecEntries.size()};
        if (!unreadableTracked.empty()) {
            status = git_diff_tree_to_workdir_with_index(&rawDiff, repository.get(), tree.get(),
                                                         &options);
        }
    }
    GitDiff diff(rawDiff);
    if (status == 0) {
        git_diff_find_options similar = GIT_DIFF_FIND_OPTIONS_INIT;
        similar.flags = GIT_DIFF_FIND_RENAMES | GIT_DIFF_FIND_COPIES | GIT_DIFF_FIND_FOR_UNTRACKED;
        status = git_diff_find_similar(diff.get(), &similar);
        if (status != 0) {
            // A file the search cannot read (one the user may not open): the change without
            // renames and copies, in which such a file is still a change of its own.
            rawDiff = nullptr;
            status = git_diff_tree_to_workdir_with_index(&rawDiff, repository.get(), tree.get(),
                                                         &options);
            diff.reset(rawDiff);
        }
    }

    ChangeSet changes;
    changes.base = revision;
    changes.mergeBaseId = idOf(mergeBase);
    const std::size_t deltas = status == 0 ? git_diff_num_deltas(diff.get()) : 0;
    for (std::size_t index = 0; status == 0 && index < deltas; ++index) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), index);
        const std::string_view path = delta->new_file.path != nullptr ? delta->new_file.path : "";
        if (!isChange(delta->status) || !path.starts_with(*prefix)) {
            continue;
        }
        std::string below(path.substr(prefix->size()));
        FileChange change;
        if (delta->status == GIT_DELTA_UNREADABLE) {
            // A folder (or file) the diff could not read: the walk enters it, and says so as a
            // walk of the whole tree would.
            change.wholeFile = true;
            while (below.ends_with('/')) {
                below.pop_back();
                changes.folders.insert(below);
            }
        } else if (delta->status == GIT_DELTA_ADDED || delta->status == GIT_DELTA_UNTRACKED) {
            change.wholeFile = true;
        } else {
            git_patch* rawPatch = nullptr;
            status = git_patch_from_diff(&rawPatch, diff.get(), index);
            const Patch patch(rawPatch, git_patch_free);
            if (status != 0 && unreadable(workDirectory, path)) {
                // The file is still part of the change; the walk gives it its entry.
                status = 0;
                change.wholeFile = true;
            } else if (status != 0) {
                break;
            } else if (sameAsBase(repository.get(), *delta, patch.get())) {
                // Staged, then undone in the work tree: git sees no change either.
                continue;
            } else {
                status = collectLines(patch.get(), change.addedLines, change.hunks);
                if (status != 0) {
                    break;
                }
                std::sort(change.addedLines.begin(), change.addedLines.end());
                std::sort(change.hunks.begin(), change.hunks.end());
            }
        }
        for (std::size_t slash = below.find('/'); slash != std::string::npos;
             slash = below.find('/', slash + 1)) {
            changes.folders.insert(below.substr(0, slash));
        }
        changes.files.insert_or_assign(std::move(below), std::move(change));
    }
    for (const std::string& path : unreadableTracked) {
        if (status == 0 && std::string_view(path).starts_with(*prefix)) {
            std::string below = path.substr(prefix->size());
            for (std::size_t slash = below.find('/'); slash != std::string::npos;
                 slash = below.find('/', slash + 1)) {
                changes.folders.insert(below.substr(0, slash));
            }
            FileChange change;
            change.wholeFile = true;
            changes.files.insert_or_assign(std::move(below), std::move(change));
        }
    }
    if (status != 0) {
        const std::string reason = lastGitError(status);  // before libgit2 is asked anything else
        if (status == GIT_ENOTFOUND && isPartialClone(repository.get())) {
            fail(revision, "this partial clone lacks objects the comparison with the merge base " +
                               changes.mergeBaseId + " needs (" + reason +
                               "); fetch them first (clone without --filter, or have git fetch "
                               "the blobs of the two commits, for instance with git diff --stat " +
                               changes.mergeBaseId + ")");
        }
        fail(revision, "cannot compare the work tree with the merge base " + changes.mergeBaseId +
                           " (" + reason + ")");
    }
    return changes;
}

const ChangeSet::FileChange* ChangeSet::find(std::string_view pathBelow) const {
    // The transparent hash lets the view be looked up without building a string.
    const auto found = files.find(trimmed(pathBelow));
    return found == files.end() ? nullptr : &found->second;
}

bool ChangeSet::changed(std::string_view pathBelow) const {
    return find(pathBelow) != nullptr;
}

bool ChangeSet::holdsChanges(std::string_view pathBelow) const {
    pathBelow = trimmed(pathBelow);
    while (pathBelow.ends_with('/')) {
        pathBelow.remove_suffix(1);
    }
    // The top folder is not in `folders`, which holds only names cut before a "/", so it is
    // answered from `files`.
    return pathBelow.empty() ? !files.empty() : folders.contains(pathBelow);
}

bool ChangeSet::counts(std::string_view pathBelow, std::optional<long> line,
                       FilterMode mode) const {
    if (mode == FilterMode::NoFilter) {
        return true;
    }
    const FileChange* change = find(pathBelow);
    if (change == nullptr) {
        return false;
    }
    if (mode == FilterMode::File) {
        return true;
    }
    // Stands before the wholeFile test, so an issue without a usable line does not count under
    // Added or DiffContext even in a new file.
    if (!line || *line < 1) {
        return false;
    }
    if (change->wholeFile) {
        return true;
    }
    const auto number = static_cast<std::uint32_t>(*line);
    if (mode == FilterMode::Added) {
        return std::binary_search(change->addedLines.begin(), change->addedLines.end(), number);
    }
    return std::any_of(change->hunks.begin(), change->hunks.end(), [number](const auto& hunk) {
        return hunk.first <= number && number <= hunk.second;
    });
}

bool passOverUnchanged(const ChangeSet& changes, fs::recursive_directory_iterator& walk,
                       std::string_view pathBelow) {
    std::error_code error;
    // A link to a folder is not entered by the walk, and git sees it as a file.
    if (!walk->is_symlink(error) && walk->is_directory(error)) {
        // The diff passes over a folder it cannot read, so it may hold changes nobody saw: the
        // walk enters it and says so, as a walk of the whole tree would.
        if (changes.holdsChanges(pathBelow) ||
            faccessat(AT_FDCWD, walk->path().c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
            return false;
        }
        walk.disable_recursion_pending();
        return true;
    }
    return !changes.changed(pathBelow);
}
