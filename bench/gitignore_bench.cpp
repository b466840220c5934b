// What git's ignore rules cost a cached re-run, against an instant loopback model server. The
// tree is the small-file-heavy one of reviewer_run_bench (10 000 sources, 7.5 KB on average),
// made a git work tree with every file committed, then given .gitignore files at the top and in
// every language's base folder, an info/exclude, and patterns that match some of the committed
// sources (tracked, so still reviewed: the index is asked about each of them). Both runs review
// the same files, so the ratio is the price of reading and applying the rules:
//   cached re-run   REVIEW_GITIGNORE=1 against REVIEW_GITIGNORE=0, alternating, median of R
//                   (9 by default);
//   ignored folder  the same cached run with an untracked, ignored node_modules/ of 20 000
//                   files present against absent, alternating, median of R.
// Usage: reviewer_gitignore_bench [--files N] [--repeat R] [--reviewer PATH] [--work DIR]
//        [--keep]
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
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

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

class GitIgnoreBench {
  public:
    GitIgnoreBench(const Options& options, fs::path work)
        : options(options), work(std::move(work)), server(kReplyBody) {}

    void run();

  private:
    fs::path tree() const { return work / "tree"; }

    void git(const std::vector<std::string>& args) { bench::runGit(work, tree(), args); }

    bench::ChildOutcome reviewer(const std::string& label, bool useGitIgnore) {
        return bench::runChild({options.reviewer},
                               {
                                   "PATH=/usr/bin:/bin",
                                   "DATA_PATH=" + tree().string(),
                                   "DATA_CACHE_PATH=" + (work / "cache.db").string(),
                                   "DATA_UPLOAD_URL=",
                                   "DATA_AUTH_TOKEN=",
                                   "OPENAI_API_KEY=bench-key",
                                   "OPENAI_API_URL=" + server.baseUrl(),
                                   "OPENAI_MODEL=bench-model",
                                   std::string("REVIEW_GITIGNORE=") + (useGitIgnore ? "1" : "0"),
                               },
                               work / (label + ".out"), work / (label + ".err"));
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

void GitIgnoreBench::run() {
    const bench::SourceTree sources =
        bench::writeSourceTree(tree(), options.files, bench::SizeSpread::Logarithmic);
    fs::remove_all(tree() / ".git");  // the generator's stand-in for one
    git({"init", "-q"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "sources"});

    // Rules everywhere; "unit_1*" matches about a tenth of the committed sources.
    writeFile(tree() / ".gitignore",
              "# build products\n*.o\n*.a\n/dist/\nnode_modules/\n*.log\n!keep.log\n"
              "unit_1*.cpp\nunit_2*.cs\n!unit_20*.cs\n");
    std::size_t ignoreFiles = 1;
    for (const char* base : {"src", "include/project", "lib", "tools", "Assets/Scripts", "web",
                             "scripts", "addons/arena/lua/autorun"}) {
        writeFile(tree() / base / ".gitignore", "*.bak\n/local/\nunit_3*\n");
        ++ignoreFiles;
    }
    writeFile(tree() / ".git/info/exclude", "*.swp\n*~\n");
    const std::size_t reviewed = sources.reviewed.size();
    std::printf(
        "git work tree: %zu committed sources (small-file-heavy sizes), .gitignore in %zu "
        "folders, some of their patterns matching committed sources\n",
        reviewed, ignoreFiles);
    std::fflush(stdout);

    const bench::ChildOutcome miss = reviewer("miss", true);
    expect(miss.status == 0, "first run exits with 0");
    expect(server.requests() == reviewed, "one request per file");

    reviewer("with", true);
    reviewer("without", false);
    std::vector<double> with;
    std::vector<double> without;
    std::vector<double> withCpu;
    std::vector<double> withoutCpu;
    for (int i = 0; i < options.repeat; ++i) {
        const bench::ChildOutcome on = reviewer("with", true);
        const bench::ChildOutcome off = reviewer("without", false);
        expect(on.status == 0 && off.status == 0, "cached runs exit with 0");
        with.push_back(on.seconds);
        without.push_back(off.seconds);
        withCpu.push_back(on.cpuSeconds);
        withoutCpu.push_back(off.cpuSeconds);
    }
    for (const char* label : {"with", "without"}) {
        expect(bench::countLinesStartingWith(work / (std::string(label) + ".out"), "  [CACHED] ") ==
                   reviewed,
               std::string("every file cached in the run ") + label + " git's rules");
    }
    expect(server.requests() == reviewed, "no request in cached runs");
    const double on = bench::median(with);
    const double off = bench::median(without);
    const double onCpu = bench::median(withCpu);
    const double offCpu = bench::median(withoutCpu);
    std::printf(
        "  cached re-run, median of %d: REVIEW_GITIGNORE=1 %.3f s, REVIEW_GITIGNORE=0 %.3f s: "
        "ratio %.3f (target <= 1.10); CPU time %.3f s against %.3f s: ratio %.3f\n",
        options.repeat, on, off, on / off, onCpu, offCpu, onCpu / offCpu);
    std::fflush(stdout);

    // An installed dependency folder, untracked and ignored: never entered. It is moved out of
    // the tree and back between runs, so both runs alternate.
    constexpr std::size_t kDependencyFiles = 20000;
    const fs::path installed = tree() / "web/node_modules";
    const fs::path parked = work / "parked_node_modules";
    for (std::size_t i = 0; i < kDependencyFiles; ++i) {
        const std::string name = std::to_string(i) + (i % 10 == 0 ? ".php" : ".js");
        writeFile(installed / ("pkg" + std::to_string(i / 100)) / name, "x\n");
    }
    reviewer("dependencies", true);
    std::vector<double> present;
    std::vector<double> absent;
    for (int i = 0; i < options.repeat; ++i) {
        const bench::ChildOutcome in = reviewer("dependencies", true);
        fs::rename(installed, parked);
        const bench::ChildOutcome out = reviewer("with", true);
        fs::rename(parked, installed);
        expect(in.status == 0 && out.status == 0, "runs with and without node_modules exit with 0");
        present.push_back(in.seconds);
        absent.push_back(out.seconds);
    }
    expect(bench::countLinesStartingWith(work / "dependencies.out", "Analyzing: ") == reviewed,
           "node_modules is not reviewed");
    const double withDependencies = bench::median(present);
    const double withoutDependencies = bench::median(absent);
    std::printf(
        "  ignored node_modules/ of %zu files, median of %d: present %.3f s, absent %.3f s: "
        "ratio %.3f (target <= 1.10)\n",
        kDependencyFiles, options.repeat, withDependencies, withoutDependencies,
        withDependencies / withoutDependencies);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        const fs::path work = bench::makeWorkFolder(options.work, "reviewer-bench");
        try {
            GitIgnoreBench(options, work).run();
        } catch (...) {
            std::fprintf(stderr, "work folder kept: %s\n", work.c_str());
            throw;
        }
        if (!options.keep) {
            fs::remove_all(work);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reviewer_gitignore_bench: %s\n", error.what());
        return 1;
    }
}
