// The Markdown summary of a run whose model gave one enormous text and hid characters that
// reorder a line: every other issue and review still shows, and the hidden ones show by name.

#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

// Counts matches that do not overlap, because the search goes on after the end of the last match.
// `part` must not be empty: an empty one matches without moving `at`, and the loop would not end.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST(MarkdownBudget, OneHugeDescriptionHidesNoOtherIssueAndHiddenControlsShow) {
    const std::string rlo = "\xE2\x80\xAE";  // U+202E RIGHT-TO-LEFT OVERRIDE
    const std::string isolate = "\xE2\x81\xA6";
    const std::string lineSeparator = "\xE2\x80\xA8";
    Workspace project;
    constexpr int kFiles = 21;
    for (int i = 0; i < kFiles; ++i) {
        project.write("f" + std::to_string(i) + ".cpp", "int f" + std::to_string(i) + ";\n");
    }
    const std::string oddName = "evil" + rlo + "ppc.h.cpp";
    project.write(oddName, "int odd;\n");
    const std::string huge(1000 * 1000, 'h');
    loopback::Server model([&](const loopback::Request& request) {
        const std::string code = codeOf(request);
        // Only f0.cpp gets the huge text. The others get their own code without its final newline,
        // so f3.cpp yields "issue of int f3; " followed by the hidden isolate and an x.
        const bool first = code == "int f0;\n";
        const std::string description =
            first ? huge : "issue of " + code.substr(0, code.size() - 1) + " " + isolate + "x";
        const json review = {{"summary", "checked" + lineSeparator + "twice"},
                             {"issues",
                              {{{"severity", "high"},
                                {"line", 1},
                                {"description", description},
                                {"suggested_fix", "fix"}}}}};
        return chatReply(review.dump());
    });
    RunConfig config = project.config(model);
    config.env["REVIEW_MARKDOWN"] = project.root().path().string() + "/summary.md";
    const ChildResult run = runReviewer(config);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string markdown = readWholeFile(project.root().path() / "summary.md");

    EXPECT_EQ(markdown.find("not shown"), std::string::npos);
    // One section for each of f0 to f20 and one for the oddly named file, 22 in all.
    EXPECT_EQ(occurrences(markdown, "<details>"), kFiles + 1u);
    // Starts at 1 because f0.cpp has the huge description instead. The semicolon in the searched
    // text keeps "int f1" from also matching f10 to f19.
    for (int i = 1; i < kFiles; ++i) {
        // Once in the table of high issues, once in the file's section.
        EXPECT_EQ(occurrences(markdown, "issue of int f" + std::to_string(i) + "; "), 2u) << i;
    }
    // The huge text is cut to 1999 letters and an ellipsis, 2000 characters together, in both
    // places where it appears. The next check proves that no longer run of the letter is left
    // anywhere.
    EXPECT_EQ(occurrences(markdown, std::string(1999, 'h') + "\xE2\x80\xA6 |"), 2u);
    EXPECT_EQ(markdown.find(std::string(2000, 'h')), std::string::npos);

    for (const std::string& hidden : {rlo, isolate, lineSeparator}) {
        EXPECT_EQ(markdown.find(hidden), std::string::npos);
    }
    // The angle brackets around the code point are themselves escaped for HTML, so the name is
    // displayed as text and is not taken for a tag.
    EXPECT_NE(markdown.find("evil&lt;U+202E&gt;ppc.h.cpp"), std::string::npos);
    EXPECT_NE(markdown.find("&lt;U+2066&gt;x"), std::string::npos);
    EXPECT_NE(markdown.find("checked&lt;U+2028&gt;twice"), std::string::npos);
}

}  // namespace
}  // namespace e2e
