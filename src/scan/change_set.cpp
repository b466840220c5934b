#include "scan/change_set.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include <git2.h>

#include "scan/libgit2_library.h"

namespace fs = std::filesystem;

namespace {

template <class T, void (*Free)(T*)>
struct GitFree {
    void operator()(T* object) const noexcept { Free(object); }
};
template <class T, void (*Free)(T*)>
using GitPointer = std::unique_ptr<T, GitFree<T, Free>>;

using Repository = GitPointer<git_repository, git_repository_free>;
using Object = GitPointer<git_object, git_object_free>;
using Commit = GitPointer<git_commit, git_commit_free>;
using Tree = GitPointer<git_tree, git_tree_free>;
using Diff = GitPointer<git_diff, git_diff_free>;

// The line every failure ends the run with: it names the revision first.
[[noreturn]] void fail(const std::string& revision, const std::string& what) {
    throw ChangeSetError("REVIEW_BASE=" + revision + ": " + what);
}

constexpr const char* kFetchHistory =
    "; fetch the history first (for instance check out with the full depth, or run "
    "git fetch --unshallow)";

std::string idOf(const git_oid& id) {
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, sizeof text, &id);
    return text;
}

// The folder's path below the top of the work tree ("" or "sub/dir/"), or nothing when it does
// not lie inside the work tree (the .git folder is not inside it).
std::optional<std::string> prefixOf(const fs::path& folder, const char* workDirectory) {
    std::error_code error;
    const fs::path top = fs::canonical(workDirectory, error);
    if (error) {
        return std::nullopt;
    }
    const fs::path canonicalFolder = fs::canonical(folder, error);
    if (error) {
        return std::nullopt;
    }
    const fs::path relative = canonicalFolder.lexically_relative(top);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".git") {
        return std::nullopt;
    }
    return relative == "." ? std::string() : relative.generic_string() + "/";
}

// Collects the changes below the folder while libgit2 walks the diff.
struct Collector {
    std::string prefix;
    std::unordered_map<std::string, std::vector<std::uint32_t>>* added = nullptr;
    std::unordered_map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>>* hunks =
        nullptr;
    std::vector<std::pair<std::string, bool>> changed;  // path below the folder, whole file
    const std::string* current = nullptr;               // the file being walked, if below
};

bool isChange(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED:
        case GIT_DELTA_MODIFIED:
        case GIT_DELTA_RENAMED:
        case GIT_DELTA_COPIED:
        case GIT_DELTA_TYPECHANGE:
        case GIT_DELTA_UNTRACKED:
            return true;
        default:
            return false;
    }
}

int onFile(const git_diff_delta* delta, float /*progress*/, void* payload) {
    auto& collector = *static_cast<Collector*>(payload);
    collector.current = nullptr;
    const std::string_view path = delta->new_file.path != nullptr ? delta->new_file.path : "";
    if (!isChange(delta->status) || !path.starts_with(collector.prefix)) {
        return 0;
    }
    const bool whole = delta->status == GIT_DELTA_ADDED || delta->status == GIT_DELTA_UNTRACKED;
    collector.changed.emplace_back(std::string(path.substr(collector.prefix.size())), whole);
    if (!whole) {
        collector.current = &collector.changed.back().first;
    }
    return 0;
}

int onHunk(const git_diff_delta* /*delta*/, const git_diff_hunk* hunk, void* payload) {
    auto& collector = *static_cast<Collector*>(payload);
    if (collector.current != nullptr && hunk->new_lines > 0) {
        const auto first = static_cast<std::uint32_t>(hunk->new_start);
        (*collector.hunks)[*collector.current].emplace_back(
            first, first + static_cast<std::uint32_t>(hunk->new_lines) - 1);
    }
    return 0;
}

int onLine(const git_diff_delta* /*delta*/, const git_diff_hunk* /*hunk*/,
           const git_diff_line* line, void* payload) {
    auto& collector = *static_cast<Collector*>(payload);
    if (collector.current != nullptr && line->origin == GIT_DIFF_LINE_ADDITION &&
        line->new_lineno > 0) {
        (*collector.added)[*collector.current].push_back(
            static_cast<std::uint32_t>(line->new_lineno));
    }
    return 0;
}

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
        const Commit commit(raw);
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
    return std::any_of(ofBase.begin(), ofBase.end(),
                       [&ofHead](const git_oid& id) { return ofHead.contains(id); });
}

std::string_view trimmed(std::string_view pathBelow) {
    while (pathBelow.starts_with('/')) {
        pathBelow.remove_prefix(1);
    }
    return pathBelow;
}

}  // namespace

ChangeSet ChangeSet::compute(const fs::path& folder, const std::string& revision) {
    ensureLibgit2();
    git_repository* rawRepository = nullptr;
    const int opened = git_repository_open_ext(&rawRepository, folder.c_str(), 0, nullptr);
    const Repository repository(rawRepository);
    const char* workDirectory = opened == 0 && !git_repository_is_bare(rawRepository)
                                    ? git_repository_workdir(rawRepository)
                                    : nullptr;
    const std::optional<std::string> prefix =
        workDirectory != nullptr ? prefixOf(folder, workDirectory) : std::nullopt;
    if (!prefix) {
        fail(revision, "the folder " + folder.string() + " lies in no git work tree");
    }
    const bool shallow = git_repository_is_shallow(repository.get()) == 1;

    git_object* rawBase = nullptr;
    int status = git_revparse_single(&rawBase, repository.get(), revision.c_str());
    Object baseObject(rawBase);
    git_object* rawPeeled = nullptr;
    if (status == 0) {
        status = git_object_peel(&rawPeeled, baseObject.get(), GIT_OBJECT_COMMIT);
    }
    const Object baseCommit(rawPeeled);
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
    const Commit commit(rawCommit);
    if (status == 0) {
        status = git_commit_tree(&rawTree, commit.get());
    }
    const Tree tree(rawTree);
    if (status != 0) {
        fail(revision, "cannot read the merge base " + idOf(mergeBase) + " (" +
                           lastGitError(status) + ")" + (shallow ? kFetchHistory : ""));
    }

    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS |
                    GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_IGNORE_SUBMODULES;
    options.context_lines = 3;  // the hunks of diff_context; the added lines come from them too
    git_diff* rawDiff = nullptr;
    status = git_diff_tree_to_workdir_with_index(&rawDiff, repository.get(), tree.get(), &options);
    const Diff diff(rawDiff);
    if (status == 0) {
        git_diff_find_options similar = GIT_DIFF_FIND_OPTIONS_INIT;
        similar.flags = GIT_DIFF_FIND_RENAMES | GIT_DIFF_FIND_COPIES | GIT_DIFF_FIND_FOR_UNTRACKED;
        status = git_diff_find_similar(diff.get(), &similar);
    }

    ChangeSet changes;
    changes.base = revision;
    changes.mergeBaseId = idOf(mergeBase);
    std::unordered_map<std::string, std::vector<std::uint32_t>> added;
    std::unordered_map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>> hunks;
    Collector collector;
    collector.prefix = *prefix;
    collector.added = &added;
    collector.hunks = &hunks;
    // The paths are kept by value in a vector that grows: reserve so that `current` stays valid.
    if (status == 0) {
        collector.changed.reserve(git_diff_num_deltas(diff.get()));
        status = git_diff_foreach(diff.get(), onFile, nullptr, onHunk, onLine, &collector);
    }
    if (status != 0) {
        fail(revision, "cannot compare the work tree with the merge base " + changes.mergeBaseId +
                           " (" + lastGitError(status) + ")");
    }

    for (auto& [path, whole] : collector.changed) {
        FileChange change;
        change.wholeFile = whole;
        if (auto found = added.find(path); found != added.end()) {
            change.addedLines = std::move(found->second);
            std::sort(change.addedLines.begin(), change.addedLines.end());
        }
        if (auto found = hunks.find(path); found != hunks.end()) {
            change.hunks = std::move(found->second);
            std::sort(change.hunks.begin(), change.hunks.end());
        }
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            changes.folders.insert(path.substr(0, slash));
        }
        changes.files.insert_or_assign(std::move(path), std::move(change));
    }
    return changes;
}

const ChangeSet::FileChange* ChangeSet::find(std::string_view pathBelow) const {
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
        if (changes.holdsChanges(pathBelow)) {
            return false;
        }
        walk.disable_recursion_pending();
        return true;
    }
    return !changes.changed(pathBelow);
}
