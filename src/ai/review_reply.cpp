#include "ai/review_reply.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// The second turn's request, after an answer that held no review.
constexpr std::string_view kCorrection =
    "Your answer held no JSON object with \"summary\" and \"issues\". Reply with that JSON object "
    "alone, exactly in the format asked for: no other text, no markdown code fence.";

// What parsing a candidate came to.
enum class Parse { Ok, NotJson, TooDeep };

struct TooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The library's strict parse, refusing nesting deeper than `maxDepth`. `error` gets the reason
// when it fails.
Parse parseCandidate(std::string_view candidate, int maxDepth, json& value, std::string& error) {
    try {
        value = json::parse(candidate, [maxDepth](int depth, json::parse_event_t event, json&) {
            const bool opens = event == json::parse_event_t::object_start ||
                               event == json::parse_event_t::array_start;
            if (opens && depth >= maxDepth) {
                throw TooDeep("Reply nests deeper than " + std::to_string(maxDepth) + " levels");
            }
            return true;
        });
        return Parse::Ok;
    } catch (const TooDeep& tooDeep) {
        error = tooDeep.what();
        return Parse::TooDeep;
    } catch (const json::exception& notJson) {
        error = notJson.what();
        return Parse::NotJson;
    }
}

bool holdsReview(const json& value) {
    return value.is_object() && (value.contains("summary") || value.contains("issues"));
}

// A candidate found by a later step: only an object that holds a review counts.
bool parsesIntoReview(std::string_view candidate, int maxDepth, json& value) {
    std::string ignored;
    json parsed;
    if (parseCandidate(candidate, maxDepth, parsed, ignored) != Parse::Ok || !holdsReview(parsed)) {
        return false;
    }
    value = std::move(parsed);
    return true;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool isJsonInfo(std::string_view info) {
    if (info.empty()) {
        return true;
    }
    if (info.size() != 4) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if ((info[i] | 0x20) != "json"[i]) {
            return false;
        }
    }
    return true;
}

// The content of the last fenced block (``` at the start of a line) marked json or unmarked.
// A block left open does not count: its answer was cut.
std::optional<std::string_view> lastFencedJson(std::string_view text) {
    std::optional<std::string_view> last;
    bool inBlock = false;
    bool wanted = false;
    std::size_t fence = 0;
    std::size_t contentBegin = 0;
    for (std::size_t lineBegin = 0; lineBegin <= text.size();) {
        std::size_t lineEnd = text.find('\n', lineBegin);
        if (lineEnd == std::string_view::npos) {
            lineEnd = text.size();
        }
        const std::string_view line = trimmed(text.substr(lineBegin, lineEnd - lineBegin));
        const std::size_t ticks = line.find_first_not_of('`');
        const std::size_t run = ticks == std::string_view::npos ? line.size() : ticks;
        if (!inBlock && run >= 3) {
            inBlock = true;
            fence = run;
            wanted = isJsonInfo(trimmed(line.substr(run)));
            contentBegin = std::min(lineEnd + 1, text.size());
        } else if (inBlock && run >= fence && run == line.size()) {
            inBlock = false;
            if (wanted) {
                last = text.substr(contentBegin, lineBegin - contentBegin);
            }
        }
        lineBegin = lineEnd + 1;
    }
    return last;
}

struct Span {
    std::size_t begin;
    std::size_t end;
};

// The balanced objects that no other balanced object encloses, in text order. Outside every
// object the text is prose, where quotes mean nothing; inside one, strings and their escapes
// are respected. A "{" that never closes was prose too: what closed inside it counts as top
// level. Nesting beyond `maxDepth` is only counted (such an object could not be parsed).
std::vector<Span> topLevelObjects(std::string_view text, int maxDepth) {
    std::vector<Span> spans;
    std::vector<std::size_t> opens;       // where each open object began
    std::vector<std::size_t> firstInner;  // spans.size() when it opened
    std::size_t uncounted = 0;            // open objects beyond maxDepth
    bool inString = false;
    bool escaped = false;
    const auto limit = static_cast<std::size_t>(maxDepth);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool inside = !opens.empty();
        if (inside && inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (inside && c == '"') {
            inString = true;
        } else if (c == '{') {
            if (opens.size() < limit) {
                opens.push_back(i);
                firstInner.push_back(spans.size());
            } else {
                ++uncounted;
            }
        } else if (inside && c == '}') {
            if (uncounted > 0) {
                --uncounted;
                continue;
            }
            const std::size_t begin = opens.back();
            spans.resize(firstInner.back());  // enclosed by this one
            opens.pop_back();
            firstInner.pop_back();
            spans.push_back({begin, i + 1});
        }
    }
    return spans;
}

// The next tag of a reasoning block at or after `from`.
struct Tag {
    std::size_t at = std::string_view::npos;
    std::string_view close;  // the tag that ends its block
    std::size_t length = 0;
};
Tag nextOpeningTag(std::string_view text, std::size_t from) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kBlocks = {{
        {"<think>", "</think>"},
        {"<reasoning>", "</reasoning>"},
    }};
    Tag next;
    for (const auto& [open, close] : kBlocks) {
        const std::size_t at = text.find(open, from);
        if (at < next.at) {
            next = {at, close, open.size()};
        }
    }
    return next;
}

}  // namespace

std::string_view jsonCandidate(std::string_view text) {
    const std::size_t first = text.find('{');
    const std::size_t last = text.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos) {
        return text;
    }
    return text.substr(first, last - first + 1);
}

std::string withoutReasoning(std::string_view text) {
    std::size_t from = 0;
    // A closing tag before any opening one: the block began before the text did.
    const Tag firstOpen = nextOpeningTag(text, 0);
    for (std::string_view close :
         {std::string_view("</think>"), std::string_view("</reasoning>")}) {
        const std::size_t at = text.find(close);
        if (at != std::string_view::npos && at < firstOpen.at) {
            from = std::max(from, at + close.size());
        }
    }
    std::string kept;
    while (from < text.size()) {
        const Tag open = nextOpeningTag(text, from);
        if (open.at == std::string_view::npos) {
            kept.append(text.substr(from));
            break;
        }
        kept.append(text.substr(from, open.at - from));
        const std::size_t close = text.find(open.close, open.at + open.length);
        if (close == std::string_view::npos) {
            break;  // left open: the rest is reasoning
        }
        from = close + open.close.size();
    }
    return kept;
}

TextReading readReviewText(std::string_view text, int maxDepth) {
    TextReading reading;
    std::string partError;
    switch (parseCandidate(jsonCandidate(text), maxDepth, reading.value, partError)) {
        case Parse::Ok:
            reading.outcome = TextReading::Outcome::Parsed;
            return reading;
        case Parse::TooDeep:
            reading.outcome = TextReading::Outcome::Failed;
            reading.error = std::move(partError);
            return reading;
        case Parse::NotJson:
            break;
    }

    reading.outcome = TextReading::Outcome::Extracted;
    const std::string answer = withoutReasoning(text);
    if (answer.size() != text.size() &&
        parsesIntoReview(jsonCandidate(answer), maxDepth, reading.value)) {
        return reading;
    }
    if (const auto fenced = lastFencedJson(answer);
        fenced && parsesIntoReview(*fenced, maxDepth, reading.value)) {
        return reading;
    }
    std::size_t found = 0;
    for (const Span& span : topLevelObjects(answer, maxDepth)) {
        json value;
        if (parsesIntoReview(std::string_view(answer).substr(span.begin, span.end - span.begin),
                             maxDepth, value)) {
            if (++found > 1) {
                break;
            }
            reading.value = std::move(value);
        }
    }
    if (found == 1) {
        return reading;
    }
    reading.value = json();
    reading.outcome = found > 1 ? TextReading::Outcome::Failed : TextReading::Outcome::NoObject;
    if (found > 1) {
        reading.error = std::move(partError);
    }
    return reading;
}

ReplyReading readReviewReply(json reply, int maxDepth) {
    ReplyReading reading;
    const auto fail = [&reading](std::string error) {
        reading.outcome = ReplyReading::Outcome::Failed;
        reading.error = std::move(error);
        return std::move(reading);
    };

    // The provider's own reasons come first, whatever the content says.
    std::string finishReason;
    std::string refusal;
    if (reply.is_object()) {
        const auto choices = reply.find("choices");
        if (choices != reply.end() && choices->is_array() && !choices->empty() &&
            choices->front().is_object()) {
            const json& choice = choices->front();
            if (const auto finish = choice.find("finish_reason");
                finish != choice.end() && finish->is_string()) {
                finishReason = finish->get<std::string>();
            }
            if (const auto message = choice.find("message");
                message != choice.end() && message->is_object()) {
                if (const auto said = message->find("refusal");
                    said != message->end() && said->is_string()) {
                    refusal = said->get<std::string>();
                }
            }
        }
    }
    if (finishReason == "content_filter") {
        return fail(std::string(reply_errors::kContentFilter));
    }
    if (!refusal.empty()) {
        return fail(std::string(reply_errors::kRefusedPrefix) + cutToCharacters(refusal, 200));
    }
    const bool cut = finishReason == "length";

    std::string text;
    try {
        // Modifying subscripts on purpose: a missing member or element reads as null, so that
        // the conversion below gives the library's "type must be string" error.
        json& content = reply["choices"][0]["message"]["content"];
        if (!content.is_string()) {
            if (cut) {
                return fail(std::string(reply_errors::kCutAtLimit));
            }
            static_cast<void>(content.get<std::string>());
        }
        text = std::move(content.get_ref<std::string&>());
    } catch (const json::exception& error) {
        return fail(error.what());
    }
    reply = json();  // a long reply is not held beside its review

    TextReading found = readReviewText(text, maxDepth);
    switch (found.outcome) {
        case TextReading::Outcome::Parsed:
        case TextReading::Outcome::Extracted:
            reading.outcome = ReplyReading::Outcome::Review;
            reading.review = std::move(found.value);
            reading.extracted = found.outcome == TextReading::Outcome::Extracted;
            return reading;
        case TextReading::Outcome::Failed:
            return fail(std::move(found.error));
        case TextReading::Outcome::NoObject:
            break;
    }
    if (cut) {
        return fail(std::string(reply_errors::kCutAtLimit));
    }
    reading.outcome = ReplyReading::Outcome::NoReview;
    reading.error = std::string(reply_errors::kNoObjectPrefix) + cutToCharacters(text, 120);
    reading.answer = std::move(text);
    reading.correction = std::string(kCorrection);
    return reading;
}

std::string cutToCharacters(std::string_view text, std::size_t characters) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == characters) {
            return std::string(text.substr(0, i)) + "\u2026";
        }
    }
    return std::string(text);
}
