// Times the writers of the extra outputs against the JSON report file of the same report, in the
// same run: a report of 10 000 reviewed files with 5 issues each (argument: the number of files).
// Prints the median of 5 timings of each writer, its output size and its ratio to the report.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "report/json_text.h"
#include "report/markdown_summary.h"
#include "support/report_feed.h"

namespace {

// Builds the whole report in memory, so that making it stays outside the timings. The content
// depends only on `files`: two runs with the same count time the same input.
json makeReport(int files) {
    static const char* kSeverities[] = {"critical", "high", "medium", "low", "High"};
    json report = json::array();
    for (int i = 0; i < files; ++i) {
        json issues = json::array();
        for (int k = 0; k < 5; ++k) {
            // `k` picks the severity directly, so the array needs at least five entries; the lines
            // come out as 1, 11, 21, 31 and 41. The texts carry |, <, ` and *, which have a
            // meaning in Markdown.
            issues.push_back(
                {{"severity", kSeverities[k]},
                 {"line", 10 * k + 1},
                 {"description", "Buffer | <size> `n` may overflow in case " + std::to_string(k)},
                 {"suggested_fix", "Check *n* before the copy"}});
        }
        // File 123 becomes "./src/dir23/file 123.cpp": fifty folders, and a space in each name.
        // `issues` is made anew for each file, so it can be moved from here.
        report.push_back(
            {{"file", "./src/dir" + std::to_string(i % 50) + "/file " + std::to_string(i) + ".cpp"},
             {"language", 0},
             {"result",
              {{"summary", "A file of ordinary quality"},
               {"issues", std::move(issues)},
               {"md5", "0cc175b9c0f1b6a831c399e269772661"}}}});
    }
    return report;
}

struct Timing {
    double milliseconds;
    std::size_t bytes;
};

// Each timing covers building the text and freeing it, since the temporary string dies before the
// clock is read again. Nothing is written to disk. `bytes` keeps the size from the last round.
Timing medianOf5(const std::function<std::string()>& writer) {
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        bytes = writer().size();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    // Index 2 is the middle of five sorted values: 9, 3, 5, 4, 7 gives 5.
    return {times[2], bytes};
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const json report = makeReport(files);
    RunSummary summary;
    summary.found = static_cast<std::size_t>(files);
    summary.fromModel = summary.found;

    const Timing baseline = medianOf5([&] { return dumpReplacing(report, 4); });
    const Timing sarif =
        medianOf5([&] { return feed::sarifLog(report, ".", "/tmp/project", summary, "1.0.0"); });
    const Timing markdown = medianOf5([&] { return feed::markdownSummary(report, ".", summary); });

    std::printf("report writers, %d files with 5 issues each, median of 5\n", files);
    // Divides by `baseline`, so that must be timed first; its own row shows 1.00. Sizes round down
    // to whole KiB.
    const auto row = [&](const char* name, const Timing& timing) {
        std::printf("  %-22s %8.1f ms %8zu KiB  ratio %.2f\n", name, timing.milliseconds,
                    timing.bytes / 1024, timing.milliseconds / baseline.milliseconds);
    };
    row("JSON report (baseline)", baseline);
    row("SARIF log", sarif);
    row("Markdown summary", markdown);
    return 0;
}
