#include "scan/work_tree.h"

#include <memory>
#include <system_error>

#include <git2.h>

#include "scan/libgit2_library.h"

namespace fs = std::filesystem;

namespace {

struct RepositoryFree {
    void operator()(git_repository* repository) const noexcept { git_repository_free(repository); }
};

}  // namespace

std::optional<std::string> folderInWorkTree(const fs::path& folder) {
    std::error_code error;
    const fs::path canonicalFolder = fs::canonical(folder, error);
    if (error) {
        return std::nullopt;
    }
    ensureLibgit2();
    git_repository* opened = nullptr;
    if (git_repository_open_ext(&opened, canonicalFolder.c_str(), 0, nullptr) != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<git_repository, RepositoryFree> repository(opened);
    const char* workDirectory = git_repository_workdir(repository.get());
    if (workDirectory == nullptr) {
        return std::nullopt;  // bare
    }
    const fs::path top = fs::canonical(workDirectory, error);
    if (error) {
        return std::nullopt;
    }
    const fs::path relative = canonicalFolder.lexically_relative(top);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".git") {
        return std::nullopt;
    }
    return relative == "." ? std::string() : relative.generic_string() + "/";
}
