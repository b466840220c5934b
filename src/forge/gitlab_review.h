#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>

#include "forge/gitlab_api.h"
#include "forge/gitlab_merge_request.h"
#include "forge/pull_request_findings.h"

// GitLab's limit on the body of a note, in characters; the summary is kept within it in bytes.
inline constexpr std::size_t kGitLabNoteLimit = 1000000;

// The review of a finished run on its merge request, in this order: the merge request's threads
// are read (every page) to know which issues were commented before, by the marker in a note on
// the same path; the issues selected (selectInlineComments) are posted as one thread each on
// their diff lines, and a thread whose position GitLab refuses (400) sends that issue to the
// summary; the notes are read (every page) and the summary note edited in place, or created when
// the merge request has none. The summary says what it says on GitHub. `folder` is the reviewed
// folder; `maxComments` REVIEW_PR_MAX_COMMENTS.
//
// Returns 0, or 1 after a failure: one line on `err` naming the request and its answer, and no
// request after it. When git cannot tell the merge request's diff (a commit missing from the
// clone), one line says so and every issue goes to the summary.
int postGitLabReview(const GitLabMergeRequest& mergeRequest, const PullRequestFindings& findings,
                     const std::filesystem::path& folder, std::size_t maxComments,
                     std::ostream& err, GitLabApi::Sleep sleep);
