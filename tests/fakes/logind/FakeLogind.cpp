// SPDX-License-Identifier: MIT
#include "FakeLogind.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef FAKE_LOGIND_SCRIPT
#error "FAKE_LOGIND_SCRIPT must name fake-logind.py"
#endif

namespace ZorbTest {
    // Gives a test a private logind by running a Python script as a child process and talking to
    // it over pipes. start() makes a temporary directory, spawns the script and waits for its
    // ready line, which carries the bus address. Commands go through ask(), one line out and one
    // line back, so a reply belongs to a request only by its order. The calls logind received are
    // read from calls.log in that directory instead, which the destructor removes.
    std::expected<std::unique_ptr<CFakeLogind>, std::string> CFakeLogind::start(const SFakeLogindOptions& options) {
        char pattern[] = "/tmp/zorblogind.XXXXXX";
        if (!mkdtemp(pattern)) return std::unexpected("mkdtemp failed");
        std::unique_ptr<CFakeLogind> fake(new CFakeLogind());
        fake->m_dir = pattern;

        SSpawnOptions spawn;
        spawn.argv = {"/usr/bin/python3", FAKE_LOGIND_SCRIPT, "--dir", fake->m_dir, "--can", options.can};
        if (!options.logind) spawn.argv.push_back("--no-logind");
        if (!options.refuse.empty()) spawn.argv.insert(spawn.argv.end(), {"--refuse", options.refuse});
        for (const auto& s : options.sessions)
            spawn.argv.insert(spawn.argv.end(), {"--session", s});
        spawn.environment = environmentWith({});
        spawn.outputFile  = fake->m_dir + "/stderr.log";
        spawn.pipes       = true;
        auto process      = CChildProcess::spawn(spawn);
        // Returning early destroys fake, whose destructor removes the directory made above.
        if (!process) return std::unexpected(process.error());
        fake->m_process = std::move(*process);

        // A bus daemon and a Python service on a loaded machine.
        const auto ready = fake->m_process->readLine(scaled(std::chrono::milliseconds(30000)));
        if (!ready || !ready->starts_with("ready ")) return std::unexpected("fake logind did not start: " + fake->m_process->output());
        fake->m_address = ready->substr(6);
        return fake;
    }

    CFakeLogind::~CFakeLogind() {
        // The process handle goes first, because the child keeps its logs in the directory removed
        // next.
        m_process.reset();
        std::error_code ec;
        // The error_code overload reports failure through ec instead of throwing from a
        // destructor.
        std::filesystem::remove_all(m_dir, ec);
    }

    std::optional<std::string> CFakeLogind::ask(const std::string& line) {
        if (!m_process->writeLine(line)) return std::nullopt;
        return m_process->readLine(scaled(std::chrono::milliseconds(10000)));
    }

    std::optional<int> CFakeLogind::inhibit(const std::string& what, const std::string& who, const std::string& why,
                                            const std::string& mode) {
        // Tabs separate the fields, so spaces inside who or why survive.
        const auto answer = ask("inhibit " + what + "\t" + who + "\t" + why + "\t" + mode);
        if (!answer || !answer->starts_with("inhibitor ")) return std::nullopt;
        // Skips the 10 characters of the prefix: "inhibitor 7" gives 7.
        return std::atoi(answer->c_str() + 10);
    }

    bool CFakeLogind::release(int id) {
        const auto answer = ask("release " + std::to_string(id));
        return answer && *answer == "released " + std::to_string(id);
    }

    bool CFakeLogind::restartBus() {
        const auto answer = ask("restart-bus");
        return answer && *answer == "restarted";
    }

    std::vector<SLogindCall> CFakeLogind::calls() const {
        std::vector<SLogindCall> out;
        std::ifstream            in(m_dir + "/calls.log");
        std::string              line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            SLogindCall        call;
            words >> call.time >> call.method;
            // Takes the rest of the line, inner spaces included; a call without arguments leaves
            // args empty.
            std::getline(words >> std::ws, call.args);
            if (!call.method.empty()) out.push_back(std::move(call));
        }
        return out;
    }

    std::vector<SLogindCall> CFakeLogind::callsOf(const std::string& method) const {
        std::vector<SLogindCall> out;
        for (auto& c : calls())
            if (c.method == method) out.push_back(std::move(c));
        return out;
    }

    bool CFakeLogind::waitForCall(const std::string& method, std::chrono::milliseconds timeout, size_t count) const {
        // Each check reads the log again from its start, so calls made before this wait count too.
        return waitUntil([&] { return callsOf(method).size() >= count; }, timeout);
    }
}
