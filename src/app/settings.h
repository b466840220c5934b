#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/request_members.h"
#include "forge/github_pull_request.h"
#include "forge/gitlab_merge_request.h"
#include "report/severity.h"
#include "scan/change_set.h"
#include "scan/shard.h"

inline constexpr const char* kDefaultApiUrl = "https://api.deepseek.com/v1/";
inline constexpr const char* kDefaultModel = "deepseek-chat";
inline constexpr const char* kDefaultCachePath = "analysis_cache.db";

// The settings of a run, resolved once at start-up and never changed.
struct Settings {
    std::string dataPath;   // DATA_PATH: folder to review
    std::string uploadUrl;  // DATA_UPLOAD_URL: empty means "write the report file"
    std::string authToken;  // DATA_AUTH_TOKEN: bearer token of the upload, if any
    std::string cachePath;  // DATA_CACHE_PATH: SQLite file of the result cache
    std::string apiKey;     // OPENAI_API_KEY
    std::string apiUrl;     // OPENAI_API_URL: base URL ending in "/"
    std::string model;      // OPENAI_MODEL

    // The defaults are those of the table of settings (setting_table.h), which resolve() applies.
    int jobs = 0;                 // REVIEW_JOBS: model requests in flight at once
    int modelTimeoutSeconds = 0;  // OPENAI_TIMEOUT: limit of one whole model exchange
    int modelRetries = 0;         // OPENAI_RETRIES: further tries of a failed model request
    // OPENAI_THINKING, OPENAI_RESPONSE_FORMAT and OPENAI_MAX_TOKENS: what a request carries.
    RequestMembers requestMembers;
    bool repairAnswers = false;  // OPENAI_REPAIR: a second turn for an answer without a review

    // What the walk sends to the model.
    bool useGitIgnore = false;    // REVIEW_GITIGNORE: 1 skips what git ignores, 0 does not
    bool statIndex = false;       // REVIEW_STAT_INDEX: 1 trusts unchanged stats, 0 reads every file
    std::string excludePatterns;  // REVIEW_EXCLUDE: comma-separated .gitignore patterns
    int maxFileBytes = 0;         // REVIEW_MAX_BYTES: largest file sent, 1 to 10 000 000
    // REVIEW_LARGE_FILES: "split" reviews a file over REVIEW_MAX_BYTES in parts; "skip" does not.
    bool splitLargeFiles = false;
    int splitMaxBytes = 0;     // REVIEW_SPLIT_MAX_BYTES: largest file reviewed in parts
    bool numberLines = false;  // REVIEW_LINE_NUMBERS: whole files sent with numbered lines
    // Further outputs of a run and its severity gate; empty means none.
    std::string sarifPath;           // REVIEW_SARIF: SARIF log to write
    std::string markdownPath;        // REVIEW_MARKDOWN: Markdown summary to write
    std::string htmlPath;            // REVIEW_HTML: HTML page to write
    std::string codeQualityPath;     // REVIEW_CODE_QUALITY: Code Quality report to write
    std::optional<Severity> failOn;  // REVIEW_FAIL_ON: exit with 2 at this severity or worse
    // REVIEW_SHARD: review only the files of this shard; nothing means every file.
    std::optional<Shard> shard;
    // REVIEW_BASE: review only what changed since the merge base of this revision and HEAD;
    // empty reviews every file.
    std::string reviewBase;
    // REVIEW_FILTER: which issues count in the SARIF log, the Markdown summary and the gate.
    FilterMode reviewFilter = FilterMode::NoFilter;
    // REVIEW_DRY_RUN: walk, read, look up the cache and cut parts, then say what would be sent,
    // sending, storing and writing nothing.
    bool dryRun = false;
    // REVIEW_MAX_REQUESTS, REVIEW_MAX_TOKENS: the most one run may spend; nothing means no limit.
    std::optional<std::uint64_t> maxRequests;
    std::optional<std::uint64_t> maxTokens;
    // REVIEW_PR=github: the pull request of this CI run, which the review is posted on; nothing
    // means no review is posted. Its base commit is REVIEW_BASE's default.
    std::optional<GitHubPullRequest> gitHubPullRequest;
    // REVIEW_PR=gitlab: the merge request of this pipeline, the same way.
    std::optional<GitLabMergeRequest> gitLabMergeRequest;
    int pullRequestMaxComments = 0;  // REVIEW_PR_MAX_COMMENTS: new inline comments of one run

    // Looks every setting of the table up in the environment and the joined command line, in
    // the table's order, then settles what one setting gives another (REVIEW_PR's base commit
    // is REVIEW_BASE's default, which decides REVIEW_FILTER's). Throws SettingError for a value
    // that cannot be used.
    // Defined beside the table (setting_table.cpp).
    static Settings resolve(const std::string& commandLine);
};
