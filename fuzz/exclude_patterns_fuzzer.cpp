// REVIEW_EXCLUDE patterns against paths. The input's first line is the comma-separated list,
// every further line a path (a trailing "/" marks a folder). Checks, besides the sanitizers:
//   - the comma list and the same patterns one a line (as in a .gitignore) agree, when no "\"
//     could make a comma part of a pattern;
//   - a single pattern followed by its own "!" form excludes nothing;
//   - a path without wildcard characters or leading blanks, taken as a pattern, excludes that
//     path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scan/exclude_patterns.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view list, std::string_view path) {
    std::fprintf(stderr, "%s: patterns \"%.*s\", path \"%.*s\"\n", what,
                 static_cast<int>(list.size()), list.data(), static_cast<int>(path.size()),
                 path.data());
    std::abort();
}

bool hasAny(std::string_view text, std::string_view characters) {
    return text.find_first_of(characters) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (hasAny(input, std::string_view("\0\r", 2))) {
        return 0;  // neither can occur in a setting or a path from the walk
    }
    const std::size_t end = input.find('\n');
    const std::string_view list = input.substr(0, end);
    std::vector<std::string> paths;
    for (input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
         !input.empty() && paths.size() < 16;) {
        const std::size_t lineEnd = input.find('\n');
        std::string path(input.substr(0, lineEnd));
        input.remove_prefix(lineEnd == std::string_view::npos ? input.size() : lineEnd + 1);
        // The walk gives paths without a leading "/" and without empty components.
        if (!path.empty() && path.front() != '/' && path.find("//") == std::string::npos) {
            paths.push_back(std::move(path));
        }
    }

    const ExcludePatterns patterns = ExcludePatterns::parse(list);
    // One pattern a line; the blanks that begin an entry of the comma list are not part of it.
    std::string lines;
    bool entryStart = true;
    for (const char c : list) {
        if (entryStart && (c == ' ' || c == '\t')) {
            continue;
        }
        entryStart = c == ',';
        lines += entryStart ? '\n' : c;
    }
    const ExcludePatterns fromLines = ExcludePatterns::parseLines(lines);
    const bool single = !list.empty() && !hasAny(list, ",\\") && list.front() != '!' &&
                        list.front() != '#' && list.front() != ' ' && list.front() != '\t';
    const ExcludePatterns withNegation =
        ExcludePatterns::parse(std::string(list) + ",!" + std::string(list));

    for (std::string path : paths) {
        const bool isDirectory = path.ends_with('/');
        if (isDirectory) {
            path.pop_back();
        }
        const bool excluded = patterns.excludes(path, isDirectory);
        // A file may start with a byte order mark, which is dropped; a setting has none.
        if (!hasAny(list, "\\") && !list.starts_with("\xEF\xBB\xBF") &&
            excluded != fromLines.excludes(path, isDirectory)) {
            fail("comma list and lines disagree", list, path);
        }
        if (single && withNegation.excludes(path, isDirectory)) {
            fail("a pattern followed by its negation excludes", list, path);
        }
        if (!path.empty() && !hasAny(path, "*?[\\,") && path.front() != '!' &&
            path.front() != '#' && path.front() != ' ' && path.front() != '\t' &&
            !path.ends_with(' ') && !ExcludePatterns::parse(path).excludes(path, isDirectory)) {
            fail("a literal path does not exclude itself", path, path);
        }
    }
    return 0;
}
