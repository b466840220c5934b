// The cost of patterns built to make a backtracking matcher take exponential time, against an
// ordinary pattern on a path of the same length, in the same run. Each pair is matched through
// ExcludePatterns (REVIEW_EXCLUDE and every .gitignore line go through it) until 50 ms have
// passed; the table gives microseconds per match and the ratio to the baseline. The last rows
// double the path length to show how the cost grows.
// Usage: reviewer_pattern_bench
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "scan/exclude_patterns.h"

namespace {

struct Pair {
    std::string name;
    std::string pattern;  // one line of a .gitignore file
    std::string path;     // below the folder
    bool isDirectory = false;
};

std::string repeated(const std::string& part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += part;
    }
    return text;
}

// Microseconds per match, and whether it matched.
double microsecondsPerMatch(const Pair& pair, bool& matched) {
    const ExcludePatterns patterns = ExcludePatterns::parseLines(pair.pattern);
    const auto start = std::chrono::steady_clock::now();
    const auto budget = std::chrono::milliseconds(50);
    std::size_t rounds = 0;
    std::chrono::steady_clock::duration elapsed{};
    do {
        for (int i = 0; i < 16; ++i) {
            matched = patterns.excludes(pair.path, pair.isDirectory);
        }
        rounds += 16;
        elapsed = std::chrono::steady_clock::now() - start;
    } while (elapsed < budget);
    return std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(rounds);
}

}  // namespace

int main() {
    const std::string stars11 = repeated("*a", 11) + "*b";
    const std::vector<Pair> pairs = {
        {"baseline *.cpp", "*.cpp", repeated("a", 120) + ".c"},
        {"11 stars, 120 a", stars11, repeated("a", 120)},
        {"11 stars, 120 a, anchored", "x/" + stars11, "x/" + repeated("a", 120)},
        {"11 stars, 120 a, folder", stars11 + "/", repeated("a", 120), true},
        {"11 classes and stars", repeated("*[a]", 11) + "*b", repeated("a", 120)},
        {"**/ then 7 stars, deep", "**/" + repeated("*a", 7) + "*b/x", repeated("aaa/", 30) + "x"},
        {"6 inner **", repeated("a/**/", 6) + "b", repeated("a/", 60) + "c"},
        {"10 **/ in a row", repeated("**/", 10) + "z", repeated("a/", 60) + "y"},
        {"11 stars, 240 a", stars11, repeated("a", 240)},
        {"11 stars, 480 a", stars11, repeated("a", 480)},
        {"6 inner **, 120 folders", repeated("a/**/", 6) + "b", repeated("a/", 120) + "c"},
    };
    std::printf("%-28s %12s %8s %9s\n", "pattern/path", "us/match", "matched", "ratio");
    double baseline = 0;
    for (const Pair& pair : pairs) {
        bool matched = false;
        const double us = microsecondsPerMatch(pair, matched);
        if (baseline == 0) {
            baseline = us;
        }
        std::printf("%-28s %12.3f %8s %9.1f\n", pair.name.c_str(), us, matched ? "yes" : "no",
                    us / baseline);
    }
    return 0;
}
