#include "analysis/code_analyzer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai/ai_client.h"
#include "analysis/console.h"
#include "analysis/md5.h"
#include "analysis/review_prompts.h"
#include "analysis/worker_pool.h"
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

// Owns a descriptor from open(2) and closes it.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

  private:
    int fd;
};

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
      stats(this->options.stats != nullptr ? *this->options.stats : ownStats) {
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
    const auto analyzeInto = [this](json& entry, std::string path, std::size_t worker) {
        if (stopRequested()) {
            return;  // left empty: an interrupted run writes no report
        }
        json result = analyzeWith(path, clientOf(worker));
        const Language language = detectLanguage(path);
        entry = {{"file", std::move(path)}, {"language", language}, {"result", std::move(result)}};
        stats.done.fetch_add(1);
    };

    fs::path canonicalRoot;  // resolved at the first symbolic link met
    try {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
            if (stopRequested()) {
                break;
            }
            const std::string pathString = entry.path().string();
            const std::string_view belowFolder =
                std::string_view(pathString).starts_with(folder)
                    ? std::string_view(pathString).substr(folder.size())
                    : std::string_view(pathString);
            if (isSkippedPath(belowFolder)) {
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
            if (entry.is_symlink()) {
                if (canonicalRoot.empty()) {
                    canonicalRoot = fs::canonical(root);
                }
                if (!resolvesInside(entry.path(), canonicalRoot)) {
                    console::writeLine(
                        std::cerr,
                        "Skipping symbolic link to a file outside the folder: " + pathString);
                    continue;
                }
            }

            stats.found.fetch_add(1);
            json& slot = entries.emplace_back();
            if (pool) {
                pool->enqueue([&analyzeInto, &slot, pathString](std::size_t worker) {
                    analyzeInto(slot, pathString, worker);
                });
            } else {
                analyzeInto(slot, pathString, 0);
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

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    console::writeLine(std::cout, "Analyzing took: " + std::to_string(elapsed.count()) + " ms");
    json report = json::array();
    for (json& entry : entries) {
        report.push_back(std::move(entry));
    }
    return report;
}

json CodeAnalyzer::analyzeFile(const std::string& path) {
    return analyzeWith(path, aiClient);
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

json CodeAnalyzer::analyzeWith(const std::string& path, AiClient& client) {
    console::writeLine(std::cout, "Analyzing: " + path);
    // One byte over the limit is enough to refuse a file, so a huge file is never held whole.
    // Each thread reads into one buffer of its own, kept from file to file.
    thread_local std::string buffer;
    const std::size_t length = readInto(path, kMaxFileBytes + 1, buffer);
    const std::string_view content(buffer.data(), length);
    if (content.empty()) {
        stats.notSent.fetch_add(1);
        return errorObject("Could not read file or file is empty: " + path);
    }
    if (content.size() > kMaxFileBytes) {
        stats.notSent.fetch_add(1);
        return errorObject("File too large for analysis: " + path);
    }

    const Language language = detectLanguage(path);
    const std::string contentDigest = md5Hex(content);
    const std::string key = contentDigest + "_" + promptDigests[language] + "_efs";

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
            json review = json::parse(text);
            review["md5"] = contentDigest;
            console::writeLine(std::cout, "  [CACHED] " + path + " (Skipping API call)");
            stats.fromCache.fetch_add(1);
            return review;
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
            json cached = json::parse(*stored);
            cached["md5"] = contentDigest;
            console::writeLine(std::cout, "  [CACHED] " + path + " (Skipping API call)");
            stats.fromCache.fetch_add(1);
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

    for (int retry = 0;; ++retry) {
        if (!requestGate.waitOpen(stop)) {
            stats.failed.fetch_add(1);
            return errorObject("API Error: the run was interrupted");
        }
        try {
            json reply = client.chatCompletion(model, messages, true);
            countUsage(reply, stats);
            const std::string text = reply["choices"][0]["message"]["content"].get<std::string>();
            json review = parseReview(extractJson(text));
            review["md5"] = contentDigest;
            analysisCache.put(key, review);
            stats.fromModel.fetch_add(1);
            return review;
        } catch (const ModelRequestError& error) {
            const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(random);
            const auto delay = retryPolicy.delayBefore(retry, error, jitter);
            if (!delay || stop.load()) {
                stats.failed.fetch_add(1);
                return errorObject(std::string("API Error: ") + error.what());
            }
            if (error.status == 429) {
                requestGate.closeUntil(std::chrono::steady_clock::now() + *delay);
            }
            if (!sleepUnlessStopped(*delay, stop)) {
                stats.failed.fetch_add(1);
                return errorObject(std::string("API Error: ") + error.what());
            }
        } catch (const std::exception& error) {
            stats.failed.fetch_add(1);
            return errorObject(std::string("API Error: ") + error.what());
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
    std::string content;
    content.resize(readInto(path, maxBytes, content));
    return content;
}

std::size_t CodeAnalyzer::readInto(const std::string& path, std::size_t maxBytes,
                                   std::string& buffer) const {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return 0;
    }
    // The buffer is sized from the file's length, one byte more so that the end shows in the
    // first short read, and never beyond `maxBytes`; it grows if the file grows meanwhile. It
    // never shrinks, so a buffer kept from file to file soon stops being reallocated.
    struct stat info {};
    std::size_t capacity = 4096;
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
        capacity = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::size_t filled = 0;
    while (filled < maxBytes) {
        const std::size_t room = std::min(buffer.size(), maxBytes);
        if (filled >= room) {
            buffer.resize(std::min(maxBytes, std::max(capacity, 2 * buffer.size())));
            continue;
        }
        const ssize_t got = ::read(file.get(), buffer.data() + filled, room - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // the end, or a read error: what was read so far stands
        }
        filled += static_cast<std::size_t>(got);
    }
    return filled;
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
