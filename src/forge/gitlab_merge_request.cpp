/*
 * Turns the variables of a pipeline job into the request that the review works from, reading them
 * through the lookup it is handed. The first pass gathers the values and puts all missing names
 * into one error; the second checks the values' form and stops at the first bad one. Both end in a
 * SettingError, so a caller gets either a filled request or an exception. The token is tested only
 * for being there.
 */
#include "forge/gitlab_merge_request.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "base/setting_error.h"

namespace {

constexpr const char* kPrefix = "REVIEW_PR=gitlab: ";

// Never returns, which lets the checks below go on without an else branch or a dummy value.
[[noreturn]] void refuse(const std::string& what) {
    throw SettingError(kPrefix + what);
}

// Takes a full SHA-1 (40 digits) or SHA-256 (64) id in lower case; a short id, a branch name or
// upper-case digits fail.
bool isCommitId(const std::string& text) {
    return (text.size() == 40 || text.size() == 64) &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A positive number that fits an int, written in digits only.
std::optional<long> positiveNumber(const std::string& text) {
    // The length is checked before the conversion: ten digits always fit a long long, so stoll
    // cannot throw. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const long long value = std::stoll(text);
    // "2147483647" passes; "2147483648", also ten digits, gives nullopt, and so does "0".
    return value >= 1 && value <= INT32_MAX ? std::optional<long>(value) : std::nullopt;
}

}  // namespace

GitLabMergeRequest gitLabMergeRequest(const std::string& numberOverride,
                                      const EnvironmentLookup& lookup) {
    std::optional<long> overridden;
    // Checked before the variables are looked up, so a bad override is the error reported even if
    // variables are missing too.
    if (!numberOverride.empty()) {
        overridden = positiveNumber(numberOverride);
        if (!overridden) {
            throw SettingError("Invalid REVIEW_PR_NUMBER: '" + numberOverride +
                               "' (expected a merge request's number)");
        }
    }
    std::vector<const char*> names = {"CI_API_V4_URL", "CI_PROJECT_ID"};
    // With an override the job's own number is neither needed nor read, so its absence is no
    // error.
    if (!overridden) {
        names.push_back("CI_MERGE_REQUEST_IID");
    }
    names.insert(names.end(), {"CI_MERGE_REQUEST_DIFF_BASE_SHA", "CI_COMMIT_SHA", "GITLAB_TOKEN"});
    std::map<std::string, std::string> values;
    std::string missing;
    bool tokenMissing = false;
    for (const char* name : names) {
        const std::optional<std::string> value = lookup(name);
        if (value && !value->empty()) {
            values[name] = *value;
            continue;
        }
        missing += (missing.empty() ? "" : ", ") + std::string(name);
        // The string_view makes this a comparison of text; two const char* would compare
        // addresses.
        tokenMissing = tokenMissing || std::string_view(name) == "GITLAB_TOKEN";
    }
    if (!missing.empty()) {
        // A comma in the joined names means more than one: "GITLAB_TOKEN is", but "CI_PROJECT_ID,
        // GITLAB_TOKEN are".
        refuse(missing + (missing.find(", ") == std::string::npos ? " is" : " are") +
               " not set (GitLab sets the CI_ variables in merge-request pipelines" +
               (tokenMissing ? "; GITLAB_TOKEN is a project or personal access token with the api "
                               "scope, kept in a masked CI/CD variable"
                             : "") +
               ")");
    }

    GitLabMergeRequest request;
    request.apiUrl = values["CI_API_V4_URL"];
    while (request.apiUrl.ends_with('/')) {
        request.apiUrl.pop_back();
    }
    if (!request.apiUrl.starts_with("https://") && !request.apiUrl.starts_with("http://")) {
        refuse("CI_API_V4_URL '" + request.apiUrl + "' is not an http or https address");
    }
    request.projectId = values["CI_PROJECT_ID"];
    if (overridden) {
        request.iid = *overridden;
    } else if (const std::optional<long> iid = positiveNumber(values["CI_MERGE_REQUEST_IID"])) {
        request.iid = *iid;
    } else {
        refuse("CI_MERGE_REQUEST_IID '" + values["CI_MERGE_REQUEST_IID"] +
               "' is not a merge request's number");
    }
    for (const auto& [name, target] :
         {std::pair{"CI_MERGE_REQUEST_DIFF_BASE_SHA", &request.baseCommit},
          std::pair{"CI_COMMIT_SHA", &request.headCommit}}) {
        // CI_COMMIT_SHA must be a valid id even when the source branch's commit replaces it
        // further down.
        if (!isCommitId(values[name])) {
            refuse(std::string(name) + " '" + values[name] + "' is not a commit id");
        }
        *target = values[name];
    }
    // Only a merged results pipeline sets the source branch's commit; its checkout is a merge,
    // whose lines are the head's only where the target did not change the same file.
    if (const std::optional<std::string> source = lookup("CI_MERGE_REQUEST_SOURCE_BRANCH_SHA");
        source && !source->empty()) {
        if (!isCommitId(*source)) {
            refuse("CI_MERGE_REQUEST_SOURCE_BRANCH_SHA '" + *source + "' is not a commit id");
        }
        request.headCommit = *source;
    }
    request.token = values["GITLAB_TOKEN"];
    return request;
}
