#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "review/file_outcome.h"

// What the review of a folder reports as it goes, for whoever shows it (the console lines, the
// status line, a test). The review never prints; it says what happens here. Called from every
// worker at once: an implementation is thread safe. Each event does nothing unless overridden.
class ReviewEvents {
  public:
    virtual ~ReviewEvents() = default;

    // The walk of `folder` (as given) begins.
    virtual void scanStarted(const std::string& /*folder*/) {}
    // A file is taken up. A file that may go in parts is taken up once it is known to fit in one
    // request; one in parts is announced by partsAnnounced() before its first request, or, when
    // every part comes from the cache, by fromCache().
    virtual void fileStarted(const std::string& /*path*/) {}
    // The first request for a part of a file in parts is about to be sent; `sent` of its
    // `parts` are not in the cache (the others are).
    virtual void partsAnnounced(const std::string& /*path*/, std::size_t /*parts*/,
                                std::size_t /*sent*/) {}
    // The file's review came from the cache. `startSaid` is false for a file in parts, which
    // fileStarted() has not named yet.
    virtual void fromCache(const std::string& /*path*/, bool /*startSaid*/) {}
    // The file's entry is final: what became of it and, when it holds no review, why (its error
    // text: "File too large for analysis: ...", "API Error: not sent: ...", ...).
    virtual void fileFinished(const std::string& /*path*/, FileOutcome /*outcome*/,
                              std::string_view /*error*/) {}
    // The file turned out to lie outside the folder when it was opened: it has no entry.
    virtual void outsideFolder(const std::string& /*path*/) {}
    // The cache's row for the file's key is damaged; a fresh review replaces it.
    virtual void damagedCacheEntry(const std::string& /*path*/, const std::string& /*what*/) {}
    // No further request is sent in this run (the endpoint refuses, keeps failing, or the budget
    // is spent), and `why` (one line) says so.
    virtual void requestsStopped(const std::string& /*why*/) {}
    // What the requests carry changed: a member the endpoint refused is left out from now on.
    virtual void requestAdjusted(const std::string& /*line*/) {}
    // A line of what the walk passed over or what was not sent for its size, once the walk is
    // over.
    virtual void scanNote(const std::string& /*line*/) {}
    // Every file has its entry, after `elapsed`.
    virtual void passFinished(std::chrono::milliseconds /*elapsed*/) {}
};
