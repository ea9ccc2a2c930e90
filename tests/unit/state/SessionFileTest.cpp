// SPDX-License-Identifier: MIT
// The session snapshot: what it records of the stand-in's apps, how it is written, and that a failed
// write leaves the shutdown going.

#include "state/SessionFile.hpp"
#include "StateTest.hpp"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <simdjson.h>
#include <sstream>
#include <sys/stat.h>
#include <zorbutils/Utf8.hpp>

using namespace StateTest;

namespace {
    // The desktop entry that names the editor's windows. GLib reads the data directories once per process,
    // and a binary's tests may share one process (as under memcheck): the variables are set before any test.
    class CDesktopShare : public ::testing::Environment {
    public:
        // Environment set-up runs once, inside RUN_ALL_TESTS and before the first test, so the
        // variables are in place before a snapshot asks for a window's name.
        void SetUp() override {
            char dir[] = "/tmp/sessiontest-share.XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            path = dir;
            ASSERT_EQ(mkdir((path + "/applications").c_str(), 0700), 0);
            // The temporary stream is closed at the end of this statement, so the entry is
            // complete on disk before anything can look it up.
            std::ofstream(path + "/applications/editor.desktop") << "[Desktop Entry]\nType=Application\nExec=true\nName=Editor App\n";
            setenv("XDG_DATA_DIRS", path.c_str(), 1);
            // No such directory is made. The user's data directory is searched before
            // XDG_DATA_DIRS, so an editor.desktop of whoever runs the tests would otherwise win
            // over this one.
            setenv("XDG_DATA_HOME", (path + "/home").c_str(), 1);
        }
        void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + path).c_str()), 0); }

        std::string path;
    };
    // The initializer registers the environment before main runs. GoogleTest takes ownership of
    // the object and deletes it, so it must not be deleted here as well.
    [[maybe_unused]] auto* const DESKTOP_SHARE = ::testing::AddGlobalTestEnvironment(new CDesktopShare);

    class SessionFileTest : public CStateTest {
    protected:
        // The base goes first: it replaces the global state and opens the log that the
        // failed-write test counts in. Each test then gets a directory of its own, so entries()
        // sees nothing of another test.
        void SetUp() override {
            CStateTest::SetUp();
            char dir[] = "/tmp/sessiontest.XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            m_dir = dir;
        }
        void TearDown() override {
            getState()->sessionFile.reset();
            // The read-only test leaves the directory at 0555, where an unprivileged user cannot
            // remove entries; without this, rm would fail and the directory would stay behind.
            chmod(m_dir.c_str(), 0700);
            EXPECT_EQ(std::system(("rm -rf " + m_dir).c_str()), 0);
            CStateTest::TearDown();
        }

        // Names come in readdir's order, which is unspecified, so compare the result directly only
        // when one name is expected. A directory that cannot be opened gives an empty list, which
        // fails such a comparison too.
        std::vector<std::string> entries() const {
            std::vector<std::string> names;
            DIR*                     dir = opendir(m_dir.c_str());
            if (!dir) return names;
            while (const dirent* e = readdir(dir))
                if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
            closedir(dir);
            return names;
        }

        std::string m_dir;
    };

    // A file that cannot be opened reads as an empty string, so a missing snapshot shows up as a
    // failed comparison or parse.
    std::string readAll(const std::string& path) {
        std::ifstream     in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Anything but an array gives an empty list, and items that are no strings are skipped, which
    // moves later ones forward. Callers therefore check the size before they index, or use at(),
    // which throws. The parser owns the text it hands out, so each string is copied.
    std::vector<std::string> strings(simdjson::dom::element value) {
        std::vector<std::string> out;
        simdjson::dom::array     array;
        if (value.get(array)) return out;
        for (const auto item : array) {
            std::string_view text;
            if (!item.get(text)) out.emplace_back(text);
        }
        return out;
    }

    std::string workingDirectory() {
        char buffer[PATH_MAX];
        return getcwd(buffer, sizeof buffer) ? buffer : "";
    }

    TEST_F(SessionFileTest, RecordsWindowsLayersAndChildrenWithTheirProcessesBeforeClosing) {
        // The editor leaves as soon as it is asked: its process facts exist only before the first close.
        ASSERT_TRUE(startFake(R"("apps": [
            {"label": "ed", "child": false, "windows": [
                {"address": "0xe1", "class": "editor", "title": "a \"quoted\" \\ name\n\ttab"},
                {"address": "0xe2", "class": "editor", "titleHex": "6f6bff21"}]},
            {"label": "bar", "child": false, "onSigterm": "ignore", "layers": [{"namespace": "panel", "level": 2}]},
            {"label": "daemon", "child": true, "onSigterm": "ignore"}
        ])"));
        const std::string path  = m_dir + "/session.json";
        // The path has to be set before init, which both writes the snapshot and asks the windows
        // to close.
        getState()->sessionFile = path;
        ASSERT_TRUE(getState()->init());

        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask keeps the setuid, setgid and sticky bits, so equality with 0600 rules those out
        // as well as access for group and others.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(entries(), std::vector<std::string>{"session.json"}) << "no temporary file left";

        const std::string      text = readAll(path);
        // The parser owns the parsed document: root and everything read from it below are valid
        // only while it lives and parses nothing else.
        simdjson::dom::parser  parser;
        simdjson::dom::element root;
        ASSERT_EQ(parser.parse(text).get(root), simdjson::SUCCESS) << text;
        EXPECT_EQ(root["version"].get_int64().value(), 1);

        const auto windows = root["windows"].get_array().value();
        ASSERT_EQ(windows.size(), 2u) << text;
        const auto                                             edPid  = fake().appPid("ed");
        // Title and workspace by window, in scenario order. The first title checks that quotes, a
        // backslash, a newline and a tab survive the JSON escaping. The second is given as the
        // bytes 6f 6b ff 21: "ok", a byte that UTF-8 never contains, and "!". That one byte must
        // come back as one U+FFFD (EF BF BD), or the file would not be valid JSON.
        const std::vector<std::pair<std::string, std::string>> titles = {{"a \"quoted\" \\ name\n\ttab", "1"}, {"ok\xEF\xBF\xBD!", "2"}};
        size_t                                                 i      = 0;
        for (const auto window : windows) {
            SCOPED_TRACE(i);
            EXPECT_EQ(window["class"].get_string().value(), "editor");
            EXPECT_EQ(window["name"].get_string().value(), "Editor App");
            EXPECT_EQ(window["title"].get_string().value(), titles[i].first);
            EXPECT_EQ(window["workspace"].get_string().value(), titles[i].second);
            EXPECT_EQ(window["pid"].get_int64().value(), edPid);
            const auto command = strings(window["command"]);
            ASSERT_GE(command.size(), 3u);
            EXPECT_EQ(command[1], "--label");
            EXPECT_EQ(command[2], "ed");
            EXPECT_EQ(window["cwd"].get_string().value(), workingDirectory());
            ++i;
        }

        const auto layers = root["layers"].get_array().value();
        ASSERT_EQ(layers.size(), 1u);
        EXPECT_EQ(layers.at(0)["name"].get_string().value(), "panel");
        EXPECT_EQ(layers.at(0)["pid"].get_int64().value(), fake().appPid("bar"));
        EXPECT_EQ(strings(layers.at(0)["command"]).at(2), "bar");

        const auto processes = root["processes"].get_array().value();
        // Only the daemon is left for this list: the editor and the bar are already recorded under
        // windows and layers.
        ASSERT_EQ(processes.size(), 1u);
        EXPECT_EQ(processes.at(0)["name"].get_string().value(), "daemon");
        EXPECT_EQ(strings(processes.at(0)["command"]).at(2), "daemon");

        // The workspaces come from init's own clients reply: the compositor is asked for the list once.
        const auto requests = fake().requests();
        // The fourth request must be a close, so this keeps the index below within the list.
        ASSERT_GE(requests.size(), 4u);
        EXPECT_EQ(std::ranges::count(requests, "j/clients"), 1);
        EXPECT_TRUE(requests[3].starts_with("/dispatch closewindow"));
    }

    TEST_F(SessionFileTest, AFailedWriteIsLoggedAndTheAppsAreStillAskedToClose) {
        ASSERT_TRUE(startFake(
            R"("apps": [{"label": "ed", "child": false, "windows": [{"address": "0xe1", "class": "editor", "onClose": "keep"}]}])"));
        // A file where a directory should be.
        ASSERT_TRUE(SessionFile::writeAtomically(m_dir + "/file", ""));
        // The parent in this path is a regular file, so creating anything below it fails with
        // ENOTDIR, for root too. Init must still return true.
        getState()->sessionFile = m_dir + "/file/session.json";
        ASSERT_TRUE(getState()->init());
        EXPECT_EQ(countLogContaining("SessionFile::write: cannot write " + m_dir + "/file/session.json: cannot create a file in " + m_dir +
                                     "/file: Not a directory"),
                  1u);
        EXPECT_TRUE(fake().waitForRequest("/dispatch closewindow address:0xe1"));
    }

    TEST_F(SessionFileTest, MissingDirectoriesAreMadePrivate) {
        const std::string path = m_dir + "/a/b/session.json";
        ASSERT_TRUE(SessionFile::writeAtomically(path, "new\n"));
        EXPECT_EQ(readAll(path), "new\n");
        for (const auto& dir : {m_dir + "/a", m_dir + "/a/b"}) {
            // Both levels are missing at first, and each must end up 0700, not just the last. The
            // mask leaves out the setgid bit, which a new directory can inherit from its parent.
            struct stat st {};
            ASSERT_EQ(stat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
        }
    }

    TEST_F(SessionFileTest, ReadOnlyDirectoryFailsAndKeepsTheOldFile) {
        const std::string path = m_dir + "/session.json";
        ASSERT_TRUE(SessionFile::writeAtomically(path, "old\n"));
        // The old file itself stays writable for its owner. The write fails because it needs a new
        // file in the directory, while 0555 still lets the parent list and read it afterwards.
        ASSERT_EQ(chmod(m_dir.c_str(), 0555), 0);
        // Root writes anywhere: the write is tried by an unprivileged process.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group is given up first: once the user id is no longer root's, setgid would be
            // refused.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
            const auto written = SessionFile::writeAtomically(path, "new\n");
            // The exit status carries the result: 0 written, 1 the expected refusal, 2 some other
            // error, 3 privileges not dropped. Only 1 passes. _exit keeps the forked copy from
            // running the test program's exit handlers and flushing its buffers a second time.
            _exit(written ? 0 : (written.error().starts_with("cannot create a file in " + m_dir + ": Permission denied") ? 1 : 2));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(readAll(path), "old\n");
        EXPECT_EQ(entries(), std::vector<std::string>{"session.json"});
    }
} // namespace
