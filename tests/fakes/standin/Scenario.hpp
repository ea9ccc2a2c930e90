// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

// What the stand-in compositor serves and how it misbehaves; read from the scenario file
// (format in tests/fakes/README.md).
namespace FakeKorvane {
    enum eOnClose : uint8_t {
        CLOSE_EXIT,      // window goes; the process exits once it has no window left
        CLOSE_KEEP,      // window goes; the process lives on
        CLOSE_IGNORE,    // request answered "ok", nothing happens
        CLOSE_ASK,       // a close request opens a dialog window of the same process, once, until it is answered
        CLOSE_ASK_STACK, // every close request opens one more dialog
    };

    struct SWindowSpec {
        std::string                label;
        std::optional<std::string> address;
        std::string                appClass;
        std::string                title; // raw bytes, may be invalid UTF-8
        eOnClose                   onClose      = CLOSE_EXIT;
        std::string                askTitle     = "Save changes?"; // the dialog's title for ask and ask-stack
        uint64_t                   closeDelayMs = 0;
        std::optional<uint64_t>    closeAfterMs;
        // The app replaces the window this often: the same window under a new address, as some apps do.
        std::optional<uint64_t>    replaceEveryMs;
        std::optional<std::string> pidJson; // served verbatim instead of the real pid
        bool                       noPid = false;
        std::optional<std::string> raw; // the whole record, verbatim
    };

    struct SLayerSpec {
        std::optional<std::string> address;
        std::string                nameSpace;
        std::string                output = "HEADLESS-1";
        int64_t                    level  = 2;
        std::optional<std::string> pidJson;
        bool                       noPid = false;
        std::optional<std::string> raw;
    };

    // One real process; its windows and layers vanish when it ends.
    struct SAppSpec {
        std::string label;
        std::string comm;    // short command name
        std::string exeName; // the file name the app runs under (a copy of fake-app); empty: fake-app
        bool        child         = true;
        bool        ignoreSigterm = false;
        bool        forkAndExit   = false;
        bool        zombie        = false; // its parent never reaps it once it ends
        uint64_t    exitDelayMs   = 0;     // it lives on this long after its last window closed
        uint64_t    busyMs        = 0;     // then works (a child of it spins) this long before it exits
        // A terminal: a shell on a pseudo-terminal of its own, typed this line at its prompt ("" for none).
        std::optional<std::string> terminal;
        // Idle processes below it, one per entry, each with that argument on its command line (a browser's
        // "--type=zygote"); they end with it.
        std::vector<std::string> helpers;
        std::vector<SWindowSpec> windows;
        std::vector<SLayerSpec>  layers;
    };

    struct SInstanceSpec {
        std::string name;
        std::string lock; // "{pid}" stands for the stand-in's pid
        bool        noLock = false;
    };

    enum eOccurrence : uint8_t {
        OCCUR_ALWAYS,
        OCCUR_NTH,
        OCCUR_FROM,
    };

    // What faults do to a reply. One request gets the merge of every fault that hits it.
    struct SFaultEffects {
        std::optional<uint64_t>    delayMs;
        bool                       silent          = false;
        bool                       closeBeforeRead = false;
        bool                       closeAfterRead  = false;
        std::optional<std::string> reply; // garbage text, "reply" and "replyHex" all land here
        std::optional<uint64_t>    randomBytes;
        bool                       exact8192 = false;
        std::optional<uint64_t>    truncate;
        uint64_t                   trickle           = 0;
        uint64_t                   tricklePauseMs    = 10;
        uint64_t                   padTo             = 0;
        bool                       padWithWindows    = false;
        bool                       invalidUtf8Titles = false;

        // Where both set the same thing, `other` wins.
        void merge(const SFaultEffects& other);
    };

    struct SFault : SFaultEffects {
        std::string match; // request prefix; empty matches every request
        eOccurrence when = OCCUR_ALWAYS;
        uint64_t    n    = 0;
        uint64_t    seen = 0; // matching requests so far

        // Counts one matching request; true when this occurrence is hit.
        bool hit();
    };

    struct SScenario {
        std::string                signature      = "fake_1_1";
        std::optional<std::string> configProvider = "\"zorblang\""; // JSON text; empty optional omits it
        std::optional<std::string> statusRaw;
        std::string                lock = "{pid}\nwayland-1\n";
        std::vector<SInstanceSpec> instances;
        std::vector<std::string>   outputs;
        std::vector<SAppSpec>      apps;
        std::vector<SFault>        faults;
        bool                       acceptClassic = true;
        bool                       acceptLua     = true;
        bool                       exitOnRequest = true;
        bool                       neverAccept   = false;
        std::optional<uint64_t>    vanishAfter;
        std::optional<uint64_t>    vanishAfterMs;
        std::optional<uint64_t>    dieAfterMs;
        bool                       dieRemovesSocket = false;
        uint64_t                   requestIdleMs    = 10;
        std::string                mirrorSway; // a sway IPC socket whose windows are listed too; empty: none
    };

    std::expected<SScenario, std::string> loadScenario(const std::string& path);
    std::expected<SFault, std::string>    parseFault(std::string_view json);
}
