#pragma once

#include <stdexcept>
#include <string>

// A setting whose value cannot be used. The run ends before anything is sent or written, with
// what() as its one line on standard error.
class SettingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The value of `name` as a whole decimal integer from `min` to `max`. Throws SettingError
// "Invalid <name>: '<value>' (expected an integer from <min> to <max>)" otherwise.
long parseBoundedInteger(const std::string& name, const std::string& value, long min, long max);
