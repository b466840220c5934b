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

using Clock = std::chrono::steady_clock;

constexpr const char* findTableSql = "SELECT to_regclass('analysis_cache') IS NULL";
// Under a lock of the transaction, so that processes starting together on a new database create
// the table one after the other: CREATE TABLE IF NOT EXISTS alone still fails for all but one of
// them when they get there at the same moment. A simple query with two statements is one
// transaction.
constexpr const char* createTableSql =
    "SELECT pg_advisory_xact_lock(7526312084559225714); "
    "CREATE TABLE IF NOT EXISTS analysis_cache (key TEXT PRIMARY KEY, result TEXT)";
// The table's columns: name, type, whether an insert must give it a value, and whether it alone
// has a unique index (the upsert's conflict target).
constexpr const char* tableColumnsSql =
    "SELECT a.attname, format_type(a.atttypid, a.atttypmod), "
    "a.attnotnull AND NOT a.atthasdef AND a.attidentity = '' AND a.attgenerated = '', "
    "EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = a.attrelid AND i.indisunique AND "
    "i.indnkeyatts = 1 AND i.indkey[0] = a.attnum AND i.indpred IS NULL AND i.indexprs IS NULL) "
    "FROM pg_attribute a WHERE a.attrelid = to_regclass('analysis_cache') AND a.attnum > 0 AND "
    "NOT a.attisdropped ORDER BY a.attnum";
// SQLSTATEs of a CREATE TABLE that lost the race against another process creating it.
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kDuplicateTable = "42P07";
constexpr std::string_view kDuplicateObject = "42710";
// SQLSTATE of a prepared statement the server does not know (behind a pooler, say).
constexpr std::string_view kUnknownStatement = "26000";
// SQLSTATEs of the server's own time limits: a lock not granted in time, a statement cancelled.
constexpr std::string_view kLockNotAvailable = "55P03";
constexpr std::string_view kQueryCanceled = "57014";

// The server's limits for one statement and for the wait for a lock, on every connection (unless
// the URI's `options` set them).
constexpr const char* kServerTimeLimit = "10s";
// The client's limit for one answer, a little over the server's, so that the server's time-outs
// (which say why) come first; this one catches a server that cannot answer at all (its process
// stopped, say: then its timers stop too, and its kernel still answers keepalives).
constexpr std::chrono::seconds kAnswerLimit{12};
constexpr const char* kNoAnswer = "no answer within 12 seconds";

constexpr const char* kWithoutCache = "; going on without the cache";

void ignoreNotice(void*, const char*) {}

enum class Wait { ready, late, failed };

// Waits for `events` on the connection's socket until `deadline`.
Wait waitForSocket(PGconn* connection, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Wait::late;
        }
        pollfd watched{PQsocket(connection), events, 0};
        const int ready =
            poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return Wait::failed;
        }
        if (ready > 0) {
            return Wait::ready;
        }
    }
}

bool isServerTimeOut(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state != nullptr && (state == kLockNotAvailable || state == kQueryCanceled);
}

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
    if (first.failure.empty() && createTableIfMissing(first) && tableFits(first)) {
        prepare(first);
    }
    if (!first.failure.empty()) {
        std::cerr << (first.timedOut ? "Cache database " + target() + " timed out: "
                                     : "Cannot connect to cache database " + target() + ": ")
                  << printable(first.failure) << kWithoutCache << "\n";
        off = true;
        return;
    }
    if (first.unfit) {
        off = true;
        return;
    }
    idle.push_back(leaseOf(std::move(first)));
    open = 1;
}

PostgresCache::~PostgresCache() = default;

PostgresCache::Attempt PostgresCache::connect() const {
    // Defaults first: settings in the URI override them.
    // Keepalives find a peer that has gone away while the connection is idle (after about a
    // minute); the user time-out ends a connection whose sent data is not acknowledged.
    const char* keywords[] = {"connect_timeout",
                              "client_encoding",
                              "fallback_application_name",
                              "keepalives",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "dbname",
                              nullptr};
    const char* values[] = {"10", "UTF8", "reviewer", "1",         "30",
                            "10", "3",    "12000",    uri.c_str(), nullptr};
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
            configure(attempt);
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

void PostgresCache::configure(Attempt& attempt) const {
    PGconn* connection = attempt.connection.get();
    // From here on nothing waits in libpq itself: every wait is a poll with a deadline.
    if (PQsetnonblocking(connection, 1) != 0) {
        attempt.failure = failureOf(connection);
        return;
    }
    const std::string options = optionOf(connection, "options");
    std::string settings;
    for (const char* name : {"statement_timeout", "lock_timeout"}) {
        if (options.find(name) == std::string::npos) {
            settings += std::string("SET ") + name + " = '" + kServerTimeLimit + "'; ";
        }
    }
    if (settings.empty()) {
        return;
    }
    Call call = callOn(connection, Clock::now() + kAnswerLimit,
                       PQsendQuery(connection, settings.c_str()) == 1);
    // A server (or pooler) that refuses the settings is used without them.
    noteTrouble(attempt, call);
}

bool PostgresCache::noteTrouble(Attempt& attempt, const Call& call) {
    if (call.late) {
        attempt.failure = kNoAnswer;
        attempt.timedOut = true;
    } else if (call.broken || PQstatus(attempt.connection.get()) != CONNECTION_OK) {
        attempt.failure = failureOf(attempt.connection.get());
    } else if (isServerTimeOut(call.result.get())) {
        attempt.failure = errorOf(call.result.get(), attempt.connection.get());
        attempt.timedOut = true;
    }
    return !attempt.failure.empty();
}

bool PostgresCache::createTableIfMissing(Attempt& attempt) const {
    PGconn* connection = attempt.connection.get();
    // Looked up first, so that a role without the right to create tables can use a table made
    // for it, and so that concurrent starts rarely wait for each other.
    const auto tableMissing = [&]() -> std::optional<bool> {
        Call found = callOn(connection, Clock::now() + kAnswerLimit,
                            PQsendQueryParams(connection, findTableSql, 0, nullptr, nullptr,
                                              nullptr, nullptr, 0) == 1);
        if (noteTrouble(attempt, found) || PQresultStatus(found.result.get()) != PGRES_TUPLES_OK ||
            PQntuples(found.result.get()) != 1) {
            return std::nullopt;
        }
        return std::string_view(PQgetvalue(found.result.get(), 0, 0)) == "t";
    };
    const std::optional<bool> missing = tableMissing();
    if (!attempt.failure.empty()) {
        return false;
    }
    if (missing == false) {
        return true;
    }
    Call created = callOn(connection, Clock::now() + kAnswerLimit,
                          PQsendQuery(connection, createTableSql) == 1);
    if (noteTrouble(attempt, created)) {
        return false;
    }
    if (PQresultStatus(created.result.get()) == PGRES_COMMAND_OK) {
        return true;
    }
    const std::string state =
        textOrEmpty(PQresultErrorField(created.result.get(), PG_DIAG_SQLSTATE));
    if ((state == kUniqueViolation || state == kDuplicateTable || state == kDuplicateObject) &&
        tableMissing() == false) {
        return true;  // another process created it at the same moment
    }
    if (!attempt.failure.empty()) {
        return false;
    }
    std::cerr << "Cannot create the cache table in " << target() << ": "
              << printable(errorOf(created.result.get(), connection)) << "\n";
    return true;  // the statements then fail, as they would against a table dropped later
}

bool PostgresCache::tableFits(Attempt& attempt) const {
    PGconn* connection = attempt.connection.get();
    Call columns = callOn(connection, Clock::now() + kAnswerLimit,
                          PQsendQueryParams(connection, tableColumnsSql, 0, nullptr, nullptr,
                                            nullptr, nullptr, 0) == 1);
    if (noteTrouble(attempt, columns)) {
        return false;
    }
    const PGresult* rows = columns.result.get();
    if (PQresultStatus(rows) != PGRES_TUPLES_OK || PQntuples(rows) == 0) {
        return true;  // no table (its creation failed and said so) or no answer to this
    }
    // The first problem in this order: a column missing, of the wrong type, the key not unique,
    // another column that an insert of key and result leaves empty.
    std::optional<std::string> keyProblem = "no column \"key\"";
    std::optional<std::string> resultProblem = "no column \"result\"";
    std::optional<std::string> otherProblem;
    for (int row = 0; row < PQntuples(rows); ++row) {
        const std::string name = PQgetvalue(rows, row, 0);
        const std::string type = PQgetvalue(rows, row, 1);
        const bool needsValue = std::string_view(PQgetvalue(rows, row, 2)) == "t";
        const bool unique = std::string_view(PQgetvalue(rows, row, 3)) == "t";
        const bool isText = type == "text" || type == "character varying";
        const std::string wrongType = "column \"" + name + "\" is " + type + ", not text";
        if (name == "key") {
            keyProblem = !isText && !type.starts_with("character varying(") ? wrongType
                         : !unique ? "column \"key\" has no unique index of its own"
                                   : std::optional<std::string>();
        } else if (name == "result") {
            resultProblem = isText ? std::optional<std::string>() : wrongType;
        } else if (needsValue && !otherProblem) {
            otherProblem = "column \"" + name + "\" needs a value";
        }
    }
    const std::string problem = keyProblem      ? *keyProblem
                                : resultProblem ? *resultProblem
                                                : otherProblem.value_or("");
    if (problem.empty()) {
        return true;
    }
    std::cerr << "Cache table \"analysis_cache\" in " << target()
              << " does not fit: " << printable(problem) << kWithoutCache << "\n";
    attempt.unfit = true;
    return false;
}

void PostgresCache::prepare(Attempt& attempt) const {
    PGconn* connection = attempt.connection.get();
    // Prepared once, so that each operation is one round trip without parsing and planning.
    const auto deadline = Clock::now() + kAnswerLimit;
    attempt.prepared = true;
    for (const Statement* statement : {&existsStatement, &getStatement, &putStatement}) {
        Call call = callOn(connection, deadline,
                           PQsendPrepare(connection, statement->name, statement->sql,
                                         statement->parameters, nullptr) == 1);
        if (noteTrouble(attempt, call)) {
            attempt.prepared = false;
            return;
        }
        attempt.prepared =
            attempt.prepared && PQresultStatus(call.result.get()) == PGRES_COMMAND_OK;
    }
}

PostgresCache::Attempt PostgresCache::openConnection() const {
    Attempt attempt = connect();
    if (attempt.failure.empty()) {
        prepare(attempt);
    }
    return attempt;
}

PostgresCache::Lease PostgresCache::leaseOf(Attempt attempt) {
    return Lease{std::move(attempt.connection), 0, attempt.prepared};
}

PostgresCache::Call PostgresCache::callOn(PGconn* connection, Clock::time_point deadline,
                                          bool sent) {
    Call call;
    if (!sent) {
        return call;
    }
    // Nonblocking: a long statement goes out as the socket takes it, and an answer arriving
    // meanwhile is read so that the server is never stuck writing to us.
    for (;;) {
        const int flushed = PQflush(connection);
        if (flushed == 0) {
            break;
        }
        if (flushed < 0) {
            return call;
        }
        const Wait wait = waitForSocket(connection, POLLIN | POLLOUT, deadline);
        if (wait != Wait::ready) {
            (wait == Wait::late ? call.late : call.broken) = true;
            return call;
        }
        if (PQconsumeInput(connection) == 0) {
            call.broken = true;
            return call;
        }
    }
    for (;;) {
        while (PQisBusy(connection) != 0) {
            const Wait wait = waitForSocket(connection, POLLIN, deadline);
            if (wait != Wait::ready) {
                (wait == Wait::late ? call.late : call.broken) = true;
                call.result.reset();
                return call;
            }
            if (PQconsumeInput(connection) == 0) {
                call.broken = true;  // PQerrorMessage says why
                call.result.reset();
                return call;
            }
        }
        Result next(PQgetResult(connection));
        if (next == nullptr) {
            return call;
        }
        // The first failure of a statement list is its outcome; otherwise the last result.
        const bool failedBefore =
            call.result != nullptr && PQresultStatus(call.result.get()) == PGRES_FATAL_ERROR;
        if (!failedBefore) {
            call.result = std::move(next);
        }
    }
}

PostgresCache::Call PostgresCache::executeOn(Lease& lease, const Statement& statement,
                                             const std::vector<const char*>& parameters) {
    PGconn* connection = lease.connection.get();
    const auto deadline = Clock::now() + kAnswerLimit;
    const int count = static_cast<int>(parameters.size());
    if (lease.prepared) {
        Call call = callOn(connection, deadline,
                           PQsendQueryPrepared(connection, statement.name, count, parameters.data(),
                                               nullptr, nullptr, 0) == 1);
        if (call.late || call.broken ||
            textOrEmpty(PQresultErrorField(call.result.get(), PG_DIAG_SQLSTATE)) !=
                kUnknownStatement ||
            PQstatus(connection) != CONNECTION_OK) {
            return call;
        }
        lease.prepared = false;  // the server forgot them: send statements whole from now on
    }
    return callOn(connection, deadline,
                  PQsendQueryParams(connection, statement.sql, count, nullptr, parameters.data(),
                                    nullptr, nullptr, 0) == 1);
}

PostgresCache::Result PostgresCache::execute(const Statement& statement,
                                             const std::vector<const char*>& parameters) const {
    std::optional<Lease> lease = acquire();
    // Bounded: a lease is replaced at most by a current one and by the one reconnection.
    for (int attempt = 0; lease && attempt < 4; ++attempt) {
        Call call = executeOn(*lease, statement, parameters);
        if (!call.late && !call.broken && PQstatus(lease->connection.get()) == CONNECTION_OK) {
            if (isServerTimeOut(call.result.get())) {
                // The server is there but cannot serve the table in time (another session holds
                // a lock on it, say): another connection would wait just as long.
                giveUp(errorOf(call.result.get(), lease->connection.get()));
                release(std::move(*lease));
                return nullptr;
            }
            release(std::move(*lease));
            return std::move(call.result);
        }
        lease = recover(std::move(*lease), call.late);
    }
    if (lease) {
        release(std::move(*lease));
    }
    return nullptr;
}

void PostgresCache::giveUp(const std::string& reason) const {
    const std::lock_guard lock(mutex);
    if (off) {
        return;
    }
    std::cerr << "Cache database " << target() << " timed out: " << printable(reason)
              << kWithoutCache << "\n";
    off = true;
    open -= idle.size();
    idle.clear();
    returned.notify_all();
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
            Attempt attempt = openConnection();
            std::optional<Lease> fresh;
            if (attempt.failure.empty()) {
                fresh = leaseOf(std::move(attempt));
            }
            lock.lock();
            if (fresh) {
                fresh->era = era;
                return fresh;
            }
            --open;
            if (attempt.timedOut && !off) {
                lock.unlock();
                giveUp(attempt.failure);
                return std::nullopt;
            }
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

std::optional<PostgresCache::Lease> PostgresCache::recover(Lease broken, bool late) const {
    const std::string reason =
        late ? std::string(kNoAnswer) : textOrEmpty(PQerrorMessage(broken.connection.get()));
    // A connection that did not answer is kept until a new one shows that the server takes
    // connections, and is then told to stop its statement.
    Connection unanswered = late ? std::move(broken.connection) : nullptr;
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
    Attempt attempt = openConnection();
    if (!attempt.failure.empty()) {
        std::cerr << lost << "; cannot reconnect: " << printable(attempt.failure) << kWithoutCache
                  << "\n";
        off = true;
        returned.notify_all();
        return std::nullopt;
    }
    std::cerr << lost << "; reconnected\n";
    if (unanswered != nullptr) {
        cancel(unanswered.get());
    }
    ++open;
    Lease lease = leaseOf(std::move(attempt));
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

void PostgresCache::cancel(PGconn* connection) {
    // Best effort: a stopped server process gets it when it resumes and ends the statement.
    if (PGcancel* request = PQgetCancel(connection)) {
        char error[256];
        PQcancel(request, error, sizeof error);
        PQfreeCancel(request);
    }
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
