#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// The review cache as the analysis sees it: a persistent map from a text key to a JSON result.
// Every backend reports its own problems on standard error and never throws for them; without a
// working store every lookup misses and nothing is stored. Every operation may be called from
// several threads at once.
class CacheStore {
  public:
    virtual ~CacheStore() = default;

    // True when a row with exactly this key is present.
    virtual bool exists(const std::string& key) const = 0;
    // The stored result, parsed; an empty object when there is nothing to return. Throws the
    // JSON library's parse_error when the stored text is not JSON.
    virtual json get(const std::string& key) const = 0;
    // Stores or replaces the row for `key`. Throws the JSON library's type_error for a result
    // holding invalid UTF-8, before touching the store.
    virtual void put(const std::string& key, const json& result) = 0;
    // The stored text of the row for `key` in one probe, or nothing when there is no row or the
    // store cannot answer. A row whose result is NULL reads as "{}", as `get` reads it.
    virtual std::optional<std::string> lookup(const std::string& key) const = 0;
};
