// The GitLab client against the loopback GitLab: every page, the waits a rate limit asks for
// (made through the given sleep, so the test does not wait), and its one line on failure.

#include "forge/gitlab_api.h"

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gitlab_fake.h"

namespace {

constexpr const char* kToken = "glpat-api-test-Secret";

// Gives each test a fresh fake GitLab and a client set up with the same token. Waits the client
// asks for are stored in `waits` and take no time.
class GitLabApiTest : public testing::Test {
  protected:
    GitLabApiTest()
        : fake([] {
              gitlab::MergeRequest request;
              request.token = kToken;
              return request;
          }()),
          api(mergeRequest(), [this](std::chrono::seconds wait) { waits.push_back(wait); }) {}

    // Reads the address of the running fake, so it can be called only once `fake` is constructed.
    GitLabMergeRequest mergeRequest() const {
        GitLabMergeRequest request;
        request.apiUrl = fake.apiUrl();
        request.projectId = "1234";
        request.iid = 17;
        request.token = kToken;
        return request;
    }

    // The order of these members matters: they are constructed from top to bottom, and the
    // client's initializer needs the fake's address. The sleep callback writes to `waits`, which
    // therefore also has to outlive `api`.
    gitlab::GitLabFake fake;
    std::vector<std::chrono::seconds> waits;
    GitLabApi api;
};

TEST_F(GitLabApiTest, ReadsEveryPageOfThreadsAndNotes) {
    // 205 notes and the thread make 206 entries, which at 100 a page is three pages (100, 100 and
    // 6). Reading them as discussions and again as notes gives the six requests counted at the
    // end.
    for (int n = 0; n < 205; ++n) {
        fake.addNote("note " + std::to_string(n));
    }
    fake.addDiffThread("on a line", {{"new_path", "src/a.cpp"}, {"new_line", 3}});
    std::vector<MergeRequestNote> threadNotes;
    ASSERT_EQ(api.listDiscussionNotes(threadNotes), ApiOutcome::Done) << api.failureLine();
    ASSERT_EQ(threadNotes.size(), 206u);
    EXPECT_EQ(threadNotes.back().path, "src/a.cpp");
    // A plain note is listed among the discussions too, with an empty path because it is anchored
    // to no file.
    EXPECT_EQ(threadNotes.front().path, "");
    std::vector<MergeRequestNote> notes;
    ASSERT_EQ(api.listNotes(notes), ApiOutcome::Done) << api.failureLine();
    ASSERT_EQ(notes.size(), 206u);
    EXPECT_EQ(notes.front().body, "note 0") << "oldest first";
    EXPECT_EQ(api.requestCount(), 6u);
}

TEST_F(GitLabApiTest, WaitsAsARateLimitAsksAndGivesUpPastTheCap) {
    // Retry-After, then only RateLimit-Reset (a 429 says none are left), then a wait too long.
    fake.failNext("POST", "/notes", gitlab::GitLabFake::rateLimited(7));
    // RateLimit-Reset is a point in time in epoch seconds, so the wait shrinks as the test runs;
    // the bounds of 18 to 20 s below allow for that.
    const std::string inTwentySeconds = std::to_string(std::time(nullptr) + 20);
    fake.failNext(
        "POST", "/notes",
        loopback::Reply::text(429, "Retry later\n").withHeader("RateLimit-Reset", inTwentySeconds));
    // One call makes three requests: two are refused and waited out, the third goes through. The
    // refused ones leave no note behind, so the fake holds a single one.
    ASSERT_EQ(api.createNote("summary"), ApiOutcome::Done) << api.failureLine();
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0], std::chrono::seconds(7));
    EXPECT_GE(waits[1], std::chrono::seconds(18));
    EXPECT_LE(waits[1], std::chrono::seconds(20));
    EXPECT_EQ(fake.notes().size(), 1u);

    fake.failNext("POST", "/notes", gitlab::GitLabFake::rateLimited(300));
    EXPECT_EQ(api.createNote("again"), ApiOutcome::Failed);
    EXPECT_EQ(api.failureLine(),
              "GitLab API: POST /api/v4/projects/1234/merge_requests/17/notes answered HTTP 429 "
              "(the rate limit asks for a wait of 300 s, past the 120 s a run waits)");
    // Still the two waits from before: one past the cap is refused without calling the sleep at
    // all.
    EXPECT_EQ(waits.size(), 2u);
}

TEST_F(GitLabApiTest, FailureIsOneLineWithTheTokenMasked) {
    // The message holds the token and, once the JSON is decoded, a line break. The expected line
    // shows the token as *** and the break as a space, so it stays a single line.
    fake.failNext("GET", "/discussions",
                  loopback::Reply::json(403, std::string(R"({"message":"403 Forbidden for )") +
                                                 kToken + "\\nsecond line\"}"));
    std::vector<MergeRequestNote> notes;
    EXPECT_EQ(api.listDiscussionNotes(notes), ApiOutcome::Failed);
    EXPECT_EQ(api.failureLine(),
              "GitLab API: GET /api/v4/projects/1234/merge_requests/17/discussions?per_page=100&"
              "page=1 answered HTTP 403: 403 Forbidden for *** second line");

    // The page header has to be a plain number. With "2; rel=next" the client fails instead of
    // asking for a page built from that text, even though the status is 200.
    fake.failNext("GET", "/notes",
                  loopback::Reply::json(200, "[]").withHeader("X-Next-Page", "2; rel=next"));
    EXPECT_EQ(api.listNotes(notes), ApiOutcome::Failed);
    EXPECT_NE(api.failureLine().find("named no next page"), std::string::npos);
    EXPECT_TRUE(waits.empty());
}

// GitLab refuses a position with 400; it has no 422 of its own and no read-only token of a fork.
TEST_F(GitLabApiTest, OnlyA400IsUnprocessable) {
    const struct {
        loopback::Reply reply;
        ApiOutcome outcome;
    } cases[] = {
        {loopback::Reply::json(400, R"({"message":{"base":["bad position"]}})"),
         ApiOutcome::Unprocessable},
        {loopback::Reply::json(422, R"({"message":"Unprocessable"})"), ApiOutcome::Failed},
        {loopback::Reply::json(403, R"({"message":"Resource not accessible by integration"})"),
         ApiOutcome::Failed},
    };
    // The cases share one fixture. Each queued failure is used up by the single createNote that
    // follows, since none of these statuses is tried again.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.reply.status);
        fake.failNext("POST", "/notes", each.reply);
        EXPECT_EQ(api.createNote("body"), each.outcome);
        EXPECT_TRUE(api.failureLine().starts_with(
            "GitLab API: POST /api/v4/projects/1234/merge_requests/17/notes answered HTTP " +
            std::to_string(each.reply.status)))
            << api.failureLine();
    }
    // The 403 is among them: without a rate limit header it is a plain failure and asks for no
    // wait.
    EXPECT_TRUE(waits.empty());
}

}  // namespace
