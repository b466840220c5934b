#include "scan/exclude_patterns.h"

#include <array>
#include <utility>

namespace {

// Results of one matching step. The two aborts let a "*" stop trying longer spans early: once
// the text ran out, or once a "*" that may not cross "/" met one, no later start can match.
constexpr int kMatch = 0;
constexpr int kNoMatch = 1;
constexpr int kAbortAll = -1;
constexpr int kAbortToDoubleStar = -2;

// The byte at `i`, or NUL past the end: the matcher reads both texts as C strings do.
char at(std::string_view text, std::size_t i) {
    return i < text.size() ? text[i] : '\0';
}

unsigned char byte(char c) {
    return static_cast<unsigned char>(c);
}

bool isGlobSpecial(char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

std::size_t literalLength(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size() && !isGlobSpecial(text[length])) {
        ++length;
    }
    return length;
}

// "[:name:]" inside a bracket expression; ASCII only, as in git. Returns nullopt for a name
// that is not a class, which makes the whole pattern fail.
std::optional<bool> inNamedClass(std::string_view name, char c) {
    const unsigned char u = byte(c);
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

// git's wildmatch: `pattern` from `p` against `text` from `t`. With `pathname`, "*", "?" and
// "[...]" never match "/" and only "**" between slashes crosses folders.
int matchFrom(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t,
              bool pathname) {
    for (; at(pattern, p) != '\0'; ++t, ++p) {
        char patternChar = pattern[p];
        const char textChar = at(text, t);
        if (textChar == '\0' && patternChar != '*') {
            return kAbortAll;
        }
        switch (patternChar) {
            case '\\':
                patternChar = at(pattern, ++p);  // the next byte, taken literally
                [[fallthrough]];
            default:
                if (textChar != patternChar) {
                    return kNoMatch;
                }
                continue;
            case '?':
                if (pathname && textChar == '/') {
                    return kNoMatch;
                }
                continue;
            case '*': {
                const std::size_t firstStar = p;
                bool crossesSlash = false;
                if (at(pattern, ++p) == '*') {
                    const bool afterBoundary = firstStar == 0 || pattern[firstStar - 1] == '/';
                    while (at(pattern, ++p) == '*') {
                    }
                    const char next = at(pattern, p);
                    if (afterBoundary && (next == '\0' || next == '/' ||
                                          (next == '\\' && at(pattern, p + 1) == '/'))) {
                        // "**/" may also stand for no folder at all: "a/**/b" matches "a/b".
                        if (next == '/' && matchFrom(pattern, p + 1, text, t, pathname) == kMatch) {
                            return kMatch;
                        }
                        crossesSlash = true;
                    }
                } else {
                    crossesSlash = !pathname;
                }
                if (at(pattern, p) == '\0') {
                    // A trailing "*" matches the rest unless that holds a "/" it may not cross.
                    return !crossesSlash && text.find('/', t) != std::string_view::npos ? kNoMatch
                                                                                        : kMatch;
                }
                if (!crossesSlash && pattern[p] == '/') {
                    // "*/": the rest of this component, then the slash in both texts.
                    const std::size_t slash = text.find('/', t);
                    if (slash == std::string_view::npos) {
                        return kNoMatch;
                    }
                    t = slash;
                    break;
                }
                for (;;) {
                    char current = at(text, t);
                    if (current == '\0') {
                        break;
                    }
                    if (!isGlobSpecial(pattern[p])) {
                        // Skip ahead to the next place where the literal after "*" occurs.
                        const char wanted = pattern[p];
                        while ((current = at(text, t)) != '\0' &&
                               (crossesSlash || current != '/')) {
                            if (current == wanted) {
                                break;
                            }
                            ++t;
                        }
                        if (current != wanted) {
                            return kNoMatch;
                        }
                    }
                    const int matched = matchFrom(pattern, p, text, t, pathname);
                    if (matched != kNoMatch) {
                        if (!crossesSlash || matched != kAbortToDoubleStar) {
                            return matched;
                        }
                    } else if (!crossesSlash && current == '/') {
                        return kAbortToDoubleStar;
                    }
                    ++t;
                }
                return kAbortAll;
            }
            case '[': {
                patternChar = at(pattern, ++p);
                if (patternChar == '^') {
                    patternChar = '!';
                }
                const bool negated = patternChar == '!';
                if (negated) {
                    patternChar = at(pattern, ++p);
                }
                char previous = '\0';
                bool matched = false;
                // The first byte is always a member, so "[]a]" holds "]" and "a".
                do {
                    if (patternChar == '\0') {
                        return kAbortAll;
                    }
                    if (patternChar == '\\') {
                        patternChar = at(pattern, ++p);
                        if (patternChar == '\0') {
                            return kAbortAll;
                        }
                        matched = matched || textChar == patternChar;
                    } else if (patternChar == '-' && previous != '\0' &&
                               at(pattern, p + 1) != '\0' && at(pattern, p + 1) != ']') {
                        patternChar = at(pattern, ++p);
                        if (patternChar == '\\') {
                            patternChar = at(pattern, ++p);
                            if (patternChar == '\0') {
                                return kAbortAll;
                            }
                        }
                        matched = matched || (byte(textChar) <= byte(patternChar) &&
                                              byte(textChar) >= byte(previous));
                        patternChar = '\0';  // a range does not start another range
                    } else if (patternChar == '[' && at(pattern, p + 1) == ':') {
                        const std::size_t nameStart = p + 2;
                        for (p = nameStart;
                             (patternChar = at(pattern, p)) != '\0' && patternChar != ']'; ++p) {
                        }
                        if (patternChar == '\0') {
                            return kAbortAll;
                        }
                        if (p < nameStart + 1 || pattern[p - 1] != ':') {
                            // No ":]": the "[" is an ordinary member.
                            p = nameStart - 2;
                            patternChar = '[';
                            matched = matched || textChar == '[';
                            continue;
                        }
                        const std::optional<bool> member =
                            inNamedClass(pattern.substr(nameStart, p - nameStart - 1), textChar);
                        if (!member) {
                            return kAbortAll;
                        }
                        matched = matched || *member;
                        patternChar = '\0';
                    } else {
                        matched = matched || textChar == patternChar;
                    }
                } while (previous = patternChar, (patternChar = at(pattern, ++p)) != ']');
                if (matched == negated || (pathname && textChar == '/')) {
                    return kNoMatch;
                }
                continue;
            }
        }
    }
    return t < text.size() ? kNoMatch : kMatch;
}

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    return matchFrom(pattern, 0, text, 0, pathname) == kMatch;
}

// git's rule for a line: trailing spaces go unless escaped with "\"; a line that ends in a lone
// "\" keeps everything (and never matches).
std::string_view trimTrailingSpaces(std::string_view line) {
    std::size_t end = line.size();
    std::size_t lastSpace = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (lastSpace == std::string_view::npos) {
                lastSpace = i;
            }
            continue;
        }
        if (line[i] == '\\' && ++i == line.size()) {
            return line;
        }
        lastSpace = std::string_view::npos;
    }
    if (lastSpace != std::string_view::npos) {
        end = lastSpace;
    }
    return line.substr(0, end);
}

}  // namespace

ExcludePatterns ExcludePatterns::parse(std::string_view commaList) {
    ExcludePatterns list;
    std::string entry;
    for (std::size_t i = 0; i <= commaList.size(); ++i) {
        if (i == commaList.size() || commaList[i] == ',') {
            list.add(entry);
            entry.clear();
        } else if (entry.empty() && (commaList[i] == ' ' || commaList[i] == '\t')) {
            continue;  // the blanks after a comma, as lists are written
        } else if (commaList[i] == '\\' && i + 1 < commaList.size()) {
            entry += commaList[i];
            entry += commaList[++i];
        } else {
            entry += commaList[i];
        }
    }
    return list;
}

ExcludePatterns ExcludePatterns::parseLines(std::string_view text, std::string base) {
    ExcludePatterns list;
    list.base = std::move(base);
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);  // a UTF-8 byte order mark
    }
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        line = line.substr(0, line.find('\0'));  // git reads a line as a C string
        list.add(line);
    }
    return list;
}

void ExcludePatterns::add(std::string_view line) {
    if (line.empty() || line.front() == '#') {
        return;
    }
    line = trimTrailingSpaces(line);
    if (line.empty()) {
        return;
    }
    Pattern pattern;
    pattern.written = std::string(line);
    if (line.front() == '!') {
        pattern.negative = true;
        line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
        pattern.directoryOnly = true;
        line.remove_suffix(1);
    }
    pattern.basenameOnly = line.find('/') == std::string_view::npos;
    pattern.literalPrefix = literalLength(line);
    pattern.endsWith = line.starts_with('*') && literalLength(line.substr(1)) == line.size() - 1;
    pattern.text = std::string(line);
    patterns.push_back(std::move(pattern));
}

bool ExcludePatterns::excludes(std::string_view path, bool isDirectory) const {
    return lastMatch(path, isDirectory).value_or(false);
}

std::optional<bool> ExcludePatterns::lastMatch(std::string_view path, bool isDirectory) const {
    const std::size_t slash = path.rfind('/');
    const std::string_view basename =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (auto pattern = patterns.rbegin(); pattern != patterns.rend(); ++pattern) {
        if (pattern->directoryOnly && !isDirectory) {
            continue;
        }
        if (matches(*pattern, path, basename)) {
            return !pattern->negative;
        }
    }
    return std::nullopt;
}

bool ExcludePatterns::patternMatches(std::size_t index, std::string_view path,
                                     bool isDirectory) const {
    const Pattern& pattern = patterns[index];
    if (pattern.directoryOnly && !isDirectory) {
        return false;
    }
    const std::size_t slash = path.rfind('/');
    return matches(pattern, path, slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool ExcludePatterns::matches(const Pattern& pattern, std::string_view path,
                              std::string_view basename) const {
    std::string_view text = pattern.text;
    if (pattern.basenameOnly) {
        if (pattern.literalPrefix == text.size()) {
            return basename == text;
        }
        if (pattern.endsWith) {
            return basename.ends_with(text.substr(1));
        }
        return wildmatch(text, basename, false);
    }

    // Anchored: the path must lie below the base, and the pattern covers the rest of it.
    std::size_t prefix = pattern.literalPrefix;
    if (text.front() == '/') {
        text.remove_prefix(1);
        --prefix;
    }
    std::string_view name = path;
    if (!base.empty()) {
        if (path.size() < base.size() + 1 || !path.starts_with(base) || path[base.size()] != '/') {
            return false;
        }
        name.remove_prefix(base.size() + 1);
    }
    // The literal part is compared directly, as git does; what follows it is matched on its
    // own, so a "**" right after the literal part counts as leading.
    if (prefix > 0) {
        if (prefix > name.size() || name.substr(0, prefix) != text.substr(0, prefix)) {
            return false;
        }
        text.remove_prefix(prefix);
        name.remove_prefix(prefix);
        if (text.empty() && name.empty()) {
            return true;
        }
    }
    return wildmatch(text, name, true);
}
