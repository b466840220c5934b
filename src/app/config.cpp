/*
 * Flattens argv into one line and finds settings in it by plain text search, with the environment
 * consulted first. Nothing is cached, so each lookup searches anew.
 */
#include "app/config.h"

#include <cstdlib>

std::string joinCommandLine(int argc, const char* const* argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) {
            line += ' ';
        }
        line += argv[i];
    }
    return line;
}

namespace {

// The text from `start` up to the next space or the end of the line.
std::string wordAt(const std::string& line, std::size_t start) {
    // A start at the very end of the line is valid and yields an empty word.
    const std::size_t end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::string getConfigValue(const std::string& key, const std::string& commandLine,
                           const std::string& defaultValue) {
    if (const char* fromEnvironment = std::getenv(key.c_str())) {
        return fromEnvironment;
    }
    const std::string equalsForm = "--" + key + "=";
    if (const std::size_t at = commandLine.find(equalsForm); at != std::string::npos) {
        // In "reviewer --DATA_PATH=src" the match is at 9 and the form is 12 long, so the value
        // starts at 21.
        return wordAt(commandLine, at + equalsForm.size());
    }
    const std::string spaceForm = "--" + key + " ";
    if (const std::size_t at = commandLine.find(spaceForm); at != std::string::npos) {
        return wordAt(commandLine, at + spaceForm.size());
    }
    return defaultValue;
}
