#include "report/progress_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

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
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

std::string seconds(std::int64_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

std::vector<Segment> statusSegments(const RunStats& stats, std::chrono::milliseconds elapsed) {
    const std::size_t done = stats.done.load();
    const std::size_t found = stats.found.load();
    const bool walkFinished = stats.walkFinished.load();
    const std::size_t failed = stats.failed.load();

    std::vector<Segment> segments;
    segments.push_back({"Reviewing " + std::to_string(done) + "/" + std::to_string(found) +
                        (walkFinished ? "" : "+")});
    segments.push_back({", " + std::to_string(stats.fromCache.load()) + " cached"});
    // Files over the size limit are counted once; the requests for their parts come apart.
    if (const std::size_t parts = stats.partsSent.load(); parts > 0) {
        segments.push_back(
            {", " + std::to_string(parts) + (parts == 1 ? " part" : " parts") + " sent"});
    }
    segments.push_back({", "});
    segments.push_back({std::to_string(failed) + " failed", failed > 0 ? kRed : nullptr});
    segments.push_back({", " + clockTime(elapsed) + " elapsed"});
    // The pace so far, applied to what is left; it grows with the total while the walk goes on.
    if (done > 0 && found > done) {
        const auto left =
            elapsed * static_cast<long long>(found - done) / static_cast<long long>(done);
        segments.push_back({", about " + clockTime(left) + " left"});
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
        room -= text.size();
        if (colour && segment.colour != nullptr) {
            line.append(segment.colour).append(text).append(kReset);
        } else {
            line.append(text);
        }
    }
    return line;
}

}  // namespace

bool isSmartTerminal(int fd) {
    const char* term = std::getenv("TERM");
    return isatty(fd) == 1 && term != nullptr && std::string_view(term) != "dumb";
}

int terminalColumns(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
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
        wake.wait_for(lock, options.interval, [this] { return stopping; });
        if (!stopping) {
            drawLocked(false);
        }
    }
}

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
    std::unique_lock lock(mutex);
    if (finished) {
        return;
    }
    stop(lock);
    if (options.smartTerminal) {
        writeFd(summaryText(issues, summary, options.colour) + "\n");
    }
}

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
    out.flush();
    if (wasShown) {
        drawLocked(true);
    }
}

std::string ProgressLine::statusText(const RunStats& stats, std::chrono::milliseconds elapsed) {
    return render(statusSegments(stats, elapsed), std::string::npos, false);
}

std::string ProgressLine::summaryText(const SeverityCounts& issues, const RunSummary& summary,
                                      bool colour) {
    const auto count = [](std::size_t n, std::string_view what, const char* colourIfAny) {
        return Segment{std::to_string(n) + " " + std::string(what), n > 0 ? colourIfAny : nullptr};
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
        segments.push_back({" (" + std::to_string(summary.partsSent) +
                            (summary.partsSent == 1 ? " part" : " parts") +
                            " of large files sent)"});
    }
    if (summary.repaired > 0) {
        segments.push_back({"; " + secondTurns(summary.repaired)});
    }
    segments.push_back(
        {"; " + std::to_string(issues.total()) + (issues.total() == 1 ? " issue" : " issues")});
    const char* separator = ": ";
    for (Severity severity : kAllSeverities) {
        if (severity == Severity::Unknown && issues[severity] == 0) {
            continue;
        }
        const char* colourIfAny = severity == Severity::Critical ? kBoldRed
                                  : severity == Severity::High   ? kRed
                                  : severity == Severity::Medium ? kYellow
                                                                 : nullptr;
        segments.push_back({separator});
        segments.push_back(count(issues[severity], severityName(severity), colourIfAny));
        separator = ", ";
    }
    segments.push_back({"; " + seconds(summary.elapsedMilliseconds)});
    if (summary.sawUsage) {
        segments.push_back({"; " + std::to_string(summary.totalTokens) + " tokens"});
    }
    if (summary.budget) {
        segments.push_back({"; budget: " + summary.budget->text()});
    }
    return render(segments, std::string::npos, colour);
}

std::string ProgressLine::renderedLine(std::chrono::milliseconds elapsed) const {
    const int columns = options.columns ? options.columns() : terminalColumns(options.fd);
    return render(statusSegments(stats, elapsed), static_cast<std::size_t>(std::max(columns, 1)),
                  options.colour);
}

void ProgressLine::drawLocked(bool force) {
    if (!options.smartTerminal || finished) {
        return;
    }
    const auto now = options.clock();
    if (now - start < options.firstDraw) {
        return;
    }
    if (!force && drawnOnce && now - lastDraw < options.interval) {
        return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    std::string line = renderedLine(elapsed);
    if (!force && shown && line == lastLine) {
        return;
    }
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
