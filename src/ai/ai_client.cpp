#include "ai/ai_client.h"

#include <stdexcept>
#include <string_view>

namespace {

// Endpoints sometimes echo the credential they refused; it must not travel on in a message.
std::string withoutKey(std::string text, const std::string& key) {
    if (key.empty()) {
        return text;
    }
    static constexpr std::string_view kMask = "***";
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + kMask.size())) {
        text.replace(at, key.size(), kMask);
    }
    return text;
}

}  // namespace

AiClient::AiClient(const std::string& apiKey, const std::string& baseUrl)
    : apiKey(apiKey), baseUrl(baseUrl) {
    http.setHeader("Authorization", "Bearer " + apiKey);
    http.setMaxResponseBytes(kMaxReplyBytes);
}

json AiClient::chatCompletion(const std::string& model, const json& messages, bool jsonMode) {
    json request;
    request["model"] = model;
    request["messages"] = messages;
    request["thinking"] = {{"type", "disabled"}};
    if (jsonMode) {
        request["response_format"] = {{"type", "json_object"}};
    }
    const std::string url = baseUrl + "chat/completions";
    // Strict serialisation: text that is not UTF-8 throws here, before anything is sent.
    const std::string body = request.dump();

    if (!http.post(url, body, "application/json")) {
        throw std::runtime_error(
            "API error: " + withoutKey(http.lastError() + " - " + http.responseBody(), apiKey));
    }

    json reply = json::parse(http.responseBody());
    if (reply.is_object() && reply.contains("error")) {
        // Non-const access on purpose: any shape other than {"message": string} (null, a string,
        // a missing message) ends in the library's type_error rather than out_of_range.
        json& error = reply["error"];
        throw std::runtime_error("API Error: " +
                                 withoutKey(error["message"].get<std::string>(), apiKey));
    }
    return reply;
}
