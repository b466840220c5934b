#include "app/settings.h"

#include "ai/base_url.h"
#include "app/config.h"

namespace {

int boundedSetting(const std::string& name, const std::string& commandLine, long defaultValue,
                   long min, long max) {
    const std::string value = getConfigValue(name, commandLine, std::to_string(defaultValue));
    return static_cast<int>(parseBoundedInteger(name, value, min, max));
}

bool splitSetting(const std::string& commandLine) {
    const std::string value = getConfigValue("REVIEW_LARGE_FILES", commandLine, "skip");
    if (value != "skip" && value != "split") {
        throw SettingError("Invalid REVIEW_LARGE_FILES: '" + value + "' (expected skip or split)");
    }
    return value == "split";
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
    if (const std::optional<std::string> problem = baseUrlProblem(settings.apiUrl)) {
        throw SettingError("Invalid OPENAI_API_URL '" + settings.apiUrl + "': " + *problem);
    }
    settings.model = getConfigValue("OPENAI_MODEL", commandLine, kDefaultModel);

    settings.jobs = boundedSetting("REVIEW_JOBS", commandLine, 1, 1, 64);
    settings.modelTimeoutSeconds = boundedSetting("OPENAI_TIMEOUT", commandLine, 30, 1, 3600);
    settings.modelRetries = boundedSetting("OPENAI_RETRIES", commandLine, 0, 0, 10);

    settings.useGitIgnore = boundedSetting("REVIEW_GITIGNORE", commandLine, 1, 0, 1) == 1;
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
    settings.failOn = parseFailOn(getConfigValue("REVIEW_FAIL_ON", commandLine, ""));
    settings.shard = parseShard(getConfigValue("REVIEW_SHARD", commandLine, ""));
    settings.pullRequestMaxComments =
        boundedSetting("REVIEW_PR_MAX_COMMENTS", commandLine, 20, 0, 200);
    const std::string pullRequestNumber = getConfigValue("REVIEW_PR_NUMBER", commandLine, "");
    const std::string pullRequest = getConfigValue("REVIEW_PR", commandLine, "");
    if (pullRequest == "github") {
        settings.gitHubPullRequest = ::gitHubPullRequest(pullRequestNumber);
    } else if (pullRequest == "gitlab") {
        settings.gitLabMergeRequest = ::gitLabMergeRequest(pullRequestNumber);
    } else if (!pullRequest.empty()) {
        throw SettingError("Invalid REVIEW_PR: '" + pullRequest + "' (expected github or gitlab)");
    }
    settings.reviewBase = getConfigValue("REVIEW_BASE", commandLine, "");
    if (settings.reviewBase.empty() && settings.gitHubPullRequest) {
        settings.reviewBase = settings.gitHubPullRequest->baseCommit;
    }
    if (settings.reviewBase.empty() && settings.gitLabMergeRequest) {
        settings.reviewBase = settings.gitLabMergeRequest->baseCommit;
    }
    settings.reviewFilter =
        parseFilterMode(getConfigValue("REVIEW_FILTER", commandLine, ""), settings.reviewBase);
    return settings;
}
