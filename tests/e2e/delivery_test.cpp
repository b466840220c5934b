// How a run ends: the report uploaded instead of written, a folder that cannot be reviewed, and
// a cache that cannot be opened.

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

// One row of the upload table. The status is what the upload server answers, and the test takes a
// value below 300 as accepted. The flag secretsAsArguments moves the API key, and the token if
// there is one, from the environment to the command line.
struct UploadCase {
    std::string name;
    bool withToken;
    bool secretsAsArguments;
    int status;
};

TEST(Delivery, UploadSendsTheEnvelopeInsteadOfWritingTheFile) {
    const std::vector<UploadCase> cases = {
        {"token from the environment, 200", true, false, 200},
        {"token on the command line, 201", true, true, 201},
        {"no token, 204", false, false, 204},
        {"refused with 500", true, false, 500},
    };
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace project;  // a fresh cache each time: every run takes the miss path
        const std::string code = "int uploaded() { return 2; }\n";
        project.write("src/up.cpp", code);
        loopback::Server model(reviewingHandler());
        loopback::Server upload;
        // One reply is queued for the one request expected. Its body is the same in each case,
        // which is why the refused case looks for that text in standard error.
        upload.enqueue(loopback::Reply::json(c.status, R"({"stored":true})"));

        RunConfig config = project.config(model);
        config.uploadUrl = upload.url("/api/reports");
        config.withUploadToken = c.withToken;
        config.secretsAsArguments = c.secretsAsArguments;
        const ChildResult run = runReviewer(config);

        // 200, 201 and 204 mean exit status 0 and a closing line. 500 means status 1 and an empty
        // final line, for which expectRunFrame expects the output to end at the separator after
        // the elapsed time.
        const bool accepted = c.status < 300;
        EXPECT_EQ(run.exitStatus, accepted ? 0 : 1);
        expectRunFrame(run.out, project.folder(), accepted ? "Sent to server!" : "");
        EXPECT_EQ(run.err, accepted ? ""
                                    : "Failed to send to server!\n"
                                      "Upload answered HTTP 500: {\"stored\":true}\n");
        EXPECT_FALSE(readReport(project.folder())) << "an uploaded report is not also written";
        EXPECT_EQ(model.requestCount(), 1u);

        const std::vector<loopback::Request> requests = upload.requests();
        // This must be an ASSERT: with no request received, requests[0] below would read past the
        // end of the vector.
        ASSERT_EQ(requests.size(), 1u);
        const loopback::Request& request = requests[0];
        // runReviewer has already checked both output streams. This second call adds the uploaded
        // body, since the token belongs in the Authorization header and nowhere in the report.
        expectHygienic(run, config, {request.body});
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/reports");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        if (c.withToken) {
            EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kUploadToken));
        } else {
            EXPECT_EQ(request.headerCount("Authorization"), 0u);
        }
        // reviewOf depends on the code alone, so the model's answer can be rebuilt here. The md5
        // member is not part of that answer and has to be added to match what the reviewer sends.
        json review = reviewOf(code);
        review["md5"] = md5Of(code);
        const json envelope = {
            {"project_path", project.folder()},
            {"report_data",
             json::array(
                 {{{"file", project.pathOf("src/up.cpp")}, {"language", 0}, {"result", review}}})},
        };
        EXPECT_EQ(request.body, envelope.dump());  // compact, members in key order
    }
}

TEST(Delivery, FolderThatCannotBeReviewedIsFatal) {
    TempDir scratch;
    // This path exists but is no directory, so the loop covers both a missing folder and one of
    // the wrong kind.
    const std::string regularFile = scratch.write("plain.cpp", "int x;\n").string();
    loopback::Server model(reviewingHandler());
    for (const std::string& folder : {std::string("/no/such/dir"), regularFile}) {
        SCOPED_TRACE(folder);
        RunConfig config;
        config.folder = folder;
        // The cache goes into a folder that exists, which leaves the reviewed folder as the only
        // reason to fail.
        config.cachePath = (scratch.path() / "cache.db").string();
        config.apiUrl = modelUrl(model);
        const ChildResult run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, 1);
        // The run stops before its "Scanning folder" line and prints no elapsed time.
        // expectRunFrame wants at least five lines, so the text is compared whole instead.
        EXPECT_EQ(run.out, "Starting code analysis on folder: " + folder + "\n" +
                               std::string(kSeparator) + "\n");
        EXPECT_EQ(run.err, "Fatal error: Invalid folder path: " + folder + "\n");
    }
    EXPECT_EQ(model.requestCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "analysis_report.json"));
}

TEST(Delivery, CacheThatCannotBeOpenedOnlyDisablesCaching) {
    Workspace project;
    project.write("a.cpp", "int a;\n");
    project.write("b.cs", "class B {}\n");
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    // The folder "missing" is never created. SQLite can create a database file but not its parent
    // folder, so opening the cache fails.
    config.cachePath = (project.root().path() / "missing" / "cache.db").string();

    // On one terminal the two streams keep their order: the cache's complaint comes first.
    const TerminalResult terminal = runReviewerOnTerminal(config);
    EXPECT_EQ(terminal.exitStatus, 0);
    const std::vector<std::string> lines = linesOf(terminal.output);
    // The ASSERT guards the two indexed reads that follow.
    ASSERT_GE(lines.size(), 2u) << terminal.output;
    EXPECT_EQ(lines[0], "Cannot open database: unable to open database file");
    EXPECT_EQ(lines[1], "Starting code analysis on folder: " + project.folder());
    EXPECT_EQ(model.requestCount(), 2u);

    // Nothing was stored, so a second run sends every file again.
    const ChildResult again = runReviewer(config);
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.err, "Cannot open database: unable to open database file\n");
    const auto scan = expectRunFrame(again.out, project.folder(), kCompletionLine);
    EXPECT_TRUE(cachedPaths(scan).empty());
    // The server counts across both runs: two files on the terminal run and two more now. A cache
    // hit in the second run would leave the count below four.
    EXPECT_EQ(model.requestCount(), 4u);
    EXPECT_FALSE(std::filesystem::exists(config.cachePath));
    const json report = requireReport(project.folder());
    // The hash in the report does not depend on a working cache.
    EXPECT_EQ(entryFor(report, project.pathOf("a.cpp")).at("result").at("md5"), md5Of("int a;\n"));
}

}  // namespace
}  // namespace e2e
