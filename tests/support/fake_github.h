#pragma once

// A loopback stand-in for the part of GitHub's REST API that a pull request's review uses, kept
// to the shapes, statuses and headers that GitHub's documentation gives:
// - reviews: https://docs.github.com/en/rest/pulls/reviews#create-a-review-for-a-pull-request
//   (POST .../pulls/{n}/reviews with commit_id, event, body, comments[] of path, line, side,
//   body; 200 with the review; 422 "Unprocessable Entity" with errors when a comment's line
//   cannot be resolved in the pull request's diff);
// - review comments:
// https://docs.github.com/en/rest/pulls/comments#list-review-comments-on-a-pull-request
// - issue comments: https://docs.github.com/en/rest/issues/comments (list, create with 201,
//   update with PATCH .../issues/comments/{id});
// - pagination: https://docs.github.com/en/rest/using-the-rest-api/using-pagination-in-the-rest-api
//   (a `link` header with rel="next" and rel="last" while pages follow; absent on the last);
// - rate limits: https://docs.github.com/en/rest/using-the-rest-api/rate-limits-for-the-rest-api
//   (403 or 429 with retry-after for a secondary limit);
// - authentication and a fork's token:
//   https://docs.github.com/en/rest/using-the-rest-api/troubleshooting-the-rest-api
//   (401 "Bad credentials"; 403 "Resource not accessible by integration").
// Lists are served in pages of kPageSize, fewer than GitHub's per_page allows, so that a few
// comments already span several pages.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.h"

namespace fake {

using json = nlohmann::json;

class GitHub {
  public:
    static constexpr std::size_t kPageSize = 2;
    static constexpr const char* kOwnerRepo = "octo/widgets";
    static constexpr const char* kToken = "ghs_fake-token-7c1e";

    struct Comment {
        std::int64_t id = 0;
        std::string path;  // review comments only
        long line = 0;     // review comments only
        std::string body;
    };

    // What the next requests meet, in the order GitHub would answer them.
    enum class Trouble {
        None,
        SecondaryRateLimitOnce,  // the first review POST: 403, retry-after 1
        BadCredentials,          // every request: 401
        ReadOnlyToken,           // every POST and PATCH: 403 of a fork's token
    };

    explicit GitHub(long number);

    // The lines of each file that the pull request's diff shows, which a comment may take.
    void setDiffLines(std::map<std::string, std::set<long>> lines);
    void setHead(std::string sha);
    void setTrouble(Trouble trouble);
    // Comments that were there before the run (another user's, say).
    void addIssueComment(std::string body);
    void addReviewComment(std::string path, long line, std::string body);

    // "http://127.0.0.1:<port>/api/v3", as GITHUB_API_URL of GitHub Enterprise Server reads.
    std::string apiUrl() const;

    std::vector<loopback::Request> requests() const { return server.requests(); }
    // Requests whose method and path (the query left out) are these.
    std::size_t count(const std::string& method, const std::string& pathEnd) const;
    std::vector<Comment> reviewComments() const;
    std::vector<Comment> issueComments() const;

  private:
    loopback::Reply answer(const loopback::Request& request);
    loopback::Reply page(const std::vector<Comment>& all, const std::string& path,
                         const std::string& query, bool withPath);
    loopback::Reply createReview(const json& review);

    long number;
    mutable std::mutex mutex;
    std::map<std::string, std::set<long>> diffLines;
    std::string head;
    Trouble trouble = Trouble::None;
    bool rateLimited = false;
    std::vector<Comment> review;
    std::vector<Comment> issue;
    std::int64_t nextId = 1000;
    std::int64_t nextReviewId = 80;
    loopback::Server server;  // last: stops before the state it reads goes
};

}  // namespace fake
