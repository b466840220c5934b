/*
 * Answers each request on a connection with one response built beforehand, until the stream ends,
 * a send fails or the client asks to close.
 */
#include "bench/model_server.h"

namespace bench {

ModelServer::ModelServer(std::string replyBody)
    : reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(replyBody.size()) + "\r\n\r\n" + replyBody),
      server([this](int fd) { serve(fd); }) {}

ModelServer::~ModelServer() = default;

std::string ModelServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/";
}

void ModelServer::serve(int fd) {
    RequestReader reader(fd);
    std::string head;
    while (reader.next(head, nullptr)) {
        const bool sent = sendAll(fd, reply);
        ++answered;
        // The reader lower-cased the whole head, so "Connection: Close" matches as well.
        if (!sent || headerValue(head, "connection") == "close") {
            break;
        }
    }
}

}  // namespace bench
