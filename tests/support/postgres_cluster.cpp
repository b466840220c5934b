/*
 * Runs a PostgreSQL server for tests and gives them databases, SQL access and ways to disturb
 * client sessions. The constructor finds the binaries, runs initdb, starts the server and creates
 * kRole, so a finished object is ready to use. Administration goes through the Unix socket in dir
 * as kSuperuser, without a password; the URIs go over TCP as kRole. start() and stop() share the
 * server's pid, which is -1 once the process has been collected. SQL runs in a Session, which
 * PostgresCluster::sql() opens anew for each call.
 */
#include "support/postgres_cluster.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/loopback_server.h"

namespace fs = std::filesystem;

namespace {

const std::string kSuperuser = "reviewer_admin";
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(20);

struct ResultCloser {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};

// libpq writes notices to stderr by default; installing this keeps them out of the test output.
void ignoreNotice(void*, const char*) {}

// The bin folder of the newest installed server version that has initdb and postgres.
std::string findBinaries() {
    std::vector<std::pair<int, fs::path>> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const fs::path bin = entry.path() / "bin";
        if (fs::exists(bin / "initdb", error) && fs::exists(bin / "postgres", error)) {
            // Compared as numbers, 16 ranks above 9; as text, "9" would win. A name that is not a
            // number counts as 0.
            found.emplace_back(std::atoi(entry.path().filename().c_str()), bin);
        }
    }
    if (found.empty()) {
        throw std::runtime_error(
            "no PostgreSQL server under /usr/lib/postgresql (install the Debian package "
            "postgresql)");
    }
    return std::max_element(found.begin(), found.end())->second.string();
}

// A port on 127.0.0.1 that nothing listens on at this moment.
int freePort() {
    // The port in the address stays 0, so bind() lets the system choose. The probe closes on
    // return, which frees the port for the server but also for others.
    const loopback::Fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!probe || bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot find a free port");
    }
    return ntohs(address.sin_port);
}

// The pointers refer into the strings, so texts must stay alive and unchanged while they are used.
// execv() needs the null pointer as the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

PostgresCluster::PostgresCluster() : binaries(findBinaries()) {
    // PostgreSQL refuses to run as root, so a root test process picks another account for initdb
    // and the server. Otherwise both run as the current user.
    if (geteuid() == 0) {
        const passwd* account = getpwnam("postgres");
        if (account == nullptr) {
            account = getpwnam("nobody");
        }
        if (account == nullptr) {
            throw std::runtime_error("no unprivileged account to run PostgreSQL as");
        }
        serverUid = account->pw_uid;
        serverGid = account->pw_gid;
        serverUser = account->pw_name;
        if (chown(dir.path().c_str(), *serverUid, *serverGid) != 0) {
            throw std::system_error(errno, std::generic_category(), "chown " + dir.str());
        }
    }

    const std::string initdb = binaries + "/initdb";
    ChildOptions options;
    // Local connections need no password, which lets the tests administer the server, while TCP
    // demands one, so a wrong password in a URI really fails. The fixed locale keeps the sort
    // order independent of the machine.
    options.args = {"-D",
                    (dir.path() / "data").string(),
                    "-U",
                    kSuperuser,
                    "--auth-local=trust",
                    "--auth-host=scram-sha-256",
                    "-E",
                    "UTF8",
                    "--locale=C",
                    "--no-sync"};
    options.env["LC_ALL"] = "C";
    options.workingDirectory = dir.str();
    std::string program = initdb;
    if (!serverUser.empty()) {
        program = "/usr/sbin/runuser";
        // The new words go in front, so runuser reads its own options up to "--" and the ones
        // already in the list still reach initdb.
        options.args.insert(options.args.begin(), {"-u", serverUser, "--", initdb});
    }
    const ChildResult made = runChild(program, options);
    if (made.exitStatus != 0) {
        throw std::runtime_error("initdb failed:\n" + made.out + made.err);
    }

    start();
    // CREATE ROLE takes no $1 parameters, so both texts are joined into the statement and must
    // need no quoting or escaping.
    sql("postgres", "CREATE ROLE " + kRole + " LOGIN PASSWORD '" + kPassword + "'");
}

PostgresCluster::~PostgresCluster() {
    stop();
}

// Each try ends with a ready server and a return, or with no server left running, so the next one
// starts afresh. Linux ties the parent-death signal set below to the thread that forked, so call
// this from a thread that lives as long as the server is needed.
void PostgresCluster::start() {
    const fs::path logPath = dir.path() / "server.log";
    // A port taken by someone else between the probe and the server's bind costs one more try.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        // The three "off" settings trade survival of a crash for speed. -k puts the Unix socket in
        // dir, where the ping and Session look for it.
        std::vector<std::string> args = {binaries + "/postgres",
                                         "-D",
                                         (dir.path() / "data").string(),
                                         "-k",
                                         dir.str(),
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(port_),
                                         "-c",
                                         "fsync=off",
                                         "-c",
                                         "synchronous_commit=off",
                                         "-c",
                                         "full_page_writes=off",
                                         "-c",
                                         "shared_buffers=16MB"};
        // Built before fork(), like the open files and the working directory text: the child must
        // not allocate, because another thread may have held the allocator's lock at that moment.
        std::vector<char*> argv = pointersTo(args);
        const loopback::Fd logFile(
            open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        const loopback::Fd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!logFile || !devNull) {
            throw std::system_error(errno, std::generic_category(), "open " + logPath.string());
        }
        const pid_t parent = getpid();
        const std::string workingDirectory = dir.str();

        server = fork();
        if (server < 0) {
            throw std::system_error(errno, std::generic_category(), "fork");
        }
        if (server == 0) {
            // Only async-signal-safe calls: the test process may have threads.
            dup2(devNull.get(), STDIN_FILENO);
            dup2(logFile.get(), STDOUT_FILENO);
            dup2(logFile.get(), STDERR_FILENO);
            if (chdir(workingDirectory.c_str()) != 0) {
                _exit(126);
            }
            // Order matters: once setuid() has given up root, the groups can no longer be changed.
            if (serverUid && (setgroups(0, nullptr) != 0 || setgid(*serverGid) != 0 ||
                              setuid(*serverUid) != 0)) {
                _exit(125);
            }
            // After the change of user, which would clear it: a dying test program takes the
            // server along (SIGQUIT: immediate shutdown).
            prctl(PR_SET_PDEATHSIG, SIGQUIT);
            // If the test program died before prctl(), no signal will come; the child then has
            // another parent and ends itself.
            if (getppid() != parent) {
                _exit(124);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }

        const std::string ping = "host=" + dir.str() + " port=" + std::to_string(port_) +
                                 " user=" + kSuperuser + " dbname=postgres";
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // The server may end by itself, say because its port was taken. waitpid() has then
            // collected it, so the pid is cleared and stop() has nothing to signal.
            if (waitpid(server, &status, WNOHANG) == server) {
                server = -1;
                break;
            }
            if (PQping(ping.c_str()) == PQPING_OK) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
    }
    throw std::runtime_error("PostgreSQL did not start:\n" + log());
}

void PostgresCluster::stop() noexcept {
    // Makes a second call do nothing, and keeps kill() from getting 0 or -1, which address a whole
    // group of processes or all that may be signalled.
    if (server <= 0) {
        return;
    }
    kill(server, SIGINT);  // fast shutdown: sessions are ended, nothing is waited for
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    int status = 0;
    // waitpid() returns 0 while the server still runs. Past the limit SIGKILL ends it, and the
    // blocking wait collects it so that no zombie remains.
    while (waitpid(server, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(server, SIGKILL);
            waitpid(server, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server = -1;
}

// Returns the error text instead of throwing, because start() calls it while building its own
// exception.
std::string PostgresCluster::log() const {
    try {
        return readWholeFile(dir.path() / "server.log");
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The name goes unquoted into the statement, where PostgreSQL turns capitals into lower case,
// while the URI keeps the spelling; pass a plain lower-case identifier.
std::string PostgresCluster::createDatabase(const std::string& name) const {
    sql("postgres", "CREATE DATABASE " + name + " OWNER " + kRole);
    return uri(name, ":" + kPassword);
}

// passwordPart brings its own colon, so an empty one gives a URI without a password.
std::string PostgresCluster::uri(const std::string& database,
                                 const std::string& passwordPart) const {
    return "postgresql://" + kRole + passwordPart + "@127.0.0.1:" + std::to_string(port_) + "/" +
           database;
}

std::vector<PostgresCluster::Row> PostgresCluster::sql(
    const std::string& database, const std::string& statement,
    const std::vector<std::string>& parameters) const {
    return Session(*this, database).sql(statement, parameters);
}

PostgresCluster::Session::Session(const PostgresCluster& cluster, const std::string& database)
    : database(database) {
    const std::string portText = std::to_string(cluster.port_);
    const char* keywords[] = {"host", "port", "user", "dbname", nullptr};
    const char* values[] = {cluster.dir.path().c_str(), portText.c_str(), kSuperuser.c_str(),
                            database.c_str(), nullptr};
    connection = PQconnectdbParams(keywords, values, 0);
    if (PQstatus(connection) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish(). The destructor
        // does not run for a constructor that throws, hence the close here.
        const std::string reason = PQerrorMessage(connection);
        PQfinish(connection);
        throw std::runtime_error("cannot connect to " + database + ": " + reason);
    }
    PQsetNoticeProcessor(connection, ignoreNotice, nullptr);
}

PostgresCluster::Session::~Session() {
    PQfinish(connection);
}

std::vector<PostgresCluster::Row> PostgresCluster::Session::sql(
    const std::string& statement, const std::vector<std::string>& parameters) const {
    std::vector<const char*> texts;
    for (const std::string& parameter : parameters) {
        texts.push_back(parameter.c_str());
    }
    // Parameters travel apart from the statement as text, with their types inferred by the server,
    // so they need no quoting. PQexecParams() accepts one statement per call.
    const std::unique_ptr<PGresult, ResultCloser> result(
        PQexecParams(connection, statement.c_str(), static_cast<int>(texts.size()), nullptr,
                     texts.data(), nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        throw std::runtime_error(statement + ": " + PQerrorMessage(connection));
    }
    std::vector<Row> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        Row values;
        for (int column = 0; column < PQnfields(result.get()); ++column) {
            // Asked first, because PQgetvalue() returns an empty string for NULL as well.
            if (PQgetisnull(result.get(), row, column) != 0) {
                values.emplace_back(std::nullopt);
            } else {
                values.emplace_back(
                    std::string(PQgetvalue(result.get(), row, column),
                                static_cast<std::size_t>(PQgetlength(result.get(), row, column))));
            }
        }
        rows.push_back(std::move(values));
    }
    return rows;
}

std::vector<pid_t> PostgresCluster::sessionPids(const std::string& database) const {
    std::vector<pid_t> pids;
    for (const Row& row :
         sql("postgres", "SELECT pid FROM pg_stat_activity WHERE datname = $1 AND usename = $2",
             {database, kRole})) {
        pids.push_back(static_cast<pid_t>(std::stoi(row.at(0).value_or("0"))));
    }
    return pids;
}

// Stops all or none: if the third of three pids fails, the first two are resumed before the throw.
// A stopped process keeps its connections open but does not answer.
StoppedProcesses::StoppedProcesses(std::vector<pid_t> toStop) {
    for (const pid_t pid : toStop) {
        if (kill(pid, SIGSTOP) != 0) {
            const int error = errno;
            for (const pid_t stopped : pids) {
                kill(stopped, SIGCONT);  // the destructor will not run
            }
            throw std::system_error(error, std::generic_category(),
                                    "SIGSTOP " + std::to_string(pid));
        }
        pids.push_back(pid);
    }
}

StoppedProcesses::~StoppedProcesses() {
    for (const pid_t pid : pids) {
        kill(pid, SIGCONT);
    }
}

// The server waits up to 10000 ms for each session to end before its row comes back. The result
// counts the rows, whether or not a session ended in time.
int PostgresCluster::terminateSessions(const std::string& database) const {
    const std::vector<Row> ended =
        sql("postgres",
            "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
            "WHERE datname = $1 AND usename = $2",
            {database, kRole});
    return static_cast<int>(ended.size());
}

// count(*) yields one row even when there are no sessions, so at(0) finds it. Filtering by kRole
// leaves out the superuser's own session that asks.
int PostgresCluster::sessionCount(const std::string& database) const {
    const std::vector<Row> rows =
        sql("postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND usename = $2",
            {database, kRole});
    return std::stoi(rows.at(0).at(0).value_or("0"));
}
