// Where the further outputs land: never over the report, the cache or each other; devices,
// FIFOs and links get their content without being replaced; and a run stuck writing one still
// ends soon after a signal.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kCode = "int sole() { return 3; }\n";

struct ClashCase {
    const char* name;
    // The settings of the run, given the workspace; "" leaves a setting unset.
    std::string sarif;
    std::string markdown;
    std::string cache;  // "" keeps the workspace's cache
    std::string expectedLine;
    std::string codeQuality = "";
};

TEST(OutputTargets, TwoOutputsNamingOneFileEndTheRunBeforeAnything) {
    Workspace project;
    project.write("a.cpp", kCode);
    const std::string earlier = "[\"an earlier report\"]";
    project.write("analysis_report.json", earlier);
    const fs::path root = project.root().path();
    const std::string report = project.folder() + "/analysis_report.json";
    const std::string cache = project.cachePath();
    fs::create_directory(root / "out");
    fs::create_symlink(report, root / "out" / "report-link");
    fs::create_symlink(root / "out" / "fresh.md", root / "out" / "dangling");

    // A cache with one row, which a clash must leave as it is.
    {
        loopback::Server model(reviewingHandler());
        const ChildResult seed = runReviewer(project.config(model));
        ASSERT_EQ(seed.exitStatus, 0) << seed.err;
        project.write("analysis_report.json", earlier);
    }
    fs::create_hard_link(cache, root / "out" / "cache-hard-link");
    const std::string cacheBytes = readWholeFile(cache);
    const std::string reportLine = "the report '" + report + "'";

    const ClashCase cases[] = {
        {"SARIF over the report", report, "", "",
         "Two outputs name the same file: " + reportLine + " and REVIEW_SARIF"},
        {"Markdown over the cache, spelled with ..", "", (root / "out" / ".." / "cache.db"), "",
         "Two outputs name the same file: DATA_CACHE_PATH and REVIEW_MARKDOWN"},
        {"SARIF through a link to the report", (root / "out" / "report-link").string(), "", "",
         "Two outputs name the same file: " + reportLine + " and REVIEW_SARIF"},
        {"SARIF as a hard link of the cache", (root / "out" / "cache-hard-link").string(), "", "",
         "Two outputs name the same file: DATA_CACHE_PATH and REVIEW_SARIF"},
        {"both on one file that does not exist yet, one through a dangling link",
         (root / "out" / "dangling").string(), (root / "out" / "fresh.md").string(), "",
         "Two outputs name the same file: REVIEW_SARIF and REVIEW_MARKDOWN"},
        {"the cache in the report's place", "", "", report,
         "Two outputs name the same file: " + reportLine + " and DATA_CACHE_PATH"},
        // SQLite reads a "file:" name as a URI: its path, percent-decoded, is the file.
        {"SARIF over the cache named by a file: URI", cache, "",
         "file://" + (root / "cache%2Edb").string() + "?cache=private",
         "Two outputs name the same file: DATA_CACHE_PATH and REVIEW_SARIF"},
        {"Markdown over the cache named by a relative file: URI", "", cache,
         "file:" + fs::relative(cache).string(),
         "Two outputs name the same file: DATA_CACHE_PATH and REVIEW_MARKDOWN"},
        // The journals SQLite keeps beside the cache count as the cache.
        {"SARIF as the cache's rollback journal", cache + "-journal", "", "",
         "Two outputs name the same file: DATA_CACHE_PATH's -journal file and REVIEW_SARIF"},
        {"Markdown as the WAL of the cache named by a URI", "", cache + "-wal", "file:" + cache,
         "Two outputs name the same file: DATA_CACHE_PATH's -wal file and REVIEW_MARKDOWN"},
        {"SARIF as the shared-memory file", cache + "-shm", "", "",
         "Two outputs name the same file: DATA_CACHE_PATH's -shm file and REVIEW_SARIF"},
        {"the Code Quality report over the Markdown summary", "",
         (root / "out" / "fresh.md").string(), "",
         "Two outputs name the same file: REVIEW_MARKDOWN and REVIEW_CODE_QUALITY",
         (root / "out" / "dangling").string()},
    };
    for (const ClashCase& c : cases) {
        SCOPED_TRACE(c.name);
        loopback::Server model(reviewingHandler());
        RunConfig config = project.config(model);
        if (!c.sarif.empty()) {
            config.env["REVIEW_SARIF"] = c.sarif;
        }
        if (!c.markdown.empty()) {
            config.env["REVIEW_MARKDOWN"] = c.markdown;
        }
        if (!c.cache.empty()) {
            config.cachePath = c.cache;
        }
        if (!c.codeQuality.empty()) {
            config.env["REVIEW_CODE_QUALITY"] = c.codeQuality;
        }
        const ChildResult run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err, c.expectedLine + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(model.requestCount(), 0u);
        EXPECT_EQ(readWholeFile(report), earlier);
        EXPECT_EQ(readWholeFile(cache), cacheBytes);
        EXPECT_FALSE(fs::exists(root / "out" / "fresh.md"));
    }

    // Distinct files, or the report uploaded rather than written: the run goes on.
    loopback::Server model(reviewingHandler());
    loopback::Server upload;
    upload.enqueue(loopback::Reply::json(200, "{}"));
    RunConfig config = project.config(model);
    config.uploadUrl = upload.url("/reports");
    config.env["REVIEW_SARIF"] = report;
    config.env["REVIEW_MARKDOWN"] = (root / "out" / "summary.md").string();
    const ChildResult run = runReviewer(config);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(json::parse(readWholeFile(report)).at("version"), "2.1.0");
    EXPECT_TRUE(fs::is_regular_file(root / "out" / "summary.md"));
}

// A FIFO with a reader that the test holds open; the reader takes whatever arrives.
class FifoReader {
  public:
    explicit FifoReader(const fs::path& path) {
        mkfifo(path.c_str(), 0600);
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~FifoReader() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // Bytes waiting in the pipe, unread.
    int pending() const {
        int bytes = 0;
        ioctl(fd, FIONREAD, &bytes);
        return bytes;
    }
    std::string drain() const {
        std::string text;
        char block[65536];
        ssize_t got = 0;
        while ((got = ::read(fd, block, sizeof block)) > 0) {
            text.append(block, static_cast<std::size_t>(got));
        }
        return text;
    }

  private:
    int fd = -1;
};

TEST(OutputTargets, DevicesAndFifosAreWrittenThroughAndLinksFollowed) {
    Workspace project;
    project.write("a.cpp", kCode);
    const fs::path root = project.root().path();
    fs::create_directory(root / "real");
    const fs::path sarifTarget = root / "real" / "run.sarif";
    fs::create_symlink("real/run.sarif", root / "run-link.sarif");  // dangling until written
    fs::create_symlink(root / "real" / "summary.md", root / "chain-1");
    fs::create_symlink(root / "chain-1", root / "summary-link.md");
    project.root().write("real/summary.md", "old");

    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.env["REVIEW_SARIF"] = (root / "run-link.sarif").string();
    config.env["REVIEW_MARKDOWN"] = (root / "summary-link.md").string();
    ChildResult run = runReviewer(config);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(root / "run-link.sarif"));
    EXPECT_TRUE(fs::is_symlink(root / "summary-link.md"));
    EXPECT_EQ(json::parse(readWholeFile(sarifTarget)).at("version"), "2.1.0");
    EXPECT_TRUE(readWholeFile(root / "real" / "summary.md").starts_with("## Code review"));
    std::size_t inReal = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "real")) {
        ++inReal;  // no temporary left in the target's folder
    }
    EXPECT_EQ(inReal, 2u);

    // /dev/stdout (here a pipe to the test) is written to, after the run's own lines.
    config.env["REVIEW_SARIF"] = "/dev/null";
    config.env["REVIEW_MARKDOWN"] = "/dev/stdout";
    run = runReviewer(config);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::size_t completion = run.out.find(kCompletionLine);
    ASSERT_NE(completion, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n## Code review\n", completion), std::string::npos) << run.out;
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));

    // Redirected by a shell to a file, standard output keeps the run's lines and the summary
    // follows them in the same file, which is not replaced.
    {
        const fs::path logged = root / "logged.txt";
        const fs::path launcher = project.root().write(
            "launch.sh", "#!/bin/sh\nexec '" + std::string(REVIEWER_EXECUTABLE) + "' \"$@\" > '" +
                             logged.string() + "'\n");
        fs::permissions(launcher, fs::perms::owner_all);
        RunConfig redirected = config;
        redirected.executable = launcher.string();
        run = runReviewer(redirected);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        const std::string text = readWholeFile(logged);
        const std::size_t done = text.find(kCompletionLine);
        ASSERT_NE(done, std::string::npos) << text;
        EXPECT_TRUE(text.starts_with("Starting code analysis")) << text;
        EXPECT_NE(text.find("\n## Code review\n", done), std::string::npos) << text;
    }

    // A FIFO with a reader gets the whole text and stays a FIFO; /dev/null stays a device.
    {
        const FifoReader reader(root / "summary.fifo");
        config.env["REVIEW_SARIF"] = "/dev/null";
        config.env["REVIEW_MARKDOWN"] = (root / "summary.fifo").string();
        run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_TRUE(reader.drain().starts_with("## Code review"));
        EXPECT_TRUE(fs::is_fifo(root / "summary.fifo"));
        struct stat info {};
        ASSERT_EQ(stat("/dev/null", &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }

    // Write errors are reported; a FIFO nobody reads fails at once instead of waiting.
    mkfifo((root / "unread.fifo").c_str(), 0600);
    config.env["REVIEW_SARIF"] = "/dev/full";
    config.env["REVIEW_MARKDOWN"] = (root / "unread.fifo").string();
    const auto start = Clock::now();
    run = runReviewer(config);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err,
              "Failed to write SARIF log '/dev/full': No space left on device\n"
              "Failed to write Markdown summary '" +
                  (root / "unread.fifo").string() + "': No such device or address\n");
    EXPECT_TRUE(fs::is_fifo(root / "unread.fifo"));
    EXPECT_NE(run.out.find(kCompletionLine), std::string::npos);
}

TEST(OutputTargets, RunStuckAfterTheSignalEndsItselfWithinFiveSeconds) {
    Workspace project;
    project.write("a.cpp", kCode);
    const fs::path root = project.root().path();
    // A review whose SARIF log is far larger than a pipe holds, for a reader that never reads:
    // the run blocks in the write, where the stop flag cannot reach it.
    json review = reviewOf(kCode);
    review["issues"] = json::array();
    for (int i = 0; i < 64; ++i) {
        review["issues"].push_back({{"severity", "high"},
                                    {"line", 1},
                                    {"description", std::string(4096, 'd')},
                                    {"suggested_fix", "x"}});
    }
    loopback::Server model;
    model.enqueue(chatReply(review.dump()));
    const FifoReader reader(root / "stuck.fifo");
    RunConfig config = project.config(model);
    config.env["REVIEW_SARIF"] = (root / "stuck.fifo").string();
    config.timeoutSeconds = 30;  // the harness's limit: a run that does not end fails here
    std::atomic<int> pid{0};
    config.onStarted = [&pid](int started) { pid = started; };
    std::atomic<bool> sent{false};
    Clock::time_point signalled;
    std::thread signaller([&] {
        // Signalled once the pipe is (nearly: it fills by pages) full and stays so, that is
        // once the run is stuck.
        const auto giveUp = Clock::now() + std::chrono::seconds(25);
        int seen = -1;
        while (Clock::now() < giveUp) {
            const int now = reader.pending();
            if (pid.load() != 0 && now >= 32768 && now == seen) {
                break;
            }
            seen = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        signalled = Clock::now();
        sent = pid.load() != 0 && kill(pid.load(), SIGTERM) == 0;
    });
    const ChildResult run = runReviewer(config);
    const auto ended = Clock::now();
    signaller.join();
    ASSERT_TRUE(sent.load());
    EXPECT_EQ(run.exitStatus, 143) << run.err;
    EXPECT_EQ(run.err, "Interrupted: the run did not end within 5 s of the signal; it ends now\n");
    EXPECT_GT(ended - signalled, std::chrono::milliseconds(4500));
    EXPECT_LT(ended - signalled, std::chrono::milliseconds(6500));
    EXPECT_EQ(cacheRows(project.cachePath()).size(), 1u);  // the review was stored before
}

}  // namespace
}  // namespace e2e
