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

// The library's strict parse, refusing nesting deeper than CodeAnalyzer::kMaxReviewDepth.
json parseReview(const std::string& candidate) {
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

    const std::size_t jobs = static_cast<std::size_t>(std::max(options.jobs, 1));
    // Entries leave the window in walk order, whichever worker completes them.
    ReorderWindow window(sinks, jobs > 1 ? kWindowSlotsPerWorker * jobs : 1);
    std::optional<WorkerPool> pool;
    std::exception_ptr workerFailure;
    std::mutex workerFailureMutex;
    if (jobs > 1) {
        workerClients.resize(jobs);
        pool.emplace(jobs, kQueuedFilesPerWorker * jobs);
    }
    // A slot left without an entry is passed over: the run was interrupted (and writes no
    // report), or the file turned out to lie outside the folder when it was opened.
    const auto reviewInto = [this](ReorderWindow::Slot& slot, const std::string& path,
                                   SourceOrigin origin, std::size_t worker) {
        if (stopRequested()) {
            return;
        }
        std::string_view content;
        std::optional<json> result = analyzeWith(path, clientOf(worker), origin, &content);
        if (!result) {
            stats.found.fetch_sub(1);
            return;
        }
        const Language language = detectLanguage(path);
        slot.entry = {{"file", path}, {"language", language}, {"result", std::move(*result)}};
        slot.content.assign(content);
        stats.done.fetch_add(1);
    };

    const auto finishWorkers = [&] {
        stats.walkFinished = true;
        if (pool) {
            pool->finish();
        }
    };
    std::optional<FolderWalk> walk;
    try {
        walk.emplace(folder, options.useGitIgnore, excludes, options.shard);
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
                // One worker: the entry is reviewed and written before the walk goes on; an
                // exception ends the run.
                reviewInto(slot, source->path, origin, 0);
                window.partDone(slot);
                continue;
            }
            pool->enqueue([&, path = std::move(source->path), origin](std::size_t worker) {
                try {
                    reviewInto(slot, path, origin, worker);
                } catch (...) {
                    const std::lock_guard lock(workerFailureMutex);
                    if (!workerFailure) {
                        workerFailure = std::current_exception();
                    }
                }
                window.partDone(slot);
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
    if (const std::string skipped = walk->summaryLine(); !skipped.empty()) {
        console::writeLine(std::cerr, skipped);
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

std::optional<json> CodeAnalyzer::analyzeWith(const std::string& path, AiClient& client,
                                              SourceOrigin origin, std::string_view* reviewed) {
    console::writeLine(std::cout, "Analyzing: " + path);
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
    thread_local std::string buffer;
    const std::size_t length =
        source.outcome == OpenOutcome::Opened
            ? readBoundedInto(source.file.get(), options.maxFileBytes + 1, source.size, buffer)
            : 0;
    const std::string_view content(buffer.data(), length);
    if (content.empty()) {
        stats.notSent.fetch_add(1);
        return errorObject("Could not read file or file is empty: " + path);
    }
    if (content.size() > options.maxFileBytes) {
        stats.notSent.fetch_add(1);
        return errorObject("File too large for analysis: " + path);
    }

    if (reviewed != nullptr) {
        *reviewed = content;
    }
    const Language language = detectLanguage(path);
    const std::string contentDigest = md5Hex(content);
    const std::string key = contentDigest + "_" + promptDigests[language] + "_efs";

    // A stored review as this file's result. Throws the JSON library's parse_error for text
    // that is not JSON, before anything is printed or counted.
    const auto reviewFromCache = [&](const std::string& text) {
        json review = json::parse(text);
        review["md5"] = contentDigest;
        console::writeLine(std::cout, "  [CACHED] " + path + " (Skipping API call)");
        stats.fromCache.fetch_add(1);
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
    // Ends the fetch: hands the stored text (nullptr: none) to whoever waits, and lets a later
    // file with the key look in the cache, where the review now is.
    const auto publish = [&](const std::string* text) {
        std::unique_lock lock(pendingMutex);
        const bool waited = mine->waiters > 0;
        if (waited && text != nullptr) {
            mine->text = *text;
        }
        mine->done = true;
        pending.erase(key);
        lock.unlock();
        if (waited) {
            pendingDone.notify_all();
        }
    };

    if (const std::optional<std::string> stored = analysisCache.lookup(key)) {
        try {
            json cached = reviewFromCache(*stored);
            publish(&*stored);
            return cached;
        } catch (const json::exception& error) {
            // A damaged row costs one fresh review, not the run: the new review replaces it.
            console::writeLine(std::cerr,
                               "Ignoring damaged cache entry for " + path + ": " + error.what());
        }
    }

    json result;
    try {
        const json messages =
            prompts::reviewMessages(systemPrompts[language], std::string(content));
        result = requestReview(client, messages, contentDigest, key);
    } catch (...) {
        publish(nullptr);
        throw;
    }
    if (result.contains("error")) {
        publish(nullptr);
    } else {
        const std::string text = result.dump();
        publish(&text);
    }
    return result;
}

json CodeAnalyzer::requestReview(AiClient& client, const json& messages,
                                 const std::string& contentDigest, const std::string& key) {
    static const std::atomic<bool> kNeverStop{false};
    const std::atomic<bool>& stop = options.stop != nullptr ? *options.stop : kNeverStop;
    thread_local std::mt19937_64 random{std::random_device{}()};

    const auto failure = [this](const std::string& what) {
        stats.failed.fetch_add(1);
        return errorObject("API Error: " + what);
    };
    for (int retry = 0;; ++retry) {
        std::optional<RequestGate::Place> place = requestGate.enter(stop);
        if (!place) {
            return failure("the run was interrupted");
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
            const std::string text = reply["choices"][0]["message"]["content"].get<std::string>();
            json review = parseReview(extractJson(text));
            review["md5"] = contentDigest;
            analysisCache.put(key, review);
            stats.fromModel.fetch_add(1);
            return review;
        } catch (const ModelRequestError& error) {
            place.reset();
            const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(random);
            const auto delay = retryPolicy.delayBefore(retry, error, jitter);
            if (!delay || stop.load()) {
                return failure(error.what());
            }
            if (error.status == 429) {
                requestGate.closeUntil(std::chrono::steady_clock::now() + *delay);
            }
            if (!sleepUnlessStopped(*delay, stop)) {
                return failure(error.what());
            }
        } catch (const std::exception& error) {
            return failure(error.what());
        }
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
    if (text.empty()) {
        return text;
    }
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first == std::string::npos || last == std::string::npos) {
        return text;
    }
    // When the last "}" stands before the first "{", the unsigned length wraps and substr cuts
    // at the end of the text; such a candidate never parses.
    return text.substr(first, last - first + 1);
}
