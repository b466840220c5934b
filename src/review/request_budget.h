#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// How the result of a file not sent for a spent budget begins.
inline constexpr std::string_view kBudgetSpentPrefix = "API Error: not sent: the run's budget of ";

// What a run spent on the model against what it may spend, for the closing summaries.
struct BudgetUse {
    std::uint64_t requests = 0;  // model requests started, retries included
    std::optional<std::uint64_t> maxRequests;
    std::uint64_t tokens = 0;  // as the endpoint reported them (usage.total_tokens)
    std::optional<std::uint64_t> maxTokens;

    // "12 of 20 requests, 9000 of 10000 tokens": each limit that is set, with what was used.
    std::string text() const {
        std::string out;
        if (maxRequests) {
            out = std::to_string(requests) + " of " + std::to_string(*maxRequests) + " requests";
        }
        if (maxTokens) {
            out += (out.empty() ? "" : ", ") + std::to_string(tokens) + " of " +
                   std::to_string(*maxTokens) + " tokens";
        }
        return out;
    }
};

// The most model requests and tokens one run may use (REVIEW_MAX_REQUESTS, REVIEW_MAX_TOKENS).
// A request starts only while neither limit is reached; requests in flight finish, so the tokens
// may end above their limit by what those use. Tokens count only as replies report them. Safe to
// use from every worker at once.
class RequestBudget {
  public:
    RequestBudget() = default;
    RequestBudget(std::optional<std::uint64_t> maxRequests, std::optional<std::uint64_t> maxTokens)
        : maxRequests(maxRequests), maxTokens(maxTokens) {}

    // Why a request may not start: the result text of its file (starts with "API Error: not
    // sent: ") and, for the first refusal of the run only, the line for standard error.
    struct Refusal {
        std::string notSentError;
        std::optional<std::string> line;
    };

    // Counts a request about to start, or refuses it when a limit is reached (not counted then).
    std::optional<Refusal> start();
    // Adds the tokens a reply reported.
    void addTokens(std::uint64_t tokens);

    bool limited() const { return maxRequests.has_value() || maxTokens.has_value(); }
    BudgetUse use() const;

  private:
    const std::optional<std::uint64_t> maxRequests;
    const std::optional<std::uint64_t> maxTokens;
    mutable std::mutex mutex;
    std::uint64_t requests = 0;
    std::uint64_t tokens = 0;
    std::string spent;  // the not-sent text, once a limit stopped a request
};
