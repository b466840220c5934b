#include "report/progress_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/report_feed.h"

#include "report_fixture.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Carriage return to the first column, then the ANSI code that erases to the end of the line.
constexpr const char* kClear = "\r\x1B[K";

// Everything readable from `fd` now (it is non-blocking), or within `wait` for a first byte.
std::string drain(int fd, std::chrono::milliseconds wait = 0ms) {
    std::string text;
    char chunk[4096];
    for (;;) {
        pollfd watched{fd, POLLIN, 0};
        // Waits only while nothing has been read; after the first chunk the timeout is 0, so the
        // loop ends once the descriptor runs dry. Polling before the read also keeps a blocking
        // descriptor, such as a pseudo-terminal's master, from hanging it.
        if (poll(&watched, 1, text.empty() ? static_cast<int>(wait.count()) : 0) <= 0) {
            return text;
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // poll also reports a hang-up, so end of file and read errors have to end the loop here.
        if (n <= 0) {
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// A ProgressLine drawing into a pipe with a clock that moves only when told.
class ProgressLineTest : public testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        readEnd = loopback::Fd(fds[0]);
        writeEnd = loopback::Fd(fds[1]);
    }

    ProgressOptions options(bool smart = true) {
        ProgressOptions result;
        result.fd = writeEnd.get();
        result.smartTerminal = smart;
        result.colour = false;
        result.clock = [this] { return *now; };
        result.columns = [this] { return *columns; };
        // No drawing thread, so output appears just where the test calls into the line.
        result.background = false;
        return result;
    }

    void advance(std::chrono::milliseconds step) { *now += step; }
    // Takes the bytes out of the pipe, so a call returns what was written since the one before.
    std::string output() { return drain(readEnd.get()); }

    RunStats stats;
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
    std::shared_ptr<int> columns = std::make_shared<int>(200);
    loopback::Fd readEnd;
    loopback::Fd writeEnd;
};

TEST_F(ProgressLineTest, ShowsCountsElapsedAndTimeLeft) {
    stats.found = 10;
    stats.done = 3;
    stats.fromCache = 1;
    // The estimate scales the elapsed time by files left over files done: 2 s * 7 / 3 = 4.67 s,
    // with the fraction dropped. The plus sign stands while the walk is unfinished, as the total
    // may still grow.
    EXPECT_EQ(ProgressLine::statusText(stats, 2s),
              "Reviewing 3/10+, 1 cached, 0 failed, 0:02 elapsed, about 0:04 left");
    stats.walkFinished = true;
    stats.done = 10;
    stats.failed = 2;
    EXPECT_EQ(ProgressLine::statusText(stats, 3725s),
              "Reviewing 10/10, 1 cached, 2 failed, 1:02:05 elapsed");
    // With nothing done there is no rate to scale, so the estimate is left out, as it is at 10 of
    // 10.
    stats.done = 0;
    EXPECT_EQ(ProgressLine::statusText(stats, 0s),
              "Reviewing 0/10, 1 cached, 2 failed, 0:00 elapsed");
    stats.partsSent = 7;  // files over the size limit reviewed in parts
    EXPECT_EQ(ProgressLine::statusText(stats, 0s),
              "Reviewing 0/10, 1 cached, 7 parts sent, 2 failed, 0:00 elapsed");
}

TEST_F(ProgressLineTest, TheTimeLeftCountsTheWorkByBytes) {
    // Two small files done, a large one a quarter reviewed in parts, one more found but not read
    // yet: what is left is three quarters of the large file and an average file.
    stats.found = 4;
    stats.done = 2;
    stats.read = 3;
    stats.workBytes = 4000 + 8000000;
    stats.workDoneBytes = 4000 + 2000000;
    // Left: 6,000,000 + 8,004,000 / 3 = 8,668,000 bytes at 2,004,000 bytes per 100 s.
    EXPECT_EQ(ProgressLine::statusText(stats, 100s),
              "Reviewing 2/4+, 0 cached, 0 failed, 1:40 elapsed, about 7:12 left");
    stats.workDoneBytes = 4000 + 6000000;  // the parts went on; no file more is done
    EXPECT_EQ(ProgressLine::statusText(stats, 300s),
              "Reviewing 2/4+, 0 cached, 0 failed, 5:00 elapsed, about 3:53 left");
}

TEST_F(ProgressLineTest, TheTimeLeftWeighsEachRequestAndKeepsFilesInPartsApart) {
    // 30 files of 64 bytes and one of 261,799 bytes in 20 parts under a limit of 20,000 bytes,
    // at two requests at a time. After a second 12 small files and one part are done and 18
    // small files are not read yet. Each request takes as long: 37 are left at 13 a second,
    // about three seconds. Counted by bytes alone it read 0:18 (minutes while no part was
    // done); with the large file in the average of the files read, each of the 18 looked like
    // 70 KB of work and it read 0:06.
    constexpr std::uint64_t kLimit = 20000;
    stats.found = 31;
    stats.walkFinished = true;
    stats.read = 13;
    for (int file = 0; file < 12; ++file) {
        stats.addWork(64, 1, kLimit);
        stats.finishWork(64, kLimit, false, false);
    }
    stats.addWork(261799, 20, kLimit);
    stats.finishWork(13090, kLimit, true, false);
    stats.done = 12;
    stats.partsSent = 2;
    EXPECT_EQ(ProgressLine::statusText(stats, 1s),
              "Reviewing 12/31, 0 cached, 2 parts sent, 0 failed, 0:01 elapsed, about 0:03 left");

    // Reviews from the cache cost no model time: they leave the work rather than quicken the
    // pace. Ten small files more come from the cache at once, and the 8 not read yet are
    // reckoned at the share of the files read that went to the model.
    stats.read = 23;
    stats.done = 22;
    stats.fromCache = 10;
    for (int file = 0; file < 10; ++file) {
        stats.addWork(64, 1, kLimit);
        stats.finishWork(64, kLimit, false, true);
    }
    EXPECT_EQ(ProgressLine::statusText(stats, 1s),
              "Reviewing 22/31, 10 cached, 2 parts sent, 0 failed, 0:01 elapsed, about 0:02 left");
}

TEST_F(ProgressLineTest, DrawsAfterHalfASecondThenAtMostTenTimesASecond) {
    stats.found = 4;
    ProgressLine line(stats, options());
    line.tick();
    advance(499ms);
    line.tick();
    EXPECT_EQ(output(), "");

    advance(1ms);
    line.tick();
    EXPECT_EQ(output(), "\rReviewing 0/4+, 0 cached, 0 failed, 0:00 elapsed\x1B[K");
    advance(200ms);
    line.tick();
    EXPECT_EQ(output(), "");  // nothing changed, nothing written

    stats.done = 1;
    advance(50ms);
    // 750 ms in, with three files left and one done: 0.75 s * 3 = 2.25 s, shown as 0:02.
    line.tick();
    EXPECT_EQ(output(),
              "\rReviewing 1/4+, 0 cached, 0 failed, 0:00 elapsed, about 0:02 left\x1B[K");
    // The last draw was at 750 ms. At 849 ms the new count has to wait; at 850 ms the interval of
    // 100 ms is over.
    stats.fromCache = 1;
    advance(99ms);
    line.tick();
    EXPECT_EQ(output(), "");  // too soon
    advance(1ms);
    line.tick();
    EXPECT_EQ(output(),
              "\rReviewing 1/4+, 1 cached, 0 failed, 0:00 elapsed, about 0:02 left\x1B[K");
}

TEST_F(ProgressLineTest, FitsTheLineToTheTerminalKeepingTheTimeLeft) {
    // Zero counts give way first, then the elapsed time, then the counts but the failures; the
    // time left stays; only what is still too wide is cut.
    stats.found = 12345;
    stats.done = 1234;
    stats.partsSent = 4567;
    const struct {
        int columns;
        std::size_t cached;
        std::size_t failed;
        const char* line;
    } cases[] = {
        {120, 0, 0,
         "Reviewing 1234/12345+, 0 cached, 4567 parts sent, 0 failed, 1:06:40 elapsed, "
         "about 10:00:16 left"},
        {80, 0, 0, "Reviewing 1234/12345+, 4567 parts sent, 1:06:40 elapsed, about 10:00:16 left"},
        {80, 89, 3,
         "Reviewing 1234/12345+, 89 cached, 4567 parts sent, 3 failed, about 10:00:16 "
         "left"},
        {60, 0, 0, "Reviewing 1234/12345+, 4567 parts sent, about 10:00:16 left"},
        {52, 89, 3, "Reviewing 1234/12345+, 3 failed, about 10:00:16 left"},
        {50, 89, 3, "Reviewing 1234/12345+, 3 failed, about 10:00:16 le"},
        {30, 89, 3, "Reviewing 1234/12345+, 3 faile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        stats.fromCache = c.cached;
        stats.failed = c.failed;
        *columns = c.columns;
        {
            ProgressLine line(stats, options());
            advance(4000s);
            line.tick();
            EXPECT_EQ(output(), "\r" + std::string(c.line) + "\x1B[K");
        }
        output();
        EXPECT_LE(std::string(c.line).size(), static_cast<std::size_t>(c.columns));
    }
    // The colour codes take no columns: the cut falls at the same character.
    ProgressOptions coloured = options();
    coloured.colour = true;
    ProgressLine line(stats, coloured);
    advance(500ms);
    line.tick();
    EXPECT_EQ(output(), "\rReviewing 1234/12345+, \x1B[31m3 faile\x1B[0m\x1B[K");
}

TEST(TerminalTest, TheWidthIsTheTerminalsElseColumnsElse80) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const loopback::Fd readEnd(fds[0]);
    const loopback::Fd writeEnd(fds[1]);
    const struct {
        const char* columns;
        int width;
    } cases[] = {{nullptr, 80}, {"132", 132}, {"0", 80}, {"-5", 80}, {"wide", 80}, {"90x", 80}};
    for (const auto& c : cases) {
        const ScopedEnv columns("COLUMNS", c.columns);
        EXPECT_EQ(terminalColumns(writeEnd.get()), c.width) << (c.columns ? c.columns : "unset");
    }
}

TEST_F(ProgressLineTest, FinishClearsTheLineAndPrintsOneSummaryLine) {
    stats.found = 6;
    ProgressLine line(stats, options());
    advance(600ms);
    line.tick();
    output();
    line.finish(feed::tally(fixtureReport()).issues(), fixtureSummary());
    // Broken at spaces to the width; the time is the "Analyzing took" line's, not repeated.
    EXPECT_EQ(output(), std::string(kClear) +
                            "2 reviewed by the model, 1 from the cache, 1 failed, 2 not sent; 9 "
                            "issues: 1 critical, 1 high, 1 medium, 3 low, 3 unknown; 1,545 "
                            "tokens\n");
    line.finish(feed::tally(fixtureReport()).issues(), fixtureSummary());
    line.tick();
    EXPECT_EQ(output(), "");
}

TEST_F(ProgressLineTest, TheSummaryLeavesOutWhatTheRunDidNotHave) {
    RunSummary summary;
    summary.fromModel = 1;
    summary.elapsedMilliseconds = 260;
    EXPECT_EQ(ProgressLine::summaryText(SeverityCounts{}, summary, false),
              "1 reviewed by the model, 0 from the cache, 0 failed, 0 not sent; 0 issues: 0 "
              "critical, 0 high, 0 medium, 0 low");
    summary.failed = 2;
    EXPECT_EQ(ProgressLine::summaryText(SeverityCounts{}, summary, true),
              "\x1B[32m1 reviewed by the model\x1B[0m, 0 from the cache, \x1B[31m2 failed\x1B[0m, "
              "0 not sent; 0 issues: 0 critical, 0 high, 0 medium, 0 low");
    summary.partsSent = 1;
    EXPECT_EQ(ProgressLine::summaryText(SeverityCounts{}, summary, false),
              "1 reviewed by the model, 0 from the cache, 2 failed, 0 not sent (1 part of large "
              "files sent); 0 issues: 0 critical, 0 high, 0 medium, 0 low");
    summary.repaired = 1;
    EXPECT_EQ(ProgressLine::summaryText(SeverityCounts{}, summary, false),
              "1 reviewed by the model, 0 from the cache, 2 failed, 0 not sent (1 part of large "
              "files sent); 1 review needed a second turn; 0 issues: 0 critical, 0 high, 0 "
              "medium, 0 low");
    summary.partsSent = 0;
    summary.repaired = 0;
    summary.budget = BudgetUse{3, 3, 0, std::nullopt};
    EXPECT_EQ(ProgressLine::summaryText(SeverityCounts{}, summary, false),
              "1 reviewed by the model, 0 from the cache, 2 failed, 0 not sent; 0 issues: 0 "
              "critical, 0 high, 0 medium, 0 low; budget: 3 of 3 requests");
    summary.sawUsage = true;
    summary.totalTokens = 10400;
    summary.budget = BudgetUse{11, std::nullopt, 10400, 10000};
    EXPECT_EQ(ProgressLine::summaryText(SeverityCounts{}, summary, false),
              "1 reviewed by the model, 0 from the cache, 2 failed, 0 not sent; 0 issues: 0 "
              "critical, 0 high, 0 medium, 0 low; 10,400 tokens; budget: 10400 of 10000 tokens");
    summary.budget.reset();
    summary.sawUsage = false;
    // Files held back after the model requests stopped were never sent either.
    summary.notSent = 1;
    summary.heldBack = 3;
    EXPECT_EQ(ProgressLine::summaryText(SeverityCounts{}, summary, false),
              "1 reviewed by the model, 0 from the cache, 2 failed, 4 not sent; 0 issues: 0 "
              "critical, 0 high, 0 medium, 0 low");
}

TEST_F(ProgressLineTest, TheSummaryIsBrokenAtWordsAndCountsWhatAFilterLetsCount) {
    RunSummary summary;
    summary.fromModel = 1234;
    summary.fromCache = 56789;
    summary.failed = 3;
    summary.partsSent = 12345;
    summary.sawUsage = true;
    summary.totalTokens = 5424246;
    SummaryIssues issues;
    issues.counted.counts = {2, 5, 10, 6, 0};
    issues.total = 211;
    issues.where = "on changed lines";
    const std::string whole =
        "1,234 reviewed by the model, 56,789 from the cache, 3 failed, 0 not sent (12,345 parts "
        "of large files sent); 23 on changed lines of 211 issues: 2 critical, 5 high, 10 medium, "
        "6 low; 5,424,246 tokens";
    EXPECT_EQ(ProgressLine::summaryText(issues, summary, false), whole);
    for (const std::size_t width : {50u, 80u, 120u, 12u}) {
        SCOPED_TRACE(width);
        const std::string text = ProgressLine::summaryText(issues, summary, true, width);
        std::string plain;
        std::istringstream lines(std::regex_replace(text, std::regex("\x1B\\[[0-9;]*m"), ""));
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), std::max<std::size_t>(width, 10)) << line;  // "5,424,246"
            EXPECT_FALSE(line.starts_with(" ") || line.ends_with(" ")) << line;
            plain += (plain.empty() ? "" : " ") + line;
        }
        EXPECT_EQ(plain, whole);  // broken only where a space was
    }
    // No colour runs across a break.
    EXPECT_TRUE(ProgressLine::summaryText(issues, summary, true, 22)
                    .starts_with("\x1B[32m1,234 reviewed by the\x1B[0m\n\x1B[32mmodel\x1B[0m, "));
}

TEST_F(ProgressLineTest, ALineWrittenAboveClearsAndRedrawsTheStatus) {
    stats.found = 2;
    ProgressLine line(stats, options());
    std::ostringstream out;
    line.writeLineAbove(out, "Analyzing: ./a.c");  // nothing drawn yet: nothing to clear
    EXPECT_EQ(output(), "");
    advance(500ms);
    line.tick();
    output();
    stats.done = 1;
    // The clock has not moved since the last draw: a redraw after a written line does not wait for
    // the interval. At 0.5 s with one of two files done the estimate is 0.5 s, shown as 0:00.
    line.writeLineAbove(out, "Analyzing: ./b.c");
    EXPECT_EQ(out.str(), "Analyzing: ./a.c\nAnalyzing: ./b.c\n");
    EXPECT_EQ(output(), std::string(kClear) +
                            "\rReviewing 1/2+, 0 cached, 0 failed, 0:00 elapsed, about 0:00 "
                            "left\x1B[K");
}

TEST_F(ProgressLineTest, NothingAtAllWhenNotASmartTerminal) {
    stats.found = 2;
    std::ostringstream out;
    {
        ProgressLine line(stats, options(false));
        advance(5s);
        line.tick();
        line.writeLineAbove(out, "Analyzing: ./a.c");
        line.finish(feed::tally(fixtureReport()).issues(), fixtureSummary());
    }
    EXPECT_EQ(out.str(), "Analyzing: ./a.c\n");
    EXPECT_EQ(output(), "");
}

TEST_F(ProgressLineTest, TheThreadDrawsAndTheDestructorJoinsAndClears) {
    stats.found = 3;
    ProgressOptions live = options();
    // The drawing thread calls the clock while the test runs, so it gets the real one instead of
    // the fixture's unguarded value.
    live.clock = [] { return Clock::now(); };
    live.firstDraw = 0ms;
    live.interval = 5ms;
    live.background = true;
    std::string seen;
    {
        ProgressLine line(stats, live);
        seen = drain(readEnd.get(), 5s);
        // Lines written from several threads stay whole while the status is redrawn.
        std::ostringstream out;
        // An ostringstream has no locking of its own, so whole lines depend on writeLineAbove
        // letting one thread through at a time. Four threads with 50 lines give the 200 counted
        // below.
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&line, &out, t] {
                for (int i = 0; i < 50; ++i) {
                    line.writeLineAbove(out, "line " + std::to_string(t) + "." + std::to_string(i));
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        std::istringstream lines(out.str());
        std::size_t count = 0;
        for (std::string text; std::getline(lines, text); ++count) {
            EXPECT_TRUE(text.starts_with("line ")) << text;
        }
        EXPECT_EQ(count, 200u);
    }
    EXPECT_EQ(seen.rfind("\rReviewing 0/3+", 0), 0u) << seen;
    EXPECT_TRUE(drain(readEnd.get()).ends_with(kClear));  // no summary without finish()
}

TEST(TerminalTest, SmartOnlyOnATerminalWhoseTermIsNotDumb) {
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = 33;
    size.ws_row = 10;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    const loopback::Fd masterFd(master);
    const loopback::Fd slaveFd(slave);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const loopback::Fd pipeRead(fds[0]);
    const loopback::Fd pipeWrite(fds[1]);

    // Both conditions have to hold: the descriptor is a terminal, and TERM is set to something
    // other than dumb. The last row has a good TERM on a pipe.
    const struct {
        const char* term;
        int fd;
        bool smart;
    } cases[] = {
        {"xterm-256color", slave, true},
        {"dumb", slave, false},
        {nullptr, slave, false},
        {"xterm-256color", fds[1], false},
    };
    for (const auto& c : cases) {
        const ScopedEnv term("TERM", c.term);
        EXPECT_EQ(isSmartTerminal(c.fd), c.smart) << (c.term ? c.term : "(unset)");
    }
    EXPECT_EQ(terminalColumns(slave), 33);
    // A pipe has no width to ask for, so the fallback of 80 applies.
    EXPECT_EQ(terminalColumns(fds[1]), 80);

    {
        const ScopedEnv noColor("NO_COLOR", "");
        EXPECT_FALSE(ProgressOptions::forStandardError().colour);
    }
    const ScopedEnv noColor("NO_COLOR", nullptr);
    EXPECT_TRUE(ProgressOptions::forStandardError().colour);
}

TEST(TerminalTest, TheLineOnAPseudoTerminalIsCutToItsWidth) {
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = 20;
    size.ws_row = 10;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    const loopback::Fd masterFd(master);
    const loopback::Fd slaveFd(slave);

    RunStats stats;
    stats.found = 1;
    auto now = std::make_shared<Clock::time_point>(Clock::now());
    ProgressOptions options;
    options.fd = slave;
    options.smartTerminal = true;
    options.clock = [now] { return *now; };
    options.background = false;
    ProgressLine line(stats, options);
    *now += 500ms;
    line.tick();
    stats.done = 1;
    stats.fromModel = 1;
    line.finish(SeverityCounts{}, RunSummary::of(stats, 500));

    std::string seen;
    for (std::string chunk = drain(master, 2s); !chunk.empty(); chunk = drain(master, 200ms)) {
        seen += chunk;
    }
    // The terminal turns "\n" into "\r\n" on output.
    EXPECT_EQ(seen,
              "\rReviewing 0/1+\x1B[K\r\x1B[K"
              "1 reviewed by the\r\nmodel, 0 from the\r\ncache, 0 failed, 0\r\nnot sent; 0 "
              "issues:\r\n0 critical, 0 high,\r\n0 medium, 0 low\r\n");
}

}  // namespace
