#include "app/run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "ai/ai_client.h"
#include "review/code_analyzer.h"
#include "base/console.h"
#include "review/run_stats.h"
#include "app/config.h"
#include "app/help.h"
#include "app/html_output.h"
#include "app/interrupt.h"
#include "app/report_delivery.h"
#include "app/settings.h"
#include "app/version.h"
#include "cache/cache_factory.h"
#include "report/markdown_summary.h"
#include "report/output_file.h"
#include "report/progress_line.h"
#include "report/sarif_writer.h"
#include "report/severity.h"

namespace {

constexpr const char* kSeparator = "--------------------------------------------------";
constexpr std::string_view kApiErrorPrefix = "API Error: ";

// What the model requests of a run came to, read off the report.
struct ModelOutcome {
    std::size_t reviewed = 0;  // entries holding a review, from the model or the cache
    std::size_t failed = 0;    // entries holding an "API Error: "
    std::string lastError;     // the last of those, in report order
};

ModelOutcome outcomeOf(const json& report) {
    ModelOutcome outcome;
    for (const json& entry : report) {
        const json& result = entry.at("result");
        const auto error = result.find("error");
        if (error == result.end()) {
            ++outcome.reviewed;
        } else if (error->is_string() &&
                   error->get_ref<const std::string&>().starts_with(kApiErrorPrefix)) {
            ++outcome.failed;
            outcome.lastError = error->get<std::string>();
        }
    }
    return outcome;
}

// A run in which every model request failed reviewed nothing and is not a success; a run in
// which some failed says how many.
int judgeModelOutcome(const json& report, const RunStats& stats, int status) {
    const ModelOutcome outcome = outcomeOf(report);
    if (outcome.failed == 0) {
        return status;
    }
    if (outcome.reviewed == 0) {
        console::writeLine(std::cerr, "No file was reviewed: " + std::to_string(outcome.failed) +
                                          (outcome.failed == 1 ? " file" : " files") +
                                          " ended in an API Error; the last: " + outcome.lastError);
        return 1;
    }
    const std::size_t givenToModel = stats.fromModel.load() + outcome.failed;
    console::writeLine(std::cerr, "Model requests failed: " + std::to_string(outcome.failed) +
                                      " of " + std::to_string(givenToModel) +
                                      " files given to the model ended in an API Error");
    return status;
}

// The SARIF log, the Markdown summary and the HTML page, when asked for: 0, or 1 when one of them
// could not be written (each failure is reported by its own line).
int writeFurtherOutputs(const json& report, const Settings& settings, const RunSummary& summary) {
    int status = 0;
    if (!settings.sarifPath.empty()) {
        const std::string absoluteFolder = std::filesystem::absolute(settings.dataPath).string();
        status =
            std::max(status, writeOutputFile(settings.sarifPath,
                                             sarifLog(report, settings.dataPath, absoluteFolder,
                                                      summary, kReviewerVersion),
                                             "SARIF log"));
    }
    if (!settings.markdownPath.empty()) {
        status =
            std::max(status, writeOutputFile(settings.markdownPath,
                                             markdownSummary(report, settings.dataPath, summary),
                                             "Markdown summary"));
    }
    if (!settings.htmlPath.empty()) {
        status = std::max(status, writeHtmlPageOf(report, settings.dataPath,
                                                  static_cast<std::size_t>(settings.maxFileBytes),
                                                  settings.htmlPath, summary));
    }
    return status;
}

}  // namespace

int runReviewer(int argc, const char* const* argv) {
    // --help and --version read, send and write nothing.
    if (const std::optional<int> answered = handleInfoArguments(argc, argv, std::cout)) {
        return *answered;
    }
    const std::string commandLine = joinCommandLine(argc, argv);
    Settings settings;
    try {
        settings = Settings::resolve(commandLine);
    } catch (const SettingError& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    // A component that cannot be built ends the run the same way as a failure of the scan or of
    // the delivery: one line on standard error and status 1.
    try {
        const InterruptGuard interrupt;
        RunStats stats;
        AiClient aiClient(settings.apiKey, settings.apiUrl, settings.modelTimeoutSeconds);
        const std::unique_ptr<CacheStore> analysisCache =
            openCacheStore(settings.cachePath, settings.jobs);
        AnalyzerOptions options;
        options.jobs = settings.jobs;
        options.retries = settings.modelRetries;
        options.makeClient = [&settings] {
            return std::make_unique<AiClient>(settings.apiKey, settings.apiUrl,
                                              settings.modelTimeoutSeconds);
        };
        options.stop = &interrupt.flag();
        options.stats = &stats;
        options.maxFileBytes = static_cast<std::size_t>(settings.maxFileBytes);
        options.useGitIgnore = settings.useGitIgnore;
        options.excludePatterns = settings.excludePatterns;
        options.shard = settings.shard;
        CodeAnalyzer analyzer(aiClient, *analysisCache, settings.model, std::move(options));

        std::cout << "Starting code analysis on folder: " << settings.dataPath << "\n";
        std::cout << kSeparator << "\n";
        json report;
        RunSummary summary;
        {
            // On a terminal, a status line follows the run; the run's lines pass above it.
            ProgressLine progress(stats);
            std::optional<console::ScopedSink> sink;
            if (progress.active()) {
                sink.emplace(progress);
            }
            const auto start = std::chrono::steady_clock::now();
            try {
                report = analyzer.analyzeFolder(settings.dataPath);
                if (interrupt.flag()) {
                    throw AnalysisInterrupted{};  // came after the last file: still no report
                }
            } catch (const AnalysisInterrupted&) {
                const std::size_t reviewed = stats.fromModel.load();
                console::writeLine(std::cerr, "Interrupted: " + std::to_string(reviewed) +
                                                  (reviewed == 1 ? " file was" : " files were") +
                                                  " reviewed by the model before the interrupt; "
                                                  "their reviews are kept in the cache");
                return interrupt.exitStatus();
            }
            summary = RunSummary::of(stats, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
            sink.reset();
            progress.finish(report, summary);
        }
        std::cout << kSeparator << "\n";
        int status =
            deliverReport(report, settings.dataPath, settings.uploadUrl, settings.authToken);
        status = std::max(status, writeFurtherOutputs(report, settings, summary));
        status = judgeModelOutcome(report, stats, status);
        if (status == 0) {
            status = applySeverityGate(report, settings.failOn, std::cerr);
        }
        return status;
    } catch (const std::exception& error) {
        std::cerr << "Fatal error: " << error.what() << "\n";
        return 1;
    }
}
