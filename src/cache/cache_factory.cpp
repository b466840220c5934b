#include "cache/cache_factory.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include <sqlite3.h>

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

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "%HH" decoded as SQLite decodes a URI's path and query; a "%" without two hex digits stays.
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Whether SQLite reads "file:" names as URIs without being asked at each open: the cache opens
// its file with sqlite3_open, which does so only when the library was built to.
bool sqliteReadsUris() {
    return sqlite3_compileoption_used("USE_URI") != 0;
}

}  // namespace

std::optional<std::string> sqliteCacheFile(const std::string& cachePath) {
    std::string_view path(cachePath);
    if (isPostgresUri(path) || path.empty() || path == ":memory:") {
        return std::nullopt;
    }
    if (!path.starts_with("file:") || !sqliteReadsUris()) {
        return cachePath;
    }
    // file:[//authority]path[?query][#fragment], as https://www.sqlite.org/uri.html describes.
    path.remove_prefix(5);
    if (path.starts_with("//")) {
        path.remove_prefix(std::min(path.find('/', 2), path.size()));
    }
    const std::size_t end = path.find_first_of("?#");
    const std::string file = percentDecoded(path.substr(0, end));
    if (end != std::string_view::npos && path[end] == '?') {
        std::string_view query = path.substr(end + 1);
        query = query.substr(0, query.find('#'));
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            if (percentDecoded(query.substr(0, amp)) == "mode=memory") {
                return std::nullopt;
            }
            query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        }
    }
    if (file.empty() || file == ":memory:") {
        return std::nullopt;
    }
    return file;
}

std::unique_ptr<CacheStore> openCacheStoreForLookups(const std::string& cachePath,
                                                     int connections) {
    if (isPostgresUri(cachePath)) {
        return std::make_unique<LookupsOnly>(openCacheStore(cachePath, connections));
    }
    // A "file:" URI as the file it names; an in-memory database is empty anyway.
    const std::optional<std::string> file = sqliteCacheFile(cachePath);
    std::error_code error;
    if (!file || !std::filesystem::exists(*file, error)) {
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
