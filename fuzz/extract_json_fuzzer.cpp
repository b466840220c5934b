// A model's reply text on its way to the report: extractJson cuts the candidate out of it, the
// candidate is parsed, tagged with "md5", stored in and fetched back from a real (in-memory)
// cache, and serialised as the report does. Checks:
//   - the candidate is exactly what the first-"{"-to-last-"}" rule gives;
//   - only the JSON library's own exceptions come out of parsing and tagging;
//   - a stored review reads back as the same report text as the fresh one, so that a cached
//     re-run writes the same report as the run that asked the model;
//   - reading the text for its review keeps the candidate's value whenever the candidate
//     parses, and otherwise finds only objects that hold "summary" or "issues", which read back
//     as themselves; an answer with none is quoted by a prefix of its own text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ai/ai_client.h"
#include "ai/review_reply.h"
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

bool holdsReview(const json& value) {
    return value.is_object() && (value.contains("summary") || value.contains("issues"));
}

void checkReading(const std::string& text, const std::string& candidate) {
    constexpr int kDepth = CodeAnalyzer::kMaxReviewDepth;
    const TextReading reading = readReviewText(text, kDepth);
    std::optional<json> parsed;
    try {
        parsed = json::parse(candidate);
    } catch (const json::exception&) {
    }
    using Outcome = TextReading::Outcome;
    switch (reading.outcome) {
        case Outcome::Parsed:
            if (!parsed || *parsed != reading.value) {
                fail("a parsed reading that is not the candidate's value", text);
            }
            return;
        case Outcome::Failed:
            if (reading.error.empty()) {
                fail("a failed reading without its error", text);
            }
            return;
        case Outcome::Extracted:
        case Outcome::NoObject:
            break;
    }
    if (parsed) {
        fail("the candidate parsed, yet it was not taken", text);
    }
    if (reading.outcome == Outcome::Extracted) {
        if (!holdsReview(reading.value)) {
            fail("an extracted value that holds no review", text);
        }
        const TextReading again = readReviewText(reading.value.dump(), kDepth);
        if (again.outcome != Outcome::Parsed || again.value != reading.value) {
            fail("an extracted review that does not read back as itself", text);
        }
        return;
    }
    // No review: the error quotes the start of the answer, and a chat reply holding the text
    // asks for a second turn with it.
    const std::string quoted = cutToCharacters(text, 120);
    const std::string_view kEllipsis = "\u2026";
    if (quoted != text && !(quoted.ends_with(kEllipsis) &&
                            text.starts_with(quoted.substr(0, quoted.size() - kEllipsis.size())))) {
        fail("the quoted answer is not the answer's beginning", text);
    }
    const json reply = {{"choices", json::array({{{"message", {{"content", text}}}}})}};
    const ReplyReading answer = readReviewReply(reply, kDepth);
    if (answer.outcome != ReplyReading::Outcome::NoReview || answer.answer != text ||
        answer.error != std::string(reply_errors::kNoObjectPrefix) + quoted) {
        fail("a reply without a review that does not say so", text);
    }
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
    checkReading(text, candidate);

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
