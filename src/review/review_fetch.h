#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "review/file_outcome.h"
#include "review/in_flight_reviews.h"
#include "review/request_pacing.h"
#include "review/review_events.h"
#include "review/run_stats.h"

using json = nlohmann::json;

class AiClient;
class CacheStore;

// What fetching the review under one key came to: the review (the model's object plus "md5")
// with FromCache or Reviewed, or an {"error": "API Error: ..."} object with Failed or HeldBack.
struct FetchedReview {
    json review;
    FileOutcome outcome = FileOutcome::FromCache;
};

// What to fetch: the key and, for a request, what to send.
struct ReviewRequest {
    std::string key;            // the cache key
    std::string contentDigest;  // the "md5" a review gets
    std::string_view path;      // the file's, for the line of a damaged cache row
    const std::string* systemPrompt = nullptr;
    // The user message's code, made only for a request: a cached review needs no copy of it.
    std::function<std::string()> userContent;
    // Runs just before the request is sent, once.
    std::function<void()> beforeRequest;
};

// The text from the first "{" to the last "}", or the whole text when either is missing.
std::string_view jsonCandidate(std::string_view text);

// The review of one key: from the cache (a damaged row costs one fresh review), from another
// worker fetching the same key right now, or from the model, paced by `pacing`, with the reply's
// usage counted and the JSON taken out of its text, and then stored. Safe to use from every
// worker at once, each with its own client.
class ReviewFetch {
  public:
    // Deepest nesting of objects and arrays accepted in a model's review. The JSON library
    // writes values out recursively, so a much deeper reply would overflow the stack when the
    // review is stored or the report is written; such a reply is an "API Error: " instead.
    static constexpr int kMaxReviewDepth = 1000;

    // Borrows everything; it must outlive the fetch.
    ReviewFetch(CacheStore& cache, RequestPacing& pacing, std::string model, RunStats& stats,
                ReviewEvents& events);

    // Per-file problems never throw; what the cache or the prompt's making throws comes out.
    FetchedReview fetch(AiClient& client, const ReviewRequest& request);

  private:
    // A stored review's text with "md5" set. Throws the JSON library's parse_error for text that
    // is not JSON.
    static FetchedReview fromStoredText(const std::string& text, const std::string& digest);
    FetchedReview requestReview(AiClient& client, const json& messages,
                                const ReviewRequest& request);
    // One try: the reply, with the place given back however it ended.
    json sendOnce(AiClient& client, const json& messages);
    // The review in a reply, stored under the key. Throws for a reply that holds none.
    FetchedReview reviewOf(json reply, const ReviewRequest& request);

    CacheStore& cache;
    RequestPacing& pacing;
    std::string model;
    RunStats& stats;
    ReviewEvents& events;
    InFlightReviews inFlight;
};
