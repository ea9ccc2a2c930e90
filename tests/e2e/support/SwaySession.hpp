// SPDX-License-Identifier: MIT
#pragma once

#include "ChildProcess.hpp"
#include "Image.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace ZorbTest {
    struct SOutputInfo {
        std::string name;
        bool        active = false;
        int         x = 0, y = 0, width = 0, height = 0;
        double      scale = 1;
    };

    struct SSwayOptions {
        // Lines after "output " in the config; outputs created later may be configured here too.
        std::vector<std::string> outputConfig = {"HEADLESS-1 resolution 1280x720 position 0 0"};
        // Appended to our minimal config verbatim.
        std::string               extraConfig;
        std::chrono::milliseconds startTimeout = std::chrono::milliseconds(10000);
    };

    // A headless sway of our own: its own runtime directory and config, run as nobody when we are root,
    // its Wayland socket handed to clients as an absolute WAYLAND_DISPLAY. Everything it and its
    // clients started through it goes away with this object.
    class CSwaySession {
    public:
        // Fails (never skips) when sway is missing or does not come up.
        static std::expected<std::unique_ptr<CSwaySession>, std::string> start(const SSwayOptions& options = {});
        ~CSwaySession();
        CSwaySession(const CSwaySession&)            = delete;
        CSwaySession& operator=(const CSwaySession&) = delete;

        const std::string& directory() const { return m_dir; }
        const std::string& waylandDisplay() const { return m_waylandDisplay; }
        const std::string& swaySocket() const { return m_swaySocket; }
        // The environment a client of this session runs with: ours plus WAYLAND_DISPLAY, SWAYSOCK and a private
        // XDG_RUNTIME_DIR, then `extra` ("NAME=value") on top.
        std::vector<std::string> clientEnvironment(const std::vector<std::string>& extra = {}) const;

        std::expected<std::string, std::string>              swaymsg(const std::vector<std::string>& args) const;
        std::expected<std::vector<SOutputInfo>, std::string> outputs() const;
        // `swaymsg create_output`; returns the new output's name once sway lists it.
        std::expected<std::string, std::string> createOutput();
        // `grim -t ppm -o NAME -`, parsed.
        std::expected<SImage, std::string> screenshot(const std::string& output) const;

        // Starts a client with this session's environment; its output goes to a file in the session directory.
        std::expected<std::unique_ptr<CChildProcess>, std::string> spawnClient(const std::vector<std::string>& argv,
                                                                               const std::vector<std::string>& extraEnv = {});

        CChildProcess& process() { return *m_sway; }
        std::string    log() const { return m_sway ? m_sway->output() : std::string{}; }
        // Kills the compositor (SIGKILL, as a crash would).
        void kill();

    private:
        CSwaySession() = default;

        std::string                    m_dir;
        std::string                    m_waylandDisplay;
        std::string                    m_swaySocket;
        std::string                    m_clientRuntimeDir;
        std::unique_ptr<CChildProcess> m_sway;
        int                            m_clients = 0;
        bool                           m_ownsDir = false;
    };

    // A sway with the Wayland backend running as a client of an outer session: each of its outputs is a
    // window of the outer sway, and closing that window removes the output's wl_output global.
    class CNestedSway {
    public:
        static std::expected<std::unique_ptr<CNestedSway>, std::string> start(CSwaySession& outer, int outputCount);
        ~CNestedSway();
        CNestedSway(const CNestedSway&)            = delete;
        CNestedSway& operator=(const CNestedSway&) = delete;

        const std::string&                                   waylandDisplay() const { return m_waylandDisplay; }
        std::vector<std::string>                             clientEnvironment(const std::vector<std::string>& extra = {}) const;
        std::expected<std::vector<SOutputInfo>, std::string> outputs() const;
        // `grim -t ppm -o NAME -` against this nested session, parsed.
        std::expected<SImage, std::string> screenshot(const std::string& output) const;
        // Closes the outer window that carries `name` (e.g. "WL-2") and waits until the output is gone.
        std::expected<void, std::string>                           removeOutput(const std::string& name);
        std::expected<std::unique_ptr<CChildProcess>, std::string> spawnClient(const std::vector<std::string>& argv,
                                                                               const std::vector<std::string>& extraEnv = {});
        std::string                                                log() const { return m_sway ? m_sway->output() : std::string{}; }

    private:
        CNestedSway() = default;

        CSwaySession*                  m_outer = nullptr;
        std::string                    m_dir;
        std::string                    m_waylandDisplay;
        std::string                    m_swaySocket;
        std::unique_ptr<CChildProcess> m_sway;
        int                            m_clients = 0;
    };

    // Our virtual-pointer helper (zvpointer) driven over a pipe, one command at a time. The seat of a
    // session without input devices has a pointer only while one of these lives.
    class CVirtualPointer {
    public:
        static std::expected<std::unique_ptr<CVirtualPointer>, std::string> start(CSwaySession& session);
        ~CVirtualPointer();

        // Output-layout coordinates.
        bool moveTo(double x, double y);
        // Onto (x, y), then a click there. A motion that comes before the client has bound this pointer is
        // lost, so the pointer first lands beside the point and moves onto it once the client can see it.
        bool clickAt(int x, int y);
        bool click(uint32_t button = 0x110);
        bool press(uint32_t button = 0x110);
        bool release(uint32_t button = 0x110);
        // Positive scrolls down; in wl_pointer axis units (about 10 per wheel step).
        bool scroll(double dy);

    private:
        CVirtualPointer() = default;
        bool command(const std::string& line);

        CSwaySession*                  m_session = nullptr;
        std::unique_ptr<CChildProcess> m_process;
    };

    // Path of the zvpointer program built with the harness.
    std::string zvpointerPath();
}
