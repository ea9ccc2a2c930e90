// SPDX-License-Identifier: MIT
#pragma once

// The state's rules without a compositor: the list is built from reply texts and a process-table snapshot,
// each refresh applies one clients text, and every request goes to a driver that records it. The apps'
// processes are real, so that what is signalled can be seen.

#include "StateTest.hpp"

#include <fmt/ranges.h>

namespace StateTest {
    using HApp = Zorbutils::Memory::CSharedPointer<CApp>;

    // One window of a clients reply; `pid` is the member's raw JSON value.
    inline std::string windowOf(std::string_view address, std::string_view pid, std::string_view title = "doc",
                                std::string_view appClass = "editor") {
        return fmt::format(R"({{"address": "{}", "class": "{}", "title": "{}", "pid": {}}})", address, appClass, title, pid);
    }
    inline std::string window(std::string_view address, pid_t pid, std::string_view title = "doc", std::string_view appClass = "editor") {
        return windowOf(address, std::to_string(pid), title, appClass);
    }
    inline std::string clients(const std::vector<std::string>& windows) {
        return fmt::format("[{}]", fmt::join(windows, ", "));
    }
    // One layer surface of a layers reply.
    inline std::string layer(std::string_view address, std::string_view nameSpace, pid_t pid) {
        return fmt::format(R"({{"address": "{}", "namespace": "{}", "pid": {}}})", address, nameSpace, pid);
    }
    inline std::string layers(const std::vector<std::string>& surfaces) {
        return fmt::format(R"({{"DP-1": {{"levels": {{"2": [{}]}}}}}})", fmt::join(surfaces, ", "));
    }

    class CRulesTest : public CStateTest {
    protected:
        void SetUp() override {
            CStateTest::SetUp();
            driveState();
        }

        // A fresh state over the same driver, for a table's next row.
        void restart() {
            m_state = CAppState{};
            driveState();
            m_sent.clear();
            m_answer = "ok";
            m_table  = {};
            m_listed.clear();
        }

        // init's rules over these replies, the compositor named by its lock file, the instance found for the
        // signature the tests run under, and the children in the snapshot `m_table`.
        bool build(const std::string& clientsReply, const std::string& layersReply = "{}",
                   const CCompositor::Reply& status = R"({"configProvider": "zorblang"})") {
            m_listed = clientsReply;
            return m_state.applyInit({.instances = {ownInstance()},
                                      .status    = status,
                                      .clients   = clientsReply,
                                      .layers    = layersReply,
                                      .lockPid   = static_cast<uint64_t>(m_compositor.pid()),
                                      .processes = m_table});
        }
        // The list without init's first round: the rules of what follows start from apps nothing was sent to.
        bool buildQuietly(const std::string& clientsReply, const std::string& layersReply = "{}") {
            m_state.dryRun   = true;
            const bool built = build(clientsReply, layersReply);
            m_state.dryRun   = false;
            return built;
        }

        // The instance the tests run under, its compositor `m_compositor`.
        KorvaneIPC::SInstance        ownInstance() const { return instance(SIGNATURE, m_compositor.pid()); }
        static KorvaneIPC::SInstance instance(std::string_view signature, int64_t pid) {
            return {.signature = std::string(signature), .signatureNumber = 0, .pid = static_cast<uint64_t>(pid), .secondLine = {}};
        }

        // One refresh over this clients text, which the compositor then lists.
        bool refresh(const std::string& clientsReply) {
            m_listed = clientsReply;
            return m_state.applyClients(clientsReply);
        }

        // A child process of the compositor in the process-table snapshot, named `comm`.
        void child(pid_t pid, std::string comm) {
            m_table.add({.pid = pid, .stat = {.ppid = m_compositor.pid(), .comm = std::move(comm)}});
        }

        std::vector<eAppActivity> activities() const {
            std::vector<eAppActivity> out;
            for (const auto& app : m_state.apps)
                out.push_back(app->activity);
            return out;
        }
        std::vector<std::string> classes() const {
            std::vector<std::string> out;
            for (const auto& app : m_state.apps)
                out.push_back(app->appClass);
            return out;
        }
        // The app of that window; one of no window (and a failure) when none is listed, so that a test goes on.
        HApp appAt(std::string_view address) const {
            for (const auto& app : m_state.apps)
                if (app->address == address) return app;
            ADD_FAILURE() << "no app has the window " << address;
            return Zorbutils::Memory::makeShared<CApp>(KorvaneIPC::SClientRecord{});
        }
        std::vector<HApp> appsOfClass(std::string_view appClass) const {
            std::vector<HApp> out;
            for (const auto& app : m_state.apps)
                if (app->appClass == appClass) out.push_back(app);
            return out;
        }

        // The close requests sent so far, from the `from`th on, as the windows' addresses.
        std::vector<std::string> closed(size_t from = 0) const {
            constexpr std::string_view CLOSE = "/dispatch closewindow address:";
            std::vector<std::string>   out;
            size_t                     seen = 0;
            for (const auto& r : m_sent)
                if (r.starts_with(CLOSE) && seen++ >= from) out.push_back(r.substr(CLOSE.size()));
            return out;
        }
        size_t closeCount() const { return closed().size(); }
        size_t closesTo(std::string_view address) const { return std::ranges::count(closed(), address); }

        CIdleChild               m_compositor; // as its lock file names it
        CAppState                m_state;
        std::vector<std::string> m_sent;
        CCompositor::Reply       m_answer = "ok";
        ProcessTree::STree       m_table;
        std::string              m_listed; // the windows the compositor lists now, as its last clients text

    private:
        void driveState() {
            m_state.clock      = [] { return s_now; };
            m_state.compositor = CCompositor([this](const std::string& request) -> CCompositor::Reply {
                m_sent.push_back(request);
                return answer(request);
            });
        }

        // As the compositor answers: a close request for a window its last list did not name finds none.
        CCompositor::Reply answer(const std::string& request) const {
            const auto at = request.find("address:");
            if (at == std::string::npos) return m_answer;
            const auto address = std::string_view(request).substr(at + 8, request.find('\'', at) - at - 8);
            if (m_listed.find(fmt::format(R"("address": "{}")", address)) == std::string::npos) return "window not found";
            return m_answer;
        }
    };
} // namespace StateTest
