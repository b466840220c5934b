#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "forge/github_api.h"
#include "forge/gitlab_merge_request.h"
#include "forge/request_policy.h"
#include "forge/review_selection.h"

class HttpClient;

// A note that a merge request holds already.
struct MergeRequestNote {
    std::int64_t id = 0;
    std::string path;  // a diff note's file (its position's new_path); empty for other notes
    std::string body;
};

// The five requests of GitLab's REST API (v4) that a merge request's review makes, one after
// another, through one HttpClient (its TLS, proxy and 30 s time-limit rules) with the token in
// PRIVATE-TOKEN. A 429 is waited out as RequestPolicy says (Retry-After, or RateLimit-Reset),
// with `sleep`; a list is read over every page that X-Next-Page names (100 a page).
class GitLabApi {
  public:
    using Sleep = std::function<void(std::chrono::seconds)>;
    static constexpr long kTimeoutSeconds = 30;

    GitLabApi(GitLabMergeRequest mergeRequest, Sleep sleep);
    ~GitLabApi();
    GitLabApi(const GitLabApi&) = delete;
    GitLabApi& operator=(const GitLabApi&) = delete;

    // GET /projects/:id/merge_requests/:iid/discussions, every page: the notes of every thread.
    ApiOutcome listDiscussionNotes(std::vector<MergeRequestNote>& notes);
    // POST /projects/:id/merge_requests/:iid/discussions: a thread on the comment's diff line,
    // with the position GitLab asks for: new_line for an added line, old_line and new_line for an
    // unchanged one; old_path is `oldPath` (the file's name before a rename), or the comment's
    // own path when that is empty (a new file). A position GitLab refuses (400) is
    // Unprocessable.
    ApiOutcome createDiscussion(const InlineComment& comment, std::string_view oldPath);
    // GET /projects/:id/merge_requests/:iid/notes, every page, oldest first.
    ApiOutcome listNotes(std::vector<MergeRequestNote>& notes);
    // POST /projects/:id/merge_requests/:iid/notes.
    ApiOutcome createNote(const std::string& body);
    // PUT /projects/:id/merge_requests/:iid/notes/:note_id.
    ApiOutcome updateNote(std::int64_t id, const std::string& body);

    // After Failed: one line naming the request and what it answered, the token masked, e.g.
    // "GitLab API: GET /api/v4/projects/7/merge_requests/3/notes answered HTTP 401: 401
    // Unauthorized".
    const std::string& failureLine() const { return failure; }
    // Requests sent, tries after a rate limit included.
    std::size_t requestCount() const { return requests; }

  private:
    ApiOutcome send(const char* method, const std::string& url, const std::string& body);
    ApiOutcome listAll(const std::string& firstPage, std::vector<MergeRequestNote>& notes,
                       bool threads);
    std::string mergeRequestUrl() const;
    std::string describe(std::string_view verb, const std::string& url, const ApiAnswer& answer,
                         const std::string& why) const;

    GitLabMergeRequest mergeRequest;
    Sleep sleep;
    RequestPolicy policy;
    std::unique_ptr<HttpClient> http;
    std::string failure;
    std::size_t requests = 0;
};
