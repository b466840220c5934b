/*
 * Parses an integer setting strictly, checking the text's form before converting it, and reports
 * bad form, overflow and out-of-range values with the same SettingError.
 */
#include "base/setting_error.h"

#include <cerrno>
#include <cstdlib>

long parseBoundedInteger(const std::string& name, const std::string& value, long min, long max) {
    // Digits only, an optional leading minus: no spaces, no plus sign, no trailing text.
    bool wellFormed = !value.empty() && value.size() <= 19;
    for (std::size_t i = 0; wellFormed && i < value.size(); ++i) {
        const char c = value[i];
        wellFormed = (c >= '0' && c <= '9') || (i == 0 && c == '-' && value.size() > 1);
    }
    if (wellFormed) {
        // strtol signals overflow through errno and does not clear it on success. The form check
        // lets 9999999999999999999 through, which overflows a 64-bit long.
        errno = 0;
        const long parsed = std::strtol(value.c_str(), nullptr, 10);
        if (errno == 0 && parsed >= min && parsed <= max) {
            return parsed;
        }
    }
    throw SettingError("Invalid " + name + ": '" + value + "' (expected an integer from " +
                       std::to_string(min) + " to " + std::to_string(max) + ")");
}
