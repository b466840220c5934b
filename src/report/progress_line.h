#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "report/console_lines.h"
#include "report/severity.h"
#include "review/run_stats.h"

using json = nlohmann::json;

// Whether a status line may be drawn on `fd`: it is a terminal and TERM is set and not "dumb".
bool isSmartTerminal(int fd);

// The width of the terminal on `fd` in columns: as the terminal says, else as COLUMNS says, else
// 80.
int terminalColumns(int fd);

// The issues a summary line counts: those that count (all of them unless a filter leaves some
// out), and when a filter is active, how many the reviews hold in all and where those counted
// lie ("on changed lines").
struct SummaryIssues {
    SeverityCounts counted;
    std::optional<std::size_t> total;
    std::string where;
};

// How a ProgressLine draws; the defaults of forStandardError() suit a run, the members let tests
// drive it without a terminal and without waiting.
struct ProgressOptions {
    using Clock = std::chrono::steady_clock;

    int fd = 2;                  // where the line is drawn
    bool smartTerminal = false;  // false: nothing at all is written to `fd`
    bool colour = false;         // ANSI colours in the line and the summary
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    std::function<int()> columns;  // the width to cut to; empty: terminalColumns(fd)
    std::chrono::milliseconds firstDraw{500};
    std::chrono::milliseconds interval{100};  // at most one drawing per interval
    bool background = true;  // a thread calls tick() every interval; false: the caller does

    // Standard error: smart as isSmartTerminal(2) says, colour unless NO_COLOR is set.
    static ProgressOptions forStandardError();
};

// One status line on a smart terminal, rewritten in place ("\r", the text fitted to the
// terminal's width, "\x1B[K") from `stats` as the run goes: files done out of found ("+" while the
// walk goes on), cached, parts sent, failed, elapsed and an estimate of the time left. On a narrow
// terminal the counts that are zero give way first, then the elapsed time, then the other counts
// but the failures, so that the time left stays; what is still too wide is cut. The first drawing
// comes after `firstDraw`, later ones at most once per `interval`. finish() ends it with one
// summary line. When the terminal is not smart, it never writes to its fd.
//
// Other output to the same terminal must go through writeLineAbove(), which is thread safe, so
// that lines are not torn by the status line. As the review's events it writes their console
// lines above the status line; as the console's sink, every other line.
class ProgressLine final : public ConsoleLines, public console::LineSink {
  public:
    // Starts the clock and, with `options.background`, the drawing thread.
    explicit ProgressLine(const RunStats& stats,
                          ProgressOptions options = ProgressOptions::forStandardError());
    // Stops and joins the thread and clears the line; prints no summary (the run did not finish).
    ~ProgressLine() override;

    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Stops and joins the thread, clears the line and prints the summary, broken at spaces to
    // the terminal's width: files reviewed by the model, from the cache, failed and not sent
    // (from `summary`), the issues by severity and, when the replies carried usage, the tokens;
    // numbers with thousands separators. Later calls do nothing.
    void finish(const SummaryIssues& issues, const RunSummary& summary);
    // The same, with every issue of the run's reviews counted.
    void finish(const SeverityCounts& issues, const RunSummary& summary);

    // Whether anything is drawn at all (the terminal is smart).
    bool active() const { return options.smartTerminal; }
    // Draws the line when a drawing is due. The thread calls it; tests may call it directly.
    void tick();

    // Writes `line` and a line feed to `out` as a whole: the status line is cleared first and
    // drawn again after `out` is flushed. Elsewhere than on a smart terminal, only writes `line`
    // and the line feed (not flushed, as ordinary output).
    void writeLineAbove(std::ostream& out, std::string_view line);
    // The same, for the review's lines and those written through console::writeLine.
    void writeLine(std::ostream& out, std::string_view line) override { writeLineAbove(out, line); }

    // The status text of the counters after `elapsed`, before colouring and cutting.
    static std::string statusText(const RunStats& stats, std::chrono::milliseconds elapsed);
    // The summary, without its final line feed, broken into lines of at most `width`.
    static std::string summaryText(const SummaryIssues& issues, const RunSummary& summary,
                                   bool colour, std::size_t width = std::string::npos);
    static std::string summaryText(const SeverityCounts& issues, const RunSummary& summary,
                                   bool colour);

  private:
    void run();
    void stop(std::unique_lock<std::mutex>& lock);
    void drawLocked(bool force);
    void clearLocked();
    void writeFd(std::string_view bytes) const;
    std::string renderedLine(std::chrono::milliseconds elapsed) const;
    std::size_t width() const;  // of the terminal, in columns

    const RunStats& stats;
    ProgressOptions options;
    ProgressOptions::Clock::time_point start;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool finished = false;
    bool shown = false;  // a status line stands on the terminal
    bool drawnOnce = false;
    ProgressOptions::Clock::time_point lastDraw;
    std::string lastLine;
    std::thread thread;  // last: started once everything else is set
};
