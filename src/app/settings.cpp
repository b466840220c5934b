/*
 * Builds the Settings of a run: Settings::resolve looks up each setting by name with
 * getConfigValue, giving the command line and a default, and stores the text or the value parsed
 * from it. Numbers, flags and word choices go through the helpers here, and the other checked
 * values through the parsers of setting_values. The first value that is refused throws
 * SettingError, so no half-filled Settings is returned, and the order of the lookups decides which
 * of several bad values is reported. The pull request, the base and the filter must be read in
 * that order, as each can depend on the one before.
 */
#include "app/settings.h"

#include <utility>
#include <vector>

#include "ai/base_url.h"
#include "app/config.h"

namespace {

// The default is turned into text and takes the same path as a user's value, so it must lie within
// min and max itself or an unset setting would be refused. The bounds must also fit an int for the
// cast to keep the value; the largest passed here is 100000000.
int boundedSetting(const std::string& name, const std::string& commandLine, long defaultValue,
                   long min, long max) {
    const std::string value = getConfigValue(name, commandLine, std::to_string(defaultValue));
    return static_cast<int>(parseBoundedInteger(name, value, min, max));
}

// An integer setting whose empty value (the default) means "no limit".
std::optional<std::uint64_t> optionalLimit(const std::string& name, const std::string& commandLine,
                                           long max) {
    const std::string value = getConfigValue(name, commandLine, "");
    if (value.empty()) {
        return std::nullopt;
    }
    // The lower bound of 1 refuses "0", so no limit can only be written as empty, and keeps a
    // negative number from becoming a huge unsigned one.
    return static_cast<std::uint64_t>(parseBoundedInteger(name, value, 1, max));
}

bool splitSetting(const std::string& commandLine) {
    const std::string value = getConfigValue("REVIEW_LARGE_FILES", commandLine, "skip");
    if (value != "skip" && value != "split") {
        throw SettingError("Invalid REVIEW_LARGE_FILES: '" + value + "' (expected skip or split)");
    }
    // Only the two words get this far, so false here means "skip".
    return value == "split";
}

// One of a few words, or SettingError naming the setting, the value and the words.
template <typename Choice>
Choice chosenSetting(const std::string& name, const std::string& commandLine,
                     const std::vector<std::pair<std::string, Choice>>& choices) {
    // The first choice doubles as the default, so the list must not be empty and reordering it
    // changes what an unset setting means.
    const std::string value = getConfigValue(name, commandLine, choices.front().first);
    std::string words;
    for (const auto& [word, choice] : choices) {
        if (value == word) {
            return choice;
        }
        // Comparing addresses finds the last entry, which works because the loop binds to the
        // vector's own elements; iterating over copies would never match. Three words come out as
        // "disabled, enabled or omit".
        words += (words.empty() ? "" : &choices.back().first == &word ? " or " : ", ") + word;
    }
    throw SettingError("Invalid " + name + ": '" + value + "' (expected " + words + ")");
}

RequestMembers requestMembersSetting(const std::string& commandLine) {
    using Thinking = RequestMembers::Thinking;
    using Format = RequestMembers::ResponseFormat;
    RequestMembers members;
    members.thinking = chosenSetting<Thinking>("OPENAI_THINKING", commandLine,
                                               {{"disabled", Thinking::Disabled},
                                                {"enabled", Thinking::Enabled},
                                                {"omit", Thinking::Omit}});
    members.responseFormat = chosenSetting<Format>("OPENAI_RESPONSE_FORMAT", commandLine,
                                                   {{"json_object", Format::JsonObject},
                                                    {"json_schema", Format::JsonSchema},
                                                    {"omit", Format::Omit}});
    const std::string maxTokens = getConfigValue("OPENAI_MAX_TOKENS", commandLine, "");
    // parseBoundedInteger refuses empty text, so an unset maximum skips it and leaves the member
    // as RequestMembers initialises it.
    if (!maxTokens.empty()) {
        members.maxTokens = parseBoundedInteger("OPENAI_MAX_TOKENS", maxTokens, 1, 1000000);
    }
    return members;
}

}  // namespace

Settings Settings::resolve(const std::string& commandLine) {
    Settings settings;
    settings.dataPath = getConfigValue("DATA_PATH", commandLine, ".");
    settings.uploadUrl = getConfigValue("DATA_UPLOAD_URL", commandLine, "");
    settings.authToken = getConfigValue("DATA_AUTH_TOKEN", commandLine, "");
    settings.cachePath = getConfigValue("DATA_CACHE_PATH", commandLine, kDefaultCachePath);
    settings.apiKey = getConfigValue("OPENAI_API_KEY", commandLine, "");
    settings.apiUrl = getConfigValue("OPENAI_API_URL", commandLine, kDefaultApiUrl);
    // Checked after the lookup, so the default URL passes through the same test as one the user
    // gave.
    if (const std::optional<std::string> problem = baseUrlProblem(settings.apiUrl)) {
        throw SettingError("Invalid OPENAI_API_URL '" + settings.apiUrl + "': " + *problem);
    }
    settings.model = getConfigValue("OPENAI_MODEL", commandLine, kDefaultModel);

    settings.jobs = boundedSetting("REVIEW_JOBS", commandLine, 1, 1, 64);
    settings.modelTimeoutSeconds = boundedSetting("OPENAI_TIMEOUT", commandLine, 30, 1, 3600);
    settings.modelRetries = boundedSetting("OPENAI_RETRIES", commandLine, 0, 0, 10);
    settings.requestMembers = requestMembersSetting(commandLine);
    // Flags are integers from 0 to 1, so "true" or "2" ends in an error instead of quietly reading
    // as off. The settings compared with 1 below work the same way.
    settings.repairAnswers = boundedSetting("OPENAI_REPAIR", commandLine, 0, 0, 1) == 1;

    settings.useGitIgnore = boundedSetting("REVIEW_GITIGNORE", commandLine, 1, 0, 1) == 1;
    settings.statIndex = boundedSetting("REVIEW_STAT_INDEX", commandLine, 1, 0, 1) == 1;
    settings.excludePatterns = getConfigValue("REVIEW_EXCLUDE", commandLine, "");
    settings.maxFileBytes = boundedSetting("REVIEW_MAX_BYTES", commandLine, 50000, 1, 10000000);
    settings.splitLargeFiles = splitSetting(commandLine);
    settings.splitMaxBytes =
        boundedSetting("REVIEW_SPLIT_MAX_BYTES", commandLine, 10000000, 1, 100000000);
    settings.numberLines = boundedSetting("REVIEW_LINE_NUMBERS", commandLine, 0, 0, 1) == 1;
    settings.sarifPath = getConfigValue("REVIEW_SARIF", commandLine, "");
    settings.markdownPath = getConfigValue("REVIEW_MARKDOWN", commandLine, "");
    settings.htmlPath = getConfigValue("REVIEW_HTML", commandLine, "");
    settings.codeQualityPath = getConfigValue("REVIEW_CODE_QUALITY", commandLine, "");
    // Empty, the default, gives no gate, and an empty REVIEW_SHARD on the next line likewise gives
    // no shard.
    settings.failOn = parseFailOn(getConfigValue("REVIEW_FAIL_ON", commandLine, ""));
    settings.shard = parseShard(getConfigValue("REVIEW_SHARD", commandLine, ""));
    settings.pullRequestMaxComments =
        boundedSetting("REVIEW_PR_MAX_COMMENTS", commandLine, 20, 0, 200);
    // Read ahead of REVIEW_PR because each branch below that accepts a value passes it on, even
    // when it is empty.
    const std::string pullRequestNumber = getConfigValue("REVIEW_PR_NUMBER", commandLine, "");
    const std::string pullRequest = getConfigValue("REVIEW_PR", commandLine, "");
    if (pullRequest == "github") {
        // The leading "::" is needed: inside a member of Settings the plain name would find the
        // field of the same name and not the function. The GitLab branch does the same.
        settings.gitHubPullRequest = ::gitHubPullRequest(pullRequestNumber);
    } else if (pullRequest == "gitlab") {
        settings.gitLabMergeRequest = ::gitLabMergeRequest(pullRequestNumber);
    } else if (!pullRequest.empty()) {
        // The words are compared exactly, so "GitHub" is refused as well.
        throw SettingError("Invalid REVIEW_PR: '" + pullRequest + "' (expected github or gitlab)");
    } else if (!pullRequestNumber.empty()) {
        pullRequestNumberOf(pullRequestNumber);  // unused, but refused as with REVIEW_PR set
    }
    settings.reviewBase = getConfigValue("REVIEW_BASE", commandLine, "");
    // A base the user set wins; the pull request's base commit only fills an empty one. The
    // branches above set at most one of the two requests, so the order of these fallbacks does not
    // matter.
    if (settings.reviewBase.empty() && settings.gitHubPullRequest) {
        settings.reviewBase = settings.gitHubPullRequest->baseCommit;
    }
    if (settings.reviewBase.empty() && settings.gitLabMergeRequest) {
        settings.reviewBase = settings.gitLabMergeRequest->baseCommit;
    }
    // Has to follow the fallbacks above. With REVIEW_PR set, no REVIEW_BASE and a base commit
    // found, an empty filter becomes `added`; parsed before them it would become `nofilter`, and
    // an explicit "added" would be refused for lack of a base.
    settings.reviewFilter =
        parseFilterMode(getConfigValue("REVIEW_FILTER", commandLine, ""), settings.reviewBase);
    settings.dryRun = boundedSetting("REVIEW_DRY_RUN", commandLine, 0, 0, 1) == 1;
    // Empty leaves this and the token limit unset, which is different from a limit of 0, a value
    // both refuse.
    settings.maxRequests = optionalLimit("REVIEW_MAX_REQUESTS", commandLine, 10000000);
    settings.maxTokens = optionalLimit("REVIEW_MAX_TOKENS", commandLine, 1000000000000);
    return settings;
}
