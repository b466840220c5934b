/*
 * Turns a filter mode into its fixed text; the views refer to string literals, so they stay valid.
 */
#include "scan/filter_mode.h"

std::string_view filterModeName(FilterMode mode) {
    switch (mode) {
        case FilterMode::Added:
            return "added";
        case FilterMode::DiffContext:
            return "diff_context";
        case FilterMode::File:
            return "file";
        case FilterMode::NoFilter:
            break;
    }
    return "nofilter";
}
