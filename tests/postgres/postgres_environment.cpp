/*
 * Registers one PostgreSQL server with GoogleTest during static initialization and hands it to the
 * tests that ask. A failed start is remembered rather than thrown, so tests that never call
 * postgresCluster() still run.
 */
#include "postgres/postgres_environment.h"

#include <atomic>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

class PostgresEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        try {
            cluster = std::make_unique<PostgresCluster>();
        } catch (const std::exception& error) {
            // The text is kept because postgresCluster() appends it to the exception it throws in
            // each test that asks for the server.
            failure = error.what();
        }
    }
    void TearDown() override { cluster.reset(); }

    std::unique_ptr<PostgresCluster> cluster;
    std::string failure;
};

PostgresEnvironment* const environment = [] {
    auto* created = new PostgresEnvironment;
    testing::AddGlobalTestEnvironment(created);  // GoogleTest owns it from here
    return created;
}();

}  // namespace

const PostgresCluster& postgresCluster() {
    if (!environment->cluster) {
        throw std::runtime_error("no PostgreSQL server for the tests: " + environment->failure);
    }
    return *environment->cluster;
}

std::string freshDatabase() {
    static std::atomic<int> counter{0};
    const std::string name = "reviews_" + std::to_string(++counter);
    postgresCluster().createDatabase(name);
    return name;
}
