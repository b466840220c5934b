// FIFOs and devices among the sources, there from the start or put in place of a file while the
// run goes on: none of them may hang the run or be read as a source.

#include <sys/stat.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

TEST(SpecialFiles, FifoNamedLikeASourceIsPassedOver) {
    Workspace project;
    project.write("a.cpp", "int a;\n");
    ASSERT_EQ(::mkfifo(project.pathOf("x.cpp").c_str(), 0600), 0);
    fs::create_symlink("x.cpp", project.pathOf("to_fifo.cpp"));
    loopback::Server model(reviewingHandler());
    RunConfig config = project.config(model);
    config.timeoutSeconds = 30;

    const ChildResult run = runReviewer(config);

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(analyzedPaths(expectRunFrame(run.out, project.folder(), kCompletionLine)),
              std::vector<std::string>{project.pathOf("a.cpp")});
    EXPECT_EQ(requireReport(project.folder()).size(), 1u);
    EXPECT_EQ(model.requestCount(), 1u);
}

// The walk reads a folder's entries, with their types, before it analyses them; so files that
// the model's first answer replaces are still listed as regular files when their turn comes.
TEST(SpecialFiles, FifoOrDevicePutInPlaceOfASourceIsUnreadable) {
    constexpr int kFiles = 12;
    Workspace project;
    for (int i = 0; i < kFiles; ++i) {
        project.write("s_" + std::to_string(i) + ".cpp", "int s" + std::to_string(i) + ";\n");
    }
    std::atomic<int> firstFile{-1};
    const loopback::Server::Handler review = reviewingHandler();
    loopback::Server model([&](const loopback::Request& request) {
        const std::string code = codeOf(request);  // "int sN;\n"
        const int file = std::stoi(code.substr(5));
        int none = -1;
        if (firstFile.compare_exchange_strong(none, file)) {
            for (int i = 0; i < kFiles; ++i) {
                if (i == file) {
                    continue;
                }
                const std::string path = project.pathOf("s_" + std::to_string(i) + ".cpp");
                const std::string staged = project.root().path() / "staged";
                if (i % 2 == 0) {
                    EXPECT_EQ(::mkfifo(staged.c_str(), 0600), 0);
                } else {
                    fs::create_symlink("/dev/zero", staged);
                }
                fs::rename(staged, path);
            }
        }
        return review(request);
    });
    RunConfig config = project.config(model);
    config.timeoutSeconds = 30;

    const ChildResult run = runReviewer(config);

    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(model.requestCount(), 1u);
    const json report = requireReport(project.folder());
    ASSERT_EQ(report.size(), static_cast<std::size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = project.pathOf("s_" + std::to_string(i) + ".cpp");
        SCOPED_TRACE(path);
        const json result = entryFor(report, path).at("result");
        if (i == firstFile) {
            EXPECT_EQ(result.at("md5"), md5Of("int s" + std::to_string(i) + ";\n"));
        } else {
            EXPECT_EQ(result, json({{"error", "Could not read file or file is empty: " + path}}));
        }
    }
}

}  // namespace
}  // namespace e2e
