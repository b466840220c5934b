/*
 * Command-line helpers: one takes an option's value from argv and moves the index past it, the
 * other settles on a work folder.
 */
#include "bench/bench_cli.h"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace bench {

std::string optionValue(int& i, int argc, char** argv) {
    if (i + 1 >= argc) {
        throw std::runtime_error(std::string(argv[i]) + " needs a value");
    }
    return argv[++i];
}

std::filesystem::path makeWorkFolder(const std::filesystem::path& given, std::string_view prefix) {
    if (!given.empty()) {
        std::filesystem::create_directories(given);
        return given;
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X characters in this buffer, so pattern names the
    // new folder afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    return pattern;
}

}  // namespace bench
