// SPDX-License-Identifier: MIT
#include "SwayMirror.hpp"

#include "Fd.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace FakeKorvane {
    namespace {
        // sway's IPC: "i3-ipc", then payload length and message type (native byte order), then the payload.
        constexpr char     MAGIC[]     = {'i', '3', '-', 'i', 'p', 'c'};
        // 6 bytes of magic plus two 4-byte integers: 14 bytes.
        constexpr size_t   HEADER      = sizeof(MAGIC) + 8;
        constexpr uint32_t RUN_COMMAND = 0;
        constexpr uint32_t GET_TREE    = 4;
        // 64 MiB, checked before the reply buffer is allocated, so a bogus length can't demand up
        // to 4 GiB.
        constexpr uint32_t MAX_PAYLOAD = 64u << 20;
        // Applies to each blocking socket call, not to the exchange as a whole.
        constexpr int      TIMEOUT_S   = 2;

        // A stream socket may deliver fewer bytes than asked for, so this loops until size is
        // reached. End of stream, an error or an expired receive timeout gives false; a size of 0
        // succeeds without reading.
        bool readAll(int fd, char* out, size_t size) {
            while (size > 0) {
                const ssize_t n = ::read(fd, out, size);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                out += n;
                size -= static_cast<size_t>(n);
            }
            return true;
        }

        // Sends one request over a fresh connection and returns the raw reply payload. Nothing is
        // shared between calls, so a failed exchange can't leave stale bytes for the next one.
        std::expected<std::string, std::string> exchange(const std::string& socketPath, uint32_t type, std::string_view payload) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // A path that exactly fills sun_path is refused too: the copy below leaves out the
            // terminator and relies on a zero byte remaining from the initialisation of addr.
            if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) return std::unexpected("bad sway socket path");
            std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
            CFd fd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
            // A sway that stops answering must not hang the stand-in's loop for long.
            const timeval limit{.tv_sec = TIMEOUT_S, .tv_usec = 0};
            if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
                setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0)
                return std::unexpected(fmt::format("socket: {}", strerror(errno)));
            int rc;
            while ((rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) != 0 && errno == EINTR) {
            }
            if (rc != 0) return std::unexpected(fmt::format("connect {}: {}", socketPath, strerror(errno)));

            std::string message(MAGIC, sizeof(MAGIC));
            // With the payload "[con_id=7] kill" the length is 15 and the whole message is 29
            // bytes. The length counts the payload only, not the header.
            const auto  length = static_cast<uint32_t>(payload.size());
            message.append(reinterpret_cast<const char*>(&length), 4);
            message.append(reinterpret_cast<const char*>(&type), 4);
            message.append(payload);
            if (!writeAll(fd.get(), message)) return std::unexpected(fmt::format("write: {}", strerror(errno)));

            char header[HEADER];
            if (!readAll(fd.get(), header, HEADER) || std::memcmp(header, MAGIC, sizeof(MAGIC)) != 0)
                return std::unexpected("no reply from sway");
            uint32_t size = 0;
            // Copied rather than cast, because the length sits at offset 6, where a 4-byte integer
            // may be misaligned.
            std::memcpy(&size, header + sizeof(MAGIC), 4);
            if (size > MAX_PAYLOAD) return std::unexpected("sway's reply is too large");
            std::string reply(size, '\0');
            if (!readAll(fd.get(), reply.data(), size)) return std::unexpected("sway's reply ended early");
            return reply;
        }

        // A missing key, a null or a value of another type gives an empty view. The view points
        // into the parser's storage, so callers must copy it if it is to outlive the parser.
        std::string_view stringOr(simdjson::dom::element node, const char* key) {
            std::string_view s;
            return node[key].get_string().get(s) == simdjson::SUCCESS ? s : std::string_view{};
        }

        // Walks the tree depth first and appends to out, a container before its children and tiled
        // children before floating ones. A node without a pid adds nothing itself but is still
        // descended into, since outputs and workspaces hold the windows.
        void collect(simdjson::dom::element node, std::vector<SMirroredWindow>& out) {
            int64_t pid = 0, id = 0;
            // Only containers that hold a view carry a pid.
            if (node["pid"].get_int64().get(pid) == simdjson::SUCCESS && node["id"].get_int64().get(id) == simdjson::SUCCESS) {
                SMirroredWindow w{
                    .conId = id, .pid = static_cast<pid_t>(pid), .title = std::string{stringOr(node, "name")}, .appClass = {}};
                w.appClass = stringOr(node, "app_id");
                // X11 windows have no app_id; their class is found in window_properties. If that
                // is missing as well, appClass stays empty and the window is still listed.
                if (w.appClass.empty()) {
                    simdjson::dom::element props;
                    if (node["window_properties"].get(props) == simdjson::SUCCESS) w.appClass = stringOr(props, "class");
                }
                out.push_back(std::move(w));
            }
            for (const char* children : {"nodes", "floating_nodes"}) {
                simdjson::dom::array arr;
                // A missing or mistyped child list counts as empty, so one odd node doesn't fail
                // the whole walk.
                if (node[children].get_array().get(arr) != simdjson::SUCCESS) continue;
                for (auto child : arr)
                    collect(child, out);
            }
        }
    }

    // An error means the tree couldn't be fetched or parsed; an empty vector means it was read and
    // held no windows.
    std::expected<std::vector<SMirroredWindow>, std::string> swayWindows(const std::string& socketPath) {
        auto reply = exchange(socketPath, GET_TREE, {});
        if (!reply) return std::unexpected(reply.error());
        // The parser owns the parsed document, so it must live until collect has copied the
        // strings into out.
        simdjson::dom::parser         parser;
        // simdjson may read past the end of its input, so the reply is copied into a buffer with
        // the required padding.
        const simdjson::padded_string text{*reply};
        simdjson::dom::element        root;
        if (parser.parse(text).get(root) != simdjson::SUCCESS) return std::unexpected("sway's tree is not JSON");
        std::vector<SMirroredWindow> out;
        collect(root, out);
        return out;
    }

    // conId is the id reported by swayWindows. Success means sway accepted the command; the window
    // may stay in the tree until its client closes it.
    std::expected<void, std::string> swayKill(const std::string& socketPath, int64_t conId) {
        auto reply = exchange(socketPath, RUN_COMMAND, fmt::format("[con_id={}] kill", conId));
        if (!reply) return std::unexpected(reply.error());
        // One result per command: [{"success": true}].
        if (reply->find("\"success\": true") == std::string::npos && reply->find("\"success\":true") == std::string::npos)
            return std::unexpected(fmt::format("sway refused: {}", *reply));
        return {};
    }
}
