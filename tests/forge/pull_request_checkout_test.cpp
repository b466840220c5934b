/*
 * Checks what a checkout opened between a base and a head commit reports: the lines of the diff
 * with their old numbers, the folder's prefix, and whether a file on disk still equals the head
 * commit's. The fixture builds a real git repository with two commits, so the diffs come from git
 * itself. The tests then open it from "lib" or from the root, change the working tree where
 * needed, and query the result. The last test covers commits and folders that cannot be opened.
 */
#include "forge/pull_request_checkout.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each line holds its own number, so an expected line number can be read off the text. Every line
// ends in a newline, the last one too.
std::string numbered(int count) {
    std::string text;
    for (int line = 1; line <= count; ++line) {
        text += "line " + std::to_string(line) + "\n";
    }
    return text;
}

std::string head(const GitRepo& repo, const std::string& revision) {
    std::string sha = repo.git({"rev-parse", revision});
    // rev-parse ends its output with a newline, which would otherwise become part of the commit
    // id.
    return sha.substr(0, sha.find('\n'));
}

// main, and a branch "topic" off it that edits, renames, adds and deletes files in "lib".
class PullRequestCheckoutTest : public testing::Test {
  protected:
    PullRequestCheckoutTest() : repo(dir.path() / "repo") {
        repo.write("lib/edit.txt", numbered(20));
        repo.write("lib/old.txt", numbered(30));
        repo.write("lib/gone.txt", numbered(3));
        repo.commit({"lib/edit.txt", "lib/old.txt", "lib/gone.txt"});
        base = head(repo, "HEAD");
        repo.git({"checkout", "-q", "-b", "topic"});
        std::string edited = numbered(20);
        edited.replace(edited.find("line 10\n"), 8, "line ten\nline ten and a half\n");
        edited.erase(edited.find("line 15\n"), 8);
        repo.write("lib/edit.txt", edited);
        repo.git({"mv", "lib/old.txt", "lib/new.txt"});
        std::string renamed = numbered(30);
        // Only one of thirty lines changes, so the two files stay alike enough for git to report a
        // rename instead of a deletion and an addition.
        renamed.replace(renamed.find("line 20\n"), 8, "line twenty\n");
        repo.write("lib/new.txt", renamed);
        repo.write("lib/added.txt", "a\nb\n");
        repo.git({"rm", "-q", "lib/gone.txt"});
        repo.commit({"lib/edit.txt", "lib/new.txt", "lib/added.txt"});
        topic = head(repo, "HEAD");
    }

    // The order matters: repo is built from dir's path, and members are destroyed in reverse, so
    // the folder outlives the repository object.
    TempDir dir;
    GitRepo repo;
    std::string base;
    std::string topic;
};

TEST_F(PullRequestCheckoutTest, DiffHoldsTheHunksLinesWithTheirKindAndOldNumber) {
    const PullRequestCheckout checkout =
        PullRequestCheckout::open(repo.path() / "lib", base, topic);
    // Although opened at "lib", the diff is keyed by paths from the repository's root; the prefix
    // links the two.
    EXPECT_EQ(checkout.folderPrefix(), "lib/");
    const DiffLineMap& diff = checkout.diff();
    EXPECT_EQ(diff.size(), 3u) << "the deleted file has no lines";
    EXPECT_EQ(diff.file("lib/gone.txt"), nullptr);

    const FileDiff* edit = diff.file("lib/edit.txt");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->oldPath, "lib/edit.txt");
    // Lines 7..9 context, 10 and 11 added, 12..17 context (old 11..16, 15 deleted after new
    // 15), 18 context (old 18): git's hunks with three lines of context, merged.
    std::vector<DiffLine> expected;
    for (std::uint32_t line = 7; line <= 9; ++line) {
        expected.push_back({line, line, DiffLineKind::Context});
    }
    expected.push_back({10, 0, DiffLineKind::Added});
    expected.push_back({11, 0, DiffLineKind::Added});
    for (std::uint32_t line = 12; line <= 15; ++line) {
        expected.push_back({line, line - 1, DiffLineKind::Context});
    }
    for (std::uint32_t line = 16; line <= 18; ++line) {
        expected.push_back({line, line, DiffLineKind::Context});
    }
    EXPECT_EQ(edit->lines, expected);
    EXPECT_EQ(diff.line("lib/edit.txt", 6), nullptr);
    EXPECT_EQ(diff.line("lib/edit.txt", 19), nullptr);

    const FileDiff* renamed = diff.file("lib/new.txt");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->oldPath, "lib/old.txt");
    EXPECT_EQ(renamed->lines.front(), (DiffLine{17, 17, DiffLineKind::Context}));
    EXPECT_EQ(*diff.line("lib/new.txt", 20), (DiffLine{20, 0, DiffLineKind::Added}));

    const FileDiff* added = diff.file("lib/added.txt");
    ASSERT_NE(added, nullptr);
    // An added file has no old path, and its lines carry 0 as old number, as no line counted from
    // 1 can.
    EXPECT_EQ(added->oldPath, "");
    EXPECT_EQ(added->lines,
              (std::vector<DiffLine>{{1, 0, DiffLineKind::Added}, {2, 0, DiffLineKind::Added}}));
}

TEST_F(PullRequestCheckoutTest, OnlyAFileWithTheHeadsBytesMatchesIt) {
    // Writing the same bytes again must not matter: contents decide the match, not the time of
    // writing.
    repo.write("lib/added.txt", "a\nb\n");
    repo.write("lib/untracked.txt", "x\n");
    fs::create_symlink("edit.txt", repo.path() / "lib/link.txt");
    const PullRequestCheckout checkout = PullRequestCheckout::open(repo.path(), base, topic);
    EXPECT_EQ(checkout.folderPrefix(), "");
    EXPECT_TRUE(checkout.matchesHead("lib/edit.txt"));
    EXPECT_TRUE(checkout.matchesHead("lib/added.txt"));
    EXPECT_FALSE(checkout.matchesHead("lib/untracked.txt")) << "not in the head commit";
    EXPECT_FALSE(checkout.matchesHead("lib/gone.txt"));
    // A folder is no match even though the head commit contains it.
    EXPECT_FALSE(checkout.matchesHead("lib"));
    repo.write("lib/edit.txt", numbered(20));  // the base's text
    EXPECT_FALSE(checkout.matchesHead("lib/edit.txt"));
    std::string sameSize = numbered(30);  // as long as the head's, other bytes
    sameSize.replace(sameSize.find("line 20\n"), 8, "line twen\n");
    sameSize.replace(sameSize.find("line 1\n"), 7, "line 1  \n");
    repo.write("lib/new.txt", sameSize);
    EXPECT_FALSE(checkout.matchesHead("lib/new.txt"));
}

TEST_F(PullRequestCheckoutTest, CommitsMissingFromTheCloneAreNamed) {
    // Well formed as a commit id but naming no commit in the repository, so the lookup fails, not
    // the parsing.
    const std::string missing(40, 'a');
    try {
        PullRequestCheckout::open(repo.path(), base, missing);
        // Without this, an open() that does not throw would let the test pass unnoticed.
        FAIL() << "opened";
    } catch (const CheckoutError& error) {
        EXPECT_NE(std::string(error.what())
                      .find("the pull request's head commit " + missing + " is not in this clone"),
                  std::string::npos)
            << error.what();
    }
    // dir is the folder around the repository, so the commits exist but cannot be found from
    // there.
    EXPECT_THROW(PullRequestCheckout::open(dir.path(), base, topic), CheckoutError);
}

}  // namespace
