/*
 * Drives the GitHub client against a loopback HTTP server whose replies are queued in the order
 * the client will ask for them. A helper points a made-up pull request at that server, and the
 * client takes its sleep as a callback, so a wait is recorded or counted instead of spent. The
 * tests go from parsing the Link header to reading pages of comments, then to failed reads and
 * refused writes. They judge the client by its ApiOutcome, its one-line failure text and the
 * requests the server saw.
 */
#include "forge/github_api.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace {

using loopback::Reply;
using std::chrono::seconds;

constexpr const char* kToken = "ghp_unit-token-31d9";

GitHubPullRequest pullRequestAt(const std::string& apiUrl) {
    GitHubPullRequest pullRequest;
    pullRequest.apiUrl = apiUrl;
    pullRequest.repository = "o/r";
    pullRequest.token = kToken;
    pullRequest.number = 3;
    pullRequest.headCommit = std::string(40, 'c');
    pullRequest.baseCommit = std::string(40, 'b');
    return pullRequest;
}

// The next link counts wherever it stands in the header. A header without one, an empty header and
// one cut off before the closing bracket all give an empty string.
TEST(GitHubApi, NextPageComesFromTheLinkHeader) {
    const struct {
        std::string header;
        std::string next;
    } cases[] = {
        {R"(<https://api.github.com/r?page=2>; rel="next", <https://api.github.com/r?page=5>; rel="last")",
         "https://api.github.com/r?page=2"},
        {R"(<https://h/r?page=1>; rel="prev", <https://h/r?page=3>; rel="next")",
         "https://h/r?page=3"},
        {R"(<https://h/r?page=1>; rel="first", <https://h/r?page=2>; rel="prev")", ""},
        {"", ""},
        {"<https://h/r?page=2", ""},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(nextPageUrl(each.header), each.next) << each.header;
    }
}

// Pagination, the headers every request carries, and a rate limit on a page: waited out with
// x-ratelimit-reset, then the same page asked again.
TEST(GitHubApi, ReadsEveryPageAndWaitsOutThePrimaryRateLimit) {
    loopback::Server server;
    // The links name this same server, because a next page on another address is refused, as the
    // failure test below shows.
    const std::string base = server.url("/repos/o/r/pulls/3/comments?per_page=100&page=");
    server.enqueue(Reply::json(200, R"([{"id":1,"path":"a.c","body":"one"}])")
                       .withHeader("link", "<" + base + "2>; rel=\"next\""));
    // x-ratelimit-reset is a point in time in whole epoch seconds, not a duration. Two seconds
    // past the truncated clock leaves a wait of 1 or 2 s by the time the client works it out,
    // hence the bounds below.
    const auto reset =
        std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        2;
    server.enqueue(Reply::json(403, R"({"message":"API rate limit exceeded"})")
                       .withHeader("x-ratelimit-remaining", "0")
                       .withHeader("x-ratelimit-reset", std::to_string(reset)));
    server.enqueue(Reply::json(200, R"([{"id":2,"path":"b.c","body":"two"}])")
                       .withHeader("link", "<" + base + "3>; rel=\"next\""));
    // Without a link header the reading ends here. The bare 4 is no comment object and is passed
    // over, so three pages with one comment each give the three expected.
    server.enqueue(Reply::json(200, R"([{"id":3,"path":"c.c","body":"three"}, 4])"));
    std::vector<seconds> waits;
    GitHubApi api(pullRequestAt(server.url("")), [&waits](seconds wait) { waits.push_back(wait); });
    std::vector<PullRequestComment> comments;
    ASSERT_EQ(api.listReviewComments(comments), ApiOutcome::Done) << api.failureLine();
    ASSERT_EQ(comments.size(), 3u);
    EXPECT_EQ(comments[2].path, "c.c");
    EXPECT_EQ(comments[2].id, 3);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_GE(waits[0], seconds(1));
    EXPECT_LE(waits[0], seconds(2));
    const std::vector<loopback::Request> requests = server.requests();
    // Three pages, plus one repeat of the page that hit the limit.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/repos/o/r/pulls/3/comments?per_page=100");
    EXPECT_EQ(requests[1].target, requests[2].target) << "the limited page is asked again";
    // The repeat after the wait is checked as well: it must carry the same headers as a first
    // attempt.
    for (const loopback::Request& request : requests) {
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
        EXPECT_EQ(request.header("Accept"), "application/vnd.github+json");
        EXPECT_EQ(request.header("X-GitHub-Api-Version"), "2022-11-28");
    }
}

// Each case answers the first page of issue comments with one reply and gives the start of the
// failure line it must produce. A prefix is compared because the first case's line goes on with an
// address, which is left out here.
TEST(GitHubApi, FailuresNameTheRequestAndNeverTheToken) {
    loopback::Server elsewhere;
    loopback::ClosedPort closed;
    const struct {
        const char* name;
        std::vector<Reply> replies;
        std::string line;
    } cases[] = {
        {"a page elsewhere",
         {Reply::json(200, "[]").withHeader("link",
                                            "<" + elsewhere.url("/x?page=2") + ">; rel=\"next\"")},
         "GitHub API: the next page of GET /repos/o/r/issues/3/comments?per_page=100 lies "
         "outside "},
        {"a wait past the cap",
         {Reply::json(429, R"({"message":"slow down"})").withHeader("retry-after", "300")},
         "GitHub API: GET /repos/o/r/issues/3/comments?per_page=100 answered HTTP 429: slow down "
         "(the rate limit asks for a wait of 300 s, past the 120 s a run waits)"},
        {"an echoed token",
         {Reply::json(404, std::string(R"({"message":"no repo for token )") + kToken + "\"}")},
         "GitHub API: GET /repos/o/r/issues/3/comments?per_page=100 answered HTTP 404: no repo for "
         "token ***"},
        {"not a list",
         {Reply::json(200, R"({"message":"?"})")},
         "GitHub API: GET /repos/o/r/issues/3/comments?per_page=100 answered no list of comments"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        loopback::Server server;
        for (const Reply& reply : each.replies) {
            server.enqueue(reply);
        }
        std::size_t sleeps = 0;
        GitHubApi api(pullRequestAt(server.url("")), [&sleeps](seconds) { ++sleeps; });
        std::vector<PullRequestComment> comments;
        EXPECT_EQ(api.listIssueComments(comments), ApiOutcome::Failed);
        EXPECT_TRUE(api.failureLine().starts_with(each.line)) << api.failureLine();
        // Holds for the 429 too: 300 s is past the 120 s cap, so the client gives up at once
        // instead of waiting part of the time.
        EXPECT_EQ(sleeps, 0u);
    }
    EXPECT_EQ(elsewhere.requestCount(), 0u) << "the token went to another address";

    // Nothing listens on this port, so there is no HTTP status to report. What follows "failed: "
    // describes the connection error and is left out of the comparison.
    GitHubApi unreachable(pullRequestAt(closed.url("")), [](seconds) {});
    EXPECT_EQ(unreachable.createIssueComment("x"), ApiOutcome::Failed);
    EXPECT_TRUE(unreachable.failureLine().starts_with(
        "GitHub API: POST /repos/o/r/issues/3/comments failed: "))
        << unreachable.failureLine();
}

// The outcome depends on more than the status. A 403 with this message and no rate limit headers
// means a token that cannot write, while the 403 with x-ratelimit-remaining 0 in the paging test
// is waited out and asked again.
TEST(GitHubApi, ARefusedWriteIsUnprocessableOrAReadOnlyToken) {
    const struct {
        Reply reply;
        ApiOutcome outcome;
        const char* line;  // the failure line's start; "" for none
    } cases[] = {
        {Reply::json(422, R"({"message":"Validation Failed"})"), ApiOutcome::Unprocessable,
         "GitHub API: POST /repos/o/r/issues/3/comments answered HTTP 422: Validation Failed"},
        {Reply::json(403, R"({"message":"Resource not accessible by integration"})"),
         ApiOutcome::ReadOnlyToken, ""},
        {Reply::json(400, R"({"message":"Bad"})"), ApiOutcome::Failed,
         "GitHub API: POST /repos/o/r/issues/3/comments answered HTTP 400: Bad"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.reply.status);
        loopback::Server server;
        server.enqueue(each.reply);
        GitHubApi api(pullRequestAt(server.url("")), [](seconds) {});
        EXPECT_EQ(api.createIssueComment("body"), each.outcome);
        EXPECT_TRUE(api.failureLine().starts_with(each.line)) << api.failureLine();
        // Every string starts with the empty one, so the check above says nothing in the read-only
        // case; this one holds it to an empty failure line.
        EXPECT_EQ(api.failureLine().empty(), std::string(each.line).empty());
    }
}

}  // namespace
