/*
 * Checks how long to wait before a failed model request is sent again, and how a Retry-After value
 * becomes seconds. delayBefore takes the retry index, the error and a jitter number, and returns
 * either a wait or no value when no retry is due; parseRetryAfter measures dates against a time
 * passed in. Since jitter and clock come from the caller, the results are repeatable and no test
 * sleeps.
 */
#include "ai/retry_policy.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// With no argument the error carries no wait of its own, so the back-off applies. That differs
// from seconds(0), which asks for an immediate retry.
ModelRequestError transientError(std::optional<seconds> retryAfter = std::nullopt) {
    return ModelRequestError("API error:  - busy", 503, true, retryAfter);
}

TEST(RetryPolicy, BacksOffExponentiallyWithJitterUpToEightSeconds) {
    RetryPolicy policy;
    // Ten retries cover all six indices below, so the retry limit cannot empty the result.
    policy.retries = 10;
    // Doubling from 500 ms reaches 8000 at index 4 (500 * 16); index 5 would give 16000 and is
    // held at 8000.
    const milliseconds nominal[] = {milliseconds(500),  milliseconds(1000), milliseconds(2000),
                                    milliseconds(4000), milliseconds(8000), milliseconds(8000)};
    for (int retry = 0; retry < 6; ++retry) {
        SCOPED_TRACE(retry);
        EXPECT_EQ(policy.delayBefore(retry, transientError(), 1.0), nominal[retry]);
        // Jitter shortens the wait by at most a quarter: the first one lies between 375 and 500
        // ms.
        EXPECT_EQ(policy.delayBefore(retry, transientError(), 0.0), nominal[retry] * 3 / 4);
        const auto middle = policy.delayBefore(retry, transientError(), 0.5);
        ASSERT_TRUE(middle);
        EXPECT_GT(*middle, nominal[retry] * 3 / 4);
        EXPECT_LT(*middle, nominal[retry]);
    }
}

TEST(RetryPolicy, RetriesOnlyWhatMaySucceedAndOnlyAsOftenAsAllowed) {
    RetryPolicy policy;
    policy.retries = 2;
    EXPECT_TRUE(policy.delayBefore(0, transientError(), 0.5));
    EXPECT_TRUE(policy.delayBefore(1, transientError(), 0.5));
    // Indices count from 0, so two retries grant 0 and 1 and refuse 2.
    EXPECT_FALSE(policy.delayBefore(2, transientError(), 0.5));
    EXPECT_FALSE(policy.delayBefore(0, ModelRequestError("API error:  - no", 400, false, {}), 0.5));

    RetryPolicy never;
    EXPECT_FALSE(never.delayBefore(0, transientError(), 0.5));
}

TEST(RetryPolicy, RetryAfterReplacesTheBackOffUpToTwoMinutes) {
    RetryPolicy policy;
    policy.retries = 3;
    EXPECT_EQ(policy.delayBefore(0, transientError(seconds(0)), 0.5), milliseconds(0));
    EXPECT_EQ(policy.delayBefore(2, transientError(seconds(7)), 0.5), milliseconds(7000));
    EXPECT_EQ(policy.delayBefore(0, transientError(seconds(120)), 0.5), milliseconds(120000));
    // One second past the limit means giving up, not a wait cut to 120 seconds.
    EXPECT_FALSE(policy.delayBefore(0, transientError(seconds(121)), 0.5));
}

TEST(RetryAfter, ParsesSecondsAndHttpDates) {
    const auto now = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01 00:00 UTC
    struct Case {
        const char* value;
        std::optional<seconds> expected;
    };
    const Case cases[] = {
        {"0", seconds(0)},
        {"17", seconds(17)},
        {"120", seconds(120)},
        {"99999999999", seconds(1000000)},  // absurdly long: as good as never
        {"Thu, 01 Jan 2026 00:00:30 GMT", seconds(30)},
        {"Wednesday, 31-Dec-25 23:59:00 GMT", seconds(0)},  // in the past
        {"Thu, 01 Jan 2026 00:02:00 GMT", seconds(120)},
        {"Thu, 01 Jan 2026 00:02:01 GMT", seconds(121)},
        // Far ahead, beyond what the clock's nanoseconds hold: still "never", not "now".
        {"Fri, 01 Jan 2100 00:00:00 GMT", seconds(1000000)},
        {"Sat, 01 Jan 2262 00:00:00 GMT", seconds(1000000)},
        {"Sun, 01 Jan 2263 00:00:00 GMT", seconds(1000000)},
        {"Wed, 01 Jan 3000 00:00:00 GMT", seconds(1000000)},
        {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(1000000)},
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"-5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseRetryAfter(c.value, now), c.expected);
    }
}

}  // namespace
