#pragma once

#include <string>

// Writes `text` to `path` (relative paths from the working directory) whole or not at all, like
// the report: a temporary beside the target, then a rename. On failure writes one line to
// standard error, "Failed to write <what> '<path>': <reason>", and leaves an earlier file as it
// was. Returns the exit status: 0 or 1.
int writeOutputFile(const std::string& path, const std::string& text, const char* what);
