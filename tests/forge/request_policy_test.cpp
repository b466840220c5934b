/*
 * Checks how an HTTP status, the rate-limit headers and the error message of an API answer become
 * a verdict and a wait. The first test judges single answers from a table, the second feeds one
 * policy repeatedly to show that waits add up against a cap. Time comes from fixedNow(), passed in
 * as the clock, so waits computed from a date or a reset time are exact.
 */
#include "forge/request_policy.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;

// 2027-01-03 12:00:00 UTC.
std::chrono::system_clock::time_point fixedNow() {
    // Header times in the cases are offsets from this instant: a date of 12:00:10 means 10 s, and
    // a reset at 1798977605 means 5 s.
    return std::chrono::system_clock::time_point(seconds(1798977600));
}

ApiAnswer answer(long status) {
    ApiAnswer made;
    made.status = status;
    return made;
}

TEST(RequestPolicy, JudgesEachAnswer) {
    ApiAnswer retryAfter = answer(403);
    retryAfter.retryAfter = "3";
    ApiAnswer retryDate = answer(429);
    retryDate.retryAfter = "Sun, 03 Jan 2027 12:00:10 GMT";
    ApiAnswer primary = answer(403);
    primary.rateLimitRemaining = "0";
    primary.rateLimitReset = "1798977605";
    ApiAnswer primaryPast = primary;
    // Ten minutes before the fixed time. The wait becomes 0 instead of negative, and the verdict
    // is still Wait.
    primaryPast.rateLimitReset = "1798977000";
    ApiAnswer remainingLeft = answer(403);
    // The same reset time as the primary limit, but with requests left, so this 403 is no rate
    // limit and waiting would not help.
    remainingLeft.rateLimitRemaining = "12";
    remainingLeft.rateLimitReset = "1798977605";
    ApiAnswer fork = answer(403);
    // Without rate-limit headers the message alone separates this 403 from the next one:
    // ReadOnlyToken here, Failed there.
    fork.message = "Resource not accessible by integration";
    ApiAnswer forbidden = answer(403);
    forbidden.message = "Must have admin rights to Repository.";
    ApiAnswer tooLong = answer(429);
    // One second past the 120 s a run may wait, so the verdict is Failed even for a first wait.
    tooLong.retryAfter = "121";

    const struct {
        const char* name;
        ApiAnswer answer;
        AnswerVerdict verdict;
        seconds wait;
    } cases[] = {
        {"200", answer(200), AnswerVerdict::Done, seconds(0)},
        {"201", answer(201), AnswerVerdict::Done, seconds(0)},
        {"retry-after seconds", retryAfter, AnswerVerdict::Wait, seconds(3)},
        {"retry-after date", retryDate, AnswerVerdict::Wait, seconds(10)},
        {"primary limit", primary, AnswerVerdict::Wait, seconds(5)},
        {"reset passed", primaryPast, AnswerVerdict::Wait, seconds(0)},
        {"requests left", remainingLeft, AnswerVerdict::Failed, seconds(0)},
        {"fork", fork, AnswerVerdict::ReadOnlyToken, seconds(0)},
        {"other 403", forbidden, AnswerVerdict::Failed, seconds(0)},
        {"422", answer(422), AnswerVerdict::Unprocessable, seconds(0)},
        {"401", answer(401), AnswerVerdict::Failed, seconds(0)},
        {"404", answer(404), AnswerVerdict::Failed, seconds(0)},
        {"429 without a time", answer(429), AnswerVerdict::Failed, seconds(0)},
        {"transport", answer(0), AnswerVerdict::Failed, seconds(0)},
        {"past the cap", tooLong, AnswerVerdict::Failed, seconds(0)},
    };
    for (const auto& each : cases) {
        // A policy remembers the time it has granted, so each row gets its own; a shared one would
        // carry earlier rows' waits into later rows.
        RequestPolicy policy(&fixedNow);
        const AnswerJudgement judgement = policy.judge(each.answer);
        EXPECT_EQ(judgement.verdict, each.verdict) << each.name;
        EXPECT_EQ(judgement.wait, each.wait) << each.name;
    }
}

TEST(RequestPolicy, WaitsOfARunShareTheCap) {
    RequestPolicy policy(&fixedNow);
    ApiAnswer limited = answer(429);
    limited.retryAfter = "50";
    // The waits add up to 50 s and then 100 s. A third would reach 150 s, past 120 s, and is
    // refused.
    EXPECT_EQ(policy.judge(limited).verdict, AnswerVerdict::Wait);
    EXPECT_EQ(policy.judge(limited).verdict, AnswerVerdict::Wait);
    const AnswerJudgement third = policy.judge(limited);
    EXPECT_EQ(third.verdict, AnswerVerdict::Failed);
    EXPECT_EQ(third.why, "the rate limit asks for a wait of 50 s, past the 120 s a run waits");
    // The refused wait is not counted, so the total stays at 100 s.
    EXPECT_EQ(policy.waited(), seconds(100));
}

}  // namespace
