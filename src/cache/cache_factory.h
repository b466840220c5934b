#pragma once

#include <memory>
#include <string>

#include "cache/cache_store.h"

// The review cache named by DATA_CACHE_PATH: a PostgreSQL database for a "postgresql://" or
// "postgres://" URI, kept with up to `connections` connections (the run's worker count); any
// other text is the path of an SQLite file. Never throws for a store that cannot be used: the
// store then reports it and caches nothing.
std::unique_ptr<CacheStore> openCacheStore(const std::string& cachePath, int connections);

// The same store for looking up only, as a dry run does: an SQLite file is opened read-only and
// never created (a missing one is an empty store); nothing is stored in either backend.
std::unique_ptr<CacheStore> openCacheStoreForLookups(const std::string& cachePath, int connections);
