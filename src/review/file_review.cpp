/*
 * Takes one source file from its path to a counted result. review() opens and reads it, then ends
 * in an error, fetches a review of the whole text, or cuts it into parts that the caller runs
 * through reviewPart() and closes with finishParts(). reviewByStats() is the shortcut that answers
 * from the stat index and the cache without opening the file. Both routes must build identical
 * cache keys (content digest, prompt digest, "_efs") and apply the same size rules, or the
 * shortcut stops finding what review() stored.
 */
#include "review/file_review.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/md5.h"
#include "cache/cache_store.h"
#include "cache/stat_index.h"
#include "review/dry_run_plan.h"
#include "review/part_cutter.h"
#include "review/parts_record.h"
#include "review/review_prompts.h"
#include "scan/source_file.h"

namespace {

json errorObject(std::string message) {
    return {{"error", std::move(message)}};
}

// `content` is kept as a view, not copied, so the bytes must outlive the FileResult's use of it;
// for a file just read they lie in the reading thread's buffer.
FileResult done(json result, FileOutcome outcome, std::string_view content = {}) {
    FileResult file;
    file.result = std::move(result);
    file.outcome = outcome;
    file.content = content;
    return file;
}

// What is opened is checked, not the path the walk saw: the tree may have changed since.
OpenedSource openFor(const std::string& path, SourceOrigin origin,
                     const std::filesystem::path& root) {
    return origin == SourceOrigin::Caller
               ? openAnyFile(path)
               : openSourceForReview(path, origin == SourceOrigin::WalkedLink, root);
}

}  // namespace

// The view points into `result` and dies with it. A json that is not an object, such as the null
// one beside a dumped review, has no "error" to find and gives the empty view too.
std::string_view errorTextOf(const json& result) {
    const auto error = result.find("error");
    return error != result.end() && error->is_string()
               ? std::string_view(error->get_ref<const std::string&>())
               : std::string_view();
}

// The larger limit counts, because splitMaxBytes may be set below maxFileBytes and whole files up
// to maxFileBytes must still be read in full. With the defaults this is 10000000 when splitting
// and 50000 otherwise.
std::size_t SizeRules::readLimit() const {
    return splitLargeFiles ? std::max(maxFileBytes, splitMaxBytes) : maxFileBytes;
}

FileReview::FileReview(ReviewFetch& fetch, SizeRules rules, RunStats& stats,
                       OversizeFiles& oversize, ReviewEvents& events)
    : fetch(fetch), rules(rules), stats(stats), oversize(oversize), events(events) {
    // The vectors are indexed by Language value later, so this order relies on Cpp being 0 and
    // Unknown being the last value. The digests become part of the cache keys: a changed prompt
    // gives new keys, and reviews stored under the old prompt are no longer found.
    for (int language = Cpp; language <= Unknown; ++language) {
        systemPrompts.push_back(prompts::systemPromptFor(language));
        promptDigests.push_back(md5Hex(systemPrompts.back()));
        excerptPrompts.push_back(prompts::systemPromptFor(language, prompts::kExcerptParagraph));
        excerptDigests.push_back(md5Hex(excerptPrompts.back()));
        numberedPrompts.push_back(prompts::systemPromptFor(language, prompts::kWholeFileParagraph));
        numberedDigests.push_back(md5Hex(numberedPrompts.back()));
    }
}

FileResult FileReview::review(const std::string& path, AiClient& client, SourceOrigin origin,
                              const std::filesystem::path& root, std::string_view pathBelow,
                              bool keepDumped) {
    const bool splitting = rules.splitLargeFiles;
    // A dry run announces only the files it does not send, once that is known.
    const bool dryRun = rules.plan != nullptr;
    // A file that may be reviewed in parts is announced once it is known to fit in one.
    if (!splitting && !dryRun) {
        events.fileStarted(path);
    }
    const OpenedSource source = openFor(path, origin, root);
    if (source.outcome == OpenOutcome::OutsideFolder) {
        events.outsideFolder(path);
        FileResult outside;
        outside.kind = FileResult::Kind::Outside;
        return outside;
    }
    // Each thread reads into one buffer of its own, kept from file to file.
    thread_local std::string buffer;
    // The extra byte tells a file at the limit from one over it: with a limit of 50000, a read of
    // 50001 bytes proves the file too large. A failed open leaves length 0 and takes the same path
    // as an empty file.
    const std::size_t length =
        source.outcome == OpenOutcome::Opened
            ? readBoundedInto(source.file.get(), rules.readLimit() + 1, source.size, buffer)
            : 0;
    const std::string_view content(buffer.data(), length);
    // With the default limits and splitting on, 50000 bytes go whole, 120000 go in parts, and
    // 10000001 fit neither way and end as TooLarge below.
    const bool inParts =
        splitting && content.size() > rules.maxFileBytes && content.size() <= rules.splitMaxBytes;
    if (splitting && !inParts && !dryRun) {
        events.fileStarted(path);
    }
    if (dryRun && (content.empty() || (content.size() > rules.maxFileBytes && !inParts))) {
        events.fileStarted(path);
    }
    // What was read is recorded under the stats it was opened with, when it is all of the file.
    const bool recorded = rules.statIndex != nullptr && origin != SourceOrigin::Caller &&
                          !pathBelow.empty() && content.size() == source.size;
    // Files that could not be opened count here as well; only one found outside the folder has
    // returned before this.
    stats.read.fetch_add(1);
    if (content.empty()) {
        stats.notSent.fetch_add(1);
        // Only a file that opened with size 0 is noted as empty; one that failed to open or to
        // read gets the error entry alone.
        if (dryRun && source.outcome == OpenOutcome::Opened && source.size == 0) {
            rules.plan->noteEmpty(path);  // the entry's words are the same for both
        }
        return done(errorObject("Could not read file or file is empty: " + path),
                    FileOutcome::NotRead);
    }
    if (content.size() > rules.maxFileBytes && !inParts) {
        stats.notSent.fetch_add(1);
        // The read stops one byte past the limit, so the size from the open is the real one: an
        // 80000-byte file under a limit of 50000 yields 50001 bytes but is listed as 80000. The
        // maximum covers a file that grew after it was opened.
        oversize.add(path, std::max<std::uintmax_t>(source.size, content.size()));
        return done(errorObject("File too large for analysis: " + path), FileOutcome::TooLarge);
    }
    if (inParts) {
        return startParts(path, content, recorded ? &source.stats : nullptr, pathBelow);
    }
    FileResult file = reviewWhole(path, content, client, keepDumped);
    if (recorded) {
        // Recorded whatever the outcome, since the record only ties stats to a digest and
        // reviewByStats() still needs a cached review. value() throws on a json that is not an
        // object, so a review kept as text, which leaves `result` unused, has its digest taken
        // from the content.
        rules.statIndex->record(pathBelow, source.stats,
                                file.dumpedResult.empty()
                                    ? file.result.value("md5", md5Hex(content))
                                    : md5Hex(content));
    }
    return file;
}

FileResult FileReview::startParts(const std::string& path, std::string_view content,
                                  const FileStats* recordedStats, std::string_view pathBelow) {
    FileResult file;
    file.kind = FileResult::Kind::InParts;
    file.content = content;
    // FileInParts holds its content in a string of its own, so other workers can review the parts
    // after this thread's buffer has moved on to the next file.
    file.parts =
        std::make_shared<FileInParts>(path, languageOfPath(path), content, rules.maxFileBytes);
    if (recordedStats != nullptr) {
        // The record names each part by its digest, and reviewedParts() has only those computed so
        // far, so all are computed first. Without a record each digest is left to the worker of
        // its part.
        for (std::size_t index = 0; index < file.parts->partCount(); ++index) {
            file.parts->digestPart(index);
        }
        rules.statIndex->record(pathBelow, *recordedStats, md5Hex(content),
                                partsRecord(rules.maxFileBytes, file.parts->reviewedParts()));
    }
    // Announces the work of all parts at once; reviewPart() finishes it piece by piece, one
    // finishWork() for each part.
    stats.addWork(content.size(), file.parts->partCount(), rules.maxFileBytes);
    if (rules.plan != nullptr) {
        rules.plan->noteParts(path, content.size(), file.parts->partCount());
    }
    return file;
}

FileResult FileReview::reviewWhole(const std::string& path, std::string_view content,
                                   AiClient& client, bool keepDumped) {
    stats.addWork(content.size(), 1, rules.maxFileBytes);
    const Language language = languageOfPath(path);
    const bool numbered = rules.numberLines;
    ReviewRequest request;
    request.contentDigest = md5Hex(content);
    // Numbered and plain prompts have separate digests, so switching numberLines does not bring
    // back a review made from the other form of the text.
    request.key = request.contentDigest + "_" +
                  (numbered ? numberedDigests[language] : promptDigests[language]) + "_efs";
    request.path = path;
    request.sentBytes = content.size();
    request.systemPrompt = numbered ? &numberedPrompts[language] : &systemPrompts[language];
    // Deferred, so the text is built only if fetch() asks for it. It captures a view into the
    // thread's buffer and must not be called after this thread reads another file.
    request.userContent = [content, numbered] {
        return numbered ? numberLines(content) : std::string(content);
    };
    request.keepDumped = keepDumped;
    FetchedReview fetched = fetch.fetch(client, request);
    stats.finishWork(content.size(), rules.maxFileBytes, false,
                     fetched.outcome == FileOutcome::FromCache);
    if (fetched.outcome == FileOutcome::FromCache) {
        // A dry run has not named the file yet.
        events.fromCache(path, rules.plan == nullptr);
    }
    count(fetched.outcome);
    FileResult file = done(std::move(fetched.review), fetched.outcome, content);
    file.dumpedResult = std::move(fetched.dumped);
    return file;
}

// Safe to run at once for different parts of one file, but each index belongs to a single worker.
// If fetch() throws, setReview() is not reached and the file's complete() stays false.
void FileReview::reviewPart(FileInParts& file, std::size_t index, AiClient& client) {
    const std::string_view text = file.partText(index);
    ReviewRequest request;
    request.contentDigest = file.digestPart(index);
    // The excerpt prompt's digest keeps a part's review apart from that of a whole file with the
    // same bytes.
    request.key = request.contentDigest + "_" + excerptDigests[file.language()] + "_efs";
    request.path = file.path();
    request.sentBytes = text.size();
    request.systemPrompt = &excerptPrompts[file.language()];
    request.userContent = [text] { return numberLines(text); };
    request.beforeRequest = [this, &file] {
        stats.partsSent.fetch_add(1);
        // The first part sent names the file, its parts and how many of them go to the model:
        // those whose key the cache does not hold (a part twice in the file is sent once). The
        // other parts wait for that line, so that no reply of theirs is stored meanwhile.
        file.announce([&] {
            // A set of keys, so equal parts count once: of five parts, one cached and two of the
            // others identical, four are missing but three are announced as going to the model.
            std::set<std::string> toSend;
            for (std::size_t each = 0; each < file.partCount(); ++each) {
                // Hashed anew rather than through digestPart(), which is for the worker of each
                // part: other workers may be storing their digests at this moment.
                std::string key =
                    md5Hex(file.partText(each)) + "_" + excerptDigests[file.language()] + "_efs";
                if (!fetch.cache().exists(key)) {
                    toSend.insert(std::move(key));
                }
            }
            events.partsAnnounced(file.path(), file.partCount(), toSend.size());
        });
    };
    FetchedReview fetched = fetch.fetch(client, request);
    stats.finishWork(text.size(), rules.maxFileBytes, true,
                     fetched.outcome == FileOutcome::FromCache);
    file.setReview(index, std::move(fetched.review), fetched.outcome);
}

std::optional<json> FileReview::storedReview(const std::string& key, std::string_view digest) {
    const std::optional<std::string> stored = fetch.cache().lookup(key);
    if (!stored) {
        return std::nullopt;
    }
    std::string damage;  // the reading path says so and replaces the row
    return ReviewFetch::storedReview(*stored, std::string(digest), damage);
}

std::optional<FileResult> FileReview::storedResult(const std::string& key, std::string_view digest,
                                                   bool keepDumped) {
    const std::optional<std::string> stored = fetch.cache().lookup(key);
    if (!stored) {
        return std::nullopt;
    }
    // A review in dump form comes back with a null `result`, so the caller must read dumpedResult.
    // Text that is not in that form falls through and is parsed as usual.
    if (keepDumped) {
        if (std::optional<std::string> dumped = dumpedReview(*stored, digest)) {
            FileResult file = done(json(), FileOutcome::FromCache);
            file.dumpedResult = std::move(*dumped);
            return file;
        }
    }
    std::string damage;  // the reading path says so and replaces the row
    std::optional<json> review = ReviewFetch::storedReview(*stored, std::string(digest), damage);
    if (!review) {
        return std::nullopt;
    }
    return done(std::move(*review), FileOutcome::FromCache);
}

// Needs rules.statIndex to be set and `pathBelow` to be the tail of `path`. No event is sent and
// nothing is counted until the review is in hand, so an empty return leaves no trace and review()
// can handle the file from the start.
std::optional<FileResult> FileReview::reviewByStats(const std::string& path,
                                                    std::string_view pathBelow, bool isLink,
                                                    int statRoot, bool keepDumped) {
    // `pathBelow` ends where `path` does, so it is terminated as fstatat needs.
    const char* below = path.c_str() + (path.size() - pathBelow.size());
    struct stat info {};
    // For a file the walk saw as regular, a link put in its place since is not followed and fails
    // the S_ISREG test.
    if (pathBelow.empty() ||
        ::fstatat(statRoot, below, &info, isLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_size <= 0) {
        return std::nullopt;  // read as ever: what happens to it has its own words
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    const bool inParts =
        rules.splitLargeFiles && size > rules.maxFileBytes && size <= rules.splitMaxBytes;
    if (size > rules.maxFileBytes && !inParts) {
        return std::nullopt;
    }
    const std::optional<StatIndex::Content> recorded =
        rules.statIndex->trustedContent(pathBelow, fileStatsOf(info));
    if (!recorded) {
        return std::nullopt;
    }
    const Language language = languageOfPath(path);
    if (inParts) {
        return partsByStats(path, recorded->parts, recorded->md5, size, language);
    }
    const std::string_view digest = recorded->md5;
    std::string key;
    // The 1 is for the "_" between the digests and the 4 for "_efs"; with two MD5 digests of 32
    // hex digits the key has 69 characters.
    key.reserve(digest.size() + 1 + promptDigests[language].size() + 4);
    key.append(digest).append("_");
    key.append(rules.numberLines ? numberedDigests[language] : promptDigests[language])
        .append("_efs");
    std::optional<FileResult> file = storedResult(key, digest, keepDumped);
    if (!file) {
        return std::nullopt;  // the review is fetched as for a file read anew
    }
    events.fileStarted(path);
    events.fromCache(path, true);
    stats.fromCache.fetch_add(1);
    return file;
}

std::optional<FileResult> FileReview::partsByStats(const std::string& path,
                                                   std::string_view recordedParts,
                                                   std::string_view digest, std::size_t size,
                                                   Language language) {
    std::optional<std::vector<ReviewedPart>> parts =
        partsOfRecord(recordedParts, rules.maxFileBytes, size);
    if (!parts) {
        return std::nullopt;
    }
    // Every part's review must be in the cache, or the file is read and cut as ever.
    for (ReviewedPart& part : *parts) {
        std::optional<json> review =
            storedReview(part.md5 + "_" + excerptDigests[language] + "_efs", part.md5);
        if (!review) {
            return std::nullopt;
        }
        part.review = std::move(*review);
    }
    // Reached only with every part's review found. fileStarted() has not named this file, hence
    // the false.
    events.fromCache(path, false);
    stats.fromCache.fetch_add(1);
    return done(assemblePartReviews(*parts, std::string(digest)), FileOutcome::FromCache);
}

// Call once, after every part has its review, as each call counts the file again. A file served
// wholly from the cache sent no part, so partsAnnounced() never named it and this event is its
// first mention.
json FileReview::finishParts(FileInParts& file) {
    const FileOutcome outcome = file.outcome();
    if (outcome == FileOutcome::FromCache) {
        events.fromCache(file.path(), false);
    }
    count(outcome);
    return file.result();
}

// Adds a file to one counter at most. review() counts TooLarge and NotRead itself where it finds
// them, without coming here. With no default case, compilers can warn when a new outcome is not
// handled.
void FileReview::count(FileOutcome outcome) {
    switch (outcome) {
        case FileOutcome::Reviewed:
            stats.fromModel.fetch_add(1);
            break;
        case FileOutcome::FromCache:
            stats.fromCache.fetch_add(1);
            break;
        case FileOutcome::Failed:
            stats.failed.fetch_add(1);
            break;
        case FileOutcome::HeldBack:
            stats.heldBack.fetch_add(1);
            break;
        case FileOutcome::TooLarge:
        case FileOutcome::NotRead:
        case FileOutcome::OverBudget:
            stats.notSent.fetch_add(1);
            break;
        case FileOutcome::Planned:
            break;  // the plan counts it
    }
}
