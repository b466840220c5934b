#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

class ModelRequestError;

// Stops a run's model requests once sending more cannot help: the endpoint refused a request
// for a reason every other request shares (a wrong key or URL, no balance or quota left), or
// kFailuresInARow requests in a row failed after their retries with no review between them.
// Requests already in flight finish; every file that would have been sent afterwards gets
// notSentError() instead. Safe to use from every worker at once.
class RequestBreaker {
  public:
    static constexpr int kFailuresInARow = 20;

    // Whether the endpoint refuses for every request alike: HTTP 401, 402, 403 or 404, or a 429
    // whose error object says the quota is used up.
    static bool refusesEveryRequest(const ModelRequestError& error);

    // False once the breaker has tripped: no further request may start.
    bool allowsRequests() const { return !tripped.load(std::memory_order_acquire); }

    // A review arrived: the failures before it were not in a row.
    void recordReview();
    // A request failed for good (after its retries). Returns the line for standard error when
    // this failure tripped the breaker; only the first trip of a run gives one.
    std::optional<std::string> recordFailure(const ModelRequestError& error);

    // The result text of a file not sent because the breaker tripped (starts with "API Error: ").
    std::string notSentError() const;

  private:
    mutable std::mutex mutex;
    std::atomic<bool> tripped{false};
    int failuresInARow = 0;
    std::string notSent;  // set once, when tripping
};
