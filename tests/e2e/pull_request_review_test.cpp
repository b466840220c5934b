// REVIEW_PR=github against a loopback GitHub (tests/support/fake_github.h) and real repositories
// made with git: which issues become inline comments, that a push never repeats one, that the
// summary comment is edited in place, and what each failure of the API does to the run.

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "forge/comment_marker.h"
#include "support/fake_github.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr long kPullNumber = 7;

// A file of `count` lines "int v_N = N;", with the given lines replaced.
std::string fileWith(int count, const std::map<int, std::string>& replaced) {
    std::string text;
    for (int line = 1; line <= count; ++line) {
        const auto found = replaced.find(line);
        text += found != replaced.end()
                    ? found->second
                    : "int v_" + std::to_string(line) + " = " + std::to_string(line) + ";";
        text += "\n";
    }
    return text;
}

std::string bug(const std::string& severity, const std::string& text) {
    return "// BUG:" + severity + ":" + text;
}

// A model that finds an issue on every line "// BUG:<severity>:<text>" of a file, described by
// the text, so that an issue keeps its description (and fingerprint) when its line moves.
loopback::Server::Handler bugFinder() {
    return [](const loopback::Request& request) {
        json issues = json::array();
        long number = 0;
        for (const std::string& line : linesOf(codeOf(request))) {
            ++number;
            const std::size_t at = line.find("// BUG:");
            if (at == std::string::npos) {
                continue;
            }
            const std::string rest = line.substr(at + 7);
            const std::size_t colon = rest.find(':');
            issues.push_back({{"severity", rest.substr(0, colon)},
                              {"line", number},
                              {"description", rest.substr(colon + 1)},
                              {"suggested_fix", "Fix `" + rest.substr(colon + 1) + "`."}});
        }
        return chatReply(json{{"summary", "s"}, {"issues", issues}}.dump());
    };
}

// What a review comment says: its path, line and the description in its body.
struct Posted {
    std::string path;
    long line;
    std::string description;
    bool operator==(const Posted&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Posted& posted) {
    return out << posted.path << ":" << posted.line << " " << posted.description;
}

std::string descriptionIn(const std::string& body) {
    const std::size_t start = body.find("**: ");
    return start == std::string::npos ? "" : body.substr(start + 4, body.find('\n') - start - 4);
}

std::vector<Posted> postedOf(const std::vector<fake::GitHub::Comment>& comments) {
    std::vector<Posted> posted;
    for (const auto& comment : comments) {
        if (fingerprintInComment(comment.body)) {
            posted.push_back({comment.path, comment.line, descriptionIn(comment.body)});
        }
    }
    return posted;
}

// The summary comments of this program on the fake, by their marker.
std::vector<std::string> summariesOn(const fake::GitHub& github) {
    std::vector<std::string> bodies;
    for (const auto& comment : github.issueComments()) {
        if (isSummaryComment(comment.body)) {
            bodies.push_back(comment.body);
        }
    }
    return bodies;
}

// A repository whose reviewed folder "src" is changed on a branch "feature" made off "main", and
// the pull request of feature into main on a loopback GitHub.
class PullRequestReview : public testing::Test {
  protected:
    PullRequestReview() : repo(dir.path() / "repo") {
        repo.write("src/a.cpp", fileWith(30, {{2, bug("medium", "old bug")}}));
        repo.write("src/keep.cpp", fileWith(5, {}));
        repo.commit({"src/a.cpp", "src/keep.cpp"});
        repo.git({"branch", "-M", "main"});
        repo.git({"checkout", "-q", "-b", "feature"});
        resetGitHub();
    }

    void resetGitHub() {
        github = std::make_unique<fake::GitHub>(kPullNumber);
        for (int i = 1; i <= 5; ++i) {  // other people's comments, before this program's
            github->addIssueComment("comment " + std::to_string(i) + " of someone else");
        }
        for (int i = 1; i <= 3; ++i) {
            github->addReviewComment("src/a.cpp", 10, "a reviewer's remark " + std::to_string(i));
        }
    }

    std::string sha(const std::string& revision) const {
        return linesOf(repo.git({"rev-parse", revision})).at(0);
    }

    // The event of a push of `head` to the pull request into main, and GitHub's view of it.
    void pushEvent(const std::string& head = "HEAD") {
        const std::string headSha = sha(head);
        const std::string baseSha = sha("main");
        const json event = {{"action", "synchronize"},
                            {"number", kPullNumber},
                            {"pull_request",
                             {{"number", kPullNumber},
                              {"head", {{"sha", headSha}, {"ref", "feature"}}},
                              {"base", {{"sha", baseSha}, {"ref", "main"}}}}}};
        eventPath = dir.write("event.json", event.dump());
        const std::string mergeBase = linesOf(repo.git({"merge-base", baseSha, headSha})).at(0);
        github->setHead(headSha);
        github->setDiffLines(repo.hunkLinesSince("", mergeBase, 3, headSha));
    }

    std::string folder() const { return (repo.path() / "src").string(); }

    RunConfig config() const {
        RunConfig config;
        config.folder = folder();
        config.cachePath = (dir.path() / "cache.db").string();
        config.apiUrl = modelUrl(model);
        config.env = {
            {"REVIEW_PR", "github"},
            {"GITHUB_TOKEN", fake::GitHub::kToken},
            {"GITHUB_API_URL", github->apiUrl()},
            {"GITHUB_REPOSITORY", fake::GitHub::kOwnerRepo},
            {"GITHUB_EVENT_PATH", eventPath.string()},
            {"REVIEW_SARIF", (dir.path() / "review.sarif").string()},
        };
        return config;
    }

    ChildResult run(const RunConfig& config) const {
        ChildResult result = runReviewer(config);
        EXPECT_EQ(result.out.find(fake::GitHub::kToken), std::string::npos);
        EXPECT_EQ(result.err.find(fake::GitHub::kToken), std::string::npos);
        return result;
    }

    // The first push: a.cpp gains a high and a low issue on changed lines (its old medium one
    // lies outside the diff), b.cpp is new with a critical one.
    void firstPush() {
        repo.write("src/a.cpp", fileWith(30, {{2, bug("medium", "old bug")},
                                              {10, bug("high", "null deref")},
                                              {12, bug("low", "style")}}));
        repo.write("src/b.cpp", fileWith(10, {{3, bug("critical", "overflow")}}));
        repo.commit({"src/a.cpp", "src/b.cpp"});
        pushEvent();
    }

    RunConfig firstPushConfig() const {
        RunConfig run = config();
        run.env["REVIEW_FILTER"] = "file";  // the old issue counts too: it lies in a changed file
        run.env["REVIEW_PR_MAX_COMMENTS"] = "2";
        run.env["REVIEW_JOBS"] = "4";  // the findings are prepared on the workers
        return run;
    }

    TempDir dir;
    GitRepo repo;
    loopback::Server model{bugFinder()};
    std::unique_ptr<fake::GitHub> github;
    fs::path eventPath;
};

TEST_F(PullRequestReview, PushesPostEachIssueOnceAndEditTheOneSummary) {
    // First push: the issues on diff lines, worst first, at most two; the rest in the summary.
    firstPush();
    ChildResult result = run(firstPushConfig());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(github->count("POST", "/reviews"), 1u);
    EXPECT_EQ(postedOf(github->reviewComments()),
              (std::vector<Posted>{{"src/b.cpp", 3, "overflow"}, {"src/a.cpp", 10, "null deref"}}));
    ASSERT_EQ(summariesOn(*github).size(), 1u);
    std::string summary = summariesOn(*github).front();
    const std::size_t outside =
        summary.find("| medium | src/a.cpp:2 | not on a line of the diff |");
    const std::size_t overLimit = summary.find("| low | src/a.cpp:12 | over the limit of inline");
    EXPECT_NE(outside, std::string::npos) << summary;
    EXPECT_NE(overLimit, std::string::npos) << summary;
    EXPECT_LT(outside, overLimit) << "worst first";
    EXPECT_NE(summary.find("Inline comments: 2 posted by this run, 0 already"), std::string::npos);
    EXPECT_EQ(github->count("POST", "/issues/7/comments"), 1u);
    EXPECT_EQ(github->count("PATCH", ""), 0u);
    // Each comment's marker holds the SARIF log's fingerprint of the same issue.
    const json sarif = json::parse(readWholeFile(dir.path() / "review.sarif"));
    std::set<std::string> sarifFingerprints;
    for (const json& result : sarif["runs"][0]["results"]) {
        sarifFingerprints.insert(result["partialFingerprints"]["reviewFingerprint/v1"]);
    }
    for (const auto& comment : github->reviewComments()) {
        if (const auto fingerprint = fingerprintInComment(comment.body)) {
            EXPECT_TRUE(sarifFingerprints.contains(*fingerprint)) << comment.body;
        }
    }

    // Second push: the low issue fixed, a new high one, b.cpp's issue moved down two lines.
    repo.write("src/a.cpp", fileWith(30, {{2, bug("medium", "old bug")},
                                          {10, bug("high", "null deref")},
                                          {20, bug("high", "double free")}}));
    repo.write("src/b.cpp", "// one\n// two\n" + fileWith(10, {{3, bug("critical", "overflow")}}));
    repo.commit({"src/a.cpp", "src/b.cpp"});
    pushEvent();
    result = run(firstPushConfig());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(github->count("POST", "/reviews"), 2u) << "one review a run";
    EXPECT_EQ(postedOf(github->reviewComments()),
              (std::vector<Posted>{{"src/b.cpp", 3, "overflow"},
                                   {"src/a.cpp", 10, "null deref"},
                                   {"src/a.cpp", 20, "double free"}}));
    EXPECT_EQ(github->count("POST", "/issues/7/comments"), 1u) << "no second summary";
    EXPECT_EQ(github->count("PATCH", ""), 1u);
    ASSERT_EQ(summariesOn(*github).size(), 1u);
    summary = summariesOn(*github).front();
    EXPECT_NE(summary.find("Inline comments: 1 posted by this run, 2 already"), std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("style"), std::string::npos) << "a fixed issue is not listed";
    // The lists were read over every page: six review comments, six issue comments.
    std::size_t pagesRead = 0;
    for (const loopback::Request& request : github->requests()) {
        pagesRead += request.target.find("page=3") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(pagesRead, 2u);

    // A re-run on the same head: nothing new inline, the summary edited again.
    result = run(firstPushConfig());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(github->count("POST", "/reviews"), 2u) << "no review without a new comment";
    EXPECT_EQ(github->reviewComments().size(), 6u);
    EXPECT_EQ(github->count("PATCH", ""), 2u);
    EXPECT_EQ(github->count("POST", "/issues/7/comments"), 1u);
    EXPECT_NE(summariesOn(*github).front().find("Inline comments: 0 posted by this run, 3 already"),
              std::string::npos);
}

TEST_F(PullRequestReview, MergeCheckoutCommentsOnlyTheFilesThatAreTheHeads) {
    repo.git({"checkout", "-q", "main"});
    repo.write("src/keep.cpp", fileWith(5, {{5, "int moved_on = 5;"}}));  // main moves on
    repo.commit({"src/keep.cpp"});
    repo.git({"checkout", "-q", "feature"});
    repo.write("src/a.cpp",
               fileWith(30, {{2, bug("medium", "old bug")}, {10, bug("high", "null deref")}}));
    repo.write("src/keep.cpp", fileWith(5, {{1, bug("high", "in a file main changed")}}));
    repo.commit({"src/a.cpp", "src/keep.cpp"});
    const std::string head = sha("HEAD");
    // What a CI job checks out by default: the head merged into the base.
    repo.git({"checkout", "-q", "--detach", "main"});
    repo.git({"-c", "user.name=t", "-c", "user.email=t@e", "merge", "-q", "--no-ff", "-m", "merge",
              head});
    pushEvent(head);

    const ChildResult result = run(config());  // REVIEW_BASE: the event's base
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(postedOf(github->reviewComments()),
              (std::vector<Posted>{{"src/a.cpp", 10, "null deref"}}));
    ASSERT_EQ(summariesOn(*github).size(), 1u);
    const std::string summary = summariesOn(*github).front();
    EXPECT_NE(summary.find("| high | src/keep.cpp:1 | the checked-out file is not the head"),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("old bug"), std::string::npos)
        << "under the default filter an issue on an unchanged line does not count";
}

TEST_F(PullRequestReview, RefusedLineIsFoundBySmallerReviewsAndGoesToTheSummary) {
    firstPush();
    // GitHub's diff of the pull request lacks a line the run takes for a diff line.
    std::map<std::string, std::set<long>> lines =
        repo.hunkLinesSince("", sha("main"), 3, sha("HEAD"));
    lines["src/a.cpp"].erase(10);
    github->setDiffLines(lines);
    const ChildResult result = run(firstPushConfig());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(github->count("POST", "/reviews"), 3u) << "both, then each half";
    EXPECT_EQ(postedOf(github->reviewComments()),
              (std::vector<Posted>{{"src/b.cpp", 3, "overflow"}}));
    const std::string summary = summariesOn(*github).at(0);
    EXPECT_NE(summary.find("| high | src/a.cpp:10 | the line was refused"), std::string::npos)
        << summary;
}

TEST_F(PullRequestReview, ApiFailuresEachGiveOneLineAndTheirStatus) {
    firstPush();
    const struct {
        const char* name;
        fake::GitHub::Trouble trouble;
        int status;
        std::string line;  // empty: no line about the API
        std::size_t requests;
        std::size_t inline_;
    } cases[] = {
        {"secondary rate limit", fake::GitHub::Trouble::SecondaryRateLimitOnce, 0, "", 8, 2},
        {"bad credentials", fake::GitHub::Trouble::BadCredentials, 1,
         "GitHub API: GET /api/v3/repos/octo/widgets/pulls/7/comments?per_page=100 answered HTTP "
         "401: Bad credentials",
         1, 0},
        {"fork", fake::GitHub::Trouble::ReadOnlyToken, 0,
         "Pull request review: the token may not write to this pull request (a pull request from "
         "a fork gets a read-only token; otherwise grant the job pull-requests: write); no "
         "comment posted",
         3, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        resetGitHub();
        pushEvent();
        github->setTrouble(each.trouble);
        fs::remove(dir.path() / "review.sarif");
        const ChildResult result = run(firstPushConfig());
        EXPECT_EQ(result.exitStatus, each.status) << result.err;
        std::size_t apiLines = 0;
        for (const std::string& line : linesOf(result.err)) {
            apiLines += line.starts_with("GitHub API") || line.starts_with("Pull request") ? 1 : 0;
        }
        EXPECT_EQ(apiLines, each.line.empty() ? 0u : 1u) << result.err;
        if (!each.line.empty()) {
            EXPECT_NE(result.err.find(each.line + "\n"), std::string::npos) << result.err;
        }
        EXPECT_EQ(github->requests().size(), each.requests);
        EXPECT_EQ(postedOf(github->reviewComments()).size(), each.inline_);
        EXPECT_TRUE(fs::exists(dir.path() / "review.sarif")) << "every file output is written";
        EXPECT_TRUE(readReport(folder()).has_value());
    }
}

// A budget's files not sent are counted, labelled and the budget said as the Markdown summary
// of the same run does.
TEST_F(PullRequestReview, SummarySaysTheBudgetAsTheMarkdownSummaryDoes) {
    firstPush();
    RunConfig run = firstPushConfig();
    run.env["REVIEW_MAX_REQUESTS"] = "1";
    run.env["REVIEW_MARKDOWN"] = (dir.path() / "summary.md").string();
    const ChildResult result = this->run(run);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    ASSERT_EQ(summariesOn(*github).size(), 1u);
    const std::string summary = summariesOn(*github).front();
    const std::string markdown = readWholeFile(dir.path() / "summary.md");
    const std::string notSent =
        "| Not sent (too large, empty, unreadable or over the budget) | 1 |";
    EXPECT_NE(markdown.find(notSent), std::string::npos) << markdown;
    EXPECT_NE(summary.find(notSent), std::string::npos) << summary;
    std::string budgetLine;
    for (const std::string& line : linesOf(markdown)) {
        if (line.starts_with("Budget: ")) {
            budgetLine = line;
        }
    }
    EXPECT_EQ(budgetLine, "Budget: 1 of 1 requests") << markdown;
    EXPECT_NE(summary.find("\n" + budgetLine + "\n"), std::string::npos) << summary;
}

TEST_F(PullRequestReview, NothingIsSentWithoutReviewPrOrWithABadSetting) {
    firstPush();
    const std::string noPullRequest = dir.write("push.json", R"({"ref":"refs/heads/x"})").string();
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        int status;
        std::string line;
    } cases[] = {
        {"unset", {{"REVIEW_PR", ""}, {"REVIEW_BASE", "main"}}, 0, ""},
        {"unknown forge",
         {{"REVIEW_PR", "gitea"}},
         1,
         "Invalid REVIEW_PR: 'gitea' (expected github or gitlab)"},
        {"no token",
         {{"GITHUB_TOKEN", ""}},
         1,
         "REVIEW_PR=github: GITHUB_TOKEN is not set (it comes from the CI job)"},
        {"no event",
         {{"GITHUB_EVENT_PATH", (dir.path() / "none.json").string()}},
         1,
         "REVIEW_PR=github: the event file " + (dir.path() / "none.json").string() +
             " (GITHUB_EVENT_PATH) cannot be read"},
        {"no pull request",
         {{"GITHUB_EVENT_PATH", noPullRequest}},
         1,
         "REVIEW_PR=github: the event file " + noPullRequest +
             " holds no pull_request: run on a pull_request event"},
        {"repository",
         {{"GITHUB_REPOSITORY", "octo/../x"}},
         1,
         "REVIEW_PR=github: GITHUB_REPOSITORY 'octo/../x' is not owner/name"},
        {"cap", {{"REVIEW_PR_MAX_COMMENTS", "201"}}, 1, "Invalid REVIEW_PR_MAX_COMMENTS"},
        {"number",
         {{"REVIEW_PR_NUMBER", "7x"}},
         1,
         "Invalid REVIEW_PR_NUMBER: '7x' (expected a pull request's number)"},
        // Unused without REVIEW_PR, and still refused when it is no number.
        {"unset, a number",
         {{"REVIEW_PR", ""}, {"REVIEW_BASE", "main"}, {"REVIEW_PR_NUMBER", "7"}},
         0,
         ""},
        {"unset, a word",
         {{"REVIEW_PR", ""}, {"REVIEW_BASE", "main"}, {"REVIEW_PR_NUMBER", "abc"}},
         1,
         "Invalid REVIEW_PR_NUMBER: 'abc' (expected a pull request's number)"},
        {"unset, zero",
         {{"REVIEW_PR", ""}, {"REVIEW_BASE", "main"}, {"REVIEW_PR_NUMBER", "0"}},
         1,
         "Invalid REVIEW_PR_NUMBER: '0' (expected a pull request's number)"},
        {"unset, too large",
         {{"REVIEW_PR", ""}, {"REVIEW_BASE", "main"}, {"REVIEW_PR_NUMBER", "99999999999999999999"}},
         1,
         "Invalid REVIEW_PR_NUMBER: '99999999999999999999' (expected a pull request's number)"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        RunConfig run = firstPushConfig();
        for (const auto& [name, value] : each.env) {
            run.env[name] = value;
        }
        const std::size_t modelRequests = model.requestCount();
        const ChildResult result = this->run(run);
        EXPECT_EQ(result.exitStatus, each.status) << result.err;
        EXPECT_EQ(github->requests().size(), 0u);
        if (!each.line.empty()) {
            EXPECT_EQ(linesOf(result.err).size(), 1u) << result.err;
            EXPECT_TRUE(result.err.starts_with(each.line)) << result.err;
            EXPECT_EQ(model.requestCount(), modelRequests) << "refused before anything is sent";
        }
    }
}

}  // namespace
}  // namespace e2e
