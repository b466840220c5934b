#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "review/request_budget.h"

// What a run has done so far, counted by the analysis as results arrive and read at any time by
// whoever reports progress. The counters only grow, but for `found`, which drops again for a
// file that turns out to lie outside the folder when it is opened.
struct RunStats {
    std::atomic<std::size_t> found{0};      // files admitted by the walk so far
    std::atomic<std::size_t> done{0};       // files that have their result
    std::atomic<std::size_t> fromModel{0};  // reviews the model gave in this run
    std::atomic<std::size_t> fromCache{0};  // reviews taken from the cache
    std::atomic<std::size_t> failed{0};     // sent, and the request or its reply failed
    std::atomic<std::size_t> notSent{0};    // too large, empty or unreadable: never sent
    std::atomic<std::size_t> heldBack{0};   // not sent once the run's model requests had stopped
    std::atomic<std::size_t> partsSent{0};  // requests for parts of files reviewed in parts
    std::atomic<std::size_t> repaired{0};   // reviews that took a second turn to come
    // Token counts from the replies' "usage" members, when they carry one.
    std::atomic<std::uint64_t> promptTokens{0};
    std::atomic<std::uint64_t> completionTokens{0};
    std::atomic<std::uint64_t> totalTokens{0};
    std::atomic<bool> sawUsage{false};
    std::atomic<bool> walkFinished{false};  // `found` is final
    // The work by bytes, for the estimate of the time left: files read so far (sent or not),
    // the work of those to be reviewed (whole or in parts), and of what has its review; the files
    // in parts apart, since one of them would make every file not yet read look as large. A
    // request's work is its content plus as much again as a request at the size limit: the
    // prompt, the reply and the round trip cost about that whatever the content, so many small
    // files are not taken for little work beside a large one in parts.
    std::atomic<std::size_t> read{0};
    std::atomic<std::size_t> readInParts{0};
    std::atomic<std::uint64_t> workBytes{0};
    std::atomic<std::uint64_t> workInPartsBytes{0};
    std::atomic<std::uint64_t> workDoneBytes{0};

    // A file read whose `bytes` of content go in `requests` requests (more than one: in parts)
    // under the size limit `limit`. `read` is counted apart.
    void addWork(std::uint64_t bytes, std::uint64_t requests, std::uint64_t limit) {
        const std::uint64_t work = bytes + requests * limit;
        workBytes.fetch_add(work);
        if (requests > 1) {
            readInParts.fetch_add(1);
            workInPartsBytes.fetch_add(work);
        }
    }
    // One request of `bytes` (a part, or a whole file) has its review. A review from the cache
    // cost no model time: it leaves the work instead of speeding up the pace the model's
    // remaining requests are reckoned at.
    void finishWork(std::uint64_t bytes, std::uint64_t limit, bool part, bool fromCache) {
        if (fromCache) {
            workBytes.fetch_sub(bytes + limit);
            if (part) {
                workInPartsBytes.fetch_sub(bytes + limit);
            }
        } else {
            workDoneBytes.fetch_add(bytes + limit);
        }
    }
};

// "N reviews needed a second turn" (one review, N reviews).
inline std::string secondTurns(std::size_t repaired) {
    return std::to_string(repaired) + (repaired == 1 ? " review" : " reviews") +
           " needed a second turn";
}

// A plain copy of the counters, for writers that run once the run is over.
struct RunSummary {
    std::size_t found = 0;
    std::size_t fromModel = 0;
    std::size_t fromCache = 0;
    std::size_t failed = 0;
    std::size_t notSent = 0;
    std::size_t heldBack = 0;
    std::size_t partsSent = 0;
    std::size_t repaired = 0;
    std::uint64_t promptTokens = 0;
    std::uint64_t completionTokens = 0;
    std::uint64_t totalTokens = 0;
    bool sawUsage = false;
    std::int64_t elapsedMilliseconds = 0;
    // The requests and tokens used against REVIEW_MAX_REQUESTS and REVIEW_MAX_TOKENS, when one
    // of them is set.
    std::optional<BudgetUse> budget;

    static RunSummary of(const RunStats& stats, std::int64_t elapsedMilliseconds) {
        RunSummary summary;
        summary.found = stats.found.load();
        summary.fromModel = stats.fromModel.load();
        summary.fromCache = stats.fromCache.load();
        summary.failed = stats.failed.load();
        summary.notSent = stats.notSent.load();
        summary.heldBack = stats.heldBack.load();
        summary.partsSent = stats.partsSent.load();
        summary.repaired = stats.repaired.load();
        summary.promptTokens = stats.promptTokens.load();
        summary.completionTokens = stats.completionTokens.load();
        summary.totalTokens = stats.totalTokens.load();
        summary.sawUsage = stats.sawUsage.load();
        summary.elapsedMilliseconds = elapsedMilliseconds;
        return summary;
    }
};
