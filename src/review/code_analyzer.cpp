#include "review/code_analyzer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "ai/ai_client.h"
#include "ai/review_reply.h"
#include "base/console.h"
#include "base/md5.h"
#include "cache/cache_store.h"
#include "cache/stat_index.h"
#include "review/dry_run_plan.h"
#include "review/part_cutter.h"
#include "review/part_review.h"
#include "review/reorder_window.h"
#include "review/request_budget.h"
#include "review/review_prompts.h"
#include "review/token_estimate.h"
#include "review/worker_pool.h"
#include "scan/folder_walk.h"
#include "scan/source_file.h"

namespace fs = std::filesystem;

namespace {

// How far the walk may run ahead of the workers. A deep queue lets the walk hand out files in
// bursts, so that workers of a cached run seldom sleep and wake; the paths it holds are small.
constexpr std::size_t kQueuedFilesPerWorker = 64;
// How far finished entries may run ahead of the oldest unfinished one, per worker: room for the
// queue and the files in review, so that one slow file does not stall the others at once.
constexpr std::size_t kWindowSlotsPerWorker = 2 * kQueuedFilesPerWorker;

// Whether `text`, read as JSON, opens more than `limit` objects and arrays inside each other
// (brackets within strings do not count).
bool nestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) {
                return true;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

// A stored review as the run reports it: the cached object with its content's digest. Nothing,
// and `damage` says why, for a damaged row: no JSON, no object, or nested deeper than a model's
// review may be (writing it out would overflow the stack). This program stores none of these.
std::optional<json> storedReview(std::string_view text, const std::string& contentDigest,
                                 std::string& damage) {
    constexpr int kLimit = CodeAnalyzer::kMaxReviewDepth;
    // Each level takes an opening and a closing bracket: a shorter text cannot be too deep.
    if (text.size() > 2 * static_cast<std::size_t>(kLimit) && nestsDeeperThan(text, kLimit)) {
        damage = "the stored review nests deeper than " + std::to_string(kLimit) + " levels";
        return std::nullopt;
    }
    try {
        json review = json::parse(text);
        review["md5"] = contentDigest;  // the library's type_error for a value that is no object
        return review;
    } catch (const json::exception& error) {
        damage = error.what();
        return std::nullopt;
    }
}

json errorObject(std::string message) {
    return {{"error", std::move(message)}};
}

// The result of a file the dry run would send; it never reaches a report.
constexpr std::string_view kDryRunNotSent = "not sent: dry run";

// What the stat index keeps of a file reviewed in parts: the limit the parts were cut for, then
// each part's bytes, lines and digest, as "limit;begin,end,first,last,md5;...".
std::string partsRecord(std::size_t limit, const std::vector<ReviewedPart>& parts) {
    std::string text = std::to_string(limit);
    for (const ReviewedPart& part : parts) {
        text += ';';
        for (const std::size_t number :
             {part.part.begin, part.part.end, part.part.firstLine, part.part.lastLine}) {
            text += std::to_string(number);
            text += ',';
        }
        text += part.md5;
    }
    return text;
}

// The parts a record names for a file of `size` bytes cut for `limit`; nothing when it names
// none, was cut for another limit, or does not read as partsRecord() writes.
std::optional<std::vector<ReviewedPart>> partsOfRecord(std::string_view text, std::size_t limit,
                                                       std::size_t size) {
    const auto number = [&text](std::size_t& value, char end) {
        const auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        const std::size_t used = static_cast<std::size_t>(next - text.data());
        if (error != std::errc() || used >= text.size() || text[used] != end) {
            return false;
        }
        text.remove_prefix(used + 1);
        return true;
    };
    std::size_t recordedLimit = 0;
    if (!number(recordedLimit, ';') || recordedLimit != limit) {
        return std::nullopt;
    }
    std::vector<ReviewedPart> parts;
    std::size_t covered = 0;
    while (!text.empty()) {
        ReviewedPart part;
        if (!number(part.part.begin, ',') || !number(part.part.end, ',') ||
            !number(part.part.firstLine, ',') || !number(part.part.lastLine, ',') ||
            text.size() < 32 || part.part.begin != covered || part.part.end <= part.part.begin) {
            return std::nullopt;
        }
        part.md5 = std::string(text.substr(0, 32));
        text.remove_prefix(32);
        if (!text.empty() && !text.starts_with(';')) {
            return std::nullopt;
        }
        if (!text.empty()) {
            text.remove_prefix(1);
        }
        covered = part.part.end;
        parts.push_back(std::move(part));
    }
    if (parts.size() < 2 || covered != size) {
        return std::nullopt;
    }
    return parts;
}

// A walked path below the folder it was walked from, as the stat index records it.
std::string_view pathBelowFolder(const std::string& folder, const std::string& path) {
    std::string_view below(path);
    if (below.starts_with(folder)) {
        below.remove_prefix(folder.size());
    }
    while (below.starts_with('/')) {
        below.remove_prefix(1);
    }
    return below;
}

// A chat request costs a few tokens beyond its messages' texts: the roles and the framing of each
// message, and the start of the reply.
constexpr std::uint64_t kTokensPerRequestFrame = 10;

// Adds a reply's "usage" token counts, when it carries them, to the run's totals and the budget.
void countUsage(const json& reply, RunStats& stats, RequestBudget* budget) {
    if (!reply.is_object()) {
        return;
    }
    const auto usage = reply.find("usage");
    if (usage == reply.end() || !usage->is_object()) {
        return;
    }
    const auto add = [&](const char* name, std::atomic<std::uint64_t>& total) {
        const auto count = usage->find(name);
        if (count != usage->end() && count->is_number_unsigned()) {
            total.fetch_add(count->get<std::uint64_t>());
        }
    };
    add("prompt_tokens", stats.promptTokens);
    add("completion_tokens", stats.completionTokens);
    add("total_tokens", stats.totalTokens);
    stats.sawUsage = true;
    if (budget != nullptr) {
        const auto total = usage->find("total_tokens");
        if (total != usage->end() && total->is_number_unsigned()) {
            budget->addTokens(total->get<std::uint64_t>());
        }
    }
}

}  // namespace

// A file reviewed in parts: its content, its parts and what came back for each so far.
struct CodeAnalyzer::SplitFile {
    std::string path;
    Language language = Unknown;
    std::string content;
    std::string contentDigest;
    std::vector<ReviewedPart> parts;
    std::atomic<std::size_t> left{0};    // parts not yet reviewed
    std::atomic<bool> announced{false};  // "Analyzing: <path> (n parts)" was printed
    std::atomic<bool> anyFromModel{false};
    std::atomic<bool> anyFailed{false};      // a part was sent and failed
    std::atomic<bool> anyOverBudget{false};  // a part was not sent: the budget was spent
    std::atomic<bool> anyPlanned{false};     // the dry run planned a part's request
};

CodeAnalyzer::CodeAnalyzer(AiClient& aiClient, CacheStore& analysisCache, const std::string& model,
                           AnalyzerOptions options)
    : aiClient(aiClient),
      analysisCache(analysisCache),
      model(model),
      options(std::move(options)),
      stats(this->options.stats != nullptr ? *this->options.stats : ownStats),
      excludes(ExcludePatterns::parse(this->options.excludePatterns)) {
    retryPolicy.retries = this->options.retries;
    for (int language = Cpp; language <= Unknown; ++language) {
        systemPrompts.push_back(getSystemPrompt(static_cast<Language>(language)));
        promptDigests.push_back(md5Hex(systemPrompts.back()));
        excerptPrompts.push_back(prompts::systemPromptFor(language, prompts::kExcerptParagraph));
        excerptDigests.push_back(md5Hex(excerptPrompts.back()));
        numberedPrompts.push_back(prompts::systemPromptFor(language, prompts::kWholeFileParagraph));
        numberedDigests.push_back(md5Hex(numberedPrompts.back()));
    }
    if (this->options.stop != nullptr) {
        aiClient.setAbortFlag(this->options.stop);
    }
}

CodeAnalyzer::~CodeAnalyzer() {
    aiClient.setAbortFlag(nullptr);
}

void CodeAnalyzer::reviewFolder(const std::string& folder, const std::vector<ReportSink*>& sinks) {
    const fs::path root(folder);
    const fs::file_status status = fs::status(root);
    if (!fs::exists(status) || !fs::is_directory(status)) {
        throw std::runtime_error("Invalid folder path: " + folder);
    }
    console::writeLine(std::cout, "Scanning folder: " + folder + "...");
    const auto start = std::chrono::steady_clock::now();
    const std::size_t foundBefore = stats.found.load();  // the stats may hold an earlier run

    const std::size_t jobs = static_cast<std::size_t>(std::max(options.jobs, 1));
    // Entries leave the window in walk order, whichever worker completes them.
    // With one worker, a thread of the window's own renders and writes the outputs meanwhile.
    ReorderWindow window(
        sinks, kWindowSlotsPerWorker * jobs,
        jobs > 1 ? ReorderWindow::Writing::ByTheWorkers : ReorderWindow::Writing::OnItsOwnThread);
    std::optional<WorkerPool> pool;
    std::exception_ptr workerFailure;
    std::mutex workerFailureMutex;
    if (jobs > 1) {
        workerClients.resize(jobs);
        pool.emplace(jobs, kQueuedFilesPerWorker * jobs);
    }
    // The first exception of a worker, rethrown once the workers are done.
    const auto keepFailure = [&] {
        const std::lock_guard lock(workerFailureMutex);
        if (!workerFailure) {
            workerFailure = std::current_exception();
        }
    };
    // One work item per part of a file reviewed in parts: side by side with several workers,
    // one after the other with one. The last part to finish completes the slot; one that throws
    // leaves it without an entry, and the exception ends the run once the workers are done.
    const auto reviewParts = [&](ReorderWindow::Slot& slot,
                                 const std::shared_ptr<SplitFile>& file) {
        const auto partTask = [&, file, slotOf = &slot](std::size_t index, std::size_t worker) {
            bool last = false;
            try {
                last = reviewPart(*file, index, clientOf(worker));
                if (last) {
                    slotOf->entry = {{"file", file->path},
                                     {"language", file->language},
                                     {"result", finishSplit(*file)}};
                    slotOf->content = std::move(file->content);
                    stats.done.fetch_add(1);
                }
            } catch (...) {
                keepFailure();
                if (!last) {
                    last = file->left.fetch_sub(1) == 1;
                }
            }
            if (last) {
                window.partDone(*slotOf);
            }
        };
        if (!pool) {
            for (std::size_t index = 0; index < file->parts.size(); ++index) {
                partTask(index, 0);
            }
            return;
        }
        std::vector<WorkerPool::Task> tasks;
        for (std::size_t index = 0; index < file->parts.size(); ++index) {
            tasks.emplace_back([partTask, index](std::size_t worker) { partTask(index, worker); });
        }
        pool->enqueueNext(std::move(tasks));
    };
    // A slot left without an entry is passed over: the run was interrupted (and writes no
    // report), or the file turned out to lie outside the folder when it was opened. Returns
    // false when the file's parts were handed out and complete the slot themselves.
    const auto reviewInto = [&, this](ReorderWindow::Slot& slot, const std::string& path,
                                      SourceOrigin origin, std::size_t worker) {
        if (stopRequested()) {
            return true;
        }
        const std::string_view below = pathBelowFolder(folder, path);
        if (statRoot >= 0) {
            const Language language = detectLanguage(path);
            if (std::optional<json> cached =
                    reviewByStats(path, below, origin == SourceOrigin::WalkedLink, language)) {
                slot.entry = {
                    {"file", path}, {"language", language}, {"result", std::move(*cached)}};
                stats.done.fetch_add(1);
                return true;
            }
        }
        std::string_view content;
        std::shared_ptr<SplitFile> split;
        std::optional<json> result =
            analyzeWith(path, clientOf(worker), origin, &content, &split, below);
        if (!result) {
            stats.found.fetch_sub(1);
            return true;
        }
        if (split) {
            reviewParts(slot, std::move(split));
            return false;
        }
        const Language language = detectLanguage(path);
        slot.entry = {{"file", path}, {"language", language}, {"result", std::move(*result)}};
        slot.content.assign(content);
        stats.done.fetch_add(1);
        return true;
    };

    // Stats prove a file unchanged only to outputs that need nothing of it but its review.
    FileDescriptor rootHandle;
    const bool contentNeeded = std::any_of(
        sinks.begin(), sinks.end(), [](const ReportSink* sink) { return sink->needsContent(); });
    const auto finishWorkers = [&] {
        stats.walkFinished = true;
        if (pool) {
            pool->finish();
        }
        statRoot = -1;
        if (options.statIndex != nullptr) {
            options.statIndex->save();  // what this run read, whatever became of its reviews
        }
    };
    std::optional<FolderWalk> walk;
    try {
        walk.emplace(folder, options.useGitIgnore, excludes, options.shard, options.changes.get());
        canonicalRoot = walk->canonicalRoot();
        if (options.statIndex != nullptr && !contentNeeded) {
            rootHandle = FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            statRoot = rootHandle.get();
        }
        while (!stopRequested()) {
            std::optional<WalkedSource> source = walk->next();
            if (!source) {
                break;
            }
            stats.found.fetch_add(1);
            ReorderWindow::Slot& slot = window.open();
            const SourceOrigin origin =
                source->isLink ? SourceOrigin::WalkedLink : SourceOrigin::WalkedFile;
            if (!pool) {
                // One worker: the entry is reviewed before the walk goes on; an
                // exception ends the run.
                if (reviewInto(slot, source->path, origin, 0)) {
                    window.partDone(slot);
                }
                if (workerFailure) {
                    std::rethrow_exception(workerFailure);  // kept by a part of the file
                }
                continue;
            }
            pool->enqueue([&, path = std::move(source->path), origin](std::size_t worker) {
                bool completed = true;
                try {
                    window.awaitRoom(slot);
                    completed = reviewInto(slot, path, origin, worker);
                } catch (...) {
                    keepFailure();
                }
                if (completed) {
                    window.partDone(slot);
                }
            });
        }
    } catch (...) {
        // The walk failed: the files already handed out finish before the error travels on.
        finishWorkers();
        throw;
    }
    finishWorkers();
    if (workerFailure) {
        std::rethrow_exception(workerFailure);
    }
    window.rethrowFailure();
    if (stopRequested()) {
        throw AnalysisInterrupted{};
    }
    const bool foundSources = stats.found.load() > foundBefore;
    for (const std::string& line : walk->endOfScanLines(folder, foundSources)) {
        console::writeLine(std::cerr, line);
    }
    if (const std::string line = oversize.summaryLine(
            options.maxFileBytes, options.splitLargeFiles
                                      ? std::optional<std::size_t>(options.splitMaxBytes)
                                      : std::nullopt);
        !line.empty()) {
        console::writeLine(std::cerr, line);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    console::writeLine(std::cout, "Analyzing took: " + std::to_string(elapsed.count()) + " ms");
}

json CodeAnalyzer::analyzeFolder(const std::string& folder) {
    // Keeps every entry: for callers that want the report as one value.
    class Collector final : public ReportSink {
      public:
        void add(const ReviewedFile& file) override { report.push_back(file.entry); }
        void finish(const RunSummary&) override {}
        json report = json::array();
    } collector;
    reviewFolder(folder, {&collector});
    return std::move(collector.report);
}

json CodeAnalyzer::analyzeFile(const std::string& path) {
    return *analyzeWith(path, aiClient, SourceOrigin::Caller);
}

AiClient& CodeAnalyzer::clientOf(std::size_t worker) {
    if (worker == 0 || !options.makeClient) {
        return aiClient;
    }
    // Each slot is only ever touched by its own worker.
    std::unique_ptr<AiClient>& client = workerClients.at(worker);
    if (!client) {
        client = options.makeClient();
        if (options.stop != nullptr) {
            client->setAbortFlag(options.stop);
        }
    }
    return *client;
}

std::optional<json> CodeAnalyzer::reviewByStats(const std::string& path, std::string_view pathBelow,
                                                bool isLink, Language language) {
    // `pathBelow` ends where `path` does, so it is terminated as fstatat needs.
    const char* below = path.c_str() + (path.size() - pathBelow.size());
    struct stat info {};
    if (pathBelow.empty() ||
        ::fstatat(statRoot, below, &info, isLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_size <= 0) {
        return std::nullopt;  // read as ever: what happens to it has its own words
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    const bool inParts =
        options.splitLargeFiles && size > options.maxFileBytes && size <= options.splitMaxBytes;
    if (size > options.maxFileBytes && !inParts) {
        return std::nullopt;
    }
    const std::optional<StatIndex::Content> recorded =
        options.statIndex->trustedContent(pathBelow, fileStatsOf(info));
    if (!recorded) {
        return std::nullopt;
    }
    const std::optional<std::string_view> digest = recorded->md5;
    if (inParts) {
        return partsByStats(path, *recorded, size, language);
    }
    const bool numbered = options.numberLines;
    std::string key;
    key.reserve(digest->size() + 1 + promptDigests[language].size() + 4);
    key.append(*digest).append("_");
    key.append(numbered ? numberedDigests[language] : promptDigests[language]).append("_efs");
    const std::optional<std::string> stored = analysisCache.lookup(key);
    if (!stored) {
        return std::nullopt;  // the review is fetched as for a file read anew
    }
    std::string damage;
    std::optional<json> review = storedReview(*stored, std::string(*digest), damage);
    if (!review) {
        return std::nullopt;  // the reading path says so and replaces the row
    }
    console::writeLine(std::cout, "Analyzing: " + path);
    console::writeLine(std::cout, "  [CACHED] " + path + " (Skipping API call)");
    stats.fromCache.fetch_add(1);
    return review;
}

std::optional<json> CodeAnalyzer::partsByStats(const std::string& path,
                                               const StatIndex::Content& recorded, std::size_t size,
                                               Language language) {
    std::optional<std::vector<ReviewedPart>> parts =
        partsOfRecord(recorded.parts, options.maxFileBytes, size);
    if (!parts) {
        return std::nullopt;
    }
    // Every part's review must be in the cache, or the file is read and cut as ever.
    for (ReviewedPart& part : *parts) {
        const std::optional<std::string> stored =
            analysisCache.lookup(part.md5 + "_" + excerptDigests[language] + "_efs");
        if (!stored) {
            return std::nullopt;
        }
        std::string damage;
        std::optional<json> review = storedReview(*stored, part.md5, damage);
        if (!review) {
            return std::nullopt;  // the reading path says so and replaces the row
        }
        part.review = std::move(*review);
    }
    json result = assemblePartReviews(*parts, std::string(recorded.md5));
    console::writeLine(std::cout,
                       "Analyzing: " + path + "\n  [CACHED] " + path + " (Skipping API call)");
    stats.fromCache.fetch_add(1);
    return result;
}

std::optional<json> CodeAnalyzer::analyzeWith(const std::string& path, AiClient& client,
                                              SourceOrigin origin, std::string_view* reviewed,
                                              std::shared_ptr<SplitFile>* split,
                                              std::string_view pathBelow) {
    const bool splitting = options.splitLargeFiles;
    // A dry run announces only the files it does not send, once that is known.
    const bool dryRun = options.plan != nullptr;
    const auto announce = [&path] { console::writeLine(std::cout, "Analyzing: " + path); };
    // A file that may be reviewed in parts is announced once it is known to fit in one.
    if (!splitting && !dryRun) {
        console::writeLine(std::cout, "Analyzing: " + path);
    }
    // What is opened is checked, not the path the walk saw: the tree may have changed since.
    const OpenedSource source =
        origin == SourceOrigin::Caller
            ? openAnyFile(path)
            : openSourceForReview(path, origin == SourceOrigin::WalkedLink, canonicalRoot);
    if (source.outcome == OpenOutcome::OutsideFolder) {
        console::writeLine(std::cerr, std::string(kOutsideFolderNotice) + path);
        return std::nullopt;
    }
    // One byte over the limit is enough to refuse a file, so a huge file is never held whole.
    // Each thread reads into one buffer of its own, kept from file to file.
    const std::size_t readLimit =
        splitting ? std::max(options.maxFileBytes, options.splitMaxBytes) : options.maxFileBytes;
    thread_local std::string buffer;
    const std::size_t length =
        source.outcome == OpenOutcome::Opened
            ? readBoundedInto(source.file.get(), readLimit + 1, source.size, buffer)
            : 0;
    const std::string_view content(buffer.data(), length);
    const bool inParts = splitting && content.size() > options.maxFileBytes &&
                         content.size() <= options.splitMaxBytes;
    if (splitting && !inParts && !dryRun) {
        announce();
    }
    if (dryRun && (content.empty() || (content.size() > options.maxFileBytes && !inParts))) {
        announce();
    }
    if (content.empty()) {
        stats.notSent.fetch_add(1);
        if (dryRun && source.outcome == OpenOutcome::Opened && source.size == 0) {
            options.plan->noteEmpty(path);  // the entry's words are the same for both
        }
        return errorObject("Could not read file or file is empty: " + path);
    }
    if (content.size() > options.maxFileBytes && !inParts) {
        stats.notSent.fetch_add(1);
        oversize.add(path, std::max<std::uintmax_t>(source.size, content.size()));
        return errorObject("File too large for analysis: " + path);
    }

    if (reviewed != nullptr) {
        *reviewed = content;
    }
    const Language language = detectLanguage(path);
    if (inParts) {
        auto file = std::make_shared<SplitFile>();
        file->path = path;
        file->language = language;
        file->content.assign(content);
        file->contentDigest = md5Hex(content);
        for (const TextPart& part : cutIntoParts(file->content, options.maxFileBytes)) {
            file->parts.push_back({part, {}, nullptr});
        }
        file->left = file->parts.size();
        if (options.statIndex != nullptr && origin != SourceOrigin::Caller && !pathBelow.empty() &&
            content.size() == source.size) {
            for (ReviewedPart& part : file->parts) {
                part.md5 = md5Hex(std::string_view(file->content)
                                      .substr(part.part.begin, part.part.end - part.part.begin));
            }
            options.statIndex->record(pathBelow, source.stats, file->contentDigest,
                                      partsRecord(options.maxFileBytes, file->parts));
        }
        if (dryRun) {
            options.plan->noteParts(path, content.size(), file->parts.size());
        }
        if (split != nullptr) {
            *split = std::move(file);
            return json();
        }
        return reviewPartsHere(*file, client);
    }

    const std::string contentDigest = md5Hex(content);
    if (options.statIndex != nullptr && origin != SourceOrigin::Caller && !pathBelow.empty() &&
        content.size() == source.size) {
        options.statIndex->record(pathBelow, source.stats, contentDigest);
    }
    const bool numbered = options.numberLines;
    const std::string& systemPrompt =
        numbered ? numberedPrompts[language] : systemPrompts[language];
    const std::string key = contentDigest + "_" +
                            (numbered ? numberedDigests[language] : promptDigests[language]) +
                            "_efs";
    ReviewSource from = ReviewSource::Cache;
    json result = fetchReview(
        client, key, systemPrompt,
        [content, numbered] { return numbered ? numberLines(content) : std::string(content); },
        contentDigest, path, content.size(), from);
    switch (from) {
        case ReviewSource::Cache:
            console::writeLine(std::cout, (dryRun ? "Analyzing: " + path + "\n" : std::string()) +
                                              "  [CACHED] " + path + " (Skipping API call)");
            stats.fromCache.fetch_add(1);
            break;
        case ReviewSource::Model:
            stats.fromModel.fetch_add(1);
            break;
        case ReviewSource::Failed:
            stats.failed.fetch_add(1);
            break;
        case ReviewSource::OverBudget:
            stats.notSent.fetch_add(1);
            break;
        case ReviewSource::Planned:
            break;  // the plan counts it
    }
    return result;
}

bool CodeAnalyzer::reviewPart(SplitFile& file, std::size_t index, AiClient& client) {
    ReviewedPart& part = file.parts[index];
    const std::string_view text =
        std::string_view(file.content).substr(part.part.begin, part.part.end - part.part.begin);
    if (part.md5.empty()) {  // not yet hashed for the stat index
        part.md5 = md5Hex(text);
    }
    const std::string key = part.md5 + "_" + excerptDigests[file.language] + "_efs";
    const auto announce = [this, &file] {
        stats.partsSent.fetch_add(1);
        if (!file.announced.exchange(true)) {
            console::writeLine(std::cout, "Analyzing: " + file.path + " (" +
                                              std::to_string(file.parts.size()) + " parts)");
        }
    };
    ReviewSource from = ReviewSource::Cache;
    part.review = fetchReview(
        client, key, excerptPrompts[file.language], [text] { return numberLines(text); }, part.md5,
        file.path, text.size(), from, announce);
    switch (from) {
        case ReviewSource::Cache:
            break;
        case ReviewSource::Model:
            file.anyFromModel = true;
            break;
        case ReviewSource::Failed:
            file.anyFromModel = true;
            file.anyFailed = true;
            break;
        case ReviewSource::OverBudget:
            file.anyFromModel = true;
            file.anyOverBudget = true;
            break;
        case ReviewSource::Planned:
            file.anyPlanned = true;
            break;
    }
    return file.left.fetch_sub(1) == 1;
}

json CodeAnalyzer::finishSplit(SplitFile& file) {
    if (file.anyPlanned) {
        return errorObject(std::string(kDryRunNotSent));  // the plan counts it
    }
    json result = assemblePartReviews(file.parts, file.contentDigest);
    if (file.anyOverBudget && !file.anyFailed) {
        // The parts that were reviewed are in the cache; the file as a whole was not sent.
        stats.notSent.fetch_add(1);
        for (const ReviewedPart& part : file.parts) {
            if (const auto error = part.review.find("error"); error != part.review.end()) {
                return errorObject(error->get<std::string>());
            }
        }
    }
    if (result.contains("error")) {
        stats.failed.fetch_add(1);
    } else if (file.anyFromModel) {
        stats.fromModel.fetch_add(1);
    } else {
        // The two lines of a cached file, as for a whole one, kept together.
        console::writeLine(std::cout, "Analyzing: " + file.path + "\n  [CACHED] " + file.path +
                                          " (Skipping API call)");
        stats.fromCache.fetch_add(1);
    }
    return result;
}

json CodeAnalyzer::reviewPartsHere(SplitFile& file, AiClient& client) {
    for (std::size_t index = 0; index < file.parts.size(); ++index) {
        reviewPart(file, index, client);
    }
    return finishSplit(file);
}

json CodeAnalyzer::fetchReview(AiClient& client, const std::string& key,
                               const std::string& systemPrompt,
                               const std::function<std::string()>& userContent,
                               const std::string& contentDigest, const std::string& path,
                               std::size_t sentBytes, ReviewSource& source,
                               const std::function<void()>& beforeRequest) {
    // The first file with a key fetches its review; another with the same key meanwhile waits
    // for that review instead of paying for its own. A failed fetch lets the next one try.
    std::shared_ptr<PendingReview> mine;
    while (true) {
        std::unique_lock lock(pendingMutex);
        auto [found, inserted] = pending.try_emplace(key);
        if (inserted) {
            found->second = mine = std::make_shared<PendingReview>();
            break;
        }
        const std::shared_ptr<PendingReview> other = found->second;
        ++other->waiters;
        pendingDone.wait(lock, [&other] { return other->done; });
        if (other->text) {
            const std::string text = *other->text;
            lock.unlock();
            std::string damage;
            if (std::optional<json> review = storedReview(text, contentDigest, damage)) {
                source = ReviewSource::Cache;
                return std::move(*review);
            }
            // Never so for a review this run stored; the loop makes this file fetch its own.
        }
    }
    // Ends the fetch: hands the stored text (`text()`, nothing for none) to whoever waits, and lets
    // a later file with the key look in the cache, where the review now is.
    const auto publish = [&](const auto& text) {
        std::unique_lock lock(pendingMutex);
        const bool waited = mine->waiters > 0;
        if (waited) {
            mine->text = text();
        }
        mine->done = true;
        pending.erase(key);
        lock.unlock();
        if (waited) {
            pendingDone.notify_all();
        }
    };

    const auto noText = [] { return std::optional<std::string>(); };
    if (const std::optional<std::string> stored = analysisCache.lookup(key)) {
        std::string damage;
        if (std::optional<json> cached = storedReview(*stored, contentDigest, damage)) {
            source = ReviewSource::Cache;
            publish([&] { return std::optional<std::string>(*stored); });
            return std::move(*cached);
        }
        // A damaged row costs one fresh review, not the run: the new review replaces it.
        console::writeLine(std::cerr, "Ignoring damaged cache entry for " + path + ": " + damage);
    }

    json result;
    try {
        if (options.plan != nullptr) {
            result = planReview(key, systemPrompt, userContent(), contentDigest, path, sentBytes,
                                source);
            publish(noText);
            return result;
        }
        if (beforeRequest) {
            beforeRequest();
        }
        const json messages = prompts::reviewMessages(systemPrompt, userContent());
        result = requestReview(client, messages, contentDigest, key, source);
    } catch (...) {
        publish(noText);
        throw;
    }
    if (source != ReviewSource::Model) {
        publish(noText);
    } else {
        // Written out only for a file that waits for it, never for every review.
        publish([&result] { return std::optional<std::string>(result.dump()); });
    }
    return result;
}

json CodeAnalyzer::planReview(const std::string& key, const std::string& systemPrompt,
                              const std::string& userContent, const std::string& contentDigest,
                              const std::string& path, std::size_t sentBytes,
                              ReviewSource& source) {
    const json messages = prompts::reviewMessages(systemPrompt, userContent);
    std::uint64_t tokens = kTokensPerRequestFrame;
    for (const json& message : messages) {
        tokens += estimateTokens(message.at("content").get_ref<const std::string&>());
    }
    if (!options.plan->planRequest(key, path, sentBytes, tokens)) {
        // A run would have stored the review by now and take it from the cache.
        source = ReviewSource::Cache;
        return {{"md5", contentDigest}};
    }
    source = ReviewSource::Planned;
    return errorObject(std::string(kDryRunNotSent));
}

CodeAnalyzer::Exchange CodeAnalyzer::exchangeWithRetries(AiClient& client, const json& messages) {
    static const std::atomic<bool> kNeverStop{false};
    const std::atomic<bool>& stop = options.stop != nullptr ? *options.stop : kNeverStop;
    thread_local std::mt19937_64 random{std::random_device{}()};

    const auto failure = [](const std::string& what) {
        return Exchange{std::nullopt, errorObject("API Error: " + what)};
    };
    // The request failed for good: the breaker hears of it, and says so once when it trips.
    const auto finalFailure = [&](const ModelRequestError& error) {
        if (const std::optional<std::string> line = breaker.recordFailure(error)) {
            console::writeLine(std::cerr, *line);
        }
        return failure(error.what());
    };
    const auto notSent = [&] {
        return Exchange{std::nullopt, errorObject(breaker.notSentError())};
    };
    std::string lastFailure;  // of the try before a retry
    for (int retry = 0;; ++retry) {
        if (retry == 0 && !breaker.allowsRequests()) {
            return notSent();
        }
        std::optional<RequestGate::Place> place = requestGate.enter(stop);
        if (!place) {
            return failure("the run was interrupted");
        }
        // The breaker may have tripped while this request waited for its place; a retry then
        // ends with the failure before it.
        if (!breaker.allowsRequests()) {
            return retry == 0 ? notSent() : failure(lastFailure);
        }
        if (options.budget != nullptr) {
            if (std::optional<RequestBudget::Refusal> refusal = options.budget->start()) {
                if (refusal->line) {
                    console::writeLine(std::cerr, *refusal->line);
                }
                if (retry > 0) {
                    return failure(lastFailure);  // it was sent, and failed
                }
                return Exchange{std::nullopt, errorObject(std::move(refusal->notSentError)), true};
            }
        }
        try {
            json reply;
            try {
                reply = client.chatCompletion(model, messages, true);
            } catch (const ModelRequestError& error) {
                place->refusedForLoad = error.status == 429;
                throw;
            }
            place.reset();  // the request is over: its place is free for the next one
            countUsage(reply, stats, options.budget);
            return Exchange{std::move(reply), json()};
        } catch (const ModelRequestError& error) {
            place.reset();
            // A member this endpoint does not take is left out from now on, and the same file
            // is sent again at once: neither a retry nor a failure the breaker counts. The
            // request carried the member, so this happens at most once per member and file.
            if (error.refusedMembers != 0) {
                for (OptionalMember member : client.memberRefusals().drop(error.refusedMembers)) {
                    console::writeLine(std::cerr, droppedMemberLine(member));
                }
                --retry;
                continue;
            }
            const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(random);
            const auto delay = retryPolicy.delayBefore(retry, error, jitter);
            if (!delay || stop.load() || !breaker.allowsRequests()) {
                return finalFailure(error);
            }
            if (error.status == 429) {
                requestGate.closeUntil(std::chrono::steady_clock::now() + *delay);
            }
            if (!sleepUnlessStopped(*delay, stop) || !breaker.allowsRequests()) {
                return finalFailure(error);
            }
            lastFailure = error.what();
        } catch (const std::exception& error) {
            return failure(error.what());
        }
    }
}

json CodeAnalyzer::requestReview(AiClient& client, const json& messages,
                                 const std::string& contentDigest, const std::string& key,
                                 ReviewSource& source) {
    source = ReviewSource::Failed;  // until a review arrives
    Exchange exchange = exchangeWithRetries(client, messages);
    if (!exchange.reply) {
        if (exchange.overBudget) {
            source = ReviewSource::OverBudget;
        }
        return exchange.error;
    }
    ReplyReading reading = readReviewReply(std::move(*exchange.reply), kMaxReviewDepth);
    bool secondTurn = false;
    if (reading.outcome == ReplyReading::Outcome::NoReview && options.repair) {
        // One more turn of the same conversation: the answer, then what was wrong with it.
        json repair = messages;
        repair.push_back({{"role", "assistant"}, {"content", std::move(reading.answer)}});
        repair.push_back({{"role", "user"}, {"content", reading.correction}});
        exchange = exchangeWithRetries(client, repair);
        if (!exchange.reply) {
            // Without a budget for the second turn, the first answer's error stands: it was sent.
            return exchange.overBudget ? errorObject("API Error: " + reading.error)
                                       : exchange.error;
        }
        reading = readReviewReply(std::move(*exchange.reply), kMaxReviewDepth);
        secondTurn = true;
    }
    if (reading.outcome != ReplyReading::Outcome::Review) {
        return errorObject("API Error: " + reading.error);
    }
    try {
        json review = std::move(reading.review);
        review["md5"] = contentDigest;  // the library's type_error for a value that is no object
        analysisCache.put(key, review);
        breaker.recordReview();
        if (secondTurn) {
            stats.repaired.fetch_add(1);
        }
        source = ReviewSource::Model;
        return review;
    } catch (const std::exception& error) {
        return errorObject("API Error: " + std::string(error.what()));
    }
}

bool CodeAnalyzer::isSupportedExtension(const std::string& extension) const {
    return isSupportedSourceExtension(extension);
}

Language CodeAnalyzer::detectLanguage(const std::string& path) const {
    return languageOfPath(path);
}

std::string CodeAnalyzer::getSystemPrompt(Language language) const {
    return prompts::systemPromptFor(language);
}

std::string CodeAnalyzer::readFile(const std::string& path, std::size_t maxBytes) const {
    // Never blocks: a FIFO or a device in place of the file is refused, not waited for.
    const OpenedSource source = openAnyFile(path);
    std::string content;
    if (source.outcome == OpenOutcome::Opened) {
        content.resize(readBoundedInto(source.file.get(), maxBytes, source.size, content));
    }
    return content;
}

std::string CodeAnalyzer::extractJson(const std::string& text) const {
    return std::string(jsonCandidate(text));
}
