#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "http/http_client.h"

using json = nlohmann::json;

// Client of an OpenAI-compatible chat-completions endpoint. One request per call, never retried;
// the reply body comes back parsed. Every failure is an exception (see chatCompletion).
class AiClient {
  public:
    // Largest reply body taken; a longer one ends the exchange as a failed transfer ("API error:
    // Response body exceeded the limit of 16777216 bytes - "), holding no more than this.
    static constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

    // `baseUrl` is used verbatim: "chat/completions" is appended without a separator.
    AiClient(const std::string& apiKey, const std::string& baseUrl);

    AiClient(const AiClient&) = delete;
    AiClient& operator=(const AiClient&) = delete;

    // Posts {"messages", "model", ["response_format"], "thinking"} and returns the parsed reply.
    // Throws: nlohmann type_error for text that is not UTF-8 (nothing sent); std::runtime_error
    // "API error: <transport error> - <body>" for a failed transfer or a non-2xx status; the
    // library's parse_error for a body that is not JSON; std::runtime_error "API Error: <message>"
    // for a 2xx object with an "error" member (type_error if that member has another shape).
    json chatCompletion(const std::string& model, const json& messages, bool jsonMode);

  private:
    std::string apiKey;
    std::string baseUrl;
    HttpClient http;
};
