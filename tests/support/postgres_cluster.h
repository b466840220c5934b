#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.h"

struct pg_conn;

// A throwaway PostgreSQL server for tests, from the binaries of Debian's `postgresql` package:
// a cluster made by initdb in a temporary folder, listening on 127.0.0.1 at a free port and on a
// socket in that folder. initdb refuses to run as root, so as root the cluster belongs to the
// `postgres` account (or `nobody`) and the server runs as that account. A test role logs in over
// TCP with a password (scram-sha-256); the tests' own superuser connections use the socket. The
// server is stopped and the folder removed when the object goes; a server whose test program
// dies gets SIGQUIT from the kernel.
class PostgresCluster {
  public:
    using Row = std::vector<std::optional<std::string>>;  // nothing: NULL

    inline static const std::string kRole = "reviewer_test";
    inline static const std::string kPassword = "pg-Pass-7c4e91";

    // Creates and starts the cluster and the test role; throws std::runtime_error, with the
    // server's log, when it cannot.
    PostgresCluster();
    ~PostgresCluster();

    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    int port() const { return port_; }

    // Creates an empty database owned by the test role and returns its URI,
    // "postgresql://reviewer_test:<password>@127.0.0.1:<port>/<name>".
    std::string createDatabase(const std::string& name) const;
    // The URI of `database` with the test role's name and the given password part
    // (":secret", or "" for none).
    std::string uri(const std::string& database, const std::string& passwordPart) const;

    // Runs one statement in `database` as the superuser, with text parameters $1, $2, ...
    // Throws std::runtime_error when it fails.
    std::vector<Row> sql(const std::string& database, const std::string& statement,
                         const std::vector<std::string>& parameters = {}) const;
    // A superuser session of its own in `database`, open until the object goes (to hold a lock
    // across statements, say).
    class Session {
      public:
        Session(const PostgresCluster& cluster, const std::string& database);
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;
        // As PostgresCluster::sql, in this session.
        std::vector<Row> sql(const std::string& statement,
                             const std::vector<std::string>& parameters = {}) const;

      private:
        std::string database;
        pg_conn* connection = nullptr;
    };

    // The server processes of the test role's sessions in `database`.
    std::vector<pid_t> sessionPids(const std::string& database) const;
    // Ends every session of the test role in `database`; returns how many.
    int terminateSessions(const std::string& database) const;
    // How many sessions of the test role are open in `database` now.
    int sessionCount(const std::string& database) const;

  private:
    void start();
    void stop() noexcept;
    std::string log() const;

    TempDir dir;
    std::string binaries;  // the folder of initdb and postgres
    std::optional<uid_t> serverUid;
    std::optional<gid_t> serverGid;
    std::string serverUser;  // for runuser, when root
    pid_t server = -1;
    int port_ = 0;
};

// Processes stopped with SIGSTOP for as long as the object lives, resumed with SIGCONT when it
// goes, however the test ends. Throws std::system_error when one cannot be stopped.
class StoppedProcesses {
  public:
    explicit StoppedProcesses(std::vector<pid_t> pids);
    ~StoppedProcesses();
    StoppedProcesses(const StoppedProcesses&) = delete;
    StoppedProcesses& operator=(const StoppedProcesses&) = delete;

  private:
    std::vector<pid_t> pids;
};
