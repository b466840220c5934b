#pragma once

#include <stdexcept>

// A setting whose value cannot be used. The run ends before anything is sent or written, with
// what() as its one line on standard error.
class SettingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
