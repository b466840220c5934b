#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/loopback_http.h"

namespace bench {

// How the loopback provider behaves, as a paying account on a real one would see it.
struct ProviderBehaviour {
    std::chrono::milliseconds latency{500};  // time to answer one request that it serves
    std::size_t capacity = 8;                // requests served at once
    // Sent with every 429: a request beyond `capacity` is refused at once.
    std::chrono::seconds retryAfter{1};
    std::size_t failEvery = 0;  // every Nth request is answered at once with 503; 0 for none
};

// What the provider saw, counted from its start.
struct ProviderCounts {
    std::size_t requests = 0;
    std::size_t tooManyRequests = 0;   // 429s
    std::size_t unavailable = 0;       // 503s
    std::size_t reviews = 0;           // 200s
    std::size_t distinctReviewed = 0;  // distinct request bodies, i.e. files, answered with 200
    std::size_t peakOffered = 0;       // requests open at once, the refused ones included
    std::size_t peakServed = 0;        // requests being served at once; at most the capacity
    std::size_t connections = 0;       // TCP connections accepted
};

// One request as the provider saw it.
struct ProviderEvent {
    double arrivedSeconds;     // since the provider started
    std::uint64_t bodyDigest;  // the same for every request of one file
    int status;
};

// An OpenAI-compatible chat-completions endpoint on 127.0.0.1 that takes its time and limits
// concurrency like a real provider: each served request is answered with a 200 review after the
// latency; a request that finds `capacity` others being served is answered at once with 429 and
// "Retry-After"; every `failEvery`th request is answered at once with 503. Connections are kept
// alive, one thread each.
class ProviderServer {
  public:
    explicit ProviderServer(ProviderBehaviour behaviour);
    // Stops accepting, shuts every open connection down and joins all threads.
    ~ProviderServer();

    ProviderServer(const ProviderServer&) = delete;
    ProviderServer& operator=(const ProviderServer&) = delete;

    // "http://127.0.0.1:<port>/v1/"
    std::string baseUrl() const;
    ProviderCounts counts() const;
    // Every request so far, in the order they were answered.
    std::vector<ProviderEvent> events() const;

  private:
    void serve(int fd);
    // Takes one of the `capacity` places; false when all are taken.
    bool admit();
    static void raisePeak(std::atomic<std::size_t>& peak, std::size_t value);

    const ProviderBehaviour behaviour;
    std::string reviewReply;
    std::string tooManyReply;
    std::string unavailableReply;
    std::atomic<std::size_t> arrived{0};
    std::atomic<std::size_t> tooMany{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<std::size_t> reviewed{0};
    std::atomic<std::size_t> offered{0};  // open now, refused ones included
    std::atomic<std::size_t> serving{0};  // admitted and not yet answered
    std::atomic<std::size_t> peakOffered{0};
    std::atomic<std::size_t> peakServing{0};

    mutable std::mutex mutex;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::vector<ProviderEvent> log;
    std::unordered_set<std::uint64_t> reviewedBodies;  // digests of bodies answered with 200
    ConnectionServer server;  // last: stops before the members it serves with go
};

}  // namespace bench
