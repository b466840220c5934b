/*
 * Finds the repository around a folder and expresses the folder's place in it as a path prefix,
 * computed only when there is a work tree.
 */
#include "scan/git_handles.h"

#include <system_error>

#include "scan/libgit2_library.h"

namespace fs = std::filesystem;

WorkTreeFolder openWorkTreeFolder(const fs::path& folder) {
    ensureLibgit2();
    WorkTreeFolder opened;
    git_repository* raw = nullptr;
    const int status = git_repository_open_ext(&raw, folder.c_str(), 0, nullptr);
    opened.repository.reset(raw);
    if (status == 0 && !git_repository_is_bare(raw)) {
        // Borrowed from the repository object, so it is valid only while opened.repository lives.
        opened.workDirectory = git_repository_workdir(raw);
    }
    if (opened.workDirectory != nullptr) {
        opened.prefix = folderPrefixBelow(folder, opened.workDirectory);
    }
    return opened;
}

std::optional<std::string> folderPrefixBelow(const fs::path& folder, const fs::path& top) {
    std::error_code error;
    const fs::path canonicalTop = fs::canonical(top, error);
    if (error) {
        return std::nullopt;
    }
    const fs::path canonicalFolder = fs::canonical(folder, error);
    if (error) {
        return std::nullopt;
    }
    // This comparison is purely textual, hence both paths are resolved first: /w/a against /w
    // gives "a", /x gives "../x".
    const fs::path relative = canonicalFolder.lexically_relative(canonicalTop);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".git") {
        return std::nullopt;
    }
    // The top itself compares as "."; otherwise the trailing slash lets a path below be appended
    // directly.
    return relative == "." ? std::string() : relative.generic_string() + "/";
}
