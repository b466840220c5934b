#pragma once

#include <chrono>
#include <optional>

#include "ai/ai_client.h"

// When a failed model request is sent again, and after how long.
struct RetryPolicy {
    // A Retry-After longer than this means the file is not tried again in this run.
    static constexpr std::chrono::seconds kLongestRetryAfter{120};
    static constexpr std::chrono::milliseconds kFirstBackOff{500};
    static constexpr std::chrono::milliseconds kLongestBackOff{8000};

    int retries = 0;  // further tries after the first

    // The wait before retry number `retry` (0 for the first retry) after `error`, or nothing when
    // the request must not be sent again: a failure that would repeat itself, a Retry-After over
    // the longest accepted, or no retries left. `jitter` lies in [0, 1) and spreads the
    // back-off over 75 % to 100 % of its nominal length.
    std::optional<std::chrono::milliseconds> delayBefore(int retry, const ModelRequestError& error,
                                                         double jitter) const;
};
