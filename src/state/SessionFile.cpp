// SPDX-License-Identifier: MIT
#include "state/SessionFile.hpp"
#include "core/Log.hpp"
#include "ipc/KorvaneIPC.hpp"
#include "looks/LookupProcess.hpp"
#include "state/ProcessTable.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <zorbutils/ScopeGuard.hpp>
#include <zorbutils/Text.hpp>
#include <zorbutils/Utf8.hpp>

namespace SessionFile {
    namespace {
        // Bumped when a reader of older snapshots would misread a newer one.
        constexpr int FORMAT_VERSION = 1;

        // A JSON reader rejects a whole snapshot over one ill-formed title, so the text is repaired first.
        std::string quote(std::string_view text) {
            // Callers put the result into the JSON as it stands, with no quotation marks of their
            // own.
            return Zorbutils::Text::jsonQuote(Zorbutils::Text::sanitizeUtf8(text));
        }

        // Each argument stays a string of its own, so blanks inside one need no shell quoting: vim
        // with the file "a b" becomes ["vim", "a b"]. No arguments give [].
        std::string commandArray(const std::vector<std::string>& args) {
            std::string out = "[";
            for (size_t i = 0; i < args.size(); ++i)
                out += fmt::format("{}{}", i ? ", " : "", quote(args[i]));
            return out + "]";
        }

        // The members every entry shares: pid, and what the process table says about it.
        std::string processMembers(const CApp& app) {
            // The pid key is written in either case, null when there is none. The members come
            // without braces, for entry to place last in its object.
            if (!app.hasPid()) return "\"pid\": null";
            const int64_t pid = app.pid;
            std::string   out = fmt::format("\"pid\": {}", pid);
            // Asked of the process table while the snapshot is being made. An unreadable command
            // leaves the key out, while a process without arguments gets an empty array.
            if (const auto args = ProcessTable::commandLine(pid)) out += fmt::format(", \"command\": {}", commandArray(*args));
            if (const auto cwd = ProcessTable::workingDirectory(pid)) out += fmt::format(", \"cwd\": {}", quote(*cwd));
            return out;
        }

        std::string entry(const CApp& app, const Workspaces& workspaces, const Names& names) {
            // Layers and processes get this short form. Doubled braces are literal ones in a
            // format string, so an app without a pid gives {"name": "...", "pid": null}.
            if (app.kind != APP_WINDOW) return fmt::format("{{\"name\": {}, {}}}", quote(app.appClass), processMembers(app));
            // The name the rows show: the desktop entry's, else the class.
            const auto        named = names.find(app.appClass);
            // An empty name in the map counts as no name, so the class stands in for it.
            const std::string name  = named != names.end() && !named->second.empty() ? named->second : app.appClass;
            std::string       out =
                fmt::format("{{\"class\": {}, \"name\": {}, \"title\": {}", quote(app.appClass), quote(name), quote(app.title));
            // An app without an address gets no workspace key, and neither does one whose address
            // the map lacks.
            if (const auto it = workspaces.find(app.address); !app.address.empty() && it != workspaces.end())
                out += fmt::format(", \"workspace\": {}", quote(it->second));
            // A terminal held for its jobs: what ran in it, to be started again by hand.
            if (!app.jobs.empty()) {
                // Becomes an array of arrays, one per job, such as [["make", "-j4"], ["vim",
                // "notes"]].
                std::string jobs;
                for (const auto& job : app.jobs)
                    jobs += fmt::format("{}{}", jobs.empty() ? "" : ", ", commandArray(job.commandLine));
                out += fmt::format(", \"jobs\": [{}]", jobs);
            }
            // The last two braces of the format close the object opened with the class above.
            return out + fmt::format(", {}}}", processMembers(app));
        }

        std::string section(const std::vector<Zorbutils::Memory::CSharedPointer<CApp>>& apps, eAppKind kind, const Workspaces& workspaces,
                            const Names& names) {
            std::string out;
            // The comma goes before each entry but the first, which is known by out still being
            // empty, so none trails at the end. Apps keep the order of the list.
            for (const auto& app : apps)
                if (app->kind == kind) out += fmt::format("{}\n    {}", out.empty() ? "" : ",", entry(*app, workspaces, names));
            return out.empty() ? "[]" : fmt::format("[{}\n  ]", out);
        }

        // Takes errno as it is at the call, so call it straight after the failure, before anything
        // else can overwrite it.
        std::string errorText(std::string_view what) {
            return fmt::format("{}: {}", what, strerror(errno));
        }

        // Creates `dir` and the missing directories above it, private to the user as the file is.
        std::expected<void, std::string> makeParents(const std::string& dir) {
            // The search starts at 1 to step over a leading slash. "/a/b" makes "/a", then, with
            // no slash left, "/a/b" whole, and returns.
            for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
                const std::string part = dir.substr(0, end);
                // A directory that exists already, or that someone else makes meanwhile, is
                // accepted and keeps its mode.
                if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errorText(fmt::format("mkdir {}", part)));
                if (end == std::string::npos) return {};
            }
        }

        std::expected<void, std::string> writeAll(int fd, std::string_view content) {
            while (!content.empty()) {
                const ssize_t n = ::write(fd, content.data(), content.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::unexpected(errorText("write"));
                // write may take only part of the data: if 4 of 10 bytes went out, the next round
                // starts at the fifth.
                content.remove_prefix(static_cast<size_t>(n));
            }
            return {};
        }

        int fsyncRetrying(int fd) {
            int rc = 0;
            do
                rc = fsync(fd);
            while (rc != 0 && errno == EINTR);
            // On failure errno is still that of the last fsync, for the caller's errorText.
            return rc;
        }
    } // namespace

    // Goes over the apps three times, once per kind, and sorts them into three arrays. The time is
    // in seconds since the epoch.
    std::string snapshot(const std::vector<Zorbutils::Memory::CSharedPointer<CApp>>& apps, const Workspaces& workspaces,
                         const Names& names) {
        return fmt::format("{{\n  \"version\": {},\n  \"time\": {},\n  \"windows\": {},\n  \"layers\": {},\n  \"processes\": {}\n}}\n",
                           FORMAT_VERSION, static_cast<long long>(std::time(nullptr)), section(apps, APP_WINDOW, workspaces, names),
                           section(apps, APP_LAYER, workspaces, names), section(apps, APP_PROCESS, workspaces, names));
    }

    // Writes a temporary file beside the target, syncs it, then renames it over the target, so a
    // reader finds the old content or the whole new one. The sync must come before the rename, or
    // a crash could leave the path naming a file whose data never reached the disk.
    std::expected<void, std::string> writeAtomically(const std::string& path, std::string_view content) {
        const auto        slash = path.rfind('/');
        // "a.json" gives ".", "/a.json" gives "/" and "/x/y/a.json" gives "/x/y". The temporary
        // file shares this directory because rename cannot cross file systems.
        const std::string dir   = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (auto made = makeParents(dir); !made) return made;

        // mkostemp makes the file 0600 whatever the umask.
        std::string temp = path + ".XXXXXX";
        // Replaces the X's inside temp itself, so from here on temp holds the real name that
        // unlink and rename need.
        const int   fd   = mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) return std::unexpected(errorText(fmt::format("cannot create a file in {}", dir)));
        bool                          renamed = false;
        // Looks at renamed when the function returns, so each failure up to the rename removes the
        // temporary file. The error text is built before the guards run, so their calls cannot
        // change its errno.
        Zorbutils::Utils::CScopeGuard cleanup([&] {
            if (!renamed) unlink(temp.c_str());
        });
        {
            Zorbutils::Utils::CScopeGuard closeFd([fd] { close(fd); });
            if (auto written = writeAll(fd, content); !written) return written;
            if (fsyncRetrying(fd) != 0) return std::unexpected(errorText("fsync"));
        }
        if (rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(errorText("rename"));
        renamed = true;

        // The rename itself is only durable once the directory is.
        const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // From here on the new content is already in place under path; an error only says that the
        // rename may not outlast a crash.
        if (dirFd < 0) return std::unexpected(errorText(fmt::format("open {}", dir)));
        Zorbutils::Utils::CScopeGuard closeDir([dirFd] { close(dirFd); });
        if (fsyncRetrying(dirFd) != 0) return std::unexpected(errorText(fmt::format("fsync {}", dir)));
        return {};
    }

    Workspaces workspacesOf(std::string_view clientsReply) {
        Workspaces workspaces;
        // A reply that cannot be read gives an empty map, and the entries are then written without
        // a workspace.
        if (auto found = KorvaneIPC::readWorkspaces(clientsReply))
            for (auto& w : *found)
                workspaces.emplace(std::move(w.address), std::move(w.workspace));
        return workspaces;
    }

    void write(const std::string& path, const std::vector<Zorbutils::Memory::CSharedPointer<CApp>>& apps, const Workspaces& workspaces) {
        std::vector<std::string> classes;
        // Each window class is asked for once, however many windows share it; layers and processes
        // are written under their class and need no lookup.
        for (const auto& app : apps)
            if (app->kind == APP_WINDOW && std::ranges::find(classes, app->appClass) == classes.end()) classes.push_back(app->appClass);
        const Names names = lookUpNamesNow(classes, NAMES_WAIT);
        // A failure is logged and goes no further, so the caller does not learn of it.
        if (auto written = writeAtomically(path, snapshot(apps, workspaces, names)); !written) {
            Log::log(LOG_ERR, "SessionFile::write: cannot write {}: {}", path, written.error());
            return;
        }
        Log::log(LOG_DEBUG, "SessionFile::write: wrote {} apps to {}", apps.size(), path);
    }
} // namespace SessionFile
