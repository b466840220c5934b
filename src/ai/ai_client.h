#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/request_members.h"
#include "http/http_client.h"

using json = nlohmann::json;

// A model request that failed on the way: the transfer did not complete, or the endpoint
// answered with a status outside 2xx. Says whether the same request may succeed when sent again,
// and how long the endpoint asked to wait first.
class ModelRequestError : public std::runtime_error {
  public:
    ModelRequestError(const std::string& message, long status, bool transient,
                      std::optional<std::chrono::seconds> retryAfter)
        : std::runtime_error(message),
          status(status),
          transient(transient),
          retryAfter(retryAfter) {}

    long status;     // the HTTP status; 0 when the transfer failed
    bool transient;  // a time-out, a refused, reset or cut connection, or 408/409/429/5xx
    // The reply's Retry-After, as seconds from now, when it had a valid one.
    std::optional<std::chrono::seconds> retryAfter;
    std::string url;  // the URL requested, the API key masked
    // The reply's error object has "code" or "type" "insufficient_quota": the account's quota
    // is used up, which waiting does not mend (such a 429 is not transient).
    bool quotaExhausted = false;
    // The optional members the request carried that a 400 reply refused (bits of
    // OptionalMember): the same request without them may well be taken.
    unsigned refusedMembers = 0;
};

// The Retry-After value as seconds from `now`: delta-seconds or an HTTP date (a date in the past
// gives zero). Nothing for a value that is neither.
std::optional<std::chrono::seconds> parseRetryAfter(const std::string& value,
                                                    std::chrono::system_clock::time_point now);

// Client of an OpenAI-compatible chat-completions endpoint. One request per call, never retried
// here; the reply body comes back parsed. Every failure is an exception (see chatCompletion).
class AiClient {
  public:
    // Largest reply body taken; a longer one ends the exchange as a failed transfer ("API error:
    // Response body exceeded the limit of 16777216 bytes - "), holding no more than this.
    static constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

    // `baseUrl` is used verbatim: "chat/completions" is appended without a separator.
    // `timeoutSeconds` limits each whole exchange.
    AiClient(const std::string& apiKey, const std::string& baseUrl, long timeoutSeconds = 30);

    AiClient(const AiClient&) = delete;
    AiClient& operator=(const AiClient&) = delete;

    // What every request of this client carries beyond "messages" and "model", and the run's
    // record of members the endpoint refused (shared by the clients of one run). Without a call,
    // the defaults of RequestMembers and a record of this client's own.
    void setRequestMembers(const RequestMembers& members, std::shared_ptr<MemberRefusals> refusals);
    MemberRefusals& memberRefusals() { return *refusals; }

    // Posts {"messages", "model"} and the request members (see setRequestMembers;
    // "response_format" only with `jsonMode`), and returns the parsed reply. Throws: nlohmann
    // type_error for text that is not UTF-8 (nothing sent); ModelRequestError "API error:
    // <transport error> - <body>" for a failed transfer or a non-2xx status (with refusedMembers
    // set when a 400 refused a member the request carried); the library's parse_error for a body
    // that is not JSON; std::runtime_error "API Error: <message>" for a 2xx object with an "error"
    // member (type_error if that member has another shape).
    json chatCompletion(const std::string& model, const json& messages, bool jsonMode);

    // See HttpClient::setAbortFlag.
    void setAbortFlag(const std::atomic<bool>* flag) { http.setAbortFlag(flag); }

  private:
    std::string apiKey;
    std::string baseUrl;
    HttpClient http;
    RequestMembers members;
    std::shared_ptr<MemberRefusals> refusals = std::make_shared<MemberRefusals>();
};
