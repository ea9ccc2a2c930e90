// SPDX-License-Identifier: MIT
#include "SwaySession.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifndef ZORB_ZVPOINTER_PATH
#error "ZORB_ZVPOINTER_PATH must name the zvpointer binary"
#endif

namespace ZorbTest {
    namespace fs = std::filesystem;
    using Clock  = std::chrono::steady_clock;

    // The path is fixed when the harness is compiled; the check at the top stops a build that does
    // not define it.
    std::string zvpointerPath() {
        return ZORB_ZVPOINTER_PATH;
    }

    namespace {
        // Pause between two looks at sway in the waiting loops below.
        constexpr auto POLL_STEP = std::chrono::milliseconds(25);

        // `makeRuntimeDir` and `startSway` both decide by this, and they must agree: the directory
        // is handed to nobody exactly when the compositor runs as nobody.
        bool runningAsRoot() {
            return geteuid() == 0;
        }

        // A directory the compositor (nobody, when we are root) owns alone, as XDG_RUNTIME_DIR must be.
        std::expected<void, std::string> makeRuntimeDir(const std::string& path) {
            // mkdir fails when the path already exists, so a directory with stale sockets in it is
            // not taken over.
            if (mkdir(path.c_str(), 0700) < 0) return std::unexpected(fmt::format("mkdir {}: {}", path, strerror(errno)));
            if (runningAsRoot()) {
                const passwd* pw = getpwnam("nobody");
                const group*  gr = getgrnam("nogroup");
                if (!pw || !gr) return std::unexpected("no nobody/nogroup account");
                // With mode 0700 only the owner gets in, so a directory left to root would keep
                // sway, running as nobody, from creating its sockets there.
                if (chown(path.c_str(), pw->pw_uid, gr->gr_gid) < 0)
                    return std::unexpected(fmt::format("chown {}: {}", path, strerror(errno)));
            }
            return {};
        }

        // The stream is closed before it is tested because buffered text may reach the disk only
        // then, and a full disk would show up no earlier.
        std::expected<void, std::string> writeFile(const std::string& path, const std::string& text) {
            std::ofstream out(path);
            out << text;
            out.close();
            if (!out) return std::unexpected(fmt::format("cannot write {}", path));
            // The mode is set explicitly because a strict umask could have left the file
            // unreadable for nobody, under whom sway may run.
            chmod(path.c_str(), 0644);
            return {};
        }

        // The sockets sway made in its runtime directory: (wayland socket, IPC socket).
        std::pair<std::string, std::string> findSockets(const std::string& runDir) {
            // Called repeatedly while sway starts, so a socket that is not there yet is no error:
            // its string stays empty. The returned paths start with `runDir`, so they are absolute
            // when it is.
            std::string     wayland, ipc;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(runDir, ec)) {
                const std::string name = entry.path().filename();
                // The name alone is not enough: a Wayland server also keeps a lock file such as
                // "wayland-1.lock" beside its socket, and that one must not be taken for the
                // display.
                if (!entry.is_socket(ec)) continue;
                if (name.starts_with("wayland-"))
                    wayland = entry.path();
                else if (name.starts_with("sway-ipc.") && name.ends_with(".sock"))
                    ipc = entry.path();
            }
            return {wayland, ipc};
        }

        // Only unreadable JSON or a reply that is not an array fails as a whole. An entry without
        // a name is skipped, and other fields that are absent or of the wrong type keep the
        // defaults of `SOutputInfo`.
        std::expected<std::vector<SOutputInfo>, std::string> parseOutputs(const std::string& json) {
            simdjson::dom::parser  parser;
            simdjson::dom::element doc;
            if (auto err = parser.parse(json).get(doc); err)
                return std::unexpected(fmt::format("get_outputs reply: {}", simdjson::error_message(err)));
            simdjson::dom::array list;
            if (doc.get_array().get(list)) return std::unexpected("get_outputs reply is not an array");
            std::vector<SOutputInfo> result;
            for (auto o : list) {
                SOutputInfo      info;
                std::string_view name;
                if (o["name"].get_string().get(name)) continue;
                // The view points into memory of the parser, which ends with this function, so the
                // name has to be copied.
                info.name   = std::string(name);
                bool active = false;
                // `get` returns an error code that is true on failure, hence the negation: the
                // field is set only if the value was read.
                if (!o["active"].get_bool().get(active)) info.active = active;
                double scale = 1;
                if (!o["scale"].get_double().get(scale)) info.scale = scale;
                auto    rect = o["rect"];
                int64_t v    = 0;
                if (!rect["x"].get_int64().get(v)) info.x = static_cast<int>(v);
                if (!rect["y"].get_int64().get(v)) info.y = static_cast<int>(v);
                if (!rect["width"].get_int64().get(v)) info.width = static_cast<int>(v);
                if (!rect["height"].get_int64().get(v)) info.height = static_cast<int>(v);
                result.push_back(std::move(info));
            }
            return result;
        }

        // The list is built from scratch, not from our own environment, so a DISPLAY or
        // WAYLAND_DISPLAY of the desktop the tests run on does not get into it. Pixman renders in
        // software, so no GPU is needed, and WLR_LIBINPUT_NO_DEVICES lets wlroots start without
        // input devices. `extra` picks the backend.
        std::vector<std::string> compositorEnvironment(const std::string& runDir, const std::vector<std::string>& extra) {
            std::vector<std::string> env = {
                "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                "HOME=" + runDir,
                "XDG_RUNTIME_DIR=" + runDir,
                "WLR_RENDERER=pixman",
                "WLR_LIBINPUT_NO_DEVICES=1",
            };
            env.insert(env.end(), extra.begin(), extra.end());
            return env;
        }

        // Used for the headless and the nested compositor alike; they differ only in `env` and the
        // config.
        std::expected<std::unique_ptr<CChildProcess>, std::string> startSway(const std::string& config, const std::string& logFile,
                                                                             std::vector<std::string> env) {
            SSpawnOptions spawn;
            spawn.argv        = {"sway", "--config", config};
            spawn.environment = std::move(env);
            spawn.outputFile  = logFile;
            // sway refuses to run as root.
            spawn.dropToNobody = runningAsRoot();
            return CChildProcess::spawn(spawn);
        }

        // Waits for both sockets and for sway to answer over IPC with `wantOutputs` outputs (or more).
        std::expected<std::pair<std::string, std::string>, std::string> waitReady(CChildProcess& sway, const std::string& runDir,
                                                                                  size_t wantOutputs, std::chrono::milliseconds timeout) {
            // Sockets alone do not prove that sway is ready, so an IPC request must succeed as
            // well. `lastError` remembers how far the last round got and goes into the timeout
            // message.
            const auto  deadline  = Clock::now() + timeout;
            std::string lastError = "no sockets yet";
            while (Clock::now() < deadline) {
                // A sway that died, say over a bad config, is reported at once with its log
                // instead of after the full timeout.
                if (!sway.running()) return std::unexpected(fmt::format("sway exited early; its log:\n{}", sway.output()));
                auto [wayland, ipc] = findSockets(runDir);
                if (!wayland.empty() && !ipc.empty()) {
                    // The request has its own limit of 3 seconds. The deadline is tested only at
                    // the top of the loop, so a request begun just before it can make the whole
                    // wait that much longer.
                    auto reply = runCapture({"swaymsg", "-t", "get_outputs", "-r"}, environmentWith({"SWAYSOCK=" + ipc}),
                                            std::chrono::milliseconds(3000));
                    if (reply) {
                        auto outputs = parseOutputs(*reply);
                        // When two outputs are wanted and one is listed, this round only notes
                        // "too few outputs yet" and the loop asks again.
                        if (outputs && outputs->size() >= wantOutputs) return std::pair{wayland, ipc};
                        lastError = outputs ? "too few outputs yet" : outputs.error();
                    } else
                        lastError = reply.error();
                }
                std::this_thread::sleep_for(POLL_STEP);
            }
            return std::unexpected(fmt::format("sway did not come up: {}; its log:\n{}", lastError, sway.output()));
        }
    }

    // ---- CSwaySession ----

    std::expected<std::unique_ptr<CSwaySession>, std::string> CSwaySession::start(const SSwayOptions& options) {
        // The object exists before anything else is set up, so on each early return its destructor
        // stops what was started and removes the directory. The constructor is private, which
        // rules out `make_unique`.
        auto session = std::unique_ptr<CSwaySession>(new CSwaySession());

        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/zorb-sway-XXXXXX";
        if (!mkdtemp(tmpl)) return std::unexpected(fmt::format("mkdtemp: {}", strerror(errno)));
        session->m_dir     = tmpl;
        // Set only once the directory is really ours; until then the destructor must not delete
        // anything.
        session->m_ownsDir = true;
        // nobody must reach its runtime directory and read the config below this one.
        chmod(tmpl, 0755);

        const std::string runDir = session->m_dir + "/run";
        if (auto ok = makeRuntimeDir(runDir); !ok) return std::unexpected(ok.error());
        // Clients get a runtime directory apart from the compositor's, which belongs to nobody
        // when we are root. They still find sway because its sockets are passed to them as full
        // paths.
        session->m_clientRuntimeDir = session->m_dir + "/client";
        if (mkdir(session->m_clientRuntimeDir.c_str(), 0700) < 0)
            return std::unexpected(fmt::format("mkdir {}: {}", session->m_clientRuntimeDir, strerror(errno)));

        // Each entry becomes one line, such as "output HEADLESS-1 resolution 1280x720 position 0
        // 0". `extraConfig` comes last, so its settings can override the ones before it.
        std::string config = "xwayland disable\ndefault_border none\nfocus_follows_mouse no\n";
        for (const auto& o : options.outputConfig)
            config += "output " + o + "\n";
        config += options.extraConfig + "\n";
        const std::string configPath = session->m_dir + "/sway.conf";
        if (auto ok = writeFile(configPath, config); !ok) return std::unexpected(ok.error());

        auto sway = startSway(configPath, session->m_dir + "/sway.log", compositorEnvironment(runDir, {"WLR_BACKENDS=headless"}));
        if (!sway) return std::unexpected("cannot start sway: " + sway.error());
        session->m_sway = std::move(*sway);

        // The socket paths are stored only after this succeeds, so a session handed to a caller
        // has both of them.
        auto sockets = waitReady(*session->m_sway, runDir, 1, options.startTimeout);
        if (!sockets) return std::unexpected(sockets.error());
        session->m_waylandDisplay = sockets->first;
        session->m_swaySocket     = sockets->second;
        return session;
    }

    // The compositor is stopped before its directory is removed, as it keeps its sockets and log
    // there. Setting ZORB_KEEP_SWAY_DIR to any value, even an empty one, keeps the directory for a
    // look at the logs. Removal errors go into `ec` and are ignored, since a destructor should not
    // throw.
    CSwaySession::~CSwaySession() {
        if (m_sway) m_sway->stop();
        m_sway.reset();
        if (m_ownsDir && !getenv("ZORB_KEEP_SWAY_DIR")) {
            std::error_code ec;
            fs::remove_all(m_dir, ec);
        }
    }

    std::vector<std::string> CSwaySession::clientEnvironment(const std::vector<std::string>& extra) const {
        std::vector<std::string> env = {"WAYLAND_DISPLAY=" + m_waylandDisplay, "SWAYSOCK=" + m_swaySocket,
                                        "XDG_RUNTIME_DIR=" + m_clientRuntimeDir};
        // `extra` has to follow the session's own values: `CNestedSway` passes its sockets this
        // way to replace the ones set above.
        env.insert(env.end(), extra.begin(), extra.end());
        return environmentWith(env);
    }

    // swaymsg finds this compositor through the SWAYSOCK in the client environment, so no socket
    // argument is needed.
    std::expected<std::string, std::string> CSwaySession::swaymsg(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"swaymsg"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runCapture(argv, clientEnvironment());
    }

    std::expected<std::vector<SOutputInfo>, std::string> CSwaySession::outputs() const {
        auto reply = swaymsg({"-t", "get_outputs", "-r"});
        if (!reply) return std::unexpected(reply.error());
        return parseOutputs(*reply);
    }

    // The new output's name is found by comparison: with HEADLESS-1 listed before and HEADLESS-1
    // and HEADLESS-2 after, HEADLESS-2 is returned. The first list must therefore be taken before
    // the command is sent.
    std::expected<std::string, std::string> CSwaySession::createOutput() {
        auto before = outputs();
        if (!before) return std::unexpected(before.error());
        if (auto r = swaymsg({"create_output"}); !r) return std::unexpected(r.error());
        const auto deadline = Clock::now() + std::chrono::milliseconds(5000);
        while (Clock::now() < deadline) {
            auto now = outputs();
            if (!now) return std::unexpected(now.error());
            for (const auto& o : *now)
                if (std::ranges::none_of(*before, [&](const auto& b) { return b.name == o.name; })) return o.name;
            std::this_thread::sleep_for(POLL_STEP);
        }
        return std::unexpected("create_output: no new output appeared");
    }

    // The final "-" makes grim write the image to its standard output, which `runCapture` returns,
    // so no temporary file is involved.
    std::expected<SImage, std::string> CSwaySession::screenshot(const std::string& output) const {
        auto data = runCapture({"grim", "-t", "ppm", "-o", output, "-"}, clientEnvironment());
        if (!data) return std::unexpected(data.error());
        return parsePpm(*data);
    }

    // `output` is a name inside the nested sway, such as "WL-1", not one of the outer session's
    // outputs.
    std::expected<SImage, std::string> CNestedSway::screenshot(const std::string& output) const {
        auto data = runCapture({"grim", "-t", "ppm", "-o", output, "-"}, clientEnvironment());
        if (!data) return std::unexpected(data.error());
        return parsePpm(*data);
    }

    // The caller owns the returned process. The counter is raised before use, so the logs are
    // client-1.log, client-2.log and so on, and clients do not overwrite each other's.
    std::expected<std::unique_ptr<CChildProcess>, std::string> CSwaySession::spawnClient(const std::vector<std::string>& argv,
                                                                                         const std::vector<std::string>& extraEnv) {
        SSpawnOptions spawn;
        spawn.argv        = argv;
        spawn.environment = clientEnvironment(extraEnv);
        spawn.outputFile  = fmt::format("{}/client-{}.log", m_dir, ++m_clients);
        return CChildProcess::spawn(spawn);
    }

    // `m_sway` stays set, so `log()` and `process()` can still be used after the kill. The wait
    // gives the process up to 5 seconds to be gone before the caller goes on.
    void CSwaySession::kill() {
        if (!m_sway) return;
        m_sway->signal(SIGKILL);
        m_sway->wait(std::chrono::milliseconds(5000));
    }

    // ---- CNestedSway ----

    std::expected<std::unique_ptr<CNestedSway>, std::string> CNestedSway::start(CSwaySession& outer, int outputCount) {
        auto nested     = std::unique_ptr<CNestedSway>(new CNestedSway());
        // Only a plain pointer is kept, and client environments and `removeOutput` go through it,
        // so the outer session must outlive this object.
        nested->m_outer = &outer;
        // Takes the first free number. The destructor leaves the directory in place, so a second
        // nested sway gets nested-2 even if the first has ended.
        for (int i = 1;; ++i) {
            nested->m_dir = fmt::format("{}/nested-{}", outer.directory(), i);
            if (!fs::exists(nested->m_dir)) break;
        }
        // Others may enter this directory because sway, possibly running as nobody, reads its
        // config here; only "run" below it is private.
        if (mkdir(nested->m_dir.c_str(), 0755) < 0) return std::unexpected(fmt::format("mkdir {}: {}", nested->m_dir, strerror(errno)));
        const std::string runDir = nested->m_dir + "/run";
        if (auto ok = makeRuntimeDir(runDir); !ok) return std::unexpected(ok.error());
        const std::string configPath = nested->m_dir + "/sway.conf";
        if (auto ok = writeFile(configPath, "xwayland disable\ndefault_border none\n"); !ok) return std::unexpected(ok.error());

        // The outer display is given as a full socket path, so it is found even though
        // XDG_RUNTIME_DIR names the nested sway's own directory. WLR_WL_OUTPUTS=2, for example,
        // asks for two windows and so two outputs.
        auto env = compositorEnvironment(
            runDir, {"WLR_BACKENDS=wayland", fmt::format("WLR_WL_OUTPUTS={}", outputCount), "WAYLAND_DISPLAY=" + outer.waylandDisplay()});
        auto sway = startSway(configPath, nested->m_dir + "/sway.log", std::move(env));
        if (!sway) return std::unexpected("cannot start nested sway: " + sway.error());
        nested->m_sway = std::move(*sway);

        // Waits for the full number of outputs, so callers can address each of them right away.
        auto sockets = waitReady(*nested->m_sway, runDir, static_cast<size_t>(outputCount), std::chrono::milliseconds(10000));
        if (!sockets) return std::unexpected(sockets.error());
        nested->m_waylandDisplay = sockets->first;
        nested->m_swaySocket     = sockets->second;
        return nested;
    }

    // Only the process is ended here. The directory lies inside the outer session's and is removed
    // along with it.
    CNestedSway::~CNestedSway() {
        if (m_sway) m_sway->stop();
    }

    // The nested sockets are handed to the outer session as its `extra`, so they win over the
    // outer ones, and the caller's entries win over both. XDG_RUNTIME_DIR remains the outer
    // session's client directory.
    std::vector<std::string> CNestedSway::clientEnvironment(const std::vector<std::string>& extra) const {
        std::vector<std::string> env = {"WAYLAND_DISPLAY=" + m_waylandDisplay, "SWAYSOCK=" + m_swaySocket};
        env.insert(env.end(), extra.begin(), extra.end());
        return m_outer->clientEnvironment(env);
    }

    std::expected<std::vector<SOutputInfo>, std::string> CNestedSway::outputs() const {
        auto reply = runCapture({"swaymsg", "-t", "get_outputs", "-r"}, clientEnvironment());
        if (!reply) return std::unexpected(reply.error());
        return parseOutputs(*reply);
    }

    // The command goes to the outer sway, but success is judged by the nested one's list, because
    // a window closes some time after the request. The "$" ties the name to the end of the title,
    // so WL-1 does not also match WL-10.
    std::expected<void, std::string> CNestedSway::removeOutput(const std::string& name) {
        // The outer sway's windows of a nested wlroots are titled "<something> - <output name>".
        if (auto r = m_outer->swaymsg({fmt::format("[app_id=\"wlroots\" title=\" - {}$\"] kill", name)}); !r)
            return std::unexpected(r.error());
        const auto deadline = Clock::now() + std::chrono::milliseconds(5000);
        while (Clock::now() < deadline) {
            auto now = outputs();
            // A nested sway that no longer answers is an error, not proof that the output is gone.
            if (!now) return std::unexpected(now.error());
            if (std::ranges::none_of(*now, [&](const auto& o) { return o.name == name; })) return {};
            std::this_thread::sleep_for(POLL_STEP);
        }
        return std::unexpected(fmt::format("output {} is still there", name));
    }

    std::expected<std::unique_ptr<CChildProcess>, std::string> CNestedSway::spawnClient(const std::vector<std::string>& argv,
                                                                                        const std::vector<std::string>& extraEnv) {
        SSpawnOptions spawn;
        spawn.argv        = argv;
        spawn.environment = clientEnvironment(extraEnv);
        // Numbered separately from the outer session's clients; the names do not clash because the
        // logs go into the nested directory.
        spawn.outputFile  = fmt::format("{}/client-{}.log", m_dir, ++m_clients);
        return CChildProcess::spawn(spawn);
    }

    // ---- CVirtualPointer ----

    std::expected<std::unique_ptr<CVirtualPointer>, std::string> CVirtualPointer::start(CSwaySession& session) {
        auto pointer       = std::unique_ptr<CVirtualPointer>(new CVirtualPointer());
        // `moveTo` asks the session for its outputs each time, so the session must outlive the
        // pointer.
        pointer->m_session = &session;
        SSpawnOptions spawn;
        spawn.argv        = {zvpointerPath()};
        spawn.environment = session.clientEnvironment();
        spawn.outputFile  = session.directory() + "/zvpointer.log";
        // Commands and replies travel over these pipes.
        spawn.pipes       = true;
        auto process      = CChildProcess::spawn(spawn);
        if (!process) return std::unexpected("cannot start zvpointer: " + process.error());
        pointer->m_process = std::move(*process);
        // The greeting has to be read before the first command, or `command` would take "ready"
        // for its reply and fail.
        auto line          = pointer->m_process->readLine(std::chrono::milliseconds(5000));
        if (!line || *line != "ready") return std::unexpected(fmt::format("zvpointer did not get ready: {}", pointer->m_process->output()));
        return pointer;
    }

    // Asks the helper to quit and gives it a second before stopping it by force. The process is
    // null when it could not be started.
    CVirtualPointer::~CVirtualPointer() {
        if (m_process) {
            m_process->writeLine("quit");
            if (!m_process->wait(std::chrono::milliseconds(1000))) m_process->stop();
        }
    }

    // Each command is followed by reading its one reply, which keeps the two in step. False means
    // that the write failed, that no reply came within 5 seconds or that the reply was not "ok".
    bool CVirtualPointer::command(const std::string& line) {
        if (!m_process->writeLine(line)) return false;
        auto reply = m_process->readLine(std::chrono::milliseconds(5000));
        return reply && *reply == "ok";
    }

    bool CVirtualPointer::moveTo(double x, double y) {
        // Absolute motion is relative to the bounding box of the whole output layout.
        auto outputs = m_session->outputs();
        if (!outputs) return false;
        // Start values beyond any real coordinate, so the first active output sets all four
        // bounds.
        int minX = INT32_MAX, minY = INT32_MAX, maxX = INT32_MIN, maxY = INT32_MIN;
        for (const auto& o : *outputs) {
            if (!o.active) continue;
            minX = std::min(minX, o.x);
            minY = std::min(minY, o.y);
            maxX = std::max(maxX, o.x + o.width);
            maxY = std::max(maxY, o.y + o.height);
        }
        // Without an active output the start values remain, and subtracting them below would
        // overflow; this returns first.
        if (minX >= maxX || minY >= maxY) return false;
        // Positions are sent relative to the box's corner, together with its size. With one output
        // at x -1920, 1920x1080, and one at x 0, 1280x720, both at y 0, the point (100, 50) is
        // sent as "move 2020 50 3200 1080". Fractions are cut off.
        return command(fmt::format("move {} {} {} {}", static_cast<long>(x) - minX, static_cast<long>(y) - minY, maxX - minX, maxY - minY));
    }

    // The first stop is two pixels to the left, so the second move is a real change of position.
    // Both pauses go through `scaled`, and a failed move ends the attempt without a click.
    bool CVirtualPointer::clickAt(int x, int y) {
        if (!moveTo(x - 2, y)) return false;
        std::this_thread::sleep_for(scaled(std::chrono::milliseconds(200)));
        if (!moveTo(x, y)) return false;
        std::this_thread::sleep_for(scaled(std::chrono::milliseconds(100)));
        return click();
    }

    bool CVirtualPointer::click(uint32_t button) {
        return command(fmt::format("click {}", button));
    }

    // The button stays down until `release` is called with the same code, so that moves in between
    // make a drag.
    bool CVirtualPointer::press(uint32_t button) {
        return command(fmt::format("button {} 1", button));
    }

    bool CVirtualPointer::release(uint32_t button) {
        return command(fmt::format("button {} 0", button));
    }

    // Like the other actions, this returns once the helper has confirmed the command, which does
    // not mean that the client has handled the event.
    bool CVirtualPointer::scroll(double dy) {
        return command(fmt::format("scroll {}", dy));
    }
}
