#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// The small pieces of HTTP/1.1 that the benchmarks' loopback servers share.
namespace bench {

// Owns one file descriptor and closes it.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd; }

  private:
    int fd = -1;
};

// A listening TCP socket on 127.0.0.1 with a port the kernel picked, written to `port`.
// Throws std::system_error when the socket cannot be made.
Fd listenOnLoopback(int& port);

// Sends all of `data`; false when the peer is gone.
bool sendAll(int fd, std::string_view data);

// The value of header `name` (lower case) in a head whose names were lower-cased, or "".
std::string headerValue(const std::string& head, std::string_view name);

// Reads the requests of one keep-alive connection, one after another. Answers
// "Expect: 100-continue" itself, so that a client never waits for leave to send the body.
class RequestReader {
  public:
    explicit RequestReader(int fd) : fd(fd) {}

    // Reads the next request: its head, lower-cased, up to and including the line break of its
    // last header line, into `head`; its body into `body`, or dropped as it arrives when `body`
    // is nullptr, so that memory stays flat. False at the end of the stream or on an error.
    bool next(std::string& head, std::string* body);

  private:
    bool readMore();

    int fd;
    std::string pending;  // bytes received beyond the request being read
};

// The connection handling every loopback server of the benchmarks needs: listens on 127.0.0.1
// at a port the kernel picked and serves each accepted connection on a thread of its own with
// `serve`, which reads requests until the peer is gone. The descriptor is closed when `serve`
// returns. Its owner declares it last, so that stopping comes before the owner's own members
// go, or calls stop() first.
class ConnectionServer {
  public:
    using Serve = std::function<void(int fd)>;

    // Starts accepting at once. Throws std::system_error when the socket cannot be made.
    explicit ConnectionServer(Serve serve);
    ~ConnectionServer();

    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // Stops accepting, shuts every open connection down and joins all threads. Idempotent.
    void stop();

    int port() const { return port_; }
    std::size_t connections() const { return accepted.load(); }

  private:
    void acceptLoop();
    void run(Fd connection);

    Serve serve;
    Fd listener;
    int port_ = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> accepted{0};
    std::mutex mutex;
    std::set<int> open;  // not owned: shut down on stop to end blocking reads
    std::vector<std::thread> threads;
    std::thread acceptThread;
};

}  // namespace bench
