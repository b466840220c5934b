// The report's JSON pieces are written by a writer of their own: byte for byte what the JSON
// library's dump gives, at every indentation, for every kind of value and string.
#include "report/json_text.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
