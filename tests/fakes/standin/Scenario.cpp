// SPDX-License-Identifier: MIT
#include "Scenario.hpp"

#include "LineEscape.hpp"

#include <fmt/format.h>
#include <functional>
#include <initializer_list>
#include <simdjson.h>

namespace FakeKorvane {
    using simdjson::dom::element;
    using simdjson::dom::element_type;
    using simdjson::dom::object;
    using Result = std::expected<void, std::string>;

    // Turns hand-written JSON into scenario and fault structs, and decides when a fault hits and
    // how the effects of several combine. loadScenario and parseFault build a simdjson tree and
    // pass its root to parseRoot or parseFaultObject, which check the keys first and then read the
    // members through small typed getters. A missing member leaves its target as it was, so
    // defaults come from the structs or are set just before the read. A wrong member ends the
    // parse with a text that names its place, such as scenario.apps[0].windows[1].
    void SFaultEffects::merge(const SFaultEffects& other) {
        // What counts is whether other holds a value, not whether that value is zero: a delayMs of
        // 0 in other replaces an earlier 500.
        delayMs         = other.delayMs ? other.delayMs : delayMs;
        // Flags only accumulate: once either side has set one, a merge cannot clear it.
        silent          = silent || other.silent;
        closeBeforeRead = closeBeforeRead || other.closeBeforeRead;
        closeAfterRead  = closeAfterRead || other.closeAfterRead;
        reply           = other.reply ? other.reply : reply;
        randomBytes     = other.randomBytes ? other.randomBytes : randomBytes;
        exact8192       = exact8192 || other.exact8192;
        truncate        = other.truncate ? other.truncate : truncate;
        // Chunk size and pause travel as a pair, and a chunk size of 0 means no trickle. A fault
        // that gives only tricklePauseMs therefore changes nothing here.
        if (other.trickle) {
            trickle        = other.trickle;
            tricklePauseMs = other.tricklePauseMs;
        }
        // Padding is a pair as well: the kind of filler is taken over only along with a size other
        // than 0.
        if (other.padTo) {
            padTo          = other.padTo;
            padWithWindows = other.padWithWindows;
        }
        invalidUtf8Titles = invalidUtf8Titles || other.invalidUtf8Titles;
    }

    // Counts one occurrence and tells whether the fault applies to it. Call it once per request
    // that should count, since an extra call shifts every later occurrence. The match text plays
    // no part here.
    bool SFault::hit() {
        ++seen;
        switch (when) {
        // The counter has already moved, so the first call sees 1. With n = 3, OCCUR_NTH is true
        // for the third call alone, while OCCUR_FROM is true for the third and those after it.
        case OCCUR_NTH:
            return seen == n;
        case OCCUR_FROM:
            return seen >= n;
        default:
            return true;
        }
    }

    namespace {
        // Scenario files are written by hand: an unknown key is far more often a typo than intent.
        Result checkKeys(object obj, std::string_view what, std::initializer_list<std::string_view> allowed) {
            for (auto [key, value] : obj) {
                bool known = false;
                for (auto a : allowed)
                    known = known || a == key;
                if (!known) return std::unexpected(fmt::format("{}: unknown key \"{}\"", what, key));
            }
            return {};
        }

        // Calls f with the member if there is one and otherwise succeeds without calling it, which
        // is what makes members optional in the getters below. A caller that requires a member has
        // to test the result itself, as parseApp does with the label. A JSON null counts as
        // present, so the typed getters report it as a wrong type.
        template <typename F> Result withMember(object obj, std::string_view key, F&& f) {
            element value;
            if (obj[key].get(value) != simdjson::SUCCESS) return {};
            return f(value);
        }

        Result getString(object obj, std::string_view what, std::string_view key, std::string& out) {
            return withMember(obj, key, [&](element v) -> Result {
                std::string_view s;
                if (v.get_string().get(s) != simdjson::SUCCESS)
                    return std::unexpected(fmt::format("{}: \"{}\" must be a string", what, key));
                // The view points into the parser's memory, so the text is copied here to outlive
                // it.
                out = s;
                return {};
            });
        }

        // Unlike getString, this lets the caller tell a member that was left out from one that was
        // given as an empty text.
        Result getOptString(object obj, std::string_view what, std::string_view key, std::optional<std::string>& out) {
            return withMember(obj, key, [&](element v) -> Result {
                std::string_view s;
                if (v.get_string().get(s) != simdjson::SUCCESS)
                    return std::unexpected(fmt::format("{}: \"{}\" must be a string", what, key));
                out = std::string{s};
                return {};
            });
        }

        // Accepts just the JSON literals: 1 or a quoted "true" is an error and is not converted.
        Result getBool(object obj, std::string_view what, std::string_view key, bool& out) {
            return withMember(obj, key, [&](element v) -> Result {
                if (v.get_bool().get(out) != simdjson::SUCCESS)
                    return std::unexpected(fmt::format("{}: \"{}\" must be true or false", what, key));
                return {};
            });
        }

        // Both -1 and 1.5 fail in get_uint64, so they are reported rather than wrapped or rounded.
        Result getUint(object obj, std::string_view what, std::string_view key, uint64_t& out) {
            return withMember(obj, key, [&](element v) -> Result {
                if (v.get_uint64().get(out) != simdjson::SUCCESS)
                    return std::unexpected(fmt::format("{}: \"{}\" must be a non-negative integer", what, key));
                return {};
            });
        }

        Result getOptUint(object obj, std::string_view what, std::string_view key, std::optional<uint64_t>& out) {
            return withMember(obj, key, [&](element v) -> Result {
                // Read into a local first, so out gets a value only after the type proved right. A
                // given 0 stays distinct from no value at all.
                uint64_t n = 0;
                if (v.get_uint64().get(n) != simdjson::SUCCESS)
                    return std::unexpected(fmt::format("{}: \"{}\" must be a non-negative integer", what, key));
                out = n;
                return {};
            });
        }

        // Decodes pairs of hex digits into raw bytes: "41ff" becomes the two bytes 0x41 and 0xff.
        // This lets a scenario carry bytes that are not valid UTF-8, which simdjson refuses in the
        // file itself. Without the key, out is left alone, so a value read into it earlier stays.
        Result getHex(object obj, std::string_view what, std::string_view key, std::optional<std::string>& out) {
            std::optional<std::string> text;
            if (auto r = getOptString(obj, what, key, text); !r) return r;
            if (!text) return {};
            // The loop takes two digits a step. With an odd count its last step would read the
            // string's terminator as a digit and blame the wrong cause.
            if (text->size() % 2 != 0) return std::unexpected(fmt::format("{}: \"{}\" needs an even number of hex digits", what, key));
            std::string bytes;
            for (size_t i = 0; i < text->size(); i += 2) {
                const int hi = hexDigit((*text)[i]), lo = hexDigit((*text)[i + 1]);
                if (hi < 0 || lo < 0) return std::unexpected(fmt::format("{}: \"{}\" is not hex", what, key));
                bytes += static_cast<char>(hi * 16 + lo);
            }
            // The bytes are collected aside, so out changes only once every pair has decoded.
            out = std::move(bytes);
            return {};
        }

        // "pid": any JSON value is served verbatim; "noPid": true leaves the member out.
        Result getPidOverride(object obj, std::string_view what, std::optional<std::string>& pidJson, bool& noPid) {
            if (auto r = withMember(obj, "pid",
                                    [&](element v) -> Result {
                                        // minify yields JSON text, not a plain value: the string
                                        // "12" keeps its quotes and the number 12 has none. That
                                        // way a pid of the wrong type can be written down on
                                        // purpose.
                                        pidJson = simdjson::minify(v);
                                        return {};
                                    });
                !r)
                return r;
            return getBool(obj, what, "noPid", noPid);
        }

        Result getObject(element v, std::string_view what, object& out) {
            if (v.get_object().get(out) != simdjson::SUCCESS) return std::unexpected(fmt::format("{} must be an object", what));
            return {};
        }

        // Calls f for each object of an optional array, in file order, with the item's place as
        // its second argument. That place is a view of a local string, so f may use it during the
        // call but must copy it to keep it.
        template <typename F> Result forEachObject(object obj, std::string_view key, std::string_view what, F&& f) {
            return withMember(obj, key, [&](element v) -> Result {
                simdjson::dom::array arr;
                if (v.get_array().get(arr) != simdjson::SUCCESS)
                    return std::unexpected(fmt::format("{}: \"{}\" must be an array", what, key));
                size_t i = 0;
                for (element item : arr) {
                    // Places nest: with what "scenario.apps[2]" and key "windows", the first item
                    // is "scenario.apps[2].windows[0]".
                    const std::string itemWhat = fmt::format("{}.{}[{}]", what, key, i++);
                    object            o;
                    if (auto r = getObject(item, itemWhat, o); !r) return r;
                    // The first bad item ends the loop. Items before it are already in the
                    // caller's list, but the error travels up and the whole result is dropped.
                    if (auto r = f(o, itemWhat); !r) return r;
                }
                return {};
            });
        }

        // Maps the text to the enum. A new choice needs a branch here and a mention in the message
        // at the end.
        Result parseOnClose(object obj, std::string_view what, eOnClose& out) {
            std::string text;
            if (auto r = getString(obj, what, "onClose", text); !r) return r;
            // Without onClose the text is still empty, and out keeps the default it came with.
            if (text.empty()) return {};
            if (text == "exit")
                out = CLOSE_EXIT;
            else if (text == "keep")
                out = CLOSE_KEEP;
            else if (text == "ignore")
                out = CLOSE_IGNORE;
            else if (text == "ask")
                out = CLOSE_ASK;
            else if (text == "ask-stack")
                out = CLOSE_ASK_STACK;
            else
                return std::unexpected(fmt::format("{}: onClose must be exit, keep, ignore, ask or ask-stack", what));
            return {};
        }

        // Fills one window of an app. appLabel must be final by now, because it stands in for both
        // a missing label and a missing class.
        Result parseWindow(object o, std::string_view what, const std::string& appLabel, SWindowSpec& w) {
            if (auto r = checkKeys(o, what,
                                   {"label", "address", "class", "title", "titleHex", "onClose", "askTitle", "closeDelayMs", "closeAfterMs",
                                    "replaceEveryMs", "pid", "noPid", "raw"});
                !r)
                return r;
            // Set before the read below, which replaces it only if the window has a label of its
            // own.
            w.label = appLabel;
            std::optional<std::string> titleHex;
            Result                     r;
            // Each step assigns r and the chain stops at the first failure, so r holds that error
            // and later members are not read.
            if (!(r = getString(o, what, "label", w.label)) || !(r = getOptString(o, what, "address", w.address)) ||
                !(r = getString(o, what, "class", w.appClass)) || !(r = getString(o, what, "title", w.title)) ||
                !(r = getHex(o, what, "titleHex", titleHex)) || !(r = parseOnClose(o, what, w.onClose)) ||
                !(r = getString(o, what, "askTitle", w.askTitle)) || !(r = getUint(o, what, "closeDelayMs", w.closeDelayMs)) ||
                !(r = getOptUint(o, what, "closeAfterMs", w.closeAfterMs)) ||
                !(r = getOptUint(o, what, "replaceEveryMs", w.replaceEveryMs)) || !(r = getPidOverride(o, what, w.pidJson, w.noPid)) ||
                !(r = getOptString(o, what, "raw", w.raw)))
                return r;
            // Applied after the chain, so titleHex wins over title when a window gives both.
            if (titleHex) w.title = *titleHex;
            // The fallback is the app's label, even for a window that has its own label.
            if (w.appClass.empty()) w.appClass = appLabel;
            return {};
        }

        // Same pattern as parseWindow, but nothing is inherited from the app: a member left out
        // keeps the struct's default.
        Result parseLayer(object o, std::string_view what, SLayerSpec& l) {
            if (auto r = checkKeys(o, what, {"address", "namespace", "output", "level", "pid", "noPid", "raw"}); !r) return r;
            Result r;
            if (!(r = getOptString(o, what, "address", l.address)) || !(r = getString(o, what, "namespace", l.nameSpace)) ||
                !(r = getString(o, what, "output", l.output)) || !(r = getPidOverride(o, what, l.pidJson, l.noPid)) ||
                !(r = getOptString(o, what, "raw", l.raw)))
                return r;
            // Read as a signed number, unlike the sizes and times elsewhere, so a negative level
            // is accepted.
            return withMember(o, "level", [&](element v) -> Result {
                if (v.get_int64().get(l.level) != simdjson::SUCCESS)
                    return std::unexpected(fmt::format("{}: level must be an integer", what));
                return {};
            });
        }

        // Fills one app together with its helpers, windows and layers. The order matters: the
        // label has to be read and checked before the comm default and the windows are derived
        // from it.
        Result parseApp(object o, std::string_view what, SAppSpec& a) {
            if (auto r = checkKeys(o, what,
                                   {"label", "comm", "exeName", "child", "onSigterm", "forkAndExit", "zombie", "exitDelayMs", "busyMs",
                                    "terminal", "helpers", "windows", "layers"});
                !r)
                return r;
            // Kept as text until it has been checked, and only then turned into the flag.
            std::string onSigterm;
            Result      r;
            if (!(r = getString(o, what, "label", a.label)) || !(r = getString(o, what, "comm", a.comm)) ||
                !(r = getString(o, what, "exeName", a.exeName)) || !(r = getBool(o, what, "child", a.child)) ||
                !(r = getString(o, what, "onSigterm", onSigterm)) || !(r = getBool(o, what, "forkAndExit", a.forkAndExit)) ||
                !(r = getBool(o, what, "zombie", a.zombie)) || !(r = getUint(o, what, "exitDelayMs", a.exitDelayMs)) ||
                !(r = getUint(o, what, "busyMs", a.busyMs)) || !(r = getOptString(o, what, "terminal", a.terminal)))
                return r;
            // The label is the one required member. fake-app starts its log lines with the label,
            // a space and its pid, so a blank inside the label would shift the fields.
            if (a.label.empty() || a.label.find_first_of(" \t\n") != std::string::npos)
                return std::unexpected(fmt::format("{}: an app needs a label without blanks", what));
            if (onSigterm != "" && onSigterm != "exit" && onSigterm != "ignore")
                return std::unexpected(fmt::format("{}: onSigterm must be exit or ignore", what));
            // Without onSigterm this gives false, the same as "exit".
            a.ignoreSigterm = onSigterm == "ignore";
            // The name has to stay a single path component, so separators and the two special
            // directory names are refused. No name at all is allowed.
            if (a.exeName.find('/') != std::string::npos || a.exeName == "." || a.exeName == "..")
                return std::unexpected(fmt::format("{}: exeName must be a file name", what));
            // Linux keeps 15 bytes of a process name, and fake-app cuts at the same length. The
            // label "settings-daemon-helper" gives "settings-daemon". A comm from the file is not
            // shortened here.
            if (a.comm.empty()) a.comm = a.label.substr(0, 15);
            if (r = withMember(o, "helpers",
                               [&](element v) -> Result {
                                   // One message serves both mistakes: a value that is not an
                                   // array, and an entry that is not a string.
                                   const auto bad = [&] {
                                       return std::unexpected(fmt::format("{}: \"helpers\" must be an array of strings", what));
                                   };
                                   simdjson::dom::array list;
                                   if (v.get_array().get(list) != simdjson::SUCCESS) return bad();
                                   for (element item : list) {
                                       std::string_view text;
                                       if (item.get_string().get(text) != simdjson::SUCCESS) return bad();
                                       a.helpers.emplace_back(text);
                                   }
                                   return {};
                               });
                !r)
                return r;
            // The window is appended first and filled in place through the reference. That holds
            // because parseWindow adds nothing to a.windows itself.
            if (r = forEachObject(o, "windows", what,
                                  [&](object w, std::string_view ww) { return parseWindow(w, ww, a.label, a.windows.emplace_back()); });
                !r)
                return r;
            // Layers get no label passed on, since parseLayer takes none of its defaults from the
            // app.
            return forEachObject(o, "layers", what,
                                 [&](object l, std::string_view lw) { return parseLayer(l, lw, a.layers.emplace_back()); });
        }

        // Reads one fault, both for the faults list of a scenario and for the single object given
        // to parseFault, so a key added here works in both.
        Result parseFaultObject(object o, std::string_view what, SFault& f) {
            if (auto r = checkKeys(o, what,
                                   {"match", "nth", "from", "always", "delayMs", "silent", "closeBeforeRead", "closeAfterRead", "garbage",
                                    "reply", "replyHex", "exact8192", "truncate", "trickle", "tricklePauseMs", "padTo", "padWith",
                                    "invalidUtf8Titles"});
                !r)
                return r;
            // Optionals, so that an explicit 0 can be told from a missing key and refused below.
            std::optional<uint64_t> nth, from;
            bool                    always = false;
            std::string             padWith;
            Result                  r;
            // The order decides which reply wins. reply and replyHex write the same field, so
            // replyHex replaces reply when both are given, and a garbage text read further down
            // replaces either.
            if (!(r = getString(o, what, "match", f.match)) || !(r = getOptUint(o, what, "nth", nth)) ||
                !(r = getOptUint(o, what, "from", from)) || !(r = getBool(o, what, "always", always)) ||
                !(r = getOptUint(o, what, "delayMs", f.delayMs)) || !(r = getBool(o, what, "silent", f.silent)) ||
                !(r = getBool(o, what, "closeBeforeRead", f.closeBeforeRead)) ||
                !(r = getBool(o, what, "closeAfterRead", f.closeAfterRead)) || !(r = getOptString(o, what, "reply", f.reply)) ||
                !(r = getHex(o, what, "replyHex", f.reply)) || !(r = getBool(o, what, "exact8192", f.exact8192)) ||
                !(r = getOptUint(o, what, "truncate", f.truncate)) || !(r = getUint(o, what, "tricklePauseMs", f.tricklePauseMs)) ||
                !(r = getUint(o, what, "padTo", f.padTo)) || !(r = getString(o, what, "padWith", padWith)) ||
                !(r = getBool(o, what, "invalidUtf8Titles", f.invalidUtf8Titles)))
                return r;
            // "always": false counts as not given, so it may stand next to nth or from. With
            // always or none of the three, f.when keeps the default it has in the struct.
            if ((nth ? 1 : 0) + (from ? 1 : 0) + (always ? 1 : 0) > 1)
                return std::unexpected(fmt::format("{}: use only one of nth, from and always", what));
            if (nth || from) {
                f.when = nth ? OCCUR_NTH : OCCUR_FROM;
                f.n    = nth ? *nth : *from;
                // hit() raises its counter before comparing, so an nth of 0 could never match, and
                // a from of 0 would match every time.
                if (f.n == 0) return std::unexpected(fmt::format("{}: occurrences count from 1", what));
            }
            // Leaving padWith out is the same as "space": the flag below is then false.
            if (padWith != "" && padWith != "space" && padWith != "windows")
                return std::unexpected(fmt::format("{}: padWith must be space or windows", what));
            f.padWithWindows = padWith == "windows";
            // garbage: a text to serve, or true for random bytes
            if (r = withMember(o, "garbage",
                               [&](element v) -> Result {
                                   // The value's JSON type picks the meaning: a text is served as
                                   // the reply, true asks for 256 random bytes, and a number asks
                                   // for that many. A negative or fractional number matches none
                                   // of them and is an error.
                                   std::string_view s;
                                   bool             b = false;
                                   if (v.get_string().get(s) == simdjson::SUCCESS)
                                       f.reply = std::string{s};
                                   else if (v.get_bool().get(b) == simdjson::SUCCESS) {
                                       // "garbage": false is accepted and changes nothing.
                                       if (b) f.randomBytes = 256;
                                   } else if (uint64_t n = 0; v.get_uint64().get(n) == simdjson::SUCCESS)
                                       f.randomBytes = n;
                                   else
                                       return std::unexpected(fmt::format("{}: garbage must be a string, true or a byte count", what));
                                   return {};
                               });
                !r)
                return r;
            // true stands for chunks of 16 bytes and false for 0, which merge() treats as no
            // trickle. A number is taken as the chunk size itself.
            return withMember(o, "trickle", [&](element v) -> Result {
                bool b = false;
                if (v.get_bool().get(b) == simdjson::SUCCESS)
                    f.trickle = b ? 16 : 0;
                else if (v.get_uint64().get(f.trickle) != simdjson::SUCCESS)
                    return std::unexpected(fmt::format("{}: trickle must be true or a chunk size", what));
                return {};
            });
        }

        // Reads the whole scenario into s. Plain members come first and are checked, then the
        // lists, so a mistake at the top level is reported before one inside an app or a fault.
        Result parseRoot(object o, SScenario& s) {
            constexpr std::string_view what = "scenario";
            // "comment" is allowed but not read by the code below, so a file can carry a note,
            // which JSON has no syntax for.
            if (auto r = checkKeys(o, what,
                                   {"signature", "configProvider", "statusRaw", "lock", "instances", "outputs", "apps", "faults", "syntax",
                                    "onExitRequest", "neverAccept", "vanishAfter", "vanishAfterMs", "dieAfterMs", "dieRemovesSocket",
                                    "requestIdleMs", "mirrorSway", "comment"});
                !r)
                return r;
            std::string syntax, onExit;
            Result      r;
            if (!(r = getString(o, what, "signature", s.signature)) || !(r = getOptString(o, what, "statusRaw", s.statusRaw)) ||
                !(r = getString(o, what, "lock", s.lock)) || !(r = getString(o, what, "syntax", syntax)) ||
                !(r = getString(o, what, "onExitRequest", onExit)) || !(r = getBool(o, what, "neverAccept", s.neverAccept)) ||
                !(r = getOptUint(o, what, "vanishAfter", s.vanishAfter)) || !(r = getOptUint(o, what, "vanishAfterMs", s.vanishAfterMs)) ||
                !(r = getOptUint(o, what, "dieAfterMs", s.dieAfterMs)) || !(r = getBool(o, what, "dieRemovesSocket", s.dieRemovesSocket)) ||
                !(r = getUint(o, what, "requestIdleMs", s.requestIdleMs)) || !(r = getString(o, what, "mirrorSway", s.mirrorSway)))
                return r;
            // Required, and limited to one path component because it names a directory.
            if (s.signature.empty() || s.signature.find('/') != std::string::npos || s.signature == "." || s.signature == "..")
                return std::unexpected("scenario: signature must be a plain directory name");
            if (syntax != "" && syntax != "both" && syntax != "classic" && syntax != "lua")
                return std::unexpected("scenario: syntax must be both, classic or lua");
            // Each flag is switched off only by the other syntax's name: "lua" gives false and
            // true, "classic" gives true and false, and "both" or no syntax leaves both on.
            s.acceptClassic = syntax != "lua";
            s.acceptLua     = syntax != "classic";
            if (onExit != "" && onExit != "exit" && onExit != "stay")
                return std::unexpected("scenario: onExitRequest must be exit or stay");
            // Anything but "stay" means exit, including a file that says nothing.
            s.exitOnRequest = onExit != "stay";
            if (r = withMember(o, "configProvider",
                               [&](element v) -> Result {
                                   // Three cases: without the key the struct's default stays, null
                                   // clears the value, and anything else is kept as its JSON text,
                                   // quotes included for a string.
                                   s.configProvider =
                                       v.type() == element_type::NULL_VALUE ? std::nullopt : std::optional{simdjson::minify(v)};
                                   return {};
                               });
                !r)
                return r;
            if (r = withMember(o, "outputs",
                               [&](element v) -> Result {
                                   simdjson::dom::array arr;
                                   if (v.get_array().get(arr) != simdjson::SUCCESS)
                                       return std::unexpected("scenario: outputs must be an array of names");
                                   // Names are kept in file order, and duplicates are not looked
                                   // for.
                                   for (element name : arr) {
                                       std::string_view n;
                                       if (name.get_string().get(n) != simdjson::SUCCESS)
                                           return std::unexpected("scenario: outputs must be an array of names");
                                       s.outputs.emplace_back(n);
                                   }
                                   return {};
                               });
                !r)
                return r;
            if (r = forEachObject(o, "instances", what,
                                  [&](object i, std::string_view iw) -> Result {
                                      // Appended before its keys are checked; on an error the
                                      // scenario is discarded together with the half-filled entry.
                                      auto& inst = s.instances.emplace_back();
                                      // The default has to be set before getString, which
                                      // overwrites it only when the instance brings its own lock
                                      // text.
                                      inst.lock  = "1\nother\n";
                                      Result ir;
                                      if (!(ir = checkKeys(i, iw, {"name", "lock", "noLock"})) ||
                                          !(ir = getString(i, iw, "name", inst.name)) || !(ir = getString(i, iw, "lock", inst.lock)) ||
                                          !(ir = getBool(i, iw, "noLock", inst.noLock)))
                                          return ir;
                                      // Checked after the chain, so a missing name is reported
                                      // here and not as a wrong type.
                                      if (inst.name.empty() || inst.name.find('/') != std::string::npos)
                                          return std::unexpected(fmt::format("{}: name must be a plain directory name", iw));
                                      return {};
                                  });
                !r)
                return r;
            // The reference from emplace_back stays good while parseApp runs, because parseApp
            // appends only to the lists inside that app.
            if (r = forEachObject(o, "apps", what, [&](object a, std::string_view aw) { return parseApp(a, aw, s.apps.emplace_back()); });
                !r)
                return r;
            // Faults keep the order of the file in s.faults.
            return forEachObject(o, "faults", what,
                                 [&](object f, std::string_view fw) { return parseFaultObject(f, fw, s.faults.emplace_back()); });
        }
    }

    // Loads a scenario file. Errors from reading the file or from broken JSON carry the path;
    // errors about its content start with their place in the scenario instead.
    std::expected<SScenario, std::string> loadScenario(const std::string& path) {
        // Owns the memory that root and every object taken from it point into, so it has to live
        // until parsing is done.
        simdjson::dom::parser parser;
        element               root;
        if (auto err = parser.load(path).get(root); err != simdjson::SUCCESS)
            return std::unexpected(fmt::format("{}: {}", path, simdjson::error_message(err)));
        object    o;
        SScenario s;
        if (auto r = getObject(root, "scenario", o); !r) return std::unexpected(r.error());
        if (auto r = parseRoot(o, s); !r) return std::unexpected(r.error());
        // The parser ends here, which is fine for the result: the strings in s are copies.
        return s;
    }

    // Parses a single fault given as JSON text, with the same keys and checks as an entry in a
    // scenario's faults. Places in its messages start with "fault".
    std::expected<SFault, std::string> parseFault(std::string_view json) {
        simdjson::dom::parser         parser;
        element                       root;
        // simdjson reads some bytes past the end of its input. A string_view does not promise such
        // room, so the text is copied into a padded buffer.
        const simdjson::padded_string text{json};
        if (auto err = parser.parse(text).get(root); err != simdjson::SUCCESS)
            return std::unexpected(std::string{simdjson::error_message(err)});
        object o;
        SFault f;
        // JSON that is valid but not an object, such as a bare list, is refused here before any
        // key is looked at.
        if (auto r = getObject(root, "fault", o); !r) return std::unexpected(r.error());
        if (auto r = parseFaultObject(o, "fault", f); !r) return std::unexpected(r.error());
        return f;
    }
}
