// SPDX-License-Identifier: MIT
#include "ipc/KorvaneIPC.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

using KorvaneIPC::eReplyError;

namespace KorvaneIPC {
    // Readable failure output.
    void PrintTo(const SClientRecord& r, std::ostream* os) {
        *os << fmt::format("{{address {:?} title {:?} class {:?} pid {} signalOnly {}}}", r.address, r.title, r.appClass, r.pid,
                           r.signalOnly);
    }
} // namespace KorvaneIPC

// Pins the request texts byte for byte. The bool picks between two spellings of one action: false
// gives a bare dispatcher name with its argument, true gives a call expression in which the window
// selector becomes a single-quoted string inside a table. The caller passes the address with its
// 0x, and the builder adds only the "address:" in front.
TEST(Requests, CatalogueTexts) {
    EXPECT_EQ(KorvaneIPC::closeWindowRequest("0xa1b", false), "/dispatch closewindow address:0xa1b");
    EXPECT_EQ(KorvaneIPC::closeWindowRequest("0xa1b", true), "/dispatch kx.dsp.window.close({ window = 'address:0xa1b' })");
    EXPECT_EQ(KorvaneIPC::exitRequest(false), "/dispatch exit");
    EXPECT_EQ(KorvaneIPC::exitRequest(true), "/dispatch kx.dsp.exit()");
    EXPECT_EQ(KorvaneIPC::REQUEST_STATUS, "j/status");
    EXPECT_EQ(KorvaneIPC::REQUEST_CLIENTS, "j/clients");
    EXPECT_EQ(KorvaneIPC::REQUEST_LAYERS, "j/layers");
}

// The comparison is exact, with no trimming and no case folding, so a reply that merely starts
// with "ok" counts as a failure. The last entry gives its length as 3 because a string_view built
// from the bare literal would stop at the NUL and become the accepted "ok".
TEST(Requests, DispatchOkIsExactlyTwoBytes) {
    EXPECT_TRUE(KorvaneIPC::isDispatchOk("ok"));
    for (const std::string_view reply :
         std::initializer_list<std::string_view>{"ok\n", "OK", "", " ok", "ok ", "okay", std::string_view{"ok\0", 3}})
        EXPECT_FALSE(KorvaneIPC::isDispatchOk(reply)) << fmt::format("{:?}", reply);
}

TEST(ReadConfigProvider, StatusVariants) {
    using R = std::expected<std::optional<std::string>, eReplyError>;
    // Three outcomes are kept apart: a string, an empty optional for an object that holds no
    // usable configProvider, and an error. A missing, numeric or null member is thus a successful
    // read with nothing in it. The string comes back untouched ("Lua" and "lua " are not
    // normalised), the first of two duplicates wins, and a second document after the first makes
    // the whole reply NOT_JSON.
    const struct {
        std::string_view reply;
        R                expected;
    } cases[] = {
        {R"({"version":"1","configProvider":"lua"})", std::optional<std::string>{"lua"}},
        {R"({"configProvider":"Lua"})", std::optional<std::string>{"Lua"}},
        {R"({"configProvider":"lua "})", std::optional<std::string>{"lua "}},
        {R"({"configProvider":"zorblang"})", std::optional<std::string>{"zorblang"}},
        {R"({"configProvider":"lua","configProvider":"other"})", std::optional<std::string>{"lua"}},
        {R"({"version":"1"})", std::optional<std::string>{}},
        {R"({"configProvider":1})", std::optional<std::string>{}},
        {R"({"configProvider":null})", std::optional<std::string>{}},
        {"{}", std::optional<std::string>{}},
        {R"(["configProvider","lua"])", std::unexpected(KorvaneIPC::WRONG_SHAPE)},
        {R"("lua")", std::unexpected(KorvaneIPC::WRONG_SHAPE)},
        {"", std::unexpected(KorvaneIPC::NOT_JSON)},
        {"ok", std::unexpected(KorvaneIPC::NOT_JSON)},
        {R"({"configProvider":"lua")", std::unexpected(KorvaneIPC::NOT_JSON)},
        {R"({"configProvider":"lua"} {})", std::unexpected(KorvaneIPC::NOT_JSON)},
    };
    // Comparing the whole expected checks value and error in one step, and it keeps an empty
    // optional distinct from an error.
    for (const auto& c : cases)
        EXPECT_EQ(KorvaneIPC::readConfigProvider(c.reply), c.expected) << c.reply;
}

TEST(ReadClients, RecordsInDocumentOrder) {
    const auto records = KorvaneIPC::readClients(R"([
        {"address":"0x55d0c0ffee00","mapped":true,"at":[0,0],"size":[800,600],"workspace":{"id":1,"name":"1"},
         "floating":false,"monitor":0,"class":"editor","title":"notes.txt","pid":4242,"fullscreen":0},
        {"title":"no address, no pid","class":"viewer"},
        {"address":"0x2","class":"bar","namespace":"panel","pid":77},
        {"namespace":"dock","address":"0x3","class":"ignored"},
        {"address":"0x4","title":"first","title":"second","pid":1,"pid":2},
        {}
    ])");
    ASSERT_TRUE(records.has_value());
    // The fields stand in the order address, title, appClass, pid, signalOnly. A namespace string
    // takes the place of the class and sets signalOnly, while a pid that is absent reads as -1.
    // Even {} yields a record, so the result has as many entries as the array.
    const std::vector<KorvaneIPC::SClientRecord> expected = {
        {"0x55d0c0ffee00", "notes.txt", "editor", 4242, false},
        {"", "no address, no pid", "viewer", -1, false},
        {"0x2", "", "panel", 77, true},
        {"0x3", "", "dock", -1, true},  // the namespace wins whatever the member order
        {"0x4", "first", "", 1, false}, // duplicate members: the first one counts
        {"", "", "", -1, false},
    };
    EXPECT_EQ(*records, expected);
}

// A member of an unexpected type counts as missing; it must not make the list unreadable.
TEST(ReadClients, WrongTypedMembersAreMissing) {
    // Nothing is converted: the string "123" does not become a pid and true does not become 1. A
    // namespace that is an object counts as absent too, so the second record keeps its class
    // "term" and is not marked signalOnly.
    const auto records = KorvaneIPC::readClients(R"([
        {"address":null,"title":5,"class":["x"],"pid":"123"},
        {"address":"0x9","class":"term","namespace":{"n":1},"pid":true}
    ])");
    ASSERT_TRUE(records.has_value());
    const std::vector<KorvaneIPC::SClientRecord> expected = {
        {"", "", "", -1, false},
        {"0x9", "", "term", -1, false},
    };
    EXPECT_EQ(*records, expected);
}

// Truncated toward zero; only whole values 1..2147483647 name a process (pid_t's range).
TEST(ReadClients, PidMends) {
    // Truncation comes before the range check, so 2147483647.99 still passes as 2147483647 while
    // 0.5 becomes 0 and is refused. 4294967297 is 2^32 + 1 and -4294967295 is 1 - 2^32; narrowed
    // to 32 bits both would turn into pid 1, so the range has to be checked on the wide value.
    const struct {
        std::string_view json;
        int64_t          pid;
    } cases[] = {
        {"1234", 1234},
        {"1234.9", 1234},
        {"1.5e3", 1500},
        {"1", 1},
        {"2147483647", 2147483647},
        {"2147483647.99", 2147483647},
        {"2147483648", -1},
        {"4294967297", -1},
        {"18446744073709551615", -1},
        {"9223372036854775807", -1},
        {"1e300", -1},
        {"0", -1},
        {"0.5", -1},
        {"-0.5", -1},
        {"-1", -1},
        {"-4294967295", -1},
        // Beyond what the parser takes (64-bit integers, finite doubles): read as doubles, naming no process.
        {"18446744073709551616", -1},
        {"-9223372036854775809", -1},
        {"123456789012345678901234567890", -1},
        {"1e400", -1},
        {"-1e400", -1},
        {"1.5e999", -1},
        {"1e-400", -1},
    };
    for (const auto& c : cases) {
        // The doubled braces are fmt escapes for single ones; for the first case the reply is
        // [{"address":"0x1","pid":1234}].
        const std::string reply   = fmt::format(R"([{{"address":"0x1","pid":{}}}])", c.json);
        const auto        records = KorvaneIPC::readClients(reply);
        // An unusable pid costs only the pid. The reply must still parse and the record must still
        // be there, even for 1e400.
        ASSERT_TRUE(records.has_value()) << c.json;
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->front().pid, c.pid) << c.json;

        // The key reader has to apply the same pid rule to the same reply. It reports the outcome
        // twice, and the two must agree: hasPid is false exactly when pid is -1.
        const auto keys = KorvaneIPC::readWindowKeys(reply);
        ASSERT_TRUE(keys.has_value()) << c.json;
        EXPECT_EQ(keys->front().hasPid, c.pid != -1) << c.json;
        EXPECT_EQ(keys->front().pid, c.pid) << c.json;
    }
}

// An escaped lone surrogate is valid JSON syntax but no character; it must not hide every window either.
TEST(ReadClients, LoneSurrogateEscapesBecomeReplacementCharacters) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string R       = "\xEF\xBF\xBD";
    const auto        records = KorvaneIPC::readClients(R"([{"address":"0x1","title":"a\ud800b\udc00","pid":3},)"
                                                               R"({"address":"0x2","title":"\ud83d\ude00 \\ud800 \ud800\ud800"}])");
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].title, "a" + R + "b" + R);
    EXPECT_EQ((*records)[0].pid, 3);
    // A valid pair stays, an escaped backslash is no escape, two high surrogates are two lone ones.
    EXPECT_EQ((*records)[1].title, "\xF0\x9F\x98\x80 \\ud800 " + R + R);
}

// One window title with broken bytes must not hide every window.
TEST(ReadClients, InvalidUtf8InATitleBecomesReplacementCharacters) {
    // These are ordinary literals, so \xC3 and \xFF are real bytes in the reply. 0xC3 opens a
    // two-byte sequence that the space does not continue, and 0xFF cannot occur in UTF-8 at all.
    const auto records = KorvaneIPC::readClients("[{\"address\":\"0x1\",\"title\":\"caf\xC3 \xFFok\",\"pid\":3},{\"address\":\"0x2\"}]");
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2u);
    // One replacement for each broken byte. The space after 0xC3 is not swallowed as part of the
    // unfinished sequence.
    EXPECT_EQ((*records)[0].title, "caf\xEF\xBF\xBD \xEF\xBF\xBDok");
    EXPECT_EQ((*records)[0].address, "0x1");
    EXPECT_EQ((*records)[0].pid, 3);
    EXPECT_EQ((*records)[1].address, "0x2");
}

// Numbers beyond 64 bits anywhere in a reply, in members nobody reads, leave the rest readable; text
// that only looks like such a number is not touched, and numbers that are not JSON still are not.
TEST(ReadClients, HugeNumbersInIgnoredMembers) {
    // The first title holds number-like text on both sides of an escaped quote. Code that took \"
    // for the end of the string would treat the digits behind it as a number and alter them. The
    // same reply also carries an invalid byte, so repairing the text and coping with huge numbers
    // must work together.
    const auto records = KorvaneIPC::readClients("[{\"address\":\"0x1\",\"size\":[18446744073709551616,1e400],\"at\":[-1e400,0],"
                                                 "\"title\":\"1e400 \\\" 99999999999999999999\xFF\",\"pid\":42,\"class\":\"ed\"},"
                                                 "{\"address\":\"0x2\",\"workspace\":{\"id\":1e999},\"pid\":18446744073709551616}]");
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(
        (*records)[0],
        (KorvaneIPC::SClientRecord{
            .address = "0x1", .title = "1e400 \" 99999999999999999999\xEF\xBF\xBD", .appClass = "ed", .pid = 42, .signalOnly = false}));
    // Here the huge number is the pid itself: the record stays and only its pid is lost.
    EXPECT_EQ((*records)[1].address, "0x2");
    EXPECT_EQ((*records)[1].pid, -1);

    // The other readers must cope as well; the huge number again sits in a member they do not use.
    const auto layers = KorvaneIPC::readLayers(R"({"DP-1": {"levels": {"2": [{"namespace": "bar", "pid": 7, "w": 1e400}]}}})");
    ASSERT_TRUE(layers.has_value());
    ASSERT_EQ(layers->size(), 1u);
    EXPECT_EQ(layers->front().pid, 7);
    const auto provider = KorvaneIPC::readConfigProvider(R"({"configProvider": "lua", "uptime": 1e400})");
    ASSERT_TRUE(provider.has_value());
    EXPECT_EQ(*provider, std::optional<std::string>{"lua"});

    // Tolerance for huge numbers must not loosen the grammar. "[1e400" and "[1e400 2]" contain one
    // and are still broken. The exact error matters: had "[01]" been accepted as a number, the
    // result would be WRONG_SHAPE, since a number is no record.
    for (const std::string_view bad : {"[01]", "[1.]", "[-]", "[1e]", "[.5]", "[1e400", "[+1]", "[1e400 2]"})
        EXPECT_EQ(KorvaneIPC::readClients(bad), std::unexpected(KorvaneIPC::NOT_JSON)) << bad;
}

TEST(ReadClients, Shapes) {
    // No error here means success with an empty list. This reader is strict about elements: a
    // single 3 or null fails the whole reply, even after a good record. A lone record outside an
    // array is refused as well.
    const struct {
        std::string_view                       reply;
        std::optional<KorvaneIPC::eReplyError> error;
    } cases[] = {
        {"[]", std::nullopt},
        {"", KorvaneIPC::NOT_JSON},
        {"[{\"address\":\"0x1\"}", KorvaneIPC::NOT_JSON},
        {"not json", KorvaneIPC::NOT_JSON},
        {"{}", KorvaneIPC::WRONG_SHAPE},
        {R"({"address":"0x1"})", KorvaneIPC::WRONG_SHAPE},
        {R"([{"address":"0x1"},3])", KorvaneIPC::WRONG_SHAPE},
        {R"([null])", KorvaneIPC::WRONG_SHAPE},
    };
    for (const auto& c : cases) {
        const auto records = KorvaneIPC::readClients(c.reply);
        if (c.error)
            EXPECT_EQ(records, std::unexpected(*c.error)) << c.reply;
        else
            EXPECT_TRUE(records.has_value() && records->empty()) << c.reply;
    }
}

// A clients reply is read record by record: where each record ends is found past strings holding brackets,
// commas and escaped quotes, and past nested members; what is not plainly an array of records is judged as one
// document, as every other reply is.
TEST(ReadClients, RecordsAreFoundPastStringsAndNestedMembers) {
    using Titles           = std::vector<std::string>;
    // A hundred nested arrays in a member nobody reads, so the end of the record lies behind a
    // long run of brackets. The string needs a name because the table below keeps only a
    // string_view of it.
    const std::string deep = "[{\"address\":\"0x1\",\"title\":\"deep\",\"d\":" + std::string(100, '[') + std::string(100, ']') + "}]";
    // The title \"}, {\" looks like a boundary between records once its escapes are ignored.
    // Backslashes have to be taken in pairs: in "\\" the last quote closes the string, whereas in
    // "x\"}] the quote is escaped, the string never ends and the reply is NOT_JSON.
    const struct {
        std::string_view                   reply;
        std::expected<Titles, eReplyError> expected;
    } cases[] = {
        {R"([{"title":"a, b] }{ [c"}, {"title":"say \"hi\", \\"}, {"title":"\\\""}])", Titles{"a, b] }{ [c", R"(say "hi", \)", "\\\""}},
        {R"([{"title":"\"}, {\""}, {"title":"\\"}])", Titles{R"("}, {")", "\\"}},
        {" \t\n[ \r\n{\"title\":\"x\"} ,\n {\"title\":\"y\"}\n ] \n", Titles{"x", "y"}},
        {R"([{"workspace":{"id":1,"name":"]"},"at":[1,[2,{"t":"}"}]],"title":"nested"}])", Titles{"nested"}},
        {deep, Titles{"deep"}},
        {"[ ]", Titles{}},
        {R"([{"title":"x"},])", std::unexpected(KorvaneIPC::NOT_JSON)},
        {R"([,{"title":"x"}])", std::unexpected(KorvaneIPC::NOT_JSON)},
        {R"([{"title":"x"} {"title":"y"}])", std::unexpected(KorvaneIPC::NOT_JSON)},
        {R"([{"title":"x"}] x)", std::unexpected(KorvaneIPC::NOT_JSON)},
        {R"([{"title":"x"}})", std::unexpected(KorvaneIPC::NOT_JSON)},
        {R"([{"title":"x\"}])", std::unexpected(KorvaneIPC::NOT_JSON)},
        {R"([{"title":"x"},{"title")", std::unexpected(KorvaneIPC::NOT_JSON)},
        // One record of the wrong type does not hide a later one that is no JSON at all.
        {R"([3, {"title":])", std::unexpected(KorvaneIPC::NOT_JSON)},
        {R"([3, {"title":"x"}])", std::unexpected(KorvaneIPC::WRONG_SHAPE)},
    };
    for (const auto& c : cases) {
        const auto records = KorvaneIPC::readClients(c.reply);
        const auto keys    = KorvaneIPC::readWindowKeys(c.reply);
        if (!c.expected) {
            EXPECT_EQ(records, std::unexpected(c.expected.error())) << c.reply;
            // Only NOT_JSON is shared by both readers. For [3, {"title":"x"}] the key reader skips
            // the 3 and succeeds where readClients reports WRONG_SHAPE, so its result is not
            // compared there.
            if (c.expected.error() == KorvaneIPC::NOT_JSON) {
                EXPECT_EQ(keys, std::unexpected(KorvaneIPC::NOT_JSON)) << c.reply;
            }
            continue;
        }
        ASSERT_TRUE(records.has_value() && keys.has_value()) << c.reply;
        // Comparing whole title lists catches a record that was split, merged, dropped or moved.
        // The keys carry titles here because readWindowKeys was called without a selector.
        Titles titles, keyTitles;
        for (const auto& r : *records)
            titles.push_back(r.title);
        for (const auto& k : *keys)
            keyTitles.push_back(k.title);
        EXPECT_EQ(titles, *c.expected) << c.reply;
        EXPECT_EQ(keyTitles, *c.expected) << c.reply;
    }
}

TEST(ReadLayers, WalksOutputsLevelsAndRecordsInDocumentOrder) {
    // Outputs and levels are deliberately unsorted: DP-2 stands before DP-1 and level "2" before
    // "0". Walking them by sorted key would put 0xa1 first. The member "other" is ignored, and an
    // empty level or an empty levels object adds nothing.
    const auto records = KorvaneIPC::readLayers(R"({
        "DP-2": {"levels": {"2": [{"address":"0xb1","namespace":"bar","pid":11}],
                            "0": [{"address":"0xb2","namespace":"wallpaper","pid":12},
                                  {"address":"0xb3","namespace":"widgets","pid":13}]}},
        "DP-1": {"other": 1, "levels": {"3": [], "1": [{"address":"0xa1","namespace":"notifications","pid":21}]}},
        "HDMI-A-1": {"levels": {}}
    })");
    ASSERT_TRUE(records.has_value());
    // A layer's namespace lands in the class field, and each record is marked signalOnly.
    const std::vector<KorvaneIPC::SClientRecord> expected = {
        {"0xb1", "", "bar", 11, true},
        {"0xb2", "", "wallpaper", 12, true},
        {"0xb3", "", "widgets", 13, true},
        {"0xa1", "", "notifications", 21, true},
    };
    EXPECT_EQ(*records, expected);
}

TEST(ReadLayers, Shapes) {
    // An empty levels object is fine, but an output without levels is WRONG_SHAPE, as is a level
    // that is no array or an entry that is no object. The last case shows that one bad output
    // fails the reply even when the one before it was good.
    const struct {
        std::string_view                       reply;
        std::optional<KorvaneIPC::eReplyError> error;
    } cases[] = {
        {"{}", std::nullopt},
        {"", KorvaneIPC::NOT_JSON},
        {"{\"DP-1\":", KorvaneIPC::NOT_JSON},
        {"[]", KorvaneIPC::WRONG_SHAPE},
        {R"({"DP-1":1})", KorvaneIPC::WRONG_SHAPE},
        {R"({"DP-1":{}})", KorvaneIPC::WRONG_SHAPE},
        {R"({"DP-1":{"levels":[]}})", KorvaneIPC::WRONG_SHAPE},
        {R"({"DP-1":{"levels":{"0":{}}}})", KorvaneIPC::WRONG_SHAPE},
        {R"({"DP-1":{"levels":{"0":[1]}}})", KorvaneIPC::WRONG_SHAPE},
        {R"({"DP-1":{"levels":{}},"DP-2":null})", KorvaneIPC::WRONG_SHAPE},
    };
    for (const auto& c : cases) {
        const auto records = KorvaneIPC::readLayers(c.reply);
        if (c.error)
            EXPECT_EQ(records, std::unexpected(*c.error)) << c.reply;
        else
            EXPECT_TRUE(records.has_value() && records->empty()) << c.reply;
    }
}

TEST(ReadWindowKeys, SkipsNonObjectsAndFlagsWhatIsUsable) {
    // Eight elements go in and four keys come out: non-objects leave no gap, so k[0] is the fifth
    // element. Objects with nothing usable still get a key.
    const auto keys = KorvaneIPC::readWindowKeys(R"([
        1, "x", null, [],
        {"address":"0x1","pid":10},
        {"address":5,"pid":"10"},
        {"title":"only a title"},
        {"pid":20.7,"address":"","address":"0xdup"}
    ])");
    ASSERT_TRUE(keys.has_value());
    ASSERT_EQ(keys->size(), 4u);
    const auto& k = *keys;
    EXPECT_TRUE(k[0].hasAddress && k[0].address == "0x1" && k[0].hasPid && k[0].pid == 10);
    EXPECT_TRUE(!k[1].hasAddress && !k[1].hasPid);
    EXPECT_TRUE(!k[2].hasAddress && !k[2].hasPid);
    // hasAddress tells that a string was present, not that it is non-empty. The first duplicate
    // counts, so the empty address wins over "0xdup", and 20.7 is cut to 20.
    EXPECT_TRUE(k[3].hasAddress && k[3].address.empty() && k[3].hasPid && k[3].pid == 20);

    EXPECT_TRUE(k[2].hasTitle && k[2].title == "only a title");
    EXPECT_TRUE(!k[0].hasTitle && k[0].title.empty());

    // Leniency covers the elements only; the reply itself must still be an array.
    EXPECT_EQ(KorvaneIPC::readWindowKeys("{}"), std::unexpected(KorvaneIPC::WRONG_SHAPE));
    EXPECT_EQ(KorvaneIPC::readWindowKeys(""), std::unexpected(KorvaneIPC::NOT_JSON));
}

// The refresh asks only for the titles of windows it does not track; they are repaired as every title.
TEST(ReadWindowKeys, ReadsTheTitlesItIsAskedFor) {
    // The selector sees a key whose address and pid are already filled in, and its answer decides
    // whether the title is read. 0x1 is turned down by its address although its pid matches; the
    // other two are picked.
    const auto keys = KorvaneIPC::readWindowKeys("[{\"address\":\"0x1\",\"title\":\"notes\",\"pid\":7},"
                                                 "{\"address\":\"0x2\",\"title\":\"Save \xff?\",\"pid\":7},"
                                                 "{\"address\":\"0x3\",\"pid\":7}]",
                                                 [](const KorvaneIPC::SWindowKey& key) { return key.address != "0x1" && key.pid == 7; });
    ASSERT_TRUE(keys.has_value());
    // The selector filters titles, not windows, so the key that was turned down is still in the
    // list.
    ASSERT_EQ(keys->size(), 3u);
    // With a selector, hasTitle being false can also mean the title was not asked for: this window
    // has one, "notes".
    EXPECT_FALSE((*keys)[0].hasTitle);
    EXPECT_TRUE((*keys)[0].title.empty());
    EXPECT_TRUE((*keys)[1].hasTitle);
    EXPECT_EQ((*keys)[1].title, "Save \xEF\xBF\xBD?");
    EXPECT_FALSE((*keys)[2].hasTitle) << "picked, but it has no title";
}
