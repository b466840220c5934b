// Times the HTML page of a run against the JSON report file of the same run, both written to disk
// the same way (temporary file, sync, rename), in the same run: 10 000 reviewed files of 120
// lines with 5 issues each, fed entry by entry as a run does. Prints the median of 5 timings of
// each, the sizes and the ratio.
//
//   reviewer_html_page_bench [FILES] [--page PATH]
//
// With --page the last page is kept at PATH, to open in a browser
// (node tests/browser/html_page.test.mjs --page PATH --timing gives its load-to-rendered time).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "report/html_page.h"
#include "report/json_text.h"
#include "report/output_file.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 120;

std::string contentOf(int file) {
    std::string content;
    for (int line = 1; line <= kLines; ++line) {
        content += "    value_" + std::to_string(line) + " = compute(items[" +
                   std::to_string(file % 97) + "], \"" + std::to_string(line * 7) + "\");\n";
    }
    return content;
}

json makeReport(int files) {
    static const char* kSeverities[] = {"critical", "high", "medium", "low", "High"};
    json report = json::array();
    for (int i = 0; i < files; ++i) {
        json issues = json::array();
        for (int k = 0; k < 5; ++k) {
            issues.push_back(
                {{"severity", kSeverities[(i + k) % 5]},
                 {"line", 1 + (i * 7 + k * 23) % kLines},
                 {"description", "Buffer <size> of n may overflow in case " + std::to_string(k) +
                                     " when the input is longer than expected"},
                 {"suggested_fix", "Check n before the copy"}});
        }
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

double medianOf5(const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

}  // namespace

int main(int argc, char** argv) {
    int files = 10000;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--page" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            files = std::atoi(argv[i]);
        }
    }
    const json report = makeReport(files);
    std::vector<std::string> contents;
    for (int i = 0; i < files; ++i) {
        contents.push_back(contentOf(i));
    }
    RunSummary summary;
    summary.found = static_cast<std::size_t>(files);
    summary.fromModel = summary.found;

    const fs::path folder = fs::temp_directory_path() / "reviewer-html-page-bench";
    fs::create_directories(folder);
    const std::string reportPath = (folder / "analysis_report.json").string();
    const std::string pagePath = keep.empty() ? (folder / "review.html").string() : keep;

    const double baseline = medianOf5([&] {
        if (writeOutputFile(reportPath, dumpReplacing(report, 4), "report") !=
            ExitStatus::Success) {
            std::exit(1);
        }
    });
    const double page = medianOf5([&] {
        HtmlPageSink writer(pagePath, {"./src", {}});
        for (std::size_t i = 0; i < report.size(); ++i) {
            writer.add(ReviewedFile{report[i], contents[i]});
        }
        writer.finish(summary);
        if (writer.exitStatus() != ExitStatus::Success) {
            std::exit(1);
        }
    });

    std::printf("HTML page, %d files of %d lines with 5 issues each, median of 5\n", files, kLines);
    std::printf("  %-22s %8.1f ms %8ju KiB\n", "JSON report (baseline)", baseline,
                static_cast<std::uintmax_t>(fs::file_size(reportPath) / 1024));
    std::printf("  %-22s %8.1f ms %8ju KiB  ratio %.2f\n", "HTML page", page,
                static_cast<std::uintmax_t>(fs::file_size(pagePath) / 1024), page / baseline);
    fs::remove(reportPath);
    if (keep.empty()) {
        fs::remove(pagePath);
    }
    return 0;
}
