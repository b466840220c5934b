#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "forge/github_pull_request.h"
#include "forge/request_policy.h"
#include "forge/review_selection.h"

class HttpClient;

// A comment that a pull request holds already.
struct PullRequestComment {
    std::int64_t id = 0;
    std::string path;  // review comments: the file, from the top of the repository
    std::string body;
};

// How a request to the API ended.
enum class ApiOutcome {
    Done,
    Unprocessable,  // 422: the content was refused
    ReadOnlyToken,  // the token may not write (a pull request from a fork)
    Failed,         // failureLine() says which request and how
};

// The five requests of GitHub's REST API that a pull request's review makes, one after another,
// through one HttpClient (its TLS, proxy and 30 s time-limit rules), with "Authorization: Bearer
// <token>", "Accept: application/vnd.github+json" and "X-GitHub-Api-Version: 2022-11-28". A rate
// limit is waited out as RequestPolicy says, with `sleep`; a list is read over every page its
// Link header names (100 a page), only from addresses below the API's.
class GitHubApi {
  public:
    using Sleep = std::function<void(std::chrono::seconds)>;
    static constexpr long kTimeoutSeconds = 30;

    GitHubApi(GitHubPullRequest pullRequest, Sleep sleep);
    ~GitHubApi();
    GitHubApi(const GitHubApi&) = delete;
    GitHubApi& operator=(const GitHubApi&) = delete;

    // GET /repos/{owner}/{repo}/pulls/{number}/comments, every page.
    ApiOutcome listReviewComments(std::vector<PullRequestComment>& comments);
    // GET /repos/{owner}/{repo}/issues/{number}/comments, every page.
    ApiOutcome listIssueComments(std::vector<PullRequestComment>& comments);
    // POST /repos/{owner}/{repo}/pulls/{number}/reviews: one review, event COMMENT, on the head
    // commit, with one comment per element (path, line, side RIGHT, body).
    ApiOutcome createReview(const std::vector<InlineComment>& comments);
    // POST /repos/{owner}/{repo}/issues/{number}/comments.
    ApiOutcome createIssueComment(const std::string& body);
    // PATCH /repos/{owner}/{repo}/issues/comments/{id}.
    ApiOutcome updateIssueComment(std::int64_t id, const std::string& body);

    // After Failed: one line naming the request and what it answered, the token masked, e.g.
    // "GitHub API: POST /repos/o/r/pulls/7/reviews answered HTTP 401: Bad credentials".
    const std::string& failureLine() const { return failure; }
    // Requests sent, tries after a rate limit included.
    std::size_t requestCount() const { return requests; }

  private:
    ApiOutcome send(const char* method, const std::string& url, const std::string& body);
    ApiOutcome listAll(const std::string& firstPage, std::vector<PullRequestComment>& comments);
    std::string repositoryUrl() const;
    std::string describe(std::string_view verb, const std::string& url, const ApiAnswer& answer,
                         const std::string& why) const;

    GitHubPullRequest pullRequest;
    Sleep sleep;
    RequestPolicy policy;
    std::unique_ptr<HttpClient> http;
    std::string failure;
    std::size_t requests = 0;
};

// The address of the page that a Link header names rel="next"; empty when it names none.
std::string nextPageUrl(const std::string& linkHeader);
