// Parallel, patient model requests, measured: the real reviewer against a loopback provider that
// takes L ms a request, serves K at once (429 with Retry-After beyond that) and can fail every
// Nth request with 503. Every scenario starts from an empty cache and prints one line: wall time
// against the ideal ceil(files / min(jobs, K)) * L, what the provider saw, and the files whose
// report entry is an error ("lost").
//   0  1 worker, 40 files, L = 500 ms, K = 8: the baseline of the speed-up
//   1  8 workers, 200 files, L = 500 ms, K = 8                       ratio target <= 1.25
//   2  16 workers, 5 retries, same provider: half the requests refused  no loss, ratio <= 2
//   3  8 workers, 3 retries, every 10th request 503                     no loss
//   4  peak memory of 10 000 files at 64 workers (L = 1 ms, K = 64), against 1 worker
// Usage: reviewer_provider_bench [--files N] [--baseline-files N] [--memory-files N]
//                                [--only 0,1,2,3,4] [--trace] [--reviewer PATH] [--work DIR]
//                                [--keep]
// --trace writes each run's requests as the provider saw them to <work>/runN.trace: seconds
// since the provider started, status, and a digest that is the same for every request of a file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_cli.h"
#include "bench/child_process.h"
#include "bench/provider_server.h"
#include "bench/source_tree.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Options {
    std::size_t files = 200;
    std::size_t baselineFiles = 40;
    std::size_t memoryFiles = 10000;
    bool keep = false;
    bool trace = false;
    std::string only = "0,1,2,3,4";  // the scenarios to run
    std::string reviewer = REVIEWER_EXECUTABLE;
    fs::path work;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Called only in the branches whose option takes a value, so --trace and --keep never ask
        // for one.
        const auto value = [&] { return bench::optionValue(i, argc, argv); };
        if (arg == "--files") {
            // At least one file, because with none the ideal time would be 0 and measure() divides
            // by it. Text that is not a number makes std::stoul throw, which main() turns into
            // exit status 1.
            options.files = std::max<std::size_t>(1, std::stoul(value()));
        } else if (arg == "--baseline-files") {
            options.baselineFiles = std::max<std::size_t>(1, std::stoul(value()));
        } else if (arg == "--memory-files") {
            options.memoryFiles = std::max<std::size_t>(1, std::stoul(value()));
        } else if (arg == "--reviewer") {
            options.reviewer = value();
        } else if (arg == "--only") {
            options.only = value();
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--work") {
            options.work = value();
        } else {
            throw std::runtime_error("unknown argument " + arg);
        }
    }
    return options;
}

// One row of the table: which tree is reviewed, how the provider behaves and how the reviewer is
// set up. The first character of the label must be the scenario's digit, since run() selects by
// it. The tree is borrowed and has to outlive the scenario.
struct Scenario {
    std::string label;
    const bench::SourceTree* tree;
    fs::path treeRoot;
    bench::ProviderBehaviour provider;
    int jobs = 1;
    int retries = 0;
    bool timed = true;  // false: the line is about memory, the ideal means nothing
    std::optional<double> ratioTarget;
    bool mustLoseNothing = false;
};

struct Measured {
    bench::ChildOutcome run;
    bench::ProviderCounts provider;
    std::size_t entries = 0;
    std::size_t lost = 0;  // report entries holding an error
    double idealSeconds = 0;
    // Also true when the scenario sets no target; print() then leaves the verdict blank instead of
    // showing "met".
    bool met = true;
};

double mib(long kib) {
    return static_cast<double>(kib) / 1024;
}

// Runs the chosen scenarios in sequence: run() writes the trees, then passes each scenario to
// measure() and the result to print(). The baseline rate is stored between those two calls, so the
// rows that follow can show their speed-up.
class ProviderBench {
  public:
    ProviderBench(const Options& options, fs::path work)
        : options(options), work(std::move(work)) {}

    void run();

  private:
    Measured measure(const Scenario& scenario);
    void print(const Scenario& scenario, const Measured& measured) const;
    bench::SourceTree writeTree(const fs::path& root, std::size_t files) const {
        const bench::SourceTree tree =
            bench::writeSourceTree(root, files, bench::SizeSpread::Uniform);
        std::printf("tree %s: %zu files, %.1f MB\n", root.filename().c_str(), tree.reviewed.size(),
                    static_cast<double>(tree.reviewedBytes) / 1e6);
        return tree;
    }
    // Looks for the digit anywhere in the text, so the commas carry no meaning: "02" selects the
    // same scenarios as "0,2".
    bool selected(char scenario) const { return options.only.find(scenario) != std::string::npos; }
    // For results that make a measurement meaningless, not for missed targets: the exception ends
    // the whole bench, and main() then keeps the work folder.
    void expect(bool condition, const std::string& what) const {
        if (!condition) {
            throw std::runtime_error("check failed: " + what + " (see " + work.string() + ")");
        }
    }

    // A reference, so the options must outlive this object; main() holds both in the same scope.
    const Options& options;
    fs::path work;
    // Stays 0 when scenario 0 is not selected, and print() then shows "-" for the speed-up.
    double baselineFilesPerSecond = 0;
    // Counts the runs made, not the scenarios: with --only 1,3 the files of scenario 3 are named
    // run2.
    int serial = 0;
};

// Runs the reviewer once against a fresh provider, then judges the run by the report it wrote.
// Throws when the exit status or the report is not usable; a missed target or lost files are only
// recorded in the result.
Measured ProviderBench::measure(const Scenario& scenario) {
    const std::string name = "run" + std::to_string(++serial);
    const fs::path cache = work / (name + ".db");
    const fs::path report = scenario.treeRoot / "analysis_report.json";
    fs::remove(cache);
    // Scenarios on the same tree write their report to the same path. An old one left there could
    // pass for the output of a run that wrote none.
    fs::remove(report);

    Measured measured;
    {
        // The provider lives only in this block, so its counts and events are taken before the
        // closing brace, after the reviewer's run.
        bench::ProviderServer provider(scenario.provider);
        const std::vector<std::string> environment = {
            "PATH=/usr/bin:/bin",
            "DATA_PATH=" + scenario.treeRoot.string(),
            "DATA_CACHE_PATH=" + cache.string(),
            "DATA_UPLOAD_URL=",
            "DATA_AUTH_TOKEN=",
            "OPENAI_API_KEY=bench-key",
            "OPENAI_API_URL=" + provider.baseUrl(),
            "OPENAI_MODEL=bench-model",
            "REVIEW_JOBS=" + std::to_string(scenario.jobs),
            "OPENAI_RETRIES=" + std::to_string(scenario.retries),
        };
        measured.run = bench::runChild({options.reviewer}, environment, work / (name + ".out"),
                                       work / (name + ".err"));
        measured.provider = provider.counts();
        if (options.trace) {
            std::ofstream trace(work / (name + ".trace"));
            for (const bench::ProviderEvent& event : provider.events()) {
                // std::hex stays set on the stream, so std::dec has to undo it; otherwise the next
                // line's status 503 would appear as 1f7.
                trace << event.arrivedSeconds << ' ' << event.status << ' ' << std::hex
                      << event.bodyDigest << std::dec << '\n';
            }
        }
    }
    // Status 1 is accepted like 0, so such a run is still judged by its report, and the status is
    // shown in the table. Anything else stops the bench.
    expect(measured.run.status == 0 || measured.run.status == 1,
           scenario.label + ": reviewer ended with status " + std::to_string(measured.run.status));
    std::ifstream in(report);
    expect(in.good(), scenario.label + ": " + report.string() + " written");
    const nlohmann::json entries = nlohmann::json::parse(in);
    measured.entries = entries.size();
    for (const nlohmann::json& entry : entries) {
        measured.lost += entry.at("result").contains("error") ? 1 : 0;
    }
    // A lost file still has an entry, one that holds an error. A differing count therefore means
    // the report itself does not fit the tree, and no ratio is worth printing.
    expect(measured.entries == scenario.tree->reviewed.size(),
           scenario.label + ": one report entry per file");
    // Reached only when the checks passed; after a failed one the cache stays in the work folder
    // with the output files.
    fs::remove(cache);

    const double files = static_cast<double>(measured.entries);
    // Workers beyond the provider's capacity cannot shorten the ideal: 16 jobs at a capacity of 8
    // count as 8.
    const double parallel = static_cast<double>(
        std::min<std::size_t>(static_cast<std::size_t>(scenario.jobs), scenario.provider.capacity));
    // Rounded up, because a last, partly filled round still takes the full latency. 200 files at 8
    // in parallel and 500 ms make 25 rounds or 12.5 s; 201 files make 26 rounds or 13 s.
    measured.idealSeconds = std::ceil(files / parallel) *
                            std::chrono::duration<double>(scenario.provider.latency).count();
    const double ratio = measured.run.seconds / measured.idealSeconds;
    // A target that is not set counts as met. With a target of 1.25 and an ideal of 12.5 s, the
    // run may take up to 15.625 s.
    measured.met = (!scenario.ratioTarget || ratio <= *scenario.ratioTarget) &&
                   (!scenario.mustLoseNothing || measured.lost == 0);
    return measured;
}

void ProviderBench::print(const Scenario& scenario, const Measured& measured) const {
    const double filesPerSecond = static_cast<double>(measured.entries) / measured.run.seconds;
    // The columns start as "-" and are overwritten only where the figure means something for this
    // scenario.
    char ideal[16] = "-";
    char ratio[16] = "-";
    char speedUp[16] = "-";
    if (scenario.timed) {
        std::snprintf(ideal, sizeof ideal, "%.2f", measured.idealSeconds);
        std::snprintf(ratio, sizeof ratio, "%.2f", measured.run.seconds / measured.idealSeconds);
        // run() stores the baseline rate before it prints that row, so the baseline shows a
        // speed-up of 1.0 against itself.
        if (baselineFilesPerSecond > 0) {
            std::snprintf(speedUp, sizeof speedUp, "%.1f", filesPerSecond / baselineFilesPerSecond);
        }
    }
    char target[16] = "-";
    if (scenario.ratioTarget) {
        std::snprintf(target, sizeof target, "<= %.2f", *scenario.ratioTarget);
    }
    char peak[24];
    std::snprintf(peak, sizeof peak, "%zu/%zu", measured.provider.peakOffered,
                  measured.provider.peakServed);
    const bool judged = scenario.ratioTarget || scenario.mustLoseNothing;
    std::printf(
        "%-30s %6zu %4d %4d %8.2f %7s %6s %7s %8.1f %6s %8zu %6zu %5zu %5zu %7s %5zu %8.1f %4d  "
        "%s\n",
        scenario.label.c_str(), measured.entries, scenario.jobs, scenario.retries,
        measured.run.seconds, ideal, ratio, target, filesPerSecond, speedUp,
        measured.provider.requests, measured.provider.tooManyRequests,
        measured.provider.unavailable, measured.lost, peak, measured.provider.connections,
        mib(measured.run.peakKiB), measured.run.status,
        judged ? (measured.met ? "met" : "MISSED") : "");
    // Pushes the row out at once: a redirected stdout is usually buffered in blocks, and the next
    // run may take a long time.
    std::fflush(stdout);
}

void ProviderBench::run() {
    const auto treeRoot = [this](std::size_t files) {
        return work / ("tree" + std::to_string(files));
    };
    const fs::path baselineRoot = treeRoot(options.baselineFiles);
    const fs::path mainRoot = treeRoot(options.files);
    const fs::path memoryRoot = treeRoot(options.memoryFiles);
    // Only the trees that the chosen scenarios need.
    const bench::SourceTree baselineTree =
        selected('0') ? writeTree(baselineRoot, options.baselineFiles) : bench::SourceTree{};
    // One tree serves scenarios 1 to 3, so it is written when any of these digits is present. A
    // tree that is not needed stays empty, and the scenarios pointing to it are skipped.
    const bench::SourceTree mainTree = options.only.find_first_of("123") != std::string::npos
                                           ? writeTree(mainRoot, options.files)
                                           : bench::SourceTree{};
    const bench::SourceTree memoryTree =
        selected('4') ? writeTree(memoryRoot, options.memoryFiles) : bench::SourceTree{};

    const bench::ProviderBehaviour slow{500ms, 8, 1s, 0};
    // Copied from the slow provider so that the two differ in the 503s alone and share the same
    // latency and capacity for the ideal time.
    bench::ProviderBehaviour failing = slow;
    failing.failEvery = 10;
    // The capacity equals the 64 workers of the larger memory run, so the limit does not hold them
    // back.
    const bench::ProviderBehaviour quick{1ms, 64, 1s, 0};

    std::printf(
        "\nprovider: L = %lld ms a request, K = %zu at once, beyond that 429 with Retry-After: "
        "%lld; 503s answered at once\n"
        "ideal = ceil(files / min(jobs, K)) * L; lost = report entries holding an error; "
        "peak = requests open at once at the provider, offered/served\n\n",
        static_cast<long long>(slow.latency.count()), slow.capacity,
        static_cast<long long>(slow.retryAfter.count()));
    std::printf("%-30s %6s %4s %4s %8s %7s %6s %7s %8s %6s %8s %6s %5s %5s %7s %5s %8s %4s  %s\n",
                "scenario", "files", "jobs", "retr", "wall s", "ideal s", "ratio", "target",
                "files/s", "speed", "requests", "429s", "503s", "lost", "peak", "conns", "RSS MiB",
                "exit", "verdict");

    // The baseline has to stay first, because the later rows divide by the rate it leaves behind.
    const std::vector<Scenario> timed = {
        {"0 baseline: 1 worker", &baselineTree, baselineRoot, slow, 1, 0, true, std::nullopt,
         false},
        {"1 8 workers", &mainTree, mainRoot, slow, 8, 0, true, 1.25, false},
        {"2 16 workers, 5 retries", &mainTree, mainRoot, slow, 16, 5, true, 2.0, true},
        {"3 503 every 10th, 3 retries", &mainTree, mainRoot, failing, 8, 3, true, std::nullopt,
         true},
    };
    for (const Scenario& scenario : timed) {
        if (!selected(scenario.label.front())) {
            continue;
        }
        const Measured measured = measure(scenario);
        if (scenario.label.front() == '0') {
            // Set between measure() and print(), so that the baseline's own row can already use
            // it.
            baselineFilesPerSecond = static_cast<double>(measured.entries) / measured.run.seconds;
        }
        print(scenario, measured);
    }

    const Scenario oneWorker{"4 memory: 1 worker, L = 1 ms",
                             &memoryTree,
                             memoryRoot,
                             quick,
                             1,
                             0,
                             false,
                             std::nullopt,
                             false};
    // Must differ from the one-worker scenario in label and jobs only, or the closing memory ratio
    // would compare more than the number of workers.
    const Scenario manyWorkers{"4 memory: 64 workers, L = 1 ms",
                               &memoryTree,
                               memoryRoot,
                               quick,
                               64,
                               0,
                               false,
                               std::nullopt,
                               false};
    if (!selected('4')) {
        return;
    }
    // Each measurement starts its own reviewer process with its own cache, so the peak of one run
    // does not carry over into the other.
    const Measured single = measure(oneWorker);
    print(oneWorker, single);
    const Measured parallel = measure(manyWorkers);
    print(manyWorkers, parallel);
    // The two ratios point opposite ways: memory is 64 workers over one, so above 1 means more
    // memory, while the speed-up is one worker over 64, so above 1 means faster.
    std::printf(
        "\npeak memory of %zu files: %.1f MiB at REVIEW_JOBS=64 against %.1f MiB at "
        "REVIEW_JOBS=1 in the same run: ratio %.2f; wall %.2f s against %.2f s: speed-up %.1f\n",
        parallel.entries, mib(parallel.run.peakKiB), mib(single.run.peakKiB),
        static_cast<double>(parallel.run.peakKiB) / static_cast<double>(single.run.peakKiB),
        parallel.run.seconds, single.run.seconds, single.run.seconds / parallel.run.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        // Outside the inner try, because a failure up to here leaves no folder name to report.
        const fs::path work = bench::makeWorkFolder(options.work, "reviewer-provider-bench");
        try {
            std::printf("reviewer: %s\n", options.reviewer.c_str());
            ProviderBench(options, work).run();
        } catch (...) {
            // Names the folder while it is still known, then rethrows so that the outer handler
            // prints the reason and sets the exit status.
            std::fprintf(stderr, "work folder kept: %s\n", work.c_str());
            throw;
        }
        // Traces and the reviewer's output lie in this folder too, so after a successful bench
        // they remain only with --keep.
        if (!options.keep) {
            fs::remove_all(work);
        }
        // A row marked MISSED does not throw, so the exit status is 0 even when a target was not
        // reached; the verdict is in the table alone.
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reviewer_provider_bench: %s\n", error.what());
        return 1;
    }
}
