/*
 * Generates a large C-like text as a list of lines and supplies a table of named edits that change
 * such a list in place. The edits rely on the layout the generator produces: three header lines,
 * then functions that each end with a blank line. Lines carry no line feed of their own, so
 * converting to and from plain text adds or strips it.
 */
#include "support/generated_source.h"

#include <algorithm>
#include <random>
#include <sstream>

namespace testsupport {

std::string joined(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text.append(line).push_back('\n');
    }
    return text;
}

// Undoes joined(): a final line feed adds no empty line, so "a\n\n" gives "a" and "". Text without
// a final line feed gains one when joined again.
Lines splitLines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

Lines generatedC(std::size_t bytes) {
    // The fixed seed repeats the same text on each run with the same standard library. All picks
    // share this generator, so adding or removing one changes what is drawn after it.
    std::mt19937 random(20261225);
    const auto pick = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    Lines lines{"#include <stdio.h>", "#include <stdlib.h>", ""};
    std::size_t size = 0;
    // Whole functions are added until the count reaches `bytes`, so the result usually overshoots.
    // The three header lines are not counted; with 0 they are all that is returned.
    for (int function = 0; size < bytes; ++function) {
        const std::string name =
            "step_" + std::to_string(function) + "_" + std::to_string(pick(0, 99999));
        std::vector<std::string> block;
        if (pick(0, 3) == 0) {
            block.push_back("/* " + name + ": advances the state by " + std::to_string(pick(1, 9)) +
                            " ticks. */");
        }
        if (pick(0, 9) == 0) {
            block.push_back("#define " + name + "_LIMIT " + std::to_string(pick(1, 1 << 20)));
        }
        block.push_back("static int " + name + "(struct state *s, int n)");
        block.push_back("{");
        // One function in 21 on average gets 200 to 600 statements, the others 3 to 40.
        const int statements = pick(0, 20) == 0 ? pick(200, 600) : pick(3, 40);
        for (int i = 0; i < statements; ++i) {
            if (pick(0, 12) == 0) {
                block.push_back("");  // a blank line inside a body is followed by indented code
            }
            block.push_back("    s->v[" + std::to_string(i % 17) + "] += n * " +
                            std::to_string(pick(1, 999)) + " - s->w[" +
                            std::to_string(pick(0, 63)) + "];");
        }
        block.push_back("    return s->v[0];");
        block.push_back("}");
        block.push_back("");
        for (const std::string& line : block) {
            // The extra one is the line feed that joined() adds.
            size += line.size() + 1;
            lines.push_back(line);
        }
    }
    return lines;
}

namespace {

// The first line never counts, as no blank line precedes it. Indented code after a blank line
// inside a body does not count either, so a function stays in one piece.
bool topLevelAt(const Lines& lines, std::size_t index) {
    return index > 0 && index < lines.size() && lines[index - 1].empty() && !lines[index].empty() &&
           lines[index][0] != ' ' && lines[index][0] != '\t';
}

// The first top-level construct (column 0 after a blank line) at or after `from`: its first
// line and the index just past the blank line that ends it.
std::pair<std::size_t, std::size_t> constructAt(const Lines& lines, std::size_t from) {
    // When nothing top-level follows, `start` becomes lines.size() and `end` one more, so only
    // `start` is then a usable position.
    std::size_t start = from;
    while (start < lines.size() && !topLevelAt(lines, start)) {
        ++start;
    }
    std::size_t end = start + 1;
    while (end < lines.size() && !topLevelAt(lines, end)) {
        ++end;
    }
    return {start, end};
}

}  // namespace

// The edits index without checks and need a list of sufficient size: deleting 40 lines from the
// first third takes at least 59 lines. In generated text, the third line from the end is the last
// function's return statement.
const std::vector<Edit>& edits() {
    static const std::vector<Edit> table = {
        {"one line changed at the top", [](Lines& l) { l[4] += " /* edited */"; }},
        {"one line changed in the middle", [](Lines& l) { l[l.size() / 2] += " /* edited */"; }},
        {"one line changed at the end", [](Lines& l) { l[l.size() - 3] += " /* edited */"; }},
        {"three lines inserted at the top",
         [](Lines& l) {
             l.insert(l.begin() + 1, {"#include <string.h>", "", "static int added;"});
         }},
        {"a block of 40 lines deleted",
         [](Lines& l) {
             const auto at = l.begin() + static_cast<std::ptrdiff_t>(l.size() / 3);
             l.erase(at, at + 40);
         }},
        {"a function moved",
         [](Lines& l) {
             // The construct is copied before it is erased, and the target is looked up afterwards
             // because the erase shifts later indices. If no construct follows the three-quarter
             // mark, the target is the end of the list.
             const auto [start, end] = constructAt(l, l.size() / 4);
             const Lines moved(l.begin() + static_cast<std::ptrdiff_t>(start),
                               l.begin() + static_cast<std::ptrdiff_t>(end));
             l.erase(l.begin() + static_cast<std::ptrdiff_t>(start),
                     l.begin() + static_cast<std::ptrdiff_t>(end));
             const std::size_t target = constructAt(l, l.size() * 3 / 4).first;
             l.insert(l.begin() + static_cast<std::ptrdiff_t>(target), moved.begin(), moved.end());
         }},
        {"text appended",
         [](Lines& l) {
             // The leading empty line makes the new function a top-level construct of its own.
             l.insert(l.end(), {"", "int appended(void)", "{", "    return 1;", "}"});
         }},
    };
    return table;
}

}  // namespace testsupport
