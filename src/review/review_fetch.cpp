#include "review/review_fetch.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "ai/ai_client.h"
#include "ai/request_members.h"
#include "ai/review_reply.h"
#include "base/dumped_json.h"
#include "cache/cache_store.h"
#include "review/dry_run_plan.h"
#include "review/review_prompts.h"
#include "review/token_estimate.h"

namespace {

// The result of a file the dry run would send; it never reaches a report.
constexpr std::string_view kDryRunNotSent = "not sent: dry run";

// A chat request costs a few tokens beyond its messages' texts: the roles and the framing of each
// message, and the start of the reply.
constexpr std::uint64_t kTokensPerRequestFrame = 10;

json errorObject(std::string message) {
    return {{"error", std::move(message)}};
}

FetchedReview failure(const std::string& what) {
    return {errorObject("API Error: " + what), FileOutcome::Failed};
}

// Whether `text`, read as JSON, opens more than `limit` objects and arrays inside each other
// (brackets within strings do not count).
bool nestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) {
                return true;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

}  // namespace

ReviewFetch::ReviewFetch(CacheStore& cache, RequestPacing& pacing, std::string model,
                         RunStats& stats, ReviewEvents& events, FetchOptions options)
    : store(cache),
      pacing(pacing),
      model(std::move(model)),
      stats(stats),
      events(events),
      options(options) {}

std::optional<std::string> dumpedReview(std::string_view text, std::string_view digest) {
    return dumpedObjectWith(text, "md5", digest, "error", ReviewFetch::kMaxReviewDepth);
}

std::optional<json> ReviewFetch::storedReview(std::string_view text, const std::string& digest,
                                              std::string& damage) {
    // Each level takes an opening and a closing bracket: a shorter text cannot be too deep.
    if (text.size() > 2 * static_cast<std::size_t>(kMaxReviewDepth) &&
        nestsDeeperThan(text, kMaxReviewDepth)) {
        damage =
            "the stored review nests deeper than " + std::to_string(kMaxReviewDepth) + " levels";
        return std::nullopt;
    }
    try {
        json review = json::parse(text);
        review["md5"] = digest;  // the library's type_error for a value that is no object
        return review;
    } catch (const json::exception& error) {
        damage = error.what();
        return std::nullopt;
    }
}

FetchedReview ReviewFetch::fromStoredText(const std::string& text, const ReviewRequest& request) {
    if (request.keepDumped) {
        if (std::optional<std::string> dumped = dumpedReview(text, request.contentDigest)) {
            return {json(), FileOutcome::FromCache, std::move(*dumped)};
        }
    }
    json review = json::parse(text);
    review["md5"] = request.contentDigest;
    return {std::move(review), FileOutcome::FromCache};
}

FetchedReview ReviewFetch::fetch(AiClient& client, const ReviewRequest& request) {
    InFlightReviews::Claim claim = inFlight.claim(request.key);
    if (!claim.owns()) {
        return fromStoredText(claim.text(), request);
    }
    if (const std::optional<std::string> stored = store.lookup(request.key)) {
        if (request.keepDumped) {
            if (std::optional<std::string> dumped = dumpedReview(*stored, request.contentDigest)) {
                claim.publish([&] { return std::optional<std::string>(*stored); });
                return {json(), FileOutcome::FromCache, std::move(*dumped)};
            }
        }
        std::string damage;
        if (std::optional<json> review = storedReview(*stored, request.contentDigest, damage)) {
            claim.publish([&] { return std::optional<std::string>(*stored); });
            return {std::move(*review), FileOutcome::FromCache};
        }
        // A damaged row costs one fresh review, not the run: the new review replaces it.
        events.damagedCacheEntry(std::string(request.path), damage);
    }
    if (options.plan != nullptr) {
        return planReview(request);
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

FetchedReview ReviewFetch::planReview(const ReviewRequest& request) {
    const json messages = prompts::reviewMessages(*request.systemPrompt, request.userContent());
    std::uint64_t tokens = kTokensPerRequestFrame;
    for (const json& message : messages) {
        tokens += estimateTokens(message.at("content").get_ref<const std::string&>());
    }
    if (!options.plan->planRequest(request.key, std::string(request.path), request.sentBytes,
                                   tokens)) {
        // A run would have stored the review by now and take it from the cache.
        return {{{"md5", request.contentDigest}}, FileOutcome::FromCache};
    }
    return {errorObject(std::string(kDryRunNotSent)), FileOutcome::Planned};
}

FetchedReview ReviewFetch::requestReview(AiClient& client, const json& messages,
                                         const ReviewRequest& request) {
    Exchange first = exchange(client, messages);
    if (!first.reply) {
        return std::move(first.instead);
    }
    ReplyReading reading = readReviewReply(std::move(*first.reply), kMaxReviewDepth);
    bool secondTurn = false;
    if (reading.outcome == ReplyReading::Outcome::NoReview && options.repair) {
        // One more turn of the same conversation: the answer, then what was wrong with it.
        json repair = messages;
        repair.push_back({{"role", "assistant"}, {"content", std::move(reading.answer)}});
        repair.push_back({{"role", "user"}, {"content", reading.correction}});
        Exchange second = exchange(client, repair);
        if (!second.reply) {
            // Without a budget for the second turn, the first answer's error stands: it was sent.
            return second.instead.outcome == FileOutcome::OverBudget ? failure(reading.error)
                                                                     : std::move(second.instead);
        }
        reading = readReviewReply(std::move(*second.reply), kMaxReviewDepth);
        secondTurn = true;
    }
    if (reading.outcome != ReplyReading::Outcome::Review) {
        return failure(reading.error);
    }
    try {
        json review = std::move(reading.review);
        review["md5"] = request.contentDigest;  // the library's type_error for no object
        store.put(request.key, review);
        pacing.reviewed();
        if (secondTurn) {
            stats.repaired.fetch_add(1);
        }
        return {std::move(review), FileOutcome::Reviewed};
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

ReviewFetch::Exchange ReviewFetch::exchange(AiClient& client, const json& messages) {
    std::string lastFailure;  // of the try before a retry
    for (int retry = 0;; ++retry) {
        RequestPacing::Admission admission = pacing.beforeTry(retry);
        if (admission.budget && admission.budget->line) {
            events.requestsStopped(*admission.budget->line);
        }
        switch (admission.verdict) {
            case RequestPacing::Verdict::Send:
                break;
            case RequestPacing::Verdict::HeldBack:
                return {std::nullopt, {errorObject(pacing.heldBackError()), FileOutcome::HeldBack}};
            case RequestPacing::Verdict::OverBudget:
                return {std::nullopt,
                        {errorObject(std::move(admission.budget->notSentError)),
                         FileOutcome::OverBudget}};
            case RequestPacing::Verdict::Interrupted:
                return {std::nullopt, failure("the run was interrupted")};
            case RequestPacing::Verdict::GiveUp:
                return {std::nullopt, failure(lastFailure)};
        }
        try {
            json reply = sendOnce(client, messages);
            countUsage(reply);
            return {std::move(reply), {}};
        } catch (const ModelRequestError& error) {
            // A member this endpoint does not take is left out from now on, and the same file
            // is sent again at once: neither a retry nor a failure the breaker counts. The
            // request carried the member, so this happens at most once per member and file.
            if (error.refusedMembers != 0) {
                for (OptionalMember member : client.memberRefusals().drop(error.refusedMembers)) {
                    events.requestAdjusted(droppedMemberLine(member));
                }
                --retry;
                continue;
            }
            if (!pacing.retryAfter(retry, error)) {
                // The breaker hears of it, and says so once when it trips.
                if (const std::optional<std::string> line = pacing.failedForGood(error)) {
                    events.requestsStopped(*line);
                }
                return {std::nullopt, failure(error.what())};
            }
            lastFailure = error.what();
        } catch (const std::exception& error) {
            return {std::nullopt, failure(error.what())};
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

// Adds a reply's "usage" token counts, when it carries them, to the run's totals and the budget.
void ReviewFetch::countUsage(const json& reply) {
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
    const auto total = usage->find("total_tokens");
    if (total != usage->end() && total->is_number_unsigned()) {
        pacing.tokensUsed(total->get<std::uint64_t>());
    }
}
