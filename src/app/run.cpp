#include "app/run.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "ai/ai_client.h"
#include "ai/retry_policy.h"
#include "app/arguments.h"
#include "app/config.h"
#include "app/help.h"
#include "app/interrupt.h"
#include "app/output_paths.h"
#include "app/report_delivery.h"
#include "app/setting_values.h"
#include "app/settings.h"
#include "app/version.h"
#include "base/atomic_file.h"
#include "base/console.h"
#include "base/exit_status.h"
#include "cache/cache_factory.h"
#include "cache/stat_index.h"
#include "forge/github_review.h"
#include "forge/gitlab_review.h"
#include "forge/pull_request_findings.h"
#include "report/code_quality.h"
#include "report/console_lines.h"
#include "report/dry_run_report.h"
#include "report/html_page.h"
#include "report/markdown_summary.h"
#include "report/output_file.h"
#include "report/progress_line.h"
#include "report/report_file.h"
#include "report/run_tally.h"
#include "report/sarif_writer.h"
#include "report/severity.h"
#include "report/severity_gate.h"
#include "report/viewing_sink.h"
#include "review/code_analyzer.h"
#include "review/dry_run_plan.h"
#include "review/request_budget.h"
#include "review/request_gate.h"
#include "review/run_stats.h"
#include "scan/work_tree.h"

namespace {

constexpr const char* kSeparator = "--------------------------------------------------";

// What a run is set up with once its arguments and settings are known and nothing is sent yet.
struct RunPlan {
    Settings settings;
    std::shared_ptr<const ChangeSet> changes;  // REVIEW_BASE's change; nullptr for every file
    IssueFilter filter;
};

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

// The arguments, the settings, the outputs' paths and the change: a plan, or the status of a
// run that ends here with one line on standard error.
std::variant<RunPlan, ExitStatus> planRun(int argc, const char* const* argv) {
    // An argument the program does not know ends the run before anything is read or sent.
    const ArgumentCheck checked = checkArguments(argc, argv);
    if (!checked.arguments) {
        std::cerr << checked.refusal << "\n";
        return ExitStatus::ArgumentRefused;
    }
    RunPlan plan;
    try {
        plan.settings =
            Settings::resolve(lookupLine(joinCommandLine(argc, argv), *checked.arguments));
        plan.settings.dataPath =
            folderToReview(*checked.arguments, std::move(plan.settings.dataPath));
    } catch (const SettingError& error) {
        std::cerr << error.what() << "\n";
        return ExitStatus::Failure;
    }
    // "reviewer help" where no folder "help" exists: the word was meant as --help.
    if (checked.arguments->folder && plan.settings.dataPath == *checked.arguments->folder) {
        if (const std::optional<std::string> refusal = infoWordRefusal(plan.settings.dataPath)) {
            std::cerr << *refusal << "\n";
            return ExitStatus::ArgumentRefused;
        }
    }
    // One output written over another, or over the cache, would destroy it: nothing starts.
    if (const std::optional<std::string> clash = sameFileClash(runOutputFiles(plan.settings))) {
        std::cerr << *clash << "\n";
        return ExitStatus::Failure;
    }
    try {
        plan.changes = changeToReview(plan.settings);
    } catch (const ChangeSetError& error) {
        std::cerr << error.what() << "\n";
        return ExitStatus::Failure;
    }
    plan.filter = IssueFilter(plan.changes, plan.settings.reviewFilter, plan.settings.dataPath);
    return plan;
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

// How the analysis runs, from the settings; the budget, the plan, the stat index and the stop
// flag are the caller's. Every worker's client leaves out what `refusals` records.
AnalyzerOptions analyzerOptionsOf(const RunPlan& plan, const std::atomic<bool>& stop,
                                  RunStats& stats, std::shared_ptr<MemberRefusals> refusals) {
    const Settings& settings = plan.settings;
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
    options.changes = plan.changes;
    return options;
}

// Every output of a run, fed the entries as they come; none holds the report.
struct RunOutputs {
    explicit RunOutputs(const RunPlan& plan)
        : filter(plan.filter),
          tally(plan.filter),
          delivery(makeReportDelivery(plan.settings.dataPath, plan.settings.uploadUrl,
                                      plan.settings.authToken)) {
        const Settings& settings = plan.settings;
        if (!settings.sarifPath.empty()) {
            sarif.emplace(settings.sarifPath, settings.dataPath,
                          std::filesystem::absolute(settings.dataPath).string(), kReviewerVersion,
                          plan.filter);
        }
        if (!settings.markdownPath.empty()) {
            markdown.emplace(settings.markdownPath, settings.dataPath, kMarkdownSummaryLimit,
                             plan.filter);
        }
        if (!settings.htmlPath.empty()) {
            htmlPage.emplace(settings.htmlPath, HtmlPageOptions{settings.dataPath, plan.filter});
        }
        if (!settings.codeQualityPath.empty()) {
            codeQuality.emplace(settings.codeQualityPath, settings.dataPath,
                                folderInWorkTree(settings.dataPath).value_or(""), plan.filter);
        }
        // The pull request's review is posted once every file output is written.
        if (settings.gitHubPullRequest || settings.gitLabMergeRequest) {
            pullRequestFindings.emplace(settings.dataPath, plan.filter);
        }
    }

    // The further outputs, in the order they are written after the report.
    std::vector<ReportSink*> further() {
        std::vector<ReportSink*> outputs;
        if (sarif) {
            outputs.push_back(&*sarif);
        }
        if (markdown) {
            outputs.push_back(&*markdown);
        }
        if (htmlPage) {
            outputs.push_back(&*htmlPage);
        }
        if (codeQuality) {
            outputs.push_back(&*codeQuality);
        }
        return outputs;
    }
    // What the pass feeds: the report's delivery, and every writer of a view of the entries
    // behind one SharedViews, which views each entry once for all of them.
    std::vector<ReportSink*> all() {
        std::vector<ViewingSink*> writers = {&tally};
        for (ViewingSink* writer :
             {static_cast<ViewingSink*>(sarif ? &*sarif : nullptr),
              static_cast<ViewingSink*>(markdown ? &*markdown : nullptr),
              static_cast<ViewingSink*>(htmlPage ? &*htmlPage : nullptr),
              static_cast<ViewingSink*>(codeQuality ? &*codeQuality : nullptr),
              static_cast<ViewingSink*>(pullRequestFindings ? &*pullRequestFindings : nullptr)}) {
            if (writer != nullptr) {
                writers.push_back(writer);
            }
        }
        views.emplace(filter, std::move(writers));
        return {&*views, delivery.get()};
    }

    IssueFilter filter;
    RunTally tally;
    std::unique_ptr<ReportSink> delivery;
    std::optional<SarifSink> sarif;
    std::optional<MarkdownSink> markdown;
    std::optional<HtmlPageSink> htmlPage;
    std::optional<CodeQualitySink> codeQuality;
    std::optional<PullRequestFindings> pullRequestFindings;
    std::optional<SharedViews> views;
};

// The pass over the folder with its console lines, and on a terminal the status line and its
// summary: the run's counts, or nothing when the run was interrupted (said by its line).
// What the pass needs beside the plan: the model client, the cache, the stop flag, the counters,
// and what a real run adds (the budget, the stat index, what the endpoint refused).
struct PassParts {
    AiClient& aiClient;
    CacheStore& cache;
    const InterruptGuard& interrupt;
    RunStats& stats;
    RequestBudget& budget;
    StatIndex* statIndex;
    std::shared_ptr<MemberRefusals> refusals;
};

std::optional<RunSummary> reviewFolder(const RunPlan& plan, const PassParts& parts,
                                       RunOutputs& outputs) {
    RunStats& stats = parts.stats;
    const InterruptGuard& interrupt = parts.interrupt;
    ProgressLine progress(stats);
    std::optional<console::ScopedSink> sink;
    ConsoleLines plainLines;
    AnalyzerOptions options = analyzerOptionsOf(plan, interrupt.flag(), stats, parts.refusals);
    if (parts.budget.limited()) {
        options.budget = &parts.budget;
    }
    options.statIndex = parts.statIndex;
    options.events = &plainLines;
    if (progress.active()) {
        // The run's lines pass above the status line.
        sink.emplace(progress);
        options.events = &progress;
    }
    CodeAnalyzer analyzer(parts.aiClient, parts.cache, plan.settings.model, std::move(options));
    const auto start = std::chrono::steady_clock::now();
    try {
        analyzer.reviewFolder(plan.settings.dataPath, outputs.all());
        if (interrupt.flag()) {
            throw AnalysisInterrupted{};  // came after the last file: still no report
        }
    } catch (const AnalysisInterrupted&) {
        const std::size_t reviewed = stats.fromModel.load();
        console::writeLine(std::cerr, "Interrupted: " + std::to_string(reviewed) +
                                          (reviewed == 1 ? " file was" : " files were") +
                                          " reviewed by the model before the interrupt; "
                                          "their reviews are kept in the cache");
        return std::nullopt;
    }
    RunSummary summary =
        RunSummary::of(stats, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
    if (parts.budget.limited()) {
        summary.budget = parts.budget.use();
    }
    sink.reset();
    SummaryIssues issues{outputs.tally.countedIssues(), std::nullopt, {}};
    if (plan.filter.leavesOut()) {
        issues.total = outputs.tally.issues().total();
        issues.where = plan.filter.countedWhere();
    }
    progress.finish(issues, summary);
    return summary;
}

// The report, then the further outputs (the SARIF log, the Markdown summary, the HTML page and
// the Code Quality report), then the pull request's review: Failure when one could not be
// delivered (each failure is reported by its own line).
ExitStatus finishOutputs(const RunPlan& plan, RunOutputs& outputs, const RunSummary& summary,
                         const InterruptGuard& interrupt) {
    outputs.delivery->finish(summary);
    ExitStatus status = outputs.delivery->exitStatus();
    for (ReportSink* output : outputs.further()) {
        output->finish(summary);
        status = worseOf(status, output->exitStatus());
    }
    if (outputs.pullRequestFindings) {
        const Settings& settings = plan.settings;
        PullRequestFindings& findings = *outputs.pullRequestFindings;
        findings.finish(summary);
        const auto sleep = [&interrupt](std::chrono::seconds wait) {
            sleepUnlessStopped(wait, interrupt.flag());
        };
        const auto maxComments = static_cast<std::size_t>(settings.pullRequestMaxComments);
        const int posted = settings.gitHubPullRequest
                               ? postGitHubReview(*settings.gitHubPullRequest, findings,
                                                  settings.dataPath, maxComments, std::cerr, sleep)
                               : postGitLabReview(*settings.gitLabMergeRequest, findings,
                                                  settings.dataPath, maxComments, std::cerr, sleep);
        status = worseOf(status, static_cast<ExitStatus>(posted));
    }
    return status;
}

// A run in which every model request failed reviewed nothing and is not a success; a run in
// which some failed says how many.
ExitStatus judgeModelOutcome(const ModelOutcome& outcome, const RunStats& stats,
                             ExitStatus status) {
    // The files held back end in an API Error entry too, and are counted with the failed here.
    const std::size_t withApiError = outcome.failed + outcome.heldBack;
    if (withApiError == 0) {
        return status;
    }
    if (outcome.reviewed == 0) {
        console::writeLine(std::cerr, "No file was reviewed: " + std::to_string(withApiError) +
                                          (withApiError == 1 ? " file" : " files") +
                                          " ended in an API Error; the last: " + outcome.lastError);
        return ExitStatus::Failure;
    }
    if (outcome.failed == 0) {
        return status;  // only files over the budget: their line was written when it was spent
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

// The status of a run whose outputs are finished: the outputs', the model's, then the gate's.
ExitStatus exitStatusOf(const RunPlan& plan, const RunOutputs& outputs, const RunStats& stats,
                        ExitStatus status) {
    const RunTally& tally = outputs.tally;
    if (plan.filter.leavesOut()) {
        const std::string leftOut =
            plan.filter.leftOutLine(tally.countedIssues().total(), tally.issues().total());
        if (!leftOut.empty()) {
            console::writeLine(std::cerr, leftOut);
        }
    }
    status = judgeModelOutcome(tally.outcome(), stats, status);
    if (status == ExitStatus::Success) {
        status = applySeverityGate(tally.countedIssues(), plan.settings.failOn, std::cerr);
    }
    return status;
}

// The run itself. A component that cannot be built ends it the same way as a failure of the
// scan or of the delivery: one line on standard error and Failure.
ExitStatus run(const RunPlan& plan) {
    const Settings& settings = plan.settings;
    try {
        const InterruptGuard interrupt;
        RunStats stats;
        AiClient aiClient(settings.apiKey, settings.apiUrl, settings.modelTimeoutSeconds);
        // What one worker's endpoint refused, every worker leaves out.
        const auto refusals = std::make_shared<MemberRefusals>();
        aiClient.setRequestMembers(settings.requestMembers, refusals);
        const std::unique_ptr<CacheStore> cache = openCacheStore(settings.cachePath, settings.jobs);
        RequestBudget budget(settings.maxRequests, settings.maxTokens);
        const std::unique_ptr<StatIndex> statIndex =
            openStatIndex(settings, plan.changes != nullptr);
        RunOutputs outputs(plan);

        std::cout << "Starting code analysis on folder: " << settings.dataPath << "\n";
        std::cout << kSeparator << "\n";
        const PassParts parts{aiClient, *cache,          interrupt, stats,
                              budget,   statIndex.get(), refusals};
        const std::optional<RunSummary> summary = reviewFolder(plan, parts, outputs);
        if (!summary) {
            return interrupt.exitStatus();
        }
        std::cout << kSeparator << "\n";
        const ExitStatus delivered = finishOutputs(plan, outputs, *summary, interrupt);
        return exitStatusOf(plan, outputs, stats, delivered);
    } catch (const std::exception& error) {
        std::cerr << "Fatal error: " << error.what() << "\n";
        return ExitStatus::Failure;
    }
}

// What writing the outputs would fail on that shows without writing anything (a folder that is
// missing or may not be written, a folder in a file's place): for each, the line a run gives at
// its end, and Failure.
ExitStatus checkOutputs(const Settings& settings) {
    ExitStatus status = ExitStatus::Success;
    if (settings.uploadUrl.empty()) {
        const std::string report = reportFilePath(settings.dataPath);
        if (const int error = replacementProblem(report); error != 0) {
            status = reportWriteFailure("report", report,
                                        std::system_error(error, std::generic_category(), report));
        }
    }
    const std::pair<const char*, const std::string&> further[] = {
        {"SARIF log", settings.sarifPath},
        {"Markdown summary", settings.markdownPath},
        {"HTML page", settings.htmlPath},
        {"Code Quality report", settings.codeQualityPath},
    };
    for (const auto& [what, path] : further) {
        if (path.empty()) {
            continue;
        }
        if (const std::optional<std::system_error> problem = outputFileProblem(path)) {
            status = worseOf(status, reportWriteFailure(what, path, *problem));
        }
    }
    return status;
}

// The run of REVIEW_DRY_RUN=1: the walk, the reads, the cache lookups and the cuts of a run, then
// what it would send, on standard output, and what writing the outputs would fail on. Nothing is
// sent, stored or written.
ExitStatus dryRun(const RunPlan& plan) {
    const Settings& settings = plan.settings;
    try {
        const InterruptGuard interrupt;
        RunStats stats;
        DryRunPlan dryRunPlan;
        AiClient aiClient(settings.apiKey, settings.apiUrl, settings.modelTimeoutSeconds);
        const std::unique_ptr<CacheStore> cache =
            openCacheStoreForLookups(settings.cachePath, settings.jobs);
        ConsoleLines lines;
        AnalyzerOptions options = analyzerOptionsOf(plan, interrupt.flag(), stats, nullptr);
        options.makeClient = nullptr;  // no request is made: the one client serves every worker
        options.plan = &dryRunPlan;
        options.events = &lines;
        CodeAnalyzer analyzer(aiClient, *cache, settings.model, std::move(options));

        std::cout << "Starting code analysis on folder: " << settings.dataPath << "\n";
        std::cout << kSeparator << "\n";
        try {
            analyzer.reviewFolder(settings.dataPath, {&dryRunPlan});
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
        std::cout << dryRunReport(dryRunPlan, RunSummary::of(stats, 0), limits) << std::flush;
        return checkOutputs(settings);
    } catch (const std::exception& error) {
        std::cerr << "Fatal error: " << error.what() << "\n";
        return ExitStatus::Failure;
    }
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
    std::variant<RunPlan, ExitStatus> plan = planRun(argc, argv);
    if (const ExitStatus* ended = std::get_if<ExitStatus>(&plan)) {
        return exitCode(*ended);
    }
    const RunPlan& ready = std::get<RunPlan>(plan);
    return exitCode(ready.settings.dryRun ? dryRun(ready) : run(ready));
}
