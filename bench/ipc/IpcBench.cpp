// SPDX-License-Identifier: MIT
// Cost of one compositor exchange against a local Unix-socket server, and of reading the
// "j/clients" reply it fetches. Reading a 400-window reply should cost less than fetching it.

#include "ipc/KorvaneIPC.hpp"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {
    // A window record as the compositor sends it, with the members we do not read as well.
    std::string clientsReply(int windows) {
        // Windows are numbered from 0 and each value derives from that number, so the same count
        // gives the same text on every call. Zero windows give "[]", still a valid list.
        std::string reply = "[";
        for (int i = 0; i < windows; ++i) {
            // Doubled braces come out as single ones. Window 17, for example, gets address
            // 0x55d0c0ff0011, position [170,340], workspace 8, floating false, class
            // org.example.App0 and pid 1017. Only i = 0 goes without the leading comma.
            reply += fmt::format(R"({}{{"address":"0x55d0c0ff{:04x}","mapped":true,"visible":true,"at":[{},{}],"size":[1280,720],)"
                                 R"("workspace":{{"id":{},"name":"{}"}},"floating":{},"monitor":{},"urgent":false,)"
                                 R"("class":"org.example.App{}","title":"Document {} - Editor","appId":"org.example.App{}",)"
                                 R"("role":"toplevel","pid":{},"opacity":1.0,"fullscreen":0,"maximized":false,)"
                                 R"("tags":[],"parent":"0x0","stackIndex":{}}})",
                                 i ? "," : "", i, 10 * i, 20 * i, i % 10 + 1, i % 10 + 1, i % 3 == 0 ? "true" : "false", i % 2, i % 17, i,
                                 i % 17, 1000 + i, i);
        }
        return reply + "]";
    }

    // Answers "j/clients" with the window list and anything else with "ok", one connection at a time.
    // With `formatEach` it builds the list afresh for every request, as a compositor does.
    class CServer {
    public:
        explicit CServer(int windows, bool formatEach = false)
            : m_windows(windows), m_formatEach(formatEach), m_clients(clientsReply(windows)) {
            // mkdtemp overwrites the X's in place, so this must be a writable array. A new
            // directory for each server keeps bind from meeting a socket file left by another run.
            char dir[] = "/tmp/zorbipc-bench-XXXXXX";
            if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
            m_dir  = dir;
            m_path = m_dir + "/.socket.sock";
            m_fd   = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // copy adds no terminator; the zeroed sun_path supplies it. The path is 38 characters
            // long, well within that field.
            m_path.copy(address.sun_path, m_path.size());
            // Once listen succeeds the kernel queues connections, so a client may connect as soon
            // as the constructor returns, even before the thread first polls.
            if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 || listen(m_fd, 64) < 0)
                throw std::runtime_error("listen");
            m_stop   = eventfd(0, EFD_CLOEXEC);
            // Started last because serve() uses the listening socket, the stop descriptor and the
            // prepared reply. From here on the thread alone touches m_clients, which therefore
            // needs no lock.
            m_thread = std::thread([this] { serve(); });
        }
        ~CServer() {
            const uint64_t one = 1;
            (void)!write(m_stop, &one, sizeof(one));
            // Must come before the closes: the thread polls both descriptors until it returns.
            m_thread.join();
            close(m_fd);
            close(m_stop);
            // The socket file has to go first, since rmdir removes only an empty directory.
            unlink(m_path.c_str());
            rmdir(m_dir.c_str());
        }
        const std::string& path() const { return m_path; }

    private:
        void serve() {
            char request[256];
            while (true) {
                pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
                // Tested before accepting, so a stop wins over clients still waiting in the queue.
                if (fds[1].revents) return;
                const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                // One read is taken as the whole request. A failed or empty read leaves `asked`
                // empty, which is answered with "ok".
                const ssize_t          got = read(client, request, sizeof(request));
                const std::string_view asked{request, got > 0 ? static_cast<size_t>(got) : 0};
                if (m_formatEach) m_clients = clientsReply(m_windows);
                if (m_formatEach) m_clients = clientsReply(m_windows);
                // The view points into m_clients without copying it, so the list must not be
                // rebuilt until the sending loop is done.
                std::string_view reply = asked == "j/clients" ? std::string_view{m_clients} : std::string_view{"ok"};
                while (!reply.empty()) {
                    // A stream socket may take only part of a long reply, hence the loop.
                    // MSG_NOSIGNAL turns a client that hung up into an error return; SIGPIPE would
                    // otherwise end the whole benchmark.
                    const ssize_t sent = send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                    if (sent <= 0) break;
                    reply.remove_prefix(static_cast<size_t>(sent));
                }
                // No length is sent with a reply, so closing the connection is what marks its end.
                close(client);
            }
        }

        int         m_windows;
        bool        m_formatEach;
        std::string m_clients, m_dir, m_path;
        int         m_fd = -1, m_stop = -1;
        std::thread m_thread;
    };

    void BM_ExchangeSmallReply(benchmark::State& state) {
        CServer           server(1);
        const std::string request = KorvaneIPC::closeWindowRequest("0x55d0c0ffee00", false);
        for (auto _ : state) {
            auto result = KorvaneIPC::exchange(server.path(), request);
            // Marks the run as failed and stops further iterations, but the rest of this one still
            // runs.
            if (!result) state.SkipWithError(result.error().c_str());
            benchmark::DoNotOptimize(result);
        }
    }
    BENCHMARK(BM_ExchangeSmallReply)->Unit(benchmark::kMicrosecond);

    void exchangeClients(benchmark::State& state, bool formatEach) {
        const int         windows = static_cast<int>(state.range(0));
        CServer           server(windows, formatEach);
        const std::string request{KorvaneIPC::REQUEST_CLIENTS};
        for (auto _ : state) {
            auto result = KorvaneIPC::exchange(server.path(), request);
            if (!result) state.SkipWithError(result.error().c_str());
            benchmark::DoNotOptimize(result);
        }
        // The list is rebuilt here, after the timed loop, just for its length, which equals that
        // of the reply the server sent.
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * clientsReply(windows).size()));
    }

    // The server sends a reply it prepared once: the transport alone.
    void BM_ExchangeClients(benchmark::State& state) {
        exchangeClients(state, false);
    }
    BENCHMARK(BM_ExchangeClients)->Arg(40)->Arg(400)->Unit(benchmark::kMicrosecond);

    // The server formats the list for each request: closer to what fetching it costs in a session.
    void BM_ExchangeClientsFormatted(benchmark::State& state) {
        // The formatting happens on the server's thread while the client waits, so it shows in the
        // wall time, not in the calling thread's CPU time.
        exchangeClients(state, true);
    }
    BENCHMARK(BM_ExchangeClientsFormatted)->Arg(400)->Unit(benchmark::kMicrosecond);

    void BM_ReadClients(benchmark::State& state) {
        const std::string reply = clientsReply(static_cast<int>(state.range(0)));
        for (auto _ : state) {
            auto records = KorvaneIPC::readClients(reply);
            // Keeps a reader that fails or drops windows from passing as a fast one. The count is
            // read only after the result is known to hold a value.
            if (!records || records->size() != static_cast<size_t>(state.range(0))) state.SkipWithError("reply not read");
            benchmark::DoNotOptimize(records);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
    }
    BENCHMARK(BM_ReadClients)->Arg(40)->Arg(400)->Unit(benchmark::kMicrosecond);

    // Uses the same text as BM_ReadClients at 400 windows, so the two times compare directly.
    void BM_ReadWindowKeys(benchmark::State& state) {
        const std::string reply = clientsReply(static_cast<int>(state.range(0)));
        for (auto _ : state) {
            auto keys = KorvaneIPC::readWindowKeys(reply);
            benchmark::DoNotOptimize(keys);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
    }
    BENCHMARK(BM_ReadWindowKeys)->Arg(400)->Unit(benchmark::kMicrosecond);

    // As the refresh reads a changed reply: the titles only of windows it does not track, here none.
    void BM_ReadWindowKeysNoTitles(benchmark::State& state) {
        const std::string             reply   = clientsReply(static_cast<int>(state.range(0)));
        // Made once outside the loop, so that building the callback is not timed.
        const KorvaneIPC::FWantsTitle noTitle = [](const KorvaneIPC::SWindowKey&) { return false; };
        for (auto _ : state) {
            auto keys = KorvaneIPC::readWindowKeys(reply, noTitle);
            benchmark::DoNotOptimize(keys);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
    }
    BENCHMARK(BM_ReadWindowKeysNoTitles)->Arg(400)->Unit(benchmark::kMicrosecond);

    // A title with one broken byte sends the whole reply through the UTF-8 repair first.
    void BM_ReadClientsWithBadUtf8(benchmark::State& state) {
        std::string reply                = clientsReply(static_cast<int>(state.range(0)));
        // Overwrites the D of the first window's title; 0xFF never occurs in valid UTF-8. The
        // length stays the same, so the byte rate compares with BM_ReadClients. At least one
        // window is needed, or find matches nothing and at() throws.
        reply.at(reply.find("Document")) = '\xFF';
        for (auto _ : state) {
            auto records = KorvaneIPC::readClients(reply);
            benchmark::DoNotOptimize(records);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
    }
    BENCHMARK(BM_ReadClientsWithBadUtf8)->Arg(400)->Unit(benchmark::kMicrosecond);
} // namespace

// The BENCHMARK lines register themselves during static initialisation, so this main needs no list
// of them.
BENCHMARK_MAIN();
