// Files over the size limit reviewed in parts, measured: the real reviewer against an instant
// loopback model over a tree of ten 300 KB C files.
//   first run   REVIEW_LARGE_FILES=split, REVIEW_JOBS=8, empty cache: requests and wall time;
//   re-run      after a one-line edit in the middle of every file: requests (goal: at most 2 a
//               file, against all of its parts) and wall time;
//   baseline    the same two runs with REVIEW_MAX_BYTES raised above the file size, so that
//               each file is one request: the whole file is paid again after any edit.
// Usage: reviewer_split_bench [--files N] [--bytes B] [--reviewer PATH] [--work DIR]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_cli.h"
#include "bench/chat_reply.h"
#include "bench/child_process.h"
#include "bench/recording_model_server.h"

namespace fs = std::filesystem;

namespace {

// Defaults for the command line; an empty `work` also decides at the end of main that the work
// folder is deleted.
struct Options {
    std::size_t files = 10;
    std::size_t bytes = 300000;
    std::string reviewer = REVIEWER_EXECUTABLE;
    fs::path work;
};

// About `bytes` of C lines: functions of varied length separated by blank lines.
std::vector<std::string> cLines(std::size_t bytes, unsigned seed) {
    // Raw generator output with `%` is the same on every standard library, which the standard's
    // distribution classes don't promise, so one seed gives one text everywhere.
    std::mt19937 random(seed);
    std::vector<std::string> lines{"#include <stdlib.h>", ""};
    std::size_t size = 0;
    // Size is checked only between functions, so the text ends on a whole function and can run
    // past `bytes` by just under one function.
    for (int function = 0; size < bytes; ++function) {
        const auto add = [&](std::string line) {
            size += line.size() + 1;
            lines.push_back(std::move(line));
        };
        // The seed is part of every function name, so files made from different seeds never share
        // a function.
        add("static int f" + std::to_string(seed) + "_" + std::to_string(function) +
            "(int *v, int n)");
        add("{");
        // Gives 3 to 42 statements, so functions run from roughly 100 to 950 bytes.
        const int statements = 3 + static_cast<int>(random() % 40);
        for (int i = 0; i < statements; ++i) {
            add("    v[" + std::to_string(i % 13) + "] += n * " + std::to_string(random() % 997) +
                ";");
        }
        add("    return v[0];");
        add("}");
        add("");
    }
    return lines;
}

void writeFile(const fs::path& path, const std::vector<std::string>& lines) {
    // Binary mode keeps each newline one byte, matching the `+ 1` counted in cLines. Opening also
    // truncates, so the edited text replaces the earlier file.
    std::ofstream out(path, std::ios::binary);
    for (const std::string& line : lines) {
        out << line << '\n';
    }
}

// The cost of a single reviewer run, not a running total.
struct Measured {
    std::size_t requests = 0;
    double seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--files") {
                // A value that is not a number makes stoul throw, which ends in the handler at the
                // bottom with exit status 1.
                options.files = std::stoul(bench::optionValue(i, argc, argv));
            } else if (arg == "--bytes") {
                options.bytes = std::stoul(bench::optionValue(i, argc, argv));
            } else if (arg == "--reviewer") {
                options.reviewer = bench::optionValue(i, argc, argv);
            } else if (arg == "--work") {
                options.work = bench::optionValue(i, argc, argv);
            } else {
                throw std::runtime_error("unknown option " + arg);
            }
        }
        const fs::path work = bench::makeWorkFolder(options.work, "reviewer-split-bench-");
        // One server answers all four runs, so its request count keeps growing from run to run.
        bench::RecordingModelServer model(bench::kReviewReplyBody);

        // Runs one mode twice, before and after the edit. The label gives each mode its own tree
        // and cache database, so results stored by "split" can't answer requests of "whole".
        const auto measure = [&](const std::string& label, bool split) {
            const fs::path tree = work / label;
            fs::create_directories(tree);
            std::vector<std::vector<std::string>> sources;
            for (std::size_t f = 0; f < options.files; ++f) {
                // Seeds start again at 1 in each mode, so both modes review identical text. The
                // lines are kept in memory for the later edit.
                sources.push_back(cLines(options.bytes, static_cast<unsigned>(f + 1)));
                writeFile(tree / ("file" + std::to_string(f) + ".c"), sources.back());
            }
            // Both runs of a mode share this environment, including the cache path that the re-run
            // depends on. The 1000 spare bytes keep a whole file under its limit: the two opening
            // lines take 21 bytes, the last function overshoots by up to about 950 and the edit
            // adds 13.
            const std::vector<std::string> environment = {
                "DATA_PATH=" + tree.string(),
                "DATA_CACHE_PATH=" + (work / (label + ".db")).string(),
                "OPENAI_API_KEY=bench-key",
                "OPENAI_API_URL=" + model.baseUrl("v1/"),
                "OPENAI_MODEL=bench-model",
                "REVIEW_JOBS=8",
                std::string("REVIEW_LARGE_FILES=") + (split ? "split" : "skip"),
                "REVIEW_MAX_BYTES=" + std::to_string(split ? 50000 : options.bytes + 1000),
                "PATH=/usr/bin:/bin",
            };
            const auto run = [&](const std::string& name) {
                // Taken before the child starts, so that the difference afterwards counts this
                // run's requests alone.
                const std::size_t before = model.requests();
                const bench::ChildOutcome outcome =
                    bench::runChild({options.reviewer}, environment, work / (name + ".out"),
                                    work / (name + ".err"));
                // A run that failed early would have sent few requests and could pass for a good
                // result, so it stops the benchmark.
                if (outcome.status != 0) {
                    throw std::runtime_error(name + " ended with status " +
                                             std::to_string(outcome.status));
                }
                return Measured{model.requests() - before, outcome.seconds};
            };
            const Measured first = run(label + "-first");
            for (std::size_t f = 0; f < options.files; ++f) {
                std::vector<std::string>& lines = sources[f];
                // A trailing comment is valid C whichever line is in the middle, even a blank one,
                // and leaves the number of lines unchanged.
                lines[lines.size() / 2] += " /* edited */";
                writeFile(tree / ("file" + std::to_string(f) + ".c"), lines);
            }
            const Measured rerun = run(label + "-rerun");
            return std::pair(first, rerun);
        };

        const auto [splitFirst, splitRerun] = measure("split", true);
        const auto [wholeFirst, wholeRerun] = measure("whole", false);
        const double files = static_cast<double>(options.files);
        std::printf("%zu files of %zu bytes, REVIEW_JOBS=8, instant loopback model\n",
                    options.files, options.bytes);
        std::printf(
            "  in parts (REVIEW_MAX_BYTES=50000): first run %zu requests (%.1f a file) "
            "in %.3f s; re-run after a one-line edit in each file %zu requests (%.1f a "
            "file) in %.3f s\n",
            splitFirst.requests, static_cast<double>(splitFirst.requests) / files,
            splitFirst.seconds, splitRerun.requests,
            static_cast<double>(splitRerun.requests) / files, splitRerun.seconds);
        std::printf(
            "  whole (REVIEW_MAX_BYTES=%zu): first run %zu requests in %.3f s; re-run %zu "
            "requests in %.3f s\n",
            options.bytes + 1000, wholeFirst.requests, wholeFirst.seconds, wholeRerun.requests,
            wholeRerun.seconds);
        std::printf(
            "  share of the content re-sent after the edit: parts %.2f (%zu of %zu "
            "parts), whole 1.00 (%zu files)\n",
            static_cast<double>(splitRerun.requests) / static_cast<double>(splitFirst.requests),
            splitRerun.requests, splitFirst.requests, wholeRerun.requests);
        std::printf("  wall time ratio parts/whole: first run %.2f, re-run %.2f\n",
                    splitFirst.seconds / wholeFirst.seconds,
                    splitRerun.seconds / wholeRerun.seconds);
        // A folder named with --work is kept. After an exception this step is not reached, so the
        // runs' .out and .err files remain.
        if (options.work.empty()) {
            fs::remove_all(work);
        }
        // Only the request goal decides the status, never the times: with 10 files, 20 re-run
        // requests pass and 21 fail.
        return splitRerun.requests <= 2 * options.files ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reviewer_split_bench: %s\n", error.what());
        return 1;
    }
}
