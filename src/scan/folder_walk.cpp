#include "scan/folder_walk.h"

#include <iostream>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/console.h"
#include "scan/language.h"

namespace fs = std::filesystem;

namespace {

// Whether the file a symbolic link resolves to lies inside the (canonical) reviewed folder, so
// that a link such as "x.h -> ~/.ssh/id_rsa" never carries an outside file to the model.
bool resolvesInside(const fs::path& link, const fs::path& canonicalFolder) {
    std::error_code error;
    const fs::path target = fs::canonical(link, error);
    if (error) {
        return false;
    }
    const fs::path relative = target.lexically_relative(canonicalFolder);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

FolderWalk::FolderWalk(const std::string& folder, bool useGitIgnore,
                       const ExcludePatterns& excludes, std::optional<Shard> shard,
                       const ChangeSet* changes)
    : folder(folder),
      shard(shard),
      changes(changes),
      canonical(fs::canonical(folder)),
      filter(folder, useGitIgnore, excludes, changes != nullptr),
      walk(folder) {}

std::optional<WalkedSource> FolderWalk::next() {
    for (; walk != fs::end(walk); ++walk) {
        // The entry the last call returned is stepped over first.
        if (started) {
            started = false;
            continue;
        }
        const fs::directory_entry& entry = *walk;
        std::string pathString = entry.path().string();
        const std::string_view belowFolder =
            std::string_view(pathString).starts_with(folder)
                ? std::string_view(pathString).substr(folder.size())
                : std::string_view(pathString);
        // The filter must see every entry, folders included, so that it can keep the walk out
        // of the folders it skips.
        if (passOverBuildPath(walk, belowFolder) ||
            (changes != nullptr && passOverUnchanged(*changes, walk, belowFolder)) ||
            filter.passOver(walk, belowFolder)) {
            continue;
        }
        // A link whose target cannot be resolved (a cycle of links, say) is passed over like a
        // broken one rather than ending the walk.
        std::error_code linkError;
        if (entry.is_symlink() ? !entry.is_regular_file(linkError) : !entry.is_regular_file()) {
            continue;
        }
        if (!isSupportedSourceExtension(std::string(extensionOf(pathString)))) {
            continue;
        }
        if (shard && !inShard(shardPathOf(folder, pathString), *shard)) {
            continue;
        }
        const bool isLink = entry.is_symlink();
        if (isLink && !resolvesInside(entry.path(), canonical)) {
            console::writeLine(
                std::cerr, "Skipping symbolic link to a file outside the folder: " + pathString);
            continue;
        }
        started = true;
        return WalkedSource{std::move(pathString), isLink};
    }
    return std::nullopt;
}
