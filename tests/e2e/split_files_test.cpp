// Files over REVIEW_MAX_BYTES reviewed in parts (REVIEW_LARGE_FILES=split): what a re-run pays
// after an edit, counted by the requests the model sees; issue lines mapped to the whole file;
// the edges of cutting; and the default, which sends and reports what it always did.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"
#include "support/generated_source.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

using testsupport::joined;
using testsupport::Lines;

// The text of an excerpt as the reviewer numbered it, without the "N: " prefixes.
std::string unnumbered(std::string_view numbered) {
    std::string text;
    std::size_t start = 0;
    // The slice keeps its newline, and a last line without one runs to the end of the text, so
    // joining the stripped lines gives back the part byte for byte. An md5 of the result can then
    // be compared with the report's.
    while (start < numbered.size()) {
        const std::size_t newline = numbered.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? numbered.size() : newline + 1;
        const std::string_view line = numbered.substr(start, end - start);
        // The first ": " in a line belongs to the number prefix, so a later one in the code stays:
        // "12: a ? b: c" becomes "a ? b: c". A line without ": " is kept as it is.
        const std::size_t colon = line.find(": ");
        text.append(colon == std::string_view::npos ? line : line.substr(colon + 2));
        start = end;
    }
    return text;
}

// Answers every part with an issue at each line holding a marker "@@name@@", citing the line as
// the excerpt numbers it and naming the marker in the description.
loopback::Reply markerReview(const loopback::Request& request) {
    const std::string numbered = codeOf(request);
    json issues = json::array();
    std::size_t start = 0;
    while (start < numbered.size()) {
        // find gives npos on a last line without a newline; min turns that into the end of the
        // text, and the step to end + 1 then ends the loop.
        const std::size_t end = std::min(numbered.find('\n', start), numbered.size());
        const std::string_view line = std::string_view(numbered).substr(start, end - start);
        const std::size_t open = line.find("@@");
        // The search for the closing "@@" starts two characters on, past the opening one. Without
        // an opening marker both positions are npos, and the line yields no issue.
        const std::size_t close = open == std::string_view::npos ? open : line.find("@@", open + 2);
        if (close != std::string_view::npos) {
            issues.push_back({{"severity", "low"},
                              {"line", std::stoi(std::string(line.substr(0, line.find(':'))))},
                              {"description", std::string(line.substr(open + 2, close - open - 2))},
                              {"suggested_fix", "none"}});
        }
        start = end + 1;
    }
    return chatReply(json({{"summary", "part"}, {"issues", issues}}).dump());
}

// The defaults are a 50000 byte limit, the same bound that expectPartsCover checks, and four
// workers. A test that passes a smaller limit has to check that limit itself.
RunConfig splitConfig(const Workspace& project, const loopback::Server& model,
                      const std::string& maxBytes = "50000", const std::string& jobs = "4") {
    RunConfig config = project.config(model);
    // This replaces the whole environment map instead of adding to it, so a test sets its further
    // variables on the returned config, after this call.
    config.env = {
        {"REVIEW_LARGE_FILES", "split"}, {"REVIEW_MAX_BYTES", maxBytes}, {"REVIEW_JOBS", jobs}};
    return config;
}

// The file's parts as the report lists them, rebuilt from the requests that carried them: they
// must follow each other over the whole content.
void expectPartsCover(const json& entry, const std::string& content,
                      const std::vector<loopback::Request>& requests) {
    // Several workers may send parts in any order, so requests are looked up by md5 and the order
    // comes from the report's list. Requests of other files or earlier runs may be in the vector
    // too: they add entries that are not looked up.
    std::map<std::string, std::string> sent;  // md5 -> part text
    for (const loopback::Request& request : requests) {
        const std::string text = unnumbered(codeOf(request));
        sent[md5Of(text)] = text;
    }
    const json& result = entry.at("result");
    ASSERT_TRUE(result.contains("parts")) << result.dump().substr(0, 300);
    EXPECT_EQ(result.at("md5"), md5Of(content));
    std::string rebuilt;
    std::size_t nextLine = 1;
    for (const json& part : result.at("parts")) {
        const auto found = sent.find(part.at("md5").get<std::string>());
        ASSERT_NE(found, sent.end()) << "a part that was never sent";
        EXPECT_LE(found->second.size(), 50000u);
        // A start on the line before the expected one is accepted here; whether a byte is missing
        // or repeated is settled by comparing the rebuilt text at the end.
        const std::size_t first = part.at("first_line");
        EXPECT_TRUE(first == nextLine || first + 1 == nextLine) << first << " after " << nextLine;
        rebuilt += found->second;
        const bool endsLine = !found->second.empty() && found->second.back() == '\n';
        nextLine = part.at("last_line").get<std::size_t>() + (endsLine ? 1 : 0);
    }
    EXPECT_EQ(rebuilt, content);
}

// One workspace, and so one cache, serves all runs on a source. Reviewing the original fills it,
// each edit is then a run whose new requests are counted, and the last run restores the original
// text.
TEST(SplitFiles, AnEditRepaysAtMostTwoPartsCountedByRequests) {
    std::vector<std::pair<std::string, std::string>> sources = {
        {"generated.c", joined(testsupport::generatedC(1000000))}};
    // The second source is used only where the header is installed; the generated one is tested
    // everywhere.
    if (std::filesystem::exists("/usr/include/sqlite3.h")) {
        sources.emplace_back("sqlite3.h", readWholeFile("/usr/include/sqlite3.h"));
    }
    for (const auto& [name, original] : sources) {
        SCOPED_TRACE(name);
        Workspace project;
        const std::string path = project.write(name, original);
        loopback::Server model(markerReview);
        const RunConfig config = splitConfig(project, model);
        const ChildResult first = runReviewer(config);
        ASSERT_EQ(first.exitStatus, 0) << first.err;
        // The workspace holds a single file, so the requests of the first run are its parts. More
        // than ten of them keep the later bound of two meaningful: a re-run that sent everything
        // again would break it.
        const std::size_t parts = model.requestCount();
        EXPECT_GT(parts, 10u);
        expectPartsCover(entryFor(requireReport(project.folder()), path), original,
                         model.requests());
        EXPECT_NE(first.out.find("Analyzing: " + path + " (" + std::to_string(parts) + " parts)\n"),
                  std::string::npos)
            << first.out;

        for (const testsupport::Edit& edit : testsupport::edits()) {
            // Each edit is applied to a fresh copy of the original, not on top of the edit before
            // it, so every count measures one edit alone.
            Lines lines = testsupport::splitLines(original);
            edit.apply(lines);
            project.write(name, joined(lines));
            // The server's count runs on over all runs, so the cost of one run is the difference
            // from the count taken just before it.
            const std::size_t before = model.requestCount();
            const ChildResult rerun = runReviewer(config);
            EXPECT_EQ(rerun.exitStatus, 0) << rerun.err;
            const std::size_t sent = model.requestCount() - before;
            // Two, not one, because an edit may also move the cut at the edge of its part and so
            // change the neighbour's text. Parts further away must keep their md5 and come from
            // the cache.
            EXPECT_LE(sent, 2u) << edit.name << " of " << parts;
            // The parts line says how many of them went to the model.
            const std::size_t partsNow =
                entryFor(requireReport(project.folder()), path).at("result").at("parts").size();
            EXPECT_NE(rerun.out.find("Analyzing: " + path + " (" + std::to_string(partsNow) +
                                     " parts, " + std::to_string(sent) + " sent)\n"),
                      std::string::npos)
                << edit.name << ": " << rerun.out;
        }
        // Back to the first text: every part is in the cache.
        project.write(name, original);
        const std::size_t before = model.requestCount();
        const ChildResult cached = runReviewer(config);
        EXPECT_EQ(model.requestCount(), before);
        // With no part to send, the file is listed as cached, like a whole file, and gets no line
        // with a parts count.
        EXPECT_EQ(cachedPaths(expectRunFrame(cached.out, project.folder(), kCompletionLine)),
                  std::vector<std::string>{path});
        EXPECT_EQ(cached.out.find("parts)"), std::string::npos);
    }
}

// Markers are planted at known lines of three files, markerReview cites them by the numbers in
// each excerpt, and the report has to give back the planted lines.
TEST(SplitFiles, IssueLinesAreTheMarkersLinesInTheWholeFile) {
    Workspace project;
    std::map<std::string, std::map<std::string, std::size_t>> markers;  // path -> marker -> line
    for (int f = 0; f < 3; ++f) {
        Lines lines = testsupport::generatedC(120000 + 40000 * static_cast<std::size_t>(f));
        std::map<std::string, std::size_t> own;
        for (std::size_t i = 7; i < lines.size(); i += 97) {
            const std::string name = "m" + std::to_string(f) + "x" + std::to_string(i);
            lines[i] += " /* @@" + name + "@@ */";
            own[name] = i + 1;
        }
        markers[project.write("f" + std::to_string(f) + ".c", joined(lines))] = own;
    }
    loopback::Server model(markerReview);
    RunConfig config = splitConfig(project, model, "20000");
    config.env["REVIEW_SARIF"] = (project.root().path() / "run.sarif").string();
    config.env["REVIEW_MARKDOWN"] = (project.root().path() / "run.md").string();
    const ChildResult run = runReviewer(config);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Files are counted as files; the parts sent are said apart.
    const std::string markdown = readWholeFile(config.env["REVIEW_MARKDOWN"]);
    EXPECT_NE(markdown.find("| Reviewed by the model | 3 |\n"), std::string::npos) << markdown;
    EXPECT_NE(markdown.find("Parts of files over the size limit sent to the model: " +
                            std::to_string(model.requestCount()) + "\n"),
              std::string::npos)
        << markdown;
    const json report = requireReport(project.folder());
    std::set<std::size_t> sarifLines;
    const json sarif = json::parse(readWholeFile(config.env["REVIEW_SARIF"]));
    // Start lines of all three files go into one set. The exact match of marker to line is made
    // file by file on the report; here each planted line has to turn up in the log as well.
    for (const json& result : sarif.at("runs").at(0).at("results")) {
        sarifLines.insert(result.at("locations")
                              .at(0)
                              .at("physicalLocation")
                              .at("region")
                              .at("startLine")
                              .get<std::size_t>());
    }
    for (const auto& [path, own] : markers) {
        SCOPED_TRACE(path);
        const json result = entryFor(report, path).at("result");
        ASSERT_GE(result.at("parts").size(), 5u);
        std::map<std::string, std::size_t> reported;
        for (const json& issue : result.at("issues")) {
            reported[issue.at("description").get<std::string>()] = issue.at("line");
        }
        // Comparing whole maps catches a marker that was lost, one that was not planted and one
        // with a wrong line.
        EXPECT_EQ(reported, own);
        for (const auto& [name, line] : own) {
            EXPECT_EQ(sarifLines.count(line), 1u) << name;
        }
        // One summary line per part, with the part's lines.
        const std::string summary = result.at("summary");
        std::size_t count = 0;
        for (const json& part : result.at("parts")) {
            const std::string line = "Lines " + std::to_string(part.at("first_line").get<int>()) +
                                     "\u2013" + std::to_string(part.at("last_line").get<int>()) +
                                     ": part";
            EXPECT_NE(summary.find(line), std::string::npos) << line;
            ++count;
        }
        // The summary lines are separated by newlines with none after the last, hence the plus
        // one: three parts mean two newlines.
        EXPECT_EQ(static_cast<std::size_t>(std::count(summary.begin(), summary.end(), '\n')) + 1,
                  count);
    }
}

// The model may cite any line; only one from 1 to the part's own line count is a line of the
// file. Any other integer would land on another part's lines (or before the file), and a value
// that is no integer still counts from the part's start, so either is no line: null in the
// report, no region in the SARIF log, no marked code on the page.
TEST(SplitFiles, LinesOutsideAPartAreNoLineInTheReportTheSarifLogAndThePage) {
    // Part lines as the model cites them, for a part of n lines; the file lines they become
    // (first: the part's first line; last: its last).
    enum class Becomes { None, First, Last };
    // The line is a function because some citations depend on the length of the part, which is
    // known only when its request arrives.
    struct Cited {
        const char* name;
        std::function<json(std::size_t n)> line;
        Becomes becomes;
    };
    // The order of the rows matters: the handler answers with one issue per row in this order, and
    // the checks below find an issue by its row index.
    const std::vector<Cited> table = {
        {"zero", [](std::size_t) { return json(0); }, Becomes::None},
        {"minus three", [](std::size_t) { return json(-3); }, Becomes::None},
        {"one", [](std::size_t) { return json(1); }, Becomes::First},
        {"the part's last", [](std::size_t n) { return json(n); }, Becomes::Last},
        {"one past it", [](std::size_t n) { return json(n + 1); }, Becomes::None},
        {"ten past it", [](std::size_t n) { return json(n + 10); }, Becomes::None},
        {"2^64-1", [](std::size_t) { return json(std::numeric_limits<std::uint64_t>::max()); },
         Becomes::None},
        {"a string", [](std::size_t) { return json("12"); }, Becomes::None},
        {"a float", [](std::size_t) { return json(12.0); }, Becomes::None},
    };
    loopback::Server model([&table](const loopback::Request& request) {
        const std::string numbered = codeOf(request);
        // A last line without a newline still counts as a line: "1: a\n2: b" has one newline and
        // two lines.
        const std::size_t lines =
            static_cast<std::size_t>(std::count(numbered.begin(), numbered.end(), '\n') +
                                     (numbered.ends_with('\n') ? 0 : 1));
        json issues = json::array();
        for (const Cited& cited : table) {
            issues.push_back(
                {{"severity", "low"}, {"line", cited.line(lines)}, {"description", cited.name}});
        }
        return chatReply(json({{"summary", "part"}, {"issues", issues}}).dump());
    });
    Workspace project;
    const std::string path = project.write("parts.c", joined(testsupport::generatedC(9000)));
    // The small limit cuts the file into several parts, so for later parts the first line differs
    // from 1 and the mapping can be seen.
    RunConfig config = splitConfig(project, model, "2000", "1");
    config.env["REVIEW_SARIF"] = (project.root().path() / "run.sarif").string();
    config.env["REVIEW_HTML"] = (project.root().path() / "run.html").string();
    const ChildResult run = runReviewer(config);
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    const json result = entryFor(requireReport(project.folder()), path).at("result");
    const json& parts = result.at("parts");
    ASSERT_GE(parts.size(), 3u);
    // A citation that maps to no line costs the issue its line, not its place in the report, so
    // each part contributes one issue per row.
    ASSERT_EQ(result.at("issues").size(), parts.size() * table.size());
    // A multiset, because a part of a single line has its first and last line in the same place,
    // and that line must then be marked twice.
    std::multiset<std::size_t> marked;  // the file lines that must get a region and a mark
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const std::size_t first = parts[p].at("first_line");
        const std::size_t last = parts[p].at("last_line");
        for (std::size_t c = 0; c < table.size(); ++c) {
            // Issues stand in part order and, within a part, in the order the model gave them.
            // With nine rows, row 2 of the second part is at 1 * 9 + 2 = 11; the description check
            // confirms that the index hit the right row.
            const json& issue = result.at("issues").at(p * table.size() + c);
            SCOPED_TRACE(std::string(table[c].name) + " in the part of lines " +
                         std::to_string(first) + "-" + std::to_string(last));
            EXPECT_EQ(issue.at("description"), table[c].name);
            switch (table[c].becomes) {
                case Becomes::None:
                    EXPECT_TRUE(issue.at("line").is_null()) << issue.at("line");
                    break;
                case Becomes::First:
                    EXPECT_EQ(issue.at("line"), first);
                    marked.insert(first);
                    break;
                case Becomes::Last:
                    EXPECT_EQ(issue.at("line"), last);
                    marked.insert(last);
                    break;
            }
        }
    }
    // The SARIF log has every issue, and a region for the mapped lines only.
    const json sarif = json::parse(readWholeFile(config.env["REVIEW_SARIF"]));
    const json& results = sarif.at("runs").at(0).at("results");
    EXPECT_EQ(results.size(), parts.size() * table.size());
    std::multiset<std::size_t> regions;
    for (const json& found : results) {
        const json& location = found.at("locations").at(0).at("physicalLocation");
        // An issue without a line still has its location with the file, only without a region.
        if (location.contains("region")) {
            regions.insert(location.at("region").at("startLine").get<std::size_t>());
        }
    }
    EXPECT_EQ(regions, marked);
    // The page marks the same lines, and says "no line given" for the others.
    const std::string page = readWholeFile(config.env["REVIEW_HTML"]);
    std::multiset<std::size_t> marks;
    const std::regex mark("<mark data-line=\"([0-9]+)\">");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), mark);
         it != std::sregex_iterator(); ++it) {
        marks.insert(std::stoul((*it)[1].str()));
    }
    EXPECT_EQ(marks, marked);
}

// Each case runs in its own workspace with its own server, so no cached part or earlier request
// can alter the counts. The last block then tests a file in which one part cannot be sent.
TEST(SplitFiles, EdgesOfCutting) {
    const std::string c = joined(testsupport::generatedC(40000));
    std::string longLine;
    for (int i = 0; longLine.size() < 200000; ++i) {
        // The text repeats every 6 + 8 + 8 = 22 bytes and mixes characters of one to four bytes,
        // with no newline to cut at. Byte 50000 falls 16 bytes into a repeat, two bytes into a
        // three-byte character, so a cut there would leave invalid UTF-8 on both sides.
        longLine += i % 3 == 0 ? "\xc3\xa9t\xc3\xa9 " : "\xe2\x82\xac\xf0\x9f\x98\x80 ";
    }
    std::string crlf;
    for (const char ch : c) {
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    struct Case {
        const char* name;
        std::string content;
        std::size_t maxBytes;
        bool inParts;
    };
    // The limit is inclusive: 20000 bytes at a limit of 20000 go out whole, and 20001 bytes are
    // cut.
    const std::vector<Case> cases = {
        {"exactly at the limit", c.substr(0, 20000), 20000, false},
        {"one byte over", c.substr(0, 20001), 20000, true},
        {"no final newline", c.substr(0, c.size() - 1), 8000, true},
        {"CRLF lines", crlf, 8000, true},
        {"a single 200 KB line", longLine, 50000, true},
    };
    for (const Case& edge : cases) {
        SCOPED_TRACE(edge.name);
        Workspace project;
        const std::string path = project.write("edge.c", edge.content);
        loopback::Server model(markerReview);
        // One worker: the parts are reviewed one after the other by the walk's own thread.
        const ChildResult run =
            runReviewer(splitConfig(project, model, std::to_string(edge.maxBytes), "1"));
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        const json entry = entryFor(requireReport(project.folder()), path);
        if (!edge.inParts) {
            ASSERT_EQ(model.requestCount(), 1u);
            EXPECT_EQ(codeOf(model.requests()[0]), edge.content) << "sent whole, unnumbered";
            EXPECT_FALSE(entry.at("result").contains("parts"));
            continue;
        }
        EXPECT_GE(model.requestCount(), 2u);
        for (const loopback::Request& request : model.requests()) {
            // The size is taken without the number prefixes, since the limit applies to the file's
            // own bytes. This also checks the case's own limit, which expectPartsCover does not
            // know.
            EXPECT_LE(unnumbered(codeOf(request)).size(), edge.maxBytes);
        }
        expectPartsCover(entry, edge.content, model.requests());
    }

    // Invalid UTF-8 cannot be sent, as in a whole file: only the part that holds it fails, and
    // the error says which lines it covers.
    Workspace project;
    project.write("valid.c", "int valid;\n");
    Lines lines = testsupport::splitLines(c);
    // badLine counts from 1, like the lines in the error text, so the index into the vector is one
    // less.
    const std::size_t badLine = lines.size() / 2;
    // The byte 0xff occurs nowhere in valid UTF-8, so the JSON library refuses to serialize the
    // request that would hold it; that is the type_error.316 expected below.
    lines[badLine - 1] += " /* \xff */";
    const std::string path = project.write("invalid.c", joined(lines));
    loopback::Server model(markerReview);
    const ChildResult run = runReviewer(splitConfig(project, model, "8000"));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string error =
        entryFor(requireReport(project.folder()), path).at("result").at("error");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        error, match,
        std::regex("^API Error: part [0-9]+ of ([0-9]+) \\(lines "
                   "([0-9]+)\u2013([0-9]+)\\): \\[json.exception.type_error.316\\]")))
        << error;
    // The first group is the number of parts, and the other two are the failed part's first and
    // last line, which must enclose the bad line.
    EXPECT_LE(std::stoul(match[2].str()), badLine);
    EXPECT_GE(std::stoul(match[3].str()), badLine);
    // Every other part was sent (and is cached), and the small file.
    EXPECT_EQ(model.requestCount(), std::stoul(match[1].str()) - 1 + 1);
}

// Peak memory is measured as well as the report, because an error entry alone would not show
// whether the file had been loaded before it was refused.
TEST(SplitFiles, AFileOverTheSplitLimitIsRefusedAndReadNoFurther) {
    constexpr off_t kGiB = off_t{1} << 30;
    Workspace project;
    project.write("small.cpp", "int small() { return 3; }\n");
    const std::string huge = project.write("huge.cpp", "");
    {
        // ftruncate sets the size to 1 GiB without writing the content, which reads as zeros. The
        // inner block closes the descriptor before the reviewer starts.
        const loopback::Fd file(::open(huge.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        ASSERT_EQ(::ftruncate(file.get(), kGiB), 0);
    }
    loopback::Server model(reviewingHandler());
    RunConfig config = splitConfig(project, model);
    config.env["REVIEW_SPLIT_MAX_BYTES"] = "1000000";
    config.measurePeakRss = true;
    const ChildResult run = runReviewer(config);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(entryFor(requireReport(project.folder()), huge).at("result"),
              json({{"error", "File too large for analysis: " + huge}}));
    // The one request is for small.cpp; the refused file leaves the exit status at 0.
    EXPECT_EQ(model.requestCount(), 1u);
    // The bound is 200 MiB in KiB, well above the split limit of 1000000 bytes and far below the
    // file's 1 GiB.
    EXPECT_LT(run.peakRssKiB, 200 * 1024) << "the 1 GiB file was read beyond the split limit";
    // Parts are on already: the line names the limit that left the file out, and no hint.
    EXPECT_NE(run.err.find("1 file not sent for its size (over REVIEW_SPLIT_MAX_BYTES=1000000 "
                           "bytes): " +
                           huge + " (1073741824 bytes)\n"),
              std::string::npos)
        << run.err;
}

// Two files have the same content and a third differs from them in one line, so almost all parts
// are shared. The failure is tied to that one line and happens once, which leaves the second run a
// single part to pay for.
TEST(SplitFiles, DuplicatePartsArePaidOnceAndAFailedPartOnlyOnTheRerun) {
    Workspace project;
    const std::string c = joined(testsupport::generatedC(60000));
    const std::string a = project.write("a.c", c);
    const std::string b = project.write("vendor/b.c", c);
    Lines withFailure = testsupport::splitLines(c);
    withFailure[withFailure.size() / 2] += " /* FAIL-ONCE */";
    const std::string failing = project.write("failing.c", joined(withFailure));

    // Atomic, because four workers may have requests with the server at the same time.
    std::atomic<int> failuresLeft{1};
    loopback::Server model([&](const loopback::Request& request) {
        // The counter is touched only for the part that holds the marker. Its first request sees 1
        // and gets the 500; the next sees 0 and is answered normally.
        if (codeOf(request).find("FAIL-ONCE") != std::string::npos && failuresLeft-- > 0) {
            return loopback::Reply::json(500, "{\"error\":\"overloaded\"}");
        }
        return markerReview(request);
    });
    const RunConfig config = splitConfig(project, model, "10000");
    const ChildResult first = runReviewer(config);
    const json report = requireReport(project.folder());
    const json partsOfA = entryFor(report, a).at("result").at("parts");
    EXPECT_EQ(entryFor(report, b).at("result").at("parts"), partsOfA);
    // One failed part turns the whole file's result into an error, even though its other parts
    // were reviewed.
    const std::string error = entryFor(report, failing).at("result").at("error");
    EXPECT_TRUE(std::regex_search(
        error, std::regex("^API Error: part [0-9]+ of [0-9]+ \\(lines [0-9]+\u2013[0-9]+\\): ")))
        << error;
    // a.c and vendor/b.c share every part; failing.c shares all but one or two with them.
    const std::size_t firstRequests = model.requestCount();
    // The allowance of two covers the changed part and a neighbour whose cut may have moved. The
    // copy in vendor must add no request, even when both files are under review at once.
    EXPECT_LE(firstRequests, partsOfA.size() + 2) << first.out;

    const ChildResult rerun = runReviewer(config);
    EXPECT_EQ(rerun.exitStatus, 0) << rerun.err;
    // The other parts of failing.c have to be in the cache although the file itself was reported
    // as an error.
    EXPECT_EQ(model.requestCount() - firstRequests, 1u) << "only the failed part is sent again";
    EXPECT_TRUE(entryFor(requireReport(project.folder()), failing).at("result").contains("parts"));
}

TEST(SplitFiles, PartsOfOneFileAreReviewedSideBySide) {
    Workspace project;
    project.write("big.c", joined(testsupport::generatedC(60000)));
    std::mutex mutex;
    int inFlight = 0;
    int most = 0;
    loopback::Server model([&](const loopback::Request& request) {
        {
            const std::lock_guard lock(mutex);
            // The counter goes up on entry and down before the reply, so its highest value is the
            // number of requests that were open together.
            most = std::max(most, ++inFlight);
        }
        // The sleep is outside the lock, so handlers can overlap; it holds each request open long
        // enough for another worker's to arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        {
            const std::lock_guard lock(mutex);
            --inFlight;
        }
        return markerReview(request);
    });
    const ChildResult run = runReviewer(splitConfig(project, model, "10000"));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_GE(model.requestCount(), 4u);
    // Two is enough to prove overlap. Asking for all four workers at once would make the test
    // depend on scheduling.
    EXPECT_GE(most, 2) << "REVIEW_JOBS=4 reviewed the parts one at a time";
}

// The same tree is reviewed with REVIEW_LARGE_FILES left out and with it set to "skip", and both
// the request bodies and the reports must be equal.
TEST(SplitFiles, TheDefaultSendsAndReportsWhatItAlwaysDid) {
    Workspace project;
    project.write("small.cpp", "int small() { return 3; }\n");
    const std::string big = project.write("big.c", joined(testsupport::generatedC(60000)));
    std::vector<std::vector<std::string>> bodies;
    std::vector<json> reports;
    for (const char* setting : {"", "skip"}) {
        loopback::Server model(reviewingHandler());
        RunConfig config = project.config(model);
        if (*setting != '\0') {
            config.env["REVIEW_LARGE_FILES"] = setting;
        }
        // Without this the second round would find small.cpp in the cache and send nothing,
        // leaving no body to compare.
        std::filesystem::remove(project.cachePath());
        const ChildResult run = runReviewer(config);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        std::vector<std::string> sent;
        for (const loopback::Request& request : model.requests()) {
            sent.push_back(request.body);
        }
        bodies.push_back(sent);
        reports.push_back(requireReport(project.folder()));
    }
    // Only small.cpp is sent, so the comparison of the bodies does not depend on the order of
    // requests.
    ASSERT_EQ(bodies[0].size(), 1u);
    EXPECT_EQ(bodies[1], bodies[0]);
    EXPECT_EQ(reports[1], reports[0]);
    EXPECT_EQ(entryFor(reports[0], big).at("result"),
              json({{"error", "File too large for analysis: " + big}}));
}

// Three runs share one cache: plain, numbered, numbered again. If both forms had the same key, the
// second run would be served the plain form's answer and the model would see one request instead
// of two.
TEST(SplitFiles, NumberedWholeFilesHaveTheirOwnKeys) {
    Workspace project;
    project.write("small.cpp", "int small()\n{\n    return 3;\n}\n");
    loopback::Server model(markerReview);
    RunConfig config = project.config(model);
    ASSERT_EQ(runReviewer(config).exitStatus, 0);
    config.env["REVIEW_LINE_NUMBERS"] = "1";
    ASSERT_EQ(runReviewer(config).exitStatus, 0);
    ASSERT_EQ(runReviewer(config).exitStatus, 0);
    const std::vector<loopback::Request> requests = model.requests();
    ASSERT_EQ(requests.size(), 2u) << "the numbered form is one more request, then cached";
    EXPECT_EQ(codeOf(requests[1]), "1: int small()\n2: {\n3:     return 3;\n4: }\n");
    EXPECT_NE(systemPromptOf(requests[1]).find("the whole file"), std::string::npos);
}

}  // namespace
}  // namespace e2e
