#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/git_repo.h"
#include "support/loopback_server.h"

// A loopback server that behaves as GitLab's REST API (v4) documents the endpoints a review of
// one merge request uses, keeping the merge request's threads and notes in memory:
//   GET  /projects/:id/merge_requests/:iid/discussions           every thread, oldest first
//   POST /projects/:id/merge_requests/:iid/discussions           a new thread, on a diff line
//                                                                when it has a position
//   GET  /projects/:id/merge_requests/:iid/notes                 every note, newest first unless
//                                                                sort=asc
//   POST /projects/:id/merge_requests/:iid/notes                 a new note on the overview
//   PUT  /projects/:id/merge_requests/:iid/notes/:note_id        a note's new body
// Sources, as GitLab documents them:
//   https://docs.gitlab.com/api/discussions/#merge-requests (threads, their notes, `position`
//     with position_type, base_sha, start_sha, head_sha, old_path, new_path, old_line, new_line)
//   https://docs.gitlab.com/api/notes/#merge-requests (notes; the body at most 1 000 000
//     characters; the default order created_at descending)
//   https://docs.gitlab.com/api/rest/#pagination (page, per_page default 20 and at most 100;
//     X-Page, X-Per-Page, X-Total, X-Total-Pages, X-Next-Page empty on the last page,
//     X-Prev-Page, Link)
//   https://docs.gitlab.com/api/rest/authentication/ (PRIVATE-TOKEN; 401 {"message": "401
//     Unauthorized"})
//   https://docs.gitlab.com/security/rate_limits/ (429 "Retry later" with Retry-After and the
//     RateLimit-* headers)
// A thread's position is checked against the merge request's diff as GitLab checks the line
// code it derives from it: the three commits must be the merge request's, the path one of the
// diff (old_path the file's name before it), and the line one that the diff shows: an added
// line with new_line alone, an unchanged line inside a hunk with both old_line and new_line.
// Anything else is a 400 whose message names the line code, as GitLab's does.
namespace gitlab {

using json = nlohmann::json;

struct MergeRequest {
    std::string projectId = "1234";
    long iid = 17;
    std::string token;  // the PRIVATE-TOKEN every request must carry
    std::string baseSha;
    std::string startSha;
    std::string headSha;
    // The merge request's diff by new path, as `git diff -M -U3 base head` shows it.
    std::map<std::string, GitRepo::DiffFile> diff;
};

class GitLabFake {
  public:
    explicit GitLabFake(MergeRequest mergeRequest);

    // CI_API_V4_URL: "http://127.0.0.1:PORT/api/v4".
    std::string apiUrl() const;

    // A new push: new commits and a new diff; the threads and notes stay.
    void push(std::string baseSha, std::string startSha, std::string headSha,
              std::map<std::string, GitRepo::DiffFile> diff);
    // The page size when a request names none (GitLab's is 20).
    void setDefaultPerPage(std::size_t perPage);

    // Threads and notes someone else left: an overview note, or a thread on a diff line (the
    // position as GitLab stores it; not checked).
    void addNote(std::string body, std::string author = "someone");
    void addDiffThread(std::string body, json position, std::string author = "someone");

    // The next `times` requests with `method` whose path ends with `pathEnd` get `reply`
    // instead of their answer (and change nothing).
    void failNext(std::string method, std::string pathEnd, loopback::Reply reply, int times = 1);
    // GitLab's answers to a request over its rate limit and to a token it does not take.
    static loopback::Reply rateLimited(int retryAfterSeconds);
    static loopback::Reply unauthorized();

    // Every thread as the discussions list gives it, oldest first.
    json discussions() const;
    // Every note (overview and diff notes), oldest first.
    json notes() const;
    std::vector<loopback::Request> requests() const { return server.requests(); }
    // The requests that changed something: POST and PUT, as "POST .../discussions".
    std::vector<std::string> writes() const;
    // The most requests the server was answering at one time.
    std::size_t mostAtOnce() const;

  private:
    struct Failure {
        std::string method;
        std::string pathEnd;
        loopback::Reply reply;
        int times = 0;
    };

    loopback::Reply answer(const loopback::Request& request);
    loopback::Reply route(const std::string& method, const std::string& path,
                          const std::map<std::string, std::string>& query, const std::string& body);
    loopback::Reply page(const json& all, const std::string& path,
                         const std::map<std::string, std::string>& query) const;
    std::optional<std::string> positionProblem(const json& position) const;
    json newNote(std::string body, std::optional<json> position, const std::string& author);

    mutable std::mutex mutex;
    MergeRequest mergeRequest;
    std::size_t defaultPerPage = 20;
    json threads = json::array();
    long nextNoteId = 9001;
    long nextThread = 1;
    std::vector<Failure> failures;
    std::size_t inFlight = 0;
    std::size_t mostInFlight = 0;
    loopback::Server server;  // last: it stops before the state it reads goes
};

}  // namespace gitlab
