/*
 * Gives loopback servers their socket, request parsing and threads. An accept thread takes
 * connections from a port the kernel chose and hands each to a thread of its own, which runs the
 * caller's serve function until that returns. RequestReader cuts the byte stream into requests and
 * keeps surplus bytes for the next one. The mutex guards the set of open descriptors, which stop()
 * walks to end blocked reads.
 */
#include "bench/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace bench {

Fd::~Fd() {
    if (fd >= 0) {
        ::close(fd);
    }
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) {
            ::close(fd);
        }
        // Leaves -1 behind, so the moved-from object's destructor closes nothing and the
        // descriptor keeps a single owner.
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

Fd listenOnLoopback(int& port) {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    // A backlog above the most workers a run has, so that none of them waits to connect.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 128) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind/listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // Port 0 let the kernel choose, so the real number is known only after bind and is read back
    // in network byte order.
    port = ntohs(address.sin_port);
    return listener;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a gone
        // peer into an error return instead of a SIGPIPE, which by default ends the process.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string headerValue(const std::string& head, std::string_view name) {
    // The leading line break keeps a name from matching inside a longer one: "length" does not
    // find "content-length: 5".
    const std::string needle = "\r\n" + std::string(name) + ":";
    const std::size_t at = head.find(needle);
    if (at == std::string::npos) {
        return {};
    }
    std::size_t start = at + needle.size();
    const std::size_t end = head.find("\r\n", start);
    while (start < end && head[start] == ' ') {
        ++start;
    }
    return head.substr(start, end - start);
}

bool RequestReader::readMore() {
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

bool RequestReader::next(std::string& head, std::string* body) {
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) {
            return false;
        }
    }
    // Keeps the first of the two final line breaks, so that headerValue() finds an end for the
    // last header too.
    head.assign(pending, 0, headEnd + 2);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    pending.erase(0, headEnd + 4);

    const std::string lengthText = headerValue(head, "content-length");
    std::size_t bodyLeft = lengthText.empty() ? 0 : std::stoul(lengthText);
    if (headerValue(head, "expect") == "100-continue" &&
        !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return false;
    }
    if (body != nullptr) {
        body->clear();
    }
    // With a content-length of 100000 and 65536 bytes pending, those are consumed and 34464 remain
    // to be read. Bytes past the body stay in pending for the next call.
    while (pending.size() < bodyLeft) {
        bodyLeft -= pending.size();
        if (body != nullptr) {
            body->append(pending);
        }
        pending.clear();
        if (!readMore()) {
            return false;
        }
    }
    if (body != nullptr) {
        body->append(pending, 0, bodyLeft);
    }
    pending.erase(0, bodyLeft);
    return true;
}

ConnectionServer::ConnectionServer(Serve serve) : serve(std::move(serve)) {
    listener = listenOnLoopback(port_);
    acceptThread = std::thread([this] { acceptLoop(); });
}

ConnectionServer::~ConnectionServer() {
    stop();
}

void ConnectionServer::stop() {
    if (stopping.exchange(true)) {
        return;
    }
    ::shutdown(listener.get(), SHUT_RDWR);  // wakes the blocked accept()
    // Joined first: after this nothing is added to open or threads, so the joins below need no
    // lock. Holding it there would deadlock, since run() takes the mutex before it ends.
    acceptThread.join();
    {
        const std::lock_guard lock(mutex);
        for (const int fd : open) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void ConnectionServer::acceptLoop() {
    while (!stopping) {
        Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // shut down
        }
        ++accepted;
        const std::lock_guard lock(mutex);
        open.insert(connection.get());
        threads.emplace_back([this, fd = std::move(connection)]() mutable { run(std::move(fd)); });
    }
}

void ConnectionServer::run(Fd connection) {
    serve(connection.get());
    // Closed while listed as open, so that stop() never shuts down a reused number.
    const std::lock_guard lock(mutex);
    open.erase(connection.get());
    // The parameter outlives the lock guard, so it is closed here explicitly, before the mutex is
    // released.
    connection = Fd();
}

}  // namespace bench
