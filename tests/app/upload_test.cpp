/*
 * Delivers reports to a loopback HTTP server and checks the returned status, both output streams
 * and the raw request. UploadTest moves the process into a temporary directory, deliver captures
 * the streams around the call, and expectedRequest spells out the bytes the server should have
 * received. A table drives the HTTP outcomes, a closed port covers the transport failure, and
 * uploadFailureReason is tested directly for its text rules. Each server test queues its reply
 * before delivering and reads the recorded requests afterwards.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/report_delivery.h"
#include "support/loopback_server.h"
#include "support/report_feed.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using loopback::Reply;
using loopback::Server;

const std::string kToken = "tok-7f3a-secret";

// Runs the test inside a fresh working directory, so that the default folder "." is a place
// where a stray report file would show.
class UploadTest : public testing::Test {
  protected:
    // previous is initialized before the body runs, so it holds the original directory, not the
    // temporary one. The working directory belongs to the whole process, so these tests cannot
    // share a process with threads that rely on it.
    UploadTest() : previous(fs::current_path()) { fs::current_path(dir.path()); }
    // The destructor body runs before members are destroyed, so the process has left the directory
    // by the time dir goes.
    ~UploadTest() override { fs::current_path(previous); }

    struct Delivery {
        // Differs from the 0 and 1 the tests expect, so a status that was never set cannot pass
        // for a result.
        int status = -1;
        std::string out;
        std::string err;
    };

    static Delivery deliver(const json& report, const std::string& folder, const std::string& url,
                            const std::string& token) {
        Delivery result;
        // GoogleTest allows one open capture per stream, so each one started here must be ended by
        // its GetCaptured call below.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        result.status = feed::deliver(report, folder, url, token);
        result.out = testing::internal::GetCapturedStdout();
        result.err = testing::internal::GetCapturedStderr();
        return result;
    }

    // The result is compared with the raw request, so header order, spelling and spacing all
    // count. An empty token drops the whole Authorization line. Content-Length counts bytes, not
    // characters: the body {"project_path":".","report_data":[]} gives 37, and Cyrillic text
    // counts two per letter.
    static std::string expectedRequest(const Server& server, const std::string& token,
                                       const std::string& body) {
        return "POST /upload/report HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
               "\r\nUser-Agent: HttpClient/1.0\r\nAccept: */*\r\n" +
               (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    TempDir dir;
    fs::path previous;
};

struct UploadCase {
    const char* name;
    std::string token;
    // HTTP code the server answers with; status is what feed::deliver must then return.
    int reply;
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UploadCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const UploadCase& c, std::ostream* out) {
    *out << c.name;
}

class UploadOutcomeTest : public UploadTest, public testing::WithParamInterface<UploadCase> {};

TEST_P(UploadOutcomeTest, PostsEnvelopeAndReportsOutcome) {
    const UploadCase& c = GetParam();
    Server server;
    // A 204 response carries no body in HTTP, so that row gets an empty one.
    server.enqueue(
        Reply::json(c.reply, c.reply == 204 ? "" : R"({"detail":"seen )" + kToken + "\"}"));

    const Delivery delivery = deliver(json::array(), ".", server.url("/upload/report"), c.token);

    EXPECT_EQ(delivery.status, c.status);
    EXPECT_EQ(delivery.out, c.status == 0 ? "Sent to server!\n" : "");
    // The server echoes the token: the reason line shows the body with the token masked.
    EXPECT_EQ(delivery.err, c.status == 0 ? ""
                                          : "Failed to send to server!\nUpload answered HTTP " +
                                                std::to_string(c.reply) + R"(: {"detail":"seen )" +
                                                (c.token.empty() ? kToken : "***") + "\"}\n");
    const auto requests = server.requests();
    // ASSERT stops the test here, because requests[0] on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw,
              expectedRequest(server, c.token, R"({"project_path":".","report_data":[]})"));
    EXPECT_FALSE(fs::exists(dir.path() / "analysis_report.json"));
}

// The last argument turns name into the test's suffix, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, UploadOutcomeTest,
                         testing::Values(UploadCase{"CreatedWithToken", kToken, 201, 0},
                                         UploadCase{"NoContentWithoutToken", "", 204, 0},
                                         UploadCase{"OkWithoutToken", "", 200, 0},
                                         UploadCase{"UnauthorizedWithToken", kToken, 401, 1},
                                         UploadCase{"ServerErrorWithoutToken", "", 500, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, TransportFailureGivesLibcurlsTextAsTheReason) {
    const loopback::ClosedPort closed;
    const std::string url = closed.url("/upload/report");

    // With no HTTP answer the reason starts with "Upload failed" and quotes libcurl's own wording,
    // so a libcurl release that rewords the message changes the expected line.
    const Delivery delivery = deliver(json::array(), ".", url, kToken);

    EXPECT_EQ(delivery.status, 1);
    EXPECT_EQ(delivery.out, "");
    EXPECT_EQ(delivery.err,
              "Failed to send to server!\nUpload failed: Couldn't connect to server\n");
    EXPECT_FALSE(fs::exists(dir.path() / "analysis_report.json"));
}

TEST(UploadFailureReason, IsOnePrintableLineWithoutTheToken) {
    struct Case {
        const char* name;
        // 0 in the rows where the transfer failed; those rows fill transportError, and their body
        // must not appear in the reason.
        long status;
        std::string body;
        std::string transportError;
        std::string token;
        std::string reason;
    };
    const std::string longBody(300, 'x');
    const std::vector<Case> cases = {
        {"status and body", 500, R"({"error":"boom"})", "", kToken,
         R"(Upload answered HTTP 500: {"error":"boom"})"},
        {"no body", 401, "", "", kToken, "Upload answered HTTP 401"},
        {"blank body", 502, "\r\n \n", "", kToken, "Upload answered HTTP 502"},
        {"transport failure", 0, "", "Couldn't connect to server", kToken,
         "Upload failed: Couldn't connect to server"},
        {"transport failure, partial body ignored", 0, "partial", "Transferred a partial file", "",
         "Upload failed: Transferred a partial file"},
        {"echoed token masked", 403, "Bearer " + kToken + " refused; " + kToken, "", kToken,
         "Upload answered HTTP 403: Bearer *** refused; ***"},
        {"no token, nothing masked", 403, "*** stays", "", "",
         "Upload answered HTTP 403: *** stays"},
        {"line breaks and tabs become spaces", 500, "first\r\nsecond\tthird\n", "", kToken,
         "Upload answered HTTP 500: first  second third"},
        {"control characters and escapes", 500, std::string("a\x1B[31mb\0c\x7F", 10), "", kToken,
         "Upload answered HTTP 500: a?[31mb?c?"},
        {"UTF-8 kept, invalid bytes and C1 controls replaced", 500,
         "Gr\xC3\xBC\xC3\x9F"
         "e \xFF\xC3 \xC2\x85 \xE2\x82\xAC \xED\xA0\x80",
         "", kToken,
         "Upload answered HTTP 500: Gr\xC3\xBC\xC3\x9F"
         "e ?? ? \xE2\x82\xAC ???"},
        {"at most 200 bytes", 500, longBody, "", kToken,
         "Upload answered HTTP 500: " + std::string(200, 'x')},
        {"cut before a character", 500, std::string(199, 'y') + "\xC3\xA9" + "z", "", kToken,
         "Upload answered HTTP 500: " + std::string(199, 'y')},
        // A token that straddles the cut is masked before the body is cut.
        {"token across the cut", 500, std::string(195, 'w') + kToken, "", kToken,
         "Upload answered HTTP 500: " + std::string(195, 'w') + "***"},
        // A token that only appears once the body is made printable is masked as well.
        {"token with a blank", 500, "<a\tb>", "", "a b", "Upload answered HTTP 500: <***>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uploadFailureReason(c.status, c.body, c.transportError, c.token), c.reason);
    }
}

// The folder goes into the envelope as given, the entries as compact JSON with raw UTF-8, and a
// report file already in that folder is left alone.
TEST_F(UploadTest, EnvelopeCarriesFolderAndEntriesVerbatim) {
    const fs::path existing = dir.write("proj/analysis_report.json", "previous run");
    const json report = json::parse(R"([
        {"file": "proj/a.cpp", "language": 0,
         "result": {"summary": "Комментарий «ok»", "issues": [], "md5": "abc"}},
        {"file": "proj/b.lua", "language": 3, "result": {"error": "File is empty"}}
    ])");
    Server server;
    // An empty body with 201 still counts as sent.
    server.enqueue(Reply::json(201, ""));

    const Delivery delivery = deliver(report, "proj/", server.url("/upload/report"), kToken);

    EXPECT_EQ(delivery.status, 0);
    EXPECT_EQ(delivery.out, "Sent to server!\n");
    EXPECT_EQ(delivery.err, "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Object keys are expected in alphabetical order, so "summary" comes last in its result
    // although the input puts it first.
    EXPECT_EQ(requests[0].raw,
              expectedRequest(server, kToken,
                              R"({"project_path":"proj/","report_data":[)"
                              R"({"file":"proj/a.cpp","language":0,"result":{"issues":[],)"
                              R"("md5":"abc","summary":"Комментарий «ok»"}},)"
                              R"({"file":"proj/b.lua","language":3,)"
                              R"("result":{"error":"File is empty"}}]})"));
    EXPECT_EQ(readWholeFile(existing), "previous run");
    EXPECT_FALSE(fs::exists(dir.path() / "analysis_report.json"));
}

}  // namespace
