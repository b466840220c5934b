#include "app/run.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_client.h"
#include "ai/retry_policy.h"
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
#include "cache/stat_index.h"
#include "forge/github_review.h"
#include "forge/gitlab_review.h"
#include "forge/pull_request_findings.h"
#include "report/code_quality.h"
#include "report/dry_run_report.h"
#include "report/html_page.h"
#include "report/markdown_summary.h"
#include "report/progress_line.h"
#include "report/run_tally.h"
#include "report/sarif_writer.h"
#include "report/severity.h"
#include "review/code_analyzer.h"
#include "review/dry_run_plan.h"
#include "review/request_budget.h"
#include "review/run_stats.h"
#include "scan/work_tree.h"

namespace {

constexpr const char* kSeparator = "--------------------------------------------------";
// A run in which every model request failed reviewed nothing and is not a success; a run in
// which some failed says how many.
int judgeModelOutcome(const ModelOutcome& outcome, const RunStats& stats, int status) {
    if (outcome.failed == 0) {
        return status;
    }
    if (outcome.reviewed == 0) {
        console::writeLine(std::cerr, "No file was reviewed: " + std::to_string(outcome.failed) +
                                          (outcome.failed == 1 ? " file" : " files") +
                                          " ended in an API Error; the last: " + outcome.lastError);
        return 1;
    }
    const std::size_t sentAndFailed = outcome.failed - outcome.notSent;
    if (sentAndFailed == 0) {
        return status;  // only files over the budget: their line was written when it was spent
    }
    const std::size_t givenToModel = stats.fromModel.load() + sentAndFailed;
    std::string line = "Model requests failed: " + std::to_string(sentAndFailed) + " of " +
                       std::to_string(givenToModel) +
                       " files given to the model ended in an API Error";
    if (outcome.notSent > 0) {
        line += "; " + std::to_string(outcome.notSent) + " more were not sent";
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

// The stat index of the run (REVIEW_STAT_INDEX), or nothing. Beside an SQLite cache it is a
// table of the cache's file; a PostgreSQL cache is shared between machines while stats are
// not, so it then lives in a local file of its own. A run of a change reads only the few files
// the change touched, which are not worth reading the whole index for.
std::unique_ptr<StatIndex> openStatIndex(const Settings& settings, bool changeOnly) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(settings.dataPath, error);
    if (!settings.statIndex || changeOnly || error) {
        return nullptr;
    }
    const std::string_view cache(settings.cachePath);
    if (!cache.starts_with("postgresql://") && !cache.starts_with("postgres://")) {
        return std::make_unique<StatIndex>(settings.cachePath, folder.string(), false);
    }
    const std::filesystem::path file = localStatIndexPath();
    if (file.empty()) {
        return nullptr;
    }
    std::filesystem::create_directories(file.parent_path(), error);
    return std::make_unique<StatIndex>(file.string(), folder.string(), true);
}

// How the analysis runs, from the settings; the budget, the plan and the stop flag are the
// caller's. Every worker's client leaves out what `refusals` records.
AnalyzerOptions analyzerOptions(const Settings& settings, std::shared_ptr<const ChangeSet> changes,
                                RunStats& stats, const std::atomic<bool>& stop,
                                std::shared_ptr<MemberRefusals> refusals) {
    AnalyzerOptions options;
    options.jobs = settings.jobs;
    options.retries = settings.modelRetries;
    options.repair = settings.repairAnswers;
    options.makeClient = [&settings, refusals = std::move(refusals)] {
        auto client = std::make_unique<AiClient>(settings.apiKey, settings.apiUrl,
                                                 settings.modelTimeoutSeconds);
        client->setRequestMembers(settings.requestMembers, refusals);
        return client;
    };
    options.stop = &stop;
    options.stats = &stats;
    options.maxFileBytes = static_cast<std::size_t>(settings.maxFileBytes);
    options.splitLargeFiles = settings.splitLargeFiles;
    options.splitMaxBytes = static_cast<std::size_t>(settings.splitMaxBytes);
    options.numberLines = settings.numberLines;
    options.useGitIgnore = settings.useGitIgnore;
    options.excludePatterns = settings.excludePatterns;
    options.shard = settings.shard;
    options.changes = std::move(changes);
    return options;
}

// The run of REVIEW_DRY_RUN=1: the walk, the reads, the cache lookups and the cuts of a run, then
// what it would send, on standard output. Nothing is sent, stored or written.
int dryRun(const Settings& settings, std::shared_ptr<const ChangeSet> changes) {
    const InterruptGuard interrupt;
    RunStats stats;
    DryRunPlan plan;
    AiClient aiClient(settings.apiKey, settings.apiUrl, settings.modelTimeoutSeconds);
    const std::unique_ptr<CacheStore> analysisCache =
        openCacheStoreForLookups(settings.cachePath, settings.jobs);
    AnalyzerOptions options =
        analyzerOptions(settings, std::move(changes), stats, interrupt.flag(), nullptr);
    options.makeClient = nullptr;  // no request is made: the one client serves every worker
    options.plan = &plan;
    CodeAnalyzer analyzer(aiClient, *analysisCache, settings.model, std::move(options));

    std::cout << "Starting code analysis on folder: " << settings.dataPath << "\n";
    std::cout << kSeparator << "\n";
    try {
        analyzer.reviewFolder(settings.dataPath, {&plan});
        if (interrupt.flag()) {
            throw AnalysisInterrupted{};
        }
    } catch (const AnalysisInterrupted&) {
        console::writeLine(std::cerr,
                           "Interrupted: the dry run stopped before its plan was complete");
        return interrupt.exitStatus();
    }
    std::cout << kSeparator << "\n";
    const BudgetUse limits{0, settings.maxRequests, 0, settings.maxTokens};
    std::cout << dryRunReport(plan, RunSummary::of(stats, 0), limits) << std::flush;
    return 0;
}

}  // namespace

std::filesystem::path localStatIndexPath() {
    const char* cacheHome = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cacheHome != nullptr && cacheHome[0] == '/') {
        return std::filesystem::path(cacheHome) / "reviewer" / "stat_index.db";
    }
    if (home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / ".cache" / "reviewer" / "stat_index.db";
    }
    return {};
}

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
        settings.dataPath = folderToReview(*checked.arguments, std::move(settings.dataPath));
    } catch (const SettingError& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    // "reviewer help" where no folder "help" exists: the word was meant as --help.
    if (checked.arguments->folder && settings.dataPath == *checked.arguments->folder) {
        if (const std::optional<std::string> refusal = infoWordRefusal(settings.dataPath)) {
            std::cerr << *refusal << "\n";
            return 2;
        }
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
    if (settings.dryRun) {
        try {
            return dryRun(settings, changes);
        } catch (const std::exception& error) {
            std::cerr << "Fatal error: " << error.what() << "\n";
            return 1;
        }
    }
    try {
        const InterruptGuard interrupt;
        RunStats stats;
        AiClient aiClient(settings.apiKey, settings.apiUrl, settings.modelTimeoutSeconds);
        // What one worker's endpoint refused, every worker leaves out.
        const auto refusals = std::make_shared<MemberRefusals>();
        aiClient.setRequestMembers(settings.requestMembers, refusals);
        const std::unique_ptr<CacheStore> analysisCache =
            openCacheStore(settings.cachePath, settings.jobs);
        RequestBudget budget(settings.maxRequests, settings.maxTokens);
        AnalyzerOptions options =
            analyzerOptions(settings, changes, stats, interrupt.flag(), refusals);
        if (budget.limited()) {
            options.budget = &budget;
        }
        const std::unique_ptr<StatIndex> statIndex = openStatIndex(settings, changes != nullptr);
        options.statIndex = statIndex.get();
        CodeAnalyzer analyzer(aiClient, *analysisCache, settings.model, std::move(options));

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
            htmlPage.emplace(settings.htmlPath, HtmlPageOptions{settings.dataPath, {}, filter});
        }
        std::optional<CodeQualitySink> codeQuality;
        if (!settings.codeQualityPath.empty()) {
            codeQuality.emplace(settings.codeQualityPath, settings.dataPath,
                                folderInWorkTree(settings.dataPath).value_or(""), filter);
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
        if (codeQuality) {
            furtherOutputs.push_back(&*codeQuality);
        }
        sinks.insert(sinks.end(), furtherOutputs.begin(), furtherOutputs.end());
        // The pull request's review is posted once every file output is written.
        std::optional<PullRequestFindings> pullRequestFindings;
        if (settings.gitHubPullRequest || settings.gitLabMergeRequest) {
            pullRequestFindings.emplace(settings.dataPath, filter);
            sinks.push_back(&*pullRequestFindings);
        }

        std::cout << "Starting code analysis on folder: " << settings.dataPath << "\n";
        std::cout << kSeparator << "\n";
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
            if (budget.limited()) {
                summary.budget = budget.use();
            }
            sink.reset();
            SummaryIssues issues{tally.countedIssues(), std::nullopt, {}};
            if (filter.leavesOut()) {
                issues.total = tally.issues().total();
                issues.where = filter.countedWhere();
            }
            progress.finish(issues, summary);
        }
        std::cout << kSeparator << "\n";
        delivery->finish(summary);
        int status = delivery->exitStatus();
        // The SARIF log, the Markdown summary, the HTML page and the Code Quality report: 1 when
        // one of them could not be written (each failure is reported by its own line).
        for (ReportSink* output : furtherOutputs) {
            output->finish(summary);
            status = std::max(status, output->exitStatus());
        }
        if (pullRequestFindings) {
            pullRequestFindings->finish(summary);
            const auto sleep = [&interrupt](std::chrono::seconds wait) {
                sleepUnlessStopped(wait, interrupt.flag());
            };
            const auto maxComments = static_cast<std::size_t>(settings.pullRequestMaxComments);
            const int posted =
                settings.gitHubPullRequest
                    ? postGitHubReview(*settings.gitHubPullRequest, *pullRequestFindings,
                                       settings.dataPath, maxComments, std::cerr, sleep)
                    : postGitLabReview(*settings.gitLabMergeRequest, *pullRequestFindings,
                                       settings.dataPath, maxComments, std::cerr, sleep);
            status = std::max(status, posted);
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
