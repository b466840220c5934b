#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scan/change_set.h"
#include "scan/exclude_patterns.h"

class GitIgnore;

// The build and version-control folders: true when the walk's current entry has "cmake-build",
// ".git" or "build/" in its path below the reviewed folder (`belowFolder`), so that a project
// that itself lives under such a name is still reviewed. A folder whose entries would all be
// passed over ("x/.git", "build", "rebuild") is not entered, so that an unreadable one does not
// end the walk; "build" itself still goes on to the other rules, which count what they skip.
bool passOverBuildPath(std::filesystem::recursive_directory_iterator& walk,
                       std::string_view belowFolder);

// Decides, for each entry the folder walk meets, whether it is passed over because git ignores
// it (REVIEW_GITIGNORE) or because it matches REVIEW_EXCLUDE, and counts what it passed over.
// The patterns are asked first, so an entry both would skip counts for REVIEW_EXCLUDE. Folders
// that are passed over are not entered. Used by one walk at a time, on one thread.
class WalkFilter {
  public:
    enum class Verdict { Keep, IgnoredByGit, Excluded };

    // Reads git's rules when `useGitIgnore` and `folder` lies in a work tree. A repository that
    // cannot be read is named in one line on standard error and its rules are not used.
    // `changeOnly`: the walk passes over what a change did not touch before it asks here (see
    // GitIgnore::open's `readIndex`).
    WalkFilter(const std::filesystem::path& folder, bool useGitIgnore, ExcludePatterns excludes,
               bool changeOnly = false);
    ~WalkFilter();

    WalkFilter(const WalkFilter&) = delete;
    WalkFilter& operator=(const WalkFilter&) = delete;

    // False when there are neither git rules nor patterns: then nothing is ever skipped.
    bool active() const;

    // The verdict for the entry at `pathBelow` (below the folder; leading "/" are dropped),
    // counted when it is not Keep.
    Verdict decide(std::string_view pathBelow, bool isDirectory);

    // For the walk's current entry: true when it is to be passed over, and then, for a folder,
    // the walk will not enter it. Files are asked about only when their extension is one the
    // reviewer reads, so that the counts say what was kept from the model.
    bool passOver(std::filesystem::recursive_directory_iterator& walk, std::string_view pathBelow);

    // The end-of-scan line, without its line feed, e.g. "Skipped 12 files and 3 folders:
    // 10 files and 3 folders ignored by git (gen/, out/, vendor/, …), 2 files matched
    // REVIEW_EXCLUDE"; empty when nothing was skipped. Up to three folders are named for each
    // rule, the first in byte order.
    std::string summaryLine() const;

    // What standard error says once the walk is over: the summary line when anything was
    // skipped, one line for each REVIEW_EXCLUDE pattern that matched no entry the walk asked
    // about, and, when `foundSources` is false, that `folder` (as given) had no source to
    // review, naming the work tree when git ignores the part of it where the folder lies, or
    // the merge base and the base when the walk was of a change (`changes`) that touched none.
    std::vector<std::string> endOfScanLines(const std::string& folder, bool foundSources,
                                            const ChangeSet* changes = nullptr) const;

  private:
    struct Counts {
        std::size_t files = 0;
        std::size_t folders = 0;
        std::set<std::string> someFolders;  // the first few in byte order, with a trailing "/"
    };

    void count(Counts& counts, std::string_view pathBelow, bool isDirectory);
    void noteMatchedPatterns(std::string_view pathBelow, bool isDirectory);

    std::unique_ptr<GitIgnore> git;
    ExcludePatterns excludes;
    Counts byGit;
    Counts byPatterns;
    std::vector<bool> patternMatched;  // by pattern of `excludes`
    std::size_t patternsUnmatched = 0;
};
