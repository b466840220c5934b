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
    std::size_t connections() const { return accepted.load(); }
    std::size_t requests() const { return answered.load(); }

  private:
    void acceptLoop();
    void serve(Fd connection);

    std::string reply;  // the whole HTTP response, head and body
    Fd listener;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> answered{0};
    std::mutex mutex;
    std::set<int> open;  // not owned: shut down on stop to end blocking reads
    std::vector<std::thread> threads;
    std::thread acceptThread;
};

}  // namespace bench
