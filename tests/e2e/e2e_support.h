#pragma once

// Helpers for the end-to-end tests: they run the real `reviewer` executable against loopback
// servers and look at what a user sees (output, exit status, report file, cache file).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/loopback_server.h"

namespace e2e {

using json = nlohmann::json;

// The secrets every run is given; no output line and no report may ever show them.
inline constexpr std::string_view kApiKey = "sk-e2e-secret-key-5f1c";
inline constexpr std::string_view kUploadToken = "upload-token-9d3a";
inline constexpr std::string_view kModel = "e2e-model";
inline constexpr std::string_view kSeparator = "--------------------------------------------------";
inline constexpr std::string_view kCompletionLine =
    "Analysis complete! Full report saved to 'analysis_report.json'.";

// The system prompt of C and C++ files and the wrapping of a file's content in the user
// message, as the model endpoint must receive them.
std::string cppSystemPrompt();
std::string userMessageFor(std::string_view content);

// How one run of the reviewer is set up. Folder, cache and endpoint go on the command line as
// --KEY=value (the fixtures' paths hold no spaces); the secrets go in the environment unless
// `secretsAsArguments` is set.
struct RunConfig {
    std::string executable;  // empty: the reviewer of the build tree
    std::string folder;
    std::string cachePath;
    std::string apiUrl;  // "http://127.0.0.1:PORT/v1/"
    std::string model = std::string(kModel);
    std::string uploadUrl;
    bool withUploadToken = false;
    bool secretsAsArguments = false;
    std::optional<unsigned> runAsUid;
    // A run past either limit is killed and fails the test: a runaway child stops at once
    // rather than taking the machine's memory or the suite's time. The memory limit leaves room
    // for a sanitizer build's shadow memory.
    int timeoutSeconds = 60;
    long memoryLimitMiB = 2048;
    // Start the reviewer from a small launcher process, so that ChildResult::peakRssKiB is the
    // reviewer's own peak: a child forked straight from the test process inherits the test
    // process's resident size as its starting high-water mark, which may be hundreds of MiB.
    bool measurePeakRss = false;
    // Further environment variables of the run (further settings, say).
    std::map<std::string, std::string> env;
    // Where the reviewer starts; empty: the test's own working directory.
    std::string workingDirectory;
    // runReviewerOnTerminal: the terminal's width in columns; 0 leaves the size unset.
    unsigned short terminalColumns = 0;
    // Told the reviewer's process id once it runs. Not with measurePeakRss (that would be the
    // launcher's).
    std::function<void(int pid)> onStarted;
    // Standard output read up to this many lines (0: none) and then closed, as by
    // `reviewer | head -n N`; `onOutputClosed` runs right after the close.
    std::optional<std::size_t> closeOutputAfterLines;
    std::function<void()> onOutputClosed;
};

// Runs the reviewer and checks what every run must satisfy: no sanitizer report on standard
// error (leaks included) and neither secret in standard output, standard error or the report
// file. `alsoSecretFree` are further texts (an upload body) that must not hold a secret.
ChildResult runReviewer(const RunConfig& config);
void expectHygienic(const ChildResult& result, const RunConfig& config,
                    const std::vector<std::string>& alsoSecretFree = {});

// Runs the reviewer with standard output and standard error on one terminal, so that lines of
// both streams arrive in the order the program wrote them (a terminal makes standard output
// line-buffered). Carriage returns are dropped from `output`; `raw` keeps every byte.
struct TerminalResult {
    int exitStatus = -1;
    std::string output;
    std::string raw;
};
TerminalResult runReviewerOnTerminal(const RunConfig& config);

// The lines of a text, split at "\n"; a final line feed does not start another line.
std::vector<std::string> linesOf(std::string_view text);

// Checks the frame of a completed run's standard output (banner, separators, scanning line,
// elapsed-time line, `finalLine`) and returns the lines between the scanning line and the
// elapsed-time line: the "Analyzing: " and "  [CACHED] " lines.
std::vector<std::string> expectRunFrame(const std::string& out, const std::string& folder,
                                        std::string_view finalLine);
// The paths of the "Analyzing: " lines, in order.
std::vector<std::string> analyzedPaths(const std::vector<std::string>& scanLines);
// The paths whose "Analyzing: " line is directly followed by their "  [CACHED] " line; fails
// the test for a "  [CACHED] " line that follows anything else.
std::vector<std::string> cachedPaths(const std::vector<std::string>& scanLines);

// The report file of a folder, parsed; an empty optional when there is none.
std::filesystem::path reportPath(const std::string& folder);
std::optional<json> readReport(const std::string& folder);
// The parsed report file; fails the test (and gives an empty array) when there is none.
json requireReport(const std::string& folder);
// The report entry of `file`; fails the test when there is not exactly one.
json entryFor(const json& report, const std::string& file);

// Model endpoint replies.
// {"choices":[{"message":{"role":"assistant","content":TEXT}}]}
loopback::Reply chatReply(std::string_view content);
// The review the reviewing handler gives for a file's content.
json reviewOf(std::string_view code);
// A handler that answers every chat request with reviewOf(the file's content).
loopback::Server::Handler reviewingHandler();
// The file content carried by a chat request ("" when the request is not one).
std::string codeOf(const loopback::Request& request);

// Source lines that carry their finding, "int <name>_N = N; // sev:<severity>" for N from `from`
// to `to`, with the severity `severityOf(N)`; a line whose severity is "" carries no mark.
std::string markedLines(const std::string& name, int from, int to,
                        const std::function<std::string(int)>& severityOf);
// A model that reports one issue per marked line, on that line and described by its code
// ("Finding in int a_3 = 3;"), so that a line that moves keeps its description; a mark "none"
// gives an issue without a severity. Each issue suggests `suggestedFix` unless it is empty; with
// `wholeFileIssue`, one more issue, high and without a line, ends the list.
loopback::Server::Handler findingPerMarkedLine(const std::string& suggestedFix,
                                               bool wholeFileIssue);
std::string systemPromptOf(const loopback::Request& request);
std::string modelUrl(const loopback::Server& server);

// The cache database: every row as key -> result text, and the replacement of one result.
std::map<std::string, std::string> cacheRows(const std::string& cachePath);
void setCacheResult(const std::string& cachePath, const std::string& key,
                    const std::string& result);
// One statement run on an SQLite database (throws when it fails).
void executeSql(const std::string& database, const std::string& sql);

std::string md5Of(std::string_view text);

}  // namespace e2e
