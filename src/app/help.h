#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

// The text `reviewer --help` prints: every setting with its default and meaning, how settings
// are looked up, the exit statuses and an example. Lines stay within 80 columns.
std::string_view helpText();

// "reviewer X.Y.Z", the one line `reviewer --version` prints (without its line feed).
std::string versionLine();

// Answers --help and --version before anything else happens. When one of argv[1..] is exactly
// "--help" (or "-h") or "--version" (the first such argument decides), prints the help text or the
// version line to `out` and returns the exit status: 0, or 1 with a line on standard error when
// `out` could not take the text. Otherwise prints nothing and returns nullopt, so the run goes on
// as if this had not been asked. Reads no setting, file or environment variable.
std::optional<int> handleInfoArguments(int argc, const char* const* argv, std::ostream& out);
