#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_api_client.h"
#include "forge/gitlab_merge_request.h"
#include "forge/review_selection.h"

// A note that a merge request holds already.
struct MergeRequestNote {
    std::int64_t id = 0;
    std::string path;  // a diff note's file (its position's new_path); empty for other notes
    std::string body;
};

// The five requests of GitLab's REST API (v4) that a merge request's review makes, with the token
// in PRIVATE-TOKEN. A 429 is waited out (Retry-After, or RateLimit-Reset); a list is read over
// every page that X-Next-Page names (100 a page).
class GitLabApi : public ForgeApiClient {
  public:
    GitLabApi(GitLabMergeRequest mergeRequest, Sleep sleep);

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

  private:
    ApiAnswer readAnswer() const override;
    AnswerJudgement judge(const ApiAnswer& answer, RequestPolicy& policy) const override;
    ApiOutcome outcomeOf(AnswerVerdict verdict, const ApiAnswer& answer) const override;
    ApiOutcome listNotesOf(const std::string& firstPage, std::vector<MergeRequestNote>& notes,
                           bool threads);
    std::string mergeRequestUrl() const;

    GitLabMergeRequest mergeRequest;
};
