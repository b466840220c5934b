// Runs with several model requests in flight, retries of failed requests, the model's time limit,
// interrupts, and two reviewers sharing one cache file.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// Reads in binary mode so that two reports can be compared byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A project of several languages in which some files share their content, so that a run in
// parallel meets the same key twice at once.
void writeMixedProject(const Workspace& project) {
    // The content depends on i % 18 and the folder on i / 6. File 18 in part3 therefore holds "int
    // value0 = 0;" just like file 0 in part0, and files 18 to 23 repeat files 0 to 5: 24 files, 18
    // contents.
    for (int i = 0; i < 24; ++i) {
        const std::string body =
            "int value" + std::to_string(i % 18) + " = " + std::to_string(i % 18) + ";\n";
        project.write("src/part" + std::to_string(i / 6) + "/file" + std::to_string(i) + ".cpp",
                      body);
    }
    project.write("web/a.php", "<?php echo 1;\n");
    project.write("web/b.php", "<?php echo 1;\n");
    project.write("game/addons/x.lua", "print(1)\n");
    project.write("tool/Tool.cs", "class Tool {}\n");
    project.write("empty.c", "");
    // One byte over the limit of 50000 that the run names in its message, so this file is left out
    // and reported.
    project.write("over.cpp", std::string(50001, 'x'));
}

// Runs the same project twice, first with the default settings and then with four jobs, and takes
// the first run's report, cache rows and scan lines as the expected values for the second.
TEST(ParallelRun, ReportAndCacheAreThoseOfOneWorker) {
    Workspace project;
    writeMixedProject(project);
    // The delay keeps requests open long enough for several workers to have one in flight
    // together. With instant replies the second run could pass with hardly any overlap.
    const auto slowReview = [](const loopback::Request& request) {
        return chatReply(reviewOf(codeOf(request)).dump()).withDelay(std::chrono::milliseconds(30));
    };

    loopback::Server serial(slowReview);
    const ChildResult one = runReviewer(project.config(serial));
    ASSERT_EQ(one.exitStatus, 0) << one.err;
    const std::string serialReport = readText(reportPath(project.folder()));
    const auto serialRows = cacheRows(project.cachePath());
    const Strings serialScan = expectRunFrame(one.out, project.folder(), kCompletionLine);

    // Both files must go before the second run: a leftover cache would answer it without the
    // model, and a leftover report could be mistaken for its own.
    fs::remove(reportPath(project.folder()));
    fs::remove(project.cachePath());
    loopback::Server parallel(slowReview);
    RunConfig config = project.config(parallel);
    config.env["REVIEW_JOBS"] = "4";
    const ChildResult four = runReviewer(config);
    ASSERT_EQ(four.exitStatus, 0) << four.err;
    // The oversized file is named on standard error but does not fail the run, which still ends
    // with status 0.
    EXPECT_EQ(four.err, "1 file not sent for its size (over REVIEW_MAX_BYTES=50000 bytes): " +
                            project.pathOf("over.cpp") +
                            " (50001 bytes); REVIEW_LARGE_FILES=split reviews them in parts\n");

    EXPECT_EQ(readText(reportPath(project.folder())), serialReport);
    EXPECT_EQ(cacheRows(project.cachePath()), serialRows);
    // Each content is paid for once, by both runs; at most one connection per worker.
    EXPECT_EQ(parallel.requestCount(), serial.requestCount());
    // 18 different C++ contents, one for the two equal PHP files, one Lua and one C# file: 21
    // requests. The empty file and the oversized one cause none.
    EXPECT_EQ(parallel.requestCount(), 18u + 1 + 1 + 1);
    EXPECT_LE(parallel.connectionCount(), 4u);
    // Every line whole; the same files taken up and the same ones answered from the cache.
    const Strings scan = expectRunFrame(four.out, project.folder(), kCompletionLine);
    // A line broken up by another worker's output would leave a piece that begins with neither of
    // these prefixes.
    for (const std::string& line : scan) {
        EXPECT_TRUE(line.starts_with("Analyzing: ") || line.starts_with("  [CACHED] ")) << line;
    }
    // Workers take up files in an order that varies from run to run, so the paths are compared as
    // sorted lists.
    const auto sortedOf = [](Strings lines) {
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(sortedOf(analyzedPaths(scan)), sortedOf(analyzedPaths(serialScan)));
    // With the analyzed paths equal, an equal total means that as many files were answered from
    // the cache as in the first run.
    EXPECT_EQ(scan.size(), serialScan.size());
}

// How one kind of failure is retried with OPENAI_RETRIES=2: how many attempts the server sees
// and what the file's entry ends up holding.
struct RetryCase {
    std::string name;
    loopback::Reply failure;  // the reply to every attempt but a successful one
    // When false, the first failure is final even though retries are allowed.
    bool retried;
};

// Builds the table of failures: statuses that may pass with time, statuses that would come back
// the same, and replies with status 200 that are of no use.
std::vector<RetryCase> retryCases() {
    std::vector<RetryCase> cases;
    for (int status : {408, 409, 429, 500, 502, 503, 504}) {
        cases.push_back({std::to_string(status), loopback::Reply::text(status, "busy"), true});
    }
    for (int status : {400, 401, 403, 404, 422}) {
        cases.push_back({std::to_string(status), loopback::Reply::text(status, "no"), false});
    }
    // The header promises 500 bytes but only the 11 of {"choices": follow, so the transfer ends
    // short. That is a failure of the connection, not of the answer, and is worth another attempt.
    cases.push_back({"cut mid-body",
                     loopback::Reply::verbatim("HTTP/1.1 200 OK\r\nContent-Type: application/json"
                                               "\r\nContent-Length: 500\r\n\r\n{\"choices\":"),
                     true});
    // This reply arrives complete, so its unusable content counts as the model's answer and is not
    // asked for again.
    cases.push_back({"not json", loopback::Reply::text(200, "<html>hello</html>"), false});
    cases.push_back({"no review", chatReply("I cannot review this."), false});
    return cases;
}

TEST(ParallelRun, FailuresAreRetriedOnlyWhenTheyMaySucceed) {
    const std::vector<RetryCase> cases = retryCases();
    struct Outcome {
        ChildResult run;
        std::size_t attempts = 0;
        json result;
    };
    // Sized before any thread starts, so that each thread can write its own element without a lock
    // and no element moves meanwhile.
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::thread> runs;
    // Each case is its own run; they run side by side, since every retried one waits out its
    // back-off.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        // Everything else captured outlives the threads, which are joined below.
        runs.emplace_back([&, i] {
            Workspace project;
            project.write("a.cpp", "int a;\n");
            loopback::Reply failure = cases[i].failure;
            // The opening bracket is added once here and the handler adds the number and the
            // closing one, so a third 503 reads "busy (attempt 3)". A verbatim reply is left as it
            // is, since its text is the whole HTTP message.
            if (failure.raw.empty()) {
                failure.body += " (attempt ";
            }
            // The mutex and the counter are declared before the server whose handler uses them, so
            // they are destroyed after it.
            std::mutex mutex;
            std::size_t attempts = 0;
            loopback::Server model([&](const loopback::Request&) {
                const std::lock_guard lock(mutex);
                loopback::Reply reply = failure;
                if (reply.raw.empty()) {
                    reply.body += std::to_string(++attempts) + ")";
                } else {
                    ++attempts;
                }
                return reply;
            });
            RunConfig config = project.config(model);
            config.env["OPENAI_RETRIES"] = "2";
            outcomes[i].run = runReviewer(config);
            outcomes[i].attempts = model.requestCount();
            // The report is read inside the thread because the workspace belongs to this scope and
            // is gone once the thread ends.
            if (const auto report = readReport(project.folder())) {
                outcomes[i].result = entryFor(*report, project.pathOf("a.cpp")).at("result");
            }
            // A failure must not be stored, or a later run would be given it in place of a review.
            EXPECT_TRUE(cacheRows(project.cachePath()).empty());
        });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Outcome& outcome = outcomes[i];
        // OPENAI_RETRIES counts the attempts after the first: 1 + 2 = 3 for a failure worth
        // retrying.
        EXPECT_EQ(outcome.attempts, cases[i].retried ? 3u : 1u);
        EXPECT_EQ(outcome.run.exitStatus, 1) << outcome.run.err;
        const std::string error = outcome.result.value("error", "");
        EXPECT_TRUE(error.starts_with("API Error: ")) << error;
        // Only error statuses pass the server's text through, so the exact message is compared for
        // them alone. The other cases are held to the common prefix.
        if (cases[i].failure.raw.empty() && cases[i].failure.status >= 400) {
            // Exactly the last attempt's text.
            EXPECT_EQ(error, "API Error: API error:  - " + cases[i].failure.body + " (attempt " +
                                 std::to_string(outcome.attempts) + ")");
        }
    }
}

// An HTTP date `seconds` from now, as a Retry-After header may carry it.
std::string httpDateIn(int seconds) {
    // The clock is read in whole seconds, so the date may be up to a second nearer than asked: 3
    // seconds from 10.9 gives 13, only 2.1 seconds away.
    const std::time_t when = std::time(nullptr) + seconds;
    std::tm parts{};
    // HTTP dates are in GMT, hence gmtime_r and not local time. It fills the caller's own
    // structure, so threads do not share a static one.
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// The first request gets a 503 with the header under test and any later one a review. The number
// of arrivals then tells whether the run waited and retried or gave up.
TEST(ParallelRun, RetryAfterIsHonouredUpToTwoMinutes) {
    struct Case {
        std::string name;
        std::string retryAfter;
        std::size_t attempts;            // what the server sees
        std::chrono::milliseconds wait;  // at least this long between them
    };
    // The minimum waits lie below the nominal ones to allow for timing: 1900 ms for 2 seconds. The
    // date case allows more, since its date is rounded to seconds and is already running while the
    // process starts. The years 3000 and 9999 are also further off than the roughly 292 years that
    // 64 bits of nanoseconds can hold.
    const std::vector<Case> cases = {
        {"seconds", "2", 2, std::chrono::milliseconds(1900)},
        {"http date", "", 2, std::chrono::milliseconds(1000)},  // three seconds from the start
        {"over two minutes", "121", 1, std::chrono::milliseconds(0)},
        {"date in 2100", "Fri, 01 Jan 2100 00:00:00 GMT", 1, std::chrono::milliseconds(0)},
        {"date in 3000", "Wed, 01 Jan 3000 00:00:00 GMT", 1, std::chrono::milliseconds(0)},
        {"date in 9999", "Fri, 31 Dec 9999 23:59:59 GMT", 1, std::chrono::milliseconds(0)},
    };
    // Each case is copied, because the date has to be filled in below.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (c.retryAfter.empty()) {
            // Worked out here and not in the table, so that the three seconds are not used up by
            // the cases that run earlier.
            c.retryAfter = httpDateIn(3);
        }
        Workspace project;
        project.write("a.cpp", "int a;\n");
        std::mutex mutex;
        std::vector<Clock::time_point> arrivals;
        loopback::Server model([&](const loopback::Request& request) {
            const std::lock_guard lock(mutex);
            arrivals.push_back(Clock::now());
            if (arrivals.size() == 1) {
                return loopback::Reply::text(503, "later").withHeader("Retry-After", c.retryAfter);
            }
            return chatReply(reviewOf(codeOf(request)).dump());
        });
        RunConfig config = project.config(model);
        // More retries than any case uses, so a single attempt means that the wait was refused,
        // not that the retries had run out.
        config.env["OPENAI_RETRIES"] = "3";
        const ChildResult run = runReviewer(config);
        const std::lock_guard lock(mutex);
        ASSERT_EQ(arrivals.size(), c.attempts);
        if (c.attempts == 2) {
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            EXPECT_GE(arrivals[1] - arrivals[0], c.wait);
            EXPECT_EQ(cacheRows(project.cachePath()).size(), 1u);
        } else {
            EXPECT_EQ(run.exitStatus, 1) << run.err;
        }
    }
}

// A 429 stops every worker: once it is answered, no request reaches the server before the
// moment it named, whichever worker it comes from.
TEST(ParallelRun, TooManyRequestsPausesTheWholePool) {
    // Twelve files for four workers leave work waiting behind the first four requests, so a worker
    // that ignored the pause would have something to send.
    Workspace project;
    for (int i = 0; i < 12; ++i) {
        project.write("f" + std::to_string(i) + ".cpp", "int f" + std::to_string(i) + ";\n");
    }
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    std::optional<Clock::time_point> limited;
    loopback::Server model([&](const loopback::Request& request) {
        const std::lock_guard lock(mutex);
        arrivals.push_back(Clock::now());
        // Only the first request is refused. The moment is taken after its arrival is recorded, so
        // that arrival is never later than `limited` and the count below skips it.
        if (!limited) {
            limited = Clock::now();
            return loopback::Reply::text(429, "slow down").withHeader("Retry-After", "2");
        }
        // The delay holds the other workers on their first request while the 429 reaches the run.
        // With instant replies they could send a second one before the run knew of the limit.
        return chatReply(reviewOf(codeOf(request)).dump())
            .withDelay(std::chrono::milliseconds(300));
    });
    RunConfig config = project.config(model);
    config.env["REVIEW_JOBS"] = "4";
    config.env["OPENAI_RETRIES"] = "1";
    const ChildResult run = runReviewer(config);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::lock_guard lock(mutex);
    ASSERT_TRUE(limited);
    // The three other workers sent theirs at the start, before the 429; every later request
    // waited for the pause to end.
    std::size_t early = 0;
    for (const Clock::time_point arrival : arrivals) {
        if (arrival <= *limited) {
            continue;
        }
        // The pause is 2 seconds, with 100 ms of leeway. An arrival 5 ms after the 429 counts as
        // early, one after 2010 ms does not.
        if (arrival - *limited < std::chrono::milliseconds(1900)) {
            ++early;
        }
    }
    EXPECT_LE(early, 3u);
    // Twelve files and one repeat of the refused request.
    EXPECT_EQ(arrivals.size(), 13u);
    EXPECT_EQ(cacheRows(project.cachePath()).size(), 12u);
}

TEST(ParallelRun, ModelTimeLimitIsTheSetting) {
    Workspace project;
    project.write("a.cpp", "int a;\n");
    project.write("b.cpp", "int b;\n");
    // Only a.cpp is answered too late, so one run shows both the time limit and a review that is
    // not affected by it.
    loopback::Server model([](const loopback::Request& request) {
        if (codeOf(request) == "int a;\n") {
            return chatReply(reviewOf(codeOf(request)).dump())
                .withDelay(std::chrono::milliseconds(3000));
        }
        return chatReply(reviewOf(codeOf(request)).dump());
    });
    RunConfig config = project.config(model);
    config.env["OPENAI_TIMEOUT"] = "1";
    const auto start = Clock::now();
    const ChildResult run = runReviewer(config);
    // Less than the 3000 ms after which the slow reply is due, so the run cannot have waited for
    // it.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2900));
    // One reviewed file is enough for status 0. The failed one shows in its report entry and on
    // standard error.
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const json report = requireReport(project.folder());
    const std::string error =
        entryFor(report, project.pathOf("a.cpp")).at("result").value("error", "");
    EXPECT_TRUE(error.starts_with("API Error: API error: Timeout was reached")) << error;
    EXPECT_EQ(run.err,
              "Model requests failed: 1 of 2 files given to the model ended in an API "
              "Error\n");
}

struct InterruptCase {
    int signal;
    // The exit status is 128 plus the signal number, as shells report it: 128 + 2 = 130 for
    // SIGINT, 128 + 15 = 143 for SIGTERM.
    int status;
    int jobs;
};

// The server answers four requests, then sends the signal from inside the handler of the fifth.
// The interrupt thus always comes with a request in flight and a known number of reviews received.
TEST(ParallelRun, InterruptKeepsEveryReceivedReviewAndWritesNoReport) {
    for (const InterruptCase& c : {InterruptCase{SIGINT, 130, 1}, InterruptCase{SIGTERM, 143, 3}}) {
        SCOPED_TRACE(c.signal);
        Workspace project;
        for (int i = 0; i < 10; ++i) {
            project.write("f" + std::to_string(i) + ".cpp", "int f" + std::to_string(i) + ";\n");
        }
        const std::string earlier = "[\"an earlier report\"]";
        project.write("analysis_report.json", earlier);

        constexpr std::size_t kAnswered = 4;
        std::mutex mutex;
        std::size_t seen = 0;
        int pid = 0;
        loopback::Server model([&](const loopback::Request& request) {
            std::unique_lock lock(mutex);
            // Counted under the lock, so exactly four requests get a review even when three
            // workers send at once.
            if (++seen <= kAnswered) {
                return chatReply(reviewOf(codeOf(request)).dump());
            }
            // True for the fifth request alone. With three jobs others may follow it, and they
            // must not send a second signal.
            const bool signalNow = seen == kAnswered + 1;
            // Released before the sleep, so that other requests can enter the handler meanwhile.
            lock.unlock();
            if (signalNow) {
                // Long enough for the replies already sent to arrive and be stored.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // `pid` is written by the onStarted callback on another thread, so it is read
                // under the same lock.
                const std::lock_guard relock(mutex);
                kill(pid, c.signal);
            }
            // Never answered in time: the request in flight is abandoned.
            return chatReply("{}").withDelay(std::chrono::milliseconds(20000));
        });
        RunConfig config = project.config(model);
        config.env["REVIEW_JOBS"] = std::to_string(c.jobs);
        config.onStarted = [&](int started) {
            const std::lock_guard lock(mutex);
            pid = started;
        };
        const auto start = Clock::now();
        const ChildResult run = runReviewer(config);
        // Half the delay of the unanswered replies, so a run that waited for one of them would
        // fail here.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(run.exitStatus, c.status) << run.err;
        const std::size_t rows = cacheRows(project.cachePath()).size();
        EXPECT_EQ(rows, kAnswered);
        EXPECT_EQ(run.err, "Interrupted: " + std::to_string(rows) +
                               " files were reviewed by the model before the interrupt; their "
                               "reviews are kept in the cache\n");
        // The report from before must survive unchanged, and the loop below checks that no
        // temporary file stays beside it.
        EXPECT_EQ(readText(reportPath(project.folder())), earlier);
        for (const auto& entry : fs::directory_iterator(project.folder())) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                << entry.path();
        }
        EXPECT_EQ(run.out.find("Analysis complete!"), std::string::npos);
    }
}

// Two processes write to one cache file at the same time, each with four workers. No two files
// share their content, so every file must leave a row of its own.
TEST(ParallelRun, TwoReviewersShareOneCacheFileAndLoseNoRow) {
    Workspace first;
    Workspace second;
    constexpr int kFiles = 150;
    for (int i = 0; i < kFiles; ++i) {
        first.write("a" + std::to_string(i) + ".cpp", "int a" + std::to_string(i) + ";\n");
        second.write("b" + std::to_string(i) + ".cpp", "int b" + std::to_string(i) + ";\n");
    }
    const std::string sharedCache = (first.root().path() / "shared.db").string();
    loopback::Server model(reviewingHandler());
    ChildResult runs[2];
    // This thread uses only the second workspace and runs[1], the main thread only the first and
    // runs[0]. Neither needs a lock, and the results are read after the join.
    std::thread other([&] {
        RunConfig config = second.config(model);
        config.cachePath = sharedCache;
        config.env["REVIEW_JOBS"] = "4";
        runs[1] = runReviewer(config);
    });
    RunConfig config = first.config(model);
    config.cachePath = sharedCache;
    config.env["REVIEW_JOBS"] = "4";
    runs[0] = runReviewer(config);
    other.join();

    for (const ChildResult& run : runs) {
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
    }
    // 2 x 150 = 300 rows. A row lost to the other process's writes would lower this number, while
    // the request count shows that each content was sent once.
    EXPECT_EQ(cacheRows(sharedCache).size(), 2u * kFiles);
    EXPECT_EQ(model.requestCount(), 2u * kFiles);
}

TEST(ParallelRun, SettingOutOfRangeEndsTheRunBeforeAnything) {
    // The numbers lie just outside each range: 0 and 65 for 1 to 64, 0 and 3601 for 1 to 3600, -1
    // and 11 for 0 to 10. The rest show that the whole value must be plain digits: a space, a plus
    // sign, a trailing letter and even a set but empty value are refused.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"REVIEW_JOBS", "0"},     {"REVIEW_JOBS", "65"},      {"REVIEW_JOBS", "four"},
        {"REVIEW_JOBS", ""},      {"REVIEW_JOBS", " 4"},      {"REVIEW_JOBS", "4x"},
        {"OPENAI_TIMEOUT", "0"},  {"OPENAI_TIMEOUT", "3601"}, {"OPENAI_RETRIES", "-1"},
        {"OPENAI_RETRIES", "11"}, {"OPENAI_RETRIES", "+1"},
    };
    for (const auto& [name, value] : bad) {
        SCOPED_TRACE(name + "=" + value);
        Workspace project;
        project.write("a.cpp", "int a;\n");
        loopback::Server model(reviewingHandler());
        RunConfig config = project.config(model);
        config.env[name] = value;
        const ChildResult run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        // The message repeats the value as given, between quotes, so an empty one or a leading
        // space can be seen.
        EXPECT_EQ(run.err, "Invalid " + name + ": '" + value + "' (expected an integer from " +
                               (name == "REVIEW_JOBS"      ? "1 to 64"
                                : name == "OPENAI_TIMEOUT" ? "1 to 3600"
                                                           : "0 to 10") +
                               ")\n");
        // The settings are checked before any work starts: no request is sent, and neither a cache
        // file nor a report is created.
        EXPECT_EQ(model.requestCount(), 0u);
        EXPECT_FALSE(fs::exists(project.cachePath()));
        EXPECT_FALSE(fs::exists(reportPath(project.folder())));
    }
}

}  // namespace
}  // namespace e2e
