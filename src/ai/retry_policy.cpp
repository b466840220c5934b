/*
 * Decides whether a failed request is sent again and after what wait, the endpoint's own
 * Retry-After taking precedence over a doubling back-off.
 */
#include "ai/retry_policy.h"

#include <algorithm>
#include <thread>

std::optional<std::chrono::milliseconds> RetryPolicy::delayBefore(int retry,
                                                                  const ModelRequestError& error,
                                                                  double jitter) const {
    if (retry >= retries || !error.transient) {
        return std::nullopt;
    }
    if (error.retryAfter) {
        if (*error.retryAfter > kLongestRetryAfter) {
            return std::nullopt;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(*error.retryAfter);
    }
    auto nominal = kFirstBackOff;
    // Stopping at the cap keeps a large `retry` from overflowing the doubling.
    for (int i = 0; i < retry && nominal < kLongestBackOff; ++i) {
        nominal *= 2;
    }
    nominal = std::min(nominal, kLongestBackOff);
    // For `retry` 3 the nominal wait is 4000 ms; jitter 0.5 gives 0.875, hence 3500 ms.
    const double factor = 0.75 + 0.25 * std::clamp(jitter, 0.0, 1.0);
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(static_cast<double>(nominal.count()) * factor));
}
