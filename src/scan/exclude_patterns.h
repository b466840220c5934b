#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/glob.h"

// An ordered list of patterns in .gitignore syntax, matched as git matches them: a trailing "/"
// for folders only, a leading or inner "/" anchors the pattern at the list's base folder, "*"
// and "?" stop at "/", "[...]" classes (with "!" or "^" negation, ranges and [:alpha:]-style
// names), "**" across folders (leading "**/", trailing "/**", inner "/**/"), "\" escapes, "!"
// re-includes, and the last pattern that matches decides. Paths use "/" separators, carry no
// leading "./", and are given relative to the base of the list's paths (the reviewed folder for
// REVIEW_EXCLUDE, the work tree for git's files). A file below an excluded folder is never
// asked about: the walk does not enter that folder.
class ExcludePatterns {
  public:
    ExcludePatterns() = default;

    // REVIEW_EXCLUDE: patterns separated by commas ("\," keeps a comma in a pattern). Blanks
    // (spaces and tabs) at the start of an entry are not part of it, so "a/, b/" lists "a/" and
    // "b/" ("\ " starts a pattern with a space). Empty entries and entries starting with "#" are
    // passed over; trailing spaces are cut unless escaped with "\", inner ones belong to the
    // pattern.
    static ExcludePatterns parse(std::string_view commaList);
    // The text of a .gitignore-style file, one pattern a line, whose anchored patterns start at
    // `base` ("" or a folder such as "src/lib", no trailing "/").
    static ExcludePatterns parseLines(std::string_view text, std::string base = {});

    // Whether the entry is excluded: the last matching pattern is not a "!" one.
    bool excludes(std::string_view path, bool isDirectory) const;
    // What the last matching pattern says: true (excluded), false (re-included by "!"), or
    // nothing when no pattern matches, so that a list further out may decide.
    std::optional<bool> lastMatch(std::string_view path, bool isDirectory) const;

    bool empty() const { return patterns.empty(); }
    std::size_t size() const { return patterns.size(); }
    // Pattern `index` (in the order given) as it was written, "!" and trailing "/" included.
    const std::string& written(std::size_t index) const { return patterns[index].written; }
    // Whether pattern `index` matches the entry, whatever the other patterns say.
    bool patternMatches(std::size_t index, std::string_view path, bool isDirectory) const;

  private:
    struct Pattern {
        std::string text;            // without a leading "!" and a trailing "/"
        std::string written;         // the entry as given, trailing spaces cut
        std::size_t literalPrefix;   // bytes before the first glob character
        bool negative = false;       // "!pattern"
        bool directoryOnly = false;  // "pattern/"
        bool basenameOnly = false;   // no "/" inside: matched against the last component
        bool endsWith = false;       // "*literal": a plain suffix test
        Glob glob;  // the whole text for a basename pattern, else what follows the literal part
    };

    void add(std::string_view line);
    bool matches(const Pattern& pattern, std::string_view path, std::string_view basename) const;

    std::vector<Pattern> patterns;
    std::string base;
};
