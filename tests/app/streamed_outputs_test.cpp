// The outputs written entry by entry as the run goes (the writers of views fed through one
// SharedViews, as a run feeds them) must be, byte for byte, what the writers of the whole report
// produce for the same entries (kept in tests/support/report_oracle as they were), whatever the
// number of entries and of workers.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai_client.h"
#include "app/report_delivery.h"
#include "cache/cache_store.h"
#include "report/markdown_summary.h"
#include "report/sarif_writer.h"
#include "report/viewing_sink.h"
#include "review/code_analyzer.h"
#include "support/loopback_server.h"
#include "support/report_oracle.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A review for every key but a sixteenth of them (those are misses, and the model is out of
// reach, so they end in an "API Error: "), in a handful of shapes that the writers treat apart.
class ShapedReviews final : public CacheStore {
  public:
    bool exists(const std::string& key) const override { return lookup(key).has_value(); }
    json get(const std::string& key) const override { return json::parse(*lookup(key)); }
    void put(const std::string&, const json&) override {}
    std::optional<std::string> lookup(const std::string& key) const override {
        const char shape = key.at(0);
        if (shape == '0') {
            return std::nullopt;
        }
        json issues = json::array();
        static const char* const kSeverities[] = {"critical", "High", " medium ", "low", "severe"};
        for (int i = 0; i < (shape - '0') % 6; ++i) {
            json issue = {{"severity", kSeverities[(shape + i) % 5]},
                          {"line", i * 7 + 1},
                          {"description", "Finding " + std::to_string(i % 3) + " | <b>x</b> ü"},
                          {"suggested_fix", i % 2 == 0 ? "Fix `it`\nnow" : ""}};
            if (i == 4) {
                issue.erase("severity");
                issue["line"] = "12";
            }
            issues.push_back(std::move(issue));
        }
        json review = {{"summary", std::string("Summary ") + shape + " \"quoted\""},
                       {"issues", shape == 'f' ? json("none") : issues}};
        return review.dump();
    }
};

// A tree of `count` sources: most reviewed, some empty or too large, one with a name that is not
// UTF-8, spread over folders.
void writeTree(const TempDir& tree, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string folder = "proj/d" + std::to_string(i % 7) + "/";
        std::string content = "int f" + std::to_string(i) + ";\n";
        if (i % 97 == 5) {
            content.clear();
        } else if (i % 89 == 3) {
            content.append(100, ' ');
        }
        const std::string name = i == 1 ? "bad\xFF" : "f" + std::to_string(i);
        tree.write(folder + name + (i % 3 == 0 ? ".cpp" : ".lua"), content);
    }
    fs::create_directories(tree.path() / "proj");
}

TEST(StreamedOutputs, MatchTheWholeReportWritersByteForByte) {
    const loopback::ClosedPort closedPort;
    loopback::Server upload(
        [](const loopback::Request&) { return loopback::Reply::json(200, "{}"); });
    for (const std::size_t count : {0, 1, 1023, 1024, 5001}) {
        TempDir tree;
        writeTree(tree, count);
        const std::string folder = (tree.path() / "proj").string();
        for (const int jobs : {1, 8}) {
            SCOPED_TRACE(testing::Message() << count << " files, " << jobs << " workers");
            const std::size_t uploadsBefore = upload.requestCount();
            AiClient ai("key", closedPort.url("/v1/"));
            ShapedReviews cache;
            RunStats stats;
            AnalyzerOptions options;
            options.jobs = jobs;
            options.makeClient = [&] {
                return std::make_unique<AiClient>("key", closedPort.url("/v1/"));
            };
            options.stats = &stats;
            options.maxFileBytes = 64;
            CodeAnalyzer analyzer(ai, cache, "model", options);

            const std::string sarifPath = (tree.path() / "log.sarif").string();
            const std::string markdownPath = (tree.path() / "summary.md").string();
            const auto reportFile = makeReportDelivery(folder, "", "");
            const auto uploadBody = makeReportDelivery(folder, upload.url("/reports"), "");
            SarifSink sarif(sarifPath, folder, folder, "1.0.0");
            MarkdownSink markdown(markdownPath, folder);
            // The entries as the analyzer hands them out, for the oracle.
            class Collector final : public ReportSink {
              public:
                void add(const ReviewedFile& file) override { report.push_back(file.entry); }
                void finish(const RunSummary&) override {}
                json report = json::array();
            } collector;

            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            // The writers of views behind one SharedViews, as a run feeds them.
            SharedViews views({}, {&sarif, &markdown});
            analyzer.reviewFolder(folder, {&collector, reportFile.get(), uploadBody.get(), &views});
            const RunSummary summary = RunSummary::of(stats, 1234);
            for (ReportSink* sink :
                 {reportFile.get(), uploadBody.get(), static_cast<ReportSink*>(&sarif),
                  static_cast<ReportSink*>(&markdown)}) {
                sink->finish(summary);
                EXPECT_EQ(sink->exitStatus(), ExitStatus::Success);
            }
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();

            const json& report = collector.report;
            ASSERT_EQ(report.size(), count);
            EXPECT_EQ(readWholeFile(fs::path(folder) / "analysis_report.json"),
                      oracle::serializeReportFile(report));
            ASSERT_EQ(upload.requestCount(), uploadsBefore + 1);
            EXPECT_EQ(upload.requests().back().body,
                      oracle::serializeUploadEnvelope(report, folder));
            EXPECT_EQ(readWholeFile(sarifPath),
                      oracle::sarifLog(report, folder, folder, summary, "1.0.0"));
            EXPECT_EQ(readWholeFile(markdownPath),
                      oracle::markdownSummary(report, folder, summary));
            if (count == 5001) {
                // The fixture holds every kind of entry, and enough to cut the summary short.
                const std::string all = report.dump(-1, ' ', false, json::error_handler_t::replace);
                for (const char* kind : {"API Error: ", "File too large", "Could not read",
                                         "\"none\"", "\"severe\"", "critical"}) {
                    EXPECT_NE(all.find(kind), std::string::npos) << kind;
                }
                EXPECT_NE(readWholeFile(markdownPath).find("More reviewed files not shown"),
                          std::string::npos);
            }
            // Only the outputs are left: no temporary beside any of them.
            for (const auto& entry : fs::recursive_directory_iterator(tree.path())) {
                EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
            }
            fs::remove(fs::path(folder) / "analysis_report.json");
        }
    }
}

}  // namespace
