#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/exclude_patterns.h"
#include "analysis/language.h"

using json = nlohmann::json;

class AiClient;
class CacheStore;

// What the analyzer sends: the size limit and the walk's skip rules.
struct AnalyzerOptions {
    std::size_t maxFileBytes = 50000;  // REVIEW_MAX_BYTES: largest content sent to the model
    bool useGitIgnore = true;          // REVIEW_GITIGNORE: skip what git ignores in a work tree
    std::string excludePatterns;       // REVIEW_EXCLUDE: comma-separated .gitignore patterns
};

// Turns a folder into a report: walks it, picks the supported sources, and gives each one a
// result, from the cache when its content and prompt are unchanged, otherwise from the model.
class CodeAnalyzer {
  public:
    // Deepest nesting of objects and arrays accepted in a model's review. The JSON library
    // writes values out recursively, so a much deeper reply would overflow the stack when the
    // review is stored or the report is written; such a reply is an "API Error: " instead.
    static constexpr int kMaxReviewDepth = 1000;

    // Borrows both components; they must outlive the analyzer.
    CodeAnalyzer(AiClient& aiClient, CacheStore& analysisCache, const std::string& model,
                 AnalyzerOptions options = {});

    // The report: one {"file", "language", "result"} entry per analysed file, in walk order.
    // What git ignores (when useGitIgnore) and what excludePatterns match is passed over, and
    // said in one line on standard error at the end of the walk when there was any. Throws
    // std::runtime_error("Invalid folder path: " + folder) when `folder` is not a directory, and
    // std::filesystem::filesystem_error when the walk fails.
    json analyzeFolder(const std::string& folder);

    // One file's result: a review (the model's object plus "md5"), a cached review, or an
    // {"error": message} object. Per-file problems never throw. At most maxFileBytes + 1 bytes
    // of the file are read.
    json analyzeFile(const std::string& path);

    bool isSupportedExtension(const std::string& extension) const;
    Language detectLanguage(const std::string& path) const;
    std::string getSystemPrompt(Language language) const;

    // The file's content, or "" when it cannot be opened. Reads at most `maxBytes` bytes.
    std::string readFile(const std::string& path, std::size_t maxBytes = std::string::npos) const;
    // The text from the first "{" to the last "}", or the whole text when either is missing.
    std::string extractJson(const std::string& text) const;

  private:
    AiClient& aiClient;
    CacheStore& analysisCache;
    std::string model;
    AnalyzerOptions options;
    ExcludePatterns excludes;
};
