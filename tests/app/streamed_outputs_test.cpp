// The outputs written entry by entry as the run goes (the writers of views fed through one
// SharedViews, as a run feeds them) must be, byte for byte, what the writers of the whole report
// produce for the same entries (kept in tests/support/report_oracle as they were), whatever the
// number of entries and of workers.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai_client.h"
#include "app/report_delivery.h"
#include "cache/cache_store.h"
#include "cache/stat_index.h"
#include "report/markdown_summary.h"
#include "report/sarif_writer.h"
#include "report/viewing_sink.h"
#include "review/code_analyzer.h"
#include "scan/source_file.h"
#include "support/loopback_server.h"
#include "support/recorded_events.h"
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
        const char shape = key.at(0) == '0' && !missesSome ? '1' : key.at(0);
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
    // Whether a sixteenth of the keys miss. Misses are sent to an unreachable model, and which of
    // them the breaker stops from going out depends on the order the workers meet them in.
    bool missesSome = true;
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

// The outputs of a run that takes unchanged files from the stat index, byte for byte those of a
// run that reads every file, and so the whole report writers': the index changes what is read,
// never what is written.
TEST(StreamedOutputs, TrustedStatsLeaveEveryByteAsReadingEveryFileDoes) {
    const loopback::ClosedPort closedPort;
    loopback::Server upload(
        [](const loopback::Request&) { return loopback::Reply::json(200, "{}"); });
    constexpr std::int64_t kMinute = 60'000'000'000;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    for (const std::size_t count : {1023}) {
        TempDir tree;
        writeTree(tree, count);
        const std::string folder = (tree.path() / "proj").string();
        const std::string indexPath = (tree.path() / "index.db").string();
        for (const int jobs : {1, 8}) {
            SCOPED_TRACE(testing::Message() << count << " files, " << jobs << " workers");
            // 0: every file read; 1: the index recorded; 2: the index trusted.
            struct Outputs {
                std::string report;
                std::string upload;
                std::string markdown;
                std::string out;
                std::size_t opened = 0;
                std::size_t errors = 0;
            };
            std::vector<Outputs> runs;
            fs::remove(indexPath);
            for (int pass = 0; pass < 3; ++pass) {
                std::optional<StatIndex> index;
                if (pass > 0) {
                    index.emplace(indexPath, "/proj", true, now + pass * kMinute);
                }
                AiClient ai("key", closedPort.url("/v1/"));
                ShapedReviews cache;
                cache.missesSome = false;
                RunStats stats;
                AnalyzerOptions options;
                options.jobs = jobs;
                options.makeClient = [&] {
                    return std::make_unique<AiClient>("key", closedPort.url("/v1/"));
                };
                options.stats = &stats;
                options.maxFileBytes = 64;
                options.statIndex = index ? &*index : nullptr;
                RecordedEvents events;
                options.events = &events;
                CodeAnalyzer analyzer(ai, cache, "model", options);
                const std::string markdownPath = (tree.path() / "summary.md").string();
                const auto reportFile = makeReportDelivery(folder, "", "");
                const auto uploadBody = makeReportDelivery(folder, upload.url("/reports"), "");
                MarkdownSink markdown(markdownPath, folder);
                Outputs outputs;
                std::mutex openedMutex;
                source_file_testing::setBeforeOpenHook([&](const std::string&) {
                    const std::lock_guard lock(openedMutex);
                    ++outputs.opened;
                });
                testing::internal::CaptureStdout();
                testing::internal::CaptureStderr();
                json report = json::array();
                class Collector final : public ReportSink {
                  public:
                    explicit Collector(json& report) : report(report) {}
                    void add(const ReviewedFile& file) override { report.push_back(file.entry); }
                    void finish(const RunSummary&) override {}
                    json& report;
                } collector(report);
                analyzer.reviewFolder(folder,
                                      {&collector, reportFile.get(), uploadBody.get(), &markdown});
                source_file_testing::setBeforeOpenHook({});
                const RunSummary summary = RunSummary::of(stats, 1234);
                for (ReportSink* sink :
                     {reportFile.get(), uploadBody.get(), static_cast<ReportSink*>(&markdown)}) {
                    sink->finish(summary);
                }
                testing::internal::GetCapturedStdout();
                testing::internal::GetCapturedStderr();
                // What the run said, in order (with one worker): the same whether read or trusted.
                for (const std::string& line : events.lines()) {
                    outputs.out += line + "\n";
                }
                for (const json& entry : report) {
                    outputs.errors += entry.at("result").contains("error") ? 1 : 0;
                }
                outputs.report = readWholeFile(fs::path(folder) / "analysis_report.json");
                outputs.upload = upload.requests().back().body;
                outputs.markdown = readWholeFile(markdownPath);
                if (pass == 0) {
                    EXPECT_EQ(outputs.report, oracle::serializeReportFile(report));
                    EXPECT_EQ(outputs.markdown, oracle::markdownSummary(report, folder, summary));
                }
                runs.push_back(std::move(outputs));
            }
            for (int pass = 1; pass < 3; ++pass) {
                SCOPED_TRACE(pass);
                EXPECT_EQ(runs[pass].report, runs[0].report);
                EXPECT_EQ(runs[pass].upload, runs[0].upload);
                EXPECT_EQ(runs[pass].markdown, runs[0].markdown);
                if (jobs == 1) {
                    EXPECT_EQ(runs[pass].out, runs[0].out);
                }
            }
            EXPECT_EQ(runs[1].opened, count);
            // Only an empty file and one over the limit are opened once the stats are trusted:
            // each ends in its error.
            EXPECT_EQ(runs[2].opened, runs[2].errors);
            EXPECT_LT(runs[2].opened, count / 4);
            fs::remove(fs::path(folder) / "analysis_report.json");
        }
    }
}

}  // namespace
