#include "review/file_review.h"

#include <algorithm>
#include <utility>

#include "base/md5.h"
#include "review/part_cutter.h"
#include "review/review_prompts.h"
#include "scan/source_file.h"

namespace {

json errorObject(std::string message) {
    return {{"error", std::move(message)}};
}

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

std::string_view errorTextOf(const json& result) {
    const auto error = result.find("error");
    return error != result.end() && error->is_string()
               ? std::string_view(error->get_ref<const std::string&>())
               : std::string_view();
}

std::size_t SizeRules::readLimit() const {
    return splitLargeFiles ? std::max(maxFileBytes, splitMaxBytes) : maxFileBytes;
}

FileReview::FileReview(ReviewFetch& fetch, SizeRules rules, RunStats& stats,
                       OversizeFiles& oversize, ReviewEvents& events)
    : fetch(fetch), rules(rules), stats(stats), oversize(oversize), events(events) {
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
                              const std::filesystem::path& root) {
    const bool splitting = rules.splitLargeFiles;
    // A file that may be reviewed in parts is announced once it is known to fit in one.
    if (!splitting) {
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
    const std::size_t length =
        source.outcome == OpenOutcome::Opened
            ? readBoundedInto(source.file.get(), rules.readLimit() + 1, source.size, buffer)
            : 0;
    const std::string_view content(buffer.data(), length);
    const bool inParts =
        splitting && content.size() > rules.maxFileBytes && content.size() <= rules.splitMaxBytes;
    if (splitting && !inParts) {
        events.fileStarted(path);
    }
    if (content.empty()) {
        stats.notSent.fetch_add(1);
        return done(errorObject("Could not read file or file is empty: " + path),
                    FileOutcome::NotRead);
    }
    if (content.size() > rules.maxFileBytes && !inParts) {
        stats.notSent.fetch_add(1);
        oversize.add(path, std::max<std::uintmax_t>(source.size, content.size()));
        return done(errorObject("File too large for analysis: " + path), FileOutcome::TooLarge);
    }
    if (inParts) {
        FileResult file;
        file.kind = FileResult::Kind::InParts;
        file.content = content;
        file.parts =
            std::make_shared<FileInParts>(path, languageOfPath(path), content, rules.maxFileBytes);
        return file;
    }
    return reviewWhole(path, content, client);
}

FileResult FileReview::reviewWhole(const std::string& path, std::string_view content,
                                   AiClient& client) {
    const Language language = languageOfPath(path);
    const bool numbered = rules.numberLines;
    ReviewRequest request;
    request.contentDigest = md5Hex(content);
    request.key = request.contentDigest + "_" +
                  (numbered ? numberedDigests[language] : promptDigests[language]) + "_efs";
    request.path = path;
    request.systemPrompt = numbered ? &numberedPrompts[language] : &systemPrompts[language];
    request.userContent = [content, numbered] {
        return numbered ? numberLines(content) : std::string(content);
    };
    FetchedReview fetched = fetch.fetch(client, request);
    if (fetched.outcome == FileOutcome::FromCache) {
        events.fromCache(path, true);
    }
    count(fetched.outcome);
    return done(std::move(fetched.review), fetched.outcome, content);
}

void FileReview::reviewPart(FileInParts& file, std::size_t index, AiClient& client) {
    const std::string_view text = file.partText(index);
    ReviewRequest request;
    request.contentDigest = file.digestPart(index);
    request.key = request.contentDigest + "_" + excerptDigests[file.language()] + "_efs";
    request.path = file.path();
    request.systemPrompt = &excerptPrompts[file.language()];
    request.userContent = [text] { return numberLines(text); };
    request.beforeRequest = [this, &file] {
        stats.partsSent.fetch_add(1);
        if (file.announce()) {
            events.partsAnnounced(file.path(), file.partCount());
        }
    };
    FetchedReview fetched = fetch.fetch(client, request);
    file.setReview(index, std::move(fetched.review), fetched.outcome);
}

json FileReview::finishParts(FileInParts& file) {
    const FileOutcome outcome = file.outcome();
    if (outcome == FileOutcome::FromCache) {
        events.fromCache(file.path(), false);
    }
    count(outcome);
    return file.result();
}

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
            stats.notSent.fetch_add(1);
            break;
    }
}
