#include "review/review_fetch.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "ai/ai_client.h"
#include "cache/cache_store.h"
#include "review/review_prompts.h"

namespace {

json errorObject(std::string message) {
    return {{"error", std::move(message)}};
}

// The library's strict parse, refusing nesting deeper than ReviewFetch::kMaxReviewDepth.
json parseReview(std::string_view candidate) {
    return json::parse(candidate, [](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= ReviewFetch::kMaxReviewDepth) {
            throw std::runtime_error("Reply nests deeper than " +
                                     std::to_string(ReviewFetch::kMaxReviewDepth) + " levels");
        }
        return true;
    });
}

// Adds a reply's "usage" token counts, when it carries them, to the run's totals.
void countUsage(const json& reply, RunStats& stats) {
    if (!reply.is_object()) {
        return;
    }
    const auto usage = reply.find("usage");
    if (usage == reply.end() || !usage->is_object()) {
        return;
    }
    const auto add = [&](const char* name, std::atomic<std::uint64_t>& total) {
        const auto count = usage->find(name);
        if (count != usage->end() && count->is_number_unsigned()) {
            total.fetch_add(count->get<std::uint64_t>());
        }
    };
    add("prompt_tokens", stats.promptTokens);
    add("completion_tokens", stats.completionTokens);
    add("total_tokens", stats.totalTokens);
    stats.sawUsage = true;
}

FetchedReview failure(const std::string& what) {
    return {errorObject("API Error: " + what), FileOutcome::Failed};
}

}  // namespace

// When the last "}" stands before the first "{", the unsigned length wraps (or is 0) and the cut
// ends at the end of the text; such a candidate never parses.
std::string_view jsonCandidate(std::string_view text) {
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos) {
        return text;
    }
    return text.substr(first, last - first + 1);
}

ReviewFetch::ReviewFetch(CacheStore& cache, RequestPacing& pacing, std::string model,
                         RunStats& stats, ReviewEvents& events)
    : cache(cache), pacing(pacing), model(std::move(model)), stats(stats), events(events) {}

FetchedReview ReviewFetch::fromStoredText(const std::string& text, const std::string& digest) {
    json review = json::parse(text);
    review["md5"] = digest;
    return {std::move(review), FileOutcome::FromCache};
}

FetchedReview ReviewFetch::fetch(AiClient& client, const ReviewRequest& request) {
    InFlightReviews::Claim claim = inFlight.claim(request.key);
    if (!claim.owns()) {
        return fromStoredText(claim.text(), request.contentDigest);
    }
    if (const std::optional<std::string> stored = cache.lookup(request.key)) {
        try {
            FetchedReview cached = fromStoredText(*stored, request.contentDigest);
            claim.publish([&] { return std::optional<std::string>(*stored); });
            return cached;
        } catch (const json::exception& error) {
            // A damaged row costs one fresh review, not the run: the new review replaces it.
            events.damagedCacheEntry(std::string(request.path), error.what());
        }
    }
    if (request.beforeRequest) {
        request.beforeRequest();
    }
    const json messages = prompts::reviewMessages(*request.systemPrompt, request.userContent());
    FetchedReview fetched = requestReview(client, messages, request);
    if (holdsReview(fetched.outcome)) {
        // Written out only for a file that waits for it, never for every review.
        claim.publish([&fetched] { return std::optional<std::string>(fetched.review.dump()); });
    }
    return fetched;
}

FetchedReview ReviewFetch::requestReview(AiClient& client, const json& messages,
                                         const ReviewRequest& request) {
    std::string lastFailure;  // of the try before a retry
    for (int retry = 0;; ++retry) {
        switch (pacing.beforeTry(retry)) {
            case RequestPacing::Verdict::Send:
                break;
            case RequestPacing::Verdict::HeldBack:
                return {errorObject(pacing.heldBackError()), FileOutcome::HeldBack};
            case RequestPacing::Verdict::Interrupted:
                return failure("the run was interrupted");
            case RequestPacing::Verdict::GiveUp:
                return failure(lastFailure);
        }
        try {
            return reviewOf(sendOnce(client, messages), request);
        } catch (const ModelRequestError& error) {
            if (!pacing.retryAfter(retry, error)) {
                // The breaker hears of it, and says so once when it trips.
                if (const std::optional<std::string> line = pacing.failedForGood(error)) {
                    events.requestsStopped(*line);
                }
                return failure(error.what());
            }
            lastFailure = error.what();
        } catch (const std::exception& error) {
            return failure(error.what());
        }
    }
}

json ReviewFetch::sendOnce(AiClient& client, const json& messages) {
    // Gives the place back however the try ends; the request is over before its reply is read.
    struct Place {
        RequestPacing& pacing;
        bool refusedForLoad = false;
        ~Place() { pacing.tryEnded(refusedForLoad); }
    } place{pacing};
    try {
        return client.chatCompletion(model, messages, true);
    } catch (const ModelRequestError& error) {
        place.refusedForLoad = error.status == 429;
        throw;
    }
}

FetchedReview ReviewFetch::reviewOf(json reply, const ReviewRequest& request) {
    countUsage(reply, stats);
    json& content = reply["choices"][0]["message"]["content"];
    if (!content.is_string()) {
        static_cast<void>(content.get<std::string>());  // the library's type_error
    }
    json review = parseReview(jsonCandidate(content.get_ref<const std::string&>()));
    reply = json();  // a long reply is not held beside its review while that is stored
    review["md5"] = request.contentDigest;
    cache.put(request.key, review);
    pacing.reviewed();
    return {std::move(review), FileOutcome::Reviewed};
}
