#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

namespace loopback {

namespace {

// Reads errno on entry, so call it straight after the failing call; anything in between could
// overwrite the reason.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Copies the lines without their CRLF. For "A\r\nB\r\n\r\n" the ends found are 1, 4 and 6; the
// last equals its start, so the result is A and B.
std::vector<std::string> splitLines(std::string_view head) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < head.size();) {
        const size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(head.substr(start));
            break;
        }
        if (end == start) {
            break;  // the blank line ends the head
        }
        lines.emplace_back(head.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Fills method, target, version and headers from the head (everything up to the blank line).
void parseHead(std::string_view head, Request& request) {
    const std::vector<std::string> lines = splitLines(head);
    if (lines.empty()) {
        return;
    }
    const std::string& requestLine = lines.front();
    const size_t firstSpace = requestLine.find(' ');
    // The target lies between the first and the last space, so "GET /a b HTTP/1.1" keeps "/a b"
    // whole. With fewer than two spaces, target and version stay empty.
    const size_t lastSpace = requestLine.rfind(' ');
    request.method = requestLine.substr(0, firstSpace);
    if (firstSpace != std::string::npos && lastSpace > firstSpace) {
        request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
        request.version = requestLine.substr(lastSpace + 1);
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            request.headers.emplace_back(std::string(line), "");
        } else {
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trimmed(line.substr(colon + 1))));
        }
    }
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// In HTTP, 1xx, 204 and 304 replies end at the blank line. The client would take body bytes after
// one for the start of the next reply.
bool mayHaveBody(int status) {
    return status >= 200 && status != 204 && status != 304;
}

std::string formatReply(const Reply& reply, bool close) {
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    const bool withBody = mayHaveBody(reply.status);
    if (withBody) {
        if (!reply.contentType.empty()) {
            out += "Content-Type: " + reply.contentType + "\r\n";
        }
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : reply.headers) {
        out += name + ": " + value + "\r\n";
    }
    if (close) {
        out += "Connection: close\r\n";
    }
    out += "\r\n";
    if (withBody) {
        out += reply.body;
    }
    return out;
}

// send() may take only part of the bytes, so the sent part is cut off the front until nothing is
// left. MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
// SIGPIPE.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Appends what the socket has; false at the end of the stream or on an error.
bool receiveMore(int fd, std::string& buffer) {
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(got));
        return true;
    }
}

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Opens a TCP socket bound to 127.0.0.1 on a port the system picks; returns it and the port.
std::pair<Fd, int> bindEphemeral() {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        throwErrno("socket");
    }
    // Port 0 asks the system for a free port; getsockname() then overwrites the address with the
    // one chosen.
    sockaddr_in address = loopbackAddress(0);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throwErrno("bind");
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throwErrno("getsockname");
    }
    return {std::move(socket), ntohs(address.sin_port)};
}

}  // namespace

Fd::~Fd() {
    if (fd >= 0) {
        ::close(fd);
    }
}

// The source is left at -1 so that only one owner closes the number. Without the self check, an
// object moved onto itself would close its descriptor and keep the dead number.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

Reply Reply::json(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::text(int status, std::string body) {
    Reply reply = json(status, std::move(body));
    reply.contentType = "text/plain";
    return reply;
}

// A non-empty raw is what selects this mode, so passing no bytes gives an ordinary 200 reply.
Reply Reply::verbatim(std::string bytes) {
    Reply reply;
    reply.raw = std::move(bytes);
    return reply;
}

// Works on a copy, so a base reply can be reused. An existing header of the same name stays, and
// both lines are sent.
Reply Reply::withHeader(std::string name, std::string value) const {
    Reply reply = *this;
    reply.headers.emplace_back(std::move(name), std::move(value));
    return reply;
}

Reply Reply::withDelay(std::chrono::milliseconds wait) const {
    Reply reply = *this;
    reply.delay = wait;
    return reply;
}

Reply Reply::closing() const {
    Reply reply = *this;
    reply.close = true;
    return reply;
}

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t Request::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(),
        [name](const auto& header) { return equalsIgnoringCase(header.first, name); }));
}

std::vector<std::string> Request::headLines() const {
    // raw is head plus body, so 60 bytes with a 10-byte body leave the first 50 as the head.
    return splitLines(std::string_view(raw).substr(0, raw.size() - body.size()));
}

Server::Server() : Server(Handler{}) {}

Server::Server(Handler handler) : handler(std::move(handler)) {
    auto [socket, port] = bindEphemeral();
    if (::listen(socket.get(), 64) != 0) {
        throwErrno("listen");
    }
    listener = std::move(socket);
    port_ = port;

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    wakeRead = Fd(pipeEnds[0]);
    wakeWrite = Fd(pipeEnds[1]);

    // Starts last, because the thread uses the listener and the pipe at once; a failure above
    // throws while there is no thread to join.
    acceptThread = std::thread(&Server::acceptLoop, this);
}

Server::~Server() {
    {
        // Flag and shutdowns belong in one locked step: acceptLoop() checks the flag under this
        // mutex before it registers a connection, so a new one is either in the set and shut down
        // here or dropped there.
        std::lock_guard lock(mutex);
        stopping = true;
        for (int fd : openConnections) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    stopped.notify_all();
    const char byte = 0;
    if (::write(wakeWrite.get(), &byte, 1) < 0) {
        // The accept loop also ends when the pipe breaks; nothing more to do.
    }
    if (acceptThread.joinable()) {
        acceptThread.join();
    }
    // The accept loop has ended, so no thread is added any more.
    for (std::thread& thread : connectionThreads) {
        thread.join();
    }
}

std::string Server::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void Server::enqueue(Reply reply) {
    std::lock_guard lock(mutex);
    script.push_back(std::move(reply));
}

void Server::setHandler(Handler newHandler) {
    std::lock_guard lock(mutex);
    handler = std::move(newHandler);
}

// Returns a copy, so the caller can read it while connections add more. A request is recorded
// before its reply is sent, so a client that has its answer finds the request here.
std::vector<Request> Server::requests() const {
    std::lock_guard lock(mutex);
    return received;
}

std::size_t Server::requestCount() const {
    std::lock_guard lock(mutex);
    return received.size();
}

std::size_t Server::connectionCount() const {
    std::lock_guard lock(mutex);
    return accepted;
}

void Server::acceptLoop() {
    for (;;) {
        // Waits on the pipe as well, since a plain accept() would not notice the stop. The pipe is
        // looked at first, so stopping wins over a waiting client.
        pollfd watched[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        if ((watched[0].revents & POLLIN) == 0) {
            return;  // the listening socket failed
        }
        Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            continue;  // interrupted or aborted by the peer
        }
        std::lock_guard lock(mutex);
        if (stopping) {
            return;
        }
        const std::size_t number = accepted++;
        // Goes into the set before the thread starts, so that the thread's erase cannot come first
        // and leave a stale number behind.
        openConnections.insert(connection.get());
        connectionThreads.emplace_back(&Server::serveConnection, this, std::move(connection),
                                       number);
    }
}

void Server::serveConnection(Fd connection, std::size_t number) {
    const int fd = connection.get();
    std::string pending;  // bytes received but not yet consumed as a request

    auto serve = [&]() {
        for (;;) {
            size_t headEnd;
            // Searches the whole buffer again after each read, because the blank line may arrive
            // split, such as "\r\n\r" and then "\n". Bytes left from the previous request are
            // examined before the socket is read.
            while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
                if (!receiveMore(fd, pending)) {
                    return;
                }
            }
            headEnd += 4;

            Request request;
            parseHead(std::string_view(pending).substr(0, headEnd), request);
            size_t length = 0;
            if (const auto value = request.header("Content-Length")) {
                length = std::strtoul(value->c_str(), nullptr, 10);
            }
            // A client that sent "Expect: 100-continue" may hold its body back until it gets this
            // interim reply, so it goes out before the wait for the rest.
            if (pending.size() < headEnd + length) {
                const auto expect = request.header("Expect");
                if (expect && equalsIgnoringCase(*expect, "100-continue") &&
                    !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
                    return;
                }
                while (pending.size() < headEnd + length) {
                    if (!receiveMore(fd, pending)) {
                        return;
                    }
                }
            }
            // Takes one request out of the buffer. With an 80-byte head and a 20-byte body, bytes
            // from 100 on stay in pending and start the next request.
            request.raw = pending.substr(0, headEnd + length);
            request.body = pending.substr(headEnd, length);
            pending.erase(0, headEnd + length);
            {
                // Index and insertion share one lock, so index equals the position in received
                // even when several connections finish reading at once.
                std::lock_guard lock(mutex);
                request.index = received.size();
                request.connection = number;
                received.push_back(request);
            }

            const Reply reply = replyFor(request);
            if (!pause(reply.delay)) {
                return;
            }
            // A verbatim reply may lack a length the client could rely on, so closing the
            // connection marks its end.
            if (!reply.raw.empty()) {
                sendAll(fd, reply.raw);
                return;
            }
            const auto connectionHeader = request.header("Connection");
            const bool close =
                reply.close || (connectionHeader && equalsIgnoringCase(*connectionHeader, "close"));
            if (!sendAll(fd, formatReply(reply, close)) || close) {
                return;
            }
        }
    };
    serve();

    // The number has to leave the set before the socket is closed: the system may give a closed
    // number to a new descriptor, and ~Server would then shut down the wrong one.
    std::lock_guard lock(mutex);
    openConnections.erase(fd);
    // `connection` closes the socket after this, once nobody can shut it down any more.
}

// The front reply is taken and removed under one lock, so two connections cannot get the same one.
// The handler is copied and called after the lock is released, so it may itself call requests() or
// enqueue() without a deadlock.
Reply Server::replyFor(const Request& request) {
    Handler current;
    {
        std::lock_guard lock(mutex);
        if (!script.empty()) {
            Reply next = std::move(script.front());
            script.pop_front();
            return next;
        }
        current = handler;
    }
    if (!current) {
        return Reply::text(500, "no reply scripted");
    }
    try {
        return current(request);
    } catch (const std::exception& error) {
        // An exception leaving the connection's thread would end the whole test program; as a 500,
        // its text reaches the client.
        return Reply::text(500, error.what());
    }
}

bool Server::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    if (delay.count() > 0) {
        // Releases the mutex while waiting, so other connections go on. The condition is checked
        // on each wake-up, so a spurious one does not cut the delay short.
        stopped.wait_for(lock, delay, [this] { return stopping; });
    }
    return !stopping;
}

ClosedPort::ClosedPort() {
    auto [bound, port] = bindEphemeral();
    // The member keeps the socket bound; left in the local, it would be closed at the end of the
    // constructor and the port given back.
    socket = std::move(bound);
    port_ = port;
}

std::string ClosedPort::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace loopback
