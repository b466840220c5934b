// getConfigValue against a plain re-statement of its rules, over arbitrary command lines, keys,
// defaults and environment states.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/config.h"

namespace {

// glibc keeps every "name=value" string that setenv ever built, so the environment takes its
// values from a fixed table: the fuzzer's memory stays bounded however long it runs.
constexpr std::array<const char*, 6> kEnvironmentValues = {
    "", " ", "/src", "a b", "--DATA_PATH=/x", "--OPENAI_MODEL"};

constexpr std::array<const char*, 7> kKeys = {
    "DATA_PATH",      "DATA_UPLOAD_URL", "DATA_AUTH_TOKEN", "DATA_CACHE_PATH",
    "OPENAI_API_KEY", "OPENAI_API_URL",  "OPENAI_MODEL"};

std::string without(std::string text, const std::string& unwanted) {
    std::string kept;
    for (const char c : text) {
        if (unwanted.find(c) == std::string::npos) {
            kept += c;
        }
    }
    return kept;
}

// The value after the leftmost occurrence of `marker`, up to the next space, by a byte loop.
std::optional<std::string> valueAfter(const std::string& line, const std::string& marker) {
    for (std::size_t at = 0; at + marker.size() <= line.size(); ++at) {
        if (line.compare(at, marker.size(), marker) != 0) {
            continue;
        }
        std::string value;
        for (std::size_t i = at + marker.size(); i < line.size() && line[i] != ' '; ++i) {
            value += line[i];
        }
        return value;
    }
    return std::nullopt;
}

std::string expected(const std::string& key, const std::string& line,
                     const std::string& defaultValue,
                     const std::optional<std::string>& environment) {
    if (environment) {
        return *environment;
    }
    if (auto value = valueAfter(line, "--" + key + "=")) {
        return *value;
    }
    if (auto value = valueAfter(line, "--" + key + " ")) {
        return *value;
    }
    return defaultValue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // A real key, set in the environment or not; or any other name, never set.
    const bool realKey = input.ConsumeBool();
    std::string key = realKey
                          ? kKeys[input.ConsumeIntegralInRange<std::size_t>(0, kKeys.size() - 1)]
                          : without(input.ConsumeRandomLengthString(12), std::string("=\0", 2));
    if (key.empty()) {
        key = "K";
    }
    std::optional<std::string> environment;
    if (realKey && input.ConsumeBool()) {
        environment = kEnvironmentValues[input.ConsumeIntegralInRange<std::size_t>(
            0, kEnvironmentValues.size() - 1)];
    }
    const std::string defaultValue = input.ConsumeRandomLengthString(16);
    const std::string line = input.ConsumeRemainingBytesAsString();

    if (environment) {
        setenv(key.c_str(), environment->c_str(), 1);
    } else {
        unsetenv(key.c_str());
    }
    const std::string actual = getConfigValue(key, line, defaultValue);
    unsetenv(key.c_str());

    if (actual != expected(key, line, defaultValue, environment)) {
        std::fprintf(stderr, "getConfigValue(\"%s\") gave \"%s\"\n", key.c_str(), actual.c_str());
        std::abort();
    }
    return 0;
}
