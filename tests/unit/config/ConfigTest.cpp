// SPDX-License-Identifier: MIT
// The config file: good and bad lines, how the command line wins, and which files are read.
#include "config/Config.hpp"
#include "config/Options.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Config;

namespace {
    // One row of the good-lines table: the text of a whole file and the settings it must give. The
    // settings are compared as a whole, so a line that also changes a field it should leave alone
    // fails its row.
    struct SGood {
        // A plain C string ends at its first NUL, so a text that holds one cannot be a row here;
        // the table of bad lines uses std::string for that.
        const char* text;
        SSettings   expected;
    };

    // Starts from default settings and lets the lambda change them, so each row names just the
    // fields that its text sets.
    SSettings with(auto set) {
        SSettings s;
        set(s);
        return s;
    }

    TEST(ConfigParse, GoodLines) {
        // An expected value of {} means the defaults: an empty file and one of comments and blank
        // lines change nothing, and "no-exit = false" equals the default too.
        const std::vector<SGood> cases = {
            {"", {}},
            {"# only a comment\n\n   \t\n  # indented comment\n", {}},
            {"top-label = Bye now\n", with([](SSettings& s) { s.topLabel = "Bye now"; })},
            {"top-label=\"  padded  \"\n", with([](SSettings& s) { s.topLabel = "  padded  "; })},
            {R"(top-label = "say \"hi\" \\ bye")", with([](SSettings& s) { s.topLabel = R"(say "hi" \ bye)"; })},
            {"top-label =\n", with([](SSettings& s) { s.topLabel = ""; })},
            // Unquoted values are literal, = and # included.
            {"post-cmd = a=b; echo # not a comment\r\n", with([](SSettings& s) { s.postCmd = "a=b; echo # not a comment"; })},
            {"no-exit = yes\n", with([](SSettings& s) { s.noExit = true; })},
            {"no-exit = false", {}},
            {"vt = +1\nforce-after = +60\n", with([](SSettings& s) {
                 // A leading plus sign is part of a valid number: "+1" reads as 1 and "+60" as 60.
                 s.vt         = 1;
                 s.forceAfter = 60;
             })},
            {"vt = 63\n", with([](SSettings& s) { s.vt = 63; })},
            // A byte-order mark before the first key; a ~ elsewhere than at the start is no home directory.
            {"\xEF\xBB\xBFvt = 2\n", with([](SSettings& s) { s.vt = 2; })},
            {"session-file = /tmp/~/s.json\n", with([](SSettings& s) { s.sessionFile = "/tmp/~/s.json"; })},
            {"session-file = ~/s.json\n", with([](SSettings& s) { s.sessionFile = std::string(std::getenv("HOME")) + "/s.json"; })},
            {"force-after = 1\n", with([](SSettings& s) { s.forceAfter = 1; })},
            {"force-after = 86400\n", with([](SSettings& s) { s.forceAfter = 86400; })},
            {"session-file = /tmp/s.json\n", with([](SSettings& s) { s.sessionFile = "/tmp/s.json"; })},
            {"font = DejaVu Sans Mono\n", with([](SSettings& s) { s.theme.font = "DejaVu Sans Mono"; })},
            {"icons = no\nicon-theme = Papirus Dark\n", with([](SSettings& s) {
                 // Besides true and false, yes and no are accepted, here "no" for false. The
                 // unquoted theme name keeps the space inside it.
                 s.icons     = false;
                 s.iconTheme = "Papirus Dark";
             })},
            {"then = power-off\n", with([](SSettings& s) { s.then = Power::eAction::POWER_OFF; })},
            {"then = \"reboot\"\n", with([](SSettings& s) { s.then = Power::eAction::REBOOT; })},
            // The list replaces the program's own; empty, nothing ends by a signal.
            {"close-by-signal = chromium, my browser ,,brave\n", with([](SSettings& s) {
                 // The value is split at commas, blanks around each piece are trimmed and empty
                 // pieces are dropped. So "chromium, my browser ,,brave" gives three names, and
                 // the space inside "my browser" stays.
                 s.closeBySignal = std::vector<std::string>{"chromium", "my browser", "brave"};
             })},
            {"close-by-signal =\n", with([](SSettings& s) { s.closeBySignal = std::vector<std::string>{}; })},
            {"close-by-signal = \" , \"\n", with([](SSettings& s) { s.closeBySignal = std::vector<std::string>{}; })},
            {"close-with-jobs = less, vim\n", with([](SSettings& s) {
                 s.closeWithJobs = std::vector<std::string>{"less", "vim"};
             })},
            {"close-with-jobs =\n", with([](SSettings& s) { s.closeWithJobs = std::vector<std::string>{}; })},
            {"background = #102030\ntext = #a0B0c0ff\nframe = #00000000\nbutton = #FFFFFF80\nbutton-hover = #010203\n",
             with([](SSettings& s) {
                 // Six digits leave the colour opaque: #102030 becomes 10, 20, 30 with alpha FF.
                 // With eight digits the last two are the alpha, as in #FFFFFF80 below, which
                 // gives 80. Upper and lower case digits may be mixed.
                 s.theme.background  = SColor{0x10, 0x20, 0x30, 0xFF};
                 s.theme.text        = SColor{0xA0, 0xB0, 0xC0, 0xFF};
                 s.theme.frame       = SColor{0, 0, 0, 0};
                 s.theme.button      = SColor{0xFF, 0xFF, 0xFF, 0x80};
                 s.theme.buttonHover = SColor{1, 2, 3, 0xFF};
             })},
        };
        for (const auto& c : cases) {
            // The name "f" serves only to label error messages; the text itself is passed in, and
            // no file is opened.
            const auto got = parseConfig(c.text, "f");
            // This must be an ASSERT, because the next line dereferences the result. The streamed
            // message is evaluated only on failure, so error() is called only when there is an
            // error to read.
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, c.expected) << c.text;
        }
    }

    TEST(ConfigParse, BadLinesNameFileAndLine) {
        using namespace std::string_literals;
        // The texts are std::string because the last row holds a NUL byte: its s suffix keeps the
        // full length, where a C string would end after "top-label = a".
        const std::vector<std::pair<std::string, const char*>> cases = {
            {"# ok\nno equals sign\n", "/c:2: expected \"key = value\", got \"no equals sign\""},
            {"colour = #fff\n", "/c:1: unknown key \"colour\""},
            // Options that make no sense in a file are unknown keys there.
            {"dry-run = true\n", "/c:1: unknown key \"dry-run\""},
            {"help = true\n", "/c:1: unknown key \"help\""},
            {" = x\n", "/c:1: the key is missing before \"=\""},
            {"vt = 1\n\nvt = 2\n", "/c:3: \"vt\" was already set on line 1"},
            {"vt = two\n", "/c:1: vt: expected a whole number from 1 to 63, got \"two\""},
            {"vt = 99999999999\n", "/c:1: vt: expected a whole number from 1 to 63, got \"99999999999\""},
            {"vt = 0\n", "/c:1: vt: expected a whole number from 1 to 63, got \"0\""},
            {"vt = 64\n", "/c:1: vt: expected a whole number from 1 to 63, got \"64\""},
            // Only the file's first bytes may be a byte-order mark.
            {"\n\xEF\xBB\xBFvt = 2\n", "/c:2: unknown key \"\xEF\xBB\xBFvt\""},
            {"force-after = 0\n", "/c:1: force-after: expected a whole number from 1 to 86400, got \"0\""},
            {"force-after = 86401\n", "/c:1: force-after: expected a whole number from 1 to 86400, got \"86401\""},
            {"force-after = 5s\n", "/c:1: force-after: expected a whole number from 1 to 86400, got \"5s\""},
            {"no-exit = 1\n", "/c:1: no-exit: expected true or false, got \"1\""},
            {"text = #12345\n", "/c:1: text: expected a colour #RRGGBB or #RRGGBBAA, got \"#12345\""},
            {"text = 123456\n", "/c:1: text: expected a colour #RRGGBB or #RRGGBBAA, got \"123456\""},
            {"text = #12345g\n", "/c:1: text: expected a colour #RRGGBB or #RRGGBBAA, got \"#12345g\""},
            {"frame = #-1-1-1\n", "/c:1: frame: expected a colour #RRGGBB or #RRGGBBAA, got \"#-1-1-1\""},
            {"font =\n", "/c:1: font: the value must not be empty"},
            {"icon-theme =\n", "/c:1: icon-theme: the value must not be empty"},
            {"icons = off\n", "/c:1: icons: expected true or false, got \"off\""},
            {"then = halt\n", "/c:1: then: expected power-off or reboot, got \"halt\""},
            {"then =\n", "/c:1: then: expected power-off or reboot, got \"\""},
            {"then = Reboot\n", "/c:1: then: expected power-off or reboot, got \"Reboot\""},
            // The command line's names of it are no keys.
            {"power-off = true\n", "/c:1: unknown key \"power-off\""},
            {"close-with-jobs = /usr/bin/less\n", "/c:1: close-with-jobs: \"/usr/bin/less\" is a path; name the executable's file alone"},
            {"close-by-signal = opera, /usr/bin/chromium\n",
             "/c:1: close-by-signal: \"/usr/bin/chromium\" is a path; name the executable's file alone"},
            {"session-file = \"\"\n", "/c:1: session-file: the value must not be empty"},
            {"top-label = \"open\n", "/c:1: top-label: a quoted value needs its closing \""},
            {"top-label = \"a\"b\"\n", "/c:1: top-label: a \" inside a quoted value must be written \\\""},
            {"top-label = \"a\\n\"\n", "/c:1: top-label: only \\\" and \\\\ may follow a \\ in a quoted value"},
            {"top-label = a\0b\n"s, "/c:1: the line holds a NUL byte"},
        };
        for (const auto& [text, error] : cases) {
            const auto got = parseConfig(text, "/c");
            ASSERT_FALSE(got) << text;
            EXPECT_EQ(got.error(), error);
        }
    }

    // Turns a list of options into a parser that applyArguments can read. The list is taken by
    // value since the program name is inserted into it, so callers pass the options alone.
    Zorbutils::CLI::CArgumentParser parsed(std::vector<std::string> args) {
        args.insert(args.begin(), "zorbshutdown");
        Zorbutils::CLI::CArgumentParser parser(args);
        // The options have to be registered before parse() runs, or the parser would not know
        // them. The checks are EXPECT because an ASSERT returns without a value, which does not
        // compile in a function that returns one.
        for (const auto& option : options())
            EXPECT_TRUE(registerOption(parser, option));
        EXPECT_TRUE(parser.parse());
        return parser;
    }

    TEST(ConfigArguments, TheCommandLineWinsOverTheFile) {
        // The file sets six keys. The second case below overrides five of them and leaves font,
        // which shows that the two sources are merged field by field.
        const auto file =
            parseConfig("top-label = file\npost-cmd = file-cmd\nvt = 2\nforce-after = 30\nsession-file = /f\nfont = Serif\n", "f");
        ASSERT_TRUE(file);

        // applyArguments changes its settings in place, so each case works on a copy and *file
        // stays as it was parsed.
        SSettings onlyFile = *file;
        // With no options given nothing may change: an absent option must not put a field back to
        // its default.
        ASSERT_TRUE(applyArguments(onlyFile, parsed({})));
        EXPECT_EQ(onlyFile, *file);

        SSettings both = *file;
        ASSERT_TRUE(applyArguments(
            both, parsed({"-t", "cli", "--post-cmd=", "--vt", "7", "--force-after", "5", "--session-file", "/c", "--no-exit"})));
        EXPECT_EQ(both.topLabel, "cli");
        // An empty command on the command line is still a command.
        EXPECT_EQ(both.postCmd, "");
        EXPECT_EQ(both.vt, 7);
        EXPECT_EQ(both.forceAfter, 5);
        EXPECT_EQ(both.sessionFile, "/c");
        // The file does not mention no-exit, so this value comes from the command line alone.
        EXPECT_TRUE(both.noExit);
        EXPECT_EQ(both.theme.font, "Serif");

        // Either option wins over the file's `then`; neither leaves it.
        for (const auto& [args, expected] : std::vector<std::pair<std::vector<std::string>, Power::eAction>>{
                 {{}, Power::eAction::REBOOT}, {{"--power-off"}, Power::eAction::POWER_OFF}, {{"--reboot"}, Power::eAction::REBOOT}}) {
            // Parsed anew in each pass, since applyArguments overwrites the value the next pass
            // needs.
            auto then = parseConfig("then = reboot\n", "f");
            ASSERT_TRUE(then);
            ASSERT_TRUE(applyArguments(*then, parsed(args)));
            EXPECT_EQ(then->then, expected) << args.size();
        }
        // Without any file the option is applied to plain defaults.
        SSettings none;
        ASSERT_TRUE(applyArguments(none, parsed({"--power-off"})));
        EXPECT_EQ(none.then, Power::eAction::POWER_OFF);
    }

    // The limits are those of the file's keys, but the messages name the option instead of a file
    // and line. Both orders of --power-off and --reboot give the same message.
    TEST(ConfigArguments, OutOfRangeNumbersAndAnEmptySessionFileAreErrors) {
        const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
            {{"--force-after", "0"}, "option --force-after needs a number from 1 to 86400, got 0"},
            {{"--force-after", "-5"}, "option --force-after needs a number from 1 to 86400, got -5"},
            {{"--force-after", "86401"}, "option --force-after needs a number from 1 to 86400, got 86401"},
            {{"--vt", "0"}, "option --vt needs a number from 1 to 63, got 0"},
            {{"--vt=-1"}, "option --vt needs a number from 1 to 63, got -1"},
            {{"--vt", "64"}, "option --vt needs a number from 1 to 63, got 64"},
            {{"--session-file", ""}, "option --session-file needs a file name"},
            {{"--power-off", "--reboot"}, "options --power-off and --reboot exclude each other"},
            {{"--reboot", "--power-off"}, "options --power-off and --reboot exclude each other"},
        };
        for (const auto& [args, error] : cases) {
            SSettings  s;
            // parsed() expects the parser itself to accept these arguments, even -5 and the empty
            // file name; the refusal has to come from applyArguments.
            const auto applied = applyArguments(s, parsed(args));
            ASSERT_FALSE(applied) << error;
            EXPECT_EQ(applied.error(), error);
        }
        SSettings s;
        // No shell is involved, so the ~ arrives as written and has to be replaced by the home
        // directory here. 63 is the highest number allowed for --vt.
        ASSERT_TRUE(applyArguments(s, parsed({"--session-file=~/a/s.json", "--vt", "63"})));
        EXPECT_EQ(s.sessionFile, std::string(std::getenv("HOME")) + "/a/s.json");
        EXPECT_EQ(s.vt, 63);
    }

    // GoogleTest builds a new fixture object for each test, so each one gets a temporary directory
    // of its own.
    class ConfigFiles : public ::testing::Test {
    protected:
        void SetUp() override {
            // mkdtemp writes the final name over the X characters, so this has to be a writable
            // array and not a pointer to a literal.
            char dir[] = "/tmp/configtest.XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            m_dir = dir;
        }
        void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + m_dir).c_str()), 0); }

        // Creates a file below the test's directory and returns its full path. The name may
        // contain directories, which are made first.
        std::string write(const std::string& name, const std::string& text) {
            const std::string path = m_dir + "/" + name;
            EXPECT_EQ(std::system(("mkdir -p \"$(dirname " + path + ")\"").c_str()), 0);
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file, so its text is complete when the path is returned.
            std::ofstream(path) << text;
            return path;
        }

        std::string m_dir;
    };

    // The second argument of readConfigFile says whether the file was named explicitly: a missing
    // one gives the defaults with false and an error with true.
    TEST_F(ConfigFiles, MissingIsFineUnlessNamedUnreadableIsAnError) {
        EXPECT_EQ(readConfigFile(m_dir + "/none", false), SSettings{});
        const auto named = readConfigFile(m_dir + "/none", true);
        ASSERT_FALSE(named);
        EXPECT_EQ(named.error(), m_dir + "/none: No such file or directory");

        // Only a regular file holds settings; /dev/null is none at all.
        EXPECT_EQ(readConfigFile(m_dir, false).error(), m_dir + ": Is a directory");
        // Reading /dev/zero would never reach an end, so it has to be refused by its type.
        EXPECT_EQ(readConfigFile("/dev/zero", true).error(), "/dev/zero: not a regular file");
        const std::string fifo = m_dir + "/fifo";
        // A plain open of a FIFO for reading waits for a writer, and there is none here: the call
        // below must return an error without blocking.
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(readConfigFile(fifo, true).error(), fifo + ": not a regular file");
        EXPECT_EQ(readConfigFile("/dev/null", true), SSettings{});
        // One byte over the limit of 65536. The text is a single comment line, which would be
        // valid otherwise, so only the size can be what is refused.
        const auto big = write("big", std::string(64 * 1024 + 1, '#'));
        EXPECT_EQ(readConfigFile(big, true).error(), big + ": larger than 65536 bytes");

        const auto good = write("good", "vt = 4\n");
        EXPECT_EQ(readConfigFile(good, true)->vt, 4);
        const auto bad = write("bad", "vt = 4\nvt\n");
        EXPECT_EQ(readConfigFile(bad, true).error(), bad + ":2: expected \"key = value\", got \"vt\"");
    }

    // The files are created from the lowest rank to the highest and none is removed, so each new
    // one has to win over all those before it.
    TEST_F(ConfigFiles, DefaultPathIsTheFirstThatExistsOfTheUsersTheXdgDirsAndTheSystemOne) {
        struct SSaved {
            const char*                name;
            // Keeps an unset variable apart from an empty one, so that each can be restored as it
            // was.
            std::optional<std::string> value;
        };
        std::vector<SSaved> saved;
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
            const char* value = std::getenv(name);
            // The value is copied because the setenv calls below may invalidate the pointer that
            // getenv returned.
            saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }

        setenv("HOME", (m_dir + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir + "/xdg").c_str(), 1);
        // The relative entry comes first, so it would win if it were not skipped; dirs1 comes
        // before dirs2 and must beat it.
        setenv("XDG_CONFIG_DIRS", ("relative:" + m_dir + "/dirs1:" + m_dir + "/dirs2").c_str(), 1);
        // A relative directory is skipped even where it exists.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        // From here "relative" resolves to a directory inside the test's own, where the next line
        // puts a config file.
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
        write("relative/zorbshutdown/config", "");
        EXPECT_EQ(defaultConfigPath(), "/etc/zorbshutdown/config");
        write("dirs2/zorbshutdown/config", "");
        EXPECT_EQ(defaultConfigPath(), m_dir + "/dirs2/zorbshutdown/config");
        write("dirs1/zorbshutdown/config", "");
        EXPECT_EQ(defaultConfigPath(), m_dir + "/dirs1/zorbshutdown/config");
        write("xdg/zorbshutdown/config", "");
        EXPECT_EQ(defaultConfigPath(), m_dir + "/xdg/zorbshutdown/config");
        // Unset, empty or relative: the home directory's.
        write("home/.config/zorbshutdown/config", "");
        // The file under xdg still exists, but the variable no longer points to it. Those under
        // dirs1 and dirs2 exist too, so the home directory's has to rank above them. The cast
        // gives the list a single element type.
        for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative"}) {
            if (xdg)
                setenv("XDG_CONFIG_HOME", xdg, 1);
            else
                unsetenv("XDG_CONFIG_HOME");
            EXPECT_EQ(defaultConfigPath(), m_dir + "/home/.config/zorbshutdown/config") << (xdg ? xdg : "(unset)");
        }

        // The working directory is restored before TearDown deletes the directory the process is
        // in.
        ASSERT_EQ(chdir(cwd), 0);
        // The environment belongs to the whole process, so later tests would otherwise see these
        // values. Variables that were unset before are unset again.
        for (const auto& [name, value] : saved)
            value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
} // namespace
