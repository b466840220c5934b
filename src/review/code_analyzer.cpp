/*
 * Sets up and runs the review of a folder or a single file, leaving the walking, fetching and
 * reviewing to other classes. reviewFolder() checks the folder, lets a ReviewPass feed the sinks,
 * then reports the notes and the elapsed time; analyzeFolder() is the same run with a sink that
 * collects the entries. analyzeFile() goes straight to the FileReview member, without a walk or
 * sinks, and always uses the main client.
 */
#include "review/code_analyzer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "ai/ai_client.h"
#include "ai/review_reply.h"
#include "cache/stat_index.h"
#include "review/review_pass.h"
#include "review/review_prompts.h"
#include "scan/folder_walk.h"
#include "scan/source_file.h"

#include <fcntl.h>

namespace fs = std::filesystem;

namespace {

SizeRules sizeRulesOf(const AnalyzerOptions& options) {
    SizeRules rules;
    rules.maxFileBytes = options.maxFileBytes;
    rules.splitLargeFiles = options.splitLargeFiles;
    rules.splitMaxBytes = options.splitMaxBytes;
    rules.numberLines = options.numberLines;
    rules.statIndex = options.statIndex;
    rules.plan = options.plan;
    return rules;
}

}  // namespace

// Members are initialised in the order the class declares them: options comes before everything
// that reads it, and pacing, fetch and files follow in turn because each is handed the one before.
// The parameter has been moved from by then, hence this->options.
CodeAnalyzer::CodeAnalyzer(AiClient& aiClient, CacheStore& analysisCache, const std::string& model,
                           AnalyzerOptions options)
    : aiClient(aiClient),
      options(std::move(options)),
      stats(this->options.stats != nullptr ? *this->options.stats : ownStats),
      events(this->options.events != nullptr ? *this->options.events : silent),
      excludes(ExcludePatterns::parse(this->options.excludePatterns)),
      pacing(this->options.retries, this->options.stop, this->options.budget),
      fetch(analysisCache, pacing, model, stats, events,
            FetchOptions{this->options.repair, this->options.plan}),
      files(fetch, sizeRulesOf(this->options), stats, oversize, events) {
    if (this->options.stop != nullptr) {
        aiClient.setAbortFlag(this->options.stop);
    }
}

// The client is borrowed and outlives the analyzer, so it must not keep a pointer to the stop
// flag.
CodeAnalyzer::~CodeAnalyzer() {
    aiClient.setAbortFlag(nullptr);
}

void CodeAnalyzer::reviewFolder(const std::string& folder, const std::vector<ReportSink*>& sinks) {
    const fs::path root(folder);
    const fs::file_status status = fs::status(root);
    if (!fs::exists(status) || !fs::is_directory(status)) {
        throw std::runtime_error("Invalid folder path: " + folder);
    }
    events.scanStarted(folder);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t foundBefore = stats.found.load();  // the stats may hold an earlier run

    // Zero or a negative count means one worker; without the max(), -1 would be cast to a huge
    // size. The slots are made before the pass starts, so clientOf() never has to grow the vector
    // while workers use it.
    const std::size_t jobs = static_cast<std::size_t>(std::max(options.jobs, 1));
    workerClients.resize(jobs);
    FolderWalk walk(folder, options.useGitIgnore, excludes, options.shard, options.changes.get());
    // Stats prove a file unchanged only to outputs that need nothing of it but its review.
    FileDescriptor rootHandle;
    const bool contentNeeded = std::any_of(
        sinks.begin(), sinks.end(), [](const ReportSink* sink) { return sink->needsContent(); });
    if (options.statIndex != nullptr && !contentNeeded) {
        rootHandle = FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    ReviewPass pass(
        files, [this](std::size_t worker) -> AiClient& { return clientOf(worker); }, jobs, stats,
        events, options.stop);
    pass.run(walk, folder, sinks, rootHandle.get(), [this] {
        if (options.statIndex != nullptr) {
            options.statIndex->save();  // what this run read, whatever became of its reviews
        }
    });
    // An interrupted run ends here, without scan notes or passFinished(); entries already given to
    // the sinks are not taken back.
    if (options.stop != nullptr && options.stop->load()) {
        throw AnalysisInterrupted{};
    }

    // Compared with the count at the start: with 12 sources from an earlier run and still 12 now,
    // this run found none.
    const bool foundSources = stats.found.load() > foundBefore;
    for (const std::string& line : walk.endOfScanLines(folder, foundSources)) {
        events.scanNote(line);
    }
    const SizeRules& rules = files.sizeRules();
    if (const std::string line = oversize.summaryLine(
            rules.maxFileBytes,
            rules.splitLargeFiles ? std::optional<std::size_t>(rules.splitMaxBytes) : std::nullopt);
        !line.empty()) {
        events.scanNote(line);
    }
    events.passFinished(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start));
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
    // A member of a local is not moved implicitly, so without std::move the whole report would be
    // copied.
    return std::move(collector.report);
}

json CodeAnalyzer::analyzeFile(const std::string& path) {
    FileResult file = files.review(path, aiClient, SourceOrigin::Caller, {});
    // A file to be reviewed in parts comes back without its final result: its parts have to be
    // reviewed before finishParts() builds the result and outcome() is read.
    if (file.kind == FileResult::Kind::InParts) {
        // The parts one after the other, here.
        for (std::size_t index = 0; index < file.parts->partCount(); ++index) {
            files.reviewPart(*file.parts, index, aiClient);
        }
        file.result = files.finishParts(*file.parts);
        file.outcome = file.parts->outcome();
    }
    // Sent before the return, because the error text is read from the result that is then moved
    // out.
    events.fileFinished(path, file.outcome, errorTextOf(file.result));
    return std::move(file.result);
}

AiClient& CodeAnalyzer::clientOf(std::size_t worker) {
    // Worker 0 uses the borrowed client, and so does every worker when there is no makeClient. The
    // others get theirs at first use and keep it as long as their slot exists; at() throws for a
    // worker beyond the slots reviewFolder() made.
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
        // The call fills content first, and the count it returns then sets the length, so nothing
        // past that count remains.
        content.resize(readBoundedInto(source.file.get(), maxBytes, source.size, content));
    }
    return content;
}

std::string CodeAnalyzer::extractJson(const std::string& text) const {
    return std::string(jsonCandidate(text));
}
