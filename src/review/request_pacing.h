#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "ai/retry_policy.h"
#include "review/request_breaker.h"
#include "review/request_budget.h"
#include "review/request_gate.h"

class ModelRequestError;

// When a run's model requests may go, one try at a time: the request loop asks before each try
// and reports how it ended, and knows nothing of pauses, places, retries or the breaker behind.
// Safe to use from every worker at once.
class RequestPacing {
  public:
    enum class Verdict {
        Send,         // a place is taken for this try: tryEnded() gives it back
        HeldBack,     // the requests had stopped before this request's first try
        Interrupted,  // the stop flag ended the wait
        GiveUp,       // the requests stopped while a retry waited: the last failure stands
        OverBudget,   // the run's budget is spent before this request's first try
    };
    // What stands before a try, and when the budget refused it (OverBudget, or GiveUp on a
    // retry), the result text of a file not sent and the line that says the budget is spent
    // (the first time only).
    struct Admission {
        Verdict verdict = Verdict::Send;
        std::optional<RequestBudget::Refusal> budget;
    };

    virtual ~RequestPacing() = default;

    // Waits for the moment and a place for try `retry` (0: the first) of a request.
    virtual Admission beforeTry(int retry) = 0;
    // A reply reported `total` tokens.
    virtual void tokensUsed(std::uint64_t /*total*/) {}
    // The try that Send admitted is over: `refusedForLoad` when it was answered 429.
    virtual void tryEnded(bool refusedForLoad) = 0;
    // A review arrived.
    virtual void reviewed() = 0;
    // Try `retry` failed with `error`: waits before the next try and returns true, or returns
    // false when the request fails for good.
    virtual bool retryAfter(int retry, const ModelRequestError& error) = 0;
    // The request failed for good. The line for standard error when this failure stopped the
    // run's requests (once a run).
    virtual std::optional<std::string> failedForGood(const ModelRequestError& error) = 0;
    // The result text of a file held back (starts with "API Error: not sent: ").
    virtual std::string heldBackError() const = 0;
};

// The pacing of one endpoint: the request gate (a pause every worker keeps after a 429, no more
// requests at once than the provider serves), the retry policy with its jittered back-off, the
// breaker that stops the requests of a run the endpoint keeps refusing, and the run's budget.
class EndpointPacing final : public RequestPacing {
  public:
    // `stop`, when given, ends every wait once it becomes true; `budget`, when given, is spent by
    // every request. Both must outlive the pacing.
    EndpointPacing(int retries, const std::atomic<bool>* stop, RequestBudget* budget = nullptr);

    Admission beforeTry(int retry) override;
    void tokensUsed(std::uint64_t total) override;
    void tryEnded(bool refusedForLoad) override;
    void reviewed() override;
    bool retryAfter(int retry, const ModelRequestError& error) override;
    std::optional<std::string> failedForGood(const ModelRequestError& error) override;
    std::string heldBackError() const override;

  private:
    const std::atomic<bool>& stop;
    RequestBudget* budget;
    RetryPolicy retryPolicy;
    RequestGate gate;
    RequestBreaker breaker;
};
