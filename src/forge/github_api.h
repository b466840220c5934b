#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forge/forge_api_client.h"
#include "forge/github_pull_request.h"
#include "forge/review_selection.h"

// A comment that a pull request holds already.
struct PullRequestComment {
    std::int64_t id = 0;
    std::string path;  // review comments: the file, from the top of the repository
    std::string body;
};

// The five requests of GitHub's REST API that a pull request's review makes, with
// "Authorization: Bearer <token>", "Accept: application/vnd.github+json" and
// "X-GitHub-Api-Version: 2022-11-28". A list is read over every page its Link header names (100
// a page), only from addresses below the API's. A 422 is Unprocessable; a 403 "Resource not
// accessible by integration" is ReadOnlyToken.
class GitHubApi : public ForgeApiClient {
  public:
    GitHubApi(GitHubPullRequest pullRequest, Sleep sleep);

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

  private:
    ApiAnswer readAnswer() const override;
    ApiOutcome outcomeOf(AnswerVerdict verdict, const ApiAnswer& answer) const override;
    ApiOutcome listComments(const std::string& firstPage,
                            std::vector<PullRequestComment>& comments);
    std::string repositoryUrl() const;

    GitHubPullRequest pullRequest;
};

// The address of the page that a Link header names rel="next"; empty when it names none.
std::string nextPageUrl(const std::string& linkHeader);
