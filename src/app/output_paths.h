#pragma once

#include <optional>
#include <string>
#include <vector>

struct Settings;

// A file the run writes or keeps, and how a message names it: a setting by its name
// ("REVIEW_SARIF"), the report by its path ("the report 'src/analysis_report.json'").
struct NamedOutput {
    std::string label;
    std::string path;
};

// The files of a run that must be distinct: the report file (unless it is uploaded), the SQLite
// cache (unless the cache is a PostgreSQL database or in memory; a "file:" URI as the file it
// names) with the journal files SQLite keeps beside it, and each further output asked for.
std::vector<NamedOutput> runOutputFiles(const Settings& settings);

// The line saying that two of `outputs` are one file, for the first such pair in list order;
// nothing when all are distinct. Paths are compared after following symbolic links and
// resolving "." and ".."; two that exist are the same file when device and inode agree, so that
// hard links and bind mounts are seen through too.
std::optional<std::string> sameFileClash(const std::vector<NamedOutput>& outputs);
