#include "cache/cache_factory.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "cache/analysis_cache.h"
#include "cache/postgres_cache.h"

namespace {

// A store that has nothing and keeps nothing.
class EmptyStore final : public CacheStore {
  public:
    bool exists(const std::string& /*key*/) const override { return false; }
    json get(const std::string& /*key*/) const override { return json::object(); }
    void put(const std::string& /*key*/, const json& /*result*/) override {}
    std::optional<std::string> lookup(const std::string& /*key*/) const override {
        return std::nullopt;
    }
};

// Lets lookups through to a store and keeps every put() from it.
class LookupsOnly final : public CacheStore {
  public:
    explicit LookupsOnly(std::unique_ptr<CacheStore> store) : store(std::move(store)) {}
    bool exists(const std::string& key) const override { return store->exists(key); }
    json get(const std::string& key) const override { return store->get(key); }
    void put(const std::string& /*key*/, const json& /*result*/) override {}
    std::optional<std::string> lookup(const std::string& key) const override {
        return store->lookup(key);
    }

  private:
    std::unique_ptr<CacheStore> store;
};

bool isPostgresUri(std::string_view path) {
    return path.starts_with("postgresql://") || path.starts_with("postgres://");
}

}  // namespace

std::unique_ptr<CacheStore> openCacheStoreForLookups(const std::string& cachePath,
                                                     int connections) {
    if (isPostgresUri(cachePath)) {
        return std::make_unique<LookupsOnly>(openCacheStore(cachePath, connections));
    }
    std::error_code error;
    if (!std::filesystem::exists(cachePath, error)) {
        return std::make_unique<EmptyStore>();
    }
    return std::make_unique<LookupsOnly>(std::make_unique<AnalysisCache>(
        cachePath, std::chrono::seconds(5), AnalysisCache::Access::ReadOnly));
}

std::unique_ptr<CacheStore> openCacheStore(const std::string& cachePath, int connections) {
    if (isPostgresUri(cachePath)) {
        return std::make_unique<PostgresCache>(cachePath, connections);
    }
    return std::make_unique<AnalysisCache>(cachePath);
}
