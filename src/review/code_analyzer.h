#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "review/file_review.h"
#include "review/oversize_files.h"
#include "review/report_sink.h"
#include "review/request_pacing.h"
#include "review/review_events.h"
#include "review/review_fetch.h"
#include "review/run_stats.h"
#include "scan/change_set.h"
#include "scan/exclude_patterns.h"
#include "scan/language.h"
#include "scan/shard.h"

using json = nlohmann::json;

class AiClient;
class CacheStore;
class DryRunPlan;
class RequestBudget;
class StatIndex;

// How a run's files are reviewed beyond the defaults: one file at a time, each request tried
// once, no interruption.
struct AnalyzerOptions {
    int jobs = 1;     // files reviewed at once; each worker beyond the first gets its own client
    int retries = 0;  // further tries of a failed model request
    // Builds the model client of a further worker. Needed when `jobs` is above 1.
    std::function<std::unique_ptr<AiClient>()> makeClient;
    // When it becomes true, no new file is taken up and requests in flight are abandoned.
    const std::atomic<bool>* stop = nullptr;
    // Counted as the run goes; nullptr when nobody is interested.
    RunStats* stats = nullptr;
    // Told what happens as the run goes (see ReviewEvents); nullptr when nobody is interested.
    ReviewEvents* events = nullptr;
    // REVIEW_MAX_REQUESTS, REVIEW_MAX_TOKENS: no request starts once it is spent; nullptr: none.
    RequestBudget* budget = nullptr;
    // REVIEW_DRY_RUN: every request the run would make is recorded here instead of being sent,
    // and nothing is stored; nullptr for a real run.
    DryRunPlan* plan = nullptr;

    // What is sent: the size limit and the walk's skip rules.
    std::size_t maxFileBytes = kDefaultMaxFileBytes;  // REVIEW_MAX_BYTES: largest content sent
    // REVIEW_LARGE_FILES=split: a larger file of at most splitMaxBytes is reviewed in parts of
    // at most maxFileBytes, each one request of its own with numbered lines.
    bool splitLargeFiles = false;
    std::size_t splitMaxBytes = kDefaultSplitMaxBytes;  // REVIEW_SPLIT_MAX_BYTES
    bool numberLines = false;  // REVIEW_LINE_NUMBERS: whole files sent with numbered lines too
    // OPENAI_REPAIR: an answer that holds no review gets a second turn asking for the object.
    bool repair = false;
    bool useGitIgnore = true;     // REVIEW_GITIGNORE: skip what git ignores in a work tree
    std::string excludePatterns;  // REVIEW_EXCLUDE: comma-separated .gitignore patterns
    std::optional<Shard> shard;   // REVIEW_SHARD: only the files of this shard
    // REVIEW_BASE: only the files this change touched; nullptr means every file.
    std::shared_ptr<const ChangeSet> changes;
    // REVIEW_STAT_INDEX: the stats of the files last read (nullptr: every file is read and
    // hashed). A file whose stats prove it unchanged is looked up in the cache by its recorded
    // digest without being opened; what the run reads is recorded, and saved at the end of
    // reviewFolder. Must outlive the analyzer.
    StatIndex* statIndex = nullptr;
};

// Thrown by analyzeFolder when the stop flag ended the run before every file had its result.
struct AnalysisInterrupted {};

// Turns a folder into a report: walks it, picks the supported sources, and gives each one a
// result, from the cache when its content and prompt are unchanged, otherwise from the model.
// The work is done by ReviewPass (the walk, the workers, the order), FileReview (one file),
// ReviewFetch (one key's review) and EndpointPacing (when requests go); this is their front.
class CodeAnalyzer {
  public:
    // Deepest nesting of objects and arrays accepted in a model's review (see ReviewFetch).
    static constexpr int kMaxReviewDepth = ReviewFetch::kMaxReviewDepth;

    // Borrows both components; they must outlive the analyzer.
    CodeAnalyzer(AiClient& aiClient, CacheStore& analysisCache, const std::string& model,
                 AnalyzerOptions options = {});
    ~CodeAnalyzer();

    // The report: one {"file", "language", "result"} entry per analysed file, in walk order,
    // whatever the number of workers. What git ignores (when useGitIgnore), what
    // excludePatterns match and what lies outside the shard is passed over; the first two are
    // said in one scanNote() at the end of the walk when there was any. Throws
    // std::runtime_error("Invalid folder path: " + folder) when `folder` is not a directory,
    // std::filesystem::filesystem_error when the walk fails, and AnalysisInterrupted when the
    // stop flag ended it.
    json analyzeFolder(const std::string& folder);

    // The same walk and reviews, streamed: each entry goes to every sink (add) in walk order as
    // soon as it and all before it are final, and is not kept. finish() is left to the caller.
    // Prints and throws like analyzeFolder; what a sink throws comes out here too, once the
    // files handed out are done.
    void reviewFolder(const std::string& folder, const std::vector<ReportSink*>& sinks);

    // One file's result: a review (the model's object plus "md5"), a cached review, or an
    // {"error": message} object. Per-file problems never throw. At most maxFileBytes + 1 bytes
    // of the file are read (with splitLargeFiles, the larger of that and splitMaxBytes + 1); a
    // file reviewed in parts has its parts reviewed one after the other here.
    json analyzeFile(const std::string& path);

    bool isSupportedExtension(const std::string& extension) const;
    Language detectLanguage(const std::string& path) const;
    std::string getSystemPrompt(Language language) const;

    // The file's content, or "" when it cannot be opened. Reads at most `maxBytes` bytes.
    std::string readFile(const std::string& path, std::size_t maxBytes = std::string::npos) const;
    // The text from the first "{" to the last "}", or the whole text when either is missing.
    std::string extractJson(const std::string& text) const;

  private:
    AiClient& clientOf(std::size_t worker);

    AiClient& aiClient;
    AnalyzerOptions options;
    RunStats ownStats;  // counted when the caller passed none
    RunStats& stats;
    ReviewEvents silent;  // told when the caller passed no events
    ReviewEvents& events;
    std::vector<std::unique_ptr<AiClient>> workerClients;  // index 0 stays empty: `aiClient`
    ExcludePatterns excludes;
    OversizeFiles oversize;  // for the line after the scan
    EndpointPacing pacing;
    ReviewFetch fetch;
    FileReview files;
};
