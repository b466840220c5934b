/*
 * Checks the step from opening a checkout to the rules that decide where issues are posted.
 * openReviewCheckout() either yields a checkout or writes one line to the given stream and yields
 * nothing; reviewSelectionRules() accepts both outcomes. Without a checkout the rules have no diff
 * and no head test; with one they refer to its data. The fixture supplies a real repository, and
 * each test adds the commits it needs.
 */
#include "forge/review_checkout.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

std::string revision(const GitRepo& repo, const std::string& name) {
    std::string sha = repo.git({"rev-parse", name});
    // Cuts the newline that rev-parse prints after the id.
    return sha.substr(0, sha.find('\n'));
}

// A repository with one commit of "lib/a.txt"; the review reads the folder "lib".
class ReviewCheckout : public testing::Test {
  protected:
    ReviewCheckout() : repo(dir.path() / "repo") {
        repo.write("lib/a.txt", "one\n");
        repo.commit({"lib/a.txt"});
        first = revision(repo, "HEAD");
    }

    TempDir dir;
    GitRepo repo;
    std::string first;
};

TEST_F(ReviewCheckout, WithoutACheckoutOneLineSendsEveryIssueToTheSummary) {
    // A well-formed id that the repository lacks. It is passed as the base while the head exists,
    // so the line must blame the base.
    const std::string missing(40, 'b');

    std::ostringstream err;
    const auto checkout = openReviewCheckout(repo.path() / "lib", missing, first,
                                             "Merge request review", "summary note", err);
    EXPECT_FALSE(checkout);
    const std::string line = err.str();
    EXPECT_TRUE(line.starts_with("Merge request review: the pull request's base commit " + missing +
                                 " is not in this clone ("))
        << line;
    EXPECT_TRUE(
        line.ends_with("; check out with the full history; every issue goes to the summary note\n"))
        << line;
    // The first newline is also the last character, so exactly one line was written, even though
    // it carries the cause in brackets.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    const PostedComments posted;
    const SelectionRules rules = reviewSelectionRules(posted, 7, checkout);
    // The rules keep the address of posted, not a copy, so it must outlive them.
    EXPECT_EQ(rules.posted, &posted);
    EXPECT_EQ(rules.maxComments, 7u);
    EXPECT_EQ(rules.folderPrefix, "");
    EXPECT_EQ(rules.diff, nullptr);
    EXPECT_FALSE(rules.matchesHead);
}

TEST_F(ReviewCheckout, RulesCarryTheCheckoutsPrefixDiffAndHeadTest) {
    // A second commit gives the checkout a base and a head that differ.
    repo.write("lib/a.txt", "one\ntwo\n");
    repo.commit({"lib/a.txt"});
    const std::string head = revision(repo, "HEAD");

    std::ostringstream err;
    const auto checkout = openReviewCheckout(repo.path() / "lib", first, head,
                                             "Pull request review", "summary comment", err);
    ASSERT_TRUE(checkout);
    EXPECT_EQ(err.str(), "");
    const PostedComments posted;
    const SelectionRules rules = reviewSelectionRules(posted, 20, checkout);
    EXPECT_EQ(rules.folderPrefix, "lib/");
    // The rules point into the checkout's own diff, so the checkout has to live as long as they
    // are used.
    EXPECT_EQ(rules.diff, &checkout->diff());
    ASSERT_TRUE(rules.matchesHead);
    EXPECT_TRUE(rules.matchesHead("lib/a.txt"));
    // The file changes after the checkout was opened, and the same rules now answer false: each
    // call looks at the file as it is on disk.
    repo.write("lib/a.txt", "changed\n");
    EXPECT_FALSE(rules.matchesHead("lib/a.txt"));
}

}  // namespace
