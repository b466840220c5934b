// A run's peak memory against what it is given: files of short lines cut into parts, snippets of
// very long lines on the HTML page, and many large reviews with one worker, fresh and cached.
// Each compares two runs of this one test, so that the figures share the build and the machine;
// and the harness's own limits, which stop a runaway child.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr long kMiB = 1024 * 1024;

// A sanitizer build keeps freed blocks in a quarantine (256 MiB) before reusing them, which
// would hide what a run holds; without it, large blocks are unmapped when freed, as in a plain
// build.
std::string withoutQuarantine() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    return std::string(inherited != nullptr ? inherited : "") +
           ":detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

// The peak resident size in MiB of a run over `project` with `settings`, which must succeed.
long peakMiB(const Workspace& project, const loopback::Server& model,
             const std::map<std::string, std::string>& settings) {
    RunConfig config = project.config(model);
    config.measurePeakRss = true;
    config.env = settings;
    config.env["ASAN_OPTIONS"] = withoutQuarantine();
    const ChildResult run = runReviewer(config);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return run.peakRssKiB / 1024;
}

TEST(BoundedMemory, ARunawayChildIsKilledAtItsTimeOrMemoryLimit) {
    // A program that keeps a further MB of text for ever (awk, taking the shell's place).
    ChildOptions growing;
    growing.args = {"-c",
                    "exec awk 'BEGIN { s = \"0123456789\"; while (length(s) < 1000000) s = s s; "
                    "while (1) a[n++] = s n }'"};
    growing.memoryLimitKiB = 64 * 1024;
    growing.timeoutSeconds = 30;
    const ChildResult grew = runChild("/bin/sh", growing);
    EXPECT_TRUE(grew.overMemory);
    EXPECT_FALSE(grew.overTime);

    ChildOptions sleeping;
    sleeping.args = {"-c", "exec sleep 30"};
    sleeping.timeoutSeconds = 1;
    sleeping.memoryLimitKiB = 64 * 1024;
    const ChildResult slept = runChild("/bin/sh", sleeping);
    EXPECT_TRUE(slept.overTime);
    EXPECT_FALSE(slept.overMemory);
    EXPECT_EQ(slept.signal, SIGKILL);
}

// Cutting a file into parts takes memory by the bytes, not by the lines: 2 MB of line feeds
// costs about what 2 MB of long lines does (before: some 70 bytes per line start, 140 MiB here).
TEST(BoundedMemory, CuttingShortLinesTakesNoMoreThanCuttingLongOnes) {
    constexpr std::size_t kFileBytes = 2'000'000;
    loopback::Server model(reviewingHandler());
    const std::map<std::string, std::string> split = {{"REVIEW_LARGE_FILES", "split"}};

    Workspace feeds;
    feeds.write("n.c", std::string(kFileBytes, '\n'));
    const long feedsMiB = peakMiB(feeds, model, split);

    Workspace longLines;
    std::string text;
    while (text.size() < kFileBytes) {
        text += "int value_" + std::to_string(text.size()) + " = 1;" + std::string(180, ' ') + "\n";
    }
    longLines.write("n.c", text);
    const long longMiB = peakMiB(longLines, model, split);

    std::cout << "[ figures  ] peak RSS cutting 2 MB of line feeds: " << feedsMiB
              << " MiB, of long lines: " << longMiB << " MiB\n";
    EXPECT_LT(feedsMiB, longMiB + 16);
    const json entry = entryFor(requireReport(feeds.folder()), feeds.pathOf("n.c"));
    EXPECT_GT(entry.at("result").at("parts").size(), 30u);
}

// A snippet on the HTML page shows at most 500 characters of a line: a one-line table reviewed
// in parts, an issue on its line in every part, makes a page of kilobytes and costs the run no
// more than a few MiB (before: a copy of the whole line per snippet).
TEST(BoundedMemory, SnippetsOfOneLongLineKeepThePageSmall) {
    constexpr std::size_t kLineBytes = 1'000'000;
    std::string table = "static const char t[] = {";
    while (table.size() < kLineBytes) {
        table += "0x2a,";
    }
    table += "};\n";
    // An issue at line 1 of every part, and a short summary.
    const json review = {
        {"summary", "A table."},
        {"issues", json::array({{{"severity", "low"}, {"line", 1}, {"description", "Long."}}})}};
    const loopback::Reply reply = chatReply(review.dump());
    loopback::Server model([&reply](const loopback::Request&) { return reply; });
    Workspace project;
    project.write("t.c", table);
    const std::string page = (project.root().path() / "page.html").string();

    const long withoutPage = peakMiB(project, model, {{"REVIEW_LARGE_FILES", "split"}});
    fs::remove(project.cachePath());
    const long withPage =
        peakMiB(project, model, {{"REVIEW_LARGE_FILES", "split"}, {"REVIEW_HTML", page}});

    const std::size_t parts = entryFor(requireReport(project.folder()), project.pathOf("t.c"))
                                  .at("result")
                                  .at("parts")
                                  .size();
    std::cout << "[ figures  ] " << parts << " snippets of a 1 MB line: page of "
              << fs::file_size(page) << " bytes, peak RSS " << withPage << " MiB against "
              << withoutPage << " MiB without the page\n";
    EXPECT_GT(parts, 15u);
    EXPECT_LT(fs::file_size(page), 64 * 1024 + parts * 1024);
    EXPECT_LT(withPage, withoutPage + 8);
    const std::string html = readWholeFile(page);
    EXPECT_NE(html.find("0x2a,0x2a,\u2026</mark>"), std::string::npos);
}

// Many large reviews with one worker: what is reviewed waits for the writer only briefly, so the
// peak stays that of a few reviews however many there are, fresh and from the cache.
TEST(BoundedMemory, ManyLargeReviewsWithOneWorkerTakeNoMoreThanAFew) {
    constexpr long kReplyMiB = 4;
    // The few already hold what a run holds at once (the review in hand, the one being written,
    // the reply read meanwhile), so that the many add only what grows with their number.
    constexpr int kFew = 4;
    constexpr int kMany = 12;
    json review = reviewOf("int f;\n");
    review["issues"][0]["description"] = std::string(kReplyMiB * kMiB, 'm');
    const loopback::Reply reply = chatReply(review.dump());
    loopback::Server model([&reply](const loopback::Request&) { return reply; });
    const auto peaks = [&](int files) {
        Workspace project;
        for (int i = 0; i < files; ++i) {
            project.write("f" + std::to_string(i) + ".cpp", "int f" + std::to_string(i) + ";\n");
        }
        const std::map<std::string, std::string> settings = {
            {"REVIEW_SARIF", (project.root().path() / "run.sarif").string()}};
        const long fresh = peakMiB(project, model, settings);
        // The lower of two cached runs, which differ by how the allocator's heap happened to
        // fall apart; what a run holds is the same in both.
        const long cached =
            std::min(peakMiB(project, model, settings), peakMiB(project, model, settings));
        EXPECT_EQ(requireReport(project.folder()).size(), static_cast<std::size_t>(files));
        return std::pair{fresh, cached};
    };
    const auto [fewFresh, fewCached] = peaks(kFew);
    const auto [manyFresh, manyCached] = peaks(kMany);
    std::cout << "[ figures  ] peak RSS with " << kFew << " replies of " << kReplyMiB
              << " MiB: " << fewFresh << " MiB, cached " << fewCached << " MiB; with " << kMany
              << ": " << manyFresh << " MiB, cached " << manyCached << " MiB\n";
    // Held until a batch of entries was written, the further reviews would take 32 MiB as
    // reviews alone; the margin is for the allocator, whose heap a longer run of large blocks
    // leaves some MiB larger.
    constexpr long kMargin = 4 * kReplyMiB;
    EXPECT_LT(manyFresh - fewFresh, kMargin);
    EXPECT_LT(manyCached - fewCached, kMargin);
}

}  // namespace
}  // namespace e2e
