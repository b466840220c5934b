/*
 * Carries out a complete review on a GitHub pull request and returns the process's verdict on it.
 * Data flows from the comments already there into the selection rules, from the selection into
 * inline reviews, and from what was posted or refused into one summary comment. The order matters:
 * the summary can only be written once the outcome of the inline comments is known. An outcome
 * that ends the review early goes through stop(), which prints one line and picks the return
 * value.
 */
#include "forge/github_review.h"

#include <optional>
#include <string>
#include <vector>

#include "forge/comment_marker.h"
#include "forge/review_checkout.h"
#include "forge/review_comments.h"
#include "forge/review_selection.h"

namespace {

constexpr const char* kReadOnlyLine =
    "Pull request review: the token may not write to this pull request (a pull request from a "
    "fork gets a read-only token; otherwise grant the job pull-requests: write); no comment "
    "posted";

// Posts the comments in one review; a review refused with 422 is split in halves until each
// refused comment stands alone. Returns the first outcome that is neither Done nor
// Unprocessable, or Done.
ApiOutcome postInReviews(GitHubApi& api, const std::vector<InlineComment>& comments,
                         std::size_t& posted, std::vector<InlineComment>& refused) {
    // Without this, a run with nothing to post would still create an empty review.
    if (comments.empty()) {
        return ApiOutcome::Done;
    }
    const ApiOutcome outcome = api.createReview(comments);
    if (outcome == ApiOutcome::Done) {
        posted += comments.size();
        return outcome;
    }
    if (outcome != ApiOutcome::Unprocessable) {
        return outcome;
    }
    // Ends the recursion: a lone refused comment is the culprit itself. It is recorded and
    // reported as Done so that its neighbours still get posted.
    if (comments.size() == 1) {
        refused.push_back(comments.front());
        return ApiOutcome::Done;
    }
    // With five comments of which the fourth is bad, 1-2 are posted, 3-5 refused, 3 posted, 4-5
    // refused, 4 set aside and 5 posted: seven requests, four comments posted. Two or more
    // comments always give two non-empty halves.
    const auto middle = comments.begin() + static_cast<std::ptrdiff_t>(comments.size() / 2);
    const ApiOutcome first =
        postInReviews(api, std::vector<InlineComment>(comments.begin(), middle), posted, refused);
    // Another kind of failure would hit the second half as well, so it isn't sent.
    if (first != ApiOutcome::Done) {
        return first;
    }
    return postInReviews(api, std::vector<InlineComment>(middle, comments.end()), posted, refused);
}

// The line and status of an outcome that ends the review.
int stop(ApiOutcome outcome, const GitHubApi& api, std::ostream& err) {
    if (outcome == ApiOutcome::ReadOnlyToken) {
        err << kReadOnlyLine << "\n";
        return 0;
    }
    err << api.failureLine() << "\n";
    return 1;
}

}  // namespace

int postGitHubReview(const GitHubPullRequest& pullRequest, const PullRequestFindings& findings,
                     const std::filesystem::path& folder, std::size_t maxComments,
                     std::ostream& err, GitHubApi::Sleep sleep) {
    const std::optional<PullRequestCheckout> checkout =
        openReviewCheckout(folder, pullRequest.baseCommit, pullRequest.headCommit,
                           "Pull request review", "summary comment", err);

    GitHubApi api(pullRequest, std::move(sleep));
    std::vector<PullRequestComment> reviewComments;
    if (const ApiOutcome outcome = api.listReviewComments(reviewComments);
        outcome != ApiOutcome::Done) {
        return stop(outcome, api, err);
    }
    PostedComments posted;
    for (PullRequestComment& comment : reviewComments) {
        // Moving the path out is fine because reviewComments isn't read again after this loop.
        posted.addComment(std::move(comment.path), comment.body);
    }

    const SelectionRules rules = reviewSelectionRules(posted, maxComments, checkout);
    ReviewSelection selection = selectInlineComments(findings.findings(), rules);

    std::size_t postedNow = 0;
    std::vector<InlineComment> refused;
    if (const ApiOutcome outcome = postInReviews(api, selection.toPost, postedNow, refused);
        outcome != ApiOutcome::Done) {
        return stop(outcome, api, err);
    }
    // Must come before the summary is built, which reads the selection through a pointer.
    addRefused(selection, refused);

    std::vector<PullRequestComment> issueComments;
    if (const ApiOutcome outcome = api.listIssueComments(issueComments);
        outcome != ApiOutcome::Done) {
        return stop(outcome, api, err);
    }
    SummaryFacts facts;
    facts.findings = &findings;
    facts.selection = &selection;
    facts.postedNow = postedNow;
    facts.folderPrefix = rules.folderPrefix;
    const std::string body = summaryCommentBody(facts, kGitHubCommentLimit);
    const PullRequestComment* summary = nullptr;
    for (const PullRequestComment& comment : issueComments) {
        // An id of 0 means the answer held no usable id, so such a comment can't be addressed for
        // an edit. The first match wins, and the pointer stays valid because issueComments isn't
        // changed afterwards.
        if (isSummaryComment(comment.body) && comment.id > 0) {
            summary = &comment;
            break;
        }
    }
    const ApiOutcome outcome = summary != nullptr ? api.updateIssueComment(summary->id, body)
                                                  : api.createIssueComment(body);
    if (outcome != ApiOutcome::Done) {
        // A refused inline comment can fall back to the summary, but a refused summary has nowhere
        // to go, so it ends as a failure with status 1.
        return stop(outcome == ApiOutcome::Unprocessable ? ApiOutcome::Failed : outcome, api, err);
    }
    return 0;
}
