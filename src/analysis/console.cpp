/*
 * Builds each line with its line feed before taking the lock, then writes it between the
 * observer's two calls, all under one mutex.
 */
#include "analysis/console.h"

#include <mutex>
#include <string>

namespace console {
namespace {

std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
}

LineObserver* observer = nullptr;  // guarded by outputMutex()

}  // namespace

void writeLine(std::ostream& stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    const std::lock_guard lock(outputMutex());
    // The mutex is not recursive, so an observer must not call writeLine() or setObserver() from
    // its callbacks.
    if (observer != nullptr) {
        observer->beforeLine();
    }
    stream << text;
    if (observer != nullptr) {
        observer->afterLine();
    }
}

void setObserver(LineObserver* newObserver) {
    const std::lock_guard lock(outputMutex());
    observer = newObserver;
}

}  // namespace console
