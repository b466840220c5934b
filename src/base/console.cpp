/*
 * Serializes output lines: writeLine hands each line to the installed sink, or else to the stream,
 * under the same mutex that setSink takes.
 */
#include "base/console.h"

#include <mutex>
#include <string>

#include "base/brief_lock.h"

namespace console {
namespace {

std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
}

LineSink* installedSink = nullptr;  // guarded by outputMutex()

}  // namespace

void writeLine(std::ostream& stream, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    const std::lock_guard lock(lockBriefly(outputMutex()), std::adopt_lock);
    if (installedSink != nullptr) {
        installedSink->writeLine(stream, line);
    } else {
        stream << text;
    }
}

// Waits for a line in progress, so once this returns no thread is still inside the previous sink.
void setSink(LineSink* sink) {
    const std::lock_guard lock(outputMutex());
    installedSink = sink;
}

}  // namespace console
