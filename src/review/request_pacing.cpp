/*
 * Joins the gate, breaker, budget and retry policy into the steps of one request. beforeTry()
 * takes a place at the gate and keeps it only when it answers Send; tryEnded() then gives it back.
 * After a failed try, retryAfter() waits out the back-off or ends the request, and failedForGood()
 * passes the final failure to the breaker.
 */
#include "review/request_pacing.h"

#include <chrono>
#include <random>

#include "ai/ai_client.h"

namespace {

const std::atomic<bool> kNeverStop{false};

}  // namespace

EndpointPacing::EndpointPacing(int retries, const std::atomic<bool>* stop, RequestBudget* budget)
    : stop(stop != nullptr ? *stop : kNeverStop), budget(budget) {
    retryPolicy.retries = retries;
}

RequestPacing::Admission EndpointPacing::beforeTry(int retry) {
    if (retry == 0 && !breaker.allowsRequests()) {
        return {Verdict::HeldBack, std::nullopt};
    }
    if (!gate.acquire(stop)) {
        return {Verdict::Interrupted, std::nullopt};
    }
    // The breaker may have tripped while this request waited for its place; a retry then ends
    // with the failure before it.
    if (!breaker.allowsRequests()) {
        // Passing false frees the place without teaching the gate a lower limit, as the endpoint
        // refused nothing here.
        gate.release(false);
        return {retry == 0 ? Verdict::HeldBack : Verdict::GiveUp, std::nullopt};
    }
    if (budget != nullptr) {
        // Asked last, once a place is held, so that a try stopped by the flag or the breaker is
        // not counted as a request.
        if (std::optional<RequestBudget::Refusal> refusal = budget->start()) {
            gate.release(false);
            // A retry was sent before, and failed: its failure stands.
            return {retry == 0 ? Verdict::OverBudget : Verdict::GiveUp, std::move(refusal)};
        }
    }
    return {Verdict::Send, std::nullopt};
}

void EndpointPacing::tokensUsed(std::uint64_t total) {
    if (budget != nullptr) {
        budget->addTokens(total);
    }
}

void EndpointPacing::tryEnded(bool refusedForLoad) {
    gate.release(refusedForLoad);
}

void EndpointPacing::reviewed() {
    breaker.recordReview();
}

bool EndpointPacing::retryAfter(int retry, const ModelRequestError& error) {
    // One generator per thread, so workers draw their jitter without a lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    const auto delay = retryPolicy.delayBefore(retry, error, jitter);
    if (!delay || stop.load() || !breaker.allowsRequests()) {
        return false;
    }
    // Closed before this worker sleeps, so that the others wait out the same delay; for other
    // errors only this request waits.
    if (error.status == 429) {
        gate.closeUntil(std::chrono::steady_clock::now() + *delay);
    }
    return sleepUnlessStopped(*delay, stop) && breaker.allowsRequests();
}

std::optional<std::string> EndpointPacing::failedForGood(const ModelRequestError& error) {
    return breaker.recordFailure(error);
}

std::string EndpointPacing::heldBackError() const {
    return breaker.notSentError();
}
