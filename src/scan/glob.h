#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// One .gitignore-style wildcard pattern, compiled once and matched against many texts in time
// polynomial in the pattern and text lengths, with the results git's wildmatch gives: "?", "*"
// and "[...]" classes (ranges, "!" or "^" negation, "]" as first member, [:alpha:]-style names),
// "\" escapes, and "**" that spans folders when it stands between slashes (leading "**/",
// trailing "/**", inner "/**/", which may also stand for no folder at all).
//
// git's matcher tries every span of every "*" recursively, so "*a*a*a*a*a*a*a*a*a*a*a*b"
// against a name of 120 "a" never ends. Here a "*" takes as little as it can and only the most
// recent one takes more when the rest fails: within one path component an earlier "*" never
// needs a longer span, and in pathname mode a "*" does not cross "/", so a component's "/"
// always meets the same "/" of the text. Each "**" is decided once for every text position,
// from the last one backwards, so no text position is tried twice for it.
class Glob {
  public:
    Glob() = default;
    // With `pathname`, "*", "?" and classes never match "/" and only a "**" between slashes
    // (or at either end) crosses folders; without it, "*" matches anything (for a text that
    // holds no "/", such as a last component).
    static Glob compile(std::string_view pattern, bool pathname);

    bool matches(std::string_view text) const;

  private:
    enum class Kind : std::uint8_t { Byte, Set, Star, DoubleStar };
    struct Token {
        Kind kind = Kind::Byte;
        unsigned char byte = 0;      // Byte
        bool crossesSlash = false;   // Star
        bool mayBeNoFolder = false;  // DoubleStar followed by "/": "a/**/b" matches "a/b"
        std::uint32_t index = 0;     // Set: into `sets`; DoubleStar: its number, in order
    };

    // Whether the tokens from `first` on match `text` from `start` to its end, given what every
    // "**" after `first` decides at each position (`decided`, doubleStars rows of size + 1).
    bool matchFrom(std::size_t first, std::string_view text, std::size_t start,
                   const std::vector<char>& decided) const;

    bool mayStartAt(std::size_t first, std::string_view text, std::size_t t) const;

    std::vector<Token> tokens;
    std::vector<std::bitset<256>> sets;
    std::vector<std::size_t> doubleStars;  // token positions of the "**", in order
    bool never = false;                    // a malformed class or a trailing "\"
};
