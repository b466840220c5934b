/*
 * Answers a small part of GitHub's REST API on a loopback server, from state that a test sets up
 * and reads back. Each request enters through answer, which checks token and headers, applies the
 * chosen trouble, and then routes by method and path to a list page, a new review, or the creation
 * or update of an issue comment. The setters, the comment getters and answer share one mutex; page
 * and createReview take no lock themselves and rely on answer holding it.
 */
#include "support/fake_github.h"

#include <algorithm>

namespace fake {

namespace {

constexpr const char* kDocs = "https://docs.github.com/rest";

// The status goes out twice, as the HTTP status and as text in the body: 404 also becomes "404".
loopback::Reply error(int status, const std::string& message) {
    return loopback::Reply::json(
        status,
        json{{"message", message}, {"documentation_url", kDocs}, {"status", std::to_string(status)}}
            .dump());
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string pathOf(const std::string& target) {
    return target.substr(0, target.find('?'));
}

std::string queryOf(const std::string& target) {
    const std::size_t mark = target.find('?');
    return mark == std::string::npos ? "" : target.substr(mark + 1);
}

// The value of `name` in a query "a=1&b=2"; empty when absent.
std::string parameter(const std::string& query, const std::string& name) {
    std::size_t at = 0;
    while (at <= query.size()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        if (pair.starts_with(name + "=")) {
            return pair.substr(name.size() + 1);
        }
        at = end + 1;
    }
    return {};
}

}  // namespace

// The handler keeps `this`, so the object must stay where it was built. The server is the last
// member and thus starts after the state it serves is ready.
GitHub::GitHub(long number)
    : number(number),
      server([this](const loopback::Request& request) { return answer(request); }) {}

void GitHub::setDiffLines(std::map<std::string, std::set<long>> lines) {
    std::lock_guard lock(mutex);
    diffLines = std::move(lines);
}

void GitHub::setHead(std::string sha) {
    std::lock_guard lock(mutex);
    head = std::move(sha);
}

void GitHub::setTrouble(Trouble next) {
    std::lock_guard lock(mutex);
    trouble = next;
    // Arms the one-time refusal again, so a test can set SecondaryRateLimitOnce more than once.
    rateLimited = false;
}

void GitHub::addIssueComment(std::string body) {
    std::lock_guard lock(mutex);
    // Both lists draw from the same counter, so an id never occurs in both.
    issue.push_back({nextId++, "", 0, std::move(body)});
}

void GitHub::addReviewComment(std::string path, long line, std::string body) {
    std::lock_guard lock(mutex);
    review.push_back({nextId++, std::move(path), line, std::move(body)});
}

std::string GitHub::apiUrl() const {
    return server.url("/api/v3");
}

// Matches only the end of the path: "/comments" counts the lists of the pull request and of the
// issue together, so a longer ending is needed to tell them apart.
std::size_t GitHub::count(const std::string& method, const std::string& pathEnd) const {
    std::size_t found = 0;
    for (const loopback::Request& request : server.requests()) {
        found += request.method == method && pathOf(request.target).ends_with(pathEnd) ? 1 : 0;
    }
    return found;
}

// Returns a copy made under the lock, which the test can inspect while further requests change the
// list.
std::vector<GitHub::Comment> GitHub::reviewComments() const {
    std::lock_guard lock(mutex);
    return review;
}

std::vector<GitHub::Comment> GitHub::issueComments() const {
    std::lock_guard lock(mutex);
    return issue;
}

// The page size is fixed at kPageSize, whatever per_page the request names. With 5 comments there
// are (5 + 1) / 2 = 3 pages: page 2 holds indexes 2 and 3 and links to page 3 as next and last,
// while page 3 holds index 4 and has no link. An empty list still counts as one page.
loopback::Reply GitHub::page(const std::vector<Comment>& all, const std::string& path,
                             const std::string& query, bool withPath) {
    const std::string pageText = parameter(query, "page");
    const std::size_t pageNumber = pageText.empty() ? 1 : std::stoul(pageText);
    const std::size_t pages = std::max<std::size_t>(1, (all.size() + kPageSize - 1) / kPageSize);
    json list = json::array();
    for (std::size_t i = (pageNumber - 1) * kPageSize;
         i < std::min(all.size(), pageNumber * kPageSize); ++i) {
        json item = {{"id", all[i].id}, {"body", all[i].body}, {"user", {{"login", "bot"}}}};
        if (withPath) {
            item["path"] = all[i].path;
            item["line"] = all[i].line;
            item["side"] = "RIGHT";
        }
        list.push_back(std::move(item));
    }
    loopback::Reply reply = loopback::Reply::json(200, list.dump());
    if (pageNumber < pages) {
        const std::string base =
            server.url(path) + "?per_page=" + std::to_string(kPageSize) + "&page=";
        reply = reply.withHeader("link", "<" + base + std::to_string(pageNumber + 1) +
                                             ">; rel=\"next\", <" + base + std::to_string(pages) +
                                             ">; rel=\"last\"");
    }
    return reply;
}

loopback::Reply GitHub::createReview(const json& body) {
    // The commit must equal the current head, so a review made for an earlier head is refused
    // after setHead.
    if (!body.is_object() || body.value("event", "") != "COMMENT" ||
        body.value("commit_id", "") != head || !body.contains("comments") ||
        !body["comments"].is_array()) {
        return error(422, "Unprocessable Entity");
    }
    // Comments gather here first, so that one bad line refuses the whole review and leaves
    // `review` as it was. Ids already taken for a refused review are not given back.
    std::vector<Comment> added;
    for (const json& comment : body["comments"]) {
        const std::string path = comment.value("path", "");
        // A missing or non-integer line becomes 0, which is then looked up in the file's diff
        // lines like any other number.
        const long line = comment.contains("line") && comment["line"].is_number_integer()
                              ? comment["line"].get<long>()
                              : 0;
        const auto lines = diffLines.find(path);
        if (comment.value("side", "") != "RIGHT" || lines == diffLines.end() ||
            !lines->second.contains(line) || !comment.contains("body")) {
            return loopback::Reply::json(
                422, json{{"message", "Unprocessable Entity"},
                          {"errors", {"Line could not be resolved"}},
                          {"documentation_url", std::string(kDocs) + "/pulls/reviews"},
                          {"status", "422"}}
                         .dump());
        }
        added.push_back({nextId++, path, line, comment["body"].get<std::string>()});
    }
    review.insert(review.end(), added.begin(), added.end());
    return loopback::Reply::json(200, json{{"id", nextReviewId++},
                                           {"body", body.value("body", "")},
                                           {"state", "COMMENTED"},
                                           {"commit_id", head}}
                                          .dump());
}

loopback::Reply GitHub::answer(const loopback::Request& request) {
    std::lock_guard lock(mutex);
    const std::string path = pathOf(request.target);
    const std::string query = queryOf(request.target);
    // The checks run in a fixed order: a bad token gives 401 even when the headers are wrong too,
    // and missing headers give 400 before a read-only token gives 403.
    if (request.header("Authorization") != std::string("Bearer ") + kToken ||
        trouble == Trouble::BadCredentials) {
        return error(401, "Bad credentials");
    }
    if (request.header("Accept") != "application/vnd.github+json" ||
        request.header("X-GitHub-Api-Version") != "2022-11-28") {
        return error(400, "Bad request: Accept or X-GitHub-Api-Version missing");
    }
    // Reads still succeed, so a client gets as far as its first write before it meets the refusal.
    if (trouble == Trouble::ReadOnlyToken && request.method != "GET") {
        return error(403, "Resource not accessible by integration");
    }
    const std::string repo = "/api/v3/repos/" + std::string(kOwnerRepo);
    const std::string pull = repo + "/pulls/" + std::to_string(number);
    const std::string issueOf = repo + "/issues/" + std::to_string(number);
    if (request.method == "GET" && path == pull + "/comments") {
        return page(review, path, query, true);
    }
    if (request.method == "GET" && path == issueOf + "/comments") {
        return page(issue, path, query, false);
    }
    // With exceptions turned off, malformed JSON gives a discarded value. It is not an object, so
    // the checks below answer 422 instead of throwing.
    const json body = json::parse(request.body, nullptr, false);
    if (request.method == "POST" && path == pull + "/reviews") {
        // Only the first review POST is refused, and nothing is stored for it. The flag lets a
        // repeat of the same request through to createReview.
        if (trouble == Trouble::SecondaryRateLimitOnce && !rateLimited) {
            rateLimited = true;
            return error(403,
                         "You have exceeded a secondary rate limit. Please wait a few minutes "
                         "before you try again.")
                .withHeader("retry-after", "1");
        }
        return createReview(body);
    }
    if (request.method == "POST" && path == issueOf + "/comments") {
        if (!body.is_object() || !body.contains("body") || !body["body"].is_string()) {
            return error(422, "Validation Failed");
        }
        issue.push_back({nextId++, "", 0, body["body"].get<std::string>()});
        return loopback::Reply::json(
            201, json{{"id", issue.back().id}, {"body", issue.back().body}}.dump());
    }
    const std::string commentPrefix = repo + "/issues/comments/";
    if (request.method == "PATCH" && path.starts_with(commentPrefix)) {
        const std::int64_t id = std::stoll(path.substr(commentPrefix.size()));
        // Searches issue comments only, so the id of a review comment ends in 404. The lookup
        // comes before the body check, so an unknown id gives 404 even with a bad body.
        const auto found = std::find_if(issue.begin(), issue.end(),
                                        [id](const Comment& comment) { return comment.id == id; });
        if (found == issue.end()) {
            return error(404, "Not Found");
        }
        if (!body.is_object() || !body.contains("body") || !body["body"].is_string()) {
            return error(422, "Validation Failed");
        }
        found->body = body["body"].get<std::string>();
        return loopback::Reply::json(200, json{{"id", id}, {"body", found->body}}.dump());
    }
    // Another repository, another pull request number or an unsupported method also ends here,
    // because the routes above compare the full path.
    return error(404, "Not Found");
}

}  // namespace fake
