#pragma once

#include <functional>
#include <optional>
#include <string>

// The pull request a CI run on GitHub belongs to, from the standard variables of the job.
struct GitHubPullRequest {
    std::string apiUrl;      // GITHUB_API_URL without a final "/": https://api.github.com
    std::string repository;  // GITHUB_REPOSITORY: "owner/name"
    std::string token;       // GITHUB_TOKEN; never printed
    long number = 0;         // the event's pull_request.number, or REVIEW_PR_NUMBER
    std::string headCommit;  // pull_request.head.sha
    std::string baseCommit;  // pull_request.base.sha
};

// Looks a variable of the environment up; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnvironment(const char* name);

// The pull request from GITHUB_TOKEN, GITHUB_API_URL (default https://api.github.com),
// GITHUB_REPOSITORY and the event file at GITHUB_EVENT_PATH (its pull_request.number,
// pull_request.head.sha and pull_request.base.sha); `numberOverride` (REVIEW_PR_NUMBER), when not
// empty, replaces the number. Throws SettingError with one line that names what is missing or
// unusable: an unset or empty variable, an event file that cannot be read or is not JSON, an
// event without a pull request, a repository that is not "owner/name", a number that is not a
// positive integer, a commit that is not a hexadecimal id.
GitHubPullRequest gitHubPullRequest(const std::string& numberOverride,
                                    const EnvironmentLookup& lookup = processEnvironment);

// REVIEW_PR_NUMBER's value as a number: a positive integer that fits an int, in digits with no
// leading zero. Throws SettingError with one line for any other value.
long pullRequestNumberOf(const std::string& numberOverride);
