#include "app/run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_client.h"
#include "app/arguments.h"
#include "app/config.h"
#include "app/help.h"
#include "app/interrupt.h"
#include "app/output_paths.h"
#include "app/report_delivery.h"
#include "app/settings.h"
#include "app/version.h"
#include "base/console.h"
#include "cache/cache_factory.h"
#include "report/console_lines.h"
#include "report/html_page.h"
#include "report/markdown_summary.h"
#include "report/progress_line.h"
#include "report/run_tally.h"
#include "report/sarif_writer.h"
#include "report/severity.h"
#include "review/code_analyzer.h"
#include "review/run_stats.h"

namespace {

constexpr const char* kSeparator = "--------------------------------------------------";
// A run in which every model request failed reviewed nothing and is not a success; a run in
// which some failed says how many.
int judgeModelOutcome(const ModelOutcome& outcome, const RunStats& stats, int status) {
    // The files held back end in an API Error entry too, and are counted with the failed here.
    const std::size_t withApiError = outcome.failed + outcome.heldBack;
    if (withApiError == 0) {
        return status;
    }
    if (outcome.reviewed == 0) {
        console::writeLine(std::cerr, "No file was reviewed: " + std::to_string(withApiError) +
                                          (withApiError == 1 ? " file" : " files") +
                                          " ended in an API Error; the last: " + outcome.lastError);
        return 1;
    }
    const std::size_t givenToModel = stats.fromModel.load() + outcome.failed;
    std::string line = "Model requests failed: " + std::to_string(outcome.failed) + " of " +
                       std::to_string(givenToModel) +
                       " files given to the model ended in an API Error";
    if (outcome.heldBack > 0) {
        line += "; " + std::to_string(outcome.heldBack) + " more were not sent";
    }
    console::writeLine(std::cerr, line);
    return status;
}

// The change to review when REVIEW_BASE is set, computed before anything is sent; a folder that
// is no directory is left to the walk, which says so in its own words.
std::shared_ptr<const ChangeSet> changeToReview(const Settings& settings) {
    std::error_code error;
    if (settings.reviewBase.empty() || !std::filesystem::is_directory(settings.dataPath, error)) {
        return nullptr;
    }
    return std::make_shared<const ChangeSet>(
        ChangeSet::compute(settings.dataPath, settings.reviewBase));
}

}  // namespace

int runReviewer(int argc, const char* const* argv) {
    // --help and --version read, send and write nothing.
    if (const std::optional<int> answered = handleInfoArguments(argc, argv, std::cout)) {
        return *answered;
    }
    // An argument the program does not know ends the run before anything is read or sent.
    const ArgumentCheck checked = checkArguments(argc, argv);
    if (!checked.arguments) {
        std::cerr << checked.refusal << "\n";
        return 2;
    }
    const std::string commandLine = lookupLine(joinCommandLine(argc, argv), *checked.arguments);
    Settings settings;
    try {
        settings = Settings::resolve(commandLine);
    } catch (const SettingError& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    // One output written over another, or over the cache, would destroy it: nothing starts.
    if (const std::optional<std::string> clash = sameFileClash(runOutputFiles(settings))) {
        std::cerr << *clash << "\n";
        return 1;
    }
    std::shared_ptr<const ChangeSet> changes;
    try {
        changes = changeToReview(settings);
    } catch (const ChangeSetError& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    const IssueFilter filter(changes, settings.reviewFilter, settings.dataPath);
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
        options.splitLargeFiles = settings.splitLargeFiles;
        options.splitMaxBytes = static_cast<std::size_t>(settings.splitMaxBytes);
        options.numberLines = settings.numberLines;
        options.useGitIgnore = settings.useGitIgnore;
        options.excludePatterns = settings.excludePatterns;
        options.shard = settings.shard;
        options.changes = changes;

        // Every output takes the entries as they come; none holds the report.
        RunTally tally(filter);
        const std::unique_ptr<ReportSink> delivery =
            makeReportDelivery(settings.dataPath, settings.uploadUrl, settings.authToken);
        std::optional<SarifSink> sarif;
        if (!settings.sarifPath.empty()) {
            sarif.emplace(settings.sarifPath, settings.dataPath,
                          std::filesystem::absolute(settings.dataPath).string(), kReviewerVersion,
                          filter);
        }
        std::optional<MarkdownSink> markdown;
        if (!settings.markdownPath.empty()) {
            markdown.emplace(settings.markdownPath, settings.dataPath, kMarkdownSummaryLimit,
                             filter);
        }
        std::optional<HtmlPage> htmlPage;
        if (!settings.htmlPath.empty()) {
            htmlPage.emplace(settings.htmlPath, HtmlPageOptions{settings.dataPath, filter});
        }
        std::vector<ReportSink*> sinks = {&tally, delivery.get()};
        // The further outputs, in the order they are written after the report.
        std::vector<ReportSink*> furtherOutputs;
        if (sarif) {
            furtherOutputs.push_back(&*sarif);
        }
        if (markdown) {
            furtherOutputs.push_back(&*markdown);
        }
        if (htmlPage) {
            furtherOutputs.push_back(&*htmlPage);
        }
        sinks.insert(sinks.end(), furtherOutputs.begin(), furtherOutputs.end());

        std::cout << "Starting code analysis on folder: " << settings.dataPath << "\n";
        std::cout << kSeparator << "\n";
        RunSummary summary;
        {
            // On a terminal, a status line follows the run; the run's lines pass above it.
            ProgressLine progress(stats);
            std::optional<console::ScopedSink> sink;
            ConsoleLines plainLines;
            options.events = &plainLines;
            if (progress.active()) {
                sink.emplace(progress);
                options.events = &progress;
            }
            CodeAnalyzer analyzer(aiClient, *analysisCache, settings.model, std::move(options));
            const auto start = std::chrono::steady_clock::now();
            try {
                analyzer.reviewFolder(settings.dataPath, sinks);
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
            progress.finish(tally.issues(), summary);
        }
        std::cout << kSeparator << "\n";
        delivery->finish(summary);
        int status = delivery->exitStatus();
        // The SARIF log, the Markdown summary and the HTML page: 1 when one of them could not be
        // written (each failure is reported by its own line).
        for (ReportSink* output : furtherOutputs) {
            output->finish(summary);
            status = std::max(status, output->exitStatus());
        }
        if (filter.leavesOut()) {
            const std::string leftOut =
                filter.leftOutLine(tally.countedIssues().total(), tally.issues().total());
            if (!leftOut.empty()) {
                console::writeLine(std::cerr, leftOut);
            }
        }
        status = judgeModelOutcome(tally.outcome(), stats, status);
        if (status == 0) {
            status = applySeverityGate(tally.countedIssues(), settings.failOn, std::cerr);
        }
        return status;
    } catch (const std::exception& error) {
        std::cerr << "Fatal error: " << error.what() << "\n";
        return 1;
    }
}
