/*
 * Runs folderInWorkTree on real folders: one inside a work tree yields its path below the top,
 * ending in a slash, and one outside yields no value.
 */
#include "scan/work_tree.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(FolderInWorkTree, IsTheFoldersPlaceBelowTheTop) {
    const TempDir dir;
    const GitRepo repo(dir.path() / "repo");
    // Creates app/lib for the cases and the link below; the file is not committed here, so the
    // place must be found without that.
    repo.write("app/lib/a.cpp", "int a;\n");
    repo.git({"init", "-q", "--bare", (dir.path() / "bare.git").string()});
    fs::create_directory(dir.path() / "plain");
    fs::create_directory_symlink(repo.path() / "app", dir.path() / "link");
    const struct {
        fs::path folder;
        std::optional<std::string> place;
    } cases[] = {
        {repo.path(), ""},
        {repo.path() / "app" / "lib", "app/lib/"},
        {repo.path() / "app" / ".." / "app", "app/"},
        {dir.path() / "link", "app/"},  // a link is seen through
        {repo.path() / ".git", std::nullopt},
        {dir.path() / "bare.git", std::nullopt},
        {dir.path() / "missing", std::nullopt},
    };
    for (const auto& c : cases) {
        // The empty string and no value are different answers: the top itself gives "", while
        // .git, a bare repository and a missing folder give nullopt.
        EXPECT_EQ(folderInWorkTree(c.folder), c.place) << c.folder;
    }
    // Outside any repository, unless the temporary folder itself lies in one.
    if (!folderInWorkTree(dir.path())) {
        EXPECT_EQ(folderInWorkTree(dir.path() / "plain"), std::nullopt);
    }
}

}  // namespace
