/*
 * Carries one review through to its summary note, sending each request over a single GitLabApi.
 * What the existing threads hold decides which findings are posted, and what became of each
 * posting feeds the summary, so the summary has to come last. A failed request ends the run
 * through `stop`, and threads posted before it stay on the merge request.
 */
#include "forge/gitlab_review.h"

#include <optional>
#include <string>
#include <vector>

#include "forge/comment_marker.h"
#include "forge/review_checkout.h"
#include "forge/review_comments.h"
#include "forge/review_selection.h"

int postGitLabReview(const GitLabMergeRequest& mergeRequest, const PullRequestFindings& findings,
                     const std::filesystem::path& folder, std::size_t maxComments,
                     std::ostream& err, GitLabApi::Sleep sleep) {
    // An empty checkout does not end the run; the selection rules and the old-path lookup below
    // both take that case.
    const std::optional<PullRequestCheckout> checkout =
        openReviewCheckout(folder, mergeRequest.baseCommit, mergeRequest.headCommit,
                           "Merge request review", "summary note", err);
    GitLabApi api(mergeRequest, std::move(sleep));
    // Reads the failure from `api` when called, so it must run right after the failed request,
    // before another one.
    const auto stop = [&api, &err] {
        err << api.failureLine() << "\n";
        return 1;
    };

    std::vector<MergeRequestNote> threadNotes;
    if (api.listDiscussionNotes(threadNotes) != ApiOutcome::Done) {
        return stop();
    }
    PostedComments posted;
    for (MergeRequestNote& note : threadNotes) {
        // Only notes on a file count as earlier comments; a general note has no path to match an
        // issue by.
        if (!note.path.empty()) {
            posted.addComment(std::move(note.path), note.body);
        }
    }

    const SelectionRules rules = reviewSelectionRules(posted, maxComments, checkout);
    ReviewSelection selection = selectInlineComments(findings.findings(), rules);

    // One thread per comment, one request after another.
    std::size_t postedNow = 0;
    std::vector<InlineComment> refused;
    for (const InlineComment& comment : selection.toPost) {
        // Stays null without a checkout or when the diff lacks the path; the old path is then
        // passed as empty.
        const FileDiff* file = checkout ? checkout->diff().file(comment.path) : nullptr;
        const ApiOutcome outcome =
            api.createDiscussion(comment, file != nullptr ? file->oldPath : std::string());
        if (outcome == ApiOutcome::Unprocessable) {
            // Kept aside while the loop still walks selection.toPost; addRefused gets the list
            // once the loop is over.
            refused.push_back(comment);
        } else if (outcome != ApiOutcome::Done) {
            return stop();
        } else {
            ++postedNow;
        }
    }
    addRefused(selection, refused);

    std::vector<MergeRequestNote> notes;
    if (api.listNotes(notes) != ApiOutcome::Done) {
        return stop();
    }
    SummaryFacts facts;
    // The facts point at the findings and the selection instead of owning them, so both must
    // outlive the call that builds the body.
    facts.findings = &findings;
    facts.selection = &selection;
    facts.postedNow = postedNow;
    facts.forgeName = "GitLab";
    const std::string body = summaryCommentBody(facts, kGitLabNoteLimit);
    const MergeRequestNote* summary = nullptr;
    // The first match wins, which is the oldest summary as the notes come oldest first. `summary`
    // points into `notes`, so that vector must not change before the update is sent.
    for (const MergeRequestNote& note : notes) {
        if (note.path.empty() && note.id > 0 && isSummaryComment(note.body)) {
            summary = &note;
            break;
        }
    }
    const ApiOutcome outcome =
        summary != nullptr ? api.updateNote(summary->id, body) : api.createNote(body);
    return outcome == ApiOutcome::Done ? 0 : stop();
}
