#include "analysis/code_analyzer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai/ai_client.h"
#include "analysis/md5.h"
#include "analysis/review_prompts.h"
#include "analysis/walk_filter.h"
#include "cache/cache_store.h"

namespace fs = std::filesystem;

namespace {

// Build and version-control folders. The rules look only at the part of the path below the
// folder being reviewed, so a project that itself lives under such a name is still reviewed.
bool isSkippedPath(std::string_view belowFolder) {
    return belowFolder.find("cmake-build") != std::string_view::npos ||
           belowFolder.find(".git") != std::string_view::npos ||
           belowFolder.find("build/") != std::string_view::npos;
}

// Whether the file a symbolic link resolves to lies inside the (canonical) reviewed folder, so
// that a link such as "x.h -> ~/.ssh/id_rsa" never carries an outside file to the model.
bool resolvesInside(const fs::path& link, const fs::path& canonicalFolder) {
    std::error_code error;
    const fs::path target = fs::canonical(link, error);
    if (error) {
        return false;
    }
    const fs::path relative = target.lexically_relative(canonicalFolder);
    return !relative.empty() && *relative.begin() != "..";
}

// Owns a descriptor from open(2) and closes it.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

  private:
    int fd;
};

json errorObject(std::string message) {
    return {{"error", std::move(message)}};
}

// The library's strict parse, refusing nesting deeper than CodeAnalyzer::kMaxReviewDepth.
json parseReview(const std::string& candidate) {
    return json::parse(candidate, [](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= CodeAnalyzer::kMaxReviewDepth) {
            throw std::runtime_error("Reply nests deeper than " +
                                     std::to_string(CodeAnalyzer::kMaxReviewDepth) + " levels");
        }
        return true;
    });
}

}  // namespace

CodeAnalyzer::CodeAnalyzer(AiClient& aiClient, CacheStore& analysisCache, const std::string& model,
                           AnalyzerOptions options)
    : aiClient(aiClient),
      analysisCache(analysisCache),
      model(model),
      options(std::move(options)),
      excludes(ExcludePatterns::parse(this->options.excludePatterns)) {}

json CodeAnalyzer::analyzeFolder(const std::string& folder) {
    json report = json::array();
    const fs::path root(folder);
    const fs::file_status status = fs::status(root);
    if (!fs::exists(status) || !fs::is_directory(status)) {
        throw std::runtime_error("Invalid folder path: " + folder);
    }
    std::cout << "Scanning folder: " << folder << "...\n";
    const auto start = std::chrono::steady_clock::now();

    fs::path canonicalRoot;  // resolved at the first symbolic link met
    WalkFilter filter(root, options.useGitIgnore, excludes);
    for (auto walk = fs::recursive_directory_iterator(root); walk != fs::end(walk); ++walk) {
        const fs::directory_entry& entry = *walk;
        const std::string pathString = entry.path().string();
        const std::string_view belowFolder =
            std::string_view(pathString).starts_with(folder)
                ? std::string_view(pathString).substr(folder.size())
                : std::string_view(pathString);
        if (isSkippedPath(belowFolder) || filter.passOver(walk, belowFolder)) {
            continue;
        }
        // A link whose target cannot be resolved (a cycle of links, say) is passed over like a
        // broken one rather than ending the walk.
        std::error_code linkError;
        if (entry.is_symlink() ? !entry.is_regular_file(linkError) : !entry.is_regular_file()) {
            continue;
        }
        if (!isSupportedExtension(entry.path().extension().string())) {
            continue;
        }
        if (entry.is_symlink()) {
            if (canonicalRoot.empty()) {
                canonicalRoot = fs::canonical(root);
            }
            if (!resolvesInside(entry.path(), canonicalRoot)) {
                std::cerr << "Skipping symbolic link to a file outside the folder: " << pathString
                          << "\n";
                continue;
            }
        }

        std::cout << "Analyzing: " << pathString << "\n";
        json result = analyzeFile(pathString);
        const Language language = detectLanguage(pathString);
        report.push_back(
            {{"file", pathString}, {"language", language}, {"result", std::move(result)}});
    }

    if (const std::string skipped = filter.summaryLine(); !skipped.empty()) {
        std::cerr << skipped << "\n";
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::cout << "Analyzing took: " << elapsed.count() << " ms\n";
    return report;
}

json CodeAnalyzer::analyzeFile(const std::string& path) {
    // One byte over the limit is enough to refuse a file, so a huge file is never held whole.
    const std::string content = readFile(path, options.maxFileBytes + 1);
    if (content.empty()) {
        return errorObject("Could not read file or file is empty: " + path);
    }
    if (content.size() > options.maxFileBytes) {
        return errorObject("File too large for analysis: " + path);
    }

    const std::string systemPrompt = getSystemPrompt(detectLanguage(path));
    const std::string contentDigest = md5Hex(content);
    const std::string key = contentDigest + "_" + md5Hex(systemPrompt) + "_efs";

    if (analysisCache.exists(key)) {
        try {
            json cached = analysisCache.get(key);
            cached["md5"] = contentDigest;
            std::cout << "  [CACHED] " << path << " (Skipping API call)\n";
            return cached;
        } catch (const json::exception& error) {
            // A damaged row costs one fresh review, not the run: the new review replaces it.
            std::cerr << "Ignoring damaged cache entry for " << path << ": " << error.what()
                      << "\n";
        }
    }

    const json messages = prompts::reviewMessages(systemPrompt, content);
    try {
        json reply = aiClient.chatCompletion(model, messages, true);
        const std::string text = reply["choices"][0]["message"]["content"].get<std::string>();
        json review = parseReview(extractJson(text));
        review["md5"] = contentDigest;
        analysisCache.put(key, review);
        return review;
    } catch (const std::exception& error) {
        return errorObject(std::string("API Error: ") + error.what());
    }
}

bool CodeAnalyzer::isSupportedExtension(const std::string& extension) const {
    return isSupportedSourceExtension(extension);
}

Language CodeAnalyzer::detectLanguage(const std::string& path) const {
    return languageOfPath(path);
}

std::string CodeAnalyzer::getSystemPrompt(Language language) const {
    return prompts::systemPromptFor(language);
}

std::string CodeAnalyzer::readFile(const std::string& path, std::size_t maxBytes) const {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return {};
    }
    // The buffer is sized from the file's length, one byte more so that the end shows in the
    // first short read, and never beyond `maxBytes`; it grows if the file grows meanwhile.
    struct stat info {};
    std::size_t capacity = 4096;
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
        capacity = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::string content;
    std::size_t filled = 0;
    while (filled < maxBytes) {
        if (filled == content.size()) {
            content.resize(std::min(maxBytes, std::max(capacity, 2 * content.size())));
        }
        const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;  // the end, or a read error: what was read so far stands
        }
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    return content;
}

std::string CodeAnalyzer::extractJson(const std::string& text) const {
    if (text.empty()) {
        return text;
    }
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first == std::string::npos || last == std::string::npos) {
        return text;
    }
    // When the last "}" stands before the first "{", the unsigned length wraps and substr cuts
    // at the end of the text; such a candidate never parses.
    return text.substr(first, last - first + 1);
}
