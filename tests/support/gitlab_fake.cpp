/*
 * Serves the discussions and notes of one merge request over loopback HTTP, from state kept in
 * memory. A connection thread of the server calls answer(), which tries the scripted failures
 * first, then the token, then route(); route() uses positionProblem() to check a diff position,
 * newNote() to build a note and page() to cut a list into pages. Notes exist only inside threads,
 * overview notes too, and the notes lists are flattened from there. answer() holds the mutex while
 * those private methods run, so they take no lock themselves, whereas public methods such as
 * push() and notes() do and must not be called from them.
 */
#include "support/gitlab_fake.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace gitlab {

namespace {

constexpr std::size_t kMostPerPage = 100;
constexpr std::size_t kMostNoteCharacters = 1000000;

// `text` is a json value rather than a string because a message can also be an object of field
// errors, as for a note that is too long.
loopback::Reply message(int status, const json& text) {
    return loopback::Reply::json(status, json{{"message", text}}.dump());
}

// Pads to 40 hex digits, which with the closing zero fill the 41 characters. Number 1 gives 32
// zeros and then 9e3779b1. The factor is odd, so different numbers keep different ids even if the
// product wraps.
std::string hexId(long number) {
    char text[41];
    std::snprintf(text, sizeof text, "%040lx", number * 0x9e3779b1L);
    return text;
}

// Splits at "&" without decoding percent escapes; a repeated key keeps its last value, and a key
// without "=" gets an empty one. "?page=2&sort" gives page -> "2" and sort -> "".
std::map<std::string, std::string> queryOf(const std::string& target) {
    std::map<std::string, std::string> query;
    const std::size_t mark = target.find('?');
    if (mark == std::string::npos) {
        return query;
    }
    std::size_t from = mark + 1;
    while (from <= target.size()) {
        // Without a further "&", find gives npos, which min turns into the end of the target;
        // `from` then becomes size + 1 and the loop ends.
        const std::size_t end = std::min(target.find('&', from), target.size());
        const std::string pair = target.substr(from, end - from);
        const std::size_t equals = pair.find('=');
        if (!pair.empty()) {
            query[pair.substr(0, equals)] =
                equals == std::string::npos ? "" : pair.substr(equals + 1);
        }
        from = end + 1;
    }
    return query;
}

// A count given as a query value; nothing when it is not a positive whole number.
std::optional<std::size_t> countOf(const std::map<std::string, std::string>& query,
                                   const char* key) {
    const auto found = query.find(key);
    // More than six digits count as no number. That keeps stoul within range and the products in
    // page() small: at most 999999 * 100.
    if (found == query.end() || found->second.empty() ||
        found->second.find_first_not_of("0123456789") != std::string::npos ||
        found->second.size() > 6) {
        return std::nullopt;
    }
    const std::size_t value = std::stoul(found->second);
    return value == 0 ? std::nullopt : std::optional<std::size_t>(value);
}

// A line of a position: GitLab takes a number or a numeric string, and null as none.
std::optional<long> lineOf(const json& position, const char* key) {
    const auto found = position.find(key);
    if (found == position.end() || found->is_null()) {
        return std::nullopt;
    }
    if (found->is_number_integer()) {
        return found->get<long>();
    }
    if (found->is_string() && !found->get<std::string>().empty() &&
        found->get<std::string>().find_first_not_of("0123456789") == std::string::npos) {
        return std::stol(found->get<std::string>());
    }
    // Present but not a line number, such as "abc", "" or 1.5. This must differ from nothing, or
    // positionProblem() would take a malformed old_line for an absent one and accept it on an
    // added line.
    return -1;
}

// Counts UTF-8 characters, not bytes, by skipping continuation bytes (binary 10xxxxxx). "é" is C3
// A9: C3 counts, A9 does not, so the result is 1.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

// The server starts serving as soon as it is built. It is the last member, so the mutex, the
// threads and the counters already exist when the handler first uses `this`.
GitLabFake::GitLabFake(MergeRequest request)
    : mergeRequest(std::move(request)),
      server([this](const loopback::Request& received) { return answer(received); }) {}

std::string GitLabFake::apiUrl() const {
    return server.url("/api/v4");
}

// All four values change under one lock, so a request is checked against the old push or the new
// one, not a mixture. Stored threads keep the position they were made with, while a new position
// that names the former commits is refused once they differ.
void GitLabFake::push(std::string baseSha, std::string startSha, std::string headSha,
                      std::map<std::string, GitRepo::DiffFile> diff) {
    const std::lock_guard lock(mutex);
    mergeRequest.baseSha = std::move(baseSha);
    mergeRequest.startSha = std::move(startSha);
    mergeRequest.headSha = std::move(headSha);
    mergeRequest.diff = std::move(diff);
}

// `perPage` must be above zero, since page() divides by it; page() also caps it at 100.
void GitLabFake::setDefaultPerPage(std::size_t perPage) {
    const std::lock_guard lock(mutex);
    defaultPerPage = perPage;
}

// The caller holds the mutex, because this takes the next note id, and puts the returned note into
// a thread itself. A position makes it a resolvable DiffNote; without one the type is null and
// there is no "resolved" field.
json GitLabFake::newNote(std::string body, std::optional<json> position,
                         const std::string& author) {
    json note = {
        {"id", nextNoteId++},
        {"type", position ? json("DiffNote") : json(nullptr)},
        {"body", std::move(body)},
        {"author", {{"id", 1}, {"username", author}}},
        {"created_at", "2027-01-03T10:00:00.000Z"},
        {"system", false},
        {"noteable_type", "MergeRequest"},
        {"noteable_iid", mergeRequest.iid},
        {"resolvable", position.has_value()},
    };
    if (position) {
        note["position"] = *position;
        note["resolved"] = false;
    }
    return note;
}

void GitLabFake::addNote(std::string body, std::string author) {
    const std::lock_guard lock(mutex);
    threads.push_back({{"id", hexId(nextThread++)},
                       {"individual_note", true},
                       {"notes", json::array({newNote(std::move(body), std::nullopt, author)})}});
}

// Since the position is stored as given, a test can leave a thread that a POST would refuse, for
// example one on the commits of an earlier push.
void GitLabFake::addDiffThread(std::string body, json position, std::string author) {
    const std::lock_guard lock(mutex);
    threads.push_back(
        {{"id", hexId(nextThread++)},
         {"individual_note", false},
         {"notes", json::array({newNote(std::move(body), std::move(position), author)})}});
}

// Entries are tried in the order they were added, and a used-up one stays in the list with `times`
// at 0. After A and then B for the same endpoint, the first matching request gets A, the second B
// and the third its normal answer.
void GitLabFake::failNext(std::string method, std::string pathEnd, loopback::Reply reply,
                          int times) {
    const std::lock_guard lock(mutex);
    failures.push_back({std::move(method), std::move(pathEnd), std::move(reply), times});
}

loopback::Reply GitLabFake::rateLimited(int retryAfterSeconds) {
    return loopback::Reply::text(429, "Retry later\n")
        .withHeader("Retry-After", std::to_string(retryAfterSeconds))
        .withHeader("RateLimit-Limit", "600")
        .withHeader("RateLimit-Observed", "601")
        .withHeader("RateLimit-Remaining", "0")
        .withHeader("RateLimit-Reset", "1830000000");
}

loopback::Reply GitLabFake::unauthorized() {
    return message(401, "401 Unauthorized");
}

json GitLabFake::discussions() const {
    const std::lock_guard lock(mutex);
    return threads;
}

json GitLabFake::notes() const {
    const std::lock_guard lock(mutex);
    json all = json::array();
    for (const json& thread : threads) {
        for (const json& note : thread.at("notes")) {
            all.push_back(note);
        }
    }
    // Ids are handed out in rising order, so the id stands for the age; created_at is the same for
    // every note and could not order them.
    std::sort(all.begin(), all.end(),
              [](const json& a, const json& b) { return a.at("id") < b.at("id"); });
    return all;
}

// A POST or PUT is listed even when it was refused or got a scripted failure. No lock is needed
// for the project and merge request numbers, which stay as constructed: push() replaces only the
// commits and the diff.
std::vector<std::string> GitLabFake::writes() const {
    std::vector<std::string> found;
    for (const loopback::Request& request : server.requests()) {
        if (request.method == "POST" || request.method == "PUT") {
            const std::string path = request.target.substr(0, request.target.find('?'));
            const std::string prefix = "/api/v4/projects/" + mergeRequest.projectId +
                                       "/merge_requests/" + std::to_string(mergeRequest.iid);
            found.push_back(request.method + " " +
                            (path.starts_with(prefix) ? "..." + path.substr(prefix.size()) : path));
        }
    }
    return found;
}

std::size_t GitLabFake::mostAtOnce() const {
    const std::lock_guard lock(mutex);
    return mostInFlight;
}

loopback::Reply GitLabFake::answer(const loopback::Request& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    {
        // Counted under a lock of its own, before the one that covers the work. Requests waiting
        // for that second lock are thus in flight too, and mostInFlight can exceed 1 although they
        // are answered one after another. A delay set in the reply is not part of the count.
        const std::lock_guard lock(mutex);
        ++inFlight;
        mostInFlight = std::max(mostInFlight, inFlight);
    }
    loopback::Reply reply;
    {
        const std::lock_guard lock(mutex);
        const auto failure = std::find_if(failures.begin(), failures.end(), [&](const Failure& f) {
            return f.times > 0 && f.method == request.method && path.ends_with(f.pathEnd);
        });
        // A scripted failure comes before the token check and route(), so it also meets requests
        // with a wrong token and stores nothing.
        if (failure != failures.end()) {
            --failure->times;
            reply = failure->reply;
        } else if (request.header("PRIVATE-TOKEN") != mergeRequest.token) {
            reply = unauthorized();
        } else {
            reply = route(request.method, path, queryOf(request.target), request.body);
        }
        --inFlight;
    }
    return reply;
}

// Runs with the mutex held. It gathers the notes itself instead of calling notes(), which would
// lock the same non-recursive mutex again.
loopback::Reply GitLabFake::route(const std::string& method, const std::string& path,
                                  const std::map<std::string, std::string>& query,
                                  const std::string& body) {
    const std::string project = "/api/v4/projects/" + mergeRequest.projectId;
    if (!path.starts_with(project + "/")) {
        return message(404, "404 Project Not Found");
    }
    // The slash in the comparison below keeps merge request 17 from matching a path for 170; the
    // project check above does the same for its number.
    const std::string mr = project + "/merge_requests/" + std::to_string(mergeRequest.iid);
    if (path != mr && !path.starts_with(mr + "/")) {
        return message(404, "404 Merge Request Not Found");
    }
    const std::string rest = path.substr(mr.size());
    json parsed;
    if (method == "POST" || method == "PUT") {
        // With exceptions off, malformed JSON gives a discarded value that is not an object, so it
        // ends in the 400 below. This runs before the endpoint is looked at: a bad body sent to an
        // unknown endpoint gets 400, not 404.
        parsed = json::parse(body, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("body") || !parsed.at("body").is_string()) {
            return loopback::Reply::json(400, json{{"error", "body is missing"}}.dump());
        }
        const std::string text = parsed.at("body");
        if (characters(text) > kMostNoteCharacters) {
            return message(400, {{"note", {"is too long (maximum is 1000000 characters)"}}});
        }
    }

    if (rest == "/discussions" && method == "GET") {
        return page(threads, path, query);
    }
    if (rest == "/discussions" && method == "POST") {
        std::optional<json> position;
        if (parsed.contains("position")) {
            position = parsed.at("position");
            // Checked before any id is taken, so a refused thread leaves no gap in the numbering.
            // An explicit null position is refused as well; only a missing key makes a thread
            // without one.
            if (const std::optional<std::string> problem = positionProblem(*position)) {
                return message(400, "400 Bad request - Note {:line_code=>[\"" + *problem +
                                        "\"], :position=>[\"is incomplete\"]}");
            }
        }
        json thread = {
            {"id", hexId(nextThread++)},
            {"individual_note", false},
            {"notes", json::array({newNote(parsed.at("body"), position, "reviewer-bot")})}};
        threads.push_back(thread);
        return loopback::Reply::json(201, thread.dump());
    }
    if (rest == "/notes" && method == "GET") {
        json all = json::array();
        for (const json& thread : threads) {
            for (const json& note : thread.at("notes")) {
                all.push_back(note);
            }
        }
        // Any other value of `sort`, or none, gives the newest first.
        const bool ascending = query.contains("sort") && query.at("sort") == "asc";
        std::sort(all.begin(), all.end(), [ascending](const json& a, const json& b) {
            return ascending ? a.at("id") < b.at("id") : a.at("id") > b.at("id");
        });
        return page(all, path, query);
    }
    if (rest == "/notes" && method == "POST") {
        json note = newNote(parsed.at("body"), std::nullopt, "reviewer-bot");
        threads.push_back({{"id", hexId(nextThread++)},
                           {"individual_note", true},
                           {"notes", json::array({note})}});
        return loopback::Reply::json(201, note.dump());
    }
    if (rest.starts_with("/notes/") && method == "PUT") {
        // The id is compared as text, so "abc" or "09001" simply matches no note and ends in the
        // 404.
        const std::string id = rest.substr(std::string("/notes/").size());
        for (json& thread : threads) {
            for (json& note : thread.at("notes")) {
                if (std::to_string(note.at("id").get<long>()) == id) {
                    // `note` refers to the stored note, so later lists show the new body; the id
                    // and the position stay.
                    note["body"] = parsed.at("body");
                    note["updated_at"] = "2027-01-03T11:00:00.000Z";
                    return loopback::Reply::json(200, note.dump());
                }
            }
        }
        return message(404, "404 Not found");
    }
    return message(404, "404 Not Found");
}

// The page size comes from the query, else from the default, and is at most 100. A page past the
// last one is a 200 with an empty array.
loopback::Reply GitLabFake::page(const json& all, const std::string& path,
                                 const std::map<std::string, std::string>& query) const {
    const std::size_t perPage =
        std::min(countOf(query, "per_page").value_or(defaultPerPage), kMostPerPage);
    const std::size_t number = countOf(query, "page").value_or(1);
    const std::size_t total = all.size();
    // Rounds up: 45 notes at 20 a page give (45 + 19) / 20 = 3 pages, and page 3 holds indexes 40
    // to 44. An empty list still has one page, so "last" points to page 1 and not 0.
    const std::size_t pages = std::max<std::size_t>(1, (total + perPage - 1) / perPage);
    json items = json::array();
    for (std::size_t i = (number - 1) * perPage; i < total && i < number * perPage; ++i) {
        items.push_back(all[i]);
    }
    const auto link = [&](std::size_t to, const char* rel) {
        return "<" + server.url(path) + "?page=" + std::to_string(to) +
               "&per_page=" + std::to_string(perPage) + ">; rel=\"" + rel + "\"";
    };
    std::string links;
    if (number > 1) {
        links += link(number - 1, "prev") + ", ";
    }
    if (number < pages) {
        links += link(number + 1, "next") + ", ";
    }
    // "first" and "last" are present on every page, so the comma after "prev" or "next" is always
    // followed by another link.
    links += link(1, "first") + ", " + link(pages, "last");
    return loopback::Reply::json(200, items.dump())
        .withHeader("Link", links)
        .withHeader("X-Page", std::to_string(number))
        .withHeader("X-Per-Page", std::to_string(perPage))
        .withHeader("X-Prev-Page", number > 1 ? std::to_string(number - 1) : "")
        .withHeader("X-Next-Page", number < pages ? std::to_string(number + 1) : "")
        .withHeader("X-Total", std::to_string(total))
        .withHeader("X-Total-Pages", std::to_string(pages));
}

// Returns the text for the 400, or nothing when the position fits the current diff. The object
// test comes first because value() throws on any other kind of json.
std::optional<std::string> GitLabFake::positionProblem(const json& position) const {
    if (!position.is_object() || position.value("position_type", "") != "text") {
        return "can't be blank";
    }
    if (position.value("base_sha", "") != mergeRequest.baseSha ||
        position.value("start_sha", "") != mergeRequest.startSha ||
        position.value("head_sha", "") != mergeRequest.headSha) {
        return "must be a valid line code";
    }
    const auto file = mergeRequest.diff.find(position.value("new_path", ""));
    if (file == mergeRequest.diff.end() || position.value("old_path", "") != file->second.oldPath) {
        return "must be a valid line code";
    }
    // With lines {10: nothing, 11: 9}, new_line 10 fits alone and fails with old_line 9, while 11
    // needs old_line 9. A position with only old_line, as for a removed line, is refused because
    // the diff is kept by new line.
    const std::optional<long> newLine = lineOf(position, "new_line");
    const std::optional<long> oldLine = lineOf(position, "old_line");
    if (!newLine || !file->second.lines.contains(*newLine)) {
        return "must be a valid line code";
    }
    // An added line has no old line; an unchanged one needs its own.
    if (file->second.lines.at(*newLine) != oldLine) {
        return "can't be blank";
    }
    return std::nullopt;
}

}  // namespace gitlab
