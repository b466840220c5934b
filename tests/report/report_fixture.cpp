/*
 * Builds by hand one fixed review report and the run counters that go with it, as plain values for
 * the report tests to feed to the code under test. The report is an array with one object per
 * file, and "result" in each object holds either a review or an error. The two functions share no
 * state, so their numbers have to be kept in step by hand. Tests reach entries and issues by
 * position, so the order here matters as much as the content.
 */
#include "report_fixture.h"

// Each call builds a fresh value, so a test may change its own copy without touching another's.
// The first entry holds seven issues and dup.lua two, nine in all.
json fixtureReport() {
    return json::array({
        {{"file", kFixtureSpacedFile},
         {"language", 0},
         {"result",
          {{"md5", "0cc175b9c0f1b6a831c399e269772661"},
           {"summary", "Mixed | quality <b>bold</b>\n# not a heading"},
           {"issues",
            json::array({
                {{"severity", "critical"},
                 {"line", 12},
                 {"description", kHostileDescription},
                 {"suggested_fix", kHostileFix}},
                {{"severity", "HIGH"},
                 {"line", "7"},
                 {"description", "Line given as a string"},
                 {"suggested_fix", "Give the line as a number"}},
                {{"severity", " Medium "}, {"line", 0}, {"description", "Line zero"}},
                {{"severity", "low"}, {"description", "No line at all"}, {"suggested_fix", ""}},
                {{"severity", "severe"}, {"line", -3}, {"description", "Unknown severity"}},
                {{"line", 4.5}, {"description", "No severity, a fractional line"}},
                {{"severity", 3}, {"line", 5}},
            })}}}},
        {{"file", "./src/dup.lua"},
         {"language", 3},
         {"result",
          {{"md5", "92eb5ffee6ae2fec3ad71c777531578f"},
           {"summary", "The same finding twice"},
           {"issues", json::array({
                          {{"severity", "low"}, {"line", 1}, {"description", "Same finding"}},
                          {{"severity", "low"}, {"line", 9}, {"description", "Same finding"}},
                      })}}}},
        {{"file", "./src/odd.php"},
         {"language", 2},
         {"result", {{"md5", "4a8a08f09d37b73795649038408b5f33"}, {"issues", "none"}}}},
        {{"file", "./src/lost.cs"},
         {"language", 1},
         {"result", {{"error", "API Error: HTTP request failed with status 500"}}}},
        {{"file", "./big.cpp"},
         {"language", 0},
         {"result", {{"error", "File too large for analysis: ./big.cpp"}}}},
        {{"file", "./empty.h"},
         {"language", 0},
         {"result", {{"error", "Could not read file or file is empty: ./empty.h"}}}},
    });
}

// The four outcomes add up to found: 2 + 1 + 1 + 2 = 6. The failed one is lost.cs; the two not
// sent are big.cpp and empty.h.
RunSummary fixtureSummary() {
    RunSummary summary;
    summary.found = 6;
    summary.fromModel = 2;
    summary.fromCache = 1;
    summary.failed = 1;
    summary.notSent = 2;
    // The total is the sum of the two parts: 1200 + 345 = 1545.
    summary.promptTokens = 1200;
    summary.completionTokens = 345;
    summary.totalTokens = 1545;
    summary.sawUsage = true;
    summary.elapsedMilliseconds = 12345;
    return summary;
}
