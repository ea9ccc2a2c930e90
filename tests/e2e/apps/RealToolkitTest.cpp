// SPDX-License-Identifier: MIT
// A real GTK 3 window whose close opens a modal "Save changes?" dialog, on a headless sway, listed by the
// stand-in's sway mirror as the program would see it; the dialog answered with our virtual pointer.
#include <SwaySession.hpp>

#include "FakeCompositor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ZorbTest;
using namespace std::chrono_literals;

namespace {
    // One entry of the "j/clients" reply. A text member that is missing stays empty and a missing
    // pid is -1, so a later comparison with the real title or pid fails plainly.
    struct SListed {
        std::string address, title, appClass;
        int64_t     pid = -1;
    };

    std::vector<SListed> listedClients(const FakeKorvane::CFakeCompositor& fake) {
        auto reply = FakeKorvane::rawExchange(fake.socketPath(), "j/clients");
        EXPECT_TRUE(reply) << reply.error();
        if (!reply) return {};
        simdjson::dom::parser         parser;
        // simdjson may read past the end of its input, hence the padded copy. The parser owns the
        // parsed document, so the array and the string views taken from it must not outlive this
        // call; SListed holds copies.
        const simdjson::padded_string text{reply->bytes};
        simdjson::dom::array          arr;
        EXPECT_EQ(parser.parse(text).get(arr), simdjson::SUCCESS) << reply->bytes;
        std::vector<SListed> out;
        for (auto el : arr) {
            SListed          c;
            std::string_view s;
            if (el["address"].get_string().get(s) == simdjson::SUCCESS) c.address = s;
            if (el["title"].get_string().get(s) == simdjson::SUCCESS) c.title = s;
            if (el["class"].get_string().get(s) == simdjson::SUCCESS) c.appClass = s;
            if (el["pid"].get_int64().get(c.pid) != simdjson::SUCCESS) c.pid = -1;
            out.push_back(c);
        }
        return out;
    }

    // Polls until `done` accepts the listed clients, or 10 s pass; the last list.
    std::vector<SListed> waitForClients(const FakeKorvane::CFakeCompositor&                     fake,
                                        const std::function<bool(const std::vector<SListed>&)>& done) {
        std::vector<SListed> now;
        // The first look is taken at once, and the 50 ms sleep comes only after a list that was
        // not accepted. Running out of time is not reported, so callers test the returned list
        // again.
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(50ms))
            if (done(now = listedClients(fake))) break;
        return now;
    }

    // A member that sway's reply lacks stays 0.
    struct SRect {
        int x = 0, y = 0, width = 0, height = 0;
    };

    // The rectangle sway gives the window titled `title`.
    std::optional<SRect> swayRect(const CSwaySession& session, std::string_view title) {
        auto tree = session.swaymsg({"-t", "get_tree", "-r"});
        if (!tree) return std::nullopt;
        simdjson::dom::parser         parser;
        const simdjson::padded_string text{*tree};
        simdjson::dom::element        root;
        if (parser.parse(text).get(root) != simdjson::SUCCESS) return std::nullopt;
        std::optional<SRect>                        found;
        // A std::function, since the lambda has to call itself by name. It goes depth first and
        // the first match stays: once `found` is set, later nodes are visited but change nothing.
        std::function<void(simdjson::dom::element)> walk = [&](simdjson::dom::element node) {
            std::string_view name;
            // Sway gives a pid only to nodes that are windows, so a workspace or container that
            // happens to bear the same name is passed over.
            if (!found && node["name"].get_string().get(name) == simdjson::SUCCESS && name == title &&
                node["pid"].error() == simdjson::SUCCESS) {
                SRect   r;
                int64_t v = 0;
                if (node["rect"]["x"].get_int64().get(v) == simdjson::SUCCESS) r.x = static_cast<int>(v);
                if (node["rect"]["y"].get_int64().get(v) == simdjson::SUCCESS) r.y = static_cast<int>(v);
                if (node["rect"]["width"].get_int64().get(v) == simdjson::SUCCESS) r.width = static_cast<int>(v);
                if (node["rect"]["height"].get_int64().get(v) == simdjson::SUCCESS) r.height = static_cast<int>(v);
                found = r;
            }
            // Sway keeps tiled children and floating windows in separate arrays. A dialog usually
            // floats, so a walk over "nodes" alone could miss it.
            for (const char* key : {"nodes", "floating_nodes"}) {
                simdjson::dom::array children;
                if (node[key].get_array().get(children) == simdjson::SUCCESS)
                    for (auto child : children)
                        walk(child);
            }
        };
        walk(root);
        return found;
    }

    TEST(RealToolkit, SaveChangesDialogIsListedAndAnsweredWithThePointer) {
        auto s = CSwaySession::start();
        ASSERT_TRUE(s) << s.error();
        auto& session = **s;
        auto  app     = session.spawnClient({"/usr/bin/python3", ZORB_SAVE_DIALOG_APP}, {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"});
        ASSERT_TRUE(app) << app.error();
        ASSERT_TRUE((*app)->waitForOutput("ready", 20s)) << (*app)->output();

        // The doubled braces are fmt's escape for literal ones: the scenario reads {"mirrorSway":
        // "<socket path>"}.
        auto fake = FakeKorvane::CFakeCompositor::start(fmt::format(R"({{"mirrorSway": "{}"}})", session.swaySocket()));
        ASSERT_TRUE(fake) << fake.error();
        const int64_t pid = (*app)->pid();

        // The editor is listed with sway's title, its app id and its process.
        auto listed = waitForClients(**fake, [](const auto& l) { return l.size() == 1; });
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].title, "notes.txt - Text Editor");
        EXPECT_EQ(listed[0].pid, pid);
        EXPECT_FALSE(listed[0].appClass.empty());
        // Kept to tell the editor from its dialog later, as both windows have the same pid.
        const std::string editor = listed[0].address;

        // A close request becomes sway's kill; the app asks, and its dialog is a second window of the same process.
        EXPECT_EQ(FakeKorvane::rawExchange((*fake)->socketPath(), "/dispatch closewindow address:" + editor)->bytes, "ok");
        // Waiting for the app's own word first tells an app that never asked from a dialog that
        // was not listed.
        ASSERT_TRUE((*app)->waitForOutput("asking", 10s)) << (*app)->output();
        listed = waitForClients(**fake, [](const auto& l) { return l.size() == 2; });
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].address, editor) << "a container keeps its address";
        EXPECT_EQ(listed[1].title, "Save changes?");
        EXPECT_EQ(listed[1].pid, pid);
        EXPECT_NE(listed[1].address, editor);
        EXPECT_EQ(FakeKorvane::rawExchange((*fake)->socketPath(), "/dispatch closewindow address:0x5a70ffffffff")->bytes,
                  "window not found");

        // "Close without saving" is the dialog's bottom quarter.
        std::optional<SRect> dialog;
        // Up to 40 looks with 50 ms between them, so roughly 2 s; the loop ends with the first
        // rectangle found.
        for (int i = 0; i < 40 && !(dialog = swayRect(session, "Save changes?")); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(dialog);
        // The click lands 30 px above the bottom edge, and 30 is a quarter of 120: in any taller
        // dialog that point lies within the bottom quarter.
        ASSERT_GT(dialog->height, 120);
        auto pointer = CVirtualPointer::start(session);
        ASSERT_TRUE(pointer) << pointer.error();
        // For a dialog of 300x160 at (400, 200) this is (550, 330); its bottom quarter runs from y
        // 320 to 360.
        ASSERT_TRUE((*pointer)->moveTo(dialog->x + dialog->width / 2.0, dialog->y + dialog->height - 30));
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE((*pointer)->click());

        ASSERT_TRUE((*app)->waitForOutput("answer: close without saving", 10s)) << (*app)->output();
        EXPECT_EQ((*app)->wait(10s), 0) << (*app)->output();
        // Polled, because the window may leave the mirrored list a little after the process has
        // ended.
        listed = waitForClients(**fake, [](const auto& l) { return l.empty(); });
        EXPECT_TRUE(listed.empty());
    }
} // namespace
