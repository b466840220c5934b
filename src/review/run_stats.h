#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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
    // Token counts from the replies' "usage" members, when they carry one.
    std::atomic<std::uint64_t> promptTokens{0};
    std::atomic<std::uint64_t> completionTokens{0};
    std::atomic<std::uint64_t> totalTokens{0};
    std::atomic<bool> sawUsage{false};
    std::atomic<bool> walkFinished{false};  // `found` is final
};

// A plain copy of the counters, for writers that run once the run is over.
struct RunSummary {
    std::size_t found = 0;
    std::size_t fromModel = 0;
    std::size_t fromCache = 0;
    std::size_t failed = 0;
    std::size_t notSent = 0;
    std::size_t heldBack = 0;
    std::size_t partsSent = 0;
    std::uint64_t promptTokens = 0;
    std::uint64_t completionTokens = 0;
    std::uint64_t totalTokens = 0;
    bool sawUsage = false;
    std::int64_t elapsedMilliseconds = 0;

    static RunSummary of(const RunStats& stats, std::int64_t elapsedMilliseconds) {
        RunSummary summary;
        summary.found = stats.found.load();
        summary.fromModel = stats.fromModel.load();
        summary.fromCache = stats.fromCache.load();
        summary.failed = stats.failed.load();
        summary.notSent = stats.notSent.load();
        summary.heldBack = stats.heldBack.load();
        summary.partsSent = stats.partsSent.load();
        summary.promptTokens = stats.promptTokens.load();
        summary.completionTokens = stats.completionTokens.load();
        summary.totalTokens = stats.totalTokens.load();
        summary.sawUsage = stats.sawUsage.load();
        summary.elapsedMilliseconds = elapsedMilliseconds;
        return summary;
    }
};
