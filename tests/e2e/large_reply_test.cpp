// A model reply over 16 MiB is refused while it arrives: the file gets an error entry, nothing
// is cached, and the run never holds much more than the limit.

#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kCode = "int talkative() { return 17; }\n";

struct Outcome {
    ChildResult run;
    json result;
    std::size_t cacheRows = 0;
};

Outcome reviewWithReply(const loopback::Reply& reply) {
    Workspace project;
    project.write("t.cpp", kCode);
    loopback::Server model;
    model.enqueue(reply);
    RunConfig config = project.config(model);
    config.measurePeakRss = true;
    Outcome outcome;
    outcome.run = runReviewer(config);
    if (reply.status == 200 && reply.raw.empty() && reply.body.size() < kMiB) {
        EXPECT_EQ(outcome.run.exitStatus, 0) << outcome.run.err;
        EXPECT_EQ(outcome.run.err, "");
    } else {
        // The one file was refused, so nothing was reviewed: the report is written all the same.
        EXPECT_EQ(outcome.run.exitStatus, 1) << outcome.run.err;
        EXPECT_EQ(outcome.run.err,
                  "No file was reviewed: 1 file ended in an API Error; the last: API Error: API "
                  "error: Response body exceeded the limit of 16777216 bytes - \n");
    }
    expectRunFrame(outcome.run.out, project.folder(), kCompletionLine);
    outcome.result =
        entryFor(requireReport(project.folder()), project.pathOf("t.cpp")).at("result");
    outcome.cacheRows = cacheRows(project.cachePath()).size();
    return outcome;
}

TEST(LargeReply, ReplyOverSixteenMiBIsRefusedWithoutBeingHeld) {
    const Outcome normal = reviewWithReply(chatReply(reviewOf(kCode).dump()));
    EXPECT_TRUE(normal.result.contains("md5")) << normal.result.dump();
    EXPECT_EQ(normal.cacheRows, 1u);

    // 17 MiB of review text: once with its length declared up front, once with the length known
    // only when the server closes the connection, so that the bytes arrive before the refusal.
    const loopback::Reply huge = chatReply(std::string(17 * kMiB, 'x'));
    const loopback::Reply undeclared = loopback::Reply::verbatim(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + huge.body);
    const json refused = {{"error",
                           "API Error: API error: Response body exceeded the limit of 16777216 "
                           "bytes - "}};
    for (const auto& [name, reply] : {std::pair{"declared length", huge},
                                      std::pair{"length unknown until the end", undeclared}}) {
        SCOPED_TRACE(name);
        const Outcome large = reviewWithReply(reply);
        EXPECT_EQ(large.result, refused);
        EXPECT_EQ(large.cacheRows, 0u);

        const long difference = large.run.peakRssKiB - normal.run.peakRssKiB;
        std::cout << "[ figures  ] peak RSS with a small reply: " << normal.run.peakRssKiB
                  << " KiB, with a 17 MiB reply (" << name << "): " << large.run.peakRssKiB
                  << " KiB, difference: " << difference << " KiB\n";
        // Up to the limit is held before the refusal, plus the sanitizer's bookkeeping in a
        // sanitizer build. A body grown by doubling would reach about twice the limit, and one
        // held whole more still.
        EXPECT_LT(difference, 28 * 1024);
    }
}

}  // namespace
}  // namespace e2e
