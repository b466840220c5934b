/*
 * Checks the Markdown summary from its text helpers up to the whole document. The first tests feed
 * single strings to the escaping, code span and shortening functions; the later ones pass JSON
 * reports through `feed::markdownSummary` and search the text that comes back. Many expected rows
 * are built with the same escaping functions, so these tests rely on the helper tests for the
 * exact escapes. The shared fixture report brings hostile text, failed files and odd issues, while
 * reports built in place cover file sizes and the size limit. One test also runs the result
 * through a real renderer and is skipped where that is not installed.
 */
#include "report/markdown_summary.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/text_escape.h"
#include "report_fixture.h"
#include "support/child_process.h"
#include "support/report_feed.h"
#include "support/temp_dir.h"

namespace {

// Counts matches that do not overlap, as the search goes on behind each match. `part` must not be
// empty, or the search would never advance.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Returns the lines without their newlines. Text after the last newline is not returned: "a\nb"
// gives only "a".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// The HTML that GitHub's Markdown renderer (cmark-gfm, with raw HTML let through as GitHub does
// before sanitising) makes of `markdown`; nothing when the renderer is not installed.
std::optional<std::string> renderedHtml(const std::string& markdown) {
    const char* renderer = "/usr/bin/cmark-gfm";
    if (!std::filesystem::exists(renderer)) {
        return std::nullopt;
    }
    // The folder holds the input file, so it has to outlive the child process that reads it.
    const TempDir dir;
    ChildOptions options;
    // Tables, bare links and strikethrough are extensions that the renderer leaves off unless
    // asked. With them on, text that would turn into a link or struck-out text on GitHub does so
    // here too.
    options.args = {"--unsafe", "-e", "table",         "-e",
                    "autolink", "-e", "strikethrough", dir.write("summary.md", markdown).string()};
    const ChildResult result = runChild(renderer, options);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the caller still gets whatever was printed.
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result.out;
}

TEST(MarkdownTextTest, EscapesHostileText) {
    // U+2060, the word joiner: it is invisible, and behind an "@" it parts the sign from the name,
    // so that no mention comes of it.
    const std::string wj = "\xE2\x81\xA0";
    // An entity in the input is text like any other: its "&" and "#" are escaped in turn, so
    // "&#124;" becomes "&amp;&#35;124;" and is shown as it was written. "\r\n" makes one <br>, not
    // two. A tab or another control character becomes one blank each. Each byte that is not part
    // of valid UTF-8 becomes its own U+FFFD, so the three bytes of an encoded surrogate give
    // three.
    const struct {
        const char* text;
        std::string escaped;
    } cases[] = {
        {"plain words, digits 123.", "plain words, digits 123."},
        {"a | b", "a &#124; b"},
        {"`code`", "&#96;code&#96;"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"&amp; &#124;", "&amp;amp; &amp;&#35;124;"},
        {"one\ntwo\r\nthree\rfour", "one<br>two<br>three<br>four"},
        {"*em* _em_ ~~del~~ **b**",
         "&#42;em&#42; &#95;em&#95; &#126;&#126;del&#126;&#126; &#42;&#42;b&#42;&#42;"},
        {"[link](http://x) ![img](y)", "&#91;link&#93;(http://x) !&#91;img&#93;(y)"},
        {"\\| $x$ # h", "&#92;&#124; &#36;x&#36; &#35; h"},
        {"@param n", "@" + wj + "param n"},
        {"tab\there\x01\x7F", "tab here  "},
        {"quote \"x\"", "quote &quot;x&quot;"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        // Text that reorders or breaks what follows without being seen shows by name.
        {"a\xE2\x80\xAE"
         "b\xE2\x80\xAA"
         "c\xE2\x81\xA6"
         "d\xE2\x81\xA9"
         "e",
         "a&lt;U+202E&gt;b&lt;U+202A&gt;c&lt;U+2066&gt;d&lt;U+2069&gt;e"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", "line&lt;U+2028&gt;para&lt;U+2029&gt;"},
        // Their neighbours are ordinary text: U+2027, U+202F, U+2065 (unassigned), U+206A.
        {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"bad \xFF \xC0\xAF \xED\xA0\x80 end",
         "bad \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD "
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(markdownText(c.text), c.escaped) << c.text;
    }
}

TEST(MarkdownTextTest, BackticksOfTheModelBecomeEscapedCodeSpans) {
    // A span closes only at a run of as many backticks as opened it. In "``a` b`c" the run of two
    // finds no partner and stays text, and the two single ones then enclose " b". That blank
    // stays, because blanks are dropped only when there is one at both ends. Inside a span the
    // text is escaped as well, since the span is written as a <code> tag and not with backticks.
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"use `std::string` here", "use <code>std::string</code> here"},
        {"`<script>` | `a*b*`", "<code>&lt;script&gt;</code> &#124; <code>a&#42;b&#42;</code>"},
        {"``a ` b``", "<code>a &#96; b</code>"},
        {"`` `x` ``", "<code>&#96;x&#96;</code>"},  // one blank at each end is dropped
        {"`  `", "<code>  </code>"},                // all blanks: kept
        {"`open only", "&#96;open only"},
        {"``a` b`c", "&#96;&#96;a<code> b</code>c"},  // a run matches one of its own length
        {"`one\ntwo`", "<code>one<br>two</code>"},
        {"``", "&#96;&#96;"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(markdownTextWithCode(c.text), c.escaped) << c.text;
    }
}

TEST(ShortenedTextTest, CutsToTheLimitInCharactersWithAnEllipsis) {
    // The ellipsis counts as one of the characters allowed: "abcdef" cut to 5 keeps four letters
    // and the ellipsis, and a limit of 1 leaves the ellipsis alone. Text of exactly the limit
    // stays whole.
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string e = "\xC3\xA9";             // 2 bytes
    // Characters of several bytes show that the limit counts characters and that a cut never lands
    // inside one: with a limit of 4, "ab" and one clef remain before the ellipsis, 6 bytes for 3
    // characters.
    const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
    const auto times = [](const std::string& piece, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += piece;
        }
        return text;
    };
    const struct {
        std::string text;
        std::size_t most;
        std::string shortened;
    } cases[] = {
        {"", 5, ""},
        {"abcde", 5, "abcde"},
        {"abcdef", 5, "abcd" + ellipsis},
        {times(e, 5), 5, times(e, 5)},
        {times(e, 6), 5, times(e, 4) + ellipsis},
        {"ab" + clef + clef + "c", 4, "ab" + clef + ellipsis},
        {"a\xFF\xFE"
         "bcd",
         4, "a\xFF\xFE" + ellipsis},  // a stray byte is one character
        {"xy", 1, ellipsis},
        {times("d", 2000), kMostTextCharacters, times("d", 2000)},
        {times(e, 1000 * 1000), kMostTextCharacters, times(e, 1999) + ellipsis},
    };
    for (const auto& c : cases) {
        // Cases at the default limit call the form without a limit, so that the default itself is
        // tested. Their results show it to be 2000: 2000 letters stay, and a million become 1999
        // and the ellipsis.
        EXPECT_EQ(
            c.most == kMostTextCharacters ? shortenedText(c.text) : shortenedText(c.text, c.most),
            c.shortened)
            << c.text.substr(0, 40) << " / " << c.most;
    }
}

TEST(MarkdownSummaryTest, OneHugeTextLeavesRoomForEveryOtherIssue) {
    // One description of 1 MB among twenty ordinary high issues, each in its own file.
    json report = json::array();
    const std::string huge(1000 * 1000, 'h');
    // File 0 carries the huge text three times, as its summary, its description and its fix; the
    // other twenty are ordinary.
    for (int i = 0; i < 21; ++i) {
        const std::string description = i == 0 ? huge : "issue " + std::to_string(i);
        report.push_back({{"file", "./f" + std::to_string(i) + ".c"},
                          {"result",
                           {{"summary", i == 0 ? huge : "s"},
                            {"issues",
                             {{{"severity", "high"},
                               {"line", 1},
                               {"description", description},
                               {"suggested_fix", i == 0 ? huge : "fix"}}}}}}});
    }
    // The error is shortened as a whole, prefix included: "API Error: " takes 11 characters, which
    // leaves 1988 of the 1999 before the ellipsis.
    report.push_back({{"file", "./failed.c"}, {"result", {{"error", "API Error: " + huge}}}});
    const std::string text = feed::markdownSummary(report, ".", RunSummary{});
    // Nothing was left out for lack of room, which is the point of cutting single texts.
    EXPECT_EQ(text.find("not shown"), std::string::npos);
    EXPECT_EQ(occurrences(text, "| high | "), 2 * 21u);  // in the table and in the sections
    EXPECT_EQ(occurrences(text, "<details>"), 21u);
    // The error's shorter run of 1988 does not match this, so the count below covers only file 0:
    // 2 for the description, 2 for the fix and 1 for the summary.
    const std::string cut = std::string(1999, 'h') + "\xE2\x80\xA6";
    // Description and fix in the table and the section, the summary in the section.
    EXPECT_EQ(occurrences(text, cut), 5u);
    EXPECT_EQ(occurrences(text, "API Error: " + std::string(1988, 'h') + "\xE2\x80\xA6 |"), 1u);
    // No text reaches the summary with 2000 of its letters in a row, so no place writes it uncut.
    EXPECT_EQ(text.find(std::string(2000, 'h')), std::string::npos);
}

TEST(MarkdownSummaryTest, CountsTokensAndSeverities) {
    const std::string text = feed::markdownSummary(fixtureReport(), ".", fixtureSummary());
    // The outcomes add up to the files found: 2 + 1 + 1 + 2 = 6. Issues of unknown severity have a
    // row of their own and are not added to the medium row, which stays at 1.
    for (const char* row :
         {"| Found | 6 |", "| Reviewed by the model | 2 |", "| From the cache | 1 |",
          "| Failed | 1 |", "| Not sent (too large, empty or unreadable) | 2 |", "| Critical | 1 |",
          "| High | 1 |", "| Medium | 1 |", "| Low | 3 |", "| Unknown (counted as medium) | 3 |"}) {
        // The newline pins the end of the row, so a row with further cells would not match.
        EXPECT_NE(text.find(std::string(row) + "\n"), std::string::npos) << row;
    }
    EXPECT_NE(text.find("Tokens: 1545 (prompt 1200, completion 345)\n"), std::string::npos);
    EXPECT_NE(text.find("(12.3 s)"), std::string::npos);
    // The text ends with the last section, so no note about files left out follows it.
    EXPECT_TRUE(text.ends_with("</details>\n"));

    // The token numbers stay set in this copy; `sawUsage` alone decides whether the line is
    // written.
    RunSummary withoutUsage = fixtureSummary();
    withoutUsage.sawUsage = false;
    EXPECT_EQ(feed::markdownSummary(fixtureReport(), ".", withoutUsage).find("Tokens"),
              std::string::npos);
    // Lines for parts and second turns appear only when their count is not zero. The fixture's
    // text serves as the case without them, and a copy with one field changed as the case with
    // them.
    EXPECT_EQ(text.find("Parts of files"), std::string::npos) << "no file was reviewed in parts";
    RunSummary withParts = fixtureSummary();
    withParts.partsSent = 12;
    EXPECT_NE(feed::markdownSummary(fixtureReport(), ".", withParts)
                  .find("\nParts of files over the size limit sent to the model: 12\n\n"),
              std::string::npos);
    EXPECT_EQ(text.find("second turn"), std::string::npos) << "no answer needed one";
    RunSummary withRepairs = fixtureSummary();
    withRepairs.repaired = 3;
    EXPECT_NE(feed::markdownSummary(fixtureReport(), ".", withRepairs)
                  .find("\n3 reviews needed a second turn\n\n"),
              std::string::npos);
}

TEST(MarkdownSummaryTest, ListsSevereIssuesFailuresAndOneSectionPerReview) {
    const std::string text = feed::markdownSummary(fixtureReport(), ".", fixtureSummary());
    // A path goes through the plain escaping, where a backtick is just a character. Descriptions
    // and fixes go through the one that makes code spans.
    const std::string file = markdownText(kFixtureSpacedFile);
    const std::size_t critical =
        text.find("| critical | " + file + ":12 | " + markdownTextWithCode(kHostileDescription) +
                  " | " + markdownTextWithCode(kHostileFix) + " |\n");
    // A line given as a string is no line number, so the location is the file alone, without the
    // ":12" of the row above.
    const std::size_t high = text.find("| high | " + file + " | Line given as a string | ");
    EXPECT_NE(critical, std::string::npos);
    EXPECT_NE(high, std::string::npos);
    // Critical issues come before high ones in the table.
    EXPECT_LT(critical, high);

    // The fixture's files do not exist: no size.
    EXPECT_NE(
        text.find("| ./src/lost.cs |  | failed | API Error: HTTP request failed with status 500 |"),
        std::string::npos);
    EXPECT_NE(text.find("| ./big.cpp |  | not sent | File too large for analysis: ./big.cpp |"),
              std::string::npos);
    // One section for each of the three reviews, two from the model and one from the cache. Files
    // that failed or were not sent appear only in the table of files without a review.
    EXPECT_EQ(occurrences(text, "<details>"), 3u);
    EXPECT_EQ(occurrences(text, "</details>"), 3u);
    EXPECT_NE(text.find("<summary>" + file + ": 7 issues</summary>"), std::string::npos);
    EXPECT_NE(text.find("<summary>./src/odd.php: 0 issues</summary>"), std::string::npos);

    // A review without an "issues" entry counts as one with no issues, and the heading stays with
    // "None." below it.
    const json clean = json::array({{{"file", "./a.c"}, {"result", {{"summary", "fine"}}}}});
    EXPECT_NE(feed::markdownSummary(clean, ".", RunSummary{})
                  .find("### Critical and high issues\n\nNone.\n"),
              std::string::npos);
}

TEST(MarkdownSummaryTest, FilesWithoutAReviewGiveTheirSizeAndReason) {
    // The sizes are read from the disk, so these files really exist, unlike the fixture's, whose
    // size cell is empty.
    const TempDir dir;
    const std::string big = dir.write("big.cpp", std::string(50001, 'x')).string();
    // One byte, for the singular in "1 byte".
    const std::string one = dir.write("one.h", "x").string();
    const std::string empty = dir.write("empty.h", "").string();
    // The words of the error decide the outcome. "API Error: not sent:" gives "not sent", although
    // an "API Error:" with another text, such as the fixture's status 500, gives "failed".
    const json report = json::array({
        {{"file", big}, {"result", {{"error", "File too large for analysis: " + big}}}},
        {{"file", one},
         {"result",
          {{"error",
            "API Error: not sent: the model endpoint answered "
            "HTTP 401 to an earlier request"}}}},
        {{"file", empty},
         {"result", {{"error", "Could not read file or file is empty: " + empty}}}},
    });
    const std::string text = feed::markdownSummary(report, dir.str(), RunSummary{});
    EXPECT_NE(text.find("| File | Size | Outcome | Reason |\n|:--|--:|:--|:--|\n"),
              std::string::npos)
        << text;
    // The paths are escaped for the comparison too, since the name of a temporary folder may hold
    // characters that the summary escapes.
    for (const std::string& row :
         {"| " + markdownText(big) + " | 50001 bytes | not sent | " +
              markdownText("File too large for analysis: " + big) + " |\n",
          "| " + markdownText(one) +
              " | 1 byte | not sent | API Error: not sent: the model endpoint answered HTTP 401 to "
              "an earlier request |\n",
          "| " + markdownText(empty) + " | 0 bytes | not sent | " +
              markdownText("Could not read file or file is empty: " + empty) + " |\n"}) {
        EXPECT_NE(text.find(row), std::string::npos) << row << "\n" << text;
    }
}

TEST(MarkdownSummaryTest, EveryTableRowKeepsItsCellsAndNoRawMarkupSurvives) {
    const std::string text = feed::markdownSummary(fixtureReport(), ".", fixtureSummary());
    // `validUtf8` finds nothing to replace, so the text is valid UTF-8 already, whatever bytes the
    // fixture holds.
    EXPECT_EQ(validUtf8(text), text);
    // Code spans are written as tags and other backticks as entities, so not even one may be left.
    EXPECT_EQ(text.find('`'), std::string::npos);
    // Each table's rows have as many cell separators as its head.
    std::size_t pipes = 0;
    for (const std::string& line : linesOf(text)) {
        // A line outside a table resets the count, so the next row starts a new table and sets the
        // number for its rows.
        if (!line.starts_with("|")) {
            pipes = 0;
            continue;
        }
        // A "|" in a text is written as an entity, so each one found here separates cells. A raw
        // one from the fixture would make its row differ from the head.
        const std::size_t here = occurrences(line, "|");
        if (pipes == 0) {
            pipes = here;
        }
        EXPECT_EQ(here, pipes) << line;
    }
    // The only tags are the summary's own, code spans included.
    for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        // The tag runs from "<" to the next ">". A "<" that no ">" follows fails the check below
        // as well, because what is cut out then equals none of the names.
        const std::string tag = text.substr(at, text.find('>', at) - at + 1);
        EXPECT_TRUE(tag == "<br>" || tag == "<details>" || tag == "</details>" ||
                    tag == "<summary>" || tag == "</summary>" || tag == "<code>" ||
                    tag == "</code>")
            << tag;
    }
}

TEST(MarkdownSummaryTest, RendersAsIntendedOnGitHub) {
    const std::optional<std::string> html =
        renderedHtml(feed::markdownSummary(fixtureReport(), ".", fixtureSummary()));
    if (!html) {
        GTEST_SKIP() << "cmark-gfm is not installed";
    }
    // Nothing the model wrote became markup but its code spans: no script, no bold, no
    // emphasis, no link, no heading from the summary's "# not a heading".
    for (const char* markup : {"<script", "<b>", "<em>", "<del>", "<a ", "<h1>"}) {
        // "<a " matters because the renderer runs with its autolink extension, which turns bare
        // addresses into links.
        EXPECT_EQ(html->find(markup), std::string::npos) << markup << "\n" << *html;
    }
    // Tables: the counts, the severities, the severe issues, the files without a review, and one
    // for each of the two reviews with issues.
    EXPECT_EQ(occurrences(*html, "<table>"), 6u) << *html;
    // All three sections are there, but the one without issues has no table, hence 4 + 2 tables
    // above.
    EXPECT_EQ(occurrences(*html, "<details>"), 3u);
    // The texts come out as written.
    EXPECT_NE(
        html->find("Overflow in <code>buf[16]</code> | see &lt;script&gt;alert(1)&lt;/script&gt; "
                   "&amp; *here*<br>second line<br>third"),
        std::string::npos)
        << *html;
    EXPECT_NE(html->find("<summary>./src/a b \xC3\xA9t\xC3\xA9.cpp: 7 issues</summary>"),
              std::string::npos)
        << *html;
    EXPECT_NE(html->find("Mixed | quality &lt;b&gt;bold&lt;/b&gt;<br># not a heading"),
              std::string::npos)
        << *html;
}

TEST(MarkdownSummaryTest, StaysWithinItsSizeAndSaysWhatItLeftOut) {
    // 1 000 reviewed files with 5 long issues each: several MiB in full.
    json report = json::array();
    // Each file brings one critical and two high issues, so 3000 rows compete for the table of
    // severe issues alone. The pipe and the backticks in the descriptions grow when escaped, so
    // the limit has to hold for the text as written.
    for (int i = 0; i < 1000; ++i) {
        json issues = json::array();
        for (const char* severity : {"critical", "high", "medium", "low", "high"}) {
            issues.push_back({{"severity", severity},
                              {"line", i + 1},
                              {"description", std::string(400, 'd') + " | `x`"},
                              {"suggested_fix", std::string(100, 'f')}});
        }
        report.push_back({{"file", "./src/f" + std::to_string(i) + ".c"},
                          {"result", {{"summary", "s"}, {"issues", std::move(issues)}}}});
    }
    report.push_back({{"file", "./late.c"}, {"result", {{"error", "API Error: late"}}}});
    RunSummary summary;
    summary.found = 1001;
    summary.fromModel = 1000;
    summary.failed = 1;

    const std::string text = feed::markdownSummary(report, ".", summary);
    // The limit is in bytes and includes the notes about what was left out.
    EXPECT_LE(text.size(), kMarkdownSummaryLimit);
    EXPECT_NE(text.find("| Found | 1001 |"), std::string::npos);
    // The counts are those of the whole report, not of the rows that found room.
    EXPECT_NE(text.find("| Critical | 1000 |"), std::string::npos);
    EXPECT_NE(text.find("| critical | ./src/f0.c:1 | "), std::string::npos);
    EXPECT_NE(text.find("More critical and high issues not shown, to keep this summary within its "
                        "size: "),
              std::string::npos);
    EXPECT_NE(text.find("More reviewed files not shown, to keep this summary within its size: "
                        "1000 (the JSON report has them all).\n"),
              std::string::npos);
    // The note about the files is the very last line. It names all 1000 of them, so not one
    // section found room.
    EXPECT_TRUE(text.ends_with("(the JSON report has them all).\n"));

    // A limit just below the full size: the sections that do not fit are counted.
    const std::string full = feed::markdownSummary(fixtureReport(), ".", fixtureSummary());
    // One byte less than the full text needs, so at least one section has to go.
    const std::string cut =
        feed::markdownSummary(fixtureReport(), ".", fixtureSummary(), full.size() - 1);
    EXPECT_LE(cut.size(), full.size() - 1);
    // The note takes room as well and may cost more than one section. The test therefore does not
    // fix how many are shown, but requires that those shown and those in the note add up to 3.
    const std::size_t shown = occurrences(cut, "<details>");
    EXPECT_LT(shown, 3u);
    EXPECT_TRUE(
        cut.ends_with("More reviewed files not shown, to keep this summary within its size: " +
                      std::to_string(3 - shown) + " (the JSON report has them all).\n"))
        << cut;
}

}  // namespace
