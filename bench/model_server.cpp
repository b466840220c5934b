#include "bench/model_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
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
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

// The value of header `name` (lower case) in a head whose names were lower-cased, or "".
std::string headerValue(const std::string& head, std::string_view name) {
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

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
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

}  // namespace

ModelServer::ModelServer(std::string replyBody) {
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(replyBody.size()) + "\r\n\r\n" + replyBody;

    listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 64) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind/listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    acceptThread = std::thread([this] { acceptLoop(); });
}

ModelServer::~ModelServer() {
    stopping = true;
    ::shutdown(listener.get(), SHUT_RDWR);  // wakes the blocked accept()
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

std::string ModelServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/v1/";
}

void ModelServer::acceptLoop() {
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
        threads.emplace_back(
            [this, fd = std::move(connection)]() mutable { serve(std::move(fd)); });
    }
}

void ModelServer::serve(Fd connection) {
    const int fd = connection.get();
    std::string pending;
    // Appends what the socket has to `pending`; false at the end of the stream or on an error.
    const auto readMore = [fd, &pending] {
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
    };

    for (bool more = true; more;) {
        std::size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos && (more = readMore())) {
        }
        if (!more) {
            break;
        }
        const std::string head = lower(std::string_view(pending).substr(0, headEnd + 2));
        pending.erase(0, headEnd + 4);
        const std::string lengthText = headerValue(head, "content-length");
        std::size_t bodyLeft = lengthText.empty() ? 0 : std::stoul(lengthText);
        if (headerValue(head, "expect") == "100-continue" &&
            !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
            break;
        }
        // The body is dropped as it arrives.
        while (pending.size() < bodyLeft && more) {
            bodyLeft -= pending.size();
            pending.clear();
            more = readMore();
        }
        if (!more) {
            break;
        }
        pending.erase(0, bodyLeft);
        more = sendAll(fd, reply) && headerValue(head, "connection") != "close";
        ++answered;
    }

    // Closed while listed as open, so the destructor never shuts down a reused number.
    const std::lock_guard lock(mutex);
    open.erase(fd);
    connection = Fd();
}

}  // namespace bench
