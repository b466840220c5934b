// The report's own JSON writer against the JSON library's dump, which it must match byte for
// byte: the input as a document (when it parses) and as one string (any bytes, invalid UTF-8
// included), at every indentation the outputs use, and as a report file's entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report/json_text.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(json(text), size);
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        check(parsed, size);
    }
    return 0;
}
