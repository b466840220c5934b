#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "review/run_stats.h"

using json = nlohmann::json;

// A small report of a run over the folder "." holding what the writers must cope with: every
// severity in several spellings, a missing one and a non-string one; a missing line, a line of 0,
// a negative one, a string one and a fraction; descriptions with pipes, backticks, HTML and
// newlines; a file name with a space and non-ASCII letters; the same finding twice in one file; a
// review whose "issues" is not an array; and one entry of each kind of per-file error.
json fixtureReport();
// The counters of the run that gave fixtureReport(): 6 found, 2 from the model, 1 from the
// cache, 1 failed, 2 not sent, with usage.
RunSummary fixtureSummary();

// The hostile texts the fixture holds, for the tests to look for.
inline constexpr const char* kFixtureSpacedFile = "./src/a b \xC3\xA9t\xC3\xA9.cpp";
inline constexpr const char* kHostileDescription =
    "Overflow in `buf[16]` | see <script>alert(1)</script> & *here*\nsecond line\r\nthird";
inline constexpr const char* kHostileFix = "Use `std::string` | check <len> _always_";
