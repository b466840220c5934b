#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scan/change_set.h"
#include "scan/exclude_patterns.h"
#include "scan/shard.h"
#include "scan/walk_filter.h"

// A source the walk admitted, in walk order.
struct WalkedSource {
    std::string path;     // the folder as given joined with the path below it
    bool isLink = false;  // a symbolic link whose target lies inside the folder
};

// The walk of a folder under review: every supported source it admits, one at a time, in the
// order of the directory iteration. Build and version-control folders, what git ignores (when
// `useGitIgnore`), what `excludes` match and what lies outside `shard` are passed over; a link to
// a file outside the folder is passed over with one line on standard error. With a change set,
// what the change did not touch is passed over before anything of it is opened, and folders
// without a changed file are not entered. Used on one thread.
class FolderWalk {
  public:
    // Reads git's rules and starts the iteration. `folder` must be a directory; throws
    // std::filesystem::filesystem_error when it cannot be read. `changes` (nullptr: every file)
    // must outlive the walk.
    FolderWalk(const std::string& folder, bool useGitIgnore, const ExcludePatterns& excludes,
               std::optional<Shard> shard, const ChangeSet* changes = nullptr);

    FolderWalk(const FolderWalk&) = delete;
    FolderWalk& operator=(const FolderWalk&) = delete;

    // The next admitted source; nothing once the walk is over. Throws
    // std::filesystem::filesystem_error when the walk fails.
    std::optional<WalkedSource> next();

    // The folder resolved, what an opened source must lie inside.
    const std::filesystem::path& canonicalRoot() const { return canonical; }
    // The end-of-scan line of what the filter skipped; empty when nothing was.
    std::string summaryLine() const { return filter.summaryLine(); }
    // What standard error says once the walk is over (see WalkFilter::endOfScanLines).
    std::vector<std::string> endOfScanLines(const std::string& folderAsGiven,
                                            bool foundSources) const {
        return filter.endOfScanLines(folderAsGiven, foundSources, changes);
    }

  private:
    std::string folder;
    std::optional<Shard> shard;
    const ChangeSet* changes;
    std::filesystem::path canonical;
    WalkFilter filter;
    std::filesystem::recursive_directory_iterator walk;
    bool started = false;
};
