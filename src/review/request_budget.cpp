/*
 * Counts a run's request starts and reported tokens under one mutex, and decides at each start
 * whether another request may go. The first start that finds a limit reached keeps its text in
 * `spent`; later ones are refused with that text before the limits are looked at, so the line for
 * standard error goes out once.
 */
#include "review/request_budget.h"

std::optional<RequestBudget::Refusal> RequestBudget::start() {
    const std::lock_guard lock(mutex);
    if (!spent.empty()) {
        return Refusal{spent, std::nullopt};
    }
    // The request limit is named first when both are reached: it is the one the user can count.
    std::string budget;
    std::string setting;
    if (maxRequests && requests >= *maxRequests) {
        budget = std::to_string(*maxRequests) + " requests";
        setting = "REVIEW_MAX_REQUESTS";
    } else if (maxTokens && tokens >= *maxTokens) {
        budget = std::to_string(*maxTokens) + " tokens";
        setting = "REVIEW_MAX_TOKENS";
    } else {
        // Check and count share the lock, so two workers cannot both take the last request. With a
        // limit of 3, the third start sees 2 and makes it 3; the fourth is refused.
        ++requests;
        return std::nullopt;
    }
    spent = std::string(kBudgetSpentPrefix) + budget + " is spent";
    return Refusal{spent, "The run's budget of " + budget + " (" + setting +
                              ") is spent: no further model request is sent; the files left are "
                              "not sent and not cached"};
}

void RequestBudget::addTokens(std::uint64_t used) {
    const std::lock_guard lock(mutex);
    tokens += used;
}

BudgetUse RequestBudget::use() const {
    const std::lock_guard lock(mutex);
    return {requests, maxRequests, tokens, maxTokens};
}
