// A write that fails at any point of a streamed output leaves no temporary file and no partial
// output: the earlier file stays as it was, one line says why, the status is 1.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include "app/report_delivery.h"
#include "report/markdown_summary.h"
#include "report/sarif_writer.h"
#include "support/report_feed.h"
#include "support/report_oracle.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Builds a report with both shapes of result: entries 9, 19, 29 and so on hold an error, the
// others a summary with one issue. With 400 entries that makes 40 errors and 360 reviews, with
// severities alternating by index.
json sampleReport(std::size_t count) {
    json report = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        json result = {
            {"summary", "Summary of file " + std::to_string(i)},
            {"issues", json::array({{{"severity", i % 2 == 0 ? "critical" : "low"},
                                     {"line", i + 1},
                                     {"description", "A finding in file " + std::to_string(i)},
                                     {"suggested_fix", "Change line " + std::to_string(i + 1)}}})}};
        if (i % 10 == 9) {
            result = {{"error", "API Error: HTTP request failed with status 500"}};
        }
        report.push_back({{"file", "./src/f" + std::to_string(i) + ".cpp"},
                          {"language", 0},
                          {"result", std::move(result)}});
    }
    return report;
}

// A status of -1 means that there was no exit code: the pipe could not be made, or the child did
// not exit normally.
struct ChildRun {
    int status = -1;
    std::string err;
};

// Runs `body` in a forked child in which no file may grow beyond `limit` bytes (a write past it
// fails with EFBIG instead of killing the process); returns its exit code and standard error.
ChildRun runWithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    // The size limit and the signal setting belong to a process, and a lowered hard limit cannot
    // be raised again without privileges. Setting them in a child leaves the test process free to
    // write files of any size.
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        dup2(pipeFds[1], STDERR_FILENO);
        freopen("/dev/null", "w", stdout);
        // Has to be in place before the body writes, because the default action of SIGXFSZ ends
        // the process and the error path would not run.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit bound{limit, limit};
        setrlimit(RLIMIT_FSIZE, &bound);
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // parent, and keeps the child from going on with the rest of the tests.
        _exit(body());
    }
    // The parent has to give up its own write end, or the read loop below would never see the end
    // of the pipe.
    close(pipeFds[1]);
    ChildRun run;
    char buffer[4096];
    // Reads to the end before waiting for the child. In the other order, a child that fills the
    // pipe would block while the parent waits for it.
    for (ssize_t count; (count = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        run.err.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipeFds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

// One kind of output under test: the name its failure message uses, the file it writes, how to
// make its sink, and how to get the same content from the whole report at once. The report's
// factory ignores the path, since its sink is given just the folder.
struct Output {
    const char* what;
    std::string fileName;
    std::function<std::unique_ptr<ReportSink>(const std::string& folder, const std::string& path)>
        make;
    std::function<std::string(const json& report, const std::string& folder)> expected;
};

TEST(FailedWrite, LeavesNoTemporaryAndNoPartialOutputWhereverItFails) {
    const json report = sampleReport(400);
    const std::vector<Output> outputs = {
        {"report", "analysis_report.json",
         [](const std::string& folder, const std::string&) {
             return makeReportDelivery(folder, "", "");
         },
         [](const json& r, const std::string&) { return oracle::serializeReportFile(r); }},
        {"SARIF log", "log.sarif",
         [](const std::string& folder, const std::string& path) {
             return std::make_unique<SarifSink>(path, folder, "/p", "1.0.0");
         },
         [](const json& r, const std::string& folder) {
             return oracle::sarifLog(r, folder, "/p", RunSummary{}, "1.0.0");
         }},
        {"Markdown summary", "summary.md",
         [](const std::string& folder, const std::string& path) {
             return std::make_unique<MarkdownSink>(path, folder);
         },
         [](const json& r, const std::string& folder) {
             return oracle::markdownSummary(r, folder, RunSummary{});
         }},
    };
    for (const Output& output : outputs) {
        TempDir dir;
        const std::string folder = dir.str();
        const fs::path target = dir.path() / output.fileName;
        // The expected size sets the limits, so they follow the content when the sample or a
        // format changes.
        const std::size_t fullSize = output.expected(report, folder).size();
        // Before the first byte, within the first block, in the middle, at the last byte.
        for (const std::size_t limit :
             {std::size_t{0}, std::size_t{100}, fullSize / 2, fullSize - 1}) {
            SCOPED_TRACE(testing::Message() << output.what << ", at most " << limit << " bytes");
            // Written by the parent, outside the limit, so that each pass starts with an earlier
            // file that the failed write could damage.
            dir.write(output.fileName, "earlier");
            // The body runs on the child's copy of memory. What reaches the parent is the exit
            // code, the standard error text and the files on disk.
            const ChildRun run = runWithFileSizeLimit(limit, [&] {
                const std::unique_ptr<ReportSink> sink = output.make(folder, target.string());
                for (const json& entry : report) {
                    sink->add({entry, {}, feed::outcomeOf(entry)});
                }
                // Entries keep coming and finish is still called after a write has failed, so the
                // exact match on standard error below also shows that the failure is reported
                // once.
                sink->finish(RunSummary{});
                return exitCode(sink->exitStatus());
            });
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, std::string("Failed to write ") + output.what + " '" +
                                   target.string() + "': File too large\n");
            EXPECT_EQ(readWholeFile(target), "earlier");
            // Any other name in the folder would be a temporary file left behind, whatever it is
            // called.
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                EXPECT_EQ(entry.path().filename(), output.fileName);
            }
        }
        // Room for all of it: the whole output, as the whole-report writer makes it.
        const ChildRun run = runWithFileSizeLimit(fullSize, [&] {
            const std::unique_ptr<ReportSink> sink = output.make(folder, target.string());
            for (const json& entry : report) {
                sink->add({entry, {}, feed::outcomeOf(entry)});
            }
            sink->finish(RunSummary{});
            return exitCode(sink->exitStatus());
        });
        EXPECT_EQ(run.status, 0) << output.what << ": " << run.err;
        EXPECT_EQ(readWholeFile(target), output.expected(report, folder)) << output.what;
    }
}

}  // namespace
