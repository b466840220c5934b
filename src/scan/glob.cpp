#include "scan/glob.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace {

// The byte at `i`, or NUL past the end: the pattern is read as git reads a C string.
char at(std::string_view text, std::size_t i) {
    return i < text.size() ? text[i] : '\0';
}

unsigned char byte(char c) {
    return static_cast<unsigned char>(c);
}

// "[:name:]" inside a bracket expression; ASCII only, as in git. Returns nullopt for a name
// that is not a class, which makes the whole pattern fail.
std::optional<bool> inNamedClass(std::string_view name, unsigned char u) {
    const bool ascii = u < 0x80;
    const bool upper = ascii && u >= 'A' && u <= 'Z';
    const bool lower = ascii && u >= 'a' && u <= 'z';
    const bool digit = ascii && u >= '0' && u <= '9';
    const bool alpha = upper || lower;
    const bool print = ascii && u >= 0x20 && u < 0x7f;
    const bool space = u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\v' || u == '\f';
    const std::array<std::pair<std::string_view, bool>, 12> classes = {{
        {"alnum", alpha || digit},
        {"alpha", alpha},
        {"blank", u == ' ' || u == '\t'},
        {"cntrl", ascii && (u < 0x20 || u == 0x7f)},
        {"digit", digit},
        {"graph", print && u != ' '},
        {"lower", lower},
        {"print", print},
        {"punct", print && u != ' ' && !alpha && !digit},
        {"space", space},
        {"upper", upper},
        {"xdigit", digit || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')},
    }};
    for (const auto& [className, member] : classes) {
        if (name == className) {
            return member;
        }
    }
    return std::nullopt;
}

// The members of the bracket expression that starts at `p` (its "["), read as git reads it;
// `p` is left on the closing "]". Nothing when the expression is malformed (no "]", a bad class
// name, a "\" at the end): git then fails the whole pattern.
std::optional<std::bitset<256>> compileBracket(std::string_view pattern, std::size_t& p) {
    std::bitset<256> members;
    char c = at(pattern, ++p);
    if (c == '^') {
        c = '!';
    }
    const bool negated = c == '!';
    if (negated) {
        c = at(pattern, ++p);
    }
    char previous = '\0';
    // The first byte is always a member, so "[]a]" holds "]" and "a".
    do {
        if (c == '\0') {
            return std::nullopt;
        }
        if (c == '\\') {
            c = at(pattern, ++p);
            if (c == '\0') {
                return std::nullopt;
            }
            members.set(byte(c));
        } else if (c == '-' && previous != '\0' && at(pattern, p + 1) != '\0' &&
                   at(pattern, p + 1) != ']') {
            c = at(pattern, ++p);
            if (c == '\\') {
                c = at(pattern, ++p);
                if (c == '\0') {
                    return std::nullopt;
                }
            }
            for (unsigned member = byte(previous); member <= byte(c); ++member) {
                members.set(member);
            }
            c = '\0';  // a range does not start another range
        } else if (c == '[' && at(pattern, p + 1) == ':') {
            const std::size_t nameStart = p + 2;
            for (p = nameStart; (c = at(pattern, p)) != '\0' && c != ']'; ++p) {
            }
            if (c == '\0') {
                return std::nullopt;
            }
            if (p < nameStart + 1 || pattern[p - 1] != ':') {
                // No ":]": the "[" is an ordinary member.
                p = nameStart - 2;
                c = '[';
                members.set(byte('['));
                continue;
            }
            const std::string_view name = pattern.substr(nameStart, p - nameStart - 1);
            if (!inNamedClass(name, 'a')) {
                return std::nullopt;
            }
            for (unsigned member = 1; member < 256; ++member) {
                members.set(member, *inNamedClass(name, static_cast<unsigned char>(member)));
            }
            c = '\0';
        } else {
            members.set(byte(c));
        }
    } while (previous = c, (c = at(pattern, ++p)) != ']');
    if (negated) {
        members.flip();
    }
    return members;
}

}  // namespace

Glob Glob::compile(std::string_view pattern, bool pathname) {
    Glob glob;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        Token token;
        switch (pattern[p]) {
            case '\\':
                if (p + 1 == pattern.size()) {
                    glob.never = true;  // a lone "\" at the end matches nothing
                    return glob;
                }
                token.byte = byte(pattern[++p]);
                break;
            case '?': {
                token.kind = Kind::Set;
                token.index = static_cast<std::uint32_t>(glob.sets.size());
                std::bitset<256>& any = glob.sets.emplace_back();
                any.set();
                break;
            }
            case '[': {
                std::optional<std::bitset<256>> members = compileBracket(pattern, p);
                if (!members) {
                    glob.never = true;
                    return glob;
                }
                token.kind = Kind::Set;
                token.index = static_cast<std::uint32_t>(glob.sets.size());
                glob.sets.push_back(*members);
                break;
            }
            case '*': {
                const std::size_t firstStar = p;
                while (at(pattern, p + 1) == '*') {
                    ++p;
                }
                token.kind = Kind::Star;
                token.crossesSlash = !pathname;
                if (p > firstStar) {
                    const bool afterBoundary = firstStar == 0 || pattern[firstStar - 1] == '/';
                    const char next = at(pattern, p + 1);
                    if (afterBoundary && (next == '\0' || next == '/' ||
                                          (next == '\\' && at(pattern, p + 2) == '/'))) {
                        token.kind = Kind::DoubleStar;
                        token.mayBeNoFolder = next == '/';
                        token.index = static_cast<std::uint32_t>(glob.doubleStars.size());
                        glob.doubleStars.push_back(glob.tokens.size());
                    }
                }
                break;
            }
            default:
                token.byte = byte(pattern[p]);
                break;
        }
        glob.tokens.push_back(token);
    }
    if (pathname) {
        for (std::bitset<256>& members : glob.sets) {
            members.reset(byte('/'));
        }
    }
    for (std::bitset<256>& members : glob.sets) {
        members.reset(0);
    }
    return glob;
}

bool Glob::matchFrom(std::size_t first, std::string_view text, std::size_t start,
                     const std::vector<char>& decided) const {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t p = first;
    std::size_t t = start;
    std::size_t afterStar = kNone;  // where the pattern resumes after the latest "*"
    std::size_t starEnd = 0;        // where the text resumes after that "*"
    bool starCrossesSlash = false;
    for (;;) {
        if (p == tokens.size()) {
            if (t == text.size()) {
                return true;
            }
        } else {
            const Token& token = tokens[p];
            switch (token.kind) {
                case Kind::Star:
                    afterStar = ++p;
                    starEnd = t;
                    starCrossesSlash = token.crossesSlash;
                    continue;
                case Kind::DoubleStar:
                    // It decides for the whole rest of the pattern.
                    if (decided[token.index * (text.size() + 1) + t] != 0) {
                        return true;
                    }
                    break;
                case Kind::Byte:
                    if (t < text.size() && byte(text[t]) == token.byte) {
                        ++p;
                        ++t;
                        continue;
                    }
                    break;
                case Kind::Set:
                    if (t < text.size() && sets[token.index].test(byte(text[t]))) {
                        ++p;
                        ++t;
                        continue;
                    }
                    break;
            }
        }
        // The latest "*" takes one more byte, unless the text ended or that byte is a "/" it
        // may not cross: then no span of any "*" since the last "**" can match.
        if (afterStar == kNone || starEnd == text.size() ||
            (!starCrossesSlash && text[starEnd] == '/')) {
            return false;
        }
        ++starEnd;
        // Before a literal byte, the "*" takes everything up to where that byte occurs.
        if (afterStar < tokens.size() && tokens[afterStar].kind == Kind::Byte) {
            const unsigned char wanted = tokens[afterStar].byte;
            while (starEnd < text.size() && byte(text[starEnd]) != wanted) {
                if (!starCrossesSlash && text[starEnd] == '/') {
                    return false;
                }
                ++starEnd;
            }
            if (starEnd == text.size()) {
                return false;
            }
        }
        p = afterStar;
        t = starEnd;
    }
}

// Whether the tokens from `first` on can start at `t`: a literal byte must be there. A cheap
// test that spares most calls of matchFrom.
bool Glob::mayStartAt(std::size_t first, std::string_view text, std::size_t t) const {
    if (first >= tokens.size() || tokens[first].kind != Kind::Byte) {
        return true;
    }
    return t < text.size() && byte(text[t]) == tokens[first].byte;
}

bool Glob::matches(std::string_view text) const {
    if (never) {
        return false;
    }
    const std::size_t positions = text.size() + 1;
    // Row d: whether "**" number d, met at a text position, lets the rest match.
    thread_local std::vector<char> decided;
    decided.assign(doubleStars.size() * positions, 0);
    for (std::size_t d = doubleStars.size(); d-- > 0;) {
        const std::size_t position = doubleStars[d];
        const bool mayBeNoFolder = tokens[position].mayBeNoFolder;
        bool restMatchesLater = false;  // from some position after the current one
        for (std::size_t t = positions; t-- > 0;) {
            restMatchesLater = restMatchesLater || (mayStartAt(position + 1, text, t) &&
                                                    matchFrom(position + 1, text, t, decided));
            // "**/" for no folder at all: the pattern goes on after its "/".
            decided[d * positions + t] =
                restMatchesLater || (mayBeNoFolder && mayStartAt(position + 2, text, t) &&
                                     matchFrom(position + 2, text, t, decided));
        }
    }
    return matchFrom(0, text, 0, decided);
}
