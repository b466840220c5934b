#include "app/html_output.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "report/html_page.h"
#include "scan/source_file.h"

namespace {

// The file's bytes as the review would read them now; empty when it cannot be opened or is
// larger than a review takes.
std::string contentOf(const json& entry, const std::filesystem::path& root,
                      std::size_t maxFileBytes) {
    const auto file = entry.find("file");
    const auto result = entry.find("result");
    if (root.empty() || file == entry.end() || !file->is_string() || result == entry.end() ||
        !result->is_object() || result->contains("error")) {
        return {};
    }
    OpenedSource source = openSourceForReview(file->get<std::string>(), true, root);
    if (source.outcome != OpenOutcome::Opened || source.size > maxFileBytes) {
        return {};
    }
    std::string content(source.size, '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t got = ::read(source.file.get(), content.data() + done, content.size() - done);
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    content.resize(done);
    return content;
}

}  // namespace

int writeHtmlPageOf(const json& report, const std::string& folder, std::size_t maxFileBytes,
                    const std::string& path, const RunSummary& summary) {
    std::error_code error;
    const std::filesystem::path root = std::filesystem::canonical(folder, error);
    HtmlPageOptions options;
    options.folder = folder;
    // REVIEW_FILTER, once there, decides here which issues the page shows (issueCounts).
    HtmlPage page(path, std::move(options));
    for (const json& entry : report) {
        const std::string content = contentOf(entry, root, maxFileBytes);
        page.add(ReviewedFile{entry, content});
    }
    page.finish(summary);
    return page.status();
}
