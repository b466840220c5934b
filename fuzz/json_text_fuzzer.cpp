// The report's own JSON writer against the JSON library's dump, which it must match byte for
// byte: the input as a document (when it parses) and as one string (any bytes, invalid UTF-8
// included), at every indentation the outputs use, and as a report file's entry. Also the input
// and its compact dump as a stored review kept as text: whenever that is taken, the library must
// read the text as an object without "error" and write the same entry bytes, compact and
// pretty, and the tally must count the same severities.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/dumped_json.h"
#include "report/json_text.h"
#include "report/report_view.h"

namespace {

[[noreturn]] void fail(const char* what, int indent, std::size_t size) {
    std::fprintf(stderr, "%s differs from the library's dump (indent %d) for %zu bytes\n", what,
                 indent, size);
    std::abort();
}

void check(const json& value, std::size_t size) {
    for (const int indent : {-1, 2, 4}) {
        if (dumpReplacing(value, indent) !=
            value.dump(indent, ' ', false, json::error_handler_t::replace)) {
            fail("dumpReplacing", indent, size);
        }
    }
    std::string indented;
    appendIndented(indented, value.dump(4, ' ', false, json::error_handler_t::replace), 4);
    if (reportFileEntryText(value) != indented) {
        fail("reportFileEntryText", 4, size);
    }
}

// `text` as a stored review: kept as text only when that writes what the library would.
void checkStored(const std::string& text, std::size_t size) {
    const std::string digest = "0123456789abcdef0123456789abcdef";
    const std::optional<std::string> dumped = dumpedObjectWith(text, "md5", digest, "error", 1000);
    if (!dumped) {
        return;
    }
    json review = json::parse(text, nullptr, false);
    if (review.is_discarded() || !review.is_object() || review.contains("error")) {
        fail("a stored review taken as text that is no review", -1, size);
    }
    review["md5"] = digest;
    if (*dumped != review.dump()) {
        fail("the stored review with its md5", -1, size);
    }
    const json entry = {{"file", "./a.cpp"}, {"language", "C++"}};
    json whole = entry;
    whole["result"] = review;
    if (reportFileEntryText(entry, *dumped) != reportFileEntryText(whole)) {
        fail("the entry of a stored review", 4, size);
    }
    if (dumpWithResult(entry, *dumped, -1) != dumpReplacing(whole, -1)) {
        fail("the compact entry of a stored review", -1, size);
    }
    const std::optional<EntryView> view = viewEntry(whole, FileOutcome::FromCache);
    const EntryView tallied = tallyViewOfDumped(entry, FileOutcome::FromCache, *dumped);
    if (!view || view->allIssues.counts != tallied.allIssues.counts ||
        view->issues.size() != tallied.issues.size()) {
        fail("the severities of a stored review", -1, size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(json(text), size);
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        check(parsed, size);
        checkStored(parsed.dump(-1, ' ', false, json::error_handler_t::replace), size);
    }
    checkStored(text, size);
    return 0;
}
