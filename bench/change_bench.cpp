// What REVIEW_BASE saves on a pull request, against an instant loopback model server. The tree
// is the small-file-heavy one of reviewer_run_bench (10 000 sources, 7.5 KB on average), made a
// git work tree with every file committed on "main"; a branch then changes 5 sources (3
// committed, 1 staged, 1 in the work tree only). Both runs find every review in the cache:
//   opened sources  the run with REVIEW_BASE=main under strace -f -e trace=openat: the sources
//                   of the tree any part of the process opened (target: exactly the 5);
//   time            the cached run with REVIEW_BASE=main against the cached full run,
//                   alternating, median of R (9 by default); target ratio <= 0.10;
//                   and against `git status --porcelain` on the same tree in the same
//                   alternation, target ratio <= 1.5.
// Usage: reviewer_change_bench [--files N] [--repeat R] [--reviewer PATH] [--work DIR] [--keep]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_cli.h"
#include "bench/child_process.h"
#include "bench/git_tree.h"
#include "bench/model_server.h"
#include "bench/source_tree.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kReplyBody =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":)"
    R"("{\"summary\":\"Fine.\",\"issues\":[]}"},"finish_reason":"stop"}]})";
constexpr std::size_t kChanged = 5;

struct Options {
    std::size_t files = 10000;
    int repeat = 9;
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
            options.files = std::stoul(value());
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

class ChangeBench {
  public:
    ChangeBench(const Options& options, fs::path work)
        : options(options), work(std::move(work)), server(kReplyBody) {}

    void run();

  private:
    fs::path tree() const { return work / "tree"; }

    void git(const std::vector<std::string>& args) { bench::runGit(work, tree(), args); }

    std::vector<std::string> environment(bool withBase) const {
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin",
            "HOME=" + work.string(),
            "DATA_PATH=" + tree().string(),
            "DATA_CACHE_PATH=" + (work / "cache.db").string(),
            "DATA_UPLOAD_URL=",
            "DATA_AUTH_TOKEN=",
            "OPENAI_API_KEY=bench-key",
            "OPENAI_API_URL=" + server.baseUrl(),
            "OPENAI_MODEL=bench-model",
        };
        if (withBase) {
            env.push_back("REVIEW_BASE=main");
        }
        return env;
    }

    bench::ChildOutcome gitStatus() {
        return bench::runChild(
            {"git", "status", "--porcelain"},
            {"PATH=/usr/bin:/bin", "HOME=" + work.string(), "GIT_CONFIG_NOSYSTEM=1"},
            work / "status.out", work / "status.err", tree());
    }

    bench::ChildOutcome reviewer(const std::string& label, bool withBase) {
        return bench::runChild({options.reviewer}, environment(withBase), work / (label + ".out"),
                               work / (label + ".err"));
    }

    // The sources of the tree that the traced run opened, by anyone in the process.
    std::set<std::string> openedSources(const std::set<std::string>& sources) {
        const fs::path trace = work / "openat.trace";
        std::vector<std::string> argv = {"strace",       "-f", "-qq",          "-e",
                                         "trace=openat", "-o", trace.string(), options.reviewer};
        const bench::ChildOutcome traced =
            bench::runChild(argv, environment(true), work / "traced.out", work / "traced.err");
        expect(traced.status == 0, "the traced run exits with 0");
        std::set<std::string> opened;
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) {
            const std::size_t open = line.find("openat(");
            const std::size_t quote = line.find('"', open);
            if (open == std::string::npos || quote == std::string::npos) {
                continue;
            }
            const std::string path = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
            if (sources.contains(path) && line.find("= -1") == std::string::npos) {
                opened.insert(path);
            }
        }
        return opened;
    }

    void expect(bool condition, const std::string& what) const {
        if (!condition) {
            throw std::runtime_error("check failed: " + what + " (see " + work.string() + ")");
        }
    }

    const Options& options;
    fs::path work;
    bench::ModelServer server;
};

void ChangeBench::run() {
    const bench::SourceTree sources =
        bench::writeSourceTree(tree(), options.files, bench::SizeSpread::Logarithmic);
    fs::remove_all(tree() / ".git");  // the generator's stand-in for one
    // Files older than the index, as in a checkout that git has looked at since: git and
    // libgit2 then trust the index's file times instead of reading each file again.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree())) {
        if (entry.is_regular_file()) {
            fs::last_write_time(entry.path(), past);
        }
    }
    git({"init", "-q"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "sources"});
    const std::size_t reviewed = sources.reviewed.size();
    const bench::ChildOutcome miss = reviewer("miss", false);
    expect(miss.status == 0, "the first full run exits with 0");
    expect(server.requests() == reviewed, "one request per file");
    git({"checkout", "-q", "-b", "feature"});

    std::set<std::string> all;
    for (const fs::path& path : sources.reviewed) {
        all.insert(path.string());
    }
    std::vector<fs::path> changed;
    for (std::size_t i = 0; i < kChanged; ++i) {
        changed.push_back(sources.reviewed.at(i * sources.reviewed.size() / kChanged));
        std::ofstream(changed.back(), std::ios::app) << "// changed on the branch\n";
    }
    const auto relative = [this](const fs::path& path) {
        return path.lexically_relative(tree()).string();
    };
    git({"add", relative(changed[0]), relative(changed[1]), relative(changed[2])});
    git({"commit", "-q", "-m", "change"});
    git({"add", relative(changed[3])});
    std::printf(
        "git work tree: %zu committed sources (small-file-heavy sizes), %zu changed on a "
        "branch (3 committed, 1 staged, 1 in the work tree)\n",
        reviewed, kChanged);
    std::fflush(stdout);

    reviewer("change", true);  // the 5 changed versions reach the cache
    expect(server.requests() == reviewed + kChanged, "one request per changed file");

    const std::set<std::string> opened = openedSources(all);
    expect(bench::countLinesStartingWith(work / "traced.out", "  [CACHED] ") == kChanged,
           "the traced run finds the 5 changed files in the cache");
    std::set<std::string> expected;
    for (const fs::path& path : changed) {
        expected.insert(path.string());
    }
    std::printf(
        "  REVIEW_BASE=main under strace -f -e trace=openat: %zu of %zu sources opened "
        "(target: the %zu changed), %s\n",
        opened.size(), reviewed, kChanged,
        opened == expected ? "exactly the changed ones" : "NOT the changed ones");
    std::fflush(stdout);

    reviewer("full", false);  // the 5 changed versions were cached by the REVIEW_BASE run
    gitStatus();
    std::vector<double> full;
    std::vector<double> change;
    std::vector<double> status;
    for (int i = 0; i < options.repeat; ++i) {
        const bench::ChildOutcome all = reviewer("full", false);
        const bench::ChildOutcome part = reviewer("change", true);
        const bench::ChildOutcome git = gitStatus();
        expect(all.status == 0 && part.status == 0, "cached runs exit with 0");
        expect(git.status == 0, "git status exits with 0");
        full.push_back(all.seconds);
        change.push_back(part.seconds);
        status.push_back(git.seconds);
    }
    expect(bench::countLinesStartingWith(work / "full.out", "  [CACHED] ") == reviewed,
           "the full run is cached");
    expect(bench::countLinesStartingWith(work / "change.out", "  [CACHED] ") == kChanged,
           "the REVIEW_BASE run reviews the changed files from the cache");
    expect(server.requests() == reviewed + kChanged, "no request in cached runs");
    const double fullSeconds = bench::median(full);
    const double changeSeconds = bench::median(change);
    std::printf(
        "  cached run, median of %d: REVIEW_BASE=main %.3f s, full %.3f s: ratio %.3f "
        "(target <= 0.10)\n",
        options.repeat, changeSeconds, fullSeconds, changeSeconds / fullSeconds);
    const double statusSeconds = bench::median(status);
    std::printf(
        "  the same REVIEW_BASE=main run against git status --porcelain %.3f s: ratio %.2f "
        "(target <= 1.5)\n",
        statusSeconds, changeSeconds / statusSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        const fs::path work = bench::makeWorkFolder(options.work, "reviewer-bench");
        try {
            ChangeBench(options, work).run();
        } catch (...) {
            std::fprintf(stderr, "work folder kept: %s\n", work.c_str());
            throw;
        }
        if (!options.keep) {
            fs::remove_all(work);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reviewer_change_bench: %s\n", error.what());
        return 1;
    }
}
