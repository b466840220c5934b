/*
 * Resolves a folder to its canonical path and returns its work tree prefix, or nothing when the
 * path cannot be resolved.
 */
#include "scan/work_tree.h"

#include <system_error>

#include "scan/git_handles.h"

namespace fs = std::filesystem;

std::optional<std::string> folderInWorkTree(const fs::path& folder) {
    std::error_code error;
    const fs::path canonicalFolder = fs::canonical(folder, error);
    if (error) {
        return std::nullopt;
    }
    return openWorkTreeFolder(canonicalFolder).prefix;
}
