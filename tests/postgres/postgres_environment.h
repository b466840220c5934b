#pragma once

#include <string>

#include "support/postgres_cluster.h"

// The one PostgreSQL server of this test program, started before the first test and stopped
// after the last. Throws std::runtime_error, which fails the calling test, when the server could
// not be started.
const PostgresCluster& postgresCluster();

// A new, empty database owned by the test role, with a name no other test of the program uses;
// returns its name.
std::string freshDatabase();
