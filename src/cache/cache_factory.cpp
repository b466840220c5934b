/*
 * Picks the cache backend from the text's prefix alone; the caller owns the returned store.
 */
#include "cache/cache_factory.h"

#include <string_view>

#include "cache/analysis_cache.h"
#include "cache/postgres_cache.h"

std::unique_ptr<CacheStore> openCacheStore(const std::string& cachePath, int connections) {
    const std::string_view path(cachePath);
    if (path.starts_with("postgresql://") || path.starts_with("postgres://")) {
        return std::make_unique<PostgresCache>(cachePath, connections);
    }
    return std::make_unique<AnalysisCache>(cachePath);
}
