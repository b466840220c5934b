/*
 * Drives HttpClient against loopback servers and closed ports in the same process and compares
 * both ends of each exchange: the raw bytes a server received, and the result, status, body, error
 * text and libcurl code the client reports. Two parameterized suites cover request layout per
 * method and outcome per status; the other tests follow one client through a sequence of requests,
 * or build new servers and a new client for each combination in a loop. A server answers either
 * from a handler or from queued replies taken in order, so the order of enqueue calls has to match
 * the order of requests. The client keeps its headers, connection, limits and abort flag between
 * calls, while body, status, error and response headers belong to the latest request.
 */
#include "http/http_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace {

using loopback::Reply;
using loopback::Server;

// The head libcurl writes for this client: request line, Host, the fixed user agent, Accept, then
// `lines` (the client's headers and Content-Length), then the blank line.
std::string head(const Server& server, const std::string& requestLine,
                 const std::vector<std::string>& lines) {
    // The port belongs in the Host line and differs for each server, so the expected text can only
    // be built once the server exists. The tests compare whole strings, which makes the order of
    // these lines and the exact spelling of the user agent part of what is checked.
    std::string text = requestLine +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                       "\r\nUser-Agent: HttpClient/1.0\r\nAccept: */*\r\n";
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text + "\r\n";
}

// One row of the request table: how to issue the call, and the three parts of the bytes it has to
// produce. The request line stops before " HTTP/1.1", which head() adds.
struct MethodCase {
    const char* name;
    std::function<bool(HttpClient&, const std::string& url)> call;
    const char* requestLine;
    // In sending order: the client's own headers first, then Content-Length where the request has
    // one.
    std::vector<std::string> lines;
    std::string body;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would be shown as a dump of the struct's bytes.
void PrintTo(const MethodCase& c, std::ostream* out) {
    *out << c.name;
}

// Empty on purpose: it only ties the parameter type to the suite name used by TEST_P and the
// instantiation.
class HttpMethodTest : public testing::TestWithParam<MethodCase> {};

TEST_P(HttpMethodTest, SendsExactRequestBytes) {
    const MethodCase& c = GetParam();
    Server server([](const auto&) { return Reply::text(200, "done"); });
    HttpClient client;

    ASSERT_TRUE(c.call(client, server.url("/res?x=1"))) << client.lastError();

    const auto requests = server.requests();
    // Fatal, because the next check indexes the first request; a count above one would also reveal
    // a retry.
    ASSERT_EQ(requests.size(), 1u);
    // The raw text holds head and body together, so a missing blank line, an extra header or a
    // wrong length shows up as a difference here.
    EXPECT_EQ(requests[0].raw, head(server, c.requestLine, c.lines) + c.body);
    EXPECT_EQ(client.responseBody(), "done");
}

// The rows differ in when a length is announced: an empty POST still sends "Content-Length: 0",
// while the plain GET and the DELETE send no such line. Each name becomes part of a test name, so
// it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Methods, HttpMethodTest,
    testing::Values(
        MethodCase{"Get",
                   [](HttpClient& h, const std::string& u) { return h.get(u); },
                   "GET /res?x=1",
                   {},
                   ""},
        MethodCase{"Post",
                   [](HttpClient& h, const std::string& u) {
                       return h.post(u, R"({"a":1})", "application/json");
                   },
                   "POST /res?x=1",
                   {"Content-Type: application/json", "Content-Length: 7"},
                   R"({"a":1})"},
        // Bytes go out as given: UTF-8 text raw, an embedded NUL included in the length.
        MethodCase{"PostRawBytes",
                   [](HttpClient& h, const std::string& u) {
                       // The explicit 9 is needed because construction from a plain literal would
                       // stop at the NUL. It counts G and r (2), two characters of two bytes each
                       // (4), then e, NUL and the exclamation mark (3). The literal is split after
                       // \x9F because the following e is a hex digit and would be read as part of
                       // the escape.
                       return h.post(u,
                                     std::string("Gr\xC3\xBC\xC3\x9F"
                                                 "e\0!",
                                                 9),
                                     "text/plain");
                   },
                   "POST /res?x=1",
                   {"Content-Type: text/plain", "Content-Length: 9"},
                   std::string("Gr\xC3\xBC\xC3\x9F"
                               "e\0!",
                               9)},
        MethodCase{"PostEmpty",
                   [](HttpClient& h, const std::string& u) { return h.post(u, "", "text/plain"); },
                   "POST /res?x=1",
                   {"Content-Type: text/plain", "Content-Length: 0"},
                   ""},
        MethodCase{"Put",
                   [](HttpClient& h, const std::string& u) { return h.put(u, "v=2", "text/x"); },
                   "PUT /res?x=1",
                   {"Content-Type: text/x", "Content-Length: 3"},
                   "v=2"},
        MethodCase{"Patch",
                   [](HttpClient& h, const std::string& u) {
                       return h.patch(u, "{\"a\":1}", "application/json");
                   },
                   "PATCH /res?x=1",
                   {"Content-Type: application/json", "Content-Length: 7"},
                   "{\"a\":1}"},
        MethodCase{"Delete",
                   [](HttpClient& h, const std::string& u) { return h.del(u, "text/x"); },
                   "DELETE /res?x=1",
                   {"Content-Type: text/x"},
                   ""},
        MethodCase{
            "GetWithBody",
            [](HttpClient& h, const std::string& u) { return h.getWithBody(u, "q", "text/x"); },
            "GET /res?x=1",
            {"Content-Type: text/x", "Content-Length: 1"},
            "q"}),
    [](const auto& info) { return std::string(info.param.name); });

// One final status with the body sent alongside it, and whether the call must return true.
struct StatusCase {
    int status;
    std::string body;
    bool succeeds;
};

void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.status;
}

class HttpStatusTest : public testing::TestWithParam<StatusCase> {};

// Only 2xx is success; whatever the status, the body is kept and lastError stays empty.
TEST_P(HttpStatusTest, OutcomeFollowsFinalStatus) {
    const StatusCase& c = GetParam();
    Server server;
    // A single reply is queued and a single request made, so the 302 row has to be taken as the
    // final answer instead of leading to another request.
    server.enqueue(Reply::text(c.status, c.body));
    HttpClient client;

    EXPECT_EQ(client.post(server.url("/"), "x", "text/plain"), c.succeeds);
    EXPECT_EQ(client.statusCode(), c.status);
    EXPECT_EQ(client.responseBody(), c.body);
    // A refusal by the server is told apart from a failed transfer by this: the call returns false
    // in both cases, but only the failed transfer leaves an error text.
    EXPECT_EQ(client.lastError(), "");
}

// 299 is the top edge of the success range. The 302 row carries no Location header, so there is
// nowhere to go and it counts as final. 204 and 304 have empty bodies because HTTP allows them
// none. Test names come from the status, so a status can be listed only once.
INSTANTIATE_TEST_SUITE_P(Statuses, HttpStatusTest,
                         testing::Values(StatusCase{200, "fine", true},
                                         StatusCase{201, "{\"id\":7}", true},
                                         StatusCase{204, "", true}, StatusCase{299, "edge", true},
                                         StatusCase{302, "moved, but to nowhere", false},
                                         StatusCase{304, "", false},
                                         StatusCase{404, "no such thing", false},
                                         StatusCase{500, "{\"error\":\"boom\"}", false}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST(HttpClientTest, TransportFailureKeepsLibcurlTextAndPartialBody) {
    // One client serves all three steps, so each step also shows that the previous outcome has
    // been replaced.
    HttpClient client;

    const loopback::ClosedPort closed;
    EXPECT_FALSE(client.get(closed.url("/")));
    // Zero stands for "no completed answer", which a caller can tell from any real HTTP status.
    EXPECT_EQ(client.statusCode(), 0);
    EXPECT_EQ(client.lastError(), "Couldn't connect to server");
    EXPECT_EQ(client.responseBody(), "");

    // The server promises more than it sends and hangs up: the status line was 200, yet the
    // transfer failed, so the status stays 0 and the bytes that did arrive are kept.
    Server server;
    // The body is 7 bytes long where 100 were announced, so libcurl is still waiting for 93 when
    // the connection ends and reports the shortfall as an error.
    server.enqueue(Reply::verbatim("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"));
    EXPECT_FALSE(client.get(server.url("/")));
    EXPECT_EQ(client.statusCode(), 0);
    EXPECT_EQ(client.lastError(), "Transferred a partial file");
    EXPECT_EQ(client.responseBody(), "partial");

    // The next request starts from a clean slate.
    server.enqueue(Reply::text(200, "ok"));
    EXPECT_TRUE(client.get(server.url("/")));
    EXPECT_EQ(client.lastError(), "");
    EXPECT_EQ(client.responseBody(), "ok");
}

// Headers persist for the object's life, one line per name, in byte order of the names: so
// "content-type" (lower case) is a separate entry that sorts after "X-Trace", and the
// Content-Type that post() set is still sent by a later get().
TEST(HttpClientTest, HeaderMapPersistsAndIsSentInByteOrder) {
    Server server([](const auto&) { return Reply::text(200, ""); });
    HttpClient client;
    client.setHeader("X-Trace", "first");
    // Setting the same name again replaces the value; the expected lists below hold a single
    // X-Trace line, with "second".
    client.setHeader("X-Trace", "second");
    client.setHeader("content-type", "text/plain");
    client.setHeader("Authorization", "Bearer abc");

    // The content type argument is stored under "Content-Type", beside the lower-case entry set
    // above, so both lines go out with the POST and again with the GET.
    ASSERT_TRUE(client.post(server.url("/one"), "{}", "application/json"));
    ASSERT_TRUE(client.get(server.url("/two")));

    // Upper-case letters come before lower-case ones in byte order: A is 65, C is 67, X is 88 and
    // c is 99.
    const std::vector<std::string> headers = {"Authorization: Bearer abc",
                                              "Content-Type: application/json", "X-Trace: second",
                                              "content-type: text/plain"};
    std::vector<std::string> postLines = headers;
    // The length describes one body and is not kept in the header map, so it follows the map's
    // lines in the POST and is absent from the GET.
    postLines.push_back("Content-Length: 2");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw, head(server, "POST /one", postLines) + "{}");
    EXPECT_EQ(requests[1].raw, head(server, "GET /two", headers));
}

TEST(HttpClientTest, ConsecutiveRequestsShareOneConnectionAndReplaceState) {
    Server server;
    // The replies go to /a, /b and /c in this order. Status and body length change each time, so a
    // value left over from the previous request would be noticed.
    server.enqueue(Reply::text(500, "first failure"));
    server.enqueue(Reply::text(200, "second"));
    server.enqueue(Reply::text(204, ""));
    HttpClient client;

    EXPECT_FALSE(client.post(server.url("/a"), "1", "text/plain"));
    EXPECT_EQ(client.responseBody(), "first failure");
    EXPECT_TRUE(client.get(server.url("/b")));
    EXPECT_EQ(client.responseBody(), "second");
    EXPECT_EQ(client.statusCode(), 200);
    EXPECT_TRUE(client.put(server.url("/c"), "3", "text/plain"));
    // The 204 has no body, so an empty string here means "second" was cleared and not merely
    // overwritten by newer bytes.
    EXPECT_EQ(client.responseBody(), "");
    EXPECT_EQ(client.statusCode(), 204);

    EXPECT_EQ(server.requestCount(), 3u);
    // Even the 500 must leave the connection usable: three requests over one connection means its
    // body was read to the end and the connection kept.
    EXPECT_EQ(server.connectionCount(), 1u);

    // A server that closes the connection forces a new one, so the count above is meaningful.
    server.enqueue(Reply::text(200, "bye").closing());
    server.enqueue(Reply::text(200, "again"));
    EXPECT_TRUE(client.get(server.url("/d")));
    EXPECT_TRUE(client.get(server.url("/e")));
    EXPECT_EQ(client.responseBody(), "again");
    // The request for /d still travels over the first connection, which the server closes after
    // answering; /e has to open another, which makes two.
    EXPECT_EQ(server.connectionCount(), 2u);

    // Nothing of an earlier request's options leaks into a later one.
    std::vector<std::string> methods;
    for (const auto& request : server.requests()) {
        methods.push_back(request.method + " " + request.target);
    }
    // The order POST, GET, PUT, GET is the telling part: a method or body option left set on the
    // reused handle would turn one of the later GETs into something else.
    EXPECT_EQ(methods,
              (std::vector<std::string>{"POST /a", "GET /b", "PUT /c", "GET /d", "GET /e"}));
}

TEST(HttpClientTest, FollowsRedirectToAnotherServerWithoutTheCredential) {
    // The target is created first because the origin's reply needs its URL, port included.
    Server target([](const auto&) { return Reply::text(200, "arrived"); });
    Server origin;
    origin.enqueue(Reply::text(302, "go away").withHeader("Location", target.url("/final")));
    HttpClient client;
    client.setHeader("Authorization", "Bearer abc");

    EXPECT_TRUE(client.get(origin.url("/start")));
    EXPECT_EQ(client.statusCode(), 200);
    EXPECT_EQ(client.responseBody(), "arrived");

    ASSERT_EQ(origin.requestCount(), 1u);
    EXPECT_EQ(origin.requests()[0].target, "/start");
    ASSERT_EQ(target.requestCount(), 1u);
    EXPECT_EQ(target.requests()[0].target, "/final");
    // libcurl keeps the credential from a different origin (here: another port).
    EXPECT_EQ(origin.requests()[0].header("Authorization"), "Bearer abc");
    // Counting the header shows that it is absent, which is a stronger statement than an empty
    // value.
    EXPECT_EQ(target.requests()[0].headerCount("Authorization"), 0u);
}

// A body-carrying request keeps its method and body across every kind of redirect, so the
// outcome is the answer of the final address to the real request.
TEST(HttpClientTest, RedirectKeepsMethodAndBody) {
    // A method to try, with the verb that must still be in use at the final address.
    struct Case {
        const char* name;
        std::function<bool(HttpClient&, const std::string& url)> call;
        const char* method;
    };
    const std::vector<Case> calls = {
        {"post", [](HttpClient& h, const std::string& u) { return h.post(u, "{}", "a/b"); },
         "POST"},
        {"put", [](HttpClient& h, const std::string& u) { return h.put(u, "{}", "a/b"); }, "PUT"},
        {"getWithBody",
         [](HttpClient& h, const std::string& u) { return h.getWithBody(u, "{}", "a/b"); }, "GET"},
    };
    // Five redirects, three calls and two final statuses give 30 combinations, each with its own
    // servers and client. By default libcurl turns a POST into a GET after 301, 302 or 303, so
    // those are the codes where keeping the method takes extra work in the client.
    for (const int redirect : {301, 302, 303, 307, 308}) {
        for (const Case& c : calls) {
            // One success and one failure, so that the return value is seen to come from the final
            // answer and not from the redirect having been followed.
            for (const int finalStatus : {201, 500}) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(redirect) + " then " +
                             std::to_string(finalStatus));
                Server target;
                target.enqueue(Reply::text(finalStatus, "final answer"));
                Server origin;
                origin.enqueue(
                    Reply::text(redirect, "moved").withHeader("Location", target.url("/there")));
                HttpClient client;

                EXPECT_EQ(c.call(client, origin.url("/here")), finalStatus == 201);
                EXPECT_EQ(client.statusCode(), finalStatus);
                EXPECT_EQ(client.responseBody(), "final answer");
                const auto requests = target.requests();
                // A fatal check leaves the whole test, not just this round, so the remaining
                // combinations do not run after it.
                ASSERT_EQ(requests.size(), 1u);
                EXPECT_EQ(requests[0].method, c.method);
                EXPECT_EQ(requests[0].target, "/there");
                EXPECT_EQ(requests[0].body, "{}");
                EXPECT_EQ(requests[0].header("Content-Type"), "a/b");
            }
        }
    }
}

// Ten redirects are followed; the eleventh ends the request as a transport failure, whatever
// the method, so an address redirecting to itself sees the request eleven times.
TEST(HttpClientTest, FollowsAtMostTenRedirects) {
    const std::vector<std::pair<const char*, std::function<bool(HttpClient&, const std::string&)>>>
        calls = {
            {"get", [](HttpClient& h, const std::string& u) { return h.get(u); }},
            {"post", [](HttpClient& h, const std::string& u) { return h.post(u, "{}", "a/b"); }},
        };
    for (const auto& [name, call] : calls) {
        // One chain that just fits the limit and one that is a single hop too long.
        for (const int redirects : {10, 11}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(redirects));
            Server server;
            // The handler is installed after construction because it needs the server's own URL
            // for the next hop. The number in the path is the hop count: "/3" gives 3 and leads to
            // "/4" until `redirects` is reached. With 10, the paths /0 to /9 redirect and /10
            // answers 200. With 11, /10 redirects as well and the client stops there, so both
            // chains cost eleven requests.
            server.setHandler([&server, redirects](const loopback::Request& request) {
                const int hop = std::stoi(request.target.substr(1));
                if (hop < redirects) {
                    return Reply::text(307, "again")
                        .withHeader("Location", server.url("/" + std::to_string(hop + 1)));
                }
                return Reply::text(200, "arrived");
            });
            HttpClient client;
            // Taken from the client's constant, whereas the request count below is written out;
            // changing the limit means adjusting that number and the chain lengths too.
            const bool arrived = redirects <= HttpClient::kMaxRedirects;

            EXPECT_EQ(call(client, server.url("/0")), arrived);
            EXPECT_EQ(client.lastResult(), arrived ? CURLE_OK : CURLE_TOO_MANY_REDIRECTS);
            // The last answer received was a 307, yet a chain cut short reports 0, as other failed
            // transfers do.
            EXPECT_EQ(client.statusCode(), arrived ? 200 : 0);
            EXPECT_EQ(server.requestCount(), 11u);  // the first and ten redirected ones
        }
    }
}

TEST(HttpClientTest, ResponseHeaderIsTheFinalResponsesAndIgnoresLetterCase) {
    Server target;
    // Two headers whose names differ only in case count as the same header on lookup, so this pair
    // also settles which value is returned.
    target.enqueue(Reply::text(200, "")
                       .withHeader("X-Request-Id", "  abc-1 ")
                       .withHeader("x-request-id", "second"));
    Server origin;
    origin.enqueue(Reply::text(302, "")
                       .withHeader("Location", target.url("/"))
                       .withHeader("X-Origin-Only", "yes"));
    HttpClient client;

    ASSERT_TRUE(client.get(origin.url("/")));
    EXPECT_EQ(client.responseHeader("X-REQUEST-ID"), "abc-1");  // the first value, trimmed
    EXPECT_EQ(client.responseHeader("content-type"), "text/plain");
    // The redirect's own headers are dropped once the final response arrives; otherwise a caller
    // could take the origin's values for the target's.
    EXPECT_EQ(client.responseHeader("X-Origin-Only"), std::nullopt);
    EXPECT_EQ(client.responseHeader("Location"), std::nullopt);

    // Each request starts without the headers of the one before.
    target.enqueue(Reply::text(200, ""));
    ASSERT_TRUE(client.get(target.url("/")));
    EXPECT_EQ(client.responseHeader("X-Request-Id"), std::nullopt);
    const loopback::ClosedPort closed;
    // A request that gets no response at all must also clear the headers, or those of the previous
    // success would still be readable.
    EXPECT_FALSE(client.get(closed.url("/")));
    EXPECT_EQ(client.responseHeader("Content-Type"), std::nullopt);
}

TEST(HttpClientTest, LastResultIsLibcurlsCodeOfTheTransfer) {
    HttpClient client;
    // Before any request has been made the code already reads as success, so it says nothing about
    // whether a transfer took place.
    EXPECT_EQ(client.lastResult(), CURLE_OK);

    const loopback::ClosedPort closed;
    EXPECT_FALSE(client.post(closed.url("/"), "x", "text/plain"));
    EXPECT_EQ(client.lastResult(), CURLE_COULDNT_CONNECT);

    // A completed transfer is CURLE_OK whatever its status.
    Server server;
    server.enqueue(Reply::text(500, "refused"));
    server.enqueue(Reply::text(200, "fine"));
    // The call returns false while the code below is CURLE_OK: the two have to be read together to
    // tell a refusal from a transport failure.
    EXPECT_FALSE(client.post(server.url("/"), "x", "text/plain"));
    EXPECT_EQ(client.lastResult(), CURLE_OK);
    EXPECT_TRUE(client.post(server.url("/"), "x", "text/plain"));
    EXPECT_EQ(client.lastResult(), CURLE_OK);
}

TEST(HttpClientTest, AbortFlagEndsATransferInProgressAndPreventsTheNext) {
    Server server;
    server.enqueue(Reply::text(200, "too late").withDelay(std::chrono::seconds(60)));
    // The client is given the flag's address and reads it during transfers, so the flag is
    // declared first and outlives the client.
    std::atomic<bool> abort{false};
    HttpClient client;
    client.setAbortFlag(&abort);

    // The pause lets the request reach the server before the flag goes up, so a running transfer
    // is interrupted. Raised too early, the flag would stop the request from being sent and the
    // count of one below would not hold.
    std::thread raiser([&abort] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        abort = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const bool succeeded = client.get(server.url("/slow"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined before the checks, since destroying a thread that is still joinable terminates the
    // program.
    raiser.join();

    EXPECT_FALSE(succeeded);
    EXPECT_EQ(client.lastResult(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(client.lastError(), curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
    EXPECT_EQ(client.statusCode(), 0);
    // Far above the 300 milliseconds at which the flag goes up, to allow for a slow machine, but
    // far below the 60-second reply, so waiting for the answer cannot pass.
    EXPECT_LT(elapsed, std::chrono::seconds(15)) << "the flag did not end the transfer";

    // While the flag stays raised nothing is sent at all.
    EXPECT_FALSE(client.post(server.url("/next"), "x", "text/plain"));
    EXPECT_EQ(client.lastResult(), CURLE_ABORTED_BY_CALLBACK);
    // Still only /slow: the POST to /next failed before it reached the server.
    EXPECT_EQ(server.requestCount(), 1u);

    // Lowering the flag is all it takes to use the same client again; no second setAbortFlag call
    // is made.
    abort = false;
    server.enqueue(Reply::text(200, "again"));
    EXPECT_TRUE(client.get(server.url("/again")));
    EXPECT_EQ(client.responseBody(), "again");
}

TEST(HttpClientTest, PerClientTimeLimitEndsTheExchange) {
    Server server;
    server.enqueue(Reply::text(200, "too late").withDelay(std::chrono::seconds(3)));
    // This client's own limit runs out before the 3-second delay, so the test ends early without
    // waiting for the default limit.
    HttpClient client(1);

    EXPECT_FALSE(client.post(server.url("/"), "x", "text/plain"));
    EXPECT_EQ(client.lastResult(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(client.lastError(), "Timeout was reached");
    EXPECT_EQ(client.statusCode(), 0);
}

// Bytes that show where each one stood, so that a body put together in the wrong order differs.
std::string patterned(std::size_t length) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        // With the factor 7 alone the text would repeat every 26 bytes, and swapped blocks could
        // look alike. The second term moves the letters on by one more every 4093 bytes: index 0
        // gives 'a' and index 1 gives 'h', while index 4093 gives 'a' where the first term alone
        // would give 'z'.
        text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    }
    return text;
}

// A body over the limit is refused whether its length is declared up front or only known when
// the connection closes; what was received is let go. The limit spans several of the blocks a
// long body is received in, and ends inside one.
TEST(HttpClientTest, ResponseBodyOverTheLimitEndsTheTransfer) {
    // This comes to 3145745, the number written out in the expected error text below; the two have
    // to change together.
    constexpr std::size_t kLimit = 3 * 1024 * 1024 + 17;
    const std::string atLimit = patterned(kLimit);
    const std::string overLimit = patterned(kLimit + 1);
    // Without a Content-Length the body ends when the connection closes, so the client learns its
    // size only by receiving it and has to count as it goes.
    auto undeclared = [](const std::string& body) {
        return Reply::verbatim("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
    };
    // A reply to serve and whether its body stays within the limit. The limit is inclusive:
    // exactly kLimit bytes are accepted, one more is not.
    struct Case {
        const char* name;
        Reply reply;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"declared, at the limit", Reply::text(200, atLimit), true},
        {"undeclared, at the limit", undeclared(atLimit), true},
        {"declared, one byte over", Reply::text(200, overLimit), false},
        {"undeclared, one byte over", undeclared(overLimit), false},
        {"an error status, over", Reply::text(500, overLimit), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.enqueue(c.reply);
        // Queued behind the large reply for the follow-up GET, which shows that a refused body
        // leaves neither an error nor leftover bytes in the client.
        server.enqueue(Reply::text(200, "small"));
        HttpClient client;
        client.setMaxResponseBytes(kLimit);

        EXPECT_EQ(client.post(server.url("/"), "x", "text/plain"), c.accepted);
        if (c.accepted) {
            // Compared inside EXPECT_TRUE so that a failure prints only the size; EXPECT_EQ would
            // print both texts of about 3 MB.
            EXPECT_TRUE(client.responseBody() == atLimit)
                << "a body of " << client.responseBody().size();
            EXPECT_EQ(client.lastError(), "");
        } else {
            EXPECT_EQ(client.responseBody().size(), 0u);
            EXPECT_EQ(client.lastError(), "Response body exceeded the limit of 3145745 bytes");
            EXPECT_EQ(client.statusCode(), 0);
            // Only required to be a failure; which libcurl code it is may depend on how the
            // transfer was stopped.
            EXPECT_NE(client.lastResult(), CURLE_OK);
        }
        // The client goes on as before.
        EXPECT_TRUE(client.get(server.url("/")));
        EXPECT_EQ(client.responseBody(), "small");
    }

    // Without a limit (the default, or 0) any length is taken, whole and in order.
    for (const bool setZero : {false, true}) {
        Server server;
        server.enqueue(undeclared(overLimit));
        HttpClient client;
        if (setZero) {
            client.setMaxResponseBytes(0);
        }
        EXPECT_TRUE(client.get(server.url("/")));
        EXPECT_TRUE(client.responseBody() == overLimit)
            << "a body of " << client.responseBody().size();
    }
}

// Waits out the whole-transfer limit, so it only runs on request.
TEST(HttpClientTest, SlowServerHitsTheTimeLimit) {
    if (std::getenv("REVIEWER_SLOW_TESTS") == nullptr) {
        GTEST_SKIP() << "set REVIEWER_SLOW_TESTS=1 to wait for the 30-second limit";
    }
    Server server;
    // Five seconds beyond the limit, so the time-out is reached clearly before the reply would be
    // sent.
    server.enqueue(Reply::text(200, "too late").withDelay(std::chrono::seconds(35)));
    HttpClient client;

    EXPECT_FALSE(client.get(server.url("/")));
    EXPECT_EQ(client.statusCode(), 0);
    EXPECT_EQ(client.lastError(), "Timeout was reached");
}

}  // namespace

namespace {

// A streamed POST is the same request as one from memory, byte for byte, on the first address
// and after every kind of redirect (which reads the body again from its start).
TEST(HttpClientTest, PostFromAReaderSendsTheSameBytesAsPostFromMemory) {
    const std::string small = "{\"project_path\":\".\",\"report_data\":[]}";
    std::string large(3 * 1024 * 1024 + 17, 'x');  // beyond libcurl's 1 MiB "Expect" threshold
    // Marks spread over the filler make a block sent from the wrong offset visible: index 0 holds
    // 'a', 4099 holds 'r' and 8198 holds 'i'.
    for (std::size_t i = 0; i < large.size(); i += 4099) {
        large[i] = static_cast<char>('a' + i % 26);
    }
    // The cast gives both pointers the same type; `large` is not const, and a braced list of two
    // different pointer types would not compile here.
    for (const std::string* body : {&small, static_cast<const std::string*>(&large)}) {
        // Zero means no redirect: the origin then answers the request itself and the target stays
        // unused.
        for (const int redirect : {0, 302, 307, 308}) {
            SCOPED_TRACE(testing::Message() << body->size() << " bytes, redirect " << redirect);
            // Filled in loop order: index 0 is the request sent from memory, index 1 the streamed
            // one.
            std::vector<std::string> raws;
            for (const bool streamed : {false, true}) {
                Server target;
                target.enqueue(Reply::text(201, "stored"));
                Server origin;
                if (redirect != 0) {
                    origin.enqueue(Reply::text(redirect, "moved")
                                       .withHeader("Location", target.url("/there")));
                } else {
                    origin.enqueue(Reply::text(201, "stored"));
                }
                HttpClient client;
                client.setHeader("Authorization", "Bearer t");
                std::size_t reads = 0;
                // The offset is absolute, so the reader keeps no position of its own and can start
                // again at 0 after a redirect. It returns how many bytes it wrote: for the 37-byte
                // body, offset 30 and room for 16 give 7, and offset 37 gives 0. An offset beyond
                // the end would wrap the subtraction and make copy() throw.
                const HttpClient::BodyReader reader = [&](std::size_t offset, char* buffer,
                                                          std::size_t size) {
                    ++reads;
                    const std::size_t count = std::min(size, body->size() - offset);
                    body->copy(buffer, count, offset);
                    return count;
                };
                const bool sent =
                    streamed ? client.postFrom(origin.url("/here"), reader, body->size(), "a/b")
                             : client.post(origin.url("/here"), *body, "a/b");
                EXPECT_TRUE(sent) << client.lastError();
                // Guards the comparison itself: the streamed round must really have used the
                // reader, and the round from memory must not have.
                EXPECT_EQ(streamed, reads > 0);
                // The server that received the final request; with a redirect the origin saw only
                // the first attempt.
                const Server& last = redirect != 0 ? target : origin;
                ASSERT_EQ(last.requestCount(), 1u);
                raws.push_back(last.requests()[0].raw);
                EXPECT_EQ(last.requests()[0].body, *body);
            }
            // The Host line names the port, which differs from run to run.
            const auto withoutHost = [](std::string raw) {
                // The match starts at the line break before Host. Searching for the next break
                // from two characters further on skips that one, so exactly one line is removed
                // and the lines around it stay properly separated.
                const std::size_t at = raw.find("\r\nHost: ");
                return raw.erase(at, raw.find("\r\n", at + 2) - at);
            };
            EXPECT_EQ(withoutHost(raws[1]), withoutHost(raws[0]));
        }
    }
}

}  // namespace
