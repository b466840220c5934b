// A reader of standard output that goes away early (`reviewer | head -3`) must cost the run
// nothing but its progress lines: every file is reviewed and the report delivered.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

constexpr std::size_t kFiles = 200;
// The model holds back its answers from this request on until the reader has gone, so that
// the run still has several buffers of output to write once nobody reads them (a pipe's
// standard output is flushed in blocks of a few KiB).
constexpr std::size_t kHeldFrom = 100;

TEST(ClosedOutput, RunPipedIntoAReaderThatLeavesStillDeliversTheReport) {
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload refused" : "report file");
        Workspace project;
        for (std::size_t i = 0; i < kFiles; ++i) {
            project.write("src/file_" + std::to_string(i) + ".cpp",
                          "int f" + std::to_string(i) + "() { return 0; }\n");
        }
        std::atomic<bool> readerGone{false};
        const loopback::Server::Handler review = reviewingHandler();
        loopback::Server model([&](const loopback::Request& request) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (request.index >= kHeldFrom && !readerGone &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return review(request);
        });
        loopback::Server uploads;
        uploads.enqueue(loopback::Reply::json(500, R"({"error":"full"})"));

        RunConfig config = project.config(model);
        if (upload) {
            config.uploadUrl = uploads.url("/reports");
        }
        config.closeOutputAfterLines = 3;
        config.onOutputClosed = [&readerGone] { readerGone = true; };
        const ChildResult run = runReviewer(config);

        EXPECT_TRUE(readerGone) << "the run never wrote three lines";
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.out, "Starting code analysis on folder: " + project.folder() + "\n" +
                               std::string(kSeparator) + "\nScanning folder: " + project.folder() +
                               "...\n");
        EXPECT_EQ(model.requestCount(), kFiles);
        if (upload) {
            // Standard error still works, and the status follows the usual rules.
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_EQ(run.err,
                      "Failed to send to server!\nUpload answered HTTP 500: "
                      "{\"error\":\"full\"}\n");
            const std::vector<loopback::Request> sent = uploads.requests();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(json::parse(sent[0].body).at("report_data").size(), kFiles);
        } else {
            EXPECT_EQ(run.exitStatus, 0);
            EXPECT_EQ(run.err, "");
            const json report = requireReport(project.folder());
            ASSERT_EQ(report.size(), kFiles);
            for (const json& entry : report) {
                EXPECT_TRUE(entry.at("result").contains("md5")) << entry.dump();
            }
        }
    }
}

// A short run writes its whole output in one block as it exits; that last write failing changes
// neither the status nor the report.
TEST(ClosedOutput, ReaderGoneBeforeTheFirstLineLeavesStatusAndReportAlone) {
    Workspace project;
    project.write("a.cpp", "int a;\n");
    project.write("b.cs", "class B {}\n");
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.closeOutputAfterLines = 0;

    const ChildResult run = runReviewer(config);

    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(requireReport(project.folder()).size(), 2u);
    EXPECT_EQ(model.requestCount(), 2u);
}

}  // namespace
}  // namespace e2e
