#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_stats.h"
#include "review/file_in_parts.h"
#include "review/file_outcome.h"
#include "review/oversize_files.h"
#include "review/review_events.h"
#include "review/review_fetch.h"
#include "review/run_stats.h"

using json = nlohmann::json;

class AiClient;
class DryRunPlan;
class StatIndex;

// Where a file to review came from, which decides how it is opened.
enum class SourceOrigin {
    Caller,      // any path, links followed
    WalkedFile,  // a regular file in the walk: a link put there since is not followed
    WalkedLink,  // a link in the walk: what it leads to must lie inside the folder
};

// The defaults of REVIEW_MAX_BYTES and REVIEW_SPLIT_MAX_BYTES.
inline constexpr std::size_t kDefaultMaxFileBytes = 50000;
inline constexpr std::size_t kDefaultSplitMaxBytes = 10000000;

// What is sent of a file: the size limit, the parts of a larger file, numbered lines.
struct SizeRules {
    std::size_t maxFileBytes = kDefaultMaxFileBytes;  // largest content sent in one request
    bool splitLargeFiles = false;  // a larger file of at most splitMaxBytes goes in parts
    std::size_t splitMaxBytes = kDefaultSplitMaxBytes;
    bool numberLines = false;  // whole files sent with numbered lines too
    // REVIEW_STAT_INDEX: what a read records, and what stats prove unchanged; nullptr for none.
    StatIndex* statIndex = nullptr;
    // REVIEW_DRY_RUN: the plan the files in parts are noted in; nullptr for a real run.
    DryRunPlan* plan = nullptr;

    // How much of a file is read: one byte over what may be sent, so a huge file is never held.
    std::size_t readLimit() const;
};

// What reviewing one file came to.
struct FileResult {
    enum class Kind {
        Done,     // `result` and `outcome` are final
        InParts,  // `parts` is to be reviewed part by part (reviewPart), then finished
        Outside,  // the file turned out to lie outside the folder at the open: no entry
    };
    Kind kind = Kind::Done;
    json result;  // a review or an {"error": message} object
    FileOutcome outcome = FileOutcome::Reviewed;
    // Instead of `result`, when the caller asked to keep cached reviews as text: the review in
    // dump form with its "md5" (ReviewedFile::dumpedResult).
    std::string dumpedResult;
    // The bytes read for the review; valid until this thread reviews its next file. Empty when
    // none were sent.
    std::string_view content;
    std::shared_ptr<FileInParts> parts;
};

// The error text of a result without a review; empty for a review.
std::string_view errorTextOf(const json& result);

// One file's review: opens it as its origin asks, reads at most SizeRules::readLimit() bytes,
// applies the size rules, and fetches the review of a file that fits; a file over the limit
// that may go in parts is cut and handed back. Counts each final outcome in `stats` and says
// what happens to `events` (but fileFinished(), which the caller says once the entry is made). Safe
// to use from every worker at once, each with its own client.
class FileReview {
  public:
    // Borrows everything; it must outlive the review.
    FileReview(ReviewFetch& fetch, SizeRules rules, RunStats& stats, OversizeFiles& oversize,
               ReviewEvents& events);

    // `root`: the walked folder's canonical path (unused for SourceOrigin::Caller); `pathBelow`:
    // the path below it, under which the stat index records what was read ("" records nothing).
    // With `keepDumped`, a cached review in dump form comes back as its text (dumpedResult).
    FileResult review(const std::string& path, AiClient& client, SourceOrigin origin,
                      const std::filesystem::path& root, std::string_view pathBelow = {},
                      bool keepDumped = false);
    // The cached review of a walked file whose stats (read through `statRoot`, the walked
    // folder's handle) equal its record in the stat index, found without opening the file;
    // nothing when the stats, the record or the cache cannot say.
    std::optional<FileResult> reviewByStats(const std::string& path, std::string_view pathBelow,
                                            bool isLink, int statRoot, bool keepDumped = false);
    // Reviews part `index` of `file`.
    void reviewPart(FileInParts& file, std::size_t index, AiClient& client);
    // The result of a file whose parts all have their review, counted like a whole file's.
    json finishParts(FileInParts& file);

    const SizeRules& sizeRules() const { return rules; }

  private:
    FileResult reviewWhole(const std::string& path, std::string_view content, AiClient& client,
                           bool keepDumped);
    // A file to review in parts, cut; recorded in the stat index under `recordedStats` (nullptr:
    // not recorded) and noted in a dry run's plan.
    FileResult startParts(const std::string& path, std::string_view content,
                          const FileStats* recordedStats, std::string_view pathBelow);
    // The same for a file reviewed in parts, from the parts its record names.
    std::optional<FileResult> partsByStats(const std::string& path, std::string_view recordedParts,
                                           std::string_view digest, std::size_t size,
                                           Language language);
    // Looks a stored review up; nothing when there is none or it does not parse.
    std::optional<json> storedReview(const std::string& key, std::string_view digest);
    // The same as a file's result: kept as text in dump form when asked and it is such text.
    std::optional<FileResult> storedResult(const std::string& key, std::string_view digest,
                                           bool keepDumped);
    void count(FileOutcome outcome);

    ReviewFetch& fetch;
    SizeRules rules;
    RunStats& stats;
    OversizeFiles& oversize;
    ReviewEvents& events;
    // The system prompts and their digests, by Language: they never change during a run. Of a
    // whole file, of an excerpt, and of a whole file with numbered lines.
    std::vector<std::string> systemPrompts;
    std::vector<std::string> promptDigests;
    std::vector<std::string> excerptPrompts;
    std::vector<std::string> excerptDigests;
    std::vector<std::string> numberedPrompts;
    std::vector<std::string> numberedDigests;
};
