#pragma once

#include <string>

#include "forge/github_pull_request.h"

// The merge request a GitLab pipeline runs for, from the job's predefined variables.
struct GitLabMergeRequest {
    std::string apiUrl;     // CI_API_V4_URL without a final "/": https://gitlab.com/api/v4
    std::string projectId;  // CI_PROJECT_ID
    long iid = 0;           // CI_MERGE_REQUEST_IID, or REVIEW_PR_NUMBER
    std::string token;      // GITLAB_TOKEN, sent as PRIVATE-TOKEN; never printed
    // CI_MERGE_REQUEST_DIFF_BASE_SHA: the commit the merge request's diff starts from, which
    // GitLab takes as both base_sha and start_sha of a position.
    std::string baseCommit;
    // CI_COMMIT_SHA; in a merged results pipeline, whose checkout is the merge of the head into
    // the target, the head itself: CI_MERGE_REQUEST_SOURCE_BRANCH_SHA.
    std::string headCommit;
};

// The merge request from CI_API_V4_URL, CI_PROJECT_ID, CI_MERGE_REQUEST_IID (replaced by
// `numberOverride`, REVIEW_PR_NUMBER, when that is not empty), CI_MERGE_REQUEST_DIFF_BASE_SHA,
// CI_COMMIT_SHA (or CI_MERGE_REQUEST_SOURCE_BRANCH_SHA when set) and GITLAB_TOKEN (a project
// or personal access token with the api scope: a job token may not write notes). Throws
// SettingError with one line: every variable that is unset or empty, named at once, and that
// merge-request pipelines set the CI_ ones; or the first value that cannot be used (an address that
// is not http or https, a number that is not a positive integer, a commit that is not a hexadecimal
// id).
GitLabMergeRequest gitLabMergeRequest(const std::string& numberOverride,
                                      const EnvironmentLookup& lookup = processEnvironment);
