#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A minimal HTTP/1.1 server on 127.0.0.1 for tests, over plain sockets so that every request is
// kept exactly as its bytes arrived (header order and spelling included) and every accepted TCP
// connection is counted. Each connection is served on its own thread with keep-alive, so a client
// that holds an idle connection open never blocks a second client.
//
// Replies come from a queue of scripted replies, consumed one per request in arrival order; once
// the queue is empty, from the handler; without a handler, a 500 with the body "no reply
// scripted". Request bodies are read by Content-Length; "Expect: 100-continue" is answered.
namespace loopback {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;  // as on the request line: path and query
    std::string version;
    HeaderList headers;  // in the order received, names as spelled by the client
    std::string body;
    std::string raw;             // the exact bytes of the request: head, blank line and body
    std::size_t index = 0;       // 0 for the first request the server received, and so on
    std::size_t connection = 0;  // 0 for the first accepted connection, and so on

    // The first value of a header, names compared without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
    // How many header lines carry that name (letter case ignored).
    std::size_t headerCount(std::string_view name) const;
    // The head as lines without their CRLF, request line first, up to the blank line.
    std::vector<std::string> headLines() const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";  // empty: no Content-Type line
    HeaderList headers;                            // further header lines, e.g. Location
    std::chrono::milliseconds delay{0};            // wait this long before answering
    bool close = false;  // send "Connection: close" and close the connection afterwards
    // When not empty: written verbatim instead of a formatted reply, then the connection is
    // closed. For malformed or truncated answers.
    std::string raw;

    static Reply json(int status, std::string body);  // Content-Type application/json
    static Reply text(int status, std::string body);  // Content-Type text/plain
    static Reply verbatim(std::string bytes);
    Reply withHeader(std::string name, std::string value) const;
    Reply withDelay(std::chrono::milliseconds wait) const;
    Reply closing() const;
};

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
    explicit operator bool() const { return fd >= 0; }

  private:
    int fd = -1;
};

class Server {
  public:
    using Handler = std::function<Reply(const Request&)>;

    // Listens on 127.0.0.1 at a port chosen by the system and starts serving at once.
    Server();
    explicit Server(Handler handler);
    // Stops accepting, interrupts pending delays, closes every connection and joins all threads.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;

    void enqueue(Reply reply);
    void setHandler(Handler handler);

    // Every request received so far, in arrival order.
    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    std::size_t connectionCount() const;

  private:
    void acceptLoop();
    void serveConnection(Fd connection, std::size_t number);
    Reply replyFor(const Request& request);
    // Waits `delay` unless the server stops first; false when it is stopping.
    bool pause(std::chrono::milliseconds delay);

    Fd listener;
    Fd wakeRead;  // a pipe that tells the accept loop to stop
    Fd wakeWrite;
    int port_ = 0;

    mutable std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::deque<Reply> script;
    Handler handler;
    std::vector<Request> received;
    std::size_t accepted = 0;
    std::set<int> openConnections;  // not owned: shut down on stop to end blocking reads
    std::vector<std::thread> connectionThreads;
    std::thread acceptThread;
};

// A port on 127.0.0.1 that refuses every connection for as long as the object lives. A socket
// stays bound to it without listening: connection attempts are refused, and no server of another
// test running at the same time can be given the port meanwhile.
class ClosedPort {
  public:
    ClosedPort();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;

  private:
    Fd socket;
    int port_ = 0;
};

}  // namespace loopback
