/*
 * Checks how a merge request's settings are built from a set of CI variables and an optional
 * number, and which one-line error comes back when they can't be. Each test starts from the
 * complete set in pipeline(), changes or erases entries, and hands the map over through lookupIn()
 * as the lookup function the code under test calls. Accepted sets are compared field by field;
 * rejected ones go through refusal(), which turns the thrown SettingError into its text. No real
 * environment variable is read, so the tests do not depend on where they run.
 */
#include "forge/gitlab_merge_request.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/setting_error.h"

namespace {

using Variables = std::map<std::string, std::string>;

// Forty characters, all of them hexadecimal digits, so both values have the shape of a full commit
// id. They differ so that a swap of base and head shows.
const std::string kBase(40, 'b');
const std::string kHead(40, 'c');

Variables pipeline() {
    // The address ends in a slash on purpose: the first test expects apiUrl without it.
    return {{"CI_API_V4_URL", "https://gitlab.example.com/api/v4/"},
            {"CI_PROJECT_ID", "1234"},
            {"CI_MERGE_REQUEST_IID", "17"},
            {"CI_MERGE_REQUEST_DIFF_BASE_SHA", kBase},
            {"CI_COMMIT_SHA", kHead},
            {"GITLAB_TOKEN", "glpat-secret"}};
}

EnvironmentLookup lookupIn(const Variables& variables) {
    // The map is captured by copy because callers pass temporaries such as pipeline(), which are
    // gone before the lookup is called.
    return [variables](const char* name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        // A variable present with an empty value comes back as an empty string, not as nullopt, so
        // treating empty as unset is left to gitLabMergeRequest.
        return found == variables.end() ? std::nullopt : std::optional(found->second);
    };
}

// The one line a pipeline gets, or "" when the variables are taken.
std::string refusal(const Variables& variables, const std::string& number = "") {
    try {
        gitLabMergeRequest(number, lookupIn(variables));
        // An accepted set gives "", which starts with none of the expected lines, so a case
        // wrongly accepted fails as well.
        return "";
    } catch (const SettingError& error) {
        return error.what();
    }
}

TEST(GitLabMergeRequest, ComesFromThePipelinesVariables) {
    const GitLabMergeRequest request = gitLabMergeRequest("", lookupIn(pipeline()));
    EXPECT_EQ(request.apiUrl, "https://gitlab.example.com/api/v4");
    EXPECT_EQ(request.projectId, "1234");
    EXPECT_EQ(request.iid, 17);
    EXPECT_EQ(request.baseCommit, kBase);
    EXPECT_EQ(request.headCommit, kHead);
    EXPECT_EQ(request.token, "glpat-secret");

    // A merged results pipeline checks out a merge: the head is the source branch's commit.
    Variables mergedResults = pipeline();
    mergedResults["CI_MERGE_REQUEST_SOURCE_BRANCH_SHA"] = std::string(40, 'd');
    EXPECT_EQ(gitLabMergeRequest("", lookupIn(mergedResults)).headCommit, std::string(40, 'd'));
    // An empty source branch commit counts as absent, and the head falls back to CI_COMMIT_SHA.
    mergedResults["CI_MERGE_REQUEST_SOURCE_BRANCH_SHA"] = "";
    EXPECT_EQ(gitLabMergeRequest("", lookupIn(mergedResults)).headCommit, kHead);

    Variables withoutNumber = pipeline();
    withoutNumber.erase("CI_MERGE_REQUEST_IID");
    EXPECT_EQ(gitLabMergeRequest("5", lookupIn(withoutNumber)).iid, 5);
}

TEST(GitLabMergeRequest, RefusesWithOneLineNamingWhatIsWrong) {
    const auto with = [](const std::string& name, const std::string& value) {
        Variables variables = pipeline();
        variables[name] = value;
        return variables;
    };
    Variables noToken = pipeline();
    noToken.erase("GITLAB_TOKEN");
    // One variable is empty and the other erased; the expected line names both, so the two states
    // must be reported alike.
    Variables noNumbers = with("CI_MERGE_REQUEST_IID", "");
    noNumbers.erase("CI_COMMIT_SHA");
    const struct {
        Variables variables;
        std::string number;
        std::string line;
    } cases[] = {
        {{},
         "",
         "REVIEW_PR=gitlab: CI_API_V4_URL, CI_PROJECT_ID, CI_MERGE_REQUEST_IID, "
         "CI_MERGE_REQUEST_DIFF_BASE_SHA, CI_COMMIT_SHA, GITLAB_TOKEN are not set (GitLab sets the "
         "CI_ variables in merge-request pipelines; GITLAB_TOKEN is a project or personal access "
         "token with the api scope, kept in a masked CI/CD variable)"},
        {noNumbers, "",
         "REVIEW_PR=gitlab: CI_MERGE_REQUEST_IID, CI_COMMIT_SHA are not set (GitLab sets the CI_ "
         "variables in merge-request pipelines)"},
        {noToken, "", "REVIEW_PR=gitlab: GITLAB_TOKEN is not set (GitLab sets"},
        {with("CI_API_V4_URL", "gitlab.example.com"), "",
         "REVIEW_PR=gitlab: CI_API_V4_URL 'gitlab.example.com' is not an http or https address"},
        {with("CI_MERGE_REQUEST_IID", "17a"), "",
         "REVIEW_PR=gitlab: CI_MERGE_REQUEST_IID '17a' is not a merge request's number"},
        {with("CI_MERGE_REQUEST_IID", "0"), "", "REVIEW_PR=gitlab: CI_MERGE_REQUEST_IID '0'"},
        {with("CI_COMMIT_SHA", "HEAD"), "",
         "REVIEW_PR=gitlab: CI_COMMIT_SHA 'HEAD' is not a commit"},
        {pipeline(), "-3", "Invalid REVIEW_PR_NUMBER: '-3' (expected a merge request's number)"},
    };
    // Rows may hold just the start of a line, hence starts_with. The whole line is printed on
    // failure.
    for (const auto& c : cases) {
        const std::string line = refusal(c.variables, c.number);
        EXPECT_TRUE(line.starts_with(c.line)) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // The token's value must not reach a pipeline's log, whatever else was wrong.
        EXPECT_EQ(line.find("glpat-secret"), std::string::npos) << line;
    }
}

}  // namespace
