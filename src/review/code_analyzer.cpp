#include "review/code_analyzer.h"

#include <algorithm>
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

#include "ai/ai_client.h"
#include "base/console.h"
#include "base/md5.h"
#include "cache/cache_store.h"
#include "review/part_cutter.h"
#include "review/part_review.h"
#include "review/reorder_window.h"
#include "review/review_prompts.h"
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

json errorObject(std::string message) {
    return {{"error", std::move(message)}};
}

// The text from the first "{" to the last "}", or the whole text when either is missing. When
// the last "}" stands before the first "{", the unsigned length wraps (or is 0) and the cut ends
// at the end of the text; such a candidate never parses.
std::string_view jsonCandidate(std::string_view text) {
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos) {
        return text;
    }
    return text.substr(first, last - first + 1);
}

// The library's strict parse, refusing nesting deeper than CodeAnalyzer::kMaxReviewDepth.
json parseReview(std::string_view candidate) {
    return json::parse(candidate, [](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= CodeAnalyzer::kMaxReviewDepth) {
            throw std::runtime_error("Reply nests deeper than " +
                                     std::to_string(CodeAnalyzer::kMaxReviewDepth) + " levels");
        }
        return true;
    });
}

// Adds a reply's "usage" token counts, when it carries them, to the run's totals.
void countUsage(const json& reply, RunStats& stats) {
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
                    slotOf->outcome = outcomeOfParts(file->parts);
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
        std::string_view content;
        std::shared_ptr<SplitFile> split;
        std::optional<FileResult> result =
            analyzeWith(path, clientOf(worker), origin, &content, &split);
        if (!result) {
            stats.found.fetch_sub(1);
            return true;
        }
        if (split) {
            reviewParts(slot, std::move(split));
            return false;
        }
        const Language language = detectLanguage(path);
        slot.entry = {
            {"file", path}, {"language", language}, {"result", std::move(result->result)}};
        slot.outcome = result->outcome;
        slot.content.assign(content);
        stats.done.fetch_add(1);
        return true;
    };

    const auto finishWorkers = [&] {
        stats.walkFinished = true;
        if (pool) {
            pool->finish();
        }
    };
    std::optional<FolderWalk> walk;
    try {
        walk.emplace(folder, options.useGitIgnore, excludes, options.shard, options.changes.get());
        canonicalRoot = walk->canonicalRoot();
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
    return std::move(analyzeWith(path, aiClient, SourceOrigin::Caller)->result);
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

std::optional<CodeAnalyzer::FileResult> CodeAnalyzer::analyzeWith(
    const std::string& path, AiClient& client, SourceOrigin origin, std::string_view* reviewed,
    std::shared_ptr<SplitFile>* split) {
    const bool splitting = options.splitLargeFiles;
    // A file that may be reviewed in parts is announced once it is known to fit in one.
    if (!splitting) {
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
    if (splitting && !inParts) {
        console::writeLine(std::cout, "Analyzing: " + path);
    }
    if (content.empty()) {
        stats.notSent.fetch_add(1);
        return FileResult{errorObject("Could not read file or file is empty: " + path),
                          FileOutcome::NotRead};
    }
    if (content.size() > options.maxFileBytes && !inParts) {
        stats.notSent.fetch_add(1);
        oversize.add(path, std::max<std::uintmax_t>(source.size, content.size()));
        return FileResult{errorObject("File too large for analysis: " + path),
                          FileOutcome::TooLarge};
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
        if (split != nullptr) {
            *split = std::move(file);
            return FileResult{};
        }
        json result = reviewPartsHere(*file, client);
        return FileResult{std::move(result), outcomeOfParts(file->parts)};
    }

    const std::string contentDigest = md5Hex(content);
    const bool numbered = options.numberLines;
    const std::string& systemPrompt =
        numbered ? numberedPrompts[language] : systemPrompts[language];
    const std::string key = contentDigest + "_" +
                            (numbered ? numberedDigests[language] : promptDigests[language]) +
                            "_efs";
    FileOutcome from = FileOutcome::FromCache;
    json result = fetchReview(
        client, key, systemPrompt,
        [content, numbered] { return numbered ? numberLines(content) : std::string(content); },
        contentDigest, path, from);
    if (from == FileOutcome::FromCache) {
        console::writeLine(std::cout, "  [CACHED] " + path + " (Skipping API call)");
    }
    countOutcome(from);
    return FileResult{std::move(result), from};
}

bool CodeAnalyzer::reviewPart(SplitFile& file, std::size_t index, AiClient& client) {
    ReviewedPart& part = file.parts[index];
    const std::string_view text =
        std::string_view(file.content).substr(part.part.begin, part.part.end - part.part.begin);
    part.md5 = md5Hex(text);
    const std::string key = part.md5 + "_" + excerptDigests[file.language] + "_efs";
    const auto announce = [this, &file] {
        stats.partsSent.fetch_add(1);
        if (!file.announced.exchange(true)) {
            console::writeLine(std::cout, "Analyzing: " + file.path + " (" +
                                              std::to_string(file.parts.size()) + " parts)");
        }
    };
    part.review = fetchReview(
        client, key, excerptPrompts[file.language], [text] { return numberLines(text); }, part.md5,
        file.path, part.outcome, announce);
    return file.left.fetch_sub(1) == 1;
}

json CodeAnalyzer::finishSplit(SplitFile& file) {
    json result = assemblePartReviews(file.parts, file.contentDigest);
    const FileOutcome outcome = outcomeOfParts(file.parts);
    if (outcome == FileOutcome::FromCache) {
        // The two lines of a cached file, as for a whole one, kept together.
        console::writeLine(std::cout, "Analyzing: " + file.path + "\n  [CACHED] " + file.path +
                                          " (Skipping API call)");
    }
    countOutcome(outcome);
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
                               FileOutcome& source, const std::function<void()>& beforeRequest) {
    // A stored review. Throws the JSON library's parse_error for text that is not JSON.
    const auto reviewFromCache = [&](const std::string& text) {
        json review = json::parse(text);
        review["md5"] = contentDigest;
        source = FileOutcome::FromCache;
        return review;
    };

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
            return reviewFromCache(text);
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
        try {
            json cached = reviewFromCache(*stored);
            publish([&] { return std::optional<std::string>(*stored); });
            return cached;
        } catch (const json::exception& error) {
            // A damaged row costs one fresh review, not the run: the new review replaces it.
            console::writeLine(std::cerr,
                               "Ignoring damaged cache entry for " + path + ": " + error.what());
        }
    }

    json result;
    FileOutcome outcome = FileOutcome::Reviewed;
    try {
        if (beforeRequest) {
            beforeRequest();
        }
        const json messages = prompts::reviewMessages(systemPrompt, userContent());
        result = requestReview(client, messages, contentDigest, key, outcome);
    } catch (...) {
        publish(noText);
        throw;
    }
    source = outcome;
    if (!holdsReview(outcome)) {
        publish(noText);
    } else {
        // Written out only for a file that waits for it, never for every review.
        publish([&result] { return std::optional<std::string>(result.dump()); });
    }
    return result;
}

json CodeAnalyzer::requestReview(AiClient& client, const json& messages,
                                 const std::string& contentDigest, const std::string& key,
                                 FileOutcome& outcome) {
    static const std::atomic<bool> kNeverStop{false};
    const std::atomic<bool>& stop = options.stop != nullptr ? *options.stop : kNeverStop;
    thread_local std::mt19937_64 random{std::random_device{}()};

    outcome = FileOutcome::Reviewed;
    const auto failure = [&outcome](const std::string& what) {
        outcome = FileOutcome::Failed;
        return errorObject("API Error: " + what);
    };
    // The request failed for good: the breaker hears of it, and says so once when it trips.
    const auto finalFailure = [&](const ModelRequestError& error) {
        if (const std::optional<std::string> line = breaker.recordFailure(error)) {
            console::writeLine(std::cerr, *line);
        }
        return failure(error.what());
    };
    const auto notSent = [&] {
        outcome = FileOutcome::HeldBack;
        return errorObject(breaker.notSentError());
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
        try {
            json reply;
            try {
                reply = client.chatCompletion(model, messages, true);
            } catch (const ModelRequestError& error) {
                place->refusedForLoad = error.status == 429;
                throw;
            }
            place.reset();  // the request is over: its place is free for the next one
            countUsage(reply, stats);
            json& content = reply["choices"][0]["message"]["content"];
            if (!content.is_string()) {
                static_cast<void>(content.get<std::string>());  // the library's type_error
            }
            json review = parseReview(jsonCandidate(content.get_ref<const std::string&>()));
            reply = json();  // a long reply is not held beside its review while that is stored
            review["md5"] = contentDigest;
            analysisCache.put(key, review);
            breaker.recordReview();
            return review;
        } catch (const ModelRequestError& error) {
            place.reset();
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

void CodeAnalyzer::countOutcome(FileOutcome outcome) {
    switch (outcome) {
        case FileOutcome::Reviewed:
            stats.fromModel.fetch_add(1);
            break;
        case FileOutcome::FromCache:
            stats.fromCache.fetch_add(1);
            break;
        case FileOutcome::Failed:
            stats.failed.fetch_add(1);
            break;
        case FileOutcome::HeldBack:
            stats.heldBack.fetch_add(1);
            break;
        case FileOutcome::TooLarge:
        case FileOutcome::NotRead:
            stats.notSent.fetch_add(1);
            break;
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
