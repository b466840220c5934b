/*
 * Sends requests to a forge, judges each answer, and waits and tries again where the judgement
 * asks for it. listAll() fetches every page through send() and passes the items on one by one.
 * Both leave the text of a problem in `failure` for the caller and return only the kind of
 * outcome.
 */
#include "forge/forge_api_client.h"

#include "base/secret_mask.h"
#include "http/http_client.h"
#include "report/text_escape.h"

using json = nlohmann::json;

namespace {

// Enough for any pull request; a server whose next page never ends cannot hold a run.
constexpr std::size_t kMostPages = 1000;
// A Retry-After of 0 repeated cannot hold a run either.
constexpr int kMostTries = 10;
constexpr std::size_t kMostMessageBytes = 200;

}  // namespace

// The cast matters where char is signed: a byte such as 0xC3 would be negative there, pass for a
// control character and break its UTF-8 sequence.
std::string oneLineText(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return validUtf8(text);
}

// The search starts after "://", so those slashes are not taken for the path. The query is kept, a
// URL without a path gives "/", and a text without a scheme comes back whole.
std::string requestTarget(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t path = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
    return path == std::string::npos ? "/" : url.substr(path);
}

ForgeApiClient::ForgeApiClient(std::string label, std::string token, Sleep sleep)
    : name(std::move(label)),
      token(std::move(token)),
      sleep(std::move(sleep)),
      client(std::make_unique<HttpClient>(kTimeoutSeconds)) {
    // Each list page is a small JSON document; a reply beyond this is no page of a list.
    client->setMaxResponseBytes(std::size_t{64} << 20);
}

ForgeApiClient::~ForgeApiClient() = default;

std::string ForgeApiClient::describe(std::string_view verb, const std::string& url,
                                     const ApiAnswer& answer, const std::string& why) const {
    std::string line = name + ": " + std::string(verb) + " " + requestTarget(url);
    // Status 0 means that no HTTP answer came, so the transport's error is given and `why` is left
    // out.
    if (answer.status == 0) {
        line += " failed: " +
                (answer.transportError.empty() ? std::string("no answer") : answer.transportError);
    } else {
        line += " answered HTTP " + std::to_string(answer.status);
        if (!answer.message.empty()) {
            line += ": " + shortenedText(answer.message, kMostMessageBytes);
        }
        if (!why.empty()) {
            line += " (" + why + ")";
        }
    }
    return maskSecret(oneLineText(std::move(line)), token);
}

ApiOutcome ForgeApiClient::send(std::string_view verb, const std::string& url,
                                const std::string& body) {
    for (int attempt = 0;; ++attempt) {
        // Counts every try, so one call that had to wait twice adds three.
        ++requests;
        if (verb == "GET") {
            client->get(url);
        } else if (verb == "POST") {
            client->post(url, body, "application/json");
        } else if (verb == "PUT") {
            client->put(url, body, "application/json");
        } else {
            // Any verb other than the three above is sent as PATCH.
            client->patch(url, body, "application/json");
        }
        const ApiAnswer answer = readAnswer();
        const AnswerJudgement judgement = judge(answer, policy);
        ApiOutcome outcome = ApiOutcome::Failed;
        switch (judgement.verdict) {
            case AnswerVerdict::Done:
                return ApiOutcome::Done;
            case AnswerVerdict::Wait:
                // Ten tries allow nine waits; when the tenth answer still says wait, the outcome
                // stays Failed.
                if (attempt + 1 < kMostTries) {
                    sleep(judgement.wait);
                    continue;
                }
                break;
            case AnswerVerdict::Unprocessable:
            case AnswerVerdict::ReadOnlyToken:
            case AnswerVerdict::Failed:
                outcome = outcomeOf(judgement.verdict, answer);
                break;
        }
        // A read-only token is no fault of the request: the caller says what it means.
        if (outcome != ApiOutcome::ReadOnlyToken) {
            failure = describe(verb, url, answer, judgement.why);
        }
        return outcome;
    }
}

ApiOutcome ForgeApiClient::listAll(const std::string& firstUrl, std::string_view what,
                                   const std::function<void(const json&)>& take,
                                   const NextPage& nextPage) {
    std::string url = firstUrl;
    for (std::size_t page = 0; page < kMostPages && !url.empty(); ++page) {
        const ApiOutcome outcome = send("GET", url, "");
        if (outcome != ApiOutcome::Done) {
            // A list request has no content to correct, so its callers need not tell this case
            // from other failures.
            return outcome == ApiOutcome::Unprocessable ? ApiOutcome::Failed : outcome;
        }
        // With exceptions off, unreadable JSON gives a discarded value, which is no array and so
        // is reported like any other unexpected reply.
        const json list = json::parse(client->responseBody(), nullptr, false);
        if (!list.is_array()) {
            failure = name + ": GET " + requestTarget(url) + " answered no " + std::string(what);
            return ApiOutcome::Failed;
        }
        for (const json& item : list) {
            if (item.is_object()) {
                take(item);
            }
        }
        // Asked while the client still holds this page's reply. An empty text ends the list, while
        // no value at all makes it fail; items already passed to `take` are not withdrawn.
        std::optional<std::string> next = nextPage(url);
        if (!next) {
            return ApiOutcome::Failed;
        }
        url = std::move(*next);
    }
    return ApiOutcome::Done;
}
