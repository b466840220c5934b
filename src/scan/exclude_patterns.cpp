/*
 * Parses ignore patterns from a comma list or a file's text and decides which paths they exclude.
 * Both parsers pass each entry to add, which strips the "!" and "/" markers and sorts the pattern
 * into a kind: literal name, plain suffix, glob on the last component, or anchored path. The
 * lookups go through matches, which must split a pattern at the same point as add did, since the
 * compiled glob covers only what add left for it.
 */
#include "scan/exclude_patterns.h"

#include <utility>

namespace {

bool isGlobSpecial(char c) {
    // A backslash ends the literal part too, because the escaped text differs from the bytes it
    // matches. A "]" means nothing without a "[" before it.
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

std::size_t literalLength(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size() && !isGlobSpecial(text[length])) {
        ++length;
    }
    return length;
}

// git's rule for a line: trailing spaces go unless escaped with "\"; a line that ends in a lone
// "\" keeps everything (and never matches).
std::string_view trimTrailingSpaces(std::string_view line) {
    std::size_t end = line.size();
    std::size_t lastSpace = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            // Remembers where the current run of spaces began; any other character resets it. "a b
            // " keeps the inner space and is cut at index 3.
            if (lastSpace == std::string_view::npos) {
                lastSpace = i;
            }
            continue;
        }
        // Steps over the escaped character, so an escaped space does not start a run and is kept.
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
    // Runs one step past the end so that the last entry is added like those before a comma.
    for (std::size_t i = 0; i <= commaList.size(); ++i) {
        if (i == commaList.size() || commaList[i] == ',') {
            list.add(entry);
            entry.clear();
        } else if (entry.empty() && (commaList[i] == ' ' || commaList[i] == '\t')) {
            continue;  // the blanks after a comma, as lists are written
        } else if (commaList[i] == '\\' && i + 1 < commaList.size()) {
            // Keeps the backslash with its character, so an escaped comma does not split the list
            // and the pattern still sees the escape: "a\,b,c" gives "a\,b" and "c".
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
        // The last line may lack a newline; then all the remaining text is removed, which ends the
        // loop.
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
    // Saved before the markers are stripped, so `written` still shows them.
    pattern.written = std::string(line);
    if (line.front() == '!') {
        pattern.negative = true;
        line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
        pattern.directoryOnly = true;
        line.remove_suffix(1);
    }
    // Tested after the trailing "/" is gone, so "build/" is still matched by name at any depth,
    // while "/build" and "a/build" are anchored.
    pattern.basenameOnly = line.find('/') == std::string_view::npos;
    pattern.literalPrefix = literalLength(line);
    // "*.log" becomes a plain suffix test. A lone "*" has an empty suffix and so matches every
    // name.
    pattern.endsWith = line.starts_with('*') && literalLength(line.substr(1)) == line.size() - 1;
    pattern.text = std::string(line);
    if (pattern.basenameOnly) {
        // No glob is compiled for a literal name or a suffix, since matches returns before it
        // would use one.
        if (pattern.literalPrefix < line.size() && !pattern.endsWith) {
            pattern.glob = Glob::compile(line, false);
        }
    } else {
        // What follows the literal part is matched on its own (see matches), so a "**" right
        // after the literal part counts as leading.
        std::string_view rest = line;
        std::size_t prefix = pattern.literalPrefix;
        if (rest.front() == '/') {
            rest.remove_prefix(1);
            --prefix;
        }
        pattern.glob = Glob::compile(rest.substr(prefix), true);
    }
    patterns.push_back(std::move(pattern));
}

bool ExcludePatterns::excludes(std::string_view path, bool isDirectory) const {
    return lastMatch(path, isDirectory).value_or(false);
}

std::optional<bool> ExcludePatterns::lastMatch(std::string_view path, bool isDirectory) const {
    const std::size_t slash = path.rfind('/');
    const std::string_view basename =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Goes backwards, so the first hit is the last matching pattern. With "*.log" then
    // "!keep.log", the file keep.log gives false and a.log gives true.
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
    // The index is not checked and must be below size().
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
        return pattern.glob.matches(basename);
    }

    // Anchored: the path must lie below the base, and the pattern covers the rest of it.
    std::size_t prefix = pattern.literalPrefix;
    // Repeats the adjustment made in add. An anchored pattern contains a "/", so its text is not
    // empty here.
    if (text.front() == '/') {
        text.remove_prefix(1);
        --prefix;
    }
    std::string_view name = path;
    if (!base.empty()) {
        // The "/" after the base is checked as well: with the base "src", the path "srcx/a" is
        // refused, and so is "src" itself.
        if (path.size() < base.size() + 1 || !path.starts_with(base) || path[base.size()] != '/') {
            return false;
        }
        name.remove_prefix(base.size() + 1);
    }
    // The literal part is compared directly, as git does; the compiled rest takes what follows.
    if (prefix > 0) {
        if (prefix > name.size() || name.substr(0, prefix) != text.substr(0, prefix)) {
            return false;
        }
        name.remove_prefix(prefix);
    }
    return pattern.glob.matches(name);
}
