// A model's reply text on its way to the report: extractJson cuts the candidate out of it, the
// candidate is parsed, tagged with "md5", stored in and fetched back from a real (in-memory)
// cache, and serialised as the report does. Checks:
//   - the candidate is exactly what the first-"{"-to-last-"}" rule gives;
//   - only the JSON library's own exceptions come out of parsing and tagging;
//   - a stored review reads back as the same report text as the fresh one, so that a cached
//     re-run writes the same report as the run that asked the model.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai/ai_client.h"
#include "cache/analysis_cache.h"
#include "review/code_analyzer.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s for a reply of %zu bytes\n", what, text.size());
    std::abort();
}

std::string expectedCandidate(const std::string& text) {
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (text.empty() || first == std::string::npos || last == std::string::npos) {
        return text;
    }
    if (last >= first) {
        return text.substr(first, last - first + 1);
    }
    // "}" before "{": empty when adjacent, otherwise the rest of the text from the "{".
    return last + 1 == first ? std::string() : text.substr(first);
}

// The report's two serialisations of one value: the file (indented) and the upload (compact).
std::string reportText(const json& value) {
    return value.dump(4, ' ', false, json::error_handler_t::replace) + "\n" +
           value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Never contacted: the analyzer is only asked to cut candidates.
    static AiClient aiClient("", "http://127.0.0.1:9/");
    static AnalysisCache cache(":memory:");
    static CodeAnalyzer analyzer(aiClient, cache, "model");
    static const std::string digest = "0cc175b9c0f1b6a831c399e269772661";
    static const std::string key = digest + "_" + digest + "_efs";

    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string candidate = analyzer.extractJson(text);
    if (candidate != expectedCandidate(text)) {
        fail("unexpected candidate", text);
    }

    json review;
    try {
        review = json::parse(candidate);
        review["md5"] = digest;
    } catch (const json::exception&) {
        return 0;  // the file gets an "API Error: " object; nothing is stored
    }

    // What the store writes and what a later run reads back. Serialising a parsed value never
    // fails: the parser admits valid UTF-8 only.
    cache.put(key, review);
    if (!cache.exists(key)) {
        fail("stored review not found", text);
    }
    json cached = cache.get(key);
    cached["md5"] = digest;
    if (reportText(cached) != reportText(review)) {
        fail("cached review reads back differently", text);
    }
    return 0;
}
