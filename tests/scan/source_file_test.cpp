/*
 * Checks that opening a source for review yields a regular file inside the reviewed folder or
 * nothing, even while the tree is changing. openSourceForReview gets a path, whether the walk saw
 * a symbolic link there, and the folder's canonical root; it returns an outcome, a descriptor and
 * a size. A hook called just before the open lets a test record the open or change the tree at
 * that moment. The hook is state outside the fixture, so it has to be cleared before whatever it
 * captured goes away. readBounded and readBoundedInto then read from the descriptor, not from the
 * path.
 */
#include "scan/source_file.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The three texts differ, so the content read back shows which file an open really reached.
const std::string kInside = "int inside() { return 1; }\n";
const std::string kOther = "int other() { return 2; }\n";
const std::string kSecret = "root:x:0:0:outside secret\n";

// A reviewed folder with sources, and beside it an outside folder holding a secret that must
// never be read through the reviewed one.
class SourceFileTest : public testing::Test {
  public:
    SourceFileTest() {
        dir.write("project/inside.cpp", kInside);
        dir.write("project/other.cpp", kOther);
        dir.write("project/sub/deep.cpp", kInside);
        dir.write("outside/secret.cpp", kSecret);
        // Has the same name as project/sub/deep.cpp, so that "sub/deep.cpp" still leads to a file
        // once "sub" is swapped for a link to this folder.
        dir.write("outside/deep.cpp", kSecret);
        // Canonical because the temporary folder may itself be reached through a link. The folder
        // has to exist by now, or fs::canonical throws.
        root = fs::canonical(dir.path() / "project");
    }
    // Also covers a test that a failed ASSERT ends early, which would otherwise leave its hook to
    // the next test.
    ~SourceFileTest() override { source_file_testing::setBeforeOpenHook({}); }

    std::string inProject(const std::string& relative) const { return (root / relative).string(); }
    std::string outside(const std::string& relative) const {
        return (dir.path() / "outside" / relative).string();
    }
    // A failed ASSERT leaves just this helper; the calling test runs on.
    void makeFifo(const std::string& path) const { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }
    // Replaces `path`, whatever it is, by a symbolic link to `target`, in one rename.
    static void relink(const std::string& path, const std::string& target) {
        // create_symlink fails on a name that exists, so the link is made beside it and renamed
        // over it; `path` is not missing at any moment. A relative target counts from the link's
        // own folder.
        const std::string staged = path + ".staged";
        fs::create_symlink(target, staged);
        fs::rename(staged, path);
    }

    // Runs `open`; should it still be blocked in opening `fifo` after a few seconds, a writer
    // releases it, so that the test fails instead of hanging.
    template <class Open>
    static auto withoutHanging(const std::string& fifo, Open open) {
        std::atomic<bool> done{false};
        std::thread guard([&] {
            // The guard looks every 10 ms, so a call that does not block is held up by about that
            // long at most.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!done && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!done) {
                ADD_FAILURE() << "opening " << fifo << " blocked";
                // A blocked read-only open of a FIFO returns once a writer appears. O_NONBLOCK
                // keeps this open from blocking in turn: with no reader there it fails at once.
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                while (!done) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (writer >= 0) {
                    ::close(writer);
                }
            }
        });
        auto result = open();
        // Must come before the join, as the guard does not end until it sees this flag.
        done = true;
        guard.join();
        return result;
    }

    static std::string contentOf(const OpenedSource& source) {
        // The limit of 1 MiB is far above the size of the test files. A refused open gives "",
        // which is what the tables expect for it.
        return source.file ? readBounded(source.file.get(), 1 << 20) : "";
    }

    TempDir dir;
    fs::path root;
};

TEST_F(SourceFileTest, OpensRegularFilesAndLinksThatStayInside) {
    fs::create_symlink("inside.cpp", inProject("link.cpp"));
    // The way goes through ".." but ends inside, so it is the resolved target that counts, not the
    // link's text.
    fs::create_symlink("sub/../sub/deep.cpp", inProject("winding.cpp"));
    // Two hops: chain.cpp leads to link.cpp, and that to inside.cpp.
    fs::create_symlink("link.cpp", inProject("chain.cpp"));
    struct Case {
        std::string path;
        bool wasSymlink;
        std::string content;
    };
    for (const Case& c : std::vector<Case>{{"inside.cpp", false, kInside},
                                           {"sub/deep.cpp", false, kInside},
                                           {"link.cpp", true, kInside},
                                           {"winding.cpp", true, kInside},
                                           {"chain.cpp", true, kInside}}) {
        SCOPED_TRACE(c.path);
        const OpenedSource source = openSourceForReview(inProject(c.path), c.wasSymlink, root);
        EXPECT_EQ(source.outcome, OpenOutcome::Opened);
        EXPECT_EQ(contentOf(source), c.content);
        EXPECT_EQ(source.size, c.content.size());
    }
}

TEST_F(SourceFileTest, AnythingButARegularFileIsUnreadableWithoutBlocking) {
    // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever.
    makeFifo(inProject("pipe.cpp"));
    fs::create_directory(inProject("folder.cpp"));
    fs::create_symlink("pipe.cpp", inProject("to_pipe.cpp"));
    fs::create_symlink("folder.cpp", inProject("to_folder.cpp"));
    struct Case {
        std::string path;
        bool wasSymlink;
    };
    for (const Case& c : std::vector<Case>{{inProject("pipe.cpp"), false},
                                           {inProject("folder.cpp"), false},
                                           {inProject("to_pipe.cpp"), true},
                                           {inProject("to_folder.cpp"), true},
                                           {inProject("missing.cpp"), false},
                                           {inProject("missing.cpp"), true}}) {
        SCOPED_TRACE(c.path);
        // The guard is given pipe.cpp in every case, since to_pipe.cpp leads to that same FIFO.
        const OpenedSource source = withoutHanging(
            inProject("pipe.cpp"), [&] { return openSourceForReview(c.path, c.wasSymlink, root); });
        EXPECT_EQ(source.outcome, OpenOutcome::Unreadable);
        EXPECT_FALSE(source.file);
    }
    // Paths of unknown origin: links are followed, and only a regular file opens.
    for (const std::string& path :
         {inProject("pipe.cpp"), inProject("to_pipe.cpp"), inProject("folder.cpp"),
          std::string("/dev/null"), std::string("/dev/zero"), inProject("missing.cpp")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(withoutHanging(inProject("pipe.cpp"), [&] { return openRegularFile(path); }));
    }
    // The counterpart to the refusals above: a function that refused everything would fail here.
    EXPECT_TRUE(openRegularFile(inProject("inside.cpp")));
}

TEST_F(SourceFileTest, LinkLeadingOutsideIsRefusedBeforeTheOpen) {
    fs::create_symlink(outside("secret.cpp"), inProject("out.cpp"));
    fs::create_symlink("/dev/zero", inProject("zero.cpp"));
    // A link without a target lies neither inside nor outside, so it counts as unreadable.
    fs::create_symlink("nowhere.cpp", inProject("dangling.cpp"));
    std::vector<std::string> opened;
    // Records each path about to be opened. The outcomes alone would not show whether a file was
    // opened first and refused afterwards.
    source_file_testing::setBeforeOpenHook(
        [&opened](const std::string& path) { opened.push_back(path); });

    EXPECT_EQ(openSourceForReview(inProject("out.cpp"), true, root).outcome,
              OpenOutcome::OutsideFolder);
    EXPECT_EQ(openSourceForReview(inProject("zero.cpp"), true, root).outcome,
              OpenOutcome::OutsideFolder);
    EXPECT_EQ(openSourceForReview(inProject("dangling.cpp"), true, root).outcome,
              OpenOutcome::Unreadable);
    EXPECT_TRUE(opened.empty()) << "an outside file was opened";
}

// The tree changes between the check and the open; what was opened decides.
TEST_F(SourceFileTest, ChangeBetweenCheckAndOpenNeverYieldsAnOutsideFile) {
    struct Case {
        std::string name;
        std::string entry;  // as the walk saw it
        // Decides how a link found at the open is treated. Where the walk saw a link, a new target
        // inside is accepted; where it saw a regular file, any link is refused as unreadable, even
        // one to other.cpp.
        bool wasSymlink;
        std::function<void(SourceFileTest&)> before;  // sets up the entry
        std::function<void(SourceFileTest&)> swap;    // the change at the moment of the open
        OpenOutcome outcome;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"link retargeted outside", "link.cpp", true,
         [](SourceFileTest& t) { fs::create_symlink("inside.cpp", t.inProject("link.cpp")); },
         [](SourceFileTest& t) { relink(t.inProject("link.cpp"), t.outside("secret.cpp")); },
         OpenOutcome::OutsideFolder, ""},
        {"link retargeted to another file inside", "link.cpp", true,
         [](SourceFileTest& t) { fs::create_symlink("inside.cpp", t.inProject("link.cpp")); },
         [](SourceFileTest& t) { relink(t.inProject("link.cpp"), "other.cpp"); },
         OpenOutcome::Opened, kOther},
        {"folder on the link's target path swapped for a link outside", "link.cpp", true,
         [](SourceFileTest& t) { fs::create_symlink("sub/deep.cpp", t.inProject("link.cpp")); },
         [](SourceFileTest& t) {
             // link.cpp itself stays as it was. Its text "sub/deep.cpp" now leads through the new
             // "sub" to outside/deep.cpp, so looking at the link again would show no change.
             fs::rename(t.inProject("sub"), t.inProject("sub.old"));
             fs::create_directory_symlink(t.outside(""), t.inProject("sub"));
         },
         OpenOutcome::OutsideFolder, ""},
        {"regular file replaced by a link outside", "inside.cpp", false, [](SourceFileTest&) {},
         [](SourceFileTest& t) { relink(t.inProject("inside.cpp"), t.outside("secret.cpp")); },
         OpenOutcome::Unreadable, ""},
        {"regular file replaced by a link inside", "inside.cpp", false, [](SourceFileTest&) {},
         [](SourceFileTest& t) { relink(t.inProject("inside.cpp"), "other.cpp"); },
         OpenOutcome::Unreadable, ""},
        {"regular file replaced by a FIFO", "inside.cpp", false, [](SourceFileTest&) {},
         [](SourceFileTest& t) {
             // mkfifo fails on an existing name, so the FIFO is made under another one and renamed
             // over the file.
             t.makeFifo(t.inProject("fifo.staged"));
             fs::rename(t.inProject("fifo.staged"), t.inProject("inside.cpp"));
         },
         OpenOutcome::Unreadable, ""},
        {"link's target replaced by a FIFO", "link.cpp", true,
         [](SourceFileTest& t) { fs::create_symlink("other.cpp", t.inProject("link.cpp")); },
         [](SourceFileTest& t) {
             // The target is still inside the folder but no longer a regular file, hence
             // Unreadable and not OutsideFolder.
             t.makeFifo(t.inProject("fifo.staged"));
             fs::rename(t.inProject("fifo.staged"), t.inProject("other.cpp"));
         },
         OpenOutcome::Unreadable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceFileTest& fixture = *this;
        // remove_all deletes a symbolic link without following it, so the outside folder survives
        // the case that made "sub" a link to it. `root` stays valid because the same path is
        // created again.
        fs::remove_all(root);  // every case starts from the same tree
        dir.write("project/inside.cpp", kInside);
        dir.write("project/other.cpp", kOther);
        dir.write("project/sub/deep.cpp", kInside);
        c.before(fixture);
        int calls = 0;
        source_file_testing::setBeforeOpenHook([&](const std::string&) {
            // The tree is changed at the first call only, while the count goes on, so a second
            // open would show up in the check for exactly one call.
            if (calls++ == 0) {
                c.swap(fixture);
            }
        });

        const std::string path = inProject(c.entry);
        // For link.cpp the guard's own open follows the link too, and so reaches the FIFO put in
        // place of its target.
        const OpenedSource source =
            withoutHanging(path, [&] { return openSourceForReview(path, c.wasSymlink, root); });

        EXPECT_EQ(calls, 1);
        EXPECT_EQ(source.outcome, c.outcome);
        EXPECT_EQ(bool(source.file), c.outcome == OpenOutcome::Opened);
        EXPECT_EQ(contentOf(source), c.content);
        // The hook refers to `calls`, which ends with this round of the loop.
        source_file_testing::setBeforeOpenHook({});
    }
}

TEST_F(SourceFileTest, ReadBoundedStopsAtTheLimit) {
    const std::string path = dir.write("project/digits.cpp", "0123456789").string();
    // Limits of nothing, below the ten bytes, exactly ten and one above; with 11 the end of the
    // file stops the read.
    for (const auto& [limit, expected] : std::vector<std::pair<std::size_t, std::string>>{
             {0, ""}, {4, "0123"}, {10, "0123456789"}, {11, "0123456789"}}) {
        SCOPED_TRACE(limit);
        // Opened anew for each limit, because a descriptor keeps its position: after reading 4
        // bytes, the next read would start at "4".
        const FileDescriptor file = openRegularFile(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(readBounded(file.get(), limit), expected);
    }
}

// The length seen before the read may be out of date either way: a file that grew since or
// shrank since is still read to its end.
TEST_F(SourceFileTest, ReadBoundedIntoReadsToTheEndWhateverTheLengthSeenBefore) {
    struct Case {
        // The length the caller believes in, not a limit: with a hint of 4 and 16 bytes appended,
        // all 26 bytes must come back, and with a hint of 64 just the ten there are.
        std::size_t sizeHint;
        std::string appended;  // after the file was opened
    };
    for (const Case& c : std::vector<Case>{
             {10, ""}, {10, "abc"}, {4, ""}, {4, "abcdefghijklmnop"}, {64, ""}, {0, "abc"}}) {
        SCOPED_TRACE(std::to_string(c.sizeHint) + " +" + c.appended);
        const std::filesystem::path path = dir.write("project/grows.cpp", "0123456789");
        const FileDescriptor file = openRegularFile(path.string());
        ASSERT_TRUE(file);
        if (!c.appended.empty()) {
            // A second descriptor appends to the same file, so the reading one stays at position 0
            // and finds the new bytes behind the digits.
            const FileDescriptor writer(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            ASSERT_TRUE(writer);
            ASSERT_EQ(::write(writer.get(), c.appended.data(), c.appended.size()),
                      static_cast<ssize_t>(c.appended.size()));
        }
        std::string buffer;
        // The returned length says how much of `buffer` is content; the check below does not rely
        // on the buffer's own size.
        const std::size_t length = readBoundedInto(file.get(), 1 << 20, c.sizeHint, buffer);
        EXPECT_EQ(buffer.substr(0, length), "0123456789" + c.appended);
    }
}

}  // namespace
