#include "report/progress_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include "base/number_text.h"
#include "report/severity.h"

namespace {

constexpr std::string_view kEraseToEnd = "\x1B[K";
constexpr std::string_view kClearLine = "\r\x1B[K";
constexpr const char* kRed = "\x1B[31m";
constexpr const char* kBoldRed = "\x1B[1;31m";
constexpr const char* kYellow = "\x1B[33m";
constexpr const char* kGreen = "\x1B[32m";
constexpr const char* kReset = "\x1B[0m";

// A piece of a line and the colour it gets on a colour terminal (nullptr: none).
struct Segment {
    std::string text;
    const char* colour = nullptr;
};

std::string clockTime(std::chrono::milliseconds elapsed) {
    const long long total = elapsed.count() / 1000;
    char text[32];
    // Whole seconds, the rest cut off: 65,900 ms gives "1:05" and 3,725,000 ms gives "1:02:05".
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

// One count or time of the status line, and when it gives way to a narrow terminal.
struct StatusItem {
    enum class Yields {
        Never,    // the files done of found, the time left
        IfZero,   // a count that is zero says little
        Elapsed,  // the terminal shows it anyway, in a sense: the run is still going
        Count,    // a count that is not zero, when nothing else is left to drop
    };
    std::string text;
    const char* colour = nullptr;
    Yields yields = Yields::Never;
    bool zero = false;
};

// The pace so far applied to what is left, by bytes of work (see RunStats): what the files read
// so far still hold, and for the files found but not read, as much as the average file read
// whole (files in parts are few and would weigh on every file to come). It grows with the total
// while the walk goes on. Before any byte is done (or where none is to be), by files.
std::optional<std::chrono::milliseconds> timeLeft(const RunStats& stats,
                                                  std::chrono::milliseconds elapsed) {
    const std::size_t done = stats.done.load();
    const std::size_t found = stats.found.load();
    if (done == 0 || found <= done) {
        return std::nullopt;
    }
    const double workDone = static_cast<double>(stats.workDoneBytes.load());
    const double work = static_cast<double>(stats.workBytes.load());
    const std::size_t read = stats.read.load();
    double share = static_cast<double>(found - done) / static_cast<double>(done);
    if (workDone > 0 && read > 0) {
        const std::size_t readInParts = stats.readInParts.load();
        const double workInParts = static_cast<double>(stats.workInPartsBytes.load());
        const double perFile = read > readInParts ? std::max(work - workInParts, 0.0) /
                                                        static_cast<double>(read - readInParts)
                                                  : work / static_cast<double>(read);
        const double unread = static_cast<double>(found > read ? found - read : 0);
        const double left = std::max(work - workDone, 0.0) + unread * perFile;
        share = left / workDone;
    }
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(elapsed.count()) * share));
}

std::vector<StatusItem> statusItems(const RunStats& stats, std::chrono::milliseconds elapsed) {
    const std::size_t done = stats.done.load();
    const std::size_t found = stats.found.load();
    const bool walkFinished = stats.walkFinished.load();
    const std::size_t failed = stats.failed.load();
    const std::size_t cached = stats.fromCache.load();
    using Yields = StatusItem::Yields;

    std::vector<StatusItem> items;
    items.push_back({"Reviewing " + std::to_string(done) + "/" + std::to_string(found) +
                     (walkFinished ? "" : "+")});
    items.push_back({std::to_string(cached) + " cached", nullptr, Yields::IfZero, cached == 0});
    // Files over the size limit are counted once; the requests for their parts come apart.
    if (const std::size_t parts = stats.partsSent.load(); parts > 0) {
        items.push_back({std::to_string(parts) + (parts == 1 ? " part" : " parts") + " sent",
                         nullptr, Yields::Count});
    }
    items.push_back({std::to_string(failed) + " failed", failed > 0 ? kRed : nullptr,
                     failed > 0 ? Yields::Never : Yields::IfZero, failed == 0});
    items.push_back({clockTime(elapsed) + " elapsed", nullptr, Yields::Elapsed});
    if (const std::optional<std::chrono::milliseconds> left = timeLeft(stats, elapsed)) {
        items.push_back({"about " + clockTime(*left) + " left"});
    }
    return items;
}

// The items that fit in `width` columns: zero counts go first, then the elapsed time, then the
// other counts but the failures, so that the time left stays; what is still too wide is cut.
std::vector<Segment> fitted(std::vector<StatusItem> items, std::size_t width) {
    const auto length = [&items] {
        std::size_t total = 0;
        for (const StatusItem& item : items) {
            total += item.text.size() + (total > 0 ? 2 : 0);
        }
        return total;
    };
    using Yields = StatusItem::Yields;
    using Drop = std::function<bool(const StatusItem&)>;
    const Drop drops[] = {
        [](const StatusItem& item) { return item.zero; },
        [](const StatusItem& item) { return item.yields == Yields::Elapsed; },
        [](const StatusItem& item) { return item.yields == Yields::IfZero; },
        [](const StatusItem& item) { return item.yields == Yields::Count; },
    };
    for (const Drop& drop : drops) {
        if (length() <= width) {
            break;
        }
        std::erase_if(items, drop);
    }
    std::vector<Segment> segments;
    for (const StatusItem& item : items) {
        if (!segments.empty()) {
            segments.push_back({", "});
        }
        segments.push_back({item.text, item.colour});
    }
    return segments;
}

// The segments' text, cut after `width` characters (the texts are ASCII), coloured if asked.
std::string render(const std::vector<Segment>& segments, std::size_t width, bool colour) {
    std::string line;
    std::size_t room = width;
    for (const Segment& segment : segments) {
        if (room == 0) {
            break;
        }
        const std::string_view text = std::string_view(segment.text).substr(0, room);
        // Only visible text uses up room, as colour codes take no columns. At width 12, "Reviewing
        // 3/9" loses its last character and the segments after it are dropped.
        room -= text.size();
        if (colour && segment.colour != nullptr) {
            // The reset belongs to the segment, so a line cut short here does not leave the
            // terminal coloured.
            line.append(segment.colour).append(text).append(kReset);
        } else {
            line.append(text);
        }
    }
    return line;
}

// The segments as lines of at most `width` characters, broken at spaces (a word longer than the
// width stands alone on its line), coloured if asked.
std::string wrapped(const std::vector<Segment>& segments, std::size_t width, bool colour) {
    // Each character with the colour of its segment; a break replaces a space.
    std::string text;
    std::vector<const char*> colours;
    for (const Segment& segment : segments) {
        text += segment.text;
        colours.insert(colours.end(), segment.text.size(), segment.colour);
    }
    std::size_t lineStart = 0;
    std::size_t lastSpace = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') {
            lastSpace = i;
        }
        if (i - lineStart + 1 > width && lastSpace != std::string::npos && lastSpace > lineStart) {
            text[lastSpace] = '\n';
            colours[lastSpace] = nullptr;
            lineStart = lastSpace + 1;
            lastSpace = std::string::npos;
        }
    }
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        while (end < text.size() && colours[end] == colours[i] && text[end] != '\n') {
            ++end;
        }
        if (end == i) {
            out += text[i++];  // a break
            continue;
        }
        if (colour && colours[i] != nullptr) {
            out.append(colours[i]).append(text, i, end - i).append(kReset);
        } else {
            out.append(text, i, end - i);
        }
        i = end;
    }
    return out;
}

}  // namespace

bool isSmartTerminal(int fd) {
    const char* term = std::getenv("TERM");
    // The null test must precede the comparison, since a string_view cannot be built from a null
    // pointer.
    return isatty(fd) == 1 && term != nullptr && std::string_view(term) != "dumb";
}

int terminalColumns(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(columns, &end, 10);
        if (errno == 0 && end != columns && *end == '\0' && value > 0 && value <= 100000) {
            return static_cast<int>(value);
        }
    }
    return 80;
}

ProgressOptions ProgressOptions::forStandardError() {
    ProgressOptions options;
    options.fd = STDERR_FILENO;
    options.smartTerminal = isSmartTerminal(STDERR_FILENO);
    options.colour = std::getenv("NO_COLOR") == nullptr;
    return options;
}

// The clock is read through `this->options` because the parameter has been moved from by then.
// `stats` is kept as a reference, so the counters must outlive this object.
ProgressLine::ProgressLine(const RunStats& stats, ProgressOptions options)
    : stats(stats), options(std::move(options)), start(this->options.clock()) {
    if (this->options.smartTerminal && this->options.background) {
        thread = std::thread([this] { run(); });
    }
}

ProgressLine::~ProgressLine() {
    std::unique_lock lock(mutex);
    stop(lock);
}

void ProgressLine::run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        // The wait releases the mutex, so other threads can write lines between drawings. The
        // predicate ignores spurious wake-ups and notices a stop requested before the wait began.
        wake.wait_for(lock, options.interval, [this] { return stopping; });
        if (!stopping) {
            drawLocked(false);
        }
    }
}

// Expects the lock held and returns with it held. It must let go in between: run() needs the mutex
// to leave its wait, so joining with it held would deadlock. `finished` is set first, so no other
// thread can draw a new line in that gap.
void ProgressLine::stop(std::unique_lock<std::mutex>& lock) {
    if (finished) {
        return;
    }
    finished = true;
    stopping = true;
    lock.unlock();
    wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
    lock.lock();
    clearLocked();
}

void ProgressLine::finish(const SeverityCounts& issues, const RunSummary& summary) {
    finish(SummaryIssues{issues, std::nullopt, {}}, summary);
}

void ProgressLine::finish(const SummaryIssues& issues, const RunSummary& summary) {
    std::unique_lock lock(mutex);
    if (finished) {
        return;
    }
    stop(lock);
    if (options.smartTerminal) {
        writeFd(summaryText(issues, summary, options.colour, width()) + "\n");
    }
}

// Takes the mutex itself, which is not recursive; run() already holds it and therefore calls
// drawLocked() directly.
void ProgressLine::tick() {
    std::lock_guard lock(mutex);
    drawLocked(false);
}

void ProgressLine::writeLineAbove(std::ostream& out, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::lock_guard lock(mutex);
    if (!options.smartTerminal) {
        out << text;
        return;
    }
    // A line still standing while finish() joins the thread is cleared all the same.
    const bool wasShown = shown;
    clearLocked();
    out << text;
    // The status line goes straight to the descriptor while `out` may buffer. Without the flush,
    // the redrawn line could reach the terminal before this text.
    out.flush();
    if (wasShown) {
        // Forced, because the interval or the unchanged text would otherwise leave the line
        // missing until a later drawing.
        drawLocked(true);
    }
}

std::string ProgressLine::statusText(const RunStats& stats, std::chrono::milliseconds elapsed) {
    return render(fitted(statusItems(stats, elapsed), std::string::npos), std::string::npos, false);
}

std::string ProgressLine::summaryText(const SeverityCounts& issues, const RunSummary& summary,
                                      bool colour) {
    return summaryText(SummaryIssues{issues, std::nullopt, {}}, summary, colour);
}

std::string ProgressLine::summaryText(const SummaryIssues& issues, const RunSummary& summary,
                                      bool colour, std::size_t width) {
    const auto count = [](std::uint64_t n, std::string_view what, const char* colourIfAny) {
        return Segment{groupedNumber(n) + " " + std::string(what), n > 0 ? colourIfAny : nullptr};
    };
    std::vector<Segment> segments;
    segments.push_back(count(summary.fromModel, "reviewed by the model", kGreen));
    segments.push_back({", "});
    segments.push_back(count(summary.fromCache, "from the cache", nullptr));
    segments.push_back({", "});
    segments.push_back(count(summary.failed, "failed", kRed));
    segments.push_back({", "});
    // Too large, not read or held back after the model requests stopped: never sent.
    segments.push_back(count(summary.notSent + summary.heldBack, "not sent", kYellow));
    if (summary.partsSent > 0) {
        segments.push_back({" (" + groupedNumber(summary.partsSent) +
                            (summary.partsSent == 1 ? " part" : " parts") +
                            " of large files sent)"});
    }
    if (summary.repaired > 0) {
        segments.push_back({"; " + secondTurns(summary.repaired)});
    }
    const std::size_t counted = issues.counted.total();
    if (issues.total) {
        // A filter leaves issues out: the counts are of those that count, as for the gate.
        segments.push_back({"; " + groupedNumber(counted) + " " + issues.where + " of " +
                            groupedNumber(*issues.total) +
                            (*issues.total == 1 ? " issue" : " issues")});
    } else {
        segments.push_back({"; " + groupedNumber(counted) + (counted == 1 ? " issue" : " issues")});
    }
    const char* separator = ": ";
    for (Severity severity : kAllSeverities) {
        if (severity == Severity::Unknown && issues.counted[severity] == 0) {
            continue;
        }
        const char* colourIfAny = severity == Severity::Critical ? kBoldRed
                                  : severity == Severity::High   ? kRed
                                  : severity == Severity::Medium ? kYellow
                                                                 : nullptr;
        segments.push_back({separator});
        segments.push_back(count(issues.counted[severity], severityName(severity), colourIfAny));
        separator = ", ";
    }
    // The time is the line above's, "Analyzing took".
    if (summary.sawUsage) {
        segments.push_back({"; " + groupedNumber(summary.totalTokens) + " tokens"});
    }
    if (summary.budget) {
        segments.push_back({"; budget: " + summary.budget->text()});
    }
    return wrapped(segments, width, colour);
}

std::size_t ProgressLine::width() const {
    const int columns = options.columns ? options.columns() : terminalColumns(options.fd);
    return static_cast<std::size_t>(std::max(columns, 1));
}

std::string ProgressLine::renderedLine(std::chrono::milliseconds elapsed) const {
    const std::size_t columns = width();
    return render(fitted(statusItems(stats, elapsed), columns), columns, options.colour);
}

void ProgressLine::drawLocked(bool force) {
    if (!options.smartTerminal || finished) {
        return;
    }
    const auto now = options.clock();
    // Applies to forced drawings too, so a run shorter than `firstDraw` shows no status line.
    if (now - start < options.firstDraw) {
        return;
    }
    if (!force && drawnOnce && now - lastDraw < options.interval) {
        return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    std::string line = renderedLine(elapsed);
    // `lastDraw` is left alone here, so the next call may draw as soon as the text changes.
    if (!force && shown && line == lastLine) {
        return;
    }
    // The new text overwrites the old and only then is the leftover tail erased, which avoids a
    // blank line flashing between drawings.
    writeFd("\r" + line + std::string(kEraseToEnd));
    shown = true;
    drawnOnce = true;
    lastDraw = now;
    lastLine = std::move(line);
}

void ProgressLine::clearLocked() {
    if (shown) {
        writeFd(kClearLine);
        shown = false;
    }
}

// write() may take only part of the bytes, so the loop goes on with the rest, and an interrupted
// call is repeated.
void ProgressLine::writeFd(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t written = ::write(options.fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // a terminal that went away costs the status line, not the run
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}
