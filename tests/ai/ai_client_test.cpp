/*
 * Runs the model client against a real HTTP server on the loopback interface and checks the exact
 * bytes sent, the replies handed back and the exceptions raised. Two parameterised suites hold the
 * tables for requests and for failures, and each test builds its own server and client, so no
 * state passes between them. The shared messages and their serialised form must be kept in step by
 * hand. The later tests look at the fields of ModelRequestError and at a record of refused members
 * that two clients share.
 */
#include "ai/ai_client.h"

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace {

using loopback::Reply;
using loopback::Server;

// The EchoedKey rows of the failure table spell this value out in their reply bodies. Change them
// together, or those rows no longer exercise the masking.
const std::string kKey = "sk-secret-123";

// Two messages that need escaping (quote, line feed) and carry non-ASCII text.
json sampleMessages() {
    return json::array({{{"role", "system"}, {"content", "Ты \"эксперт\"\n"}},
                        {{"role", "user"}, {"content", "// 注释 int main() {}"}}});
}

const std::string kSampleMessagesJson = R"([{"content":"Ты \"эксперт\"\n","role":"system"},)"
                                        R"({"content":"// 注释 int main() {}","role":"user"}])";

// Spells out the whole request, so a header added, dropped or moved fails the comparison. The port
// comes from the running server. Content-Length is right for non-ASCII text because size() counts
// bytes, not characters.
std::string expectedRequest(const Server& server, const std::string& path, const std::string& key,
                            const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
           "\r\nUser-Agent: HttpClient/1.0\r\nAccept: */*\r\nAuthorization: Bearer " + key +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

struct WireCase {
    const char* name;
    std::string key;
    std::string basePath;  // appended to the server's address to form the base URL
    std::string model;
    bool jsonMode;
    std::string path;  // the path the server must see
    std::string body;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WireCase; a failing case is then shown by its name and not as raw bytes.
void PrintTo(const WireCase& c, std::ostream* out) {
    *out << c.name;
}

class AiClientWireTest : public testing::TestWithParam<WireCase> {};

// Two calls on one client: both must go out byte for byte the same (the Authorization header is
// set once, not added per call) over the same connection.
TEST_P(AiClientWireTest, SendsExactRequest) {
    const WireCase& c = GetParam();
    // The answer is the same for both calls and just valid enough for them to return; this test
    // looks only at what was sent.
    Server server([](const auto&) { return Reply::json(200, R"({"choices":[]})"); });
    AiClient client(c.key, server.url(c.basePath));

    client.chatCompletion(c.model, sampleMessages(), c.jsonMode);
    client.chatCompletion(c.model, sampleMessages(), c.jsonMode);

    const auto requests = server.requests();
    // ASSERT, not EXPECT: with fewer than two requests the indexing below would run past the end.
    ASSERT_EQ(requests.size(), 2u);
    const std::string expected = expectedRequest(server, c.path, c.key, c.body);
    EXPECT_EQ(requests[0].raw, expected);
    EXPECT_EQ(requests[1].raw, expected);
    EXPECT_EQ(server.connectionCount(), 1u);
}

// The last argument turns each row's name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores. The bodies list their members in sorted order, "messages",
// "model", "response_format", "thinking", because that is how the object is serialised. `jsonMode`
// false removes "response_format" and nothing else.
INSTANTIATE_TEST_SUITE_P(
    Requests, AiClientWireTest,
    testing::Values(
        WireCase{"JsonMode", kKey, "/v1/", "deepseek-chat", true, "/v1/chat/completions",
                 R"({"messages":)" + kSampleMessagesJson +
                     R"(,"model":"deepseek-chat","response_format":{"type":"json_object"},)"
                     R"("thinking":{"type":"disabled"}})"},
        WireCase{"PlainMode", kKey, "/v1/", "deepseek-chat", false, "/v1/chat/completions",
                 R"({"messages":)" + kSampleMessagesJson +
                     R"(,"model":"deepseek-chat","thinking":{"type":"disabled"}})"},
        // The base URL is used verbatim: no slash is inserted.
        WireCase{"BaseWithoutSlash", kKey, "/v1", "m", false, "/v1chat/completions",
                 R"({"messages":)" + kSampleMessagesJson +
                     R"(,"model":"m","thinking":{"type":"disabled"}})"},
        // Nothing is validated: the header keeps its trailing space, the model is "".
        WireCase{"EmptyKeyAndModel", "", "/", "", true, "/chat/completions",
                 R"({"messages":)" + kSampleMessagesJson +
                     R"(,"model":"","response_format":{"type":"json_object"},)"
                     R"("thinking":{"type":"disabled"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply without a top-level "error" member comes back as the parsed document, whatever its
// shape: an object without "choices", an array or a bare number. The array row holds an object
// with "error" one level down, which must not count as a refusal.
TEST(AiClientTest, ReturnsAnyOtherReplyWhole) {
    for (const std::string body :
         {R"({"choices":[{"message":{"content":"{\"summary\":\"ok\"}"}}],"usage":{"x":1}})",
          R"({"object":"no choices here"})", R"([{"error":"inside an array is not a refusal"}])",
          "42"}) {
        Server server;
        server.enqueue(Reply::json(200, body));
        AiClient client(kKey, server.url("/v1/"));
        EXPECT_EQ(client.chatCompletion("m", sampleMessages(), true), json::parse(body)) << body;
    }
}

enum class Failure { Runtime, Parse, Type };

// What a failed call threw: its type and its text. The defaulted comparison covers both, so a
// right message carried by the wrong exception type still fails.
struct Outcome {
    Failure kind;
    std::string message;
    bool operator==(const Outcome&) const = default;
};

// The names are indexed by the value of the enumerator, so their order must follow Failure.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    static const char* const names[] = {"runtime_error", "parse_error", "type_error"};
    return out << names[static_cast<int>(outcome.kind)] << ": " << outcome.message;
}

// Turns the exception of one call into a value that a table row can be compared with. The two JSON
// exceptions do not derive from std::runtime_error, so each needs a handler of its own. An
// exception of another type leaves this function and fails the test; nullopt means that the call
// returned normally.
std::optional<Outcome> outcomeOf(AiClient& client) {
    try {
        client.chatCompletion("deepseek-chat", sampleMessages(), true);
    } catch (const json::parse_error& error) {
        return Outcome{Failure::Parse, error.what()};
    } catch (const json::type_error& error) {
        return Outcome{Failure::Type, error.what()};
    } catch (const std::runtime_error& error) {
        return Outcome{Failure::Runtime, error.what()};
    }
    return std::nullopt;
}

struct FailureCase {
    const char* name;
    std::optional<Reply> reply;  // nullopt: nothing listens at the base URL
    Outcome expected;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class AiClientFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(AiClientFailureTest, ThrowsExactly) {
    const FailureCase& c = GetParam();
    Server server;
    // The address of the closed port is the default, and a row with a reply replaces it by the
    // server's. The server runs in both cases, so that the request count below can be read for
    // every row.
    const loopback::ClosedPort closed;
    std::string baseUrl = closed.url("/v1/");
    if (c.reply) {
        server.enqueue(*c.reply);
        baseUrl = server.url("/v1/");
    }
    AiClient client(kKey, baseUrl);

    const std::optional<Outcome> outcome = outcomeOf(client);

    ASSERT_TRUE(outcome.has_value()) << "no exception";
    EXPECT_EQ(*outcome, c.expected);
    // Checked for every row, not just those whose reply echoes the key.
    EXPECT_EQ(outcome->message.find(kKey), std::string::npos);
    EXPECT_EQ(server.requestCount(), c.reply ? 1u : 0u) << "one exchange, never retried";
}

// Three forms of message appear. A failed exchange or a status outside 2xx gives "API error: ",
// the transport's text, " - " and the raw body; the transport has nothing to say about a 401,
// which leaves two spaces. An "error" object in a 200 gives "API Error: ", with a capital E, and
// its message alone. Errors of the JSON library pass through unchanged, so those rows depend on
// its wording. TruncatedReply announces 50 bytes but sends 6, and the partial body is still
// quoted.
INSTANTIATE_TEST_SUITE_P(
    Table, AiClientFailureTest,
    testing::Values(
        FailureCase{"ConnectionRefused",
                    std::nullopt,
                    {Failure::Runtime, "API error: Couldn't connect to server - "}},
        FailureCase{"TruncatedReply",
                    Reply::verbatim("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"choi"),
                    {Failure::Runtime, "API error: Transferred a partial file - {\"choi"}},
        // A refusal with a status outside 2xx is not parsed: the raw body follows two spaces.
        FailureCase{
            "Unauthorized",
            Reply::json(401, R"({"error":{"message":"Bad key","type":"auth"}})"),
            {Failure::Runtime, R"(API error:  - {"error":{"message":"Bad key","type":"auth"}})"}},
        FailureCase{"ServerError",
                    Reply::text(500, "upstream exploded\n"),
                    {Failure::Runtime, "API error:  - upstream exploded\n"}},
        FailureCase{"EchoedKeyInStatusBody",
                    Reply::json(401, R"({"error":"key sk-secret-123 unknown; sk-secret-123"})"),
                    {Failure::Runtime, R"(API error:  - {"error":"key *** unknown; ***"})"}},
        FailureCase{
            "ErrorObjectIn200",
            Reply::json(200, R"({"choices":[],"error":{"code":429,"message":"Slow down"}})"),
            {Failure::Runtime, "API Error: Slow down"}},
        FailureCase{"EchoedKeyInErrorObject",
                    Reply::json(200, R"({"error":{"message":"sk-secret-123 has no quota"}})"),
                    {Failure::Runtime, "API Error: *** has no quota"}},
        // Any "error" member is a refusal; one without a string message is the library's error.
        FailureCase{
            "NullError",
            Reply::json(200, R"({"error":null})"),
            {Failure::Type, "[json.exception.type_error.302] type must be string, but is null"}},
        FailureCase{
            "ErrorWithoutMessage",
            Reply::json(200, R"({"error":{"code":1}})"),
            {Failure::Type, "[json.exception.type_error.302] type must be string, but is null"}},
        FailureCase{"ErrorAsString",
                    Reply::json(200, R"({"error":"quota"})"),
                    {Failure::Type,
                     "[json.exception.type_error.305] cannot use operator[] with a string "
                     "argument with string"}},
        FailureCase{"EmptyBody",
                    Reply::json(200, ""),
                    {Failure::Parse,
                     "[json.exception.parse_error.101] parse error at line 1, column 1: syntax "
                     "error while parsing value - unexpected end of input; expected '[', '{', or a "
                     "literal"}},
        FailureCase{"HtmlBody",
                    Reply::text(200, "<html>busy</html>"),
                    {Failure::Parse,
                     "[json.exception.parse_error.101] parse error at line 1, column 1: syntax "
                     "error while parsing value - invalid literal; last read: '<'"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A JSON value accepts any bytes; they are checked only when it is serialised. In "ok \xFF\xFE"
// the bytes 0 to 2 are valid, so the error names index 3. The connection count of zero shows that
// the body is built before the client connects.
TEST(AiClientTest, InvalidUtf8IsRefusedBeforeSending) {
    Server server([](const auto&) { return Reply::json(200, "{}"); });
    AiClient client(kKey, server.url("/v1/"));
    const json messages = json::array({{{"role", "user"}, {"content", "ok \xFF\xFE"}}});

    try {
        client.chatCompletion("m", messages, true);
        // FAIL() records the failure and returns from the test, so a call that does not throw
        // cannot pass unnoticed.
        FAIL() << "no exception";
    } catch (const json::type_error& error) {
        EXPECT_STREQ(error.what(),
                     "[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF");
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(server.connectionCount(), 0u);
}

}  // namespace

namespace {

// What a refusal tells the caller beyond its text: the status, the URL requested (the key masked
// should a URL carry it), whether waiting may help, and whether the account's quota is used up.
TEST(AiClientTest, RefusalsSayWhatWasAskedAndWhetherWaitingHelps) {
    // A used-up quota needs a 429 and "insufficient_quota" as the `type` or the `code` of an error
    // object. The same word as a plain string or as the whole body does not count, and the refusal
    // stays transient. A used-up quota is not transient, as waiting does not bring it back, while
    // a 503 is transient even with an empty body.
    const struct {
        int status;
        const char* body;
        bool transient;
        bool quota;
    } cases[] = {
        {429, R"({"error":{"message":"Slow down","type":"requests","code":"rate_limit_exceeded"}})",
         true, false},
        {429, R"({"error":{"message":"No quota","type":"insufficient_quota","code":null}})", false,
         true},
        {429, R"({"error":{"message":"No quota","type":"x","code":"insufficient_quota"}})", false,
         true},
        {429, R"({"error":"insufficient_quota"})", true, false},
        {429, "insufficient_quota", true, false},
        {401, R"({"error":{"code":"insufficient_quota"}})", false, false},  // only a 429 says so
        {503, "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // The handler keeps a reference to `c`, which is sound because the server is destroyed at
        // the end of each pass, before the loop moves on.
        Server server([&](const auto&) { return Reply::json(c.status, c.body); });
        // The key is made part of the path, so that the URL in the error has something to mask;
        // the expected form has "***" in its place.
        const std::string baseUrl = server.url("/v1/") + kKey + "/";
        AiClient client(kKey, baseUrl);
        try {
            client.chatCompletion("m", sampleMessages(), true);
            FAIL() << "no exception";
        } catch (const ModelRequestError& error) {
            EXPECT_EQ(error.status, c.status);
            EXPECT_EQ(error.transient, c.transient);
            EXPECT_EQ(error.quotaExhausted, c.quota);
            EXPECT_EQ(error.url, server.url("/v1/") + "***/chat/completions");
        }
    }
}

}  // namespace

namespace {

// A 400 that names a member reports it only when the request carried it; once the run's record
// leaves it out, every client sharing that record sends without it.
TEST(AiClientTest, RefusedMembersAreThoseCarriedAndSharedRecordsLeaveThemOut) {
    // The server judges each body by itself and refuses any that holds "thinking", so a call
    // succeeds only if its client left the member out.
    Server server([](const loopback::Request& request) {
        return request.body.find("\"thinking\"") != std::string::npos
                   ? Reply::json(400, R"({"error":{"message":"Unrecognized request argument )"
                                      R"(supplied: thinking","param":null}})")
                   : Reply::json(200, R"({"choices":[]})");
    });
    const auto refusals = std::make_shared<MemberRefusals>();
    AiClient first(kKey, server.url("/v1/"));
    AiClient second(kKey, server.url("/v1/"));
    // Empty settings mean the defaults, which send "thinking". Both clients hold the same record,
    // so what is dropped there applies to both.
    first.setRequestMembers({}, refusals);
    second.setRequestMembers({}, refusals);
    try {
        first.chatCompletion("m", sampleMessages(), true);
        FAIL() << "no exception";
    } catch (const ModelRequestError& error) {
        EXPECT_EQ(error.refusedMembers, bitOf(OptionalMember::Thinking));
    }
    // drop() returns the members that were not yet dropped. One entry shows that the failed call
    // only reported the refusal and left the record alone; dropping the member is up to the
    // caller.
    EXPECT_EQ(refusals->drop(bitOf(OptionalMember::Thinking)).size(), 1u);
    EXPECT_NO_THROW(second.chatCompletion("m", sampleMessages(), true));
    // The last request is the second client's first. It met no refusal itself, yet it sends no
    // "thinking", while "response_format", which was not dropped, is still there.
    EXPECT_EQ(server.requests().back().body,
              R"({"messages":)" + kSampleMessagesJson +
                  R"(,"model":"m","response_format":{"type":"json_object"}})");

    // A request that did not carry the member learns nothing from a refusal naming it.
    Server confused([](const auto&) {
        return Reply::json(400, R"({"error":{"message":"x","param":"thinking"}})");
    });
    AiClient omitting(kKey, confused.url("/v1/"));
    // The member is left out by the settings this time, and the record is a fresh one, so nothing
    // dropped above plays a part.
    omitting.setRequestMembers({RequestMembers::Thinking::Omit, {}, {}},
                               std::make_shared<MemberRefusals>());
    try {
        omitting.chatCompletion("m", sampleMessages(), true);
        FAIL() << "no exception";
    } catch (const ModelRequestError& error) {
        EXPECT_EQ(error.status, 400);
        // The reply names "thinking" in `param`, but the set is empty because only members that
        // were sent can be reported. The status is still passed on.
        EXPECT_EQ(error.refusedMembers, 0u);
    }
}

}  // namespace
