#include "review/token_estimate.h"

#include <cstddef>

namespace {

// Letters of an identifier per token: common words are one token, long identifiers split.
constexpr std::uint64_t kLettersPerToken = 8;
constexpr std::uint64_t kDigitsPerToken = 3;       // numbers are cut into groups of three
constexpr std::uint64_t kPunctuationPerToken = 3;  // "->", "();", "*/" and the like merge

enum class CharClass { Word, Digit, Space, LineBreak, Punctuation, NonAscii };

CharClass classOf(char byte) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x80) {
        return CharClass::NonAscii;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
        return CharClass::Word;
    }
    if (c >= '0' && c <= '9') {
        return CharClass::Digit;
    }
    if (c == '\n' || c == '\r') {
        return CharClass::LineBreak;
    }
    if (c == ' ' || c == '\t') {
        return CharClass::Space;
    }
    return CharClass::Punctuation;
}

std::uint64_t perToken(std::uint64_t length, std::uint64_t each) {
    return (length + each - 1) / each;
}

}  // namespace

std::uint64_t estimateTokens(std::string_view text) {
    std::uint64_t tokens = 0;
    std::size_t at = 0;
    // The class of the run at `at`, and where it ends.
    const auto runEnd = [&text](std::size_t from, CharClass kind) {
        while (from < text.size() && classOf(text[from]) == kind) {
            ++from;
        }
        return from;
    };
    while (at < text.size()) {
        const CharClass kind = classOf(text[at]);
        std::size_t end = runEnd(at, kind);
        const std::uint64_t length = end - at;
        const bool atEnd = end == text.size();
        switch (kind) {
            case CharClass::Word:
                tokens += 1 + (length - 1) / kLettersPerToken;
                break;
            case CharClass::Digit:
                tokens += perToken(length, kDigitsPerToken);
                break;
            case CharClass::Punctuation:
                tokens += perToken(length, kPunctuationPerToken);
                break;
            case CharClass::NonAscii:
                // One per character: the bytes that begin one are those outside 10xxxxxx.
                for (std::size_t i = at; i < end; ++i) {
                    tokens += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 ? 1 : 0;
                }
                break;
            case CharClass::LineBreak:
                // The indentation of the next line comes with the line break.
                if (!atEnd && classOf(text[end]) == CharClass::Space) {
                    end = runEnd(end, CharClass::Space);
                }
                tokens += 1;
                break;
            case CharClass::Space:
                // A single space before anything but more white space belongs to what follows.
                if (length > 1 || atEnd || classOf(text[end]) == CharClass::LineBreak) {
                    tokens += 1;
                }
                break;
        }
        at = end;
    }
    return tokens;
}
