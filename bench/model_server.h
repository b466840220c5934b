#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_http.h"

namespace bench {

// An instant chat-completions endpoint on 127.0.0.1: answers every request at once with the
// same 200 reply, keeps connections alive, and counts accepted TCP connections and requests.
// Request bodies are read and dropped, so memory stays flat however many requests arrive.
class ModelServer {
  public:
    explicit ModelServer(std::string replyBody);
    // Stops accepting, shuts every open connection down and joins all threads.
    ~ModelServer();

    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    // "http://127.0.0.1:<port>/v1/"
    std::string baseUrl() const;
    std::size_t connections() const { return server.connections(); }
    std::size_t requests() const { return answered.load(); }

  private:
    void serve(int fd);

    std::string reply;  // the whole HTTP response, head and body
    std::atomic<std::size_t> answered{0};
    ConnectionServer server;  // last: stops before the members it serves with go
};

}  // namespace bench
