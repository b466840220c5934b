/*
 * Answers which lines of a diff can carry a comment, by a hash lookup of the path and then a
 * binary search by line number.
 */
#include "forge/diff_lines.h"

#include <algorithm>
#include <utility>

const DiffLine* FileDiff::find(long line) const {
    if (line < 1 || line > static_cast<long>(UINT32_MAX)) {
        return nullptr;
    }
    const auto number = static_cast<std::uint32_t>(line);
    const auto found = std::lower_bound(
        lines.begin(), lines.end(), number,
        [](const DiffLine& diffLine, std::uint32_t wanted) { return diffLine.newLine < wanted; });
    return found != lines.end() && found->newLine == number ? &*found : nullptr;
}

void DiffLineMap::add(FileDiff file) {
    // find() searches by halves and needs this order; lines filled in without add() must be sorted
    // already.
    std::sort(file.lines.begin(), file.lines.end(),
              [](const DiffLine& a, const DiffLine& b) { return a.newLine < b.newLine; });
    std::string path = file.path;
    files.insert_or_assign(std::move(path), std::move(file));
}

const FileDiff* DiffLineMap::file(std::string_view path) const {
    const auto found = files.find(path);
    return found == files.end() ? nullptr : &found->second;
}

const DiffLine* DiffLineMap::line(std::string_view path, long line) const {
    const FileDiff* diff = file(path);
    return diff == nullptr ? nullptr : diff->find(line);
}
