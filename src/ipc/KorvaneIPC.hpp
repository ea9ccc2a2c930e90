// SPDX-License-Identifier: MIT
#pragma once

// The compositor's IPC: where its instances live, one request/reply exchange per connection,
// the catalogue of requests, and readers that turn replies into plain records.
// Nothing here logs; every failure is a return value and callers decide what to report.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KorvaneIPC {

    // ---- runtime directory and instance discovery ----

    // $XDG_RUNTIME_DIR/zorb (also when the variable is set but empty), else /run/user/<uid>/zorb.
    std::string getRuntimeDir();

    struct SInstance {
        std::string signature;
        uint64_t    signatureNumber = 0;
        uint64_t    pid             = 0;
        std::string secondLine; // empty when the file has no second line

        bool operator==(const SInstance&) const = default;
    };

    // Live instances found in the runtime directory, sorted by signatureNumber.
    std::vector<SInstance> getInstances();

    // False only when `signature` is no plain directory name or names nothing in the runtime directory (a
    // mistyped or stale signature); a directory that cannot be looked at is left for the socket to judge.
    bool instanceDirectoryExists(std::string_view signature);

    // Whole text of decimal digits (at least one) whose value fits 64 bits.
    std::optional<uint64_t> parseNumber(std::string_view text);

    // The compositor's pid from the text of its lock file: the first line, without the blanks and the
    // carriage return around it, read by parseNumber; the lines after it do not matter. The error says
    // what the file holds instead.
    std::expected<uint64_t, std::string> lockFilePid(std::string_view lockFileText);

    // Applies the signature and lock-file rules to one directory entry; does not test liveness.
    std::optional<SInstance> parseInstance(std::string_view dirName, std::string_view lockFileText);

    // The pid in the lock file of the instance `signature`, or why there is none (the file's path, and
    // the system's error or what its first line holds instead).
    std::expected<uint64_t, std::string> readLockFilePid(std::string_view signature);

    // ---- one program per instance ----

    // An exclusive flock(2) on the instance's directory itself and on zorbshutdown.lock in it, held
    // while this object lives. The kernel lets go of both when the process ends, however it ends, so
    // they are never stale. The directory's lock holds whatever sits at the file's path (a directory,
    // a link, a FIFO someone put there); the file's keeps out a program that locks only the file.
    class CInstanceLock {
    public:
        CInstanceLock(int directoryFd, int fileFd) : m_directoryFd(directoryFd), m_fileFd(fileFd) {}
        ~CInstanceLock();
        CInstanceLock(CInstanceLock&& other) noexcept : m_directoryFd(other.m_directoryFd), m_fileFd(other.m_fileFd) {
            other.m_directoryFd = -1;
            other.m_fileFd      = -1;
        }
        CInstanceLock(const CInstanceLock&)            = delete;
        CInstanceLock& operator=(const CInstanceLock&) = delete;
        CInstanceLock& operator=(CInstanceLock&&)      = delete;

        // The file's descriptor, -1 when something else sits at its path.
        int fileFd() const { return m_fileFd; }

    private:
        int m_directoryFd = -1;
        int m_fileFd      = -1;
    };

    struct SLockError {
        bool held  = false; // another program holds it
        int  error = 0;     // otherwise why the lock could not be taken (an errno)
    };

    // <runtime dir>/<signature>/zorbshutdown.lock
    std::string instanceLockPath(std::string_view signature);

    // Takes both locks without waiting; either one held elsewhere gives `held`. Only a regular file is
    // used as the file: a FIFO, a device, a directory or a symbolic link at the path is left alone
    // (never opened for writing, never waited on) and the directory's lock serves alone. An error
    // only when the instance directory cannot be opened.
    std::expected<CInstanceLock, SLockError> lockInstance(std::string_view signature);

    // ---- socket exchange ----

    // <runtime dir>/<signature>/.socket.sock
    std::string socketPath(std::string_view signature);

    // Bounds of one exchange. The program uses the defaults; tests shorten the waits.
    struct SExchangeLimits {
        // Each blocking step: the connect to a full backlog, the request's write, each read.
        std::chrono::milliseconds readTimeout{5000};
        // The whole exchange, however the compositor paces its reply.
        std::chrono::milliseconds deadline{10000};
        // A longer reply is refused ("reply too large") instead of held.
        size_t maxReply = size_t{64} << 20;
    };

    // A reply, and the process that serves the socket as the kernel names it (SO_PEERCRED): the
    // compositor itself, whatever its lock file says. -1 where the kernel does not say.
    struct SReply {
        std::string text;
        int64_t     server = -1;
    };

    // One exchange with the running instance ($KORVANE_INSTANCE_SIGNATURE, read once per process).
    std::expected<std::string, std::string> getFromSocket(const std::string& request);
    // The same, naming the process that answered.
    std::expected<SReply, std::string> getReplyFromSocket(const std::string& request);

    // The same exchange with the socket at an explicit path.
    std::expected<SReply, std::string>      exchangeReply(const std::string& path, const std::string& request,
                                                          const SExchangeLimits& limits = {});
    std::expected<std::string, std::string> exchange(const std::string& path, const std::string& request,
                                                     const SExchangeLimits& limits = {});

    // ---- requests ----

    // Strings, as the exchange takes them: built once, not once per tick.
    inline const std::string REQUEST_STATUS  = "j/status";
    inline const std::string REQUEST_CLIENTS = "j/clients";
    inline const std::string REQUEST_LAYERS  = "j/layers";

    std::string        closeWindowRequest(std::string_view address, bool lua);
    const std::string& exitRequest(bool lua);

    // A dispatch succeeded only when the reply is exactly "ok".
    bool isDispatchOk(std::string_view reply);

    // ---- reply readers ----

    enum eReplyError {
        NOT_JSON,    // the reply is not one valid JSON document (the empty text included)
        WRONG_SHAPE, // valid JSON, but not the structure the compositor sends
    };

    struct SClientRecord {
        std::string address, title, appClass;
        int64_t     pid        = -1;
        bool        signalOnly = false;

        bool operator==(const SClientRecord&) const = default;
    };

    // nullopt when the status object has no string member "configProvider".
    std::expected<std::optional<std::string>, eReplyError> readConfigProvider(std::string_view reply);

    // The "j/clients" array, one record per window, in document order.
    std::expected<std::vector<SClientRecord>, eReplyError> readClients(std::string_view reply);

    // Every layer record of the "j/layers" tree: outputs, then levels, then records, in document order.
    std::expected<std::vector<SClientRecord>, eReplyError> readLayers(std::string_view reply);

    // What the refresh matches on; elements of the clients array that are not objects are skipped.
    struct SWindowKey {
        std::string address;
        bool        hasAddress = false;
        int64_t     pid        = -1;
        bool        hasPid     = false;
        std::string title; // only for the windows `wantsTitle` picked
        bool        hasTitle = false;

        bool operator==(const SWindowKey&) const = default;
    };
    // `wantsTitle` sees each key with its address and pid read and says whether its title is wanted
    // too; without it every title is read. Titles are copied, so the refresh asks only for the few it uses.
    using FWantsTitle = std::function<bool(const SWindowKey&)>;
    std::expected<std::vector<SWindowKey>, eReplyError> readWindowKeys(std::string_view reply, const FWantsTitle& wantsTitle = {});

    // The workspace of each window of a "j/clients" reply that names one: its "name", else its "id".
    struct SWorkspaceOf {
        std::string address, workspace;
    };
    std::expected<std::vector<SWorkspaceOf>, eReplyError> readWorkspaces(std::string_view reply);

    // Replaces each "\\u" escape of a lone surrogate (valid JSON syntax, but no character) with "\\ufffd".
    std::string repairSurrogateEscapes(std::string_view json);
} // namespace KorvaneIPC
