/*
 * Feeds reviewed files to an HtmlPageSink, lets it write a page into a temporary folder and
 * searches the HTML that comes out. Most tests go through writePage, which adds the entries in
 * order, calls finish once and brings back exit status, page text and stderr; the last two drive
 * the sink themselves to see a failed write and a missing finish. Checked are the escaping of
 * foreign text, the code snippets, the order of files and issues, and the counts. The expectations
 * quote exact markup, so a change to the page's tags or class names has to be made here too.
 */
#include "report/html_page.h"

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/text_escape.h"
#include "report_fixture.h"
#include "support/report_feed.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Counts matches that do not overlap, as the search resumes behind the last one. `part` must not
// be empty: the position would then never move on and the loop would not end.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

json review(const std::string& file, const json& issues, const std::string& summary = "") {
    return {
        {"file", file},
        {"language", 0},
        {"result",
         {{"md5", "0cc175b9c0f1b6a831c399e269772661"}, {"summary", summary}, {"issues", issues}}}};
}

// `line` is json rather than a number so that a test can also pass null for a missing line or a
// string such as "7", which the page must not take for a line.
json issue(const char* severity, const json& line, const std::string& description) {
    return {{"severity", severity},
            {"line", line},
            {"description", description},
            {"suggested_fix", "fix it"}};
}

struct Entry {
    json entry;
    std::string content;
};

struct Page {
    // Starts at -1 so that a status never filled in cannot pass for the 0 of success.
    int status = -1;
    std::string html;
    std::string err;
};

// Runs a sink through its whole life and returns what it left. The default summary is the
// fixture's and is not derived from `entries`, so the page's run counts need not match the number
// of files fed.
Page writePage(const std::vector<Entry>& entries, HtmlPageOptions options = {},
               const RunSummary& summary = fixtureSummary()) {
    const TempDir dir;
    const fs::path path = dir.path() / "review.html";
    HtmlPageSink page(path.string(), std::move(options));
    for (const Entry& entry : entries) {
        page.add(ReviewedFile{entry.entry, entry.content, feed::outcomeOf(entry.entry)});
    }
    // Only finish runs under the capture, since that is where the page is written and a failure
    // reported.
    testing::internal::CaptureStderr();
    page.finish(summary);
    Page written;
    written.err = testing::internal::GetCapturedStderr();
    written.status = exitCode(page.exitStatus());
    // The page must be read here, before `dir` goes out of scope and takes its folder along. If
    // nothing was written, html stays empty.
    if (fs::exists(path)) {
        written.html = readWholeFile(path);
    }
    return written;
}

// The <pre> of the issue whose description is `description`.
std::string snippetOf(const std::string& html, const std::string& description) {
    // The description is matched as it stands in the page, so a caller has to pass it already
    // escaped and with its code spans; the tests here use plain words.
    const std::size_t at = html.find("<p class=\"desc\">" + description + "</p>");
    if (at == std::string::npos) {
        return "(no such issue)";
    }
    // The end of the list item bounds the search: an issue without a snippet would otherwise be
    // given the <pre> of a later issue.
    const std::size_t end = html.find("</li>", at);
    const std::size_t pre = html.find("<pre class=\"code\">", at);
    if (pre == std::string::npos || pre > end) {
        return "";
    }
    // The 6 is the length of "</pre>", so the closing tag is part of the result.
    return html.substr(pre, html.find("</pre>", pre) + 6 - pre);
}

TEST(HtmlTextTest, EscapesForElementsAndAttributes) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // The text with the NUL needs its length, 13, or the string would end at that byte. Some
    // literals are split because a hex escape swallows every hex digit after it: "\x07" followed
    // by "del" would read on into the d and e. Tab, line feed and return pass unchanged, other
    // controls appear as <U+....>, and an invalid byte becomes one U+FFFD each, so the three bytes
    // of an encoded surrogate give three.
    const std::vector<Case> cases = {
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"<img src=x onerror=\"a&b\">", "&lt;img src=x onerror=&quot;a&amp;b&quot;&gt;"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {std::string("nul\0bell\x07"
                     "del\x7F",
                     13),
         "nul&lt;U+0000&gt;bell&lt;U+0007&gt;del&lt;U+007F&gt;"},
        {"caf\xC3\xA9 \xF0\x9F\x94\x92", "caf\xC3\xA9 \xF0\x9F\x94\x92"},
        {"bad \xFF\xC0\xAF"
         " end",
         "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"\xED\xA0\x80 surrogate", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
        {"a\xE2\x80\xAE"
         "b\xE2\x80\xAA"
         "c",
         "a&lt;U+202E&gt;b&lt;U+202A&gt;c"},
        {"\xE2\x81\xA6x\xE2\x81\xA9", "&lt;U+2066&gt;x&lt;U+2069&gt;"},
        {"l\xE2\x80\xA8p\xE2\x80\xA9", "l&lt;U+2028&gt;p&lt;U+2029&gt;"},
        // Neighbours of the controls stay as they are.
        {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(htmlText(c.text), c.escaped) << c.text;
    }
}

TEST(HtmlPageTest, SnippetsShowThreeLinesAroundTheIssueLineMarked) {
    std::string content;
    for (int line = 1; line <= 10; ++line) {
        content += "code <" + std::to_string(line) + ">" + (line == 6 ? "\r\n" : "\n");
    }
    const json issues =
        json::array({issue("high", 5, "middle"), issue("low", 1, "first"), issue("low", 10, "last"),
                     issue("medium", 11, "outside"), issue("medium", json(), "no line")});
    const Page page = writePage({{review("./a.cpp", issues), content}});
    ASSERT_EQ(page.status, 0) << page.err;

    EXPECT_EQ(snippetOf(page.html, "middle"),
              "<pre class=\"code\"><span class=\"ln\">2\n3\n4\n5\n6\n7\n8</span>code &lt;2&gt;\n"
              "code &lt;3&gt;\ncode &lt;4&gt;\n<mark data-line=\"5\">code &lt;5&gt;</mark>\n"
              "code &lt;6&gt;\ncode &lt;7&gt;\ncode &lt;8&gt;</pre>");
    EXPECT_EQ(snippetOf(page.html, "first"),
              "<pre class=\"code\"><span class=\"ln\">1\n2\n3\n4</span><mark data-line=\"1\">code "
              "&lt;1&gt;</mark>\ncode &lt;2&gt;\ncode &lt;3&gt;\ncode &lt;4&gt;</pre>");
    EXPECT_EQ(snippetOf(page.html, "last"),
              "<pre class=\"code\"><span class=\"ln\">7\n8\n9\n10</span>code &lt;7&gt;\ncode "
              "&lt;8&gt;\ncode &lt;9&gt;\n<mark data-line=\"10\">code &lt;10&gt;</mark></pre>");
    EXPECT_EQ(snippetOf(page.html, "outside"), "");
    EXPECT_EQ(snippetOf(page.html, "no line"), "");
    // An issue with a null line is still listed, with these words in place of a number.
    EXPECT_NE(page.html.find("no line given"), std::string::npos);

    // A review without content (nothing was read) shows no code either.
    const Page empty = writePage({{review("./b.cpp", json::array({issue("high", 1, "one")})), ""}});
    EXPECT_EQ(snippetOf(empty.html, "one"), "");
}

TEST(HtmlPageTest, SnippetLinesAreCutAfterFiveHundredCharacters) {
    // The marked line and its neighbours alike; the cut counts characters, never splits a UTF-8
    // sequence, and comes before escaping.
    const std::string e = "\xC3\xA9";
    // Repeats a whole string rather than a char, as needed for the two-byte letter and for "&lt;".
    auto times = [](const std::string& text, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += text;
        }
        return out;
    };
    // 500 characters stay whole and the 501st brings the ellipsis. "a" with 500 two-byte letters
    // is 501 characters in 1001 bytes, so the a and 499 letters remain; a cut by bytes would fall
    // elsewhere. 2000 "<" become 500 complete "&lt;", which shows that escaping comes after the
    // cut. An invalid byte counts as one character.
    const struct {
        std::string line;
        std::string shown;
    } cases[] = {
        {times("a", 500), times("a", 500)},
        {times("a", 501), times("a", 500) + "\u2026"},
        {times(e, 600), times(e, 500) + "\u2026"},
        {"a" + times(e, 500), "a" + times(e, 499) + "\u2026"},
        {times("<", 2000), times("&lt;", 500) + "\u2026"},
        {times("\xFF", 501), times("\xEF\xBF\xBD", 500) + "\u2026"},
    };
    for (const auto& c : cases) {
        const std::string content = "int x;\n" + c.line + "\n";
        // One issue sits on each line, so the long second line is shown once as a neighbour and
        // once as the marked line.
        const Page page = writePage(
            {{review("./a.cpp", json::array({issue("low", 1, "above"), issue("low", 2, "on")})),
              content}});
        ASSERT_EQ(page.status, 0) << page.err;
        EXPECT_EQ(snippetOf(page.html, "above"),
                  "<pre class=\"code\"><span class=\"ln\">1\n2</span><mark data-line=\"1\">int "
                  "x;</mark>\n" +
                      c.shown + "</pre>")
            << c.line.size();
        // The ellipsis belongs inside the mark, as part of the shown line.
        EXPECT_EQ(snippetOf(page.html, "on"),
                  "<pre class=\"code\"><span class=\"ln\">1\n2</span>int x;\n<mark "
                  "data-line=\"2\">" +
                      c.shown + "</mark></pre>")
            << c.line.size();
    }
}

TEST(HtmlPageTest, HostileTextsStayTextAndOnlyThePagesOwnMarkupIsThere) {
    // Each foreign text carries markup of its own: file name, summary, description and source code
    // here, name and error message in the second entry. One place that forgets to escape therefore
    // changes a count below.
    const std::string hostileName = "./<img src=x onerror=alert(1)>\"'.cpp";
    const std::string hostile = "</style><script>alert(1)</script><a href=\"javascript:x\">";
    const std::string code = "int x; // </pre><script>bad()</script>\n";
    const Page page = writePage({
        {review(hostileName, json::array({issue("critical", 1, hostile)}), hostile), code},
        {{{"file", "./<b>lost</b>.cs"},
          {"language", 1},
          {"result", {{"error", "API Error: <i>down</i>"}}}},
         ""},
    });
    ASSERT_EQ(page.status, 0) << page.err;
    // The single script and the single style end are the page's own; raw tags from the description
    // or the code would raise these counts.
    EXPECT_EQ(occurrences(page.html, "<script"), 1u);
    EXPECT_EQ(occurrences(page.html, "</style>"), 1u);
    EXPECT_EQ(occurrences(page.html, "<img"), 0u);
    EXPECT_EQ(occurrences(page.html, "<b>"), 0u);
    EXPECT_EQ(occurrences(page.html, "<i>"), 0u);
    // The words javascript:x may stay as text. What must not occur is the raw quote and bracket
    // behind them, which would mean a live attribute.
    EXPECT_EQ(occurrences(page.html, "javascript:x\">"), 0u);
    EXPECT_EQ(occurrences(page.html, htmlText(hostile)), 2u);  // the summary and the description
    EXPECT_NE(page.html.find("<h3>" + htmlText(hostileName) + "</h3>"), std::string::npos);
    // The final newline is taken off because the snippet shows the line without its line end.
    EXPECT_NE(page.html.find(htmlText(code.substr(0, code.size() - 1))), std::string::npos);
    // Every link is to a place in the page.
    const std::regex href("href=\"([^\"]*)\"");
    // The escaped link in the description has &quot; after href= and so does not match; what the
    // pattern finds are real attributes.
    for (auto it = std::sregex_iterator(page.html.begin(), page.html.end(), href);
         it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE((*it)[1].str().starts_with("#f")) << (*it)[1].str();
    }
}

TEST(HtmlPageTest, CountsTheRunAndListsFilesWorstFirst) {
    const Page page = writePage({
        {review("./clean.cpp", json::array()), "x\n"},
        {review("./lows.cpp", json::array({issue("low", 1, "l1"), issue("low", 1, "l2")})), "x\n"},
        {review("./unknown.cpp", json::array({issue("odd", 1, "u")})), "x\n"},
        {review("./high.cpp", json::array({issue("high", 1, "h"), issue("low", 1, "l3")})), "x\n"},
        {{{"file", "./big.cpp"},
          {"language", 0},
          {"result", {{"error", "File too large for analysis: ./big.cpp"}}}},
         ""},
    });
    ASSERT_EQ(page.status, 0) << page.err;
    std::vector<std::string> order;
    // Matches rows whose name is a link into the page. The file that was not sent has its name as
    // plain text, so ./big.cpp is absent from `order`.
    const std::regex row(
        "<tr data-file=\"\\d+\"><td class=\"name\"><a href=\"#f\\d+\">([^<]*)</a>");
    for (auto it = std::sregex_iterator(page.html.begin(), page.html.end(), row);
         it != std::sregex_iterator(); ++it) {
        order.push_back((*it)[1].str());
    }
    // The severity "odd" is none the page knows and counts as unknown, which puts its file ahead
    // of one with two low issues.
    EXPECT_EQ(order, (std::vector<std::string>{"./high.cpp", "./unknown.cpp", "./lows.cpp",
                                               "./clean.cpp"}));
    EXPECT_NE(page.html.find("<span class=\"badge high\">high</span></th><td class=\"total\">1"
                             "</td><td class=\"shown\" data-shown=\"high\">1</td>"),
              std::string::npos);
    // Low issues: two in lows.cpp and one in high.cpp. All issues: 2 + 1 + 2 = 5, with none from
    // clean.cpp.
    EXPECT_NE(page.html.find("data-shown=\"low\">3<"), std::string::npos);
    EXPECT_NE(page.html.find("data-shown=\"all\">5<"), std::string::npos);
    // Five entries were fed and one of them was not sent, yet the page says 6 and 2: these numbers
    // come from the summary given to finish.
    EXPECT_NE(page.html.find("<th scope=\"row\">Found</th><td>6</td>"), std::string::npos);
    EXPECT_NE(page.html.find("<th scope=\"row\">Not sent (too large, empty or unreadable)</th>"
                             "<td>2</td>"),
              std::string::npos);
    // The file is gone: its size cannot be told.
    EXPECT_NE(page.html.find("<td class=\"name\">./big.cpp</td><td><span class=\"outcome "
                             "not-sent\">not sent</span></td><td class=\"n size\">unknown</td>"
                             "<td class=\"reason\">File too large"),
              std::string::npos);
    // The policy forbids every fetch and lets only the page's own style and script run.
    EXPECT_NE(page.html.find("content=\"default-src 'none'; style-src 'sha256-"),
              std::string::npos);
    EXPECT_NE(page.html.find("'; script-src 'sha256-"), std::string::npos);
}

// The names of the rows of the files table, top to bottom.
std::vector<std::string> rowOrder(const std::string& html) {
    std::vector<std::string> order;
    // The captured name ends at the first "<" and is the escaped text of the page, so a name with
    // markup characters would come back escaped. Rows without a link are passed over.
    const std::regex row(
        "<tr data-file=\"\\d+\"><td class=\"name\"><a href=\"#f\\d+\">([^<]*)</a>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row);
         it != std::sregex_iterator(); ++it) {
        order.push_back((*it)[1].str());
    }
    return order;
}

TEST(HtmlPageTest, RanksFilesByTheirCountsFromTheWorstSeverityDown) {
    // Appends `count` equal issues to those in `also`, so that nested calls build a mix:
    // many("low", 48, many("high", 1)) gives one high issue followed by 48 low ones.
    const auto many = [](const char* severity, int count, const json& also = json::array()) {
        json issues = also;
        for (int i = 0; i < count; ++i) {
            issues.push_back(issue(severity, 1, severity));
        }
        return issues;
    };
    const Page page = writePage({
        {review("./one-high-many-low.cpp", many("low", 48, many("high", 1))), "x\n"},
        {review("./many-high.cpp", many("high", 23)), "x\n"},
        {review("./two-high.cpp", many("high", 2)), "x\n"},
        {review("./two-high-one-medium.cpp", many("medium", 1, many("high", 2))), "x\n"},
        {review("./one-critical.cpp", many("critical", 1)), "x\n"},
        {review("./medium-and-unknown.cpp", many("odd", 1, many("medium", 1))), "x\n"},
        {review("./two-medium.cpp", many("medium", 2)), "x\n"},
        {review("./also-two-high.cpp", many("high", 2)), "x\n"},
    });
    // Counts are compared severity by severity, not summed: 49 issues with one high rank below two
    // high ones. With equal high counts the extra medium issue decides. Files that are equal
    // throughout keep the order they were fed in, as two-high.cpp and also-two-high.cpp show.
    // medium-and-unknown.cpp precedes two-medium.cpp although it has fewer medium issues, so
    // unknown ranks no lower than medium.
    EXPECT_EQ(rowOrder(page.html),
              (std::vector<std::string>{"./one-critical.cpp", "./many-high.cpp",
                                        "./two-high-one-medium.cpp", "./two-high.cpp",
                                        "./also-two-high.cpp", "./one-high-many-low.cpp",
                                        "./medium-and-unknown.cpp", "./two-medium.cpp"}));
}

TEST(HtmlPageTest, IssuesInLineOrderWithCodeSpansAndPartSummariesFolded) {
    const json issues =
        json::array({issue("low", 9, "nine"), issue("high", json(), "lineless"),
                     issue("medium", 2, "two `a < b` here"), issue("low", "7", "text line"),
                     issue("high", 2, "two again")});
    // Double backticks allow a backtick inside the code, and one without a partner stays an
    // ordinary character.
    const std::string whole = "Uses `std::vector<int>` and ``a`b``; an odd ` stays";
    const Page page = writePage({{review("./whole.cpp", issues, whole), "x\n"}});
    const auto at = [&](const std::string& text) { return page.html.find(text); };
    // This description is broken up by its code span, so the search text stops at the opening tag.
    EXPECT_LT(at(">two <code>"), at(">two again<"));
    EXPECT_LT(at(">two again<"), at(">nine<"));
    EXPECT_LT(at(">nine<"), at(">lineless<"));
    EXPECT_LT(at(">lineless<"), at(">text line<"));  // "7" is no line: given in the model's order
    EXPECT_NE(at("<p class=\"desc\">two <code>a &lt; b</code> here</p>"), std::string::npos);
    // For a file reviewed whole, the summary stands unfolded directly before the list of issues.
    EXPECT_NE(
        at("<p class=\"summary\">Uses <code>std::vector&lt;int&gt;</code> and <code>a`b</code>"
           "; an odd ` stays</p>\n<ol class=\"issues\">"),
        std::string::npos);
    EXPECT_NE(at("<p class=\"fix\">fix it</p>"), std::string::npos);

    // A file in parts: the issues first, then one summary line per part, folded.
    json parts = review("./parts.cpp", json::array({issue("low", 3, "in a part")}),
                        "Lines 1–2: first `x`\nLines 3–4: second");
    // This array makes the file one in parts, and its two elements give the 2 in the heading. The
    // summary itself remains one string with a line per part.
    parts["result"]["parts"] = json::array({{{"first_line", 1}, {"last_line", 2}, {"md5", "a"}},
                                            {{"first_line", 3}, {"last_line", 4}, {"md5", "b"}}});
    const Page inParts = writePage({{parts, "a\nb\nc\nd\n"}});
    // Running from the end of the issue list to the end of the article, this text fixes the order
    // and rules out anything between or after.
    EXPECT_NE(inParts.html.find("</ol>\n<details class=\"parts\"><summary>Summaries of the 2 "
                                "parts</summary>\n<p class=\"summary\">Lines 1–2: first "
                                "<code>x</code>\nLines 3–4: second</p>\n</details>\n</article>"),
              std::string::npos)
        << inParts.html;
    // The summary must have moved, not been doubled: no second copy may stand above the issues.
    EXPECT_EQ(occurrences(inParts.html, "<p class=\"summary\">"), 1u);
}

TEST(HtmlPageTest, AFailureNamesTheFileAndGivesStatusOne) {
    const TempDir dir;
    // The parent folder does not exist and the sink does not create it, so the write fails.
    const std::string path = (dir.path() / "missing" / "review.html").string();
    HtmlPageSink page(path, {});
    page.add(ReviewedFile{review("./a.cpp", json::array()), "x\n"});
    testing::internal::CaptureStderr();
    page.finish(fixtureSummary());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(page.exitStatus(), ExitStatus::Failure);
    EXPECT_EQ(err, "Failed to write HTML page '" + path + "': No such file or directory\n");
}

TEST(HtmlPageTest, WithoutFinishNothingIsWritten) {
    const TempDir dir;
    const fs::path path = dir.path() / "review.html";
    {
        // The inner block destroys the sink before the checks, so they also cover its destructor:
        // dropping a sink must not write the page.
        HtmlPageSink page(path.string(), {});
        page.add(ReviewedFile{review("./a.cpp", json::array()), "x\n"});
    }
    EXPECT_FALSE(fs::exists(path));
    // The folder has to be empty as well, so a temporary file left under another name would be
    // noticed.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
