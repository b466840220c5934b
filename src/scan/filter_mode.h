#pragma once

#include <string_view>

// Which issues of a review count in the outputs that judge a change (REVIEW_FILTER).
enum class FilterMode {
    Added,        // on an added or changed line
    DiffContext,  // within a hunk of the diff with 3 lines of context
    File,         // anywhere in a changed file
    NoFilter,     // every issue
};

// "added", "diff_context", "file" or "nofilter".
std::string_view filterModeName(FilterMode mode);
