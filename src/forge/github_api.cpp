/*
 * Turns the steps of a pull request review into GitHub REST calls and turns GitHub's answers back
 * into shared outcomes. The constructor sets the request headers once, and every public method
 * then builds an address from repositoryUrl() and goes through the base class's send() or
 * listAll(). The base class calls back into readAnswer() to collect status, headers and error
 * text, and into outcomeOf() to name a result that is neither done nor waited out. Lists differ
 * from writes in that they follow the Link header from page to page, and each next address is
 * checked before it is requested.
 */
#include "forge/github_api.h"

#include <nlohmann/json.hpp>

#include "forge/review_comments.h"
#include "http/http_client.h"

using json = nlohmann::json;

namespace {

// The error body's "message", when it is JSON that has one.
std::string messageOf(const std::string& body) {
    // Parsing with exceptions turned off yields a discarded value for an HTML or cut-off body;
    // that value is no object, so the function falls through to the empty string.
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        if (const auto message = parsed.find("message");
            message != parsed.end() && message->is_string()) {
            return message->get<std::string>();
        }
    }
    return {};
}

}  // namespace

std::string nextPageUrl(const std::string& linkHeader) {
    // <https://api.github.com/...?page=2>; rel="next", <...>; rel="last"
    std::size_t at = 0;
    // Each round takes one bracketed address and the parameters up to the next '<'. With <A>;
    // rel="prev", <B>; rel="next" the first round sees only the parameters of A and moves on, and
    // the second returns B.
    while ((at = linkHeader.find('<', at)) != std::string::npos) {
        const std::size_t close = linkHeader.find('>', at);
        if (close == std::string::npos) {
            break;
        }
        // The parameters must end where the next address starts; otherwise the rel="next" of a
        // later link would be credited to this one.
        const std::size_t nextLink = linkHeader.find('<', close);
        const std::string params = linkHeader.substr(
            close + 1, nextLink == std::string::npos ? std::string::npos : nextLink - close - 1);
        if (params.find("rel=\"next\"") != std::string::npos ||
            params.find("rel=next") != std::string::npos) {
            return linkHeader.substr(at + 1, close - at - 1);
        }
        // Continuing from the closing bracket guarantees progress: the search can't find the same
        // '<' again.
        at = close;
    }
    return {};
}

// The base class is initialised before the member, so it reads the token before the parameter is
// moved from. The body must then say this->pullRequest, because the plain name still means the
// emptied parameter.
GitHubApi::GitHubApi(GitHubPullRequest pullRequest, Sleep sleep)
    : ForgeApiClient("GitHub API", pullRequest.token, std::move(sleep)),
      pullRequest(std::move(pullRequest)) {
    http().setHeader("Authorization", "Bearer " + this->pullRequest.token);
    http().setHeader("Accept", "application/vnd.github+json");
    http().setHeader("X-GitHub-Api-Version", "2022-11-28");
}

std::string GitHubApi::repositoryUrl() const {
    return pullRequest.apiUrl + "/repos/" + pullRequest.repository;
}

ApiAnswer GitHubApi::readAnswer() const {
    ApiAnswer answer;
    answer.status = http().statusCode();
    answer.transportError = http().lastError();
    answer.retryAfter = http().responseHeader("retry-after");
    answer.rateLimitRemaining = http().responseHeader("x-ratelimit-remaining");
    answer.rateLimitReset = http().responseHeader("x-ratelimit-reset");
    // The body is searched for an error message only from status 300 up, so a large successful
    // list isn't parsed a second time here.
    answer.message = answer.status >= 300 ? messageOf(http().responseBody()) : std::string();
    return answer;
}

ApiOutcome GitHubApi::outcomeOf(AnswerVerdict verdict, const ApiAnswer&) const {
    switch (verdict) {
        case AnswerVerdict::Unprocessable:
            return ApiOutcome::Unprocessable;
        case AnswerVerdict::ReadOnlyToken:
            return ApiOutcome::ReadOnlyToken;
        default:
            return ApiOutcome::Failed;
    }
}

ApiOutcome GitHubApi::listComments(const std::string& firstPage,
                                   std::vector<PullRequestComment>& comments) {
    // The final slash matters: without it, a host whose name merely begins with the API's host
    // name would pass the prefix test and be sent the token.
    const std::string allowedPrefix = pullRequest.apiUrl + "/";
    // A field that is absent or of another type keeps its default, so one odd item doesn't end the
    // listing. An id left at 0 marks a comment that can't be edited later. Items are appended as
    // they arrive, so after a failure the vector may still hold those of earlier pages.
    const auto take = [&comments](const json& item) {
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
    };
    const auto nextPage = [&](const std::string&) -> std::optional<std::string> {
        // A missing Link header becomes an empty string, which nextPageUrl() answers with an empty
        // address, the sign for the last page.
        std::string next = nextPageUrl(http().responseHeader("link").value_or(""));
        // The token goes only where the API is.
        if (!next.empty() && !next.starts_with(allowedPrefix)) {
            fail("GitHub API: the next page of GET " + requestTarget(firstPage) + " lies outside " +
                 pullRequest.apiUrl);
            return std::nullopt;
        }
        return next;
    };
    return listAll(firstPage, "list of comments", take, nextPage);
}

ApiOutcome GitHubApi::listReviewComments(std::vector<PullRequestComment>& comments) {
    return listComments(
        repositoryUrl() + "/pulls/" + std::to_string(pullRequest.number) + "/comments?per_page=100",
        comments);
}

ApiOutcome GitHubApi::listIssueComments(std::vector<PullRequestComment>& comments) {
    return listComments(repositoryUrl() + "/issues/" + std::to_string(pullRequest.number) +
                            "/comments?per_page=100",
                        comments);
}

// The whole list travels in one request and is accepted or refused as one, which is why the caller
// splits a refused list. Each element's finding pointer is dereferenced here and must not be null.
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

// The address carries the comment's id but no pull request number, so the caller must pass an id
// that came from this pull request's own list.
ApiOutcome GitHubApi::updateIssueComment(std::int64_t id, const std::string& body) {
    return send("PATCH", repositoryUrl() + "/issues/comments/" + std::to_string(id),
                json{{"body", body}}.dump(-1, ' ', false, json::error_handler_t::replace));
}
