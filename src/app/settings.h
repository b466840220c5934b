#pragma once

#include <string>

inline constexpr const char* kDefaultApiUrl = "https://api.deepseek.com/v1/";
inline constexpr const char* kDefaultModel = "deepseek-chat";
inline constexpr const char* kDefaultCachePath = "analysis_cache.db";

// The seven settings of a run, resolved once at start-up and never changed.
struct Settings {
    std::string dataPath;   // DATA_PATH: folder to review
    std::string uploadUrl;  // DATA_UPLOAD_URL: empty means "write the report file"
    std::string authToken;  // DATA_AUTH_TOKEN: bearer token of the upload, if any
    std::string cachePath;  // DATA_CACHE_PATH: SQLite file of the result cache
    std::string apiKey;     // OPENAI_API_KEY
    std::string apiUrl;     // OPENAI_API_URL: base URL ending in "/"
    std::string model;      // OPENAI_MODEL

    // Looks the settings up in the environment and the joined command line, in a fixed order.
    static Settings resolve(const std::string& commandLine);
};
