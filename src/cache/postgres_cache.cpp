#include "cache/postgres_cache.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include <poll.h>

#include "base/secret_mask.h"

namespace {

constexpr const char* findTableSql = "SELECT to_regclass('analysis_cache') IS NULL";
constexpr const char* createTableSql =
    "CREATE TABLE IF NOT EXISTS analysis_cache (key TEXT PRIMARY KEY, result TEXT)";
// SQLSTATEs of a CREATE TABLE that lost the race against another process creating it.
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kDuplicateTable = "42P07";
// SQLSTATE of a prepared statement the server does not know (behind a pooler, say).
constexpr std::string_view kUnknownStatement = "26000";

constexpr const char* kWithoutCache = "; going on without the cache";

void ignoreNotice(void*, const char*) {}

// The percent-decoded form of a URI component, or nothing when it is not well formed.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return decoded;
}

// Every form in which a password of `uri` or of the environment might show up in a message:
// as written in the URI (libpq quotes a malformed URI back), decoded, and as libpq parsed it.
std::vector<std::string> secretsOf(const std::string& uri) {
    std::vector<std::string> raw;
    const std::size_t schemeEnd = uri.find("://");
    if (schemeEnd != std::string::npos) {
        const std::size_t authorityStart = schemeEnd + 3;
        const std::size_t authorityEnd = uri.find_first_of("/?", authorityStart);
        const std::string_view authority = std::string_view(uri).substr(
            authorityStart,
            authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            const std::size_t colon = userInfo.find(':');
            if (colon != std::string_view::npos) {
                raw.emplace_back(userInfo.substr(colon + 1));
            }
        }
    }
    const std::size_t query = uri.find('?');
    if (query != std::string::npos) {
        std::string_view rest = std::string_view(uri).substr(query + 1);
        while (!rest.empty()) {
            const std::size_t amp = rest.find('&');
            const std::string_view parameter = rest.substr(0, amp);
            if (parameter.starts_with("password=")) {
                raw.emplace_back(parameter.substr(9));
            }
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        }
    }
    std::vector<std::string> secrets;
    for (const std::string& text : raw) {
        secrets.push_back(text);
        if (std::optional<std::string> decoded = percentDecoded(text)) {
            secrets.push_back(std::move(*decoded));
        }
    }
    if (const char* environment = std::getenv("PGPASSWORD")) {
        secrets.emplace_back(environment);
    }
    if (PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr)) {
        for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr) {
                secrets.emplace_back(option->val);
            }
        }
        PQconninfoFree(options);
    }
    std::erase_if(secrets, [](const std::string& secret) { return secret.empty(); });
    // Longest first, so that a password containing another is masked whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return secrets;
}

// The value libpq will use for `keyword` on `connection`, or "".
std::string optionOf(PGconn* connection, const char* keyword) {
    std::string value;
    if (PQconninfoOption* options = PQconninfo(connection)) {
        for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (std::strcmp(option->keyword, keyword) == 0 && option->val != nullptr) {
                value = option->val;
            }
        }
        PQconninfoFree(options);
    }
    return value;
}

std::string textOrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// libpq's reason of a failed attempt; never empty, since an empty one means success.
std::string failureOf(PGconn* connection) {
    const std::string reason = textOrEmpty(PQerrorMessage(connection));
    return reason.find_first_not_of(" \t\r\n") != std::string::npos ? reason : "unknown error";
}

}  // namespace

const PostgresCache::Statement PostgresCache::existsStatement = {
    "reviewer_exists", "SELECT 1 FROM analysis_cache WHERE key = $1", 1};
const PostgresCache::Statement PostgresCache::getStatement = {
    "reviewer_get", "SELECT result FROM analysis_cache WHERE key = $1", 1};
const PostgresCache::Statement PostgresCache::putStatement = {
    "reviewer_put",
    "INSERT INTO analysis_cache (key, result) VALUES ($1, $2) "
    "ON CONFLICT (key) DO UPDATE SET result = EXCLUDED.result",
    2};

PostgresCache::PostgresCache(const std::string& uri, int connections)
    : uri(uri),
      secrets(secretsOf(uri)),
      capacity(static_cast<std::size_t>(std::max(connections, 1))) {
    Attempt first = connect();
    if (first.connection != nullptr && PQdb(first.connection.get()) != nullptr) {
        PGconn* connection = first.connection.get();
        databaseName = textOrEmpty(PQdb(connection));
        hostName = textOrEmpty(PQhost(connection));
        const std::string port = textOrEmpty(PQport(connection));
        if (!port.empty()) {
            hostName += ":" + port;
        }
    }
    if (!first.failure.empty()) {
        std::cerr << "Cannot connect to cache database " << target() << ": "
                  << printable(first.failure) << kWithoutCache << "\n";
        off = true;
        return;
    }
    createTableIfMissing(first.connection.get());
    idle.push_back(leaseOf(std::move(first.connection)));
    open = 1;
}

PostgresCache::~PostgresCache() = default;

PostgresCache::Attempt PostgresCache::connect() const {
    // Defaults first: settings in the URI override them.
    const char* keywords[] = {"connect_timeout", "client_encoding", "fallback_application_name",
                              "dbname", nullptr};
    const char* values[] = {"10", "UTF8", "reviewer", uri.c_str(), nullptr};
    Attempt attempt;
    attempt.connection.reset(PQconnectStartParams(keywords, values, 1));
    PGconn* connection = attempt.connection.get();
    if (connection == nullptr) {
        attempt.failure = "out of memory";
        return attempt;
    }
    // Set before the first message arrives: the server may warn during the start-up already.
    PQsetNoticeProcessor(connection, ignoreNotice, nullptr);
    if (PQstatus(connection) == CONNECTION_BAD) {
        attempt.failure = failureOf(connection);
        return attempt;
    }

    // Polled here, not with PQconnectdb, because that would let start-up notices through.
    const int timeoutSeconds = std::atoi(optionOf(connection, "connect_timeout").c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        if (state == PGRES_POLLING_OK) {
            return attempt;
        }
        if (state == PGRES_POLLING_FAILED) {
            attempt.failure = failureOf(connection);
            return attempt;
        }
        int waitMilliseconds = -1;
        if (timeoutSeconds > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                attempt.failure = "timeout expired";
                return attempt;
            }
            waitMilliseconds = static_cast<int>(left.count());
        }
        pollfd watched{PQsocket(connection),
                       static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int ready = poll(&watched, 1, waitMilliseconds);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            attempt.failure = std::strerror(errno);
            return attempt;
        }
        if (ready == 0) {
            attempt.failure = "timeout expired";
            return attempt;
        }
        state = PQconnectPoll(connection);
    }
}

void PostgresCache::createTableIfMissing(PGconn* connection) const {
    // Looked up first, so that a role without the right to create tables can use a table made
    // for it, and so that concurrent starts rarely race on the CREATE.
    Result missing = executeText(connection, findTableSql, {});
    if (PQresultStatus(missing.get()) == PGRES_TUPLES_OK && PQntuples(missing.get()) == 1 &&
        std::string_view(PQgetvalue(missing.get(), 0, 0)) == "f") {
        return;
    }
    Result created = missing && PQresultStatus(missing.get()) == PGRES_TUPLES_OK
                         ? executeText(connection, createTableSql, {})
                         : std::move(missing);
    if (PQresultStatus(created.get()) == PGRES_COMMAND_OK) {
        return;
    }
    const std::string_view state = textOrEmpty(PQresultErrorField(created.get(), PG_DIAG_SQLSTATE));
    if (state == kUniqueViolation || state == kDuplicateTable) {
        return;  // another process created it at the same moment
    }
    std::cerr << "Cannot create the cache table in " << target() << ": "
              << printable(errorOf(created.get(), connection)) << "\n";
}

PostgresCache::Lease PostgresCache::leaseOf(Connection connection) {
    // Prepared once, so that each operation is one round trip without parsing and planning.
    bool prepared = true;
    for (const Statement* statement : {&existsStatement, &getStatement, &putStatement}) {
        const Result result(PQprepare(connection.get(), statement->name, statement->sql,
                                      statement->parameters, nullptr));
        prepared = prepared && PQresultStatus(result.get()) == PGRES_COMMAND_OK;
    }
    return Lease{std::move(connection), 0, prepared};
}

PostgresCache::Result PostgresCache::executeText(PGconn* connection, const char* sql,
                                                 const std::vector<const char*>& parameters) {
    return Result(PQexecParams(connection, sql, static_cast<int>(parameters.size()), nullptr,
                               parameters.data(), nullptr, nullptr, 0));
}

PostgresCache::Result PostgresCache::executeOn(Lease& lease, const Statement& statement,
                                               const std::vector<const char*>& parameters) {
    PGconn* connection = lease.connection.get();
    if (lease.prepared) {
        Result result(PQexecPrepared(connection, statement.name,
                                     static_cast<int>(parameters.size()), parameters.data(),
                                     nullptr, nullptr, 0));
        if (textOrEmpty(PQresultErrorField(result.get(), PG_DIAG_SQLSTATE)) != kUnknownStatement ||
            PQstatus(connection) != CONNECTION_OK) {
            return result;
        }
        lease.prepared = false;  // the server forgot them: send statements whole from now on
    }
    return executeText(connection, statement.sql, parameters);
}

PostgresCache::Result PostgresCache::execute(const Statement& statement,
                                             const std::vector<const char*>& parameters) const {
    std::optional<Lease> lease = acquire();
    // Bounded: a lease is replaced at most by a current one and by the one reconnection.
    for (int attempt = 0; lease && attempt < 4; ++attempt) {
        Result result = executeOn(*lease, statement, parameters);
        if (PQstatus(lease->connection.get()) == CONNECTION_OK) {
            release(std::move(*lease));
            return result;
        }
        lease = recover(std::move(*lease));
    }
    if (lease) {
        release(std::move(*lease));
    }
    return nullptr;
}

std::optional<PostgresCache::Lease> PostgresCache::acquire() const {
    std::unique_lock lock(mutex);
    for (;;) {
        if (off) {
            return std::nullopt;
        }
        if (!idle.empty()) {
            Lease lease = std::move(idle.back());
            idle.pop_back();
            return lease;
        }
        if (open < capacity) {
            ++open;
            lock.unlock();
            Attempt attempt = connect();
            std::optional<Lease> fresh;
            if (attempt.failure.empty()) {
                fresh = leaseOf(std::move(attempt.connection));
            }
            lock.lock();
            if (fresh) {
                fresh->era = era;
                return fresh;
            }
            --open;
            if (open == 0 && !off) {
                std::cerr << "Cannot connect to cache database " << target() << ": "
                          << printable(attempt.failure) << kWithoutCache << "\n";
                off = true;
                returned.notify_all();
                return std::nullopt;
            }
            // The server takes no more (too many clients, say): the pool stays this small.
            capacity = std::max<std::size_t>(open, 1);
            continue;
        }
        returned.wait(lock);
    }
}

void PostgresCache::release(Lease lease) const {
    const std::lock_guard lock(mutex);
    if (off || lease.era != era) {
        --open;
    } else {
        idle.push_back(std::move(lease));
    }
    returned.notify_one();
}

std::optional<PostgresCache::Lease> PostgresCache::recover(Lease broken) const {
    const std::string reason = textOrEmpty(PQerrorMessage(broken.connection.get()));
    broken.connection.reset();
    std::unique_lock lock(mutex);
    --open;
    if (off) {
        returned.notify_all();
        return std::nullopt;
    }
    if (broken.era != era) {
        // Opened before a loss that has been dealt with already: take a current connection.
        lock.unlock();
        return acquire();
    }
    // A new loss. The idle connections are of the same era and most likely lost as well.
    ++era;
    open -= idle.size();
    idle.clear();
    const std::string lost =
        "Lost connection to cache database " + target() + ": " + printable(reason);
    if (reconnected) {
        std::cerr << lost << kWithoutCache << "\n";
        off = true;
        returned.notify_all();
        return std::nullopt;
    }
    // The one reconnection of the run, under the lock, so that no other thread tries another.
    reconnected = true;
    Attempt attempt = connect();
    if (!attempt.failure.empty()) {
        std::cerr << lost << "; cannot reconnect: " << printable(attempt.failure) << kWithoutCache
                  << "\n";
        off = true;
        returned.notify_all();
        return std::nullopt;
    }
    std::cerr << lost << "; reconnected\n";
    ++open;
    Lease lease = leaseOf(std::move(attempt.connection));
    lease.era = era;
    return lease;
}

bool PostgresCache::exists(const std::string& key) const {
    const Result result = execute(existsStatement, {key.c_str()});
    return PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) > 0;
}

json PostgresCache::get(const std::string& key) const {
    if (const std::optional<std::string> text = lookup(key)) {
        return json::parse(*text);
    }
    return json::object();
}

void PostgresCache::put(const std::string& key, const json& result) {
    {
        // As the SQLite store without a connection: nothing to do, nothing serialized.
        const std::lock_guard lock(mutex);
        if (off) {
            return;
        }
    }
    // Serialized first: invalid UTF-8 throws here, before anything reaches the database.
    const std::string text = result.dump();
    const Result stored = execute(putStatement, {key.c_str(), text.c_str()});
    if (stored != nullptr && PQresultStatus(stored.get()) != PGRES_COMMAND_OK) {
        std::cerr << "Failed to insert cache: " << printable(errorOf(stored.get(), nullptr))
                  << "\n";
    }
}

std::optional<std::string> PostgresCache::lookup(const std::string& key) const {
    const Result result = execute(getStatement, {key.c_str()});
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) == 0) {
        return std::nullopt;
    }
    if (PQgetisnull(result.get(), 0, 0) != 0) {
        return std::string("{}");  // a NULL result reads as the empty object, as SQLite's does
    }
    return std::string(PQgetvalue(result.get(), 0, 0),
                       static_cast<std::size_t>(PQgetlength(result.get(), 0, 0)));
}

std::string PostgresCache::errorOf(const PGresult* result, PGconn* connection) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr && *primary != '\0') {
        return primary;
    }
    const char* message = PQresultErrorMessage(result);
    if (message != nullptr && *message != '\0') {
        return message;
    }
    return connection != nullptr ? textOrEmpty(PQerrorMessage(connection)) : "unknown error";
}

std::string PostgresCache::target() const {
    if (databaseName.empty()) {
        return printable(uri);
    }
    return databaseName + " on " + hostName;
}

std::string PostgresCache::printable(const std::string& text) const {
    std::string masked = text;
    for (const std::string& secret : secrets) {
        masked = maskSecret(std::move(masked), secret);
    }
    // The first line that says something, with its runs of blanks made single spaces.
    std::string line;
    std::size_t start = 0;
    while (start < masked.size()) {
        const std::size_t end = std::min(masked.find('\n', start), masked.size());
        const std::string_view candidate = std::string_view(masked).substr(start, end - start);
        if (candidate.find_first_not_of(" \t\r") != std::string_view::npos) {
            for (const char c : candidate) {
                const bool blank = c == ' ' || c == '\t' || c == '\r';
                if (!blank) {
                    line += c;
                } else if (!line.empty() && line.back() != ' ') {
                    line += ' ';
                }
            }
            break;
        }
        start = end + 1;
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line.empty() ? "unknown error" : line;
}
