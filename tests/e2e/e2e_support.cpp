/*
 * Runs the reviewer as a child process for the end-to-end tests and checks what it leaves behind.
 * A run configuration becomes arguments and an environment, the child runs over pipes or on a
 * pseudo-terminal, and its output and report are searched for secrets and sanitizer reports before
 * the result goes back to the test. Other helpers split and check the printed lines, read the JSON
 * report, and open the SQLite cache directly. The loopback model's handlers get the code back out
 * of a request and answer with reviews computed from it, so a test can predict each finding. The
 * test binary can also start as a small launcher that measures the reviewer's peak memory; that
 * choice is made during static initialization, before main.
 */
#include "e2e/e2e_support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "base/md5.h"
#include "support/temp_dir.h"

namespace e2e {

namespace {

// userMessageFor puts these two around the code and codeOf takes them off again, so both
// directions depend on the same bytes, line breaks included.
constexpr std::string_view kUserPrefix = "Analyze this code:\n```\n";
constexpr std::string_view kUserSuffix = "\n```";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The size test comes first because the subtraction would wrap for a text shorter than the suffix,
// and substr would then throw.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ASan builds of the reviewer run LeakSanitizer at exit; make sure it is on for every child,
// whatever the caller's options say.
std::string sanitizerOptions() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited != nullptr ? inherited : "";
    // Sanitizer options are separated by colons and a later one overrides an earlier one, so the
    // leak setting goes last: an inherited "detect_leaks=0" becomes
    // "detect_leaks=0:detect_leaks=1".
    if (!options.empty()) {
        options += ':';
    }
    return options + "detect_leaks=1";
}

std::vector<std::string> argumentsFor(const RunConfig& config) {
    std::vector<std::string> args = {
        "--DATA_PATH=" + config.folder,
        "--DATA_CACHE_PATH=" + config.cachePath,
        "--OPENAI_API_URL=" + config.apiUrl,
        "--OPENAI_MODEL=" + config.model,
    };
    if (!config.uploadUrl.empty()) {
        args.push_back("--DATA_UPLOAD_URL=" + config.uploadUrl);
    }
    // The secrets travel either here or in the environment, never both: environmentFor tests the
    // same flag the other way round.
    if (config.secretsAsArguments) {
        args.push_back("--OPENAI_API_KEY=" + std::string(kApiKey));
        if (config.withUploadToken) {
            args.push_back("--DATA_AUTH_TOKEN=" + std::string(kUploadToken));
        }
    }
    return args;
}

// Where the runs keep what they keep under the user's cache folder (the stat index beside a
// PostgreSQL cache): a folder of the test program's own, never the user's.
std::string cacheHome() {
    // Static, so that all runs of one test program share the folder and it outlives each of them.
    static const TempDir folder;
    // The initializer of a static runs once, which makes this a one-time step. The folder is
    // opened to everyone because a child started under another user id has to write in it too.
    static const bool open = [] {
        std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
        return true;
    }();
    static_cast<void>(open);
    return folder.str();
}

std::map<std::string, std::optional<std::string>> environmentFor(const RunConfig& config) {
    std::map<std::string, std::optional<std::string>> env;
    env["ASAN_OPTIONS"] = sanitizerOptions();
    env["XDG_CACHE_HOME"] = cacheHome();
    // The order decides who wins: a test's own variables replace the defaults set above, and the
    // keys set below replace a test's variables of the same name.
    for (const auto& [name, value] : config.env) {
        env[name] = value;
    }
    if (!config.secretsAsArguments) {
        env["OPENAI_API_KEY"] = std::string(kApiKey);
        if (config.withUploadToken) {
            env["DATA_AUTH_TOKEN"] = std::string(kUploadToken);
        }
    }
    return env;
}

// The failure message names only the place, so a leaked secret is not printed again by this check.
void expectFreeOfSecrets(std::string_view text, std::string_view where) {
    EXPECT_EQ(text.find(kApiKey), std::string_view::npos) << "the API key shows in " << where;
    EXPECT_EQ(text.find(kUploadToken), std::string_view::npos)
        << "the upload token shows in " << where;
}

// Searches for the words the address, leak, undefined-behaviour and thread sanitizers print, so a
// report is noticed even when the exit status looks normal.
void expectNoSanitizerReport(std::string_view text) {
    const bool reported = std::ranges::any_of(
        std::array<std::string_view, 4>{"LeakSanitizer", "ERROR: AddressSanitizer",
                                        "runtime error:", "ThreadSanitizer"},
        [text](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
    EXPECT_FALSE(reported) << "sanitizer report in the reviewer's standard error:\n" << text;
}

// sqlite3_close refuses to close a connection that still has open statements. Callers therefore
// declare the Database before its Statement, since locals are destroyed in reverse order.
struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

Database openDatabase(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int status = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite usually hands back a connection even when opening fails, and it must be closed as
    // well. Taking ownership before the status test lets the throw below release it, after the
    // message has been read from it.
    Database db(raw);
    if (status != SQLITE_OK) {
        throw std::runtime_error("cannot open " + path + ": " + sqlite3_errmsg(raw));
    }
    return db;
}

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot prepare: ") + sqlite3_errmsg(db));
    }
    return Statement(raw);
}

std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    // SQLite returns a null pointer for an SQL NULL, which becomes an empty string here; a caller
    // cannot tell NULL from empty text.
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Launcher mode. When the test program is started with this variable naming a file, it runs no
// test: before main, it starts the program named by its own arguments, waits for it, writes the
// child's peak resident size in KiB into the file and exits with the child's status. The
// launcher itself is small when it forks, so the figure is the reviewer's own.
constexpr const char* kPeakRssFileVariable = "REVIEWER_E2E_PEAK_RSS_FILE";

// Status 126 means the launcher itself failed and 127 that the program could not be executed. A
// child killed by a signal is reported as 128 plus the signal number, for example 137 for SIGKILL
// (9), so a measured run shows such a death as an exit status.
[[noreturn]] void runAsLauncher(const std::string& figureFile) {
    // main has not run yet, so its arguments are not at hand; the kernel's copy holds them with a
    // NUL after each, which is why getline splits on that character.
    std::ifstream commandLine("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(commandLine, arg, '\0');) {
        args.push_back(arg);
    }
    if (args.size() < 2) {
        _exit(126);
    }
    args.erase(args.begin());  // the test program itself
    // The pointers refer to the strings in args, which must not change from here until execv. The
    // null at the end is what execv needs to find the end of the list.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // execv passes on the current environment, so the variable is removed first and the child
    // never sees the launcher's setting.
    unsetenv(kPeakRssFileVariable);

    const pid_t pid = fork();
    if (pid < 0) {
        _exit(126);
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // a launcher killed on timeout takes the child along
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the resource usage of this one child, and a signal that interrupts the wait only
    // starts it again. On Linux ru_maxrss is already in KiB.
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            _exit(126);
        }
    }
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. That has to happen here, because _exit flushes no streams.
    std::ofstream(figureFile) << usage.ru_maxrss << "\n";
    // _exit: no test framework teardown and no leak check of the launcher.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// The initializer of this namespace-scope constant runs before main, so in launcher mode the
// process ends here without reaching the test framework. The value itself is of no interest.
[[maybe_unused]] const bool launcherChecked = [] {
    if (const char* figureFile = std::getenv(kPeakRssFileVariable)) {
        runAsLauncher(figureFile);
    }
    return true;
}();

}  // namespace

std::string cppSystemPrompt() {
    // The adjacent literals form one string, so the indentation, the space before the first line
    // break and the missing line break at the end are all part of the value.
    return "You are a Senior C++ Expert. Focus on memory leaks, buffer overflows, RAII, "
           "pointers, and modern C++ standards (C++11/14/17/20). \n"
           "        You MUST reply in exactly the following JSON format, without any extra text "
           "or markdown blocks:\n"
           "        {\n"
           "          \"summary\": \"Brief summary of the overall code quality\",\n"
           "          \"issues\": [\n"
           "            {\n"
           "              \"severity\": \"critical|high|medium|low\",\n"
           "              \"line\": 12,\n"
           "              \"description\": \"What is the problem?\",\n"
           "              \"suggested_fix\": \"How do we fix this?\"\n"
           "            }\n"
           "          ]\n"
           "        }";
}

std::string userMessageFor(std::string_view content) {
    return std::string(kUserPrefix) + std::string(content) + std::string(kUserSuffix);
}

// Builds the child's options, picks the program to start, runs it and applies the checks common to
// all runs. These are EXPECT checks, so a failure marks the test but the result still comes back;
// the exit status is left for the caller to judge.
ChildResult runReviewer(const RunConfig& config) {
    ChildOptions options;
    options.args = argumentsFor(config);
    options.env = environmentFor(config);
    options.runAsUid = config.runAsUid;
    options.timeoutSeconds = config.timeoutSeconds;
    options.memoryLimitKiB = config.memoryLimitMiB * 1024;
    options.workingDirectory = config.workingDirectory;
    options.onStarted = config.onStarted;
    const std::string executable =
        config.executable.empty() ? REVIEWER_EXECUTABLE : config.executable;
    std::string program = executable;
    options.closeOutputAfterLines = config.closeOutputAfterLines;
    options.onOutputClosed = config.onOutputClosed;
    // An unprivileged child may be unable to reach the build tree (a clone inside a private
    // folder, say), so it runs a copy of the executable from a folder anyone may enter.
    const TempDir executableCopy;
    if (config.runAsUid) {
        namespace fs = std::filesystem;
        const fs::path copy = executableCopy.path() / "reviewer";
        fs::copy_file(executable, copy);
        const fs::perms everyoneReadsAndRuns = fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec;
        // The folder needs the execute bit for others, or an unprivileged user could not reach the
        // file in it. Both are removed when executableCopy goes out of scope, after the child has
        // ended.
        fs::permissions(executableCopy.path(), everyoneReadsAndRuns);
        fs::permissions(copy, everyoneReadsAndRuns);
        program = copy.string();
    }
    const TempDir figures;
    const std::filesystem::path figureFile = figures.path() / "peak-rss-kib";
    // The test binary starts in place of the reviewer, with the reviewer's path as its first
    // argument. runAsLauncher drops its own name from the command line, so what remains is exactly
    // the reviewer's command.
    if (config.measurePeakRss) {
        program = std::filesystem::read_symlink("/proc/self/exe").string();
        options.args.insert(options.args.begin(), executable);
        options.env[kPeakRssFileVariable] = figureFile.string();
    }
    ChildResult result = runChild(program, options);
    if (config.measurePeakRss) {
        std::ifstream figure(figureFile);
        // Stays -1 when the figure file cannot be opened, so a missing measurement is not mistaken
        // for a small one.
        long peakKiB = -1;
        EXPECT_TRUE(figure >> peakKiB) << "the launcher wrote no figure";
        result.peakRssKiB = peakKiB;
    }
    EXPECT_FALSE(result.overTime) << "the reviewer ran past its " << config.timeoutSeconds
                                  << " s and was killed";
    EXPECT_FALSE(result.overMemory) << "the reviewer's resident size passed "
                                    << config.memoryLimitMiB << " MiB and it was killed";
    EXPECT_EQ(result.signal, 0) << "the reviewer was killed by a signal";
    expectHygienic(result, config);
    return result;
}

void expectHygienic(const ChildResult& result, const RunConfig& config,
                    const std::vector<std::string>& alsoSecretFree) {
    expectNoSanitizerReport(result.err);
    expectFreeOfSecrets(result.out, "standard output");
    expectFreeOfSecrets(result.err, "standard error");
    std::filesystem::path report = reportPath(config.folder);
    // The reviewer resolves a relative folder against its own working directory, not the test's.
    // With folder "src" and working directory "/tmp/w" the report is looked for at
    // /tmp/w/src/analysis_report.json.
    if (report.is_relative() && !config.workingDirectory.empty()) {
        report = std::filesystem::path(config.workingDirectory) / report;
    }
    // The overload with an error code does not throw, so a report that does not exist or cannot be
    // reached is simply not searched.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(report, ignored)) {
        expectFreeOfSecrets(readWholeFile(report), "the report file");
    }
    for (const std::string& text : alsoSecretFree) {
        expectFreeOfSecrets(text, "a request body");
    }
}

// Gives the reviewer a pseudo-terminal as its input, output and error, so all it prints arrives in
// one stream. The parent reads until the terminal closes and then collects the exit status.
TerminalResult runReviewerOnTerminal(const RunConfig& config) {
    std::vector<std::string> argTexts = {REVIEWER_EXECUTABLE};
    for (std::string& arg : argumentsFor(config)) {
        argTexts.push_back(std::move(arg));
    }
    ChildOptions options;
    options.env = environmentFor(config);
    std::vector<std::string> envTexts = childEnvironment(options);
    // The result points into the given strings, so argTexts and envTexts must stay alive and
    // unchanged until execve. The arrays are built before the fork because allocating memory in
    // the child of a threaded process may deadlock.
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (std::string& text : texts) {
            result.push_back(text.data());
        }
        result.push_back(nullptr);
        return result;
    };
    std::vector<char*> argv = pointers(argTexts);
    std::vector<char*> envp = pointers(envTexts);

    winsize size{};
    size.ws_row = 24;
    size.ws_col = config.terminalColumns;
    const char* workingDirectory =
        config.workingDirectory.empty() ? nullptr : config.workingDirectory.c_str();

    int master = -1;
    const pid_t pid =
        forkpty(&master, nullptr, nullptr, config.terminalColumns > 0 ? &size : nullptr);
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "forkpty");
    }
    if (pid == 0) {
        // Only async-signal-safe calls here: the test process has threads.
        termios mode{};
        // With output processing on, the terminal would turn each "\n" into "\r\n". Turning it off
        // means that any carriage return in the raw output was written by the reviewer.
        if (tcgetattr(STDOUT_FILENO, &mode) == 0) {
            mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            tcsetattr(STDOUT_FILENO, TCSANOW, &mode);
        }
        if (workingDirectory != nullptr && chdir(workingDirectory) != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Owns the parent's end of the terminal from here on, so it is closed on every way out of the
    // function.
    const loopback::Fd terminal(master);

    TerminalResult result;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(config.timeoutSeconds);
    bool killed = false;
    bool overMemory = false;
    char chunk[65536];
    for (;;) {
        pollfd watched{terminal.get(), POLLIN, 0};
        // The wait ends after 200 ms at the latest, so the time and memory limits are checked even
        // while the child prints nothing. After a kill the loop goes on reading until the terminal
        // closes, which keeps the output written before it.
        const int ready = poll(&watched, 1, 200);
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (!killed && peakResidentKiB(pid) > config.memoryLimitMiB * 1024) {
            kill(pid, SIGKILL);
            killed = true;
            overMemory = true;
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            if (ready < 0) {
                break;
            }
            continue;
        }
        const ssize_t n = read(terminal.get(), chunk, sizeof chunk);
        if (n <= 0) {
            break;  // EIO once the child has closed its side of the terminal
        }
        // raw keeps every byte, while output leaves out the carriage returns: "10%\r20%\n" becomes
        // "10%20%\n" there. Tests of redrawing need the first, tests of text the second.
        result.raw.append(chunk, static_cast<std::size_t>(n));
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\r') {
                result.output.push_back(chunk[i]);
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_FALSE(killed) << (overMemory ? "the reviewer passed its memory limit"
                                        : "the reviewer did not finish in time");
    // A child ended by a signal has no exit status, so the field then keeps its initial value.
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    }
    expectNoSanitizerReport(result.output);
    expectFreeOfSecrets(result.output, "the terminal output");
    return result;
}

// A line break ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b", and an
// empty text gives no lines. A last line without a break is still returned.
std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.emplace_back(text);
            break;
        }
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string> expectRunFrame(const std::string& out, const std::string& folder,
                                        std::string_view finalLine) {
    const std::vector<std::string> lines = linesOf(out);
    const std::size_t tail = finalLine.empty() ? 2 : 3;  // elapsed, separator, final line
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "the last line is not ended";
    // Keeps the fixed indexes below in range and the subtraction from wrapping. The three opening
    // lines and the tail are the least a run prints, and the scan part may be empty.
    if (lines.size() < 3 + tail) {
        ADD_FAILURE() << "too few lines on standard output:\n" << out;
        return {};
    }
    EXPECT_EQ(lines[0], "Starting code analysis on folder: " + folder);
    EXPECT_EQ(lines[1], kSeparator);
    EXPECT_EQ(lines[2], "Scanning folder: " + folder + "...");
    const std::size_t elapsedAt = lines.size() - tail;
    EXPECT_TRUE(std::regex_match(lines[elapsedAt], std::regex("Analyzing took: [0-9]+ ms")))
        << lines[elapsedAt];
    EXPECT_EQ(lines[elapsedAt + 1], kSeparator);
    if (!finalLine.empty()) {
        EXPECT_EQ(lines[elapsedAt + 2], finalLine);
    }
    return {lines.begin() + 3, lines.begin() + static_cast<std::ptrdiff_t>(elapsedAt)};
}

std::vector<std::string> analyzedPaths(const std::vector<std::string>& scanLines) {
    constexpr std::string_view prefix = "Analyzing: ";
    std::vector<std::string> paths;
    for (const std::string& line : scanLines) {
        if (startsWith(line, prefix)) {
            paths.push_back(line.substr(prefix.size()));
        }
    }
    return paths;
}

// Expects only scan lines: anything that is neither an "Analyzing: " line nor a cache line fails
// the test. Pass it the result of expectRunFrame or a similar cut, not the whole output.
std::vector<std::string> cachedPaths(const std::vector<std::string>& scanLines) {
    constexpr std::string_view prefix = "  [CACHED] ";
    constexpr std::string_view suffix = " (Skipping API call)";
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < scanLines.size(); ++i) {
        const std::string& line = scanLines[i];
        if (!startsWith(line, prefix)) {
            EXPECT_TRUE(startsWith(line, "Analyzing: ")) << "unexpected line: " << line;
            continue;
        }
        EXPECT_TRUE(endsWith(line, suffix)) << line;
        // Cuts the path out by length: a line of 37 characters, less 11 for the prefix and 20 for
        // the suffix, leaves the 6 of "/p/a.c".
        const std::string path =
            line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
        // The two lines of a cached file must be neighbours, so this also fails when the output of
        // several workers is interleaved between them.
        EXPECT_TRUE(i > 0 && scanLines[i - 1] == "Analyzing: " + path)
            << "a cache line that does not follow its file's \"Analyzing: \" line: " << line;
        paths.push_back(path);
    }
    return paths;
}

std::filesystem::path reportPath(const std::string& folder) {
    return std::filesystem::path(folder) / "analysis_report.json";
}

// No report is a normal answer here and gives nullopt, but a report that is not valid JSON makes
// the parser throw.
std::optional<json> readReport(const std::string& folder) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(reportPath(folder), ignored)) {
        return std::nullopt;
    }
    return json::parse(readWholeFile(reportPath(folder)));
}

json requireReport(const std::string& folder) {
    std::optional<json> report = readReport(folder);
    if (!report) {
        ADD_FAILURE() << "no report file in " << folder;
        // An empty array lets the caller's loops and look-ups go on after the failure is recorded,
        // instead of dereferencing an empty optional.
        return json::array();
    }
    return *std::move(report);
}

// Goes through the whole report rather than stopping at the first match, so duplicates are
// noticed. With no match the result is a null value, and with several it is the last one.
json entryFor(const json& report, const std::string& file) {
    json found;
    int count = 0;
    for (const json& entry : report) {
        if (entry.at("file") == file) {
            found = entry;
            ++count;
        }
    }
    EXPECT_EQ(count, 1) << "report entries for " << file;
    return found;
}

// The content goes in as a string, so a review passed here is JSON text inside JSON and is escaped
// a second time by dump.
loopback::Reply chatReply(std::string_view content) {
    const json body = {
        {"id", "chatcmpl-e2e"},
        {"object", "chat.completion"},
        {"choices",
         json::array({{{"index", 0},
                       {"message", {{"role", "assistant"}, {"content", std::string(content)}}},
                       {"finish_reason", "stop"}}})},
    };
    return loopback::Reply::json(200, body.dump());
}

// The review depends on nothing but the code, so a test can compute the expected entry itself:
// "int a;\n" gives the summary "Reviewed 7 bytes: int a;". The first line must be valid UTF-8,
// because dump throws otherwise. The suggested text holds a two-byte letter, which takes non-ASCII
// text through the whole path.
json reviewOf(std::string_view code) {
    const std::string firstLine(code.substr(0, code.find('\n')));
    return {
        {"summary", "Reviewed " + std::to_string(code.size()) + " bytes: " + firstLine},
        {"issues", json::array({{{"severity", "low"},
                                 {"line", 1},
                                 {"description", "Checked by the loopback model"},
                                 {"suggested_fix", "Keep it na\xC3\xAFve"}}})},
    };
}

loopback::Server::Handler reviewingHandler() {
    return [](const loopback::Request& request) {
        return chatReply(reviewOf(codeOf(request)).dump());
    };
}

std::string codeOf(const loopback::Request& request) {
    // With exceptions turned off, a malformed body parses to a discarded value, which is not an
    // object, and so ends in the empty string below.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages") || body["messages"].size() != 2 ||
        !body["messages"][1].value("content", json()).is_string()) {
        return "";
    }
    std::string content = body["messages"][1]["content"].get<std::string>();
    // The prefix ends and the suffix begins with a line break, so a message could match both with
    // a single shared one. Such a message has 26 bytes where 23 + 4 = 27 are needed, and the size
    // test keeps the subtraction below from wrapping.
    if (startsWith(content, kUserPrefix) && endsWith(content, kUserSuffix) &&
        content.size() >= kUserPrefix.size() + kUserSuffix.size()) {
        return content.substr(kUserPrefix.size(),
                              content.size() - kUserPrefix.size() - kUserSuffix.size());
    }
    // A user message without the wrapping is returned whole, so a caller that compares it with a
    // file's content sees the difference.
    return content;
}

std::string systemPromptOf(const loopback::Request& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) {
        return "";
    }
    return body["messages"][0].value("content", "");
}

std::string modelUrl(const loopback::Server& server) {
    return server.url("/v1/");
}

std::map<std::string, std::string> cacheRows(const std::string& cachePath) {
    // Opened read-only and without the create flag, so a missing cache throws here instead of
    // appearing as a new, empty database.
    const Database db = openDatabase(cachePath, SQLITE_OPEN_READONLY);
    const Statement statement = prepare(db.get(), "SELECT hash, result FROM cache;");
    std::map<std::string, std::string> rows;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        rows[columnText(statement.get(), 0)] = columnText(statement.get(), 1);
    }
    return rows;
}

void setCacheResult(const std::string& cachePath, const std::string& key,
                    const std::string& result) {
    const Database db = openDatabase(cachePath, SQLITE_OPEN_READWRITE);
    const Statement statement = prepare(db.get(), "UPDATE cache SET result = ? WHERE hash = ?;");
    sqlite3_bind_text(statement.get(), 1, result.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), 2, key.c_str(), -1, SQLITE_TRANSIENT);
    // Exactly one row must change. An unknown key makes the UPDATE succeed with no row touched,
    // and the test would then go on with a cache it believes it has altered.
    if (sqlite3_step(statement.get()) != SQLITE_DONE || sqlite3_changes(db.get()) != 1) {
        throw std::runtime_error("cannot update the row " + key);
    }
}

void executeSql(const std::string& database, const std::string& sql) {
    const Database db = openDatabase(database, SQLITE_OPEN_READWRITE);
    // sqlite3_exec runs all the statements in the text, separated by semicolons, and stops at the
    // first that fails; those before it keep their effect unless the text opens a transaction.
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error("cannot run " + sql + ": " + sqlite3_errmsg(db.get()));
    }
}

std::string md5Of(std::string_view text) {
    return md5Hex(text);
}

// Writes one declaration for each number, both ends included, in the form findingPerMarkedLine
// reads. For name "x" and number 2 with severity "high" the line is "int x_2 = 2; // sev:high"; an
// empty severity leaves the mark out, and from greater than to gives an empty text.
std::string markedLines(const std::string& name, int from, int to,
                        const std::function<std::string(int)>& severityOf) {
    std::string text;
    for (int n = from; n <= to; ++n) {
        const std::string severity = severityOf(n);
        text += "int " + name + "_" + std::to_string(n) + " = " + std::to_string(n) + ";" +
                (severity.empty() ? "" : " // sev:" + severity) + "\n";
    }
    return text;
}

loopback::Server::Handler findingPerMarkedLine(const std::string& suggestedFix,
                                               bool wholeFileIssue) {
    // The arguments are captured by value because the server calls the handler long after this
    // function has returned.
    return [suggestedFix, wholeFileIssue](const loopback::Request& request) {
        json issues = json::array();
        long number = 0;
        for (const std::string& line : linesOf(codeOf(request))) {
            // Counted for unmarked lines too, and from 1, so the number is the line's position in
            // the code this request carried, which for a part of a file is not its position in the
            // file.
            ++number;
            const std::size_t mark = line.find(" // sev:");
            if (mark == std::string::npos) {
                continue;
            }
            json issue = {{"line", number}, {"description", "Finding in " + line.substr(0, mark)}};
            // The mark " // sev:" is 8 characters long, so the rest of the line is the severity.
            // The word "none" gives a finding without a severity field, unlike an empty severity
            // in markedLines, which gives no finding.
            const std::string severity = line.substr(mark + 8);
            if (severity != "none") {
                issue["severity"] = severity;
            }
            if (!suggestedFix.empty()) {
                issue["suggested_fix"] = suggestedFix;
            }
            issues.push_back(issue);
        }
        // This issue has no "line" field, which makes it a finding about the file as a whole. It
        // is added to every reply, so a file sent in several requests gets one for each.
        if (wholeFileIssue) {
            issues.push_back({{"severity", "high"}, {"description", "Finding of the whole file"}});
        }
        return chatReply(json{{"summary", "s"}, {"issues", issues}}.dump());
    };
}

}  // namespace e2e
