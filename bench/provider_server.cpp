/*
 * Stands in for a chat-completions provider over loopback HTTP with fixed replies, so a client's
 * handling of limits and failures can be measured. Each connection runs serve(), which numbers a
 * request, picks one of three ready replies, logs it and sends it. Connections share atomic
 * counters, while the log and the set of digests sit behind one mutex. Counters and log are
 * updated before the reply goes out, so a client holding its answer finds it counted.
 */
#include "bench/provider_server.h"

#include <string_view>

#include "bench/chat_reply.h"

namespace bench {
namespace {

// `extraHeaders` is either empty or ends in "\r\n", because the blank line that closes the head
// follows it directly. Content-Length lets the client find the end of the body while the
// connection stays open.
std::string response(std::string_view statusLine, std::string_view extraHeaders,
                     std::string_view body) {
    return "HTTP/1.1 " + std::string(statusLine) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body);
}

// FNV-1a: two requests for the same file carry the same body, two files never do.
std::uint64_t digest(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, and
        // the XOR would change the upper bits too.
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

// The replies are made before the server starts accepting (it is the last member).
ProviderServer::ProviderServer(ProviderBehaviour behaviour)
    : behaviour(behaviour),
      reviewReply(response("200 OK", "", kReviewReplyBody)),
      tooManyReply(response(
          "429 Too Many Requests",
          "Retry-After: " + std::to_string(behaviour.retryAfter.count()) + "\r\n",
          R"({"error":{"message":"Rate limit reached: too many requests at once","type":"rate_limit"}})")),
      unavailableReply(response(
          "503 Service Unavailable", "",
          R"({"error":{"message":"The server is overloaded, please try again","type":"overloaded"}})")),
      server([this](int fd) { serve(fd); }) {}

ProviderServer::~ProviderServer() = default;

std::string ProviderServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/";
}

ProviderCounts ProviderServer::counts() const {
    // The atomics are read one after another, so the figures agree with each other only once no
    // request is in progress.
    ProviderCounts counts;
    counts.requests = arrived.load();
    counts.tooManyRequests = tooMany.load();
    counts.unavailable = failed.load();
    counts.reviews = reviewed.load();
    counts.peakOffered = peakOffered.load();
    counts.peakServed = peakServing.load();
    counts.connections = server.connections();
    const std::lock_guard lock(mutex);
    counts.distinctReviewed = reviewedBodies.size();
    return counts;
}

std::vector<ProviderEvent> ProviderServer::events() const {
    const std::lock_guard lock(mutex);
    return log;
}

void ProviderServer::raisePeak(std::atomic<std::size_t>& peak, std::size_t value) {
    std::size_t seen = peak.load();
    // A failed exchange reloads `seen`, so the loop ends once the stored peak is at least `value`,
    // whichever thread stored it.
    while (seen < value && !peak.compare_exchange_weak(seen, value)) {
    }
}

bool ProviderServer::admit() {
    std::size_t now = serving.load();
    do {
        // Tested again after each lost exchange, so threads racing for the last place cannot both
        // get it. With capacity 8, a thread that sees 7 moves it to 8, and the next one is
        // refused.
        if (now >= behaviour.capacity) {
            return false;
        }
    } while (!serving.compare_exchange_weak(now, now + 1));
    raisePeak(peakServing, now + 1);
    return true;
}

void ProviderServer::serve(int fd) {
    RequestReader reader(fd);
    std::string head;
    std::string body;
    while (reader.next(head, &body)) {
        const double arrivedSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::size_t ordinal = ++arrived;
        raisePeak(peakOffered, ++offered);
        const std::string* reply = &reviewReply;
        int status = 200;
        // Decided before admit(), so a 503 takes no place. With failEvery 3, requests 3, 6 and 9
        // fail, counted over all connections.
        if (behaviour.failEvery != 0 && ordinal % behaviour.failEvery == 0) {
            ++failed;
            reply = &unavailableReply;
            status = 503;
        } else if (!admit()) {
            ++tooMany;
            reply = &tooManyReply;
            status = 429;
        } else {
            std::this_thread::sleep_for(behaviour.latency);
            ++reviewed;
            // The place is free before the client can send its next request.
            --serving;
        }
        // Lowered before the reply is sent, or a client's next request could be counted on top of
        // its finished one.
        --offered;
        {
            const std::lock_guard lock(mutex);
            const std::uint64_t bodyDigest = digest(body);
            // Entries are in order of answering, so arrival times may step back: a 429 is logged
            // ahead of an earlier request still waiting out its latency.
            log.push_back({arrivedSeconds, bodyDigest, status});
            if (status == 200) {
                reviewedBodies.insert(bodyDigest);
            }
        }
        if (!sendAll(fd, *reply) || headerValue(head, "connection") == "close") {
            break;
        }
    }
}

}  // namespace bench
