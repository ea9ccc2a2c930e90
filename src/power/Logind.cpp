// SPDX-License-Identifier: MIT
#include "power/Logind.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fmt/format.h>
#include <systemd/sd-bus.h>

namespace Power {
    namespace {
        // sd-bus, with what libsystemd brings (libgcrypt, the compressors, libcap), costs most of a megabyte of
        // resident pages merely by being linked, and only a shutdown that ends in a power action talks to logind:
        // the library is loaded at the first connection instead.
        struct SSdBus {
            decltype(&::sd_bus_open_system)             open_system;
            decltype(&::sd_bus_set_method_call_timeout) set_method_call_timeout;
            decltype(&::sd_bus_flush_close_unref)       flush_close_unref;
            decltype(&::sd_bus_call_method)             call_method;
            decltype(&::sd_bus_call_method_async)       call_method_async;
            decltype(&::sd_bus_get_property_string)     get_property_string;
            decltype(&::sd_bus_get_fd)                  get_fd;
            decltype(&::sd_bus_process)                 process;
            decltype(&::sd_bus_is_open)                 is_open;
            decltype(&::sd_bus_slot_unref)              slot_unref;
            decltype(&::sd_bus_message_unref)           message_unref;
            decltype(&::sd_bus_message_read)            message_read;
            decltype(&::sd_bus_message_enter_container) message_enter_container;
            decltype(&::sd_bus_message_exit_container)  message_exit_container;
            decltype(&::sd_bus_message_get_error)       message_get_error;
            decltype(&::sd_bus_error_free)              error_free;
            decltype(&::sd_bus_error_is_set)            error_is_set;
        };

        // T is deduced from the field, whose type comes from the sd-bus header, so calls through
        // it are checked by the compiler. The name is not: it must match the field, since the cast
        // accepts whatever address dlsym finds.
        template <typename T> bool bind(void* lib, T& function, const char* name) {
            function = reinterpret_cast<T>(dlsym(lib, name));
            return function != nullptr;
        }

        std::expected<const SSdBus*, std::string> loadSdBus() {
            // The static initializer runs once, even with several threads, and its result is kept
            // either way: after a failed load, later calls return the same error without trying
            // again.
            static const std::expected<const SSdBus*, std::string> loaded = []() -> std::expected<const SSdBus*, std::string> {
                // Kept for the process's life: a connection may be used until the end.
                void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
                if (!lib) return std::unexpected(fmt::format("no D-Bus client library: {}", dlerror()));
                static SSdBus f{};
                // The chain stops at the first symbol that is not found. A partly filled table is
                // never handed out, because its address is returned only when every bind
                // succeeded.
                const bool    all = bind(lib, f.open_system, "sd_bus_open_system") &&
                                 bind(lib, f.set_method_call_timeout, "sd_bus_set_method_call_timeout") &&
                                 bind(lib, f.flush_close_unref, "sd_bus_flush_close_unref") &&
                                 bind(lib, f.call_method, "sd_bus_call_method") &&
                                 bind(lib, f.call_method_async, "sd_bus_call_method_async") &&
                                 bind(lib, f.get_property_string, "sd_bus_get_property_string") && bind(lib, f.get_fd, "sd_bus_get_fd") &&
                                 bind(lib, f.process, "sd_bus_process") && bind(lib, f.is_open, "sd_bus_is_open") &&
                                 bind(lib, f.slot_unref, "sd_bus_slot_unref") && bind(lib, f.message_unref, "sd_bus_message_unref") &&
                                 bind(lib, f.message_read, "sd_bus_message_read") &&
                                 bind(lib, f.message_enter_container, "sd_bus_message_enter_container") &&
                                 bind(lib, f.message_exit_container, "sd_bus_message_exit_container") &&
                                 bind(lib, f.message_get_error, "sd_bus_message_get_error") &&
                                 bind(lib, f.error_free, "sd_bus_error_free") && bind(lib, f.error_is_set, "sd_bus_error_is_set");
                if (!all) return std::unexpected(std::string("no D-Bus client library: libsystemd.so.0 lacks a function of sd-bus"));
                return &f;
            }();
            return loaded;
        }

        // Only called once a connection was made, so once the library is loaded.
        const SSdBus& sd() {
            // The first dereference takes the value out of the expected, the second follows the
            // table pointer. With a failed load the first would be undefined behaviour, which is
            // why connectSystem checks loadSdBus before anything else.
            return **loadSdBus();
        }

        constexpr const char* LOGIND    = "org.freedesktop.login1";
        constexpr const char* MANAGER   = "/org/freedesktop/login1";
        constexpr const char* IFACE     = "org.freedesktop.login1.Manager";
        constexpr const char* SESSION   = "org.freedesktop.login1.Session";
        // In microseconds: 5'000'000 is 5 s.
        constexpr uint64_t    CALL_USEC = 5'000'000;

        // Frees what sd-bus filled in, whichever way the scope is left.
        struct SError {
            // Must start out as the null error: the destructor frees it even when no call ever
            // filled it in.
            sd_bus_error error = SD_BUS_ERROR_NULL;
            ~SError() { sd().error_free(&error); }
        };

        struct SMessage {
            sd_bus_message* message = nullptr;
            // The pointer is still null when the call failed before a reply came; sd-bus accepts
            // null here.
            ~SMessage() { sd().message_unref(message); }
        };

        // A D-Bus error when the peer sent one; otherwise what went wrong here.
        SBusError failure(const sd_bus_error& error, int r) {
            // The message may be null in a D-Bus error, and a std::string must not be built from
            // null.
            if (sd().error_is_set(&error)) return {error.name, error.message ? error.message : ""};
            // sd-bus returns errors as negative errno values, so -r is the errno that strerror
            // expects.
            return {"", strerror(-r)};
        }

        std::unexpected<SBusError> unreadable(int r) {
            return std::unexpected(SBusError{"", fmt::format("unexpected answer: {}", strerror(-r))});
        }

        // Expects the message at its start, with the array not yet entered. One bad entry discards
        // the whole list rather than returning part of it.
        std::expected<std::vector<SInhibitor>, SBusError> readInhibitors(sd_bus_message* m) {
            std::vector<SInhibitor> out;
            int                     r = sd().message_enter_container(m, SD_BUS_TYPE_ARRAY, "(ssssuu)");
            if (r < 0) return unreadable(r);
            for (;;) {
                const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
                uint32_t    uid = 0, pid = 0;
                // Returns a positive value for an entry read, 0 at the end of the array and a
                // negative errno on a mismatch, hence the three-way handling of r.
                r = sd().message_read(m, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
                if (r < 0) return unreadable(r);
                if (r == 0) break;
                // The pointers lead into the message's own memory; the strings of SInhibitor copy
                // the text, so the result outlives the message.
                out.push_back({what, who, why, mode, uid, pid});
            }
            r = sd().message_exit_container(m);
            if (r < 0) return unreadable(r);
            return out;
        }
    } // namespace

    struct SReplies {
        // Runs inside process(), with the `this` that askInhibitors passed as self. That pointer
        // stays good because a CLogind cannot be copied and its destructor drops the slot.
        static int inhibitors(sd_bus_message* reply, void* self, sd_bus_error*) {
            auto* logind = static_cast<CLogind*>(self);
            // The slot is spent once its answer is in; the callback may ask again.
            logind->m_pending              = sd().slot_unref(logind->m_pending);
            // Moved to a local before it is called: if the callback asks again, askInhibitors
            // assigns m_done, which would otherwise replace the function while it runs.
            auto                      done = std::move(logind->m_done);
            CLogind::InhibitorsAnswer answer;
            // sd-bus also reports a call that timed out as an error reply, so a silent logind ends
            // up here too and the callback still runs.
            if (const sd_bus_error* error = sd().message_get_error(reply))
                answer = std::unexpected(SBusError{error->name ? error->name : "", error->message ? error->message : ""});
            else
                answer = readInhibitors(reply);
            if (done) done(std::move(answer));
            return 0;
        }
    };

    std::string SBusError::text() const {
        // With name "A" and message "b" this gives "A: b"; a local failure has no name and gives
        // "b" alone.
        return name.empty() ? message : fmt::format("{}: {}", name, message);
    }

    std::string CLogind::systemBusAddress() {
        const char* given = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        // A variable that is set but empty counts as unset.
        return given && *given ? given : "unix:path=/run/dbus/system_bus_socket";
    }

    std::expected<std::unique_ptr<CLogind>, SBusError> CLogind::connectSystem() {
        // Has to come first, since every sd() call below relies on the loaded table.
        if (const auto loaded = loadSdBus(); !loaded) return std::unexpected(SBusError{"", loaded.error()});
        sd_bus* bus = nullptr;
        if (const int r = sd().open_system(&bus); r < 0) return std::unexpected(SBusError{"", strerror(-r)});
        // The object owns the bus from here on, so a failure to set the timeout closes the
        // connection through the destructor. The constructor is private, which rules out
        // std::make_unique.
        std::unique_ptr<CLogind> logind(new CLogind(bus));
        if (const int r = sd().set_method_call_timeout(bus, CALL_USEC); r < 0) return std::unexpected(SBusError{"", strerror(-r)});
        return logind;
    }

    CLogind::~CLogind() {
        // Dropping the slot cancels an unanswered request, so its callback is destroyed without
        // being called and cannot reach this object later. The bus is then flushed, so queued
        // messages still go out, and closed.
        sd().slot_unref(m_pending);
        sd().flush_close_unref(m_bus);
    }

    std::expected<std::string, SBusError> CLogind::can(eAction action) {
        SError     error;
        SMessage   reply;
        // canMethod returns a string_view, while sd-bus needs a terminated C string that lives
        // through the call.
        const auto method = std::string(canMethod(action));
        if (const int r = sd().call_method(m_bus, LOGIND, MANAGER, IFACE, method.c_str(), &error.error, &reply.message, ""); r < 0)
            return std::unexpected(failure(error.error, r));
        const char* answer = nullptr;
        if (const int r = sd().message_read(reply.message, "s", &answer); r < 0) return unreadable(r);
        // Copied before reply is destroyed, since answer points into it.
        return std::string(answer);
    }

    // Works in two passes: it reads the whole list first, then asks each session object for its
    // TTY. Each of those is a further blocking call, so the time taken grows with the number of
    // sessions.
    std::expected<std::vector<SSession>, SBusError> CLogind::sessions() {
        SError   error;
        SMessage reply;
        if (const int r = sd().call_method(m_bus, LOGIND, MANAGER, IFACE, "ListSessions", &error.error, &reply.message, ""); r < 0)
            return std::unexpected(failure(error.error, r));
        std::vector<SSession>    out;
        std::vector<std::string> paths;
        int                      r = sd().message_enter_container(reply.message, SD_BUS_TYPE_ARRAY, "(susso)");
        if (r < 0) return unreadable(r);
        for (;;) {
            const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
            uint32_t    uid = 0;
            r               = sd().message_read(reply.message, "(susso)", &id, &uid, &user, &seat, &path);
            if (r < 0) return unreadable(r);
            if (r == 0) break;
            out.push_back({id, uid, user, seat, ""});
            // Kept in step with out: paths[i] is the object of out[i], which the second pass
            // relies on.
            paths.emplace_back(path);
        }
        // The TTY only makes the message clearer: a session that cannot say is named without it.
        for (size_t i = 0; i < out.size(); ++i) {
            // A fresh error for each session, so one failed read neither leaks nor carries over
            // into the next.
            SError tty;
            char*  value = nullptr;
            if (sd().get_property_string(m_bus, LOGIND, paths[i].c_str(), SESSION, "TTY", &tty.error, &value) >= 0 && value)
                out[i].tty = value;
            // sd-bus allocates the string for the caller to free; after a failed call it is null,
            // which free accepts.
            std::free(value);
        }
        return out;
    }

    std::expected<std::vector<SInhibitor>, SBusError> CLogind::inhibitors() {
        SError   error;
        SMessage reply;
        if (const int r = sd().call_method(m_bus, LOGIND, MANAGER, IFACE, "ListInhibitors", &error.error, &reply.message, ""); r < 0)
            return std::unexpected(failure(error.error, r));
        return readInhibitors(reply.message);
    }

    std::expected<void, SBusError> CLogind::act(eAction action) {
        SError     error;
        const auto method = std::string(actMethod(action));
        // The "b" argument is logind's interactive flag, 0 for false. No reply is collected, as
        // success alone matters.
        if (const int r = sd().call_method(m_bus, LOGIND, MANAGER, IFACE, method.c_str(), &error.error, nullptr, "b", 0); r < 0)
            return std::unexpected(failure(error.error, r));
        return {};
    }

    bool CLogind::askInhibitors(std::function<void(InhibitorsAnswer)> done) {
        // There is one slot and one callback, so a second request is turned down, not queued, and
        // its `done` is never called.
        if (m_pending) return false;
        if (sd().call_method_async(m_bus, &m_pending, LOGIND, MANAGER, IFACE, "ListInhibitors", &SReplies::inhibitors, this, "") < 0)
            return false;
        // Stored only after the call was queued: a failed send leaves no stale callback behind,
        // and the answer cannot come earlier because it is handled in process().
        m_done = std::move(done);
        return true;
    }

    int CLogind::fd() const {
        return sd().get_fd(m_bus);
    }

    bool CLogind::process() {
        // Each pass handles at most one step, and sd-bus may already have read further messages
        // into its own buffer. Stopping before 0 could leave them there with the descriptor no
        // longer readable. A callback must not destroy this object, as the loop goes on using
        // m_bus.
        for (;;) {
            const int r = sd().process(m_bus, nullptr);
            if (r < 0) return false;
            if (r == 0) return sd().is_open(m_bus) > 0;
        }
    }
}
