// SPDX-License-Identifier: MIT
#pragma once

// The controller and the progress tick over the test backend, with the stand-in compositor answering and
// recording every request: what the controller's tests share.

#include "StateTest.hpp"
#include "TestBackend.hpp"

#include "core/Globals.hpp"
#include "state/ProcessHandle.hpp"
#include "ui/MonitorState.hpp"
#include "ui/ProgressTick.hpp"
#include "ui/UI.hpp"

#include <cerrno>
#include <unistd.h>

namespace UiTest {
    using namespace StateTest;
    using Zorbutils::Memory::makeShared;

    // The layer-shell values the compositor places the windows by.
    inline constexpr uint32_t ANCHOR_TOP = 1, ANCHOR_BOTTOM = 2, ANCHOR_LEFT = 4, ANCHOR_RIGHT = 8;
    inline constexpr uint32_t ANCHOR_ALL_EDGES = ANCHOR_TOP | ANCHOR_BOTTOM | ANCHOR_LEFT | ANCHOR_RIGHT;
    inline constexpr uint32_t LAYER_OVERLAY    = 3;

    inline int noPidfds(pid_t, unsigned) {
        errno = ENOSYS;
        return -1;
    }

    // While it lives, processes are tracked by number, as where pidfds do not exist: nothing wakes the loop
    // when one ends, and only the tick's refresh notices.
    struct SNoPidfds {
        SNoPidfds() { ProcessHandleSeam::pidfdOpen = noPidfds; }
        ~SNoPidfds() { ProcessHandleSeam::pidfdOpen = ProcessHandleSeam::systemPidfdOpen; }
        SNoPidfds(const SNoPidfds&)            = delete;
        SNoPidfds& operator=(const SNoPidfds&) = delete;
    };

    // Whether this process can have pidfds at all (memcheck, for one, offers none): without them nothing but the
    // tick notices a process's end.
    inline bool pidfdsAvailable() {
        const int fd = ProcessHandleSeam::systemPidfdOpen(getpid(), 0);
        if (fd < 0) return false;
        close(fd);
        return true;
    }

    // An app that answers every close request with "ok" and stays.
    inline constexpr std::string_view STUBBORN = R"({"label": "stubborn", "child": false, "windows": [{"onClose": "ignore"}]})";

    class CControllerTest : public CStateTest {
    protected:
        void SetUp() override {
            CStateTest::SetUp();
            ticksSinceReclose() = 0;
            settings            = {};
            settings.topLabel   = "Shutting down...";
            backend             = makeShared<CTestBackend>();
        }

        void TearDown() override {
            g_ui.reset();
            backend.reset();
            CStateTest::TearDown();
        }

        // The stand-in with these apps, the state built from it (first close requests sent) and the
        // controller started on `outputs`, paused after `ticks` ticks.
        void start(std::string_view apps, std::vector<std::string> outputs = {"OUT-1"}, size_t ticks = 0) {
            ASSERT_TRUE(startFake(fmt::format(R"("apps": [{}])", apps)));
            ASSERT_TRUE(getState()->init());
            for (const auto& name : outputs)
                backend->addOutput(name);
            backend->allowTimers(ticks);
            runUi();
        }

        // The controller made with `settings`, running over the test backend.
        void runUi() {
            g_ui = makeShared<CUI>(settings);
            ASSERT_TRUE(g_ui->run(backend));
        }

        void endApp(std::string_view label) {
            const pid_t pid = fake().appPid(label);
            ASSERT_TRUE(fake().exitApp(label));
            ASSERT_TRUE(waitGone(pid));
        }

        size_t requestCount(std::string_view prefix) const { return requestsStartingWith(prefix).size(); }

        static std::vector<const Zorbtoolkit::IElement*> rowsOf(const CMonitorState& overlay) {
            std::vector<const Zorbtoolkit::IElement*> rows;
            for (const auto& child : overlay.tree.appColumn->children())
                rows.push_back(child.get());
            return rows;
        }

        CSharedPointer<CTestBackend> backend;
        SUISettings                  settings;
    };
} // namespace UiTest
