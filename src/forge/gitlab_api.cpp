/*
 * Speaks GitLab's REST API for one merge request: reading its notes and threads, opening a thread
 * on a diff line, and writing or editing a plain note. Addresses start from mergeRequestUrl(), and
 * requests run through the base class, which calls back into readAnswer(), judge() and outcomeOf()
 * for GitLab's reading of an answer. Both listings share listNotesOf(), which flattens threads
 * into single notes when asked to. Paging goes by a page number in a header, so the next address
 * is always built here and never taken from the answer.
 */
#include "forge/gitlab_api.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "forge/review_comments.h"
#include "http/http_client.h"

using json = nlohmann::json;

namespace {

// The error body's "message" (GitLab gives a text, or an object of field errors) or "error".
std::string messageOf(const std::string& body) {
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) {
        return {};
    }
    // "message" is tried first and wins when both keys exist. A message that is an object, such as
    // {"body":["is too long"]}, is returned as compact JSON text so the field names aren't lost.
    for (const char* key : {"message", "error"}) {
        if (const auto found = parsed.find(key); found != parsed.end()) {
            return found->is_string() ? found->get<std::string>()
                                      : found->dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    return {};
}

// A value as one segment of a path: every byte but the unreserved ones percent-encoded, so a
// project given as "group/name" stays one segment, as GitLab wants it.
std::string pathSegment(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : value) {
        // Plain char may be signed; without the cast a byte above 0x7F could turn negative and
        // index outside kHex. For '/', 0x2F, the high half gives 2 and the low half 15, so
        // "group/name" becomes "group%2Fname".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHex[byte >> 4]);
            encoded.push_back(kHex[byte & 0x0F]);
        }
    }
    return encoded;
}

// Invalid UTF-8 in a comment is replaced rather than thrown on, so every body sent from here
// should be serialised through this function.
std::string dumped(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Fields that are missing or of the wrong type keep their defaults. Only a note tied to a diff has
// a position, so a general note ends up with an empty path.
MergeRequestNote noteOf(const json& item) {
    MergeRequestNote note;
    if (const auto id = item.find("id"); id != item.end() && id->is_number_integer()) {
        note.id = id->get<std::int64_t>();
    }
    if (const auto body = item.find("body"); body != item.end() && body->is_string()) {
        note.body = body->get<std::string>();
    }
    if (const auto position = item.find("position");
        position != item.end() && position->is_object()) {
        if (const auto path = position->find("new_path");
            path != position->end() && path->is_string()) {
            note.path = path->get<std::string>();
        }
    }
    return note;
}

}  // namespace

// The base class copies the token before the member initialiser moves the parameter away, and the
// header therefore reads it from this->mergeRequest.
GitLabApi::GitLabApi(GitLabMergeRequest mergeRequest, Sleep sleep)
    : ForgeApiClient("GitLab API", mergeRequest.token, std::move(sleep)),
      mergeRequest(std::move(mergeRequest)) {
    http().setHeader("PRIVATE-TOKEN", this->mergeRequest.token);
}

std::string GitLabApi::mergeRequestUrl() const {
    return mergeRequest.apiUrl + "/projects/" + pathSegment(mergeRequest.projectId) +
           "/merge_requests/" + std::to_string(mergeRequest.iid);
}

ApiAnswer GitLabApi::readAnswer() const {
    ApiAnswer answer;
    answer.status = http().statusCode();
    answer.transportError = http().lastError();
    answer.retryAfter = http().responseHeader("Retry-After");
    answer.rateLimitReset = http().responseHeader("RateLimit-Reset");
    answer.rateLimitRemaining = http().responseHeader("RateLimit-Remaining");
    if (answer.status == 429 && !answer.rateLimitRemaining) {
        // Filled in so that the shared policy sees a spent limit even when GitLab sends the 429
        // without this header.
        answer.rateLimitRemaining = "0";  // a 429 says none are left
    }
    answer.message = answer.status >= 300 ? messageOf(http().responseBody()) : std::string();
    return answer;
}

AnswerJudgement GitLabApi::judge(const ApiAnswer& answer, RequestPolicy& policy) const {
    // GitLab's answers have no 422 for a refused position and no read-only token of a fork:
    // a 403 that names no wait is a failure like any other.
    if (answer.status == 403 && !answer.retryAfter && !answer.rateLimitReset) {
        // The shared rules are bypassed here; outcomeOf() then goes by the status alone, and 403
        // becomes Failed.
        return AnswerJudgement{};
    }
    return policy.judge(answer);
}

// The verdict is ignored because GitLab reports a refused position as 400. Any other status that
// gets here is a failure, 422 included.
ApiOutcome GitLabApi::outcomeOf(AnswerVerdict, const ApiAnswer& answer) const {
    return answer.status == 400 ? ApiOutcome::Unprocessable : ApiOutcome::Failed;
}

// `firstPage` must already contain a query, since the page number is appended with '&'. With
// `threads` set, each listed item is a discussion whose "notes" array is unpacked; otherwise the
// item is itself a note.
ApiOutcome GitLabApi::listNotesOf(const std::string& firstPage,
                                  std::vector<MergeRequestNote>& notes, bool threads) {
    const auto take = [&notes, threads](const json& item) {
        if (!threads) {
            notes.push_back(noteOf(item));
            return;
        }
        if (const auto inThread = item.find("notes");
            inThread != item.end() && inThread->is_array()) {
            for (const json& note : *inThread) {
                if (note.is_object()) {
                    notes.push_back(noteOf(note));
                }
            }
        }
    };
    const auto nextPage = [&](const std::string& url) -> std::optional<std::string> {
        // The next page's number, or empty on the last page; anything else is no page.
        const std::string next = http().responseHeader("X-Next-Page").value_or("");
        // An empty value passes both tests, as all_of is true for no characters, and so reaches
        // the last-page case below. Allowing digits only keeps the header from adding anything
        // else to the address.
        if (!std::all_of(next.begin(), next.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            next.size() > 9) {
            // The header's text is cut to 20 bytes and stripped of control characters, so it can't
            // flood or break the single failure line. `url` is the page just read, not the first
            // one.
            fail("GitLab API: GET " + requestTarget(url) + " named no next page: X-Next-Page '" +
                 oneLineText(next.substr(0, 20)) + "'");
            return std::nullopt;
        }
        // After page 1 a header of "2" gives the first address plus "&page=2"; an empty header
        // gives an empty address, which ends the listing.
        return next.empty() ? std::string() : firstPage + "&page=" + next;
    };
    return listAll(firstPage + "&page=1", "list", take, nextPage);
}

ApiOutcome GitLabApi::listDiscussionNotes(std::vector<MergeRequestNote>& notes) {
    return listNotesOf(mergeRequestUrl() + "/discussions?per_page=100", notes, true);
}

ApiOutcome GitLabApi::listNotes(std::vector<MergeRequestNote>& notes) {
    // Oldest first, so a note added while the pages are being read lands at the end instead of
    // shifting the others across page boundaries.
    return listNotesOf(mergeRequestUrl() + "/notes?sort=asc&order_by=created_at&per_page=100",
                       notes, false);
}

// An empty `oldPath` means the file wasn't renamed, and the new path is sent for both sides. The
// comment's finding pointer must not be null.
ApiOutcome GitLabApi::createDiscussion(const InlineComment& comment, std::string_view oldPath) {
    json position = {
        {"position_type", "text"},
        {"base_sha", mergeRequest.baseCommit},
        {"start_sha", mergeRequest.baseCommit},
        {"head_sha", mergeRequest.headCommit},
        {"new_path", comment.path},
        {"old_path", oldPath.empty() ? comment.path : std::string(oldPath)},
        {"new_line", comment.line.newLine},
    };
    if (comment.line.kind == DiffLineKind::Context) {
        position["old_line"] = comment.line.oldLine;
    }
    return send("POST", mergeRequestUrl() + "/discussions",
                dumped({{"body", inlineCommentBody(*comment.finding)}, {"position", position}}));
}

ApiOutcome GitLabApi::createNote(const std::string& body) {
    return send("POST", mergeRequestUrl() + "/notes", dumped({{"body", body}}));
}

// The note is addressed beneath its merge request, so the id must be one that listNotes() returned
// for the same merge request.
ApiOutcome GitLabApi::updateNote(std::int64_t id, const std::string& body) {
    return send("PUT", mergeRequestUrl() + "/notes/" + std::to_string(id),
                dumped({{"body", body}}));
}
