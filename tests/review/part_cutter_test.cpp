#include "review/part_cutter.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "support/generated_source.h"

namespace {

using testsupport::Edit;
using testsupport::edits;
using testsupport::generatedC;
using testsupport::joined;
using testsupport::Lines;
using testsupport::splitLines;

std::string readWhole(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the parts as text, not offsets: an inserted line shifts every later offset, yet leaves the
// text of an untouched part equal.
std::vector<std::string> partTexts(const std::string& text, std::size_t limit) {
    std::vector<std::string> texts;
    for (const TextPart& part : cutIntoParts(text, limit)) {
        texts.push_back(text.substr(part.begin, part.end - part.begin));
    }
    return texts;
}

// The parts of `after` whose text is no part of `before`: what a re-run pays for.
std::size_t newParts(const std::string& before, const std::string& after, std::size_t limit) {
    const std::vector<std::string> old = partTexts(before, limit);
    const std::set<std::string> known(old.begin(), old.end());
    std::size_t fresh = 0;
    for (const std::string& part : partTexts(after, limit)) {
        fresh += known.count(part) == 0 ? 1 : 0;
    }
    return fresh;
}

void expectEditsRepayAtMostTwoParts(const std::string& text, std::size_t limit) {
    // With parts of at most `limit` bytes this means at least eleven parts, so two new ones are a
    // small share. At 50000 the text needs more than 500000 bytes.
    ASSERT_GT(text.size(), 10 * limit);
    const Lines lines = splitLines(text);
    for (const Edit& edit : edits()) {
        Lines edited = lines;
        edit.apply(edited);
        const std::string before = joined(lines);
        EXPECT_LE(newParts(before, joined(edited), limit), 2u)
            << edit.name << ", limit " << limit << ", " << partTexts(before, limit).size()
            << " parts";
    }
}

TEST(PartCutter, AnEditRepaysOnlyItsPartAndOneNeighbourInGeneratedC) {
    const std::string text = joined(generatedC(1000000));
    for (const std::size_t limit : {50000u, 20000u, 8000u}) {
        expectEditsRepayAtMostTwoParts(text, limit);
    }
}

TEST(PartCutter, AnEditRepaysOnlyItsPartAndOneNeighbourInALargeHeader) {
    const std::filesystem::path header = "/usr/include/sqlite3.h";
    if (!std::filesystem::exists(header)) {
        GTEST_SKIP() << header << " missing (libsqlite3-dev)";
    }
    const std::string text = readWhole(header);
    for (const std::size_t limit : {50000u, 20000u, 8000u}) {
        expectEditsRepayAtMostTwoParts(text, limit);
    }
}

// What every cut must satisfy: the parts follow each other over the whole text, none is over the
// limit unless it is a single character, none but the last is under a sixteenth of the limit, a
// cut inside a line only splits a line of nearly the limit or more (where cutting before or
// after it would leave a part that small) and never a UTF-8 sequence, and the line numbers are
// those of the text.
void expectWellCut(const std::string& text, std::size_t limit) {
    const std::vector<TextPart> parts = cutIntoParts(text, limit);
    ASSERT_FALSE(parts.empty());
    std::size_t expectedBegin = 0;
    std::size_t linesBefore = 0;
    for (const TextPart& part : parts) {
        SCOPED_TRACE("part at " + std::to_string(part.begin) + ", limit " + std::to_string(limit));
        ASSERT_EQ(part.begin, expectedBegin);
        ASSERT_GT(part.end, part.begin);
        const std::string_view piece =
            std::string_view(text).substr(part.begin, part.end - part.begin);
        if (piece.size() > limit) {
            EXPECT_EQ(utf8SequenceLength(piece), piece.size());
        }
        if (part.end < text.size()) {
            EXPECT_GE(piece.size(), limit / 16) << "a part under a sixteenth of the limit";
        }
        EXPECT_EQ(part.firstLine, linesBefore + 1);
        const auto inside = static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        linesBefore += inside;
        EXPECT_EQ(part.lastLine, part.firstLine + inside - (piece.back() == '\n' ? 1 : 0));
        if (part.begin > 0 && text[part.begin - 1] != '\n') {
            const std::size_t lineStart = text.rfind('\n', part.begin - 1);
            const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
            const std::size_t newline = text.find('\n', part.begin);
            const std::size_t lineEnd = newline == std::string::npos ? text.size() : newline + 1;
            EXPECT_GT(lineEnd - from, limit - 2 * (limit / 16)) << "a short line was cut inside";
            // Walking the line's characters from its start lands on the cut.
            std::size_t at = from;
            while (at < part.begin) {
                const std::size_t length = utf8SequenceLength(std::string_view(text).substr(at));
                at += length == 0 ? 1 : length;
            }
            EXPECT_EQ(at, part.begin) << "cut inside a UTF-8 sequence";
        }
        expectedBegin = part.end;
    }
    EXPECT_EQ(expectedBegin, text.size());
}

std::string withCrLf(const std::string& text) {
    std::string converted;
    for (const char c : text) {
        if (c == '\n') {
            converted.push_back('\r');
        }
        converted.push_back(c);
    }
    return converted;
}

TEST(PartCutter, CutsEveryKindOfTextWithinTheLimitAtLineEnds) {
    const std::string c = joined(generatedC(300000));
    std::string longLine;
    for (int i = 0; longLine.size() < 200000; ++i) {
        longLine += i % 7 == 0   ? "\xc3\xa9t\xc3\xa9 "
                    : i % 5 == 0 ? "\xe2\x82\xac"
                                 : "\xf0\x9f\x98\x80x";
    }
    std::string invalid = c.substr(0, 120000);
    // 97 leaves 1 when divided by 3, so offsets 0, 97 and 194 get ff, c3 and 80 in turn: a byte
    // UTF-8 never uses, the lead byte of a pair, and a continuation byte.
    for (std::size_t i = 0; i < invalid.size(); i += 97) {
        invalid[i] = static_cast<char>(i % 3 == 0 ? 0xff : i % 3 == 1 ? 0xc3 : 0x80);
    }
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"C", c},
        {"CRLF", withCrLf(c)},
        {"no final newline", c.substr(0, c.size() - 1)},
        {"a single 200 KB line", longLine},
        {"a 200 KB line amid short ones",
         c.substr(0, 30000) + longLine + "\n" + c.substr(0, 30000)},
        {"invalid UTF-8", invalid},
        {"only line feeds", std::string(120000, '\n')},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        for (const std::size_t limit : {50000u, 4096u, 3u, 1u}) {
            if (limit < 100 && text.size() > 130000) {
                continue;  // a part per byte: right, but slow under the sanitizers
            }
            expectWellCut(text, limit);
        }
    }
}

TEST(PartCutter, ATextWithinTheLimitIsOnePartAndOneByteMoreIsTwo) {
    const std::string c = joined(generatedC(60000)).substr(0, 50001);
    // The last line is one more than the line feeds in the first 50000 bytes, which holds as long
    // as the last of those bytes is not itself a line feed.
    EXPECT_EQ(cutIntoParts(c.substr(0, 50000), 50000),
              (std::vector<TextPart>{
                  {0, 50000, 1,
                   static_cast<std::size_t>(std::count(c.begin(), c.begin() + 50000, '\n')) + 1}}));
    const std::vector<TextPart> over = cutIntoParts(c, 50000);
    ASSERT_EQ(over.size(), 2u);
    EXPECT_GT(over[0].end, 50000u / 4);
    EXPECT_EQ(c[over[0].end - 1], '\n');
    EXPECT_EQ(cutIntoParts("", 10), (std::vector<TextPart>{{0, 0, 1, 1}}));
    EXPECT_EQ(cutIntoParts("x", 1), (std::vector<TextPart>{{0, 1, 1, 1}}));
}

TEST(PartCutter, NoLineMakesAPartOfItsOwnBesideALargerStretch) {
    // A construct without blank lines, a lone "#endif" after a blank line, then another: the
    // line before "#endif" is the only place preferred for a cut in the first stretch, yet
    // cutting there would send "#endif" alone.
    std::string construct;
    for (int i = 0; construct.size() < 6000; ++i) {
        construct += "    value_" + std::to_string(i) + " += step;\n";
    }
    const std::string endif = construct + "\n#endif\n\n" + construct;
    expectWellCut(endif, 4096);
    for (const TextPart& part : cutIntoParts(endif, 4096)) {
        const std::string piece = endif.substr(part.begin, part.end - part.begin);
        EXPECT_NE(piece.find("value_"), std::string::npos) << "a part of only " << piece;
    }
    // A line just under the limit with only short lines beside it: it is cut inside rather than
    // leaving "#if X" or the "#endif" lines as a part.
    std::string lines = "#if X\n" + std::string(4050, 'x') + "\n";
    for (int i = 0; i < 10; ++i) {
        lines += "#endif\n";
    }
    const std::vector<TextPart> parts = cutIntoParts(lines, 4096);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_GE(parts[0].end, 4096u / 16);
    EXPECT_GE(lines.size() - parts[0].end, 4096u / 16);
    expectWellCut(lines, 4096);
}

// Only a function longer than the limit (the generated ones reach 25 KB) is cut inside.
TEST(PartCutter, PrefersACutBeforeATopLevelLineAfterABlankLine) {
    const std::string c = joined(generatedC(400000));
    const auto topLevelAt = [&c](std::size_t at) {
        return at >= 2 && c[at - 1] == '\n' && c[at - 2] == '\n' && c[at] != ' ';
    };
    for (const std::size_t limit : {50000u, 20000u}) {
        const std::vector<TextPart> parts = cutIntoParts(c, limit);
        ASSERT_GT(parts.size(), 10u);
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::size_t at = parts[i].begin;
            if (topLevelAt(at)) {
                continue;
            }
            std::size_t before = at;
            while (before > 0 && !topLevelAt(before)) {
                --before;
            }
            std::size_t after = at;
            while (after < c.size() && !topLevelAt(after)) {
                ++after;
            }
            // The nearest preferred places on both sides, or the ends of the text, must lie
            // further apart than the limit. At 1000 and 26000 they are 25000 apart, which excuses
            // a cut between them with limit 20000 but not with 50000.
            EXPECT_GT(after - before, limit) << "cut at " << at << ", limit " << limit;
        }
    }
}

TEST(NumberLines, PrefixesEveryLineWithItsNumberAndKeepsLineEnds) {
    // An empty text gets no number, a final line feed opens no further line, and a carriage return
    // stays in its line as an ordinary character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a", "1: a"},
        {"a\n", "1: a\n"},
        {"a\nb", "1: a\n2: b"},
        {"a\r\n\r\nb\r\n", "1: a\r\n2: \r\n3: b\r\n"},
        {"\n\n", "1: \n2: \n"},
    };
    for (const auto& [text, numbered] : cases) {
        EXPECT_EQ(numberLines(text), numbered) << text;
    }
}

}  // namespace
