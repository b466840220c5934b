#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

// Sets (a value) or clears (nothing) one environment variable for the lifetime of the object,
// then puts back what was there before.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name(std::move(name)) {
        if (const char* old = std::getenv(this->name.c_str())) {
            previous = old;
        }
        if (value) {
            setenv(this->name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(this->name.c_str());
        }
    }
    // nullptr clears the variable.
    ScopedEnv(std::string name, const char* value)
        : ScopedEnv(std::move(name),
                    value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
    ~ScopedEnv() {
        if (previous) {
            setenv(name.c_str(), previous->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name;
    std::optional<std::string> previous;
};
