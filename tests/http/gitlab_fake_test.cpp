// The GitLab fake the merge-request tests run against, held to what GitLab documents: pages with
// X-Next-Page, a position GitLab refuses, notes edited in place, 401 and 429.

#include "support/gitlab_fake.h"

#include <string>

#include <gtest/gtest.h>

#include "http/http_client.h"

namespace {

using gitlab::json;

constexpr const char* kToken = "glpat-fake-token";

// The merge request the fake serves. Tests call this again to build matching positions, so it has
// to return the same values each time.
gitlab::MergeRequest mergeRequest() {
    gitlab::MergeRequest request;
    request.token = kToken;
    request.baseSha = std::string(40, 'b');
    request.startSha = std::string(40, 'b');
    request.headSha = std::string(40, 'h');
    // a.cpp: line 1 unchanged (old 1), line 2 added, line 3 unchanged (old 2).
    request.diff["src/a.cpp"] = {"src/a.cpp", {{1, 1}, {2, std::nullopt}, {3, 2}}};
    // A renamed file: the key is the new path and the first member the old one. The spaces make
    // sure that such names pass through unharmed.
    request.diff["src/new name.cpp"] = {"src/old name.cpp", {{4, std::nullopt}}};
    return request;
}

// Runs real HTTP requests against the fake, so status codes, headers and JSON are tested as a
// client sees them.
class GitLabFakeTest : public testing::Test {
  protected:
    // The header stays set on the client for later requests, so every test starts authorised until
    // it replaces the token.
    GitLabFakeTest() : fake(mergeRequest()) { client.setHeader("PRIVATE-TOKEN", kToken); }

    std::string url(const std::string& rest) const {
        return fake.apiUrl() + "/projects/1234/merge_requests/17" + rest;
    }
    // Builds a position that is right in everything but the lines, which the caller picks. The
    // path must be one in the diff, because at() throws for others.
    json position(const std::string& path, std::optional<long> newLine,
                  std::optional<long> oldLine) const {
        const gitlab::MergeRequest request = mergeRequest();
        json at = {{"position_type", "text"},
                   {"base_sha", request.baseSha},
                   {"start_sha", request.startSha},
                   {"head_sha", request.headSha},
                   {"new_path", path},
                   {"old_path", request.diff.at(path).oldPath}};
        // A line not given is left out of the JSON altogether instead of sent as null, since the
        // cases turn on whether the key is there.
        if (newLine) {
            at["new_line"] = *newLine;
        }
        if (oldLine) {
            at["old_line"] = *oldLine;
        }
        return at;
    }
    // Returns only the status; the answer's body stays in the client, where callers read it until
    // the next request.
    long post(const std::string& rest, const json& body) {
        client.post(url(rest), body.dump(), "application/json");
        return client.statusCode();
    }

    gitlab::GitLabFake fake;
    HttpClient client;
};

TEST_F(GitLabFakeTest, TakesOnlyPositionsOnTheDiffsLinesWithTheirOldLine) {
    json oldCommit = position("src/a.cpp", 2, std::nullopt);
    oldCommit["head_sha"] = std::string(40, 'o');
    const struct {
        const char* name;
        json position;
        long status;
    } cases[] = {
        {"added line, new_line alone", position("src/a.cpp", 2, std::nullopt), 201},
        {"unchanged line with both", position("src/a.cpp", 3, 2), 201},
        {"renamed file, old name as old_path", position("src/new name.cpp", 4, std::nullopt), 201},
        {"unchanged line without old_line", position("src/a.cpp", 3, std::nullopt), 400},
        {"unchanged line with a wrong old_line", position("src/a.cpp", 3, 3), 400},
        {"added line with an old_line", position("src/a.cpp", 2, 2), 400},
        {"line outside the diff", position("src/a.cpp", 9, std::nullopt), 400},
        {"another head commit", oldCommit, 400},
    };
    // An unchanged line needs both numbers and they have to agree: new 3 with old 2 is taken, new
    // 3 alone or with old 3 is not. An added line must come without an old one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post("/discussions", {{"body", "b"}, {"position", c.position}}), c.status)
            << client.responseBody();
        // A refusal must also name "line_code" in its message, so a 400 for some other cause does
        // not pass.
        if (c.status == 400) {
            EXPECT_NE(json::parse(client.responseBody())
                          .at("message")
                          .get<std::string>()
                          .find("line_code"),
                      std::string::npos);
        }
    }
    // Three rows expect 201, and the refused positions must have left nothing behind.
    EXPECT_EQ(fake.discussions().size(), 3u);
}

TEST_F(GitLabFakeTest, PagesEndWithAnEmptyNextPage) {
    // 45 notes at 20 a page make pages of 20, 20 and 5. Notes added this way are listed as
    // discussions too.
    for (int n = 0; n < 45; ++n) {
        fake.addNote("note " + std::to_string(n));
    }
    std::size_t seen = 0;
    std::string next = "1";
    int pages = 0;
    // The bound on pages ends the test even if the fake never sends an empty next page.
    while (!next.empty() && pages < 10) {
        ASSERT_TRUE(client.get(url("/discussions?per_page=20&page=" + next)));
        seen += json::parse(client.responseBody()).size();
        // An absent header becomes "missing", which is not empty, so it cannot be mistaken for the
        // empty value that marks the last page.
        next = client.responseHeader("X-Next-Page").value_or("missing");
        EXPECT_EQ(client.responseHeader("X-Total"), "45");
        ++pages;
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, 45u);
    EXPECT_NE(client.responseHeader("Link")->find("rel=\"first\""), std::string::npos);
}

TEST_F(GitLabFakeTest, EditsANoteInPlaceAndRefusesWhatGitLabRefuses) {
    ASSERT_EQ(post("/notes", {{"body", "first"}}), 201);
    // The id comes from the answer to the POST, as a real client would learn it, and is used for
    // the edit and for the expected log below.
    const long id = json::parse(client.responseBody()).at("id");
    ASSERT_TRUE(client.put(url("/notes/" + std::to_string(id)), json{{"body", "second"}}.dump(),
                           "application/json"));
    // Still one note: the PUT replaced the body and did not add a second note.
    EXPECT_EQ(fake.notes().size(), 1u);
    EXPECT_EQ(fake.notes().at(0).at("body"), "second");
    EXPECT_EQ(post("/notes", {{"body", std::string(1000001, 'x')}}), 400);

    // The failure applies to a single matching request. The first GET gets 429 with the wait in
    // Retry-After, and the same GET afterwards succeeds.
    fake.failNext("GET", "/discussions", gitlab::GitLabFake::rateLimited(3));
    EXPECT_FALSE(client.get(url("/discussions")));
    EXPECT_EQ(client.statusCode(), 429);
    EXPECT_EQ(client.responseHeader("Retry-After"), "3");
    EXPECT_TRUE(client.get(url("/discussions")));

    // Replaces the header set by the fixture, so the next request is refused for its token.
    client.setHeader("PRIVATE-TOKEN", "wrong");
    EXPECT_FALSE(client.get(url("/notes")));
    EXPECT_EQ(client.statusCode(), 401);
    // The log holds writes in the order they arrived, including the oversized note that was
    // refused, and no GET. It shows attempts, while notes() shows what was stored.
    EXPECT_EQ(fake.writes(),
              (std::vector<std::string>{"POST .../notes", "PUT .../notes/" + std::to_string(id),
                                        "POST .../notes"}));
}

}  // namespace
