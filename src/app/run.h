#pragma once

#include <filesystem>

// The whole life of a run: settings, components, banner, scan, delivery. Returns the process
// exit status, 0 or 1; a standard exception becomes one "Fatal error: " line and status 1.
int runReviewer(int argc, const char* const* argv);

// Where the stat index is kept beside a PostgreSQL cache: reviewer/stat_index.db under
// $XDG_CACHE_HOME, or under ~/.cache; empty when neither is known.
std::filesystem::path localStatIndexPath();
