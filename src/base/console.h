#pragma once

#include <ostream>
#include <string_view>

// Whole lines on standard output and standard error from any thread: each line is written in one
// piece and never interleaved with another line written through here.
namespace console {

// Takes over the writing of every line, e.g. a status line on a terminal that clears itself
// before a line and draws itself again after it. Called under the output lock.
class LineSink {
  public:
    virtual ~LineSink() = default;
    virtual void writeLine(std::ostream& stream, std::string_view line) = 0;
};

// Writes `line` and a line feed to `stream`.
void writeLine(std::ostream& stream, std::string_view line);
// Installs or (with nullptr) removes the sink. The sink must outlive its installation.
void setSink(LineSink* sink);

// Installs a sink for its own lifetime.
class ScopedSink {
  public:
    explicit ScopedSink(LineSink& sink) { setSink(&sink); }
    ~ScopedSink() { setSink(nullptr); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;
};

}  // namespace console
