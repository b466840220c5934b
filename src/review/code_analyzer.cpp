#include "review/code_analyzer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ai/ai_client.h"
#include "base/console.h"
#include "base/md5.h"
#include "review/review_prompts.h"
#include "scan/source_file.h"
#include "scan/walk_filter.h"
#include "review/worker_pool.h"
#include "cache/cache_store.h"

namespace fs = std::filesystem;

namespace {

// How far the walk may run ahead of the workers. A deep queue lets the walk hand out files in
// bursts, so that workers of a cached run seldom sleep and wake; the paths it holds are small.
constexpr std::size_t kQueuedFilesPerWorker = 64;

// Build and version-control folders. The rules look only at the part of the path below the
// folder being reviewed, so a project that itself lives under such a name is still reviewed.
bool isSkippedPath(std::string_view belowFolder) {
    return belowFolder.find("cmake-build") != std::string_view::npos ||
           belowFolder.find(".git") != std::string_view::npos ||
           belowFolder.find("build/") != std::string_view::npos;
}

// Whether the file a symbolic link resolves to lies inside the (canonical) reviewed folder, so
// that a link such as "x.h -> ~/.ssh/id_rsa" never carries an outside file to the model.
bool resolvesInside(const fs::path& link, const fs::path& canonicalFolder) {
    std::error_code error;
    const fs::path target = fs::canonical(link, error);
    if (error) {
        return false;
    }
    const fs::path relative = target.lexically_relative(canonicalFolder);
    return !relative.empty() && *relative.begin() != "..";
}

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

json CodeAnalyzer::analyzeFolder(const std::string& folder) {
    const fs::path root(folder);
    const fs::file_status status = fs::status(root);
    if (!fs::exists(status) || !fs::is_directory(status)) {
        throw std::runtime_error("Invalid folder path: " + folder);
    }
    console::writeLine(std::cout, "Scanning folder: " + folder + "...");
    const auto start = std::chrono::steady_clock::now();

    // Results land in slots by walk order, whichever worker fills them; a deque keeps the
    // address of every slot while the walk adds more.
    std::deque<json> entries;
    std::optional<WorkerPool> pool;
    if (options.jobs > 1) {
        workerClients.resize(static_cast<std::size_t>(options.jobs));
        pool.emplace(static_cast<std::size_t>(options.jobs),
                     kQueuedFilesPerWorker * static_cast<std::size_t>(options.jobs));
    }
    // A slot left empty has no entry: the run was interrupted (and writes no report), or the
    // file turned out to lie outside the folder when it was opened.
    const auto analyzeInto = [this](json& entry, std::string path, SourceOrigin origin,
                                    std::size_t worker) {
        if (stopRequested()) {
            return;
        }
        std::optional<json> result = analyzeWith(path, clientOf(worker), origin);
        if (!result) {
            stats.found.fetch_sub(1);
            return;
        }
        const Language language = detectLanguage(path);
        entry = {{"file", std::move(path)}, {"language", language}, {"result", std::move(*result)}};
        stats.done.fetch_add(1);
    };

    canonicalRoot = fs::canonical(root);
    WalkFilter filter(root, options.useGitIgnore, excludes);
    try {
        for (auto walk = fs::recursive_directory_iterator(root); walk != fs::end(walk); ++walk) {
            if (stopRequested()) {
                break;
            }
            const fs::directory_entry& entry = *walk;
            const std::string pathString = entry.path().string();
            const std::string_view belowFolder =
                std::string_view(pathString).starts_with(folder)
                    ? std::string_view(pathString).substr(folder.size())
                    : std::string_view(pathString);
            // The filter must see every entry, folders included, so that it can keep the walk out
            // of the folders it skips.
            if (isSkippedPath(belowFolder) ||
                (options.changes && passOverUnchanged(*options.changes, walk, belowFolder)) ||
                filter.passOver(walk, belowFolder)) {
                continue;
            }
            // A link whose target cannot be resolved (a cycle of links, say) is passed over like
            // a broken one rather than ending the walk.
            std::error_code linkError;
            if (entry.is_symlink() ? !entry.is_regular_file(linkError) : !entry.is_regular_file()) {
                continue;
            }
            if (!isSupportedExtension(entry.path().extension().string())) {
                continue;
            }
            if (options.shard && !inShard(shardPathOf(folder, pathString), *options.shard)) {
                continue;
            }
            const bool isLink = entry.is_symlink();
            if (isLink) {
                if (!resolvesInside(entry.path(), canonicalRoot)) {
                    console::writeLine(
                        std::cerr,
                        "Skipping symbolic link to a file outside the folder: " + pathString);
                    continue;
                }
            }

            stats.found.fetch_add(1);
            json& slot = entries.emplace_back();
            const SourceOrigin origin =
                isLink ? SourceOrigin::WalkedLink : SourceOrigin::WalkedFile;
            if (pool) {
                pool->enqueue([&analyzeInto, &slot, pathString, origin](std::size_t worker) {
                    analyzeInto(slot, pathString, origin, worker);
                });
            } else {
                analyzeInto(slot, pathString, origin, 0);
            }
        }
    } catch (...) {
        // The walk failed: the files already handed out finish before the error travels on.
        stats.walkFinished = true;
        if (pool) {
            pool->finish();
        }
        throw;
    }
    stats.walkFinished = true;
    if (pool) {
        pool->finish();
    }
    if (stopRequested()) {
        throw AnalysisInterrupted{};
    }

    if (const std::string skipped = filter.summaryLine(); !skipped.empty()) {
        console::writeLine(std::cerr, skipped);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    console::writeLine(std::cout, "Analyzing took: " + std::to_string(elapsed.count()) + " ms");
    json report = json::array();
    for (json& entry : entries) {
        if (!entry.is_null()) {
            report.push_back(std::move(entry));
        }
    }
    return report;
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
                                              SourceOrigin origin) {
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
