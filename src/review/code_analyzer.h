#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/retry_policy.h"
#include "review/file_outcome.h"
#include "review/oversize_files.h"
#include "review/report_sink.h"
#include "review/request_breaker.h"
#include "review/run_stats.h"
#include "scan/change_set.h"
#include "scan/exclude_patterns.h"
#include "scan/language.h"
#include "scan/shard.h"

using json = nlohmann::json;

class AiClient;
class CacheStore;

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

    // What is sent: the size limit and the walk's skip rules.
    std::size_t maxFileBytes = 50000;  // REVIEW_MAX_BYTES: largest content sent to the model
    // REVIEW_LARGE_FILES=split: a larger file of at most splitMaxBytes is reviewed in parts of
    // at most maxFileBytes, each one request of its own with numbered lines.
    bool splitLargeFiles = false;
    std::size_t splitMaxBytes = 10000000;  // REVIEW_SPLIT_MAX_BYTES
    bool numberLines = false;     // REVIEW_LINE_NUMBERS: whole files sent with numbered lines too
    bool useGitIgnore = true;     // REVIEW_GITIGNORE: skip what git ignores in a work tree
    std::string excludePatterns;  // REVIEW_EXCLUDE: comma-separated .gitignore patterns
    std::optional<Shard> shard;   // REVIEW_SHARD: only the files of this shard
    // REVIEW_BASE: only the files this change touched; nullptr means every file.
    std::shared_ptr<const ChangeSet> changes;
};

// Thrown by analyzeFolder when the stop flag ended the run before every file had its result.
struct AnalysisInterrupted {};

// Turns a folder into a report: walks it, picks the supported sources, and gives each one a
// result, from the cache when its content and prompt are unchanged, otherwise from the model.
class CodeAnalyzer {
  public:
    // Deepest nesting of objects and arrays accepted in a model's review. The JSON library
    // writes values out recursively, so a much deeper reply would overflow the stack when the
    // review is stored or the report is written; such a reply is an "API Error: " instead.
    static constexpr int kMaxReviewDepth = 1000;

    // Borrows both components; they must outlive the analyzer.
    CodeAnalyzer(AiClient& aiClient, CacheStore& analysisCache, const std::string& model,
                 AnalyzerOptions options = {});
    ~CodeAnalyzer();

    // The report: one {"file", "language", "result"} entry per analysed file, in walk order,
    // whatever the number of workers. What git ignores (when useGitIgnore), what
    // excludePatterns match and what lies outside the shard is passed over; the first two are
    // said in one line on standard error at the end of the walk when there was any. Throws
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
    // A review that one worker is fetching and others with the same key wait for: its stored
    // text once done, or nothing when the request failed.
    struct PendingReview {
        bool done = false;
        std::optional<std::string> text;
        int waiters = 0;
    };

    // Where a file to analyse came from, which decides how it is opened.
    enum class SourceOrigin {
        Caller,      // analyzeFile: any path, links followed
        WalkedFile,  // a regular file in the walk: a link put there since is not followed
        WalkedLink,  // a link in the walk: what it leads to must lie inside the folder
    };

    // The file's result, or nothing when it turned out to lie outside the folder at the open
    // (reported on standard error like a link the walk sees pointing outside).
    // `reviewed`, when given, is pointed at the bytes read for the review (valid until this
    // thread reads the next file); it is left alone when none were sent.
    // A file over the limit reviewed in parts gives a null result and `split`, whose parts the
    // caller reviews with reviewPart() and whose result finishSplit() makes.
    struct SplitFile;
    struct FileResult {
        json result;
        FileOutcome outcome = FileOutcome::Reviewed;
    };
    std::optional<FileResult> analyzeWith(const std::string& path, AiClient& client,
                                          SourceOrigin origin, std::string_view* reviewed = nullptr,
                                          std::shared_ptr<SplitFile>* split = nullptr);
    // Reviews part `index` of `file`; true for the call that completed the file's last part.
    bool reviewPart(SplitFile& file, std::size_t index, AiClient& client);
    json finishSplit(SplitFile& file);
    // Reviews every part of `file` on this thread, in order, and gives the file's result.
    json reviewPartsHere(SplitFile& file, AiClient& client);

    // The review under `key`: from the cache, from another file that is fetching it right now,
    // or from the model (`beforeRequest` runs just before the request is sent). The user
    // message is made only for a request: a cached review needs no copy of the file.
    json fetchReview(AiClient& client, const std::string& key, const std::string& systemPrompt,
                     const std::function<std::string()>& userContent,
                     const std::string& contentDigest, const std::string& path, FileOutcome& source,
                     const std::function<void()>& beforeRequest = {});
    json requestReview(AiClient& client, const json& messages, const std::string& contentDigest,
                       const std::string& key, FileOutcome& outcome);
    AiClient& clientOf(std::size_t worker);
    void countOutcome(FileOutcome outcome);
    bool stopRequested() const { return options.stop != nullptr && options.stop->load(); }

    AiClient& aiClient;
    CacheStore& analysisCache;
    std::string model;
    AnalyzerOptions options;
    RetryPolicy retryPolicy;
    RequestGate requestGate;
    RequestBreaker breaker;  // ends the requests of a run the endpoint keeps refusing
    RunStats ownStats;       // counted when the caller passed none
    RunStats& stats;

    std::filesystem::path canonicalRoot;                   // of the folder being walked
    std::vector<std::unique_ptr<AiClient>> workerClients;  // index 0 stays empty: `aiClient`

    std::mutex pendingMutex;
    std::condition_variable pendingDone;
    std::unordered_map<std::string, std::shared_ptr<PendingReview>> pending;

    // The system prompts and their digests, by Language: they never change during a run.
    std::vector<std::string> systemPrompts;
    std::vector<std::string> promptDigests;
    // The same with the paragraph of numbered lines: of an excerpt, and of a whole file.
    std::vector<std::string> excerptPrompts;
    std::vector<std::string> excerptDigests;
    std::vector<std::string> numberedPrompts;
    std::vector<std::string> numberedDigests;
    ExcludePatterns excludes;
    OversizeFiles oversize;  // for the line after the scan
};
