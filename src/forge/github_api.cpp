#include "forge/github_api.h"

#include <nlohmann/json.hpp>

#include "base/secret_mask.h"
#include "forge/review_comments.h"
#include "http/http_client.h"
#include "report/text_escape.h"

using json = nlohmann::json;

namespace {

// Enough for any pull request; a server whose Link header never ends cannot hold a run.
constexpr std::size_t kMostPages = 1000;
// A Retry-After of 0 repeated cannot hold a run either.
constexpr int kMostTries = 10;
constexpr std::size_t kMostMessageBytes = 200;

// Text on one line, as a terminal shows it: control characters become spaces.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return validUtf8(text);
}

// The error body's "message", when it is JSON that has one.
std::string messageOf(const std::string& body) {
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        if (const auto message = parsed.find("message");
            message != parsed.end() && message->is_string()) {
            return message->get<std::string>();
        }
    }
    return {};
}

// The path and query of an address, for the lines that name a request.
std::string requestTarget(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t path = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
    return path == std::string::npos ? "/" : url.substr(path);
}

}  // namespace

std::string GitHubApi::describe(std::string_view verb, const std::string& url,
                                const ApiAnswer& answer, const std::string& why) const {
    std::string line = "GitHub API: " + std::string(verb) + " " + requestTarget(url);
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
    return maskSecret(oneLine(std::move(line)), pullRequest.token);
}

std::string nextPageUrl(const std::string& linkHeader) {
    // <https://api.github.com/...?page=2>; rel="next", <...>; rel="last"
    std::size_t at = 0;
    while ((at = linkHeader.find('<', at)) != std::string::npos) {
        const std::size_t close = linkHeader.find('>', at);
        if (close == std::string::npos) {
            break;
        }
        const std::size_t nextLink = linkHeader.find('<', close);
        const std::string params = linkHeader.substr(
            close + 1, nextLink == std::string::npos ? std::string::npos : nextLink - close - 1);
        if (params.find("rel=\"next\"") != std::string::npos ||
            params.find("rel=next") != std::string::npos) {
            return linkHeader.substr(at + 1, close - at - 1);
        }
        at = close;
    }
    return {};
}

GitHubApi::GitHubApi(GitHubPullRequest pullRequest, Sleep sleep)
    : pullRequest(std::move(pullRequest)),
      sleep(std::move(sleep)),
      http(std::make_unique<HttpClient>(kTimeoutSeconds)) {
    http->setHeader("Authorization", "Bearer " + this->pullRequest.token);
    http->setHeader("Accept", "application/vnd.github+json");
    http->setHeader("X-GitHub-Api-Version", "2022-11-28");
    // Each list page is a small JSON document; a reply beyond this is no page of comments.
    http->setMaxResponseBytes(std::size_t{64} << 20);
}

GitHubApi::~GitHubApi() = default;

std::string GitHubApi::repositoryUrl() const {
    return pullRequest.apiUrl + "/repos/" + pullRequest.repository;
}

ApiOutcome GitHubApi::send(const char* method, const std::string& url, const std::string& body) {
    const std::string_view verb(method);
    for (int attempt = 0;; ++attempt) {
        ++requests;
        if (verb == "GET") {
            http->get(url);
        } else if (verb == "POST") {
            http->post(url, body, "application/json");
        } else {
            http->patch(url, body, "application/json");
        }
        ApiAnswer answer;
        answer.status = http->statusCode();
        answer.transportError = http->lastError();
        answer.retryAfter = http->responseHeader("retry-after");
        answer.rateLimitRemaining = http->responseHeader("x-ratelimit-remaining");
        answer.rateLimitReset = http->responseHeader("x-ratelimit-reset");
        answer.message = answer.status >= 300 ? messageOf(http->responseBody()) : std::string();
        const AnswerJudgement judgement = policy.judge(answer);
        switch (judgement.verdict) {
            case AnswerVerdict::Done:
                return ApiOutcome::Done;
            case AnswerVerdict::Unprocessable:
                failure = describe(verb, url, answer, judgement.why);
                return ApiOutcome::Unprocessable;
            case AnswerVerdict::ReadOnlyToken:
                return ApiOutcome::ReadOnlyToken;
            case AnswerVerdict::Wait:
                if (attempt + 1 < kMostTries) {
                    sleep(judgement.wait);
                    continue;
                }
                break;
            case AnswerVerdict::Failed:
                break;
        }
        failure = describe(verb, url, answer, judgement.why);
        return ApiOutcome::Failed;
    }
}

ApiOutcome GitHubApi::listAll(const std::string& firstPage,
                              std::vector<PullRequestComment>& comments) {
    std::string url = firstPage;
    const std::string allowedPrefix = pullRequest.apiUrl + "/";
    for (std::size_t page = 0; page < kMostPages && !url.empty(); ++page) {
        const ApiOutcome outcome = send("GET", url, "");
        if (outcome != ApiOutcome::Done) {
            return outcome == ApiOutcome::Unprocessable ? ApiOutcome::Failed : outcome;
        }
        const json list = json::parse(http->responseBody(), nullptr, false);
        if (!list.is_array()) {
            failure = "GitHub API: GET " + requestTarget(url) + " answered no list of comments";
            return ApiOutcome::Failed;
        }
        for (const json& item : list) {
            if (!item.is_object()) {
                continue;
            }
            PullRequestComment comment;
            if (const auto id = item.find("id"); id != item.end() && id->is_number_integer()) {
                comment.id = id->get<std::int64_t>();
            }
            if (const auto path = item.find("path"); path != item.end() && path->is_string()) {
                comment.path = path->get<std::string>();
            }
            if (const auto body = item.find("body"); body != item.end() && body->is_string()) {
                comment.body = body->get<std::string>();
            }
            comments.push_back(std::move(comment));
        }
        url = nextPageUrl(http->responseHeader("link").value_or(""));
        // The token goes only where the API is.
        if (!url.empty() && !url.starts_with(allowedPrefix)) {
            failure = "GitHub API: the next page of GET " + requestTarget(firstPage) +
                      " lies outside " + pullRequest.apiUrl;
            return ApiOutcome::Failed;
        }
    }
    return ApiOutcome::Done;
}

ApiOutcome GitHubApi::listReviewComments(std::vector<PullRequestComment>& comments) {
    return listAll(
        repositoryUrl() + "/pulls/" + std::to_string(pullRequest.number) + "/comments?per_page=100",
        comments);
}

ApiOutcome GitHubApi::listIssueComments(std::vector<PullRequestComment>& comments) {
    return listAll(repositoryUrl() + "/issues/" + std::to_string(pullRequest.number) +
                       "/comments?per_page=100",
                   comments);
}

ApiOutcome GitHubApi::createReview(const std::vector<InlineComment>& comments) {
    json review = json::object();
    review["commit_id"] = pullRequest.headCommit;
    review["event"] = "COMMENT";
    review["body"] = "Code review: " + std::to_string(comments.size()) +
                     (comments.size() == 1 ? " comment" : " comments") +
                     " on lines of this change.";
    review["comments"] = json::array();
    for (const InlineComment& comment : comments) {
        review["comments"].push_back({{"path", comment.path},
                                      {"line", comment.line.newLine},
                                      {"side", "RIGHT"},
                                      {"body", inlineCommentBody(*comment.finding)}});
    }
    return send("POST",
                repositoryUrl() + "/pulls/" + std::to_string(pullRequest.number) + "/reviews",
                review.dump(-1, ' ', false, json::error_handler_t::replace));
}

ApiOutcome GitHubApi::createIssueComment(const std::string& body) {
    return send("POST",
                repositoryUrl() + "/issues/" + std::to_string(pullRequest.number) + "/comments",
                json{{"body", body}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

ApiOutcome GitHubApi::updateIssueComment(std::int64_t id, const std::string& body) {
    return send("PATCH", repositoryUrl() + "/issues/comments/" + std::to_string(id),
                json{{"body", body}}.dump(-1, ' ', false, json::error_handler_t::replace));
}
