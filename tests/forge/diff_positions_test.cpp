// The positions a review anchors its comments to, as GitLab needs them (an unchanged line with
// its old number beside its new one), from the pull request's checkout, held line by line
// against what `git diff -M -U3` shows of the same change.

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "forge/pull_request_checkout.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

std::string numbered(const std::string& name, int from, int to) {
    std::string text;
    for (int line = from; line <= to; ++line) {
        text += "int " + name + "_" + std::to_string(line) + " = " + std::to_string(line) + ";\n";
    }
    return text;
}

std::string headOf(const GitRepo& repo) {
    std::string id = repo.git({"rev-parse", "HEAD"});
    id.pop_back();
    return id;
}

TEST(DiffPositions, EveryLineOfTheCheckoutsDiffIsWhereGitShowsIt) {
    const TempDir dir;
    const GitRepo repo(dir.path() / "repo");
    repo.write("app/edit.cpp", numbered("edit", 1, 60));
    repo.write("app/old_name.cpp", numbered("moved", 1, 30));
    repo.write("app/gone.cpp", numbered("gone", 1, 5));
    repo.write("app/dashes.cpp", "-- a line that looks like a header\n" + numbered("d", 1, 8));
    repo.commit({"app/edit.cpp", "app/old_name.cpp", "app/gone.cpp", "app/dashes.cpp"});
    const std::string base = headOf(repo);

    // Lines added, removed and changed, far enough apart for several hunks, and close enough
    // for one hunk to hold two changes; a rename with an edit; a new file; a deletion.
    repo.write("app/edit.cpp", numbered("edit", 1, 2) + "// added at 3\n" + numbered("edit", 3, 9) +
                                   numbered("edit", 12, 20) + "int edit_21 = 2100;\n" +
                                   numbered("edit", 22, 24) + "// added\n" +
                                   numbered("edit", 25, 60) + "// at the end\n");
    repo.git({"mv", "app/old_name.cpp", "app/new_name.cpp"});
    repo.write("app/new_name.cpp",
               numbered("moved", 1, 14) + "// inside\n" + numbered("moved", 15, 30));
    repo.write("app/fresh.cpp", numbered("fresh", 1, 4));
    repo.git({"rm", "-q", "app/gone.cpp"});
    repo.write("app/dashes.cpp", numbered("d", 1, 8));
    repo.commit({"app/edit.cpp", "app/new_name.cpp", "app/fresh.cpp", "app/dashes.cpp"});
    const std::string head = headOf(repo);

    const std::map<std::string, GitRepo::DiffFile> byGit = repo.diffLines(base, head);
    ASSERT_EQ(byGit.size(), 4u) << "the fixture is not what git makes of it";
    ASSERT_EQ(byGit.at("app/new_name.cpp").oldPath, "app/old_name.cpp");
    ASSERT_EQ(byGit.at("app/edit.cpp").lines.at(4), 3);

    const PullRequestCheckout checkout = PullRequestCheckout::open(repo.path() / "app", base, head);
    EXPECT_EQ(checkout.folderPrefix(), "app/");
    EXPECT_EQ(checkout.diff().size(), byGit.size());
    for (const auto& [path, file] : byGit) {
        SCOPED_TRACE(path);
        const FileDiff* found = checkout.diff().file(path);
        ASSERT_NE(found, nullptr);
        // GitLab wants a new file's own path as its old one; the checkout leaves it empty.
        EXPECT_EQ(found->oldPath.empty() ? found->path : found->oldPath, file.oldPath);
        std::map<long, std::optional<long>> lines;
        for (const DiffLine& line : found->lines) {
            lines[line.newLine] =
                line.kind == DiffLineKind::Added ? std::nullopt : std::optional<long>(line.oldLine);
        }
        EXPECT_EQ(lines, file.lines);
    }
    EXPECT_EQ(checkout.diff().file("app/gone.cpp"), nullptr);
}

}  // namespace
