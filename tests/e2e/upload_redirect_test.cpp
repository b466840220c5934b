// Redirected requests and failed uploads: the report reaches the final address as it was sent,
// or the run says why it did not.

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

// One string is both the file written to disk and the input of the expected review and md5, so the
// two sides of a comparison cannot drift apart.
const std::string kCode = "int redirected() { return 5; }\n";

// The upload body the run must deliver for a project holding only src/r.cpp.
std::string envelopeFor(const Workspace& project) {
    // A result is the model's review with the md5 of the reviewed code added; the report on disk
    // uses the same form, as the model redirect test below checks.
    json review = reviewOf(kCode);
    review["md5"] = md5Of(kCode);
    const json envelope = {
        {"project_path", project.folder()},
        {"report_data",
         json::array(
             {{{"file", project.pathOf("src/r.cpp")}, {"language", 0}, {"result", review}}})},
    };
    // The text is compared with the delivered body byte for byte, so a change of spacing or of key
    // order in the upload shows up as a difference.
    return envelope.dump();
}

TEST(UploadRedirect, BodyReachesTheFinalAddressOrTheRunFails) {
    struct Case {
        std::string name;
        int redirect;
        bool sameServer;  // the redirect points at another path of the first server
        int finalStatus;
    };
    const std::vector<Case> cases = {
        {"301 to another port", 301, false, 200},
        {"302 to another port", 302, false, 201},
        {"303 to another port", 303, false, 200},
        {"307 to another port", 307, false, 200},
        {"308 to another port", 308, false, 204},
        {"302 to another path of the same server", 302, true, 200},
        {"302 to a server that refuses", 302, false, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Workspace and servers are made anew for each case, so no cached review or recorded
        // request of an earlier case can mix with what front() and back() look at below.
        Workspace project;
        project.write("src/r.cpp", kCode);
        loopback::Server model(reviewingHandler());
        loopback::Server second;
        loopback::Server first;
        loopback::Server& final = c.sameServer ? first : second;
        // With sameServer both replies wait in the queue of `first`, so the redirect must be
        // queued before the final answer: it meets /api/reports, and the answer then meets
        // /final/reports.
        first.enqueue(loopback::Reply::text(c.redirect, "moved")
                          .withHeader("Location", final.url("/final/reports")));
        final.enqueue(loopback::Reply::json(c.finalStatus, R"({"stored":"elsewhere"})"));

        RunConfig config = project.config(model);
        config.uploadUrl = first.url("/api/reports");
        config.withUploadToken = true;
        const ChildResult run = runReviewer(config);

        const bool accepted = c.finalStatus < 300;
        EXPECT_EQ(run.exitStatus, accepted ? 0 : 1);
        expectRunFrame(run.out, project.folder(), accepted ? "Sent to server!" : "");
        // On failure the second line quotes the status and body of the final address, not the
        // "moved" of the redirect.
        EXPECT_EQ(run.err, accepted ? ""
                                    : "Failed to send to server!\n"
                                      "Upload answered HTTP 500: {\"stored\":\"elsewhere\"}\n");
        // Once an upload address is set, no report file is left in the folder, whether the upload
        // was accepted or refused.
        EXPECT_FALSE(readReport(project.folder()));

        const std::vector<loopback::Request> atFinal = final.requests();
        ASSERT_FALSE(atFinal.empty());
        // On the same server the list holds the redirected request in front and the delivered one
        // at the back. The ASSERT above guards back(), which is undefined on an empty vector.
        const loopback::Request& delivered = atFinal.back();
        expectHygienic(run, config, {delivered.body});
        EXPECT_EQ(delivered.method, "POST");
        EXPECT_EQ(delivered.target, "/final/reports");
        EXPECT_EQ(delivered.header("Content-Type"), "application/json");
        EXPECT_EQ(delivered.body, envelopeFor(project));
        // The token goes to the first origin only; another port is another origin.
        EXPECT_EQ(first.requests().front().header("Authorization"),
                  "Bearer " + std::string(kUploadToken));
        if (c.sameServer) {
            EXPECT_EQ(delivered.header("Authorization"), "Bearer " + std::string(kUploadToken));
        } else {
            EXPECT_EQ(delivered.headerCount("Authorization"), 0u);
        }
    }
}

TEST(UploadRedirect, ModelRequestFollowsARedirectWithItsBody) {
    Workspace project;
    project.write("src/r.cpp", kCode);
    // Declared before movedModel, whose handler keeps a reference to it: locals are destroyed in
    // reverse order, so the handler goes first.
    loopback::Server realModel(reviewingHandler());
    loopback::Server movedModel([&realModel](const loopback::Request& request) {
        // The base address already ends in a slash, so the target's own is cut off:
        // "/v1/chat/completions" is joined as "v1/chat/completions".
        return loopback::Reply::text(302, "").withHeader(
            "Location", realModel.url() + request.target.substr(1));
    });

    const ChildResult run = runReviewer(project.config(movedModel));

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json report = requireReport(project.folder());
    json review = reviewOf(kCode);
    review["md5"] = md5Of(kCode);
    EXPECT_EQ(entryFor(report, project.pathOf("src/r.cpp")).at("result"), review);
    const std::vector<loopback::Request> requests = realModel.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(codeOf(requests[0]), kCode);
    EXPECT_EQ(requests[0].headerCount("Authorization"), 0u);
}

// An endpoint that redirects to itself gets a request and ten redirected ones, then the
// request fails: the upload says why and the run fails; the model request is that file's error.
TEST(UploadRedirect, RedirectLoopsEndAfterTenRedirects) {
    const auto toItself = [](loopback::Server& server) {
        server.setHandler([&server](const loopback::Request& request) {
            return loopback::Reply::text(307, "again")
                .withHeader("Location", server.url(request.target));
        });
    };
    {
        SCOPED_TRACE("upload");
        Workspace project;
        project.write("src/r.cpp", kCode);
        loopback::Server model(reviewingHandler());
        loopback::Server upload;
        toItself(upload);
        RunConfig config = project.config(model);
        config.uploadUrl = upload.url("/api/reports");
        config.withUploadToken = true;

        const ChildResult run = runReviewer(config);

        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err,
                  "Failed to send to server!\nUpload failed: Number of redirects hit maximum "
                  "amount\n");
        // 1 + 10 requests; a second attempt at the upload would have made it 22. The review itself
        // was done before, with one model request.
        EXPECT_EQ(upload.requestCount(), 11u);
        EXPECT_EQ(model.requestCount(), 1u);
    }
    {
        SCOPED_TRACE("model");
        Workspace project;
        project.write("src/a.cpp", kCode);
        project.write("src/b.cpp", "int b;\n");
        loopback::Server model;
        toItself(model);

        const ChildResult run = runReviewer(project.config(model));

        EXPECT_EQ(run.exitStatus, 1) << run.err;
        // Two files with 11 requests each: one file's failure does not keep the other from being
        // asked for.
        EXPECT_EQ(model.requestCount(), 22u);
        const json report = requireReport(project.folder());
        for (const char* file : {"src/a.cpp", "src/b.cpp"}) {
            SCOPED_TRACE(file);
            // value() gives "" when there is no "error" key, so a result that is a normal review
            // fails the comparison instead of throwing.
            EXPECT_EQ(entryFor(report, project.pathOf(file)).at("result").value("error", ""),
                      "API Error: API error: Number of redirects hit maximum amount - ");
        }
        // A failed review must leave no cache row, or a later run could take the error for an
        // answer and not ask again.
        EXPECT_TRUE(cacheRows(project.cachePath()).empty());
    }
}

TEST(UploadRedirect, FailedUploadSaysWhyWithoutTheToken) {
    const loopback::ClosedPort closed;
    loopback::Server echoing([](const loopback::Request& request) {
        // The answer repeats the whole Authorization header after a line break. The expected
        // reason shows both changes made before printing: the break has become a space and the
        // token "***". It also proves that the token was sent, since without the header
        // value_or("") would leave nothing to mask.
        return loopback::Reply::text(
            401, "rejected credentials:\n" + request.header("Authorization").value_or(""));
    });
    struct Case {
        std::string name;
        std::string url;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"refused port", closed.url("/api/reports"), "Upload failed: Couldn't connect to server"},
        {"token echoed in a 401", echoing.url("/api/reports"),
         "Upload answered HTTP 401: rejected credentials: Bearer ***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace project;
        project.write("src/r.cpp", kCode);
        loopback::Server model(reviewingHandler());
        RunConfig config = project.config(model);
        config.uploadUrl = c.url;
        config.withUploadToken = true;

        const ChildResult run = runReviewer(config);  // also checks that no secret shows

        EXPECT_EQ(run.exitStatus, 1);
        // The empty last argument stands for a run without the "Sent to server!" line.
        expectRunFrame(run.out, project.folder(), "");
        EXPECT_EQ(run.err, "Failed to send to server!\n" + c.reason + "\n");
        EXPECT_FALSE(readReport(project.folder()));
    }
}

}  // namespace
}  // namespace e2e
