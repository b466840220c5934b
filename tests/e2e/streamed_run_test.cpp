// The outputs are written as the entries come, but an interrupt at any point of the run still
// leaves none of them behind, neither in part nor as a temporary.
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <string.h>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "e2e/workspace.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

// `answered` is how many model requests get a real review before the interrupt. With 5, requests 1
// to 5 are answered, the sixth sends SIGINT and any later ones are held back. With 11 of the 12
// files answered, the signal comes on the last request.
TEST(StreamedRun, InterruptAtAnyPointLeavesNoOutputAndNoTemporary) {
    constexpr std::size_t kFiles = 12;
    // After no review, after some with entries already written, and at the last file.
    for (const std::size_t answered : {std::size_t{0}, std::size_t{5}, kFiles - 1}) {
        // With four workers several requests can be open when the signal arrives; with one worker
        // there is a single one.
        for (const int jobs : {1, 4}) {
            SCOPED_TRACE(testing::Message() << answered << " answered, " << jobs << " workers");
            Workspace project;
            for (std::size_t i = 0; i < kFiles; ++i) {
                project.write("f" + std::to_string(i) + ".cpp",
                              "int f" + std::to_string(i) + ";\n");
            }
            const fs::path outputs = project.root().path() / "outputs";
            fs::create_directories(outputs);

            // Guards `seen` and `pid`, which the server's handler and the start callback share.
            std::mutex mutex;
            std::size_t seen = 0;
            int pid = 0;
            loopback::Server model([&](const loopback::Request& request) {
                std::unique_lock lock(mutex);
                if (++seen <= answered) {
                    return chatReply(reviewOf(codeOf(request)).dump());
                }
                // Several workers can pass the threshold together; the exact match lets one
                // request alone send the signal.
                const bool signalNow = seen == answered + 1;
                // Released before the sleep so that other requests can be counted and answered
                // meanwhile.
                lock.unlock();
                if (signalNow) {
                    // Gives the reviewer time to write the entries already answered, so that the
                    // interrupt meets outputs in progress.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    const std::lock_guard relock(mutex);
                    kill(pid, SIGINT);
                }
                // Holds the reply far beyond the signal, so the run cannot complete normally
                // first.
                return chatReply("{}").withDelay(std::chrono::milliseconds(20000));
            });
            RunConfig config = project.config(model);
            config.env["REVIEW_JOBS"] = std::to_string(jobs);
            config.env["REVIEW_SARIF"] = (outputs / "log.sarif").string();
            config.env["REVIEW_MARKDOWN"] = (outputs / "summary.md").string();
            // A temporary put in the system's temporary folder lands here as well, where the
            // is_empty check below would find it.
            config.env["TMPDIR"] = outputs.string();
            config.onStarted = [&](int started) {
                const std::lock_guard lock(mutex);
                pid = started;
            };
            const ChildResult run = runReviewer(config);
            // 130 is 128 + 2, the shell's convention for a process stopped by SIGINT; here the
            // reviewer exits with it itself, after its message.
            EXPECT_EQ(run.exitStatus, 130) << run.err;
            EXPECT_TRUE(run.err.starts_with("Interrupted: ")) << run.err;
            EXPECT_FALSE(fs::exists(reportPath(project.folder())));
            EXPECT_TRUE(fs::is_empty(outputs));
            // The project folder still holds the sources, so it cannot be checked for emptiness;
            // the file names are searched instead.
            for (const auto& entry : fs::recursive_directory_iterator(project.folder())) {
                EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                    << entry.path();
            }
        }
    }
}

// Names of temporaries below `folder`: ".tmp-" in a file name.
std::vector<std::string> temporariesBelow(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// A run killed outright, with no chance to clean up, leaves no temporary beside the report or
// the other outputs either: they have no name until they are complete.
TEST(StreamedRun, ARunKilledOutrightLeavesNoTemporary) {
    // SIGKILL cannot be caught. SIGHUP can, but its default action ends the process, and the check
    // on killed.signal below relies on that.
    for (const int signal : {SIGKILL, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Workspace project;
        for (int i = 0; i < 6; ++i) {
            project.write("f" + std::to_string(i) + ".cpp", "int f" + std::to_string(i) + ";\n");
        }
        const fs::path outputs = project.root().path() / "outputs";
        fs::create_directories(outputs);
        std::mutex mutex;
        std::size_t seen = 0;
        int pid = 0;
        loopback::Server model([&](const loopback::Request& request) {
            std::unique_lock lock(mutex);
            // The lock stays held through the sleep, so no further request is counted or answered
            // before the signal.
            if (++seen == 4) {
                // Three entries are written by now; the fourth review never comes back.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                kill(pid, signal);
                return chatReply("{}").withDelay(std::chrono::milliseconds(20000));
            }
            return chatReply(reviewOf(codeOf(request)).dump());
        });
        ChildOptions options;
        options.args = {
            "--DATA_PATH=" + project.folder(), "--DATA_CACHE_PATH=" + project.cachePath(),
            "--OPENAI_API_URL=" + modelUrl(model), "--OPENAI_MODEL=" + std::string(kModel)};
        options.env["OPENAI_API_KEY"] = std::string(kApiKey);
        options.env["REVIEW_SARIF"] = (outputs / "log.sarif").string();
        options.env["REVIEW_MARKDOWN"] = (outputs / "summary.md").string();
        options.env["REVIEW_HTML"] = (outputs / "page.html").string();
        // Longer than the 20 s for which the fourth reply is held back.
        options.timeoutSeconds = 30;
        options.onStarted = [&](int started) {
            const std::lock_guard lock(mutex);
            pid = started;
        };
        const ChildResult killed = runChild(REVIEWER_EXECUTABLE, options);
        // Asks for death by the signal itself: a reviewer that caught SIGHUP and exited with a
        // status would fail here.
        EXPECT_EQ(killed.signal, signal);
        // The search starts at the workspace root, which takes in the project, the outputs and the
        // cache's folder. Comparing with an empty list makes a failure print the paths left
        // behind.
        EXPECT_EQ(temporariesBelow(project.root().path()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(reportPath(project.folder())));
        EXPECT_TRUE(fs::is_empty(outputs));
    }
}

}  // namespace
}  // namespace e2e
