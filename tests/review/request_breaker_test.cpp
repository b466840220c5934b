// When the breaker stops a run's model requests, what it says once, and what files not sent get.

#include "review/request_breaker.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai_client.h"

namespace {

// Builds the error of a refused request. The third argument is true for 429 and for 500 and above,
// so 503 passes true and 401 passes false.
ModelRequestError refusal(long status, bool quotaExhausted = false) {
    ModelRequestError error("API error:  - {}", status, status == 429 || status >= 500, {});
    error.url = "http://127.0.0.1:1/v1/chat/completions";
    error.quotaExhausted = quotaExhausted;
    return error;
}

TEST(RequestBreaker, RefusalsSharedByEveryRequestTripAtOnce) {
    const std::string url = " to http://127.0.0.1:1/v1/chat/completions: ";
    const std::string end = "; no further file is sent";
    // 429 stands here twice: it trips at once only with quotaExhausted set; without it, like 500,
    // 400 and 0, it leaves requests allowed.
    const struct {
        long status;
        bool quota;
        const char* hint;  // nullptr: does not trip
    } cases[] = {
        {401, false, "check OPENAI_API_KEY"},
        {403, false, "check OPENAI_API_KEY"},
        {402, false, "the account's balance is used up"},
        {404, false,
         "check OPENAI_API_URL (the base URL, ending in \"/\", to which \"chat/completions\" is "
         "appended) and OPENAI_MODEL"},
        {429, true, "the account's quota is used up (insufficient_quota)"},
        {429, false, nullptr},
        {500, false, nullptr},
        {400, false, nullptr},
        {0, false, nullptr},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.status);
        // A new breaker for each case, since a tripped one stays tripped and failures add up.
        RequestBreaker breaker;
        const std::optional<std::string> line =
            breaker.recordFailure(refusal(item.status, item.quota));
        if (item.hint == nullptr) {
            EXPECT_EQ(line, std::nullopt);
            EXPECT_TRUE(breaker.allowsRequests());
            continue;
        }
        const std::string status = std::to_string(item.status);
        EXPECT_EQ(line, "The model endpoint answered HTTP " + status + url + item.hint + end);
        EXPECT_FALSE(breaker.allowsRequests());
        EXPECT_EQ(breaker.notSentError(), "API Error: not sent: the model endpoint answered HTTP " +
                                              status + " to an earlier request");
        EXPECT_EQ(breaker.recordFailure(refusal(item.status, item.quota)), std::nullopt)
            << "said once";
    }
}

TEST(RequestBreaker, TwentyFailuresInARowTripUnlessAReviewComesBetween) {
    RequestBreaker breaker;
    for (int round = 0; round < 3; ++round) {
        // One short of the limit: 19 failures, then a review that sets the count back, so three
        // rounds record 57 failures without tripping.
        for (int i = 0; i + 1 < RequestBreaker::kFailuresInARow; ++i) {
            EXPECT_EQ(breaker.recordFailure(refusal(503)), std::nullopt);
        }
        breaker.recordReview();
    }
    EXPECT_TRUE(breaker.allowsRequests());
    for (int i = 0; i + 1 < RequestBreaker::kFailuresInARow; ++i) {
        EXPECT_EQ(breaker.recordFailure(refusal(503)), std::nullopt);
    }
    // The twentieth failure has status 0, which trips nothing by itself but counts like the 503s
    // before it; its text ends the message.
    ModelRequestError last("API error: Couldn't connect to server - ", 0, true, {});
    // The expected texts spell out 20, so they change together with kFailuresInARow.
    EXPECT_EQ(breaker.recordFailure(last),
              "20 model requests in a row failed; no further file is sent. The last: API error: "
              "Couldn't connect to server - ");
    EXPECT_FALSE(breaker.allowsRequests());
    EXPECT_EQ(breaker.notSentError(),
              "API Error: not sent: the 20 model requests before it failed");
    breaker.recordReview();  // an answer still in flight does not reopen it
    EXPECT_FALSE(breaker.allowsRequests());
}

TEST(RequestBreaker, ManyWorkersTripItOnce) {
    RequestBreaker breaker;
    std::atomic<int> lines{0};
    std::atomic<int> refusedToStart{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        // `t` is copied, as the loop changes it while the thread runs.
        workers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (!breaker.allowsRequests()) {
                    refusedToStart.fetch_add(1);
                    // The text has to be ready as soon as another thread sees requests refused.
                    EXPECT_FALSE(breaker.notSentError().empty());
                    continue;
                }
                if (t == 0 && i == 5) {
                    // The one review sets the count back at most once: 19 failures, the review and
                    // 20 more trip the breaker after 39 failures at the latest, well within the
                    // 400 turns of 8 workers.
                    breaker.recordReview();
                } else if (breaker.recordFailure(refusal(i == 40 ? 401 : 503))) {
                    lines.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Only the call that trips the breaker gets a line; failures recorded by workers already past
    // allowsRequests get none.
    EXPECT_EQ(lines.load(), 1);
    EXPECT_GT(refusedToStart.load(), 0);
    EXPECT_FALSE(breaker.allowsRequests());
}

}  // namespace
