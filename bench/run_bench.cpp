// End-to-end figures of the real reviewer over generated trees, against an instant loopback
// model server. For each of two trees of the same file count (sizes spread uniformly from
// 200 B to 40 KB, and the same range spread logarithmically, where small files dominate):
//   miss path    first run, empty cache: files per second, TCP connections the server saw;
//   cached run   every file [CACHED], timed against md5sum over the same files (median of
//                alternating runs), ratio ours/md5sum.
// The cached run is timed with one worker and with eight (REVIEW_JOBS=8), reading every file
// (REVIEW_STAT_INDEX=0); then the same re-runs trusting the stat index, against the stat-only
// floor: reviewer_stat_floor, which walks the tree as the reviewer does and fstatats each kept
// file on its directory's handle, looking it up in a hash table read at its start (median of
// alternating runs, ratio ours/floor). On the uniform tree also
//   memory       peak resident memory of the cached run, and of a run over the same tree with
//                a 1 GiB sparse .cpp file added.
// Then growth: cached re-runs over 1 000, 10 000 and 100 000 files of about 1 KB whose reviews
// hold five issues each: time against md5sum and peak memory, and with the stat index against the
// stat-only floor; at 10 000 files also the cost of
// the SARIF log (REVIEW_SARIF), the same run with and without it (--no-growth skips all this).
// Last, large replies: peak memory of runs over 24 files whose replies take 15 MiB each, against
// a run over one such file (--large-replies-only runs this alone).
// Usage: reviewer_run_bench [--files N] [--repeat R] [--reviewer PATH] [--work DIR] [--keep]
//                           [--no-growth] [--only-growth] [--large-replies-only]
//        reviewer_run_bench --generate DIR [--files N] [--log-sizes]   (writes a tree only)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_cli.h"
#include "bench/chat_reply.h"
#include "bench/child_process.h"
#include "bench/model_server.h"
#include "bench/source_tree.h"

namespace fs = std::filesystem;

namespace {

// How long after a file's last change a record of its stats is trusted (StatIndex::kSettleTimeNs).
struct StatIndexSettle {
    static constexpr int kMilliseconds = 3000;
};

using Outcome = bench::ChildOutcome;
using bench::runChild;

std::size_t countLines(const fs::path& file, const std::string& prefix) {
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.starts_with(prefix) ? 1 : 0;
    }
    return count;
}

using bench::median;

double mib(long kib) {
    return static_cast<double>(kib) / 1024;
}

struct Options {
    std::size_t files = 10000;
    int repeat = 5;
    bool keep = false;
    bool logSizes = false;
    bool growth = true;
    bool trees = true;
    bool largeRepliesOnly = false;
    std::string reviewer = REVIEWER_EXECUTABLE;
    std::string statFloor = STAT_FLOOR_EXECUTABLE;
    fs::path work;
    fs::path generateOnly;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&] { return bench::optionValue(i, argc, argv); };
        if (arg == "--files") {
            options.files = std::stoul(value());
        } else if (arg == "--repeat") {
            options.repeat = std::max(1, std::stoi(value()));
        } else if (arg == "--reviewer") {
            options.reviewer = value();
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--no-growth") {
            options.growth = false;
        } else if (arg == "--only-growth") {
            options.trees = false;
        } else if (arg == "--large-replies-only") {
            options.largeRepliesOnly = true;
        } else if (arg == "--log-sizes") {
            options.logSizes = true;
        } else if (arg == "--work") {
            options.work = value();
        } else if (arg == "--generate") {
            options.generateOnly = value();
        } else {
            throw std::runtime_error("unknown argument " + arg);
        }
    }
    return options;
}

// One tree with its own cache and model server.
class TreeBench {
  public:
    TreeBench(const Options& options, fs::path work, bench::SizeSpread spread,
              const char* replyBody = bench::kReviewReplyBody)
        : options(options), work(std::move(work)), spread(spread), server(replyBody) {
        fs::create_directories(this->work);
    }

    void run(bool withMemory);
    // Cached re-runs over a tree of small files: time against md5sum, peak memory.
    void growth();
    // Cached re-runs with and without the SARIF log, alternating.
    void sarifCost();

  private:
    // Reads and hashes every file unless `statIndex`.
    Outcome reviewer(const std::string& label, int jobs = 1, const std::string& sarifPath = "",
                     bool statIndex = false) {
        std::vector<std::string> environment = {
            std::string("REVIEW_STAT_INDEX=") + (statIndex ? "1" : "0"),
            "REVIEW_JOBS=" + std::to_string(jobs),
            "PATH=/usr/bin:/bin",
            "DATA_PATH=" + treeRoot().string(),
            "DATA_CACHE_PATH=" + (work / "cache.db").string(),
            "DATA_UPLOAD_URL=",
            "DATA_AUTH_TOKEN=",
            "OPENAI_API_KEY=bench-key",
            "OPENAI_API_URL=" + server.baseUrl(),
            "OPENAI_MODEL=bench-model",
        };
        if (!sarifPath.empty()) {
            environment.push_back("REVIEW_SARIF=" + sarifPath);
        }
        // Started by GNU time, which says the reviewer's own peak: a child forked from this
        // process would start from this process's high-water mark, which for a large tree is
        // above the reviewer's.
        const fs::path peakFile = work / (label + ".peak");
        Outcome outcome =
            runChild({"/usr/bin/time", "-f", "%M", "-o", peakFile.string(), options.reviewer},
                     environment, work / (label + ".out"), work / (label + ".err"));
        // The figure is the last word (a failed run has a line about its status before it).
        std::ifstream peak(peakFile);
        std::string word;
        std::string last;
        while (peak >> word) {
            last = word;
        }
        if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos) {
            throw std::runtime_error("no peak memory figure in " + peakFile.string());
        }
        outcome.peakKiB = std::stol(last);
        return outcome;
    }

    // md5sum over the reviewed files; a list longer than one command line allows is split
    // into consecutive calls, as xargs would split it.
    Outcome md5sum() {
        constexpr std::size_t kArgumentBytes = 1 << 20;
        Outcome total;
        total.status = 0;
        std::size_t next = 0;
        while (next < tree.reviewed.size()) {
            std::vector<std::string> argv = {"md5sum"};
            std::size_t bytes = 0;
            while (next < tree.reviewed.size() && bytes < kArgumentBytes) {
                argv.push_back(tree.reviewed[next++].string());
                bytes += argv.back().size() + 1;
            }
            const Outcome part =
                runChild(argv, {"PATH=/usr/bin:/bin"}, "/dev/null", work / "md5sum.err");
            total.seconds += part.seconds;
            total.status = std::max(total.status, part.status);
        }
        return total;
    }

    // The stat-only floor over the reviewed files, from the records written by writeRecords().
    Outcome statFloor() {
        const Outcome outcome =
            runChild({options.statFloor, treeRoot().string(), recordsFile()},
                     {"PATH=/usr/bin:/bin"}, work / "floor.out", work / "floor.err");
        std::ifstream out(work / "floor.out");
        std::size_t found = 0;
        out >> found;
        expect(outcome.status == 0 && found == tree.reviewed.size(),
               "the floor finds every reviewed file in its table");
        return outcome;
    }
    std::string recordsFile() const { return (work / "records.txt").string(); }
    // What a stat index holds of the reviewed files, as the floor reads it.
    void writeRecords() {
        std::ofstream records(recordsFile());
        for (const fs::path& file : tree.reviewed) {
            struct stat info {};
            if (::stat(file.c_str(), &info) != 0) {
                throw std::runtime_error("cannot stat " + file.string());
            }
            records << info.st_ino << ' ' << info.st_size << ' '
                    << info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec << ' '
                    << info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec << ' '
                    << file.lexically_relative(treeRoot()).string() << '\n';
        }
    }
    // Cached re-runs trusting the stat index against the floor, alternating; prints one line.
    void againstStatFloor(const char* what);

    fs::path treeRoot() const { return work / "tree"; }

    void expect(bool condition, const std::string& what) const {
        if (!condition) {
            throw std::runtime_error("check failed: " + what + " (see " + work.string() + ")");
        }
    }

    const Options& options;
    fs::path work;
    bench::SizeSpread spread;
    bench::ModelServer server;
    bench::SourceTree tree;
};

void TreeBench::run(bool withMemory) {
    tree = bench::writeSourceTree(treeRoot(), options.files, spread);
    const double n = static_cast<double>(tree.reviewed.size());
    std::printf(
        "\n%s tree: %zu reviewed files, %.1f MB (%.1f KB on average), plus %zu in "
        "skipped folders and %zu others\n",
        spread == bench::SizeSpread::Uniform ? "uniform-size" : "small-file-heavy",
        tree.reviewed.size(), static_cast<double>(tree.reviewedBytes) / 1e6,
        static_cast<double>(tree.reviewedBytes) / 1e3 / n, tree.skippedFiles, tree.otherFiles);
    std::fflush(stdout);

    // Miss path: empty cache.
    const Outcome miss = reviewer("miss");
    expect(miss.status == 0, "first run exits with 0");
    expect(countLines(work / "miss.out", "Analyzing: ") == tree.reviewed.size(),
           "first run analyses every file");
    expect(countLines(work / "miss.out", "  [CACHED] ") == 0, "first run finds nothing cached");
    expect(server.requests() == tree.reviewed.size(), "one request per file");
    std::printf(
        "  miss path (empty cache): %.2f s, %.0f files/s; TCP connections: %zu "
        "(target 1)\n",
        miss.seconds, n / miss.seconds, server.connections());
    std::fflush(stdout);

    // Cached re-runs against md5sum, alternating, after one warm-up of each.
    md5sum();
    reviewer("cached");
    reviewer("cached8", 8);
    std::vector<double> ours;
    std::vector<double> ours8;
    std::vector<double> floor;
    long cachedPeakKiB = 0;
    for (int i = 0; i < options.repeat; ++i) {
        const Outcome cached = reviewer("cached");
        expect(cached.status == 0, "cached run exits with 0");
        ours.push_back(cached.seconds);
        cachedPeakKiB = std::max(cachedPeakKiB, cached.peakKiB);
        const Outcome reference = md5sum();
        expect(reference.status == 0, "md5sum exits with 0");
        floor.push_back(reference.seconds);
        const Outcome parallel = reviewer("cached8", 8);
        expect(parallel.status == 0, "cached run with eight workers exits with 0");
        ours8.push_back(parallel.seconds);
    }
    expect(countLines(work / "cached8.out", "  [CACHED] ") == tree.reviewed.size(),
           "every file cached in the run with eight workers");
    expect(countLines(work / "cached.out", "  [CACHED] ") == tree.reviewed.size(),
           "every file cached in the second run");
    expect(server.requests() == tree.reviewed.size(), "no request in cached runs");
    const double oursSeconds = median(ours);
    const double floorSeconds = median(floor);
    // The targets: files of 7.5 KB on average (the small-file-heavy tree) with one worker and
    // with eight, files of 20 KB (the uniform tree) with eight.
    const bool uniform = spread == bench::SizeSpread::Uniform;
    std::printf(
        "  cached re-run, median of %d: reviewer %.3f s, md5sum %.3f s: ratio "
        "ours/md5sum %.2f (target <= %s)\n",
        options.repeat, oursSeconds, floorSeconds, oursSeconds / floorSeconds,
        uniform ? "1.5" : "1.4");
    std::printf(
        "  cached re-run, REVIEW_JOBS=8, median of %d: reviewer %.3f s: ratio ours/md5sum %.2f "
        "(target <= %s)\n",
        options.repeat, median(ours8), median(ours8) / floorSeconds, uniform ? "0.45" : "0.6");
    std::fflush(stdout);
    againstStatFloor("cached re-run");
    if (!withMemory) {
        return;
    }

    // The same cached run with a 1 GiB sparse source added.
    const fs::path huge = treeRoot() / "src" / "huge.cpp";
    std::ofstream(huge).close();
    fs::resize_file(huge, std::uintmax_t{1} << 30);
    long hugePeakKiB = 0;
    for (int i = 0; i < options.repeat; ++i) {
        const Outcome withHuge = reviewer("huge");
        expect(withHuge.status == 0, "run with the 1 GiB file exits with 0");
        hugePeakKiB = std::max(hugePeakKiB, withHuge.peakKiB);
    }
    expect(countLines(work / "huge.out", "Analyzing: ") == tree.reviewed.size() + 1,
           "the 1 GiB file is analysed");
    fs::remove(huge);
    std::printf(
        "  peak resident memory (largest of %d runs): cached re-run %.1f MiB; with a "
        "1 GiB sparse .cpp added %.1f MiB, so the file adds %+.2f MiB (target < 1)\n",
        options.repeat, mib(cachedPeakKiB), mib(hugePeakKiB), mib(hugePeakKiB - cachedPeakKiB));
}

void TreeBench::againstStatFloor(const char* what) {
    // A record proves a file unchanged only once it was taken a while after the file's last
    // change: the first indexed run after that rewrites the records, the next trusts them.
    std::this_thread::sleep_for(std::chrono::milliseconds(StatIndexSettle::kMilliseconds + 100));
    writeRecords();
    statFloor();
    reviewer("indexed", 1, "", true);
    reviewer("indexed", 1, "", true);
    reviewer("indexed8", 8, "", true);
    std::vector<double> ours;
    std::vector<double> ours8;
    std::vector<double> floor;
    const int repeat = std::max(1, options.files >= 100000 ? options.repeat / 2 : options.repeat);
    for (int i = 0; i < repeat; ++i) {
        const Outcome indexed = reviewer("indexed", 1, "", true);
        expect(indexed.status == 0, "indexed run exits with 0");
        ours.push_back(indexed.seconds);
        floor.push_back(statFloor().seconds);
        const Outcome parallel = reviewer("indexed8", 8, "", true);
        expect(parallel.status == 0, "indexed run with eight workers exits with 0");
        ours8.push_back(parallel.seconds);
    }
    expect(countLines(work / "indexed.out", "  [CACHED] ") == tree.reviewed.size(),
           "every file cached in the indexed run");
    expect(countLines(work / "indexed8.out", "  [CACHED] ") == tree.reviewed.size(),
           "every file cached in the indexed run with eight workers");
    const double floorSeconds = median(floor);
    std::printf(
        "  %s, stat index, median of %d: REVIEW_JOBS=1 %.3f s, REVIEW_JOBS=8 %.3f s, stat-only "
        "floor %.3f s: ratios ours/floor %.2f and %.2f (target <= 2)\n",
        what, repeat, median(ours), median(ours8), floorSeconds, median(ours) / floorSeconds,
        median(ours8) / floorSeconds);
    std::fflush(stdout);
}

void TreeBench::growth() {
    tree = bench::writeSourceTree(treeRoot(), options.files, spread);
    // The first run fills the cache; many workers make it quick against the instant server.
    const Outcome miss = reviewer("miss", 16);
    expect(miss.status == 0, "first run exits with 0");
    md5sum();
    reviewer("cached");
    std::vector<double> ours;
    std::vector<double> ours8;
    std::vector<double> floor;
    long peakKiB = 0;
    long peak8KiB = 0;
    const int repeat = std::max(1, options.files >= 100000 ? options.repeat / 2 : options.repeat);
    for (int i = 0; i < repeat; ++i) {
        const Outcome cached = reviewer("cached");
        expect(cached.status == 0, "cached run exits with 0");
        ours.push_back(cached.seconds);
        peakKiB = std::max(peakKiB, cached.peakKiB);
        floor.push_back(md5sum().seconds);
        const Outcome parallel = reviewer("cached8", 8);
        expect(parallel.status == 0, "cached run with eight workers exits with 0");
        ours8.push_back(parallel.seconds);
        peak8KiB = std::max(peak8KiB, parallel.peakKiB);
    }
    expect(countLines(work / "cached.out", "  [CACHED] ") == tree.reviewed.size(),
           "every file cached");
    std::printf(
        "  %6zu files, %5.1f MB: REVIEW_JOBS=1 %.3f s (%.1f us/file, %.2f x md5sum %.3f s), "
        "REVIEW_JOBS=8 %.3f s (%.2f x); peak memory %.1f MiB (REVIEW_JOBS=8: %.1f MiB; target "
        "at 100 000 files <= 128), report %.1f MB\n",
        tree.reviewed.size(), static_cast<double>(tree.reviewedBytes) / 1e6, median(ours),
        1e6 * median(ours) / static_cast<double>(tree.reviewed.size()),
        median(ours) / median(floor), median(floor), median(ours8), median(ours8) / median(floor),
        mib(peakKiB), mib(peak8KiB),
        static_cast<double>(fs::file_size(treeRoot() / "analysis_report.json")) / 1e6);
    std::fflush(stdout);
    if (options.files >= 10000) {
        againstStatFloor("  the same");
    }
    if (options.files == 10000) {
        sarifCost();
    }
}

void TreeBench::sarifCost() {
    const std::string sarif = (work / "run.sarif").string();
    std::vector<double> without;
    std::vector<double> with;
    std::vector<double> without8;
    std::vector<double> with8;
    std::vector<double> floor;
    for (int i = 0; i < options.repeat; ++i) {
        without.push_back(reviewer("plain").seconds);
        const Outcome logged = reviewer("sarif", 1, sarif);
        expect(logged.status == 0, "run with the SARIF log exits with 0");
        with.push_back(logged.seconds);
        floor.push_back(md5sum().seconds);
        without8.push_back(reviewer("plain8", 8).seconds);
        with8.push_back(reviewer("sarif8", 8, sarif).seconds);
    }
    std::printf(
        "  SARIF log of %zu files x 5 issues (%.1f MB), median of %d: REVIEW_JOBS=1 %.3f s "
        "against %.3f s without it: %+.3f s (target <= 0.2); REVIEW_JOBS=8 %.3f s against "
        "%.3f s: %+.3f s; md5sum %.3f s\n",
        tree.reviewed.size(), static_cast<double>(fs::file_size(sarif)) / 1e6, options.repeat,
        median(with), median(without), median(with) - median(without), median(with8),
        median(without8), median(with8) - median(without8), median(floor));
    std::fflush(stdout);
}

// Peak memory of runs whose every reply is a 15 MiB review: a reply let go once its entry is
// stored and written keeps the peak near that of one reply, whatever the number of files.
void largeReplies(const Options& options, const fs::path& work) {
    constexpr int kFiles = 24;
    nlohmann::json review = {{"summary", "s"},
                             {"issues",
                              {{{"severity", "low"},
                                {"line", 1},
                                {"description", std::string(15 << 20, 'm')},
                                {"suggested_fix", "f"}}}}};
    const nlohmann::json reply = {
        {"choices", {{{"message", {{"role", "assistant"}, {"content", review.dump()}}}}}}};
    bench::ModelServer server(reply.dump());
    const auto peakMiB = [&](int files, int jobs) {
        std::string label = "large-";
        label += std::to_string(files);
        label += "-";
        label += std::to_string(jobs);
        const fs::path root = work / label;
        fs::create_directories(root / "tree");
        for (int i = 0; i < files; ++i) {
            // Named apart: GCC 12 misreads "f" + to_string() + ".cpp" as overlapping copies.
            std::string name = "f";
            name += std::to_string(i);
            name += ".cpp";
            std::ofstream(root / "tree" / name) << "int f" << i << ";\n";
        }
        long peakKiB = 0;
        for (int i = 0; i < options.repeat; ++i) {
            fs::remove(root / "cache.db");
            const Outcome run = runChild(
                {options.reviewer},
                {"REVIEW_JOBS=" + std::to_string(jobs), "PATH=/usr/bin:/bin",
                 "DATA_PATH=" + (root / "tree").string(),
                 "DATA_CACHE_PATH=" + (root / "cache.db").string(), "OPENAI_API_KEY=bench-key",
                 "OPENAI_API_URL=" + server.baseUrl(), "OPENAI_MODEL=bench-model"},
                root / "out", root / "err");
            if (run.status != 0) {
                throw std::runtime_error("a run with large replies failed (see " + root.string() +
                                         ")");
            }
            peakKiB = std::max(peakKiB, run.peakKiB);
        }
        return mib(peakKiB);
    };
    const double one = peakMiB(1, 1);
    const double serial = peakMiB(kFiles, 1);
    const double parallel = peakMiB(kFiles, 4);
    std::printf(
        "  peak memory (largest of %d runs): 1 file %.1f MiB; %d files %.1f MiB (%.2f x), "
        "REVIEW_JOBS=4 %.1f MiB (%.2f x)\n",
        options.repeat, one, kFiles, serial, serial / one, parallel, parallel / one);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        if (!options.generateOnly.empty()) {
            const bench::SourceTree tree = bench::writeSourceTree(
                options.generateOnly, options.files,
                options.logSizes ? bench::SizeSpread::Logarithmic : bench::SizeSpread::Uniform);
            std::printf("%zu files, %zu bytes\n", tree.reviewed.size(), tree.reviewedBytes);
            return 0;
        }
        const fs::path work = bench::makeWorkFolder(options.work, "reviewer-bench");
        try {
            std::printf("reviewer: %s\n", options.reviewer.c_str());
            if (options.largeRepliesOnly) {
                std::printf("\nlarge replies: 15 MiB each\n");
                largeReplies(options, work);
                fs::remove_all(work);
                return 0;
            }
            if (options.trees) {
                TreeBench(options, work / "uniform", bench::SizeSpread::Uniform).run(true);
                TreeBench(options, work / "small", bench::SizeSpread::Logarithmic).run(false);
            }
            if (options.growth) {
                std::printf(
                    "\ngrowth: cached re-runs over files of about 1 KB, reviews of five issues\n");
                for (const std::size_t files : {1000, 10000, 100000}) {
                    Options sized = options;
                    sized.files = files;
                    TreeBench(sized, work / ("growth-" + std::to_string(files)),
                              bench::SizeSpread::Small, bench::kFiveIssueReplyBody)
                        .growth();
                }
            }
            if (options.trees) {  // --only-growth: nothing else
                std::printf("\nlarge replies: 15 MiB each\n");
                largeReplies(options, work);
            }
        } catch (...) {
            std::fprintf(stderr, "work folder kept: %s\n", work.c_str());
            throw;
        }
        if (!options.keep) {
            fs::remove_all(work);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reviewer_run_bench: %s\n", error.what());
        return 1;
    }
}
