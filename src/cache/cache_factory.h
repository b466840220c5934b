#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cache/cache_store.h"

// The review cache named by DATA_CACHE_PATH: a PostgreSQL database for a "postgresql://" or
// "postgres://" URI, kept with up to `connections` connections (the run's worker count); any
// other text is the path of an SQLite file. Never throws for a store that cannot be used: the
// store then reports it and caches nothing.
std::unique_ptr<CacheStore> openCacheStore(const std::string& cachePath, int connections);

// The file an SQLite DATA_CACHE_PATH opens: the path itself, or the file a "file:" URI names
// (percent-decoded, without its query) when SQLite reads such URIs; nothing for a PostgreSQL
// URI, ":memory:", an empty path (a private temporary database) or a URI with mode=memory.
std::optional<std::string> sqliteCacheFile(const std::string& cachePath);

// The same store for looking up only, as a dry run does: an SQLite file is opened read-only and
// never created (a missing one is an empty store); nothing is stored in either backend.
std::unique_ptr<CacheStore> openCacheStoreForLookups(const std::string& cachePath, int connections);
