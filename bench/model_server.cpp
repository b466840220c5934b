#include "bench/model_server.h"

#include <sys/socket.h>

#include <cerrno>

namespace bench {

ModelServer::ModelServer(std::string replyBody) {
    reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(replyBody.size()) + "\r\n\r\n" + replyBody;
    listener = listenOnLoopback(port);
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
    RequestReader reader(fd);
    std::string head;
    while (reader.next(head, nullptr)) {
        const bool sent = sendAll(fd, reply);
        ++answered;
        if (!sent || headerValue(head, "connection") == "close") {
            break;
        }
    }

    // Closed while listed as open, so the destructor never shuts down a reused number.
    const std::lock_guard lock(mutex);
    open.erase(fd);
    connection = Fd();
}

}  // namespace bench
