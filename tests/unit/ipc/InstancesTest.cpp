// SPDX-License-Identifier: MIT
#include "TestSupport.hpp"
#include "ipc/KorvaneIPC.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace IpcTest;

// The largest 64-bit value is accepted and the next one gives nothing instead of wrapping to 0.
// Leading zeros do not mean octal, so "0017" is 17. The whole text has to be digits: "1e3" is
// refused and not read as 1.
TEST(ParseNumber, AcceptsOnlyPlainDecimalDigitsThatFit64Bits) {
    const struct {
        std::string_view        text;
        std::optional<uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"000", 0},
        {"0017", 17},
        {"1234", 1234},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1\r", std::nullopt},
        {"1_2", std::nullopt},
        {"x1", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KorvaneIPC::parseNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseInstance, AppliesSignatureAndLockFileRules) {
    struct SExpected {
        uint64_t    signatureNumber, pid;
        std::string secondLine;
    };
    const struct {
        std::string_view         dirName, lockText;
        std::optional<SExpected> expected;
    } cases[] = {
        // signatures
        {"abc_17_42", "1234\nw-1\n", SExpected{17, 1234, "w-1"}},
        {"_7_", "1\nx\n", SExpected{7, 1, "x"}},
        {"a_000_b", "1\nx\n", SExpected{0, 1, "x"}},
        {"x_18446744073709551615_y", "1\nx\n", SExpected{UINT64_MAX, 1, "x"}},
        {"x_18446744073709551616_y", "1\nx\n", std::nullopt},
        {"abc_123", "1\nx\n", std::nullopt},
        {"abc", "1\nx\n", std::nullopt},
        {"a__b", "1\nx\n", std::nullopt},
        {"a_x1_b", "1\nx\n", std::nullopt},
        {"a_1_2_b", "1\nx\n", std::nullopt},
        {"a_+1_b", "1\nx\n", std::nullopt},
        // line 1: blanks and a carriage return around the pid are not part of it
        {"a_1_b", "1234 \nw\n", SExpected{1, 1234, "w"}},
        {"a_1_b", " \t1234\t \nw\n", SExpected{1, 1234, "w"}},
        {"a_1_b", "1234\r\nw\r\n", SExpected{1, 1234, "w\r"}},
        {"a_1_b", "007\nw\n", SExpected{1, 7, "w"}},
        {"a_1_b", "+1234\nw\n", std::nullopt},
        {"a_1_b", "12 34\nw\n", std::nullopt},
        {"a_1_b", " \r\nw\n", std::nullopt},
        {"a_1_b", "\nw\n", std::nullopt},
        {"a_1_b", "", std::nullopt},
        // the lines after it: the second is kept as it stands, where there is one, and nothing else is read
        {"a_1_b", "1234", SExpected{1, 1234, ""}},
        {"a_1_b", "1234\n", SExpected{1, 1234, ""}},
        {"a_1_b", "1234\n\n", SExpected{1, 1234, ""}},
        {"a_1_b", "1234\nw-1", SExpected{1, 1234, "w-1"}},
        {"a_1_b", "1234\n w \r\n", SExpected{1, 1234, " w \r"}},
        {"a_1_b", "1234\nw\n\nanything\n", SExpected{1, 1234, "w"}},
        {"a_1_b", "1234\nw\na newer field\n", SExpected{1, 1234, "w"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("dir {:?} lock {:?}", c.dirName, c.lockText));
        const auto instance = KorvaneIPC::parseInstance(c.dirName, c.lockText);
        ASSERT_EQ(instance.has_value(), c.expected.has_value());
        if (!instance) continue;
        EXPECT_EQ(instance->signature, c.dirName);
        EXPECT_EQ(instance->signatureNumber, c.expected->signatureNumber);
        EXPECT_EQ(instance->pid, c.expected->pid);
        EXPECT_EQ(instance->secondLine, c.expected->secondLine);
    }
}

// What the program says about a lock file whose first line names no compositor.
TEST(LockFilePid, SaysWhatTheFirstLineHoldsInstead) {
    const struct {
        std::string_view text, error;
    } cases[] = {
        {"", "it is empty"},
        {"\n4321\n", R"(its first line is no process id: "")"},
        {"+12\r\nw\n", R"(its first line is no process id: "+12?")"},
        {"\x01pid\xff\n", R"(its first line is no process id: "?pid?")"},
        {"0123456789012345678901234567890123456789 and more",
         R"(its first line is no process id: "0123456789012345678901234567890123456789...")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:?}", c.text));
        const auto pid = KorvaneIPC::lockFilePid(c.text);
        ASSERT_FALSE(pid.has_value()) << *pid;
        EXPECT_EQ(pid.error(), c.error);
    }
}

// A variable that is set but empty still counts as set and gives "/zorb"; only an unset one falls
// back to the user's directory. Each block ends its override before the next one begins.
TEST(RuntimeDir, FollowsXdgRuntimeDir) {
    {
        CEnvOverride xdg("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(KorvaneIPC::getRuntimeDir(), "/run/user/1000/zorb");
    }
    {
        CEnvOverride xdg("XDG_RUNTIME_DIR", "");
        EXPECT_EQ(KorvaneIPC::getRuntimeDir(), "/zorb");
    }
    {
        CEnvOverride xdg("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(KorvaneIPC::getRuntimeDir(), fmt::format("/run/user/{}/zorb", getuid()));
    }
}

namespace {
    // A compositor runtime directory with instance directories made on demand.
    class CInstancesTest : public ::testing::Test {
    protected:
        // Declared first because the two members below are built from its path.
        CTempDir     root;
        fs::path     runtimeDir = root.path() / "zorb";
        CEnvOverride xdg{"XDG_RUNTIME_DIR", root.path().string()};

        void SetUp() override {
            fs::create_directories(runtimeDir);
            // Lets an unprivileged child walk it too.
            fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
        }

        // The text is written unchanged, so a test can also make lock files that break the rules.
        void addInstance(const std::string& name, const std::string& lockText) {
            fs::create_directories(runtimeDir / name);
            std::ofstream(runtimeDir / name / "korvane.lock") << lockText;
        }

        // Makes a well-formed lock file. The second line is needed because parseInstance refuses a
        // file that ends after the pid.
        void addInstance(const std::string& name, uint64_t pid) { addInstance(name, fmt::format("{}\nline two\n", pid)); }

        // Keeps the order of the list, so a comparison checks the sorting along with the
        // selection.
        static std::vector<std::string> signatures(const std::vector<KorvaneIPC::SInstance>& instances) {
            std::vector<std::string> names;
            for (const auto& instance : instances)
                names.push_back(instance.signature);
            return names;
        }

        // A pid that surely names no process now: a child that has been reaped.
        static pid_t deadPid() {
            // Reaping matters: until waitpid has run, the ended child is a zombie whose pid kill()
            // still finds.
            const pid_t child = fork();
            // _exit leaves at once, without flushing output buffers copied from the parent or
            // running its exit handlers.
            if (child == 0) _exit(0);
            waitpid(child, nullptr, 0);
            return child;
        }
    };
} // namespace

// Neither a missing directory nor a plain file in its place is an error to the caller; both give
// an empty list.
TEST_F(CInstancesTest, MissingOrUnusableRuntimeDirGivesNothing) {
    fs::remove_all(runtimeDir);
    EXPECT_TRUE(KorvaneIPC::getInstances().empty());
    std::ofstream(runtimeDir) << "a file, not a directory";
    EXPECT_TRUE(KorvaneIPC::getInstances().empty());
}

// Eight entries are made and two survive. The others fail on the name, on the pid line, or because
// there is no lock file to read.
TEST_F(CInstancesTest, ReadsLiveInstancesAndSkipsTheRest) {
    const auto self = static_cast<uint64_t>(getpid());
    addInstance("abc_17_42", fmt::format("{}\nw-1\n", self));
    // A link to an instance directory counts as an instance under the link's own name. Its number
    // 5 puts it ahead of 17 in the result.
    fs::create_directory_symlink(runtimeDir / "abc_17_42", runtimeDir / "link_5_x");
    addInstance("abc_123", self);                           // one underscore
    addInstance("plus_1_x", fmt::format("+{}\nw\n", self)); // not a number on line 1
    fs::create_directory_symlink(runtimeDir / "gone", runtimeDir / "dangling_2_x");
    std::ofstream(runtimeDir / "file_3_x") << self << "\nw\n";
    fs::create_directories(runtimeDir / "nolock_4_x");
    // The lock's name is taken by a directory here, so finding the name is not enough.
    fs::create_directories(runtimeDir / "lockdir_6_x" / "korvane.lock");

    const auto instances = KorvaneIPC::getInstances();
    EXPECT_EQ(signatures(instances), (std::vector<std::string>{"link_5_x", "abc_17_42"}));
    const auto found = std::ranges::find(instances, "abc_17_42", &KorvaneIPC::SInstance::signature);
    ASSERT_NE(found, instances.end());
    EXPECT_EQ(found->signatureNumber, 17u);
    EXPECT_EQ(found->pid, self);
    EXPECT_EQ(found->secondLine, "w-1");
}

// A lock file is read only when it is a regular file: a FIFO would block the open for ever and a
// device such as /dev/zero would never end its first line. A link to a regular file still counts.
TEST_F(CInstancesTest, LockFilesThatAreNoRegularFilesAreSkippedWithoutBlocking) {
    const auto self = static_cast<uint64_t>(getpid());
    addInstance("real_1_x", self);
    fs::create_directories(runtimeDir / "fifo_2_x");
    ASSERT_EQ(mkfifo((runtimeDir / "fifo_2_x" / "korvane.lock").c_str(), 0600), 0);
    fs::create_directories(runtimeDir / "fifolink_3_x");
    // The type that counts is that of the link's target, so a FIFO reached through a link has to
    // be skipped like a direct one.
    fs::create_symlink(runtimeDir / "fifo_2_x" / "korvane.lock", runtimeDir / "fifolink_3_x" / "korvane.lock");
    fs::create_directories(runtimeDir / "zero_4_x");
    fs::create_symlink("/dev/zero", runtimeDir / "zero_4_x" / "korvane.lock");
    fs::create_directories(runtimeDir / "filelink_5_x");
    // This entry reads the same lock file as real_1_x and so has the same pid; entries with equal
    // pids are not merged.
    fs::create_symlink(runtimeDir / "real_1_x" / "korvane.lock", runtimeDir / "filelink_5_x" / "korvane.lock");

    EXPECT_EQ(signatures(KorvaneIPC::getInstances()), (std::vector<std::string>{"real_1_x", "filelink_5_x"}));
}

// Only a pid that names a running process keeps an instance. 0 would mean our own process group
// to kill(), and values past pid_t would wrap: 2^32 + our pid to our pid, 2^64 - 1 to -1 ("every process").
TEST_F(CInstancesTest, DeadAndImpossiblePidsAreDropped) {
    const auto self = static_cast<uint64_t>(getpid());
    addInstance("live_1_x", self);
    addInstance("dead_2_x", static_cast<uint64_t>(deadPid()));
    addInstance("zero_3_x", 0);
    addInstance("wrap_4_x", (uint64_t{1} << 32) + self);
    // One more than the largest 32-bit pid. Cut down to pid_t it would turn negative, which kill()
    // takes as a process group.
    addInstance("neg_5_x", uint64_t{2147483648});
    addInstance("all_6_x", UINT64_MAX);
    EXPECT_EQ(signatures(KorvaneIPC::getInstances()), (std::vector<std::string>{"live_1_x"}));
}

// The order is by unsigned number. As text "18446744073709551615" would come before "20", as a
// signed number it would be -1 and come first, and sorting by name would put "e_0_" last.
TEST_F(CInstancesTest, SortedBySignatureNumber) {
    const auto self = static_cast<uint64_t>(getpid());
    for (const auto* name : {"c_30_x", "a_10_z", "b_20_y", "d_18446744073709551615_", "e_0_"})
        addInstance(name, self);
    EXPECT_EQ(signatures(KorvaneIPC::getInstances()),
              (std::vector<std::string>{"e_0_", "a_10_z", "b_20_y", "c_30_x", "d_18446744073709551615_"}));
}

// Another user's compositor cannot be signalled (EPERM) but exists, so it stays. pid 1 is such a
// process for anyone but root; as root the check runs in a child that has become "nobody".
TEST_F(CInstancesTest, OtherUsersCompositorStays) {
    addInstance("init_1_x", 1);
    addInstance("dead_2_x", static_cast<uint64_t>(deadPid()));
    // The check runs in a child because giving up root cannot be undone in the test process. An
    // empty text means success; anything else is the reason for the failure.
    const std::string failure = runInChild([]() -> std::string {
        // The group has to change first, since a process that is no longer root may not change it.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return "could not drop to nobody";
        // Signal 0 sends nothing and only asks whether the process could be signalled. Without
        // EPERM here the test would prove nothing.
        if (kill(1, 0) == 0 || errno != EPERM) return "pid 1 is not another user's process here";
        const auto instances = KorvaneIPC::getInstances();
        // The dead pid has to be gone from the list as well, so keeping an instance on every error
        // of kill() would fail.
        if (instances.size() != 1 || instances[0].signature != "init_1_x") return fmt::format("found {} instances", instances.size());
        return "";
    });
    EXPECT_EQ(failure, "");
}

// The lock file of the instance we run under, read for its pid alone: what stands in the way names the file.
TEST_F(CInstancesTest, ReadLockFilePidNamesTheFileAndWhatItHolds) {
    addInstance("crlf_1_x", "4321\r\nw\r\n");
    addInstance("huge_2_x", std::string(size_t{1} << 20, '7') + "\nw\n");
    fs::create_directories(runtimeDir / "fifo_3_x");
    ASSERT_EQ(mkfifo((runtimeDir / "fifo_3_x" / "korvane.lock").c_str(), 0600), 0);
    fs::create_directories(runtimeDir / "none_4_x");

    EXPECT_EQ(KorvaneIPC::readLockFilePid("crlf_1_x"), 4321u);
    const auto lock = [&](const char* name) { return (runtimeDir / name / "korvane.lock").string(); };
    const struct {
        const char* signature;
        std::string error;
    } failures[] = {
        {"huge_2_x", fmt::format(R"({}: its first line is no process id: "{}...")", lock("huge_2_x"), std::string(40, '7'))},
        {"fifo_3_x", fmt::format("cannot read {}: not a regular file", lock("fifo_3_x"))},
        {"none_4_x", fmt::format("cannot read {}: No such file or directory", lock("none_4_x"))},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.signature);
        const auto pid = KorvaneIPC::readLockFilePid(f.signature);
        ASSERT_FALSE(pid.has_value()) << *pid;
        EXPECT_EQ(pid.error(), f.error);
    }
}
