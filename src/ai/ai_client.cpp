#include "ai/ai_client.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "base/secret_mask.h"

namespace {

// Statuses that say "not now" rather than "never": the same request may succeed later.
bool isTransientStatus(long status) {
    static constexpr std::array<long, 7> kTransient = {408, 409, 429, 500, 502, 503, 504};
    return std::find(kTransient.begin(), kTransient.end(), status) != kTransient.end();
}

// Transfers that broke on the way: a time-out, a refused or reset connection, a reply cut off.
bool isTransientTransfer(CURLcode result) {
    switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return true;
        default:
            return false;
    }
}

// Whether a refusal's body is an error object saying the account's quota is used up.
bool saysQuotaExhausted(const std::string& body) {
    const json reply = json::parse(body, nullptr, false);
    if (!reply.is_object()) {
        return false;
    }
    const auto error = reply.find("error");
    if (error == reply.end() || !error->is_object()) {
        return false;
    }
    for (const char* member : {"code", "type"}) {
        const auto value = error->find(member);
        if (value != error->end() && value->is_string() &&
            value->get_ref<const std::string&>() == "insufficient_quota") {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::chrono::seconds> parseRetryAfter(const std::string& value,
                                                    std::chrono::system_clock::time_point now) {
    if (value.empty()) {
        return std::nullopt;
    }
    // Anything beyond a day is as good as "never" for a review run.
    constexpr std::chrono::seconds kNever(1000000);
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (value.size() > 6) {
            return kNever;
        }
        return std::chrono::seconds(std::stol(value));
    }
    const time_t when = curl_getdate(value.c_str(), nullptr);
    if (when < 0) {
        return std::nullopt;
    }
    // Counted in whole seconds: a date a few centuries ahead overflows the clock's own unit
    // (nanoseconds run out in 2262) and would come out as a moment in the past.
    const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    const std::chrono::seconds wait = std::chrono::seconds(when) - nowSeconds;
    return std::clamp(wait, std::chrono::seconds(0), kNever);
}

AiClient::AiClient(const std::string& apiKey, const std::string& baseUrl, long timeoutSeconds)
    : apiKey(apiKey), baseUrl(baseUrl), http(timeoutSeconds) {
    http.setHeader("Authorization", "Bearer " + apiKey);
    http.setMaxResponseBytes(kMaxReplyBytes);
}

void AiClient::setRequestMembers(const RequestMembers& requestMembers,
                                 std::shared_ptr<MemberRefusals> runRefusals) {
    members = requestMembers;
    refusals = std::move(runRefusals);
}

json AiClient::chatCompletion(const std::string& model, const json& messages, bool jsonMode) {
    json request;
    request["model"] = model;
    request["messages"] = messages;
    const unsigned carried = addRequestMembers(request, members, refusals->dropped(), jsonMode);
    const std::string url = baseUrl + "chat/completions";
    // Strict serialisation: text that is not UTF-8 throws here, before anything is sent.
    const std::string body = request.dump();

    if (!http.post(url, body, "application/json")) {
        const long status = http.statusCode();
        const bool quotaExhausted = status == 429 && saysQuotaExhausted(http.responseBody());
        const bool transient = status != 0 ? isTransientStatus(status) && !quotaExhausted
                                           : isTransientTransfer(http.lastResult());
        std::optional<std::chrono::seconds> retryAfter;
        if (const auto header = http.responseHeader("Retry-After")) {
            retryAfter = parseRetryAfter(*header, std::chrono::system_clock::now());
        }
        const std::string replyBody = http.takeResponseBody();
        // Endpoints sometimes echo the credential they refused; it must not travel on.
        ModelRequestError error(
            "API error: " + maskSecret(http.lastError() + " - " + replyBody, apiKey), status,
            transient, retryAfter);
        error.url = maskSecret(url, apiKey);
        error.quotaExhausted = quotaExhausted;
        error.refusedMembers = refusedMembers(status, replyBody) & carried;
        throw error;
    }

    // Taken out of the client, so that no client keeps its last reply for the rest of the run.
    json reply = json::parse(http.takeResponseBody());
    if (reply.is_object() && reply.contains("error")) {
        // Non-const access on purpose: any shape other than {"message": string} (null, a string,
        // a missing message) ends in the library's type_error rather than out_of_range.
        json& error = reply["error"];
        throw std::runtime_error("API Error: " +
                                 maskSecret(error["message"].get<std::string>(), apiKey));
    }
    return reply;
}
