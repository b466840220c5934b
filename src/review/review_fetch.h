#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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
class DryRunPlan;

// What fetching the review under one key came to: the review (the model's object plus "md5")
// with FromCache or Reviewed, or an {"error": "API Error: ..."} object with Failed, HeldBack or
// OverBudget (or a dry run's {"error": "not sent: dry run"} with Planned).
struct FetchedReview {
    json review;
    FileOutcome outcome = FileOutcome::FromCache;
    // Instead of `review`, when the request asked to keep it so: the cached review's text in dump
    // form with its "md5" (base/dumped_json.h).
    std::string dumped = {};
};

// What to fetch: the key and, for a request, what to send.
struct ReviewRequest {
    std::string key;            // the cache key
    std::string contentDigest;  // the "md5" a review gets
    std::string_view path;      // the file's, for the line of a damaged cache row and the plan
    std::size_t sentBytes = 0;  // the bytes of the file the request carries
    const std::string* systemPrompt = nullptr;
    // The user message's code, made only for a request: a cached review needs no copy of it.
    std::function<std::string()> userContent;
    // Runs just before the request is sent, once.
    std::function<void()> beforeRequest;
    // A cached review in dump form comes back as its text (FetchedReview::dumped).
    bool keepDumped = false;
};

// How a fetch goes beyond the defaults.
struct FetchOptions {
    // OPENAI_REPAIR: an answer that holds no review gets a second turn asking for the object.
    bool repair = false;
    // REVIEW_DRY_RUN: a request is recorded here instead of being sent; nullptr for a real run.
    DryRunPlan* plan = nullptr;
};

// A stored review's text in dump form with "md5" set to `digest`, when it is such text of an
// object without "error" that nests no deeper than a review may (see dumpedObjectWith); nothing
// otherwise, and then the text is to be read with the library.
std::optional<std::string> dumpedReview(std::string_view text, std::string_view digest);

// The review of one key: from the cache (a damaged row costs one fresh review), from another
// worker fetching the same key right now, or from the model, paced by `pacing`, with the reply's
// usage counted, its review read out of the answer (a second turn when asked for), and stored.
// Safe to use from every worker at once, each with its own client.
class ReviewFetch {
  public:
    // Deepest nesting of objects and arrays accepted in a model's review. The JSON library
    // writes values out recursively, so a much deeper reply would overflow the stack when the
    // review is stored or the report is written; such a reply is an "API Error: " instead.
    static constexpr int kMaxReviewDepth = 1000;

    // Borrows everything; it must outlive the fetch.
    ReviewFetch(CacheStore& cache, RequestPacing& pacing, std::string model, RunStats& stats,
                ReviewEvents& events, FetchOptions options = {});

    // Per-file problems never throw; what the cache or the prompt's making throws comes out.
    FetchedReview fetch(AiClient& client, const ReviewRequest& request);

    CacheStore& cache() { return store; }

    // A stored review's text as the run reports it: the object with "md5" set to `digest`.
    // Nothing, and `damage` says why, for a damaged row: no JSON, no object, or nested deeper
    // than kMaxReviewDepth (writing it out would overflow the stack). This program stores none
    // of these.
    static std::optional<json> storedReview(std::string_view text, const std::string& digest,
                                            std::string& damage);

  private:
    // One request with its retries: the parsed reply, or what the file gets instead.
    struct Exchange {
        std::optional<json> reply;
        FetchedReview instead;
    };
    // The text another file of the run stored or fetched under the same key, with "md5" set; kept
    // as text when the request asks and it is in dump form.
    static FetchedReview fromStoredText(const std::string& text, const ReviewRequest& request);
    FetchedReview requestReview(AiClient& client, const json& messages,
                                const ReviewRequest& request);
    Exchange exchange(AiClient& client, const json& messages);
    // One try: the reply, with the place given back however it ended.
    json sendOnce(AiClient& client, const json& messages);
    // The dry run's stand-in for a request: records it, or takes it as cached when an earlier
    // file of the run planned the same key.
    FetchedReview planReview(const ReviewRequest& request);
    void countUsage(const json& reply);

    CacheStore& store;
    RequestPacing& pacing;
    std::string model;
    RunStats& stats;
    ReviewEvents& events;
    FetchOptions options;
    InFlightReviews inFlight;
};
