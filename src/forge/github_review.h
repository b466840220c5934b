#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>

#include "forge/github_api.h"
#include "forge/github_pull_request.h"
#include "forge/pull_request_findings.h"

// GitHub's limit on the body of a comment, in characters; the summary is kept within it in bytes.
inline constexpr std::size_t kGitHubCommentLimit = 65536;

// The review of a finished run on its pull request, in this order: the pull request's review
// comments are read (every page) to know which issues were commented before; the issues selected
// (selectInlineComments) are posted in one review, and a review refused with 422 is posted again
// in halves until each refused comment is alone, which then goes to the summary; the issue
// comments are read (every page) and the summary comment edited in place, or created when the
// pull request has none. `folder` is the reviewed folder; `maxComments` REVIEW_PR_MAX_COMMENTS.
//
// Returns 0, or 1 after a failure: one line on `err` naming the request and its answer, and no
// request after it. A token that may not write (a pull request from a fork) gives one line and
// 0. When git cannot tell the pull request's diff (a commit missing from the clone), one line
// says so and every issue goes to the summary.
int postGitHubReview(const GitHubPullRequest& pullRequest, const PullRequestFindings& findings,
                     const std::filesystem::path& folder, std::size_t maxComments,
                     std::ostream& err, GitHubApi::Sleep sleep);
