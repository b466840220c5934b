/*
 * Decides when a run gives up on the model endpoint. Each failure is either a refusal that trips
 * the breaker at once or one more step towards kFailuresInARow, which a review sets back to zero.
 * The mutex guards the count and the stored text, while the atomic flag lets allowsRequests()
 * answer without locking.
 */
#include "review/request_breaker.h"

#include "ai/ai_client.h"

namespace {

// What the user can change so that the endpoint accepts the requests.
std::string hintFor(const ModelRequestError& error) {
    switch (error.status) {
        case 401:
        case 403:
            return "check OPENAI_API_KEY";
        case 402:
            return "the account's balance is used up";
        case 404:
            return "check OPENAI_API_URL (the base URL, ending in \"/\", to which "
                   "\"chat/completions\" is appended) and OPENAI_MODEL";
        default:
            // Reached for a 429 with its quota used up, since recordFailure() asks for a hint only
            // after refusesEveryRequest() has said yes.
            return "the account's quota is used up (insufficient_quota)";
    }
}

}  // namespace

bool RequestBreaker::refusesEveryRequest(const ModelRequestError& error) {
    switch (error.status) {
        case 401:
        case 402:
        case 403:
        case 404:
            return true;
        case 429:
            return error.quotaExhausted;
        default:
            return false;
    }
}

void RequestBreaker::recordReview() {
    const std::lock_guard lock(mutex);
    failuresInARow = 0;
}

std::optional<std::string> RequestBreaker::recordFailure(const ModelRequestError& error) {
    const std::lock_guard lock(mutex);
    ++failuresInARow;
    // Relaxed order is enough here because the flag is only set under this same mutex. Later
    // failures of requests already in flight end here, so the line is returned once.
    if (tripped.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    std::string line;
    const std::string status = std::to_string(error.status);
    if (refusesEveryRequest(error)) {
        notSent = "API Error: not sent: the model endpoint answered HTTP " + status +
                  " to an earlier request";
        line = "The model endpoint answered HTTP " + status + " to " + error.url + ": " +
               hintFor(error) + "; no further file is sent";
    } else if (failuresInARow >= kFailuresInARow) {
        const std::string count = std::to_string(kFailuresInARow);
        notSent = "API Error: not sent: the " + count + " model requests before it failed";
        line = count + " model requests in a row failed; no further file is sent. The last: " +
               error.what();
    } else {
        return std::nullopt;
    }
    // Set after notSent is filled, so whoever sees the breaker tripped finds the text ready.
    tripped.store(true, std::memory_order_release);
    return line;
}

std::string RequestBreaker::notSentError() const {
    const std::lock_guard lock(mutex);
    return notSent;
}
