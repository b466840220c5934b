// One review cache for a CI fleet, measured: the real reviewer against a throwaway PostgreSQL
// cluster (Debian's postgresql package, 127.0.0.1) and an instant loopback model server that
// records which file every request carried and which shard sent it.
//   shards      S shard processes at once (REVIEW_SHARD=1/S ... S/S, REVIEW_JOBS=4 each), each
//               in its own copy of a tree of N files as on its own CI machine, one PostgreSQL
//               cache that is empty at start: the model must see every file exactly once. Time
//               and requests per shard, against one unsharded run over the same tree with an
//               empty cache of its own (the one-machine baseline);
//   full run    then one run without a shard against the same cache: no request at all, every
//               file in its report;
//   cached      a cached re-run over M files against PostgreSQL next to the same run against an
//               SQLite file (both caches filled by a first run), alternating, median of R, at
//               REVIEW_JOBS=1 and 8.
// The cluster is stopped and its folder removed at the end, on failure and on SIGINT/SIGTERM;
// the work folder is kept on failure, for a look at every run's output.
// Usage: reviewer_shard_bench [--files N] [--shards S] [--cached-files M] [--repeat R]
//                             [--reviewer PATH] [--work DIR] [--keep]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_cli.h"
#include "bench/chat_reply.h"
#include "bench/child_process.h"
#include "bench/recording_model_server.h"
#include "bench/source_tree.h"
#include "review/review_prompts.h"
#include "support/postgres_cluster.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) {
    interrupted = true;
}

struct Options {
    std::size_t files = 2000;
    int shards = 4;
    std::size_t cachedFiles = 10000;
    int repeat = 5;
    bool keep = false;
    std::string reviewer = REVIEWER_EXECUTABLE;
    fs::path work;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&] { return bench::optionValue(i, argc, argv); };
        if (arg == "--files") {
            options.files = std::max<std::size_t>(1, std::stoul(value()));
        } else if (arg == "--shards") {
            options.shards = std::clamp(std::stoi(value()), 1, 64);
        } else if (arg == "--cached-files") {
            options.cachedFiles = std::max<std::size_t>(1, std::stoul(value()));
        } else if (arg == "--repeat") {
            options.repeat = std::max(1, std::stoi(value()));
        } else if (arg == "--reviewer") {
            options.reviewer = value();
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

using bench::median;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A generated tree and, for each of its reviewed files, the digest of the user message that
// carries it, so that a recorded request names its file.
struct IndexedTree {
    fs::path root;
    bench::SourceTree sources;
    std::vector<std::string> relative;                         // below the root, by file index
    std::unordered_map<std::uint64_t, std::size_t> ofMessage;  // user message digest: index
};

IndexedTree writeIndexedTree(const fs::path& root, std::size_t files) {
    IndexedTree tree{
        root, bench::writeSourceTree(root, files, bench::SizeSpread::Logarithmic), {}, {}};
    for (std::size_t i = 0; i < tree.sources.reviewed.size(); ++i) {
        const fs::path& file = tree.sources.reviewed[i];
        tree.relative.push_back(file.lexically_relative(root).string());
        std::ifstream in(file, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        // The system prompt is a message of its own: the user message is the same for every one.
        const nlohmann::json messages = prompts::reviewMessages("", content);
        const std::string& user = messages.at(1).at("content").get_ref<const std::string&>();
        if (!tree.ofMessage.emplace(bench::textDigest(user), i).second) {
            throw std::runtime_error("two generated files give the same user message");
        }
    }
    std::printf("tree %s: %zu files, %.1f MB (small-file-heavy sizes)\n", root.filename().c_str(),
                tree.sources.reviewed.size(),
                static_cast<double>(tree.sources.reviewedBytes) / 1e6);
    std::fflush(stdout);
    return tree;
}

struct Run {
    bench::ChildOutcome outcome;
    std::size_t requests = 0;  // seen by the model server during the run
    nlohmann::json report;     // the entries, as written to analysis_report.json
};

class ShardBench {
  public:
    ShardBench(const Options& options, fs::path work)
        : options(options), work(std::move(work)), model(bench::kReviewReplyBody) {}

    void run();

  private:
    void shardsThenFullRun();
    void cachedAgainstSqlite();

    // The environment of one reviewer run over `folder`.
    std::vector<std::string> environment(const fs::path& folder, const std::string& cache, int jobs,
                                         const std::string& shard,
                                         const std::string& basePath) const {
        std::vector<std::string> variables = {
            "PATH=/usr/bin:/bin",
            "DATA_PATH=" + folder.string(),
            "DATA_CACHE_PATH=" + cache,
            "DATA_UPLOAD_URL=",
            "DATA_AUTH_TOKEN=",
            "OPENAI_API_KEY=bench-key",
            "OPENAI_API_URL=" + model.baseUrl(basePath),
            "OPENAI_MODEL=bench-model",
            "REVIEW_JOBS=" + std::to_string(jobs),
        };
        if (!shard.empty()) {
            variables.push_back("REVIEW_SHARD=" + shard);
        }
        return variables;
    }

    // Runs the reviewer once and checks that it ended with 0 and printed nothing on standard
    // error (the PostgreSQL store says nothing on a working run).
    bench::ChildOutcome reviewer(const std::string& label,
                                 const std::vector<std::string>& variables) const {
        const bench::ChildOutcome outcome = bench::runChild(
            {options.reviewer}, variables, work / (label + ".out"), work / (label + ".err"));
        expect(outcome.status == 0,
               label + ": reviewer ended with status " + std::to_string(outcome.status));
        expect(fs::file_size(work / (label + ".err")) == 0, label + ": nothing on standard error");
        return outcome;
    }

    nlohmann::json reportOf(const fs::path& folder, const std::string& label) const {
        std::ifstream in(folder / "analysis_report.json");
        expect(in.good(), label + ": analysis_report.json written");
        nlohmann::json entries = nlohmann::json::parse(in);
        for (const nlohmann::json& entry : entries) {
            expect(!entry.at("result").contains("error"),
                   label + ": no error in the report (" + entry.at("file").dump() + ")");
        }
        return entries;
    }

    // The file index of each report entry, by its path below `folder`.
    std::vector<std::size_t> filesOf(const nlohmann::json& entries, const fs::path& folder,
                                     const std::string& label) const {
        const std::string prefix = folder.string() + "/";
        std::vector<std::size_t> indices;
        for (const nlohmann::json& entry : entries) {
            std::string file = entry.at("file").get<std::string>();
            if (file.starts_with(prefix)) {
                file.erase(0, prefix.size());
            }
            const auto found = byRelative.find(file);
            expect(found != byRelative.end(), label + ": report names a file of the tree: " + file);
            indices.push_back(found->second);
        }
        return indices;
    }

    void expect(bool condition, const std::string& what) const {
        if (!condition) {
            throw std::runtime_error("check failed: " + what + " (see " + work.string() + ")");
        }
    }
    void stopIfInterrupted() const {
        if (interrupted) {
            throw std::runtime_error("interrupted");
        }
    }

    const Options& options;
    fs::path work;
    bench::RecordingModelServer model;
    std::optional<PostgresCluster> cluster;
    std::map<std::string, std::size_t> byRelative;  // of the shard tree
};

void ShardBench::run() {
    cluster.emplace();
    const PostgresCluster::Row version = cluster->sql("postgres", "SHOW server_version").at(0);
    std::printf(
        "PostgreSQL %s: a throwaway cluster on 127.0.0.1:%d (fsync off), the server and the "
        "reviewer processes on the same machine\n",
        version.at(0).value_or("?").c_str(), cluster->port());
    std::fflush(stdout);
    shardsThenFullRun();
    stopIfInterrupted();
    cachedAgainstSqlite();
}

void ShardBench::shardsThenFullRun() {
    const IndexedTree tree = writeIndexedTree(work / "tree", options.files);
    const std::size_t count = tree.sources.reviewed.size();
    for (std::size_t i = 0; i < count; ++i) {
        byRelative.emplace(tree.relative[i], i);
    }
    // One checkout per machine: each writes its own report into its folder.
    std::vector<fs::path> checkouts;
    for (int shard = 1; shard <= options.shards; ++shard) {
        checkouts.push_back(work / ("checkout" + std::to_string(shard)));
        fs::copy(tree.root, checkouts.back(), fs::copy_options::recursive);
    }
    const std::string shared = cluster->createDatabase("fleet");
    const std::string alone = cluster->createDatabase("one_machine");
    constexpr int kJobs = 4;

    // The one-machine baseline first, so that the shards cannot warm anything up for it.
    const std::size_t beforeBaseline = model.requests();
    const bench::ChildOutcome baseline =
        reviewer("one_machine", environment(tree.root, alone, kJobs, "", "one/"));
    expect(model.requests() - beforeBaseline == count, "one machine: one request per file");
    expect(reportOf(tree.root, "one machine").size() == count, "one machine: every file reported");
    stopIfInterrupted();

    // The shards at once, each waited for on a thread of its own.
    const std::size_t beforeShards = model.requests();
    std::vector<Run> runs(static_cast<std::size_t>(options.shards));
    std::vector<std::string> failures(runs.size());
    const auto started = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> waiting;
        for (int shard = 1; shard <= options.shards; ++shard) {
            const std::size_t slot = static_cast<std::size_t>(shard - 1);
            const std::string name = std::to_string(shard) + "/" + std::to_string(options.shards);
            waiting.emplace_back([&, slot, name, shard] {
                try {
                    runs[slot].outcome =
                        reviewer("shard" + std::to_string(shard),
                                 environment(checkouts[slot], shared, kJobs, name,
                                             "shard" + std::to_string(shard) + "/"));
                } catch (const std::exception& error) {
                    failures[slot] = error.what();
                }
            });
        }
        for (std::thread& thread : waiting) {
            thread.join();
        }
    }
    const double shardsWall = secondsSince(started);
    for (const std::string& failure : failures) {
        expect(failure.empty(), failure);
    }

    // Every request names its file and its shard; every file was sent once, by the shard that
    // reports it.
    const std::vector<bench::PromptRecord> records = model.records();
    std::vector<int> sentBy(count, 0);  // shard number, 0 for none
    std::vector<std::size_t> sends(count, 0);
    std::size_t unknown = 0;
    for (std::size_t r = beforeShards; r < records.size(); ++r) {
        const bench::PromptRecord& record = records[r];
        const auto file = tree.ofMessage.find(record.userDigest);
        int shard = 0;
        std::sscanf(record.target.c_str(), "/shard%d/", &shard);
        if (file == tree.ofMessage.end() || shard < 1 || shard > options.shards) {
            ++unknown;
            continue;
        }
        ++sends[file->second];
        sentBy[file->second] = shard;
        ++runs[static_cast<std::size_t>(shard - 1)].requests;
    }
    const std::size_t twice = static_cast<std::size_t>(
        std::count_if(sends.begin(), sends.end(), [](std::size_t n) { return n > 1; }));
    const std::size_t missing = static_cast<std::size_t>(std::count(sends.begin(), sends.end(), 0));
    std::vector<int> reportedBy(count, 0);
    std::size_t reportedTwice = 0;
    for (int shard = 1; shard <= options.shards; ++shard) {
        Run& run = runs[static_cast<std::size_t>(shard - 1)];
        const std::string label = "shard " + std::to_string(shard);
        run.report = reportOf(checkouts[static_cast<std::size_t>(shard - 1)], label);
        for (const std::size_t file :
             filesOf(run.report, checkouts[static_cast<std::size_t>(shard - 1)], label)) {
            reportedTwice += reportedBy[file] != 0 ? 1 : 0;
            reportedBy[file] = shard;
        }
    }

    std::printf("\n%d shards at once, REVIEW_JOBS=%d each, one PostgreSQL cache, empty at start:\n",
                options.shards, kJobs);
    std::printf("  %-8s %8s %9s %9s %9s\n", "shard", "wall s", "requests", "reported", "RSS MiB");
    std::size_t reported = 0;
    for (int shard = 1; shard <= options.shards; ++shard) {
        const Run& run = runs[static_cast<std::size_t>(shard - 1)];
        reported += run.report.size();
        std::printf("  %-8s %8.2f %9zu %9zu %9.1f\n",
                    (std::to_string(shard) + "/" + std::to_string(options.shards)).c_str(),
                    run.outcome.seconds, run.requests, run.report.size(),
                    static_cast<double>(run.outcome.peakKiB) / 1024);
    }
    const std::size_t shardRequests = records.size() - beforeShards;
    std::printf("  %-8s %8.2f %9zu %9zu\n", "all", shardsWall, shardRequests, reported);
    std::printf(
        "  the model saw %zu of %zu files: %zu twice, %zu missing, %zu requests for no file of "
        "the tree\n",
        count - missing, count, twice, missing, unknown);
    std::printf(
        "  one machine, the same tree, REVIEW_JOBS=%d, an empty cache of its own: %.2f s, %zu "
        "requests; the %d shards took %.2f s: speed-up %.2f\n",
        kJobs, baseline.seconds, count, options.shards, shardsWall, baseline.seconds / shardsWall);
    std::fflush(stdout);
    expect(unknown == 0 && twice == 0 && missing == 0 && shardRequests == count,
           "the model saw each file exactly once");
    expect(reported == count && reportedTwice == 0, "every file in exactly one shard's report");
    expect(sentBy == reportedBy, "each file sent by the shard that reports it");
    stopIfInterrupted();

    // The last job: no shard, the same cache, a fresh checkout.
    const fs::path last = work / "checkout_full";
    fs::copy(tree.root, last, fs::copy_options::recursive);
    fs::remove(last / "analysis_report.json");
    const std::size_t beforeFull = model.requests();
    const bench::ChildOutcome full =
        reviewer("full", environment(last, shared, kJobs, "", "full/"));
    const std::size_t fullRequests = model.requests() - beforeFull;
    const nlohmann::json fullReport = reportOf(last, "full run");
    std::vector<std::size_t> inFull = filesOf(fullReport, last, "full run");
    std::sort(inFull.begin(), inFull.end());
    const bool everyFile =
        inFull.size() == count && std::adjacent_find(inFull.begin(), inFull.end()) == inFull.end();
    std::printf(
        "full run without a shard, REVIEW_JOBS=%d, the same cache: %.2f s, %zu requests, %zu "
        "report entries (%s)\n",
        kJobs, full.seconds, fullRequests, fullReport.size(),
        everyFile ? "every file once" : "NOT every file once");
    std::fflush(stdout);
    expect(fullRequests == 0, "the full run makes no request");
    expect(everyFile, "the full run reports every file once");
}

void ShardBench::cachedAgainstSqlite() {
    const IndexedTree tree = writeIndexedTree(work / "tree_cached", options.cachedFiles);
    const std::size_t count = tree.sources.reviewed.size();
    const std::string postgres = cluster->createDatabase("cached");
    const std::string sqlite = (work / "cached.db").string();
    constexpr int kFillJobs = 8;

    const std::size_t beforeFill = model.requests();
    const bench::ChildOutcome fillPostgres =
        reviewer("fill_postgres", environment(tree.root, postgres, kFillJobs, "", "v1/"));
    expect(model.requests() - beforeFill == count, "PostgreSQL fill: one request per file");
    const bench::ChildOutcome fillSqlite =
        reviewer("fill_sqlite", environment(tree.root, sqlite, kFillJobs, "", "v1/"));
    expect(model.requests() - beforeFill == 2 * count, "SQLite fill: one request per file");
    // Not a comparison: the throwaway cluster never syncs, the SQLite file syncs every commit.
    std::printf(
        "\nfirst runs, empty caches, REVIEW_JOBS=%d: PostgreSQL %.2f s (fsync off), SQLite %.2f "
        "s\n",
        kFillJobs, fillPostgres.seconds, fillSqlite.seconds);
    std::printf("cached re-run over %zu files, alternating, median of %d:\n", count,
                options.repeat);
    std::printf("  %-12s %13s %9s %7s %14s %10s\n", "REVIEW_JOBS", "PostgreSQL s", "SQLite s",
                "ratio", "PG RSS MiB", "SQLite MiB");
    std::fflush(stdout);

    const std::size_t beforeCached = model.requests();
    for (const int jobs : {1, 8}) {
        const auto pgRun = [&] {
            return reviewer("cached_postgres", environment(tree.root, postgres, jobs, "", "v1/"));
        };
        const auto sqliteRun = [&] {
            return reviewer("cached_sqlite", environment(tree.root, sqlite, jobs, "", "v1/"));
        };
        pgRun();  // warm-up: page cache, server buffers
        sqliteRun();
        std::vector<double> pgSeconds;
        std::vector<double> sqliteSeconds;
        long pgPeak = 0;
        long sqlitePeak = 0;
        for (int i = 0; i < options.repeat; ++i) {
            stopIfInterrupted();
            const bench::ChildOutcome pg = pgRun();
            const bench::ChildOutcome lite = sqliteRun();
            pgSeconds.push_back(pg.seconds);
            sqliteSeconds.push_back(lite.seconds);
            pgPeak = std::max(pgPeak, pg.peakKiB);
            sqlitePeak = std::max(sqlitePeak, lite.peakKiB);
        }
        expect(model.requests() == beforeCached, "no request in cached runs");
        expect(reportOf(tree.root, "cached").size() == count, "cached run reports every file");
        const double pg = median(pgSeconds);
        const double lite = median(sqliteSeconds);
        std::printf("  %-12d %13.3f %9.3f %7.2f %14.1f %10.1f\n", jobs, pg, lite, pg / lite,
                    static_cast<double>(pgPeak) / 1024, static_cast<double>(sqlitePeak) / 1024);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        // Caught, so that the cluster is stopped and removed by its destructor; the reviewer
        // processes in the foreground group get the terminal's SIGINT themselves.
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);

        const fs::path work = bench::makeWorkFolder(options.work, "reviewer-shard-bench");
        try {
            std::printf("reviewer: %s\n", options.reviewer.c_str());
            ShardBench(options, work).run();
        } catch (...) {
            if (interrupted && !options.keep) {
                fs::remove_all(work);
            } else {
                std::fprintf(stderr, "work folder kept: %s\n", work.c_str());
            }
            throw;
        }
        if (!options.keep) {
            fs::remove_all(work);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reviewer_shard_bench: %s\n", error.what());
        return 1;
    }
}
