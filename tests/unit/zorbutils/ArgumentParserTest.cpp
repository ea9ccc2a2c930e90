// SPDX-License-Identifier: MIT
#include <zorbutils/ArgumentParser.hpp>

#include <gtest/gtest.h>

using Zorbutils::CLI::CArgumentParser;

namespace {
    // Puts a program name in front, as in argv, so the cases list only real arguments. The vector
    // is taken by value and the insertion leaves the case table alone. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value. The order of registration
    // matters: the description test expects it back.
    CArgumentParser makeParser(std::vector<std::string> args) {
        args.insert(args.begin(), "prog");
        CArgumentParser p(std::move(args));
        EXPECT_TRUE(p.registerBoolOption("dry-run", "", "Dry"));
        EXPECT_TRUE(p.registerStringOption("top-label", "t", "Label"));
        EXPECT_TRUE(p.registerIntOption("vt", "", "VT"));
        EXPECT_TRUE(p.registerBoolOption("help", "h", "Help"));
        return p;
    }
}

TEST(ArgumentParser, AcceptedForms) {
    // An empty optional means that the getter must report the option as not given. That differs
    // from an empty label, which "--top-label=" sets on purpose.
    struct SCase {
        std::vector<std::string>   args;
        std::optional<std::string> label;
        std::optional<int32_t>     vt;
        bool                       dry;
    };
    // A value may follow as the next argument, after "=", or directly behind a short name: "-tx y"
    // gives "x y". 2147483647 is the largest int32_t, and a lone "--" at the end is accepted.
    const std::vector<SCase> cases = {
        {{}, std::nullopt, std::nullopt, false},
        {{"--dry-run"}, std::nullopt, std::nullopt, true},
        {{"--top-label", "Bye"}, "Bye", std::nullopt, false},
        {{"--top-label=Bye now"}, "Bye now", std::nullopt, false},
        {{"--top-label="}, "", std::nullopt, false},
        {{"-t", "x"}, "x", std::nullopt, false},
        {{"-tx y"}, "x y", std::nullopt, false},
        {{"--vt", "3"}, std::nullopt, 3, false},
        {{"--vt=-1"}, std::nullopt, -1, false},
        {{"--vt", "+7", "--dry-run"}, std::nullopt, 7, true},
        {{"--vt=2147483647"}, std::nullopt, 2147483647, false},
        {{"-t", "--dry-run"}, "--dry-run", std::nullopt, false}, // a value may look like an option
        {{"--dry-run", "--"}, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // A fresh parser for each case, so no value carries over from the one before.
        auto p = makeParser(c.args);
        auto r = p.parse();
        ASSERT_TRUE(r) << (c.args.empty() ? "" : c.args[0]) << ": " << r.error();
        EXPECT_EQ(p.getString("top-label"), c.label ? std::optional<std::string_view>(*c.label) : std::nullopt);
        EXPECT_EQ(p.getInt("vt"), c.vt);
        EXPECT_EQ(p.getBool("dry-run").value_or(false), c.dry);
        // A flag nobody passed has no value at all, rather than false; the line above needs
        // value_or for that reason.
        EXPECT_FALSE(p.getBool("help").has_value());
    }
}

TEST(ArgumentParser, ErrorsNameTheArgument) {
    // The needle is a piece of the message, so the wording may change as long as the offending
    // argument is named.
    struct SCase {
        std::vector<std::string> args;
        std::string              needle;
    };
    // The two long numbers lie one past either end of int32_t. "--" does not make "stray"
    // acceptable, and a flag takes no value, whether as "--dry-run=yes" or "-hx". The lone dash is
    // searched with its quotes, since a bare "-" would also match any option name in the message.
    const std::vector<SCase> cases = {
        {{"--bogus"}, "--bogus"},
        {{"--bogus=1"}, "--bogus"},
        {{"-x"}, "-x"},
        {{"stray"}, "stray"},
        {{"--", "stray"}, "stray"},
        {{"--vt"}, "--vt"},
        {{"--vt", "abc"}, "abc"},
        {{"--vt=3.5"}, "3.5"},
        {{"--vt="}, "--vt"},
        {{"--vt", "2147483648"}, "2147483648"},
        {{"--vt", "-2147483649"}, "-2147483649"},
        {{"--top-label"}, "--top-label"},
        {{"-t"}, "-t"},
        {{"--dry-run=yes"}, "--dry-run"},
        {{"-hx"}, "-h"},
        {{"--dry-run", "--dry-run"}, "--dry-run"},
        {{"-"}, "\"-\""},
    };
    for (const auto& c : cases) {
        auto p = makeParser(c.args);
        auto r = p.parse();
        ASSERT_FALSE(r) << c.args[0];
        EXPECT_NE(r.error().find(c.needle), std::string::npos) << r.error();
    }
}

TEST(ArgumentParser, RegistrationErrors) {
    CArgumentParser p({"prog"});
    ASSERT_TRUE(p.registerBoolOption("help", "h", "Help"));
    auto dup = p.registerStringOption("help", "", "again");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("help"), std::string::npos);
    // The long name is new here and only the short one clashes, so the message has to name "-h".
    auto dupShort = p.registerBoolOption("hello", "h", "again");
    ASSERT_FALSE(dupShort);
    EXPECT_NE(dupShort.error().find("-h"), std::string::npos);
    EXPECT_FALSE(p.registerBoolOption("", "", "empty"));
    EXPECT_FALSE(p.registerBoolOption("ab", "xy", "two-letter short"));
}

TEST(ArgumentParser, DescriptionListsOptionsInOrder) {
    auto       p    = makeParser({});
    const auto text = p.getDescription("prog v1");
    EXPECT_EQ(text.substr(0, 8), "prog v1\n");
    const auto a = text.find("--dry-run"), b = text.find("-t, --top-label"), c = text.find("--vt"), d = text.find("-h, --help");
    // npos is the largest size_t, so a missing option could pass the order checks below as the
    // later one; each must be found first.
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    ASSERT_NE(d, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_NE(text.find("Label"), std::string::npos);

    // A width limit wraps descriptions but loses no word.
    CArgumentParser w({"prog"});
    ASSERT_TRUE(w.registerBoolOption("long", "", "one two three four five six seven eight nine ten"));
    const auto wrapped = w.getDescription("h", 30);
    for (const char* word : {"one", "five", "ten"})
        EXPECT_NE(wrapped.find(word), std::string::npos);
    // The 48 characters of description cannot fit a width of 30, so there must be more line ends
    // than a heading and one option line need.
    EXPECT_GT(std::count(wrapped.begin(), wrapped.end(), '\n'), 2);
}
