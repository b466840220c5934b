#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// What a forge's API answered one request, as far as the rules below need it.
struct ApiAnswer {
    long status = 0;  // 0: the transfer failed
    std::string transportError;
    std::optional<std::string> retryAfter;  // Retry-After
    std::optional<std::string>
        rateLimitRemaining;  // x-ratelimit-remaining (GitLab: RateLimit-Remaining)
    std::optional<std::string> rateLimitReset;  // x-ratelimit-reset, UTC epoch seconds
    std::string message;                        // the error body's "message", if any
};

// What to do about an answer.
enum class AnswerVerdict {
    Done,           // 2xx
    Wait,           // rate limited: wait `wait`, then send the same request again
    Unprocessable,  // 422: the request's content was refused
    ReadOnlyToken,  // 403 "Resource not accessible by integration": a fork's read-only token
    Failed,         // anything else, or a wait beyond the longest one allowed
};

struct AnswerJudgement {
    AnswerVerdict verdict = AnswerVerdict::Failed;
    std::chrono::seconds wait{0};
    // For Failed after a rate limit: why no wait was made ("the rate limit resets in 300 s, past
    // the 120 s this run waits").
    std::string why;
};

// The rules of a run's requests to a forge's API, sent one after another. A 403 or 429 that
// names when to try again (Retry-After in seconds or as a date; or x-ratelimit-remaining 0 with
// x-ratelimit-reset) is waited out, as the forges ask, as long as all the waits of the run stay
// within kLongestWait, the cap of the model's retries; a longer wait is a failure.
class RequestPolicy {
  public:
    static constexpr std::chrono::seconds kLongestWait{120};
    using Now = std::chrono::system_clock::time_point (*)();

    explicit RequestPolicy(Now now = &std::chrono::system_clock::now) : now(now) {}

    // The verdict on an answer; a Wait is counted against the cap as if it were made.
    AnswerJudgement judge(const ApiAnswer& answer);

    std::chrono::seconds waited() const { return waitedSoFar; }

  private:
    Now now;
    std::chrono::seconds waitedSoFar{0};
};
