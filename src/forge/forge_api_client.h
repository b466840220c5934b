#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "forge/request_policy.h"

class HttpClient;

// How a request to a forge's API ended.
enum class ApiOutcome {
    Done,
    Unprocessable,  // the content was refused
    ReadOnlyToken,  // the token may not write (a pull request from a fork)
    Failed,         // failureLine() says which request and how
};

// The requests of one forge's REST API, sent one after another through one HttpClient (its TLS,
// proxy and 30 s time-limit rules). A rate limit is waited out as RequestPolicy says, with
// `sleep`; a failure leaves one line that names the request and what it answered, the token
// masked. Each forge says how its answers read and what they mean beyond the shared rules.
class ForgeApiClient {
  public:
    using Sleep = std::function<void(std::chrono::seconds)>;
    static constexpr long kTimeoutSeconds = 30;

    virtual ~ForgeApiClient();
    ForgeApiClient(const ForgeApiClient&) = delete;
    ForgeApiClient& operator=(const ForgeApiClient&) = delete;

    // After Failed (or Unprocessable): one line naming the request and what it answered, e.g.
    // "GitHub API: POST /repos/o/r/pulls/7/reviews answered HTTP 401: Bad credentials".
    const std::string& failureLine() const { return failure; }
    // Requests sent, tries after a rate limit included.
    std::size_t requestCount() const { return requests; }

  protected:
    // `label` opens every failure line ("GitHub API"); `token` never shows in one.
    ForgeApiClient(std::string label, std::string token, Sleep sleep);

    HttpClient& http() { return *client; }
    const HttpClient& http() const { return *client; }

    // One request: GET, POST, PUT or PATCH (with `body` as JSON), sent again after each rate
    // limit until it is done, refused, or out of tries.
    ApiOutcome send(std::string_view verb, const std::string& url, const std::string& body);

    // The address of the page after the one just read from `url`: empty after the last page;
    // nothing when the answer names no page fit to read (fail() says why).
    using NextPage = std::function<std::optional<std::string>(const std::string& url)>;
    // Every page of a list, from `firstUrl` on: each object of each page's JSON array is handed
    // to `take`. A page that is no array fails with "answered no <what>".
    ApiOutcome listAll(const std::string& firstUrl, std::string_view what,
                       const std::function<void(const nlohmann::json&)>& take,
                       const NextPage& nextPage);

    // Records `line` as the failure line.
    void fail(std::string line) { failure = std::move(line); }

    // What the answer just received said, under this forge's header names and error bodies.
    virtual ApiAnswer readAnswer() const = 0;
    // The verdict on an answer; the shared rules unless the forge knows better.
    virtual AnswerJudgement judge(const ApiAnswer& answer, RequestPolicy& policy) const {
        return policy.judge(answer);
    }
    // What an answer that is neither done nor waited out means on this forge.
    virtual ApiOutcome outcomeOf(AnswerVerdict verdict, const ApiAnswer& answer) const = 0;

  private:
    std::string describe(std::string_view verb, const std::string& url, const ApiAnswer& answer,
                         const std::string& why) const;

    std::string name;
    std::string token;
    Sleep sleep;
    RequestPolicy policy;
    std::unique_ptr<HttpClient> client;
    std::string failure;
    std::size_t requests = 0;
};

// Text on one line, as a terminal shows it: control characters become spaces, and invalid
// UTF-8 becomes U+FFFD.
std::string oneLineText(std::string text);

// The path and query of an address, for the lines that name a request.
std::string requestTarget(const std::string& url);
