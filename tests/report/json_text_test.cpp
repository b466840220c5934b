// The report's JSON pieces are written by a writer of their own: byte for byte what the JSON
// library's dump gives, at every indentation, for every kind of value and string.
#include "report/json_text.h"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/dumped_json.h"
#include "report/report_view.h"
#include "review/review_fetch.h"

namespace {

std::string libraryDump(const json& value, int indent) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

TEST(JsonText, WritesWhatTheLibrarysDumpWrites) {
    const json values[] = {
        json::object(),
        json::array(),
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        0.1,
        -2.5e-300,
        1e300,
        3.0,
        "",
        "plain text",
        "quote \" backslash \\ slash / tab \t line\nfeed \r \b \f",
        std::string("nul \0 unit \x1f esc \x1b del \x7f", 24),
        "ü é 漢字 😀",
        "bad \xFF byte, cut \xC3, overlong \xC0\xAF, surrogate \xED\xA0\x80, end",
        json::parse(R"({"b":[1,{"c":[]},{}],"a":{"x":null,"y":[[[]]]},"":"e"})"),
        json::parse(R"([[1,2],[{"k":"v"}],"s",[]])"),
        {{"file", "/p/bad\xFF.cpp"},
         {"language", 3},
         {"result",
          {{"issues", {{{"line", 12}, {"severity", "High"}, {"description", "x\n`y`"}}}},
           {"md5", "0123456789abcdef0123456789abcdef"},
           {"summary", "S"}}}},
    };
    for (const json& value : values) {
        SCOPED_TRACE(libraryDump(value, -1));
        for (const int indent : {-1, 0, 2, 4}) {
            EXPECT_EQ(dumpReplacing(value, indent), libraryDump(value, indent)) << indent;
        }
        std::string indented;
        appendIndented(indented, libraryDump(value, 4), 4);
        EXPECT_EQ(reportFileEntryText(value), indented);
    }
}

constexpr const char* kDigest = "0123456789abcdef0123456789abcdef";

// A cached review handed on as its stored text must come out as it would have read into values:
// the stored text with its "md5", the report's pretty entry, the compact entry (the upload), and
// the tally's severities.
TEST(JsonText, StoredReviewKeptAsTextWritesWhatItsValueWrites) {
    const char* const stored[] = {
        R"({})",
        R"({"md5":"stale"})",
        R"({"issues":[],"md5":"stale","summary":"S"})",
        R"({"a":1,"md5":{"x":[1]},"z":null})",
        R"({"issues":[{"description":"x\n`y` \"q\" \\ \u0001","line":12,"severity":"High"},)"
        R"({"line":-3,"severity":" medium\t"},{"severity":7},{},"text",[{}],)"
        R"({"severity":"cr\u001fitical"},{"severity":"LOW"}],"summary":"ü 漢字 😀"})",
        R"({"issues":"none","summary":"S"})",
        R"({"issues":{"severity":"high"},"zeta":[[],{},[[1]],true,false,null]})",
        R"({"n":[0,-1,18446744073709551615,-9223372036854775808]})",
        R"({"":"empty name first","m":"before md5","md50":"after md5"})",
    };
    const json entry = {{"file", "./src/bad\xFF.cpp"}, {"language", "C++"}};
    for (const char* text : stored) {
        SCOPED_TRACE(text);
        const std::optional<std::string> dumped = dumpedReview(text, kDigest);
        ASSERT_TRUE(dumped.has_value());
        json review = json::parse(text);
        review["md5"] = kDigest;
        EXPECT_EQ(*dumped, review.dump());
        json whole = entry;
        whole["result"] = review;
        EXPECT_EQ(reportFileEntryText(entry, *dumped), reportFileEntryText(whole));
        EXPECT_EQ(dumpWithResult(entry, *dumped, -1), dumpReplacing(whole, -1));
        const std::optional<EntryView> view = viewEntry(whole, FileOutcome::FromCache);
        ASSERT_TRUE(view.has_value());
        const EntryView tallied = tallyViewOfDumped(entry, FileOutcome::FromCache, *dumped);
        EXPECT_EQ(tallied.allIssues.counts, view->allIssues.counts);
        EXPECT_EQ(tallied.issues.size(), view->issues.size());
    }
}

// Text the library would read into something else, or write back otherwise, is left to it.
TEST(JsonText, StoredReviewInAnyOtherFormIsLeftToTheLibrary) {
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    const std::string refused[] = {
        "",
        "null",  // the library makes an object of it: the reading path decides
        "[]",
        R"("text")",
        "7",
        R"({"a":1} )",
        R"( {"a":1})",
        R"({"a": 1})",
        "{\"a\":1,\n\"b\":2}",
        R"({"b":1,"a":2})",   // out of order
        R"({"a":1,"a":2})",   // twice
        R"({"a":"\/"})",      // an escape the library does not write
        R"({"a":"\u00e9"})",  // written as the character
        R"({"a":"\u001F"})",  // upper-case hex
        R"({"a":"\u000a"})",  // written as \n
        R"({"a":"\x"})",
        R"({"a":"tab	raw"})",  // a raw control character
        "{\"a\":\"bad \xFF\"}",   // not UTF-8
        "{\"a\":\"overlong \xC0\xAF\"}",
        R"({"a\"b":1})",  // a name with an escape
        R"({"a":-0})",
        R"({"a":01})",
        R"({"a":1.0})",
        R"({"a":1e2})",
        R"({"a":18446744073709551616})",  // beyond 64 bits
        R"({"a":-9223372036854775809})",
        R"({"a":+1})",
        R"({"a":tru})",
        R"({"a":[1,]})",
        R"({"a":{"b":1,}})",
        R"({"a":1)",
        R"({"a":1}})",
        R"({"error":"API Error: x"})",  // read as a failed file
        R"({"a":)" + deep + "}",        // deeper than a review may be
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(dumpedReview(text, kDigest).has_value());
    }
    // As deep as a review may be is still taken.
    const std::string deepest = R"({"a":)" + std::string(998, '[') + std::string(998, ']') + "}";
    EXPECT_TRUE(dumpedReview(deepest, kDigest).has_value());
}

}  // namespace
