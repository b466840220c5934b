/*
 * Sorts a forge's answer by status and headers into a verdict the caller acts on. It does not
 * sleep: a wait is returned with its length and added to `waitedSoFar`, which lasts across calls,
 * so the limit applies to the sum of the waits and not to each one.
 */
#include "forge/request_policy.h"

#include <algorithm>
#include <charconv>

#include "ai/ai_client.h"

namespace {

constexpr const char* kReadOnlyMessage = "Resource not accessible by integration";

// The whole text must be a number: "12" gives 12, while "12s", " 12" and an empty text give
// nullopt.
std::optional<std::int64_t> integerOf(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

AnswerJudgement RequestPolicy::judge(const ApiAnswer& answer) {
    AnswerJudgement judgement;
    if (answer.status >= 200 && answer.status < 300) {
        judgement.verdict = AnswerVerdict::Done;
        return judgement;
    }
    if (answer.status == 422) {
        judgement.verdict = AnswerVerdict::Unprocessable;
        return judgement;
    }
    // A wait is looked for first under both statuses, so a 403 that comes from a rate limit is not
    // taken for a read-only token.
    if (answer.status == 403 || answer.status == 429) {
        const auto at = now();
        std::optional<std::chrono::seconds> wait;
        if (answer.retryAfter) {
            wait = parseRetryAfter(*answer.retryAfter, at);
        }
        const std::optional<std::int64_t> remaining = integerOf(answer.rateLimitRemaining);
        const std::optional<std::int64_t> reset = integerOf(answer.rateLimitReset);
        // Used only when Retry-After gave no wait. A missing remaining count does not equal 0, so
        // both headers are needed. The reset is a time in epoch seconds: 1030 at clock 1000 gives
        // 30 s, and 990 gives 0 instead of a negative wait.
        if (!wait && remaining == 0 && reset) {
            const std::int64_t nowSeconds =
                std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
            wait = std::chrono::seconds(std::max<std::int64_t>(*reset - nowSeconds, 0));
        }
        if (wait) {
            // After waits of 40 s and 50 s, a further 20 s is tested as 110 s. A refused wait is
            // not added to the sum.
            if (waitedSoFar + *wait > kLongestWait) {
                judgement.why = "the rate limit asks for a wait of " +
                                std::to_string(wait->count()) + " s, past the " +
                                std::to_string(kLongestWait.count()) + " s a run waits";
                return judgement;
            }
            waitedSoFar += *wait;
            judgement.verdict = AnswerVerdict::Wait;
            judgement.wait = *wait;
            return judgement;
        }
        if (answer.status == 403 && answer.message.find(kReadOnlyMessage) != std::string::npos) {
            judgement.verdict = AnswerVerdict::ReadOnlyToken;
            return judgement;
        }
    }
    // Reached by the remaining statuses, and by a 403 or 429 with neither a wait nor the read-only
    // message; the verdict keeps its default.
    return judgement;
}
