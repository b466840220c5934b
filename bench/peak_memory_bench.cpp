// Peak memory of runs whose size does not lie in the number of files: files of short lines cut
// into parts, snippets of one very long line on the HTML page, and many large reviews. Each case
// runs a baseline reviewer (an earlier build, given with --baseline) and this build's in the
// same run, against one instant loopback model, and prints both peaks (GNU time's maximum
// resident size of the reviewer itself) and their ratio:
//   line feeds        one 10 MB file of line feeds, REVIEW_LARGE_FILES=split
//   line feeds x8     eight of them at REVIEW_JOBS=8
//   one-line page     a 10 MB one-line C table in parts, with REVIEW_HTML
//   24 large replies  24 files answered with a 15 MB review each, one worker
//   cached re-run     the same 24 from the cache
// A baseline that copies whole lines into snippets takes some 15 GiB on the one-line page: run
// it where that fits.
// Usage: reviewer_peak_memory_bench --baseline PATH [--reviewer PATH] [--work DIR] [--keep]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_cli.h"
#include "bench/child_process.h"
#include "bench/model_server.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string baseline;
    std::string reviewer = REVIEWER_EXECUTABLE;
    fs::path work;
    bool keep = false;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--baseline") {
            options.baseline = bench::optionValue(i, argc, argv);
        } else if (arg == "--reviewer") {
            options.reviewer = bench::optionValue(i, argc, argv);
        } else if (arg == "--work") {
            options.work = bench::optionValue(i, argc, argv);
        } else if (arg == "--keep") {
            options.keep = true;
        } else {
            throw std::runtime_error("unknown argument " + arg);
        }
    }
    if (options.baseline.empty()) {
        throw std::runtime_error("--baseline PATH (an earlier build of the reviewer) is needed");
    }
    return options;
}

// A chat reply whose review has one low issue on line 1 with `description`.
std::string replyWith(const std::string& description) {
    const std::string review = R"({\"summary\":\"Fine.\",\"issues\":[{\"severity\":\"low\",)"
                               R"(\"line\":1,\"description\":\")" +
                               description + R"(\"}]})";
    return R"({"choices":[{"index":0,"message":{"role":"assistant","content":")" + review +
           R"("},"finish_reason":"stop"}]})";
}

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class Bench {
  public:
    Bench(Options options, fs::path work) : options(std::move(options)), work(std::move(work)) {}

    // The reviewer's peak in KiB over `folder` with `settings`; the cache is `cache`.
    long peakKiB(const std::string& program, const std::string& label, const fs::path& folder,
                 const fs::path& cache, const bench::ModelServer& model,
                 const std::vector<std::string>& settings) {
        std::vector<std::string> environment = {
            "PATH=/usr/bin:/bin",
            "DATA_PATH=" + folder.string(),
            "DATA_CACHE_PATH=" + cache.string(),
            "OPENAI_API_KEY=bench-key",
            "OPENAI_API_URL=" + model.baseUrl(),
            "OPENAI_MODEL=bench-model",
        };
        environment.insert(environment.end(), settings.begin(), settings.end());
        // GNU time says the reviewer's own peak, not this process's high-water mark.
        const fs::path peakFile = work / (label + ".peak");
        const bench::ChildOutcome outcome =
            bench::runChild({"/usr/bin/time", "-f", "%M", "-o", peakFile.string(), program},
                            environment, work / (label + ".out"), work / (label + ".err"));
        if (outcome.status != 0) {
            throw std::runtime_error(label + " ended with status " +
                                     std::to_string(outcome.status) + "; see " +
                                     (work / (label + ".err")).string());
        }
        std::ifstream peak(peakFile);
        std::string word;
        std::string last;
        while (peak >> word) {
            last = word;
        }
        return std::stol(last);
    }

    // One case, baseline then this build, each with a fresh cache; `cached` runs each again on
    // its own cache and reports that second run as a case of its own.
    void compare(const std::string& name, const fs::path& folder, const bench::ModelServer& model,
                 const std::vector<std::string>& settings, const std::string& cachedName = "") {
        long before[2] = {0, 0};
        long after[2] = {0, 0};
        for (int which = 0; which < 2; ++which) {
            const std::string& program = which == 0 ? options.baseline : options.reviewer;
            long* peaks = which == 0 ? before : after;
            const fs::path cache = work / (name + std::to_string(which) + ".db");
            fs::remove(cache);
            const std::string label = name + (which == 0 ? "-before" : "-after");
            peaks[0] = peakKiB(program, label, folder, cache, model, settings);
            if (!cachedName.empty()) {
                peaks[1] = peakKiB(program, label + "-cached", folder, cache, model, settings);
            }
        }
        print(name, before[0], after[0]);
        if (!cachedName.empty()) {
            print(cachedName, before[1], after[1]);
        }
    }

    static void print(const std::string& name, long before, long after) {
        std::printf("%-18s %9.1f MiB %9.1f MiB %8.3f\n", name.c_str(), before / 1024.0,
                    after / 1024.0, static_cast<double>(after) / static_cast<double>(before));
        std::fflush(stdout);
    }

    Options options;
    fs::path work;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        const fs::path work = bench::makeWorkFolder(options.work, "reviewer-peak-memory-");
        Bench bench(options, work);
        std::printf("%-18s %13s %13s %8s\n", "case", "baseline", "this build", "ratio");

        const bench::ModelServer small(replyWith("Checked."));
        const std::string feeds(10'000'000, '\n');
        writeFile(work / "feeds" / "n.c", feeds);
        bench.compare("line feeds", work / "feeds", small, {"REVIEW_LARGE_FILES=split"});
        for (int i = 0; i < 8; ++i) {
            writeFile(work / "feeds8" / ("n" + std::to_string(i) + ".c"),
                      feeds.substr(0, feeds.size() - static_cast<std::size_t>(i)));
        }
        bench.compare("line feeds x8", work / "feeds8", small,
                      {"REVIEW_LARGE_FILES=split", "REVIEW_JOBS=8"});

        std::string table = "static const char t[] = {";
        while (table.size() < 9'990'000) {  // within REVIEW_SPLIT_MAX_BYTES
            table += "0x2a,";
        }
        table += "};\n";
        writeFile(work / "table" / "t.c", table);
        bench.compare("one-line page", work / "table", small,
                      {"REVIEW_LARGE_FILES=split", "REVIEW_HTML=" + (work / "page.html").string()});

        const bench::ModelServer large(replyWith(std::string(15'000'000, 'm')));
        for (int i = 0; i < 24; ++i) {
            writeFile(work / "replies" / ("f" + std::to_string(i) + ".c"),
                      "int f" + std::to_string(i) + ";\n");
        }
        bench.compare("24 large replies", work / "replies", large, {}, "cached re-run");

        if (!options.keep) {
            fs::remove_all(work);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reviewer_peak_memory_bench: %s\n", error.what());
        return 1;
    }
}
