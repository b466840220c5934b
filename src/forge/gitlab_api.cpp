#include "forge/gitlab_api.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/secret_mask.h"
#include "forge/review_comments.h"
#include "http/http_client.h"
#include "report/text_escape.h"

using json = nlohmann::json;

namespace {

// Enough for any merge request; a server whose X-Next-Page never ends cannot hold a run.
constexpr std::size_t kMostPages = 1000;
// A Retry-After of 0 repeated cannot hold a run either.
constexpr int kMostTries = 10;
constexpr std::size_t kMostMessageBytes = 200;

std::string oneLine(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return validUtf8(text);
}

// The error body's "message" (GitLab gives a text, or an object of field errors) or "error".
std::string messageOf(const std::string& body) {
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object()) {
        return {};
    }
    for (const char* key : {"message", "error"}) {
        if (const auto found = parsed.find(key); found != parsed.end()) {
            return found->is_string() ? found->get<std::string>()
                                      : found->dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    return {};
}

std::string requestTarget(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t path = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
    return path == std::string::npos ? "/" : url.substr(path);
}

// A value as one segment of a path: every byte but the unreserved ones percent-encoded, so a
// project given as "group/name" stays one segment, as GitLab wants it.
std::string pathSegment(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : value) {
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

std::string dumped(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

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

GitLabApi::GitLabApi(GitLabMergeRequest mergeRequest, Sleep sleep)
    : mergeRequest(std::move(mergeRequest)),
      sleep(std::move(sleep)),
      http(std::make_unique<HttpClient>(kTimeoutSeconds)) {
    http->setHeader("PRIVATE-TOKEN", this->mergeRequest.token);
    // Each list page is a small JSON document; a reply beyond this is no page of threads.
    http->setMaxResponseBytes(std::size_t{64} << 20);
}

GitLabApi::~GitLabApi() = default;

std::string GitLabApi::mergeRequestUrl() const {
    return mergeRequest.apiUrl + "/projects/" + pathSegment(mergeRequest.projectId) +
           "/merge_requests/" + std::to_string(mergeRequest.iid);
}

std::string GitLabApi::describe(std::string_view verb, const std::string& url,
                                const ApiAnswer& answer, const std::string& why) const {
    std::string line = "GitLab API: " + std::string(verb) + " " + requestTarget(url);
    if (answer.status == 0) {
        line += " failed: " +
                (answer.transportError.empty() ? std::string("no answer") : answer.transportError);
    } else {
        line += " answered HTTP " + std::to_string(answer.status);
        if (!answer.message.empty()) {
            line += ": " + shortenedText(answer.message, kMostMessageBytes);
        }
        if (!why.empty()) {
            line += " (" + why + ")";
        }
    }
    return maskSecret(oneLine(std::move(line)), mergeRequest.token);
}

ApiOutcome GitLabApi::send(const char* method, const std::string& url, const std::string& body) {
    const std::string_view verb(method);
    for (int attempt = 0;; ++attempt) {
        ++requests;
        if (verb == "GET") {
            http->get(url);
        } else if (verb == "POST") {
            http->post(url, body, "application/json");
        } else {
            http->put(url, body, "application/json");
        }
        ApiAnswer answer;
        answer.status = http->statusCode();
        answer.transportError = http->lastError();
        answer.retryAfter = http->responseHeader("Retry-After");
        answer.rateLimitReset = http->responseHeader("RateLimit-Reset");
        answer.rateLimitRemaining = http->responseHeader("RateLimit-Remaining");
        if (answer.status == 429 && !answer.rateLimitRemaining) {
            answer.rateLimitRemaining = "0";  // a 429 says none are left
        }
        answer.message = answer.status >= 300 ? messageOf(http->responseBody()) : std::string();
        // GitLab's answers have no 422 for a refused position and no read-only token of a fork:
        // a 403 that names no wait is a failure like any other.
        if (answer.status == 403 && !answer.retryAfter && !answer.rateLimitReset) {
            failure = describe(verb, url, answer, "");
            return ApiOutcome::Failed;
        }
        const AnswerJudgement judgement = policy.judge(answer);
        switch (judgement.verdict) {
            case AnswerVerdict::Done:
                return ApiOutcome::Done;
            case AnswerVerdict::Wait:
                if (attempt + 1 < kMostTries) {
                    sleep(judgement.wait);
                    continue;
                }
                break;
            case AnswerVerdict::Unprocessable:
            case AnswerVerdict::ReadOnlyToken:
            case AnswerVerdict::Failed:
                break;
        }
        failure = describe(verb, url, answer, judgement.why);
        return answer.status == 400 ? ApiOutcome::Unprocessable : ApiOutcome::Failed;
    }
}

ApiOutcome GitLabApi::listAll(const std::string& firstPage, std::vector<MergeRequestNote>& notes,
                              bool threads) {
    std::string next = "1";
    for (std::size_t page = 0; page < kMostPages && !next.empty(); ++page) {
        const std::string url = firstPage + "&page=" + next;
        const ApiOutcome outcome = send("GET", url, "");
        if (outcome != ApiOutcome::Done) {
            return outcome == ApiOutcome::Unprocessable ? ApiOutcome::Failed : outcome;
        }
        const json list = json::parse(http->responseBody(), nullptr, false);
        if (!list.is_array()) {
            failure = "GitLab API: GET " + requestTarget(url) + " answered no list";
            return ApiOutcome::Failed;
        }
        for (const json& item : list) {
            if (!item.is_object()) {
                continue;
            }
            if (!threads) {
                notes.push_back(noteOf(item));
                continue;
            }
            if (const auto inThread = item.find("notes");
                inThread != item.end() && inThread->is_array()) {
                for (const json& note : *inThread) {
                    if (note.is_object()) {
                        notes.push_back(noteOf(note));
                    }
                }
            }
        }
        // The next page's number, or empty on the last page; anything else is no page.
        next = http->responseHeader("X-Next-Page").value_or("");
        if (!std::all_of(next.begin(), next.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            next.size() > 9) {
            failure = "GitLab API: GET " + requestTarget(url) +
                      " named no next page: X-Next-Page '" + oneLine(next.substr(0, 20)) + "'";
            return ApiOutcome::Failed;
        }
    }
    return ApiOutcome::Done;
}

ApiOutcome GitLabApi::listDiscussionNotes(std::vector<MergeRequestNote>& notes) {
    return listAll(mergeRequestUrl() + "/discussions?per_page=100", notes, true);
}

ApiOutcome GitLabApi::listNotes(std::vector<MergeRequestNote>& notes) {
    return listAll(mergeRequestUrl() + "/notes?sort=asc&order_by=created_at&per_page=100", notes,
                   false);
}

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

ApiOutcome GitLabApi::updateNote(std::int64_t id, const std::string& body) {
    return send("PUT", mergeRequestUrl() + "/notes/" + std::to_string(id),
                dumped({{"body", body}}));
}
