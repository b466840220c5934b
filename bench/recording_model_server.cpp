/*
 * Answers every request at once with the same 200 reply and remembers where it was sent and what
 * the user message hashed to. Each connection runs serve(), which shares the log with the others
 * under a mutex. The reply is built before the server member starts and is only read afterwards,
 * so it needs no lock.
 */
#include "bench/recording_model_server.h"

#include <cerrno>

#include <nlohmann/json.hpp>

namespace bench {
namespace {

// The path of the request line "<method> <path> HTTP/1.1".
std::string targetOf(const std::string& head) {
    // For "POST /v1/chat/completions HTTP/1.1" the spaces are at 4 and 25, which gives the 20
    // characters between them. A head without a space gives an empty path.
    const std::size_t start = head.find(' ');
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t end = head.find(' ', start + 1);
    return head.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::uint64_t userMessageDigest(const std::string& body) {
    // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
    // ends as 0.
    const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) {
        return 0;
    }
    for (const nlohmann::json& message : request["messages"]) {
        // The first user message with string content decides; one whose content is an array of
        // parts is passed over.
        if (message.is_object() && message.value("role", "") == "user" &&
            message.contains("content") && message["content"].is_string()) {
            return textDigest(message["content"].get_ref<const std::string&>());
        }
    }
    return 0;
}

}  // namespace

std::uint64_t textDigest(std::string_view bytes) {
    // An empty text gives this start value, so an empty user message stays distinct from the 0 for
    // none.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    return hash;
}

RecordingModelServer::RecordingModelServer(std::string replyBody)
    : reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(replyBody.size()) + "\r\n\r\n" + replyBody),
      server([this](int fd) { serve(fd); }) {}

RecordingModelServer::~RecordingModelServer() = default;

std::string RecordingModelServer::baseUrl(const std::string& basePath) const {
    // The slash is added here, so `basePath` has none in front: "shard2/" leads to targets that
    // begin with "/shard2/".
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/" + basePath;
}

std::vector<PromptRecord> RecordingModelServer::records() const {
    const std::lock_guard lock(mutex);
    return log;
}

void RecordingModelServer::serve(int fd) {
    RequestReader reader(fd);
    std::string head;
    std::string body;
    while (reader.next(head, &body)) {
        // Parsed and hashed before the lock is taken, so a long body does not hold up other
        // connections.
        PromptRecord record{targetOf(head), userMessageDigest(body)};
        {
            // Counted before the answer, so that a client that has its reply finds it counted.
            const std::lock_guard lock(mutex);
            log.push_back(std::move(record));
            ++answered;
        }
        const bool sent = sendAll(fd, reply);
        if (!sent || headerValue(head, "connection") == "close") {
            break;
        }
    }
}

}  // namespace bench
