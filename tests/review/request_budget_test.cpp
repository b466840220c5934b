/*
 * Checks when a run's budget of requests and tokens refuses another request, and what the refusal
 * says. The tests follow a caller's cycle: start() asks for leave, addTokens() reports the cost
 * afterwards, and use() gives the totals so far. An empty result from start() lets the request go,
 * and a value is the refusal. One test shares a budget between threads to show that the count and
 * the single log line hold there too.
 */
#include "review/request_budget.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(RequestBudgetTest, RefusesOnceALimitIsReachedAndSaysSoOnce) {
    const struct {
        std::optional<std::uint64_t> maxRequests;
        std::optional<std::uint64_t> maxTokens;
        std::uint64_t tokensPerRequest;
        std::uint64_t allowed;  // requests started before the first refusal
        const char* notSent;
        const char* setting;
    } cases[] = {
        {3, std::nullopt, 0, 3, "API Error: not sent: the run's budget of 3 requests is spent",
         "REVIEW_MAX_REQUESTS"},
        // A request starts while the tokens are below the limit: the fourth reaches it.
        {std::nullopt, 1000, 300, 4,
         "API Error: not sent: the run's budget of 1000 tokens is spent", "REVIEW_MAX_TOKENS"},
        {std::nullopt, 900, 300, 3, "API Error: not sent: the run's budget of 900 tokens is spent",
         "REVIEW_MAX_TOKENS"},
        // Both reached at once: the requests are named.
        {2, 600, 300, 2, "API Error: not sent: the run's budget of 2 requests is spent",
         "REVIEW_MAX_REQUESTS"},
    };
    for (const auto& c : cases) {
        RequestBudget budget(c.maxRequests, c.maxTokens);
        EXPECT_TRUE(budget.limited());
        std::uint64_t started = 0;
        // With 1000 tokens at 300 each, the starts see 0, 300, 600 and 900 spent, and the fifth
        // sees 1200 and is refused. With a limit of 900 the fourth sees exactly 900, which already
        // counts as reached.
        while (!budget.start()) {
            ++started;
            budget.addTokens(c.tokensPerRequest);
            // Ends the loop should the budget never refuse.
            ASSERT_LE(started, 100u);
        }
        EXPECT_EQ(started, c.allowed);
        // The first refusal came with the line; every later one gives the same text alone.
        RequestBudget again(c.maxRequests, c.maxTokens);
        // A fresh budget is needed because the loop above has used up the refusal that carries the
        // line.
        for (std::uint64_t i = 0; i < c.allowed; ++i) {
            ASSERT_FALSE(again.start());
            again.addTokens(c.tokensPerRequest);
        }
        const std::optional<RequestBudget::Refusal> first = again.start();
        const std::optional<RequestBudget::Refusal> second = again.start();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->notSentError, c.notSent);
        EXPECT_EQ(second->notSentError, c.notSent);
        ASSERT_TRUE(first->line);
        EXPECT_NE(first->line->find(c.setting), std::string::npos) << *first->line;
        EXPECT_FALSE(second->line);
        // Refused starts are not counted as requests.
        EXPECT_EQ(again.use().requests, c.allowed);
    }
}

TEST(RequestBudgetTest, WithoutLimitsEveryRequestStarts) {
    RequestBudget budget;
    EXPECT_FALSE(budget.limited());
    for (int i = 0; i < 1000; ++i) {
        ASSERT_FALSE(budget.start());
        budget.addTokens(1000000);
    }
    // Requests are counted even without a limit, but the text stays empty because there is no
    // limit to name.
    EXPECT_EQ(budget.use().requests, 1000u);
    EXPECT_EQ(budget.use().text(), "");
}

TEST(RequestBudgetTest, WorkersAtOnceNeverStartMoreThanTheLimit) {
    RequestBudget budget(50, std::nullopt);
    std::atomic<int> started{0};
    std::atomic<int> lines{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 8; ++worker) {
        workers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                // The eight workers make 800 calls in all: 50 start, 750 are refused, and just one
                // refusal may carry the line.
                if (const auto refusal = budget.start()) {
                    lines += refusal->line ? 1 : 0;
                } else {
                    ++started;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(started.load(), 50);
    EXPECT_EQ(lines.load(), 1);
    EXPECT_EQ(budget.use().text(), "50 of 50 requests");
}

TEST(RequestBudgetTest, UseNamesEachLimitThatIsSet) {
    RequestBudget both(20, 10000);
    ASSERT_FALSE(both.start());
    both.addTokens(1234);
    EXPECT_EQ(both.use().text(), "1 of 20 requests, 1234 of 10000 tokens");
    RequestBudget tokens(std::nullopt, 500);
    // The request count is left out when only tokens are limited.
    EXPECT_EQ(tokens.use().text(), "0 of 500 tokens");
}

}  // namespace
