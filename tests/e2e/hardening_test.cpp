// Strange trees and unhelpful servers: the run must go on (or end cleanly) and stay small.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Each test builds a temporary project tree, starts a loopback model server that answers with
// reviewOf of the content it receives, runs the reviewer as a child process, then compares exit
// status, streams, report and request counts. The tree must be complete, permissions included,
// before runReviewer, because the child sees only what is on disk at that time. Two tests expect
// status 0 with per-file errors in the report; the other two expect status 1 and no report. No
// state passes between tests, and the user id below is used only when the suite runs as root.
constexpr unsigned kNobody = 65534;

TEST(Hardening, HugeSparseFileIsRefusedWithoutBeingRead) {
    constexpr off_t kGiB = off_t{1} << 30;
    const std::string code = "int small() { return 3; }\n";
    // One server serves both runs, so its request count at the end covers the baseline and the
    // project with the huge file together.
    loopback::Server model(reviewingHandler());

    // The baseline run reviews the same small source without the big file, so subtracting its peak
    // leaves roughly the cost of meeting the big file.
    Workspace baseline;
    baseline.write("small.cpp", code);
    RunConfig baselineConfig = baseline.config(model);
    baselineConfig.measurePeakRss = true;
    const ChildResult without = runReviewer(baselineConfig);
    ASSERT_EQ(without.exitStatus, 0) << without.err;

    Workspace project;
    project.write("small.cpp", code);
    const std::string big = project.write("huge.cpp", "");
    {
        const loopback::Fd file(::open(big.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        // Growing an empty file with ftruncate sets its size to 1 GiB without writing data, so the
        // test needs almost no disk space. The inner scope ends the descriptor's use before the
        // reviewer starts.
        ASSERT_EQ(::ftruncate(file.get(), kGiB), 0);
    }
    RunConfig config = project.config(model);
    config.measurePeakRss = true;
    const ChildResult with = runReviewer(config);
    EXPECT_EQ(with.exitStatus, 0) << with.err;
    expectRunFrame(with.out, project.folder(), kCompletionLine);
    const json report = requireReport(project.folder());
    EXPECT_EQ(entryFor(report, big).at("result"),
              json({{"error", "File too large for analysis: " + big}}));
    // The refusal must cost only the huge file its review; its small neighbour still gets a normal
    // result.
    EXPECT_EQ(entryFor(report, project.pathOf("small.cpp")).at("result").at("md5"), md5Of(code));
    // One request per run, both for small.cpp: the huge file caused none, and the second run did
    // not take its answer from the first run's cache.
    EXPECT_EQ(model.requestCount(), 2u);

    const long difference = with.peakRssKiB - without.peakRssKiB;
    std::cout << "[ figures  ] peak RSS without the 1 GiB file: " << without.peakRssKiB
              << " KiB, with it: " << with.peakRssKiB << " KiB, difference: " << difference
              << " KiB\n";
    RecordProperty("peak_rss_baseline_kib", std::to_string(without.peakRssKiB));
    RecordProperty("peak_rss_with_sparse_file_kib", std::to_string(with.peakRssKiB));
    // Generous sanity bounds, not measurements: reading the file whole would add 1 GiB.
    EXPECT_LT(difference, 8 * 1024);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow memory and quarantine raise resident size on their own, so the
    // absolute limit of 64 MiB applies only to builds without it; the difference is checked in
    // both.
    EXPECT_LT(with.peakRssKiB, 64 * 1024);
#endif
}

// Deterministic bytes of every value, most sequences of them not UTF-8.
std::string noiseBytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence the same on every run.
        // The byte comes from the top eight bits, since the low bits of such a generator repeat
        // after short periods.
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    bytes[10] = '\xFF';  // never valid in UTF-8, whatever the generator gives
    return bytes;
}

TEST(Hardening, StrangeTreeIsReviewedToTheEnd) {
    Workspace project;
    // The explicit length of 16 keeps the embedded NULs: 6 bytes, 3 NULs, 6 bytes and the line
    // feed. Without it the string would end at the first NUL and hold just "int a;".
    const std::string withNul("int a;\0\0\0int b;\n", 16);
    const std::string latin1 = "// caf\xE9\n";
    project.write("nul.cpp", withNul);
    project.write("latin1.cpp", latin1);
    project.write("noise.cpp", noiseBytes(4096));
    project.write("with space.cpp", "int spaced;\n");
    project.write("new\nline.cpp", "int newline;\n");
    project.write("bad\xFF name.cpp", "int badName;\n");
    project.write("loop/inner.cpp", "int inner;\n");
    // Links that must neither be followed into a cycle nor stop the walk.
    fs::create_directory_symlink(".", project.pathOf("loop/self"));
    fs::create_directory_symlink("..", project.pathOf("loop/up"));
    // These two links point at each other, so resolving either fails, and the next one has no
    // target. All three carry the .cpp extension of the reviewed files, yet must appear neither in
    // the report nor in the count of 7.
    fs::create_symlink("ring_b.cpp", project.pathOf("ring_a.cpp"));
    fs::create_symlink("ring_a.cpp", project.pathOf("ring_b.cpp"));
    fs::create_symlink("nowhere.cpp", project.pathOf("dangling.cpp"));

    loopback::Server model(reviewingHandler());
    const ChildResult run = runReviewer(project.config(model));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // Two sources hold bytes that are not UTF-8, so they cannot be sent; the others are reviewed.
    EXPECT_EQ(run.err,
              "Model requests failed: 2 of 7 files given to the model ended in an API "
              "Error\n");
    expectRunFrame(run.out, project.folder(), kCompletionLine);
    // Standard output keeps the raw 0xFF byte of the name, unlike the JSON report, which must be
    // valid UTF-8.
    EXPECT_NE(run.out.find("Analyzing: " + project.pathOf("bad\xFF name.cpp") + "\n"),
              std::string::npos);

    const json report = requireReport(project.folder());
    std::set<std::string> files;
    for (const json& entry : report) {
        files.insert(entry.at("file").get<std::string>());
    }
    // Each file once; the invalid byte of the name reads as U+FFFD in the report.
    const std::string replaced = project.pathOf("bad\xEF\xBF\xBD name.cpp");
    EXPECT_EQ(files,
              (std::set<std::string>{project.pathOf("nul.cpp"), project.pathOf("latin1.cpp"),
                                     project.pathOf("noise.cpp"), project.pathOf("with space.cpp"),
                                     project.pathOf("new\nline.cpp"), replaced,
                                     project.pathOf("loop/inner.cpp")}));
    // The set merges repeated paths, so equal sizes prove that no file was reported twice, for
    // instance through loop/self or loop/up.
    EXPECT_EQ(report.size(), files.size());

    // The hash covers all 16 bytes; content cut at the first NUL would hash differently.
    EXPECT_EQ(entryFor(report, project.pathOf("nul.cpp")).at("result").at("md5"), md5Of(withNul));
    EXPECT_EQ(entryFor(report, replaced).at("result").at("md5"), md5Of("int badName;\n"));
    EXPECT_EQ(entryFor(report, project.pathOf("new\nline.cpp")).at("result").at("md5"),
              md5Of("int newline;\n"));
    // Content that is not UTF-8 cannot be put into a request: an error entry, nothing sent.
    EXPECT_EQ(entryFor(report, project.pathOf("latin1.cpp")).at("result"),
              json({{"error",
                     "API Error: [json.exception.type_error.316] invalid UTF-8 byte at index "
                     "30: 0x0A"}}));
    const std::string noiseError =
        entryFor(report, project.pathOf("noise.cpp")).at("result").value("error", "");
    EXPECT_TRUE(noiseError.starts_with(
        "API Error: [json.exception.type_error.316] invalid UTF-8 byte at index "))
        << noiseError;

    std::set<std::string> sent;
    for (const loopback::Request& request : model.requests()) {
        sent.insert(codeOf(request));
    }
    // Five of the seven files reach the server: latin1.cpp and noise.cpp fail while the request is
    // being built.
    EXPECT_EQ(sent, (std::set<std::string>{withNul, "int spaced;\n", "int newline;\n",
                                           "int badName;\n", "int inner;\n"}));
    EXPECT_EQ(model.requestCount(), sent.size());
}

TEST(Hardening, UnreadableSubdirectoryStopsTheScan) {
    Workspace project;
    project.write("a.cpp", "int a;\n");
    project.write("open/b.cpp", "int b;\n");
    project.write("locked/secret.cpp", "int secret;\n");
    const fs::path shared = project.root().path() / "shared";
    fs::create_directory(shared);
    // Set explicitly because create_directory is subject to the umask; a reviewer running as
    // another user must be able to create its cache here.
    fs::permissions(shared, fs::perms::all);
    // Others need read and execute on the root to pass through it and list it, or the run would
    // fail before reaching the locked folder.
    fs::permissions(project.root().path(), fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec);
    const std::string locked = project.pathOf("locked");
    // Comes after the writes, since an unprivileged user could no longer create secret.cpp in a
    // folder of mode 000.
    fs::permissions(locked, fs::perms::none);

    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.cachePath = (shared / "cache.db").string();
    if (::geteuid() == 0) {
        config.runAsUid = kNobody;  // root reads any folder; file permissions bind nobody
    } else if (DIR* dir = ::opendir(locked.c_str())) {
        ::closedir(dir);
        GTEST_SKIP() << "this user can read a folder of mode 000";
    }
    const ChildResult run = runReviewer(config);

    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    // The library's text for a folder met during the walk names neither folder nor file.
    EXPECT_EQ(run.err,
              "Fatal error: filesystem error: cannot increment recursive directory iterator: "
              "Permission denied\n");
    const std::vector<std::string> lines = linesOf(run.out);
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], "Starting code analysis on folder: " + project.folder());
    EXPECT_EQ(lines[1], kSeparator);
    EXPECT_EQ(lines[2], "Scanning folder: " + project.folder() + "...");
    // Directory order is unspecified, so a.cpp and open/b.cpp may or may not be announced before
    // the walk fails. Zero or more such lines are accepted, but no elapsed-time or completion
    // line.
    for (std::size_t i = 3; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("Analyzing: ")) << lines[i];
    }
    EXPECT_FALSE(readReport(project.folder()));
}

TEST(Hardening, UploadServerThatNeverAnswersIsGivenUpAfterThirtySeconds) {
    const char* slow = std::getenv("REVIEWER_SLOW_TESTS");
    if (slow == nullptr || std::string(slow) != "1") {
        GTEST_SKIP() << "takes 30 seconds; set REVIEWER_SLOW_TESTS=1 to run it";
    }
    Workspace project;
    project.write("a.cpp", "int a;\n");
    loopback::Server model(reviewingHandler());
    loopback::Server upload([](const loopback::Request&) {
        // The 90 second delay outlasts both the reviewer's 30 second limit and the 60 second
        // default of RunConfig::timeoutSeconds, so the run cannot end well by receiving the
        // answer.
        return loopback::Reply::json(200, "{}").withDelay(std::chrono::seconds(90));
    });
    RunConfig config = project.config(model);
    config.uploadUrl = upload.url("/api/reports");
    config.withUploadToken = true;

    const auto start = std::chrono::steady_clock::now();
    const ChildResult run = runReviewer(config);
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "[ figures  ] the run ended after " << seconds << " s\n";

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "Failed to send to server!\nUpload failed: Timeout was reached\n");
    // The request did arrive, so the timeout concerns the answer rather than the connection, and
    // the upload is not retried.
    EXPECT_EQ(upload.requestCount(), 1u);
    EXPECT_FALSE(readReport(project.folder()));
}

}  // namespace
}  // namespace e2e
