#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loopback_http.h"

namespace bench {

// FNV-1a: equal texts give equal digests; the generated sources are distinct, and 64 bits keep
// tens of thousands of them apart.
std::uint64_t textDigest(std::string_view bytes);

// One request as the model saw it.
struct PromptRecord {
    std::string target;        // the request line's path, e.g. "/shard2/chat/completions"
    std::uint64_t userDigest;  // textDigest of the user message, 0 when there was none
};

// An instant chat-completions endpoint on 127.0.0.1, like ModelServer, that also keeps, for
// every request, the path it was sent to and a digest of its user message: which file was sent,
// and by which client when each client is given its own base path. Connections are kept alive,
// one thread each.
class RecordingModelServer {
  public:
    explicit RecordingModelServer(std::string replyBody);
    // Stops accepting, shuts every open connection down and joins all threads.
    ~RecordingModelServer();

    RecordingModelServer(const RecordingModelServer&) = delete;
    RecordingModelServer& operator=(const RecordingModelServer&) = delete;

    // "http://127.0.0.1:<port>/<basePath>"; `basePath` ends in "/", e.g. "v1/".
    std::string baseUrl(const std::string& basePath) const;
    std::size_t requests() const { return answered.load(); }
    // Every request so far, in the order they arrived.
    std::vector<PromptRecord> records() const;

  private:
    void serve(int fd);

    std::string reply;  // the whole HTTP response, head and body
    std::atomic<std::size_t> answered{0};
    mutable std::mutex mutex;
    std::vector<PromptRecord> log;
    ConnectionServer server;  // last: stops before the members it serves with go
};

}  // namespace bench
