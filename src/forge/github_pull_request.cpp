/*
 * Gathers what a review needs to know about its pull request from the CI job's environment and
 * event file, and checks each value before it is used. gitHubPullRequest() works from the number
 * override through the variables to the JSON event, and the first unusable value ends it with a
 * SettingError. Variables are read through the lookup passed in, so a caller can supply its own in
 * place of the process environment. The number, from either source, passes through the same range
 * check.
 */
#include "forge/github_pull_request.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/setting_error.h"

using json = nlohmann::json;

namespace {

constexpr const char* kPrefix = "REVIEW_PR=github: ";

// Marked noreturn because callers rely on it: required() dereferences its optional right after the
// check, and commitAt() its pointer.
[[noreturn]] void refuse(const std::string& what) {
    throw SettingError(kPrefix + what);
}

std::string required(const EnvironmentLookup& lookup, const char* name) {
    std::optional<std::string> value = lookup(name);
    if (!value || value->empty()) {
        refuse(std::string(name) + " is not set (it comes from the CI job)");
    }
    return std::move(*value);
}

// The slash is not among the allowed characters, so "a/b/c", split at its first slash, fails on
// its second part "b/c". The dot names are refused because they would change the path of the
// request address built from the repository.
bool isNamePart(std::string_view part) {
    return !part.empty() && part != "." && part != ".." &&
           std::all_of(part.begin(), part.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
           });
}

// A full SHA-1 id has 40 hexadecimal digits and a SHA-256 id has 64; abbreviated and uppercase ids
// are refused.
bool isCommitId(const std::string& text) {
    return (text.size() == 40 || text.size() == 64) &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The JSON library stores 7 as unsigned, -7 as signed and 7.0 as floating point, so the type test
// alone drops the last two. The upper bound keeps the cast lossless even where long has 32 bits.
std::optional<long> positiveNumber(const json& value) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() >= 1 &&
        value.get<std::uint64_t>() <= INT32_MAX) {
        return static_cast<long>(value.get<std::uint64_t>());
    }
    return std::nullopt;
}

std::string commitAt(const json& pullRequest, const char* side, const std::string& eventPath) {
    const json* sha = nullptr;
    // The contains() test must come first, since indexing a const JSON object with a missing key
    // is undefined.
    if (const auto end = pullRequest.find(side);
        end != pullRequest.end() && end->is_object() && end->contains("sha")) {
        sha = &(*end)["sha"];
    }
    if (sha == nullptr || !sha->is_string() || !isCommitId(sha->get<std::string>())) {
        refuse("the event file " + eventPath + " gives no pull_request." + side + ".sha");
    }
    return sha->get<std::string>();
}

}  // namespace

std::optional<std::string> processEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // A null result must not reach the std::string constructor. The copy also stays valid if the
    // environment changes later.
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

long pullRequestNumberOf(const std::string& numberOverride) {
    // The digit test refuses what JSON would let through, such as surrounding spaces. The parser
    // then refuses "007" for its leading zeros, and a number too large for 64 bits becomes
    // floating point, which positiveNumber() rejects.
    const bool digits =
        !numberOverride.empty() && std::all_of(numberOverride.begin(), numberOverride.end(),
                                               [](char c) { return c >= '0' && c <= '9'; });
    const json parsed = digits ? json::parse(numberOverride, nullptr, false) : json();
    const std::optional<long> number =
        digits && !parsed.is_discarded() ? positiveNumber(parsed) : std::nullopt;
    if (!number) {
        throw SettingError("Invalid REVIEW_PR_NUMBER: '" + numberOverride +
                           "' (expected a pull request's number)");
    }
    return *number;
}

GitHubPullRequest gitHubPullRequest(const std::string& numberOverride,
                                    const EnvironmentLookup& lookup) {
    // Checked before any variable is read, so a bad override is reported first.
    std::optional<long> overridden;
    if (!numberOverride.empty()) {
        overridden = pullRequestNumberOf(numberOverride);
    }
    GitHubPullRequest pullRequest;
    pullRequest.token = required(lookup, "GITHUB_TOKEN");
    pullRequest.repository = required(lookup, "GITHUB_REPOSITORY");
    const std::size_t slash = pullRequest.repository.find('/');
    if (slash == std::string::npos ||
        !isNamePart(std::string_view(pullRequest.repository).substr(0, slash)) ||
        !isNamePart(std::string_view(pullRequest.repository).substr(slash + 1))) {
        refuse("GITHUB_REPOSITORY '" + pullRequest.repository + "' is not owner/name");
    }
    // An empty variable counts as unset and gets the default too.
    pullRequest.apiUrl = lookup("GITHUB_API_URL").value_or("");
    if (pullRequest.apiUrl.empty()) {
        pullRequest.apiUrl = "https://api.github.com";
    }
    // Request paths are appended with their own leading slash, so a slash kept here would be
    // doubled. A value that is only a scheme loses both its slashes and then fails the test below.
    while (pullRequest.apiUrl.ends_with('/')) {
        pullRequest.apiUrl.pop_back();
    }
    if (!pullRequest.apiUrl.starts_with("https://") && !pullRequest.apiUrl.starts_with("http://")) {
        refuse("GITHUB_API_URL '" + pullRequest.apiUrl + "' is not an http or https address");
    }

    const std::string eventPath = required(lookup, "GITHUB_EVENT_PATH");
    std::ifstream file(eventPath, std::ios::binary);
    if (!file) {
        refuse("the event file " + eventPath + " (GITHUB_EVENT_PATH) cannot be read");
    }
    const json event = json::parse(std::istreambuf_iterator<char>(file),
                                   std::istreambuf_iterator<char>(), nullptr, false);
    if (event.is_discarded()) {
        refuse("the event file " + eventPath + " is not JSON");
    }
    // find() is meant for objects, so any other JSON value gets end() and is refused by the next
    // test.
    const auto found = event.is_object() ? event.find("pull_request") : event.end();
    if (!event.is_object() || found == event.end() || !found->is_object()) {
        refuse("the event file " + eventPath +
               " holds no pull_request: run on a pull_request event");
    }
    const json& pull = *found;
    // The override replaces only the number. The event must still hold a pull_request, because
    // both commits are read from it.
    if (overridden) {
        pullRequest.number = *overridden;
    } else if (const auto number = pull.find("number");
               number != pull.end() && positiveNumber(*number)) {
        pullRequest.number = *positiveNumber(*number);
    } else {
        refuse("the event file " + eventPath + " gives no pull_request.number");
    }
    pullRequest.headCommit = commitAt(pull, "head", eventPath);
    pullRequest.baseCommit = commitAt(pull, "base", eventPath);
    return pullRequest;
}
