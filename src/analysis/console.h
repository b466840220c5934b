#pragma once

#include <ostream>
#include <string_view>

// Whole lines on standard output and standard error from any thread: each line is written in one
// piece and never interleaved with another line written through here.
namespace console {

// Told around every line, e.g. by a status line on a terminal that clears itself before a line
// and draws itself again after it. Both calls run under the output lock.
class LineObserver {
  public:
    virtual ~LineObserver() = default;
    virtual void beforeLine() = 0;
    virtual void afterLine() = 0;
};

// Writes `line` and a line feed to `stream`.
void writeLine(std::ostream& stream, std::string_view line);
// Installs or (with nullptr) removes the observer. The observer must outlive its installation.
void setObserver(LineObserver* observer);

}  // namespace console
