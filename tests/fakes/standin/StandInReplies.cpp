// SPDX-License-Identifier: MIT
// The replies the stand-in gives: status, clients and layers as the compositor writes them.
#include "StandInServer.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <optional>
#include <unistd.h>
#include <zorbutils/Text.hpp>

namespace FakeKorvane::Internal {
    // Returns JSON text for the pid field, or an empty string when the field is to be left out.
    // noPid wins over an override, and an override goes in unquoted, so a scenario can supply a
    // pid of the wrong type.
    std::string CStandIn::pidText(const std::optional<std::string>& override, bool noPid, size_t process) const {
        if (noPid) return {};
        // The compositor's own pid, as a record that names it by mistake carries it.
        if (override == "\"{compositor}\"") return std::to_string(getpid());
        return override ? *override : std::to_string(m_processes[process].pid);
    }

    std::string CStandIn::statusReply() const {
        if (m_scenario.statusRaw) return *m_scenario.statusRaw;
        std::string out = "{\n";
        // Inserted as it stands, so it must already be a JSON value, quotes included; the
        // signature is plain text and gets quoted.
        if (m_scenario.configProvider) out += fmt::format("    \"configProvider\": {},\n", *m_scenario.configProvider);
        out += fmt::format("    \"version\": \"0.0.1-fake\",\n    \"instance\": {}\n}}", Zorbutils::Text::jsonQuote(m_scenario.signature));
        return out;
    }

    // `index` is the record's place in this reply, not in m_windows, so position, workspace and
    // focusOrder shift when an earlier window goes. Index 2 gives position [100, 120], workspace 3
    // and focusOrder 2. A raw record replaces all of it, and its validity is up to the scenario.
    std::string CStandIn::clientRecord(const SWindow& w, size_t index, bool badTitle) const {
        if (w.spec->raw) return *w.spec->raw;
        // 0xff and 0xfe occur nowhere in UTF-8, and 0xc3 opens a two-byte sequence that "(" cannot
        // finish.
        const std::string title = badTitle ? w.spec->title + " \xff\xfe\xc3(" : w.spec->title;
        const std::string pid   = pidText(w.spec->pidJson, w.spec->noPid, w.process);
        std::string       out =
            fmt::format("{{\n    \"address\": {},\n    \"mapped\": true,\n    \"hidden\": false,\n", Zorbutils::Text::jsonQuote(w.address));
        out += fmt::format("    \"at\": [{}, {}],\n    \"size\": [800, 600],\n", 40 + 30 * index, 60 + 30 * index);
        out +=
            fmt::format("    \"workspace\": {{\"id\": {}, \"name\": \"{}\"}},\n    \"floating\": false,\n    \"output\": \"HEADLESS-1\",\n",
                        1 + index % 3, 1 + index % 3);
        out += fmt::format("    \"class\": {},\n    \"title\": {},\n", Zorbutils::Text::jsonQuote(w.spec->appClass),
                           Zorbutils::Text::jsonQuote(title));
        out += fmt::format("    \"initialClass\": {},\n    \"initialTitle\": {},\n", Zorbutils::Text::jsonQuote(w.spec->appClass),
                           Zorbutils::Text::jsonQuote(title));
        if (!pid.empty()) out += fmt::format("    \"pid\": {},\n", pid);
        out += fmt::format("    \"xwayland\": false,\n    \"fullscreen\": false,\n    \"focusOrder\": {}\n}}", index);
        return out;
    }

    // Mirrored windows' addresses carry sway's container id above a base of their own.
    constexpr uint64_t MIRROR_ADDRESS_BASE = 0x5a7000000000ULL;

    // Builds the address that killMirrored later takes apart: container id 42 becomes
    // 0x5a700000002a. Both must use the same base.
    std::string CStandIn::mirroredRecord(const SMirroredWindow& w, size_t index) const {
        std::string out = fmt::format("{{\n    \"address\": \"0x{:x}\",\n    \"mapped\": true,\n    \"hidden\": false,\n",
                                      MIRROR_ADDRESS_BASE + static_cast<uint64_t>(w.conId));
        out += fmt::format("    \"class\": {},\n    \"title\": {},\n", Zorbutils::Text::jsonQuote(w.appClass),
                           Zorbutils::Text::jsonQuote(w.title));
        out += fmt::format("    \"initialClass\": {},\n    \"initialTitle\": {},\n", Zorbutils::Text::jsonQuote(w.appClass),
                           Zorbutils::Text::jsonQuote(w.title));
        out += fmt::format("    \"pid\": {},\n    \"xwayland\": false,\n    \"focusOrder\": {}\n}}", w.pid, index);
        return out;
    }

    // Turns an address back into a container id and asks sway to close it. Whatever fails, the
    // client gets the same "window not found"; the reason for a failed kill goes to stderr.
    std::string CStandIn::killMirrored(std::string_view address) {
        if (m_scenario.mirrorSway.empty() || !startsWith(address, "0x")) return "window not found";
        uint64_t    value = 0;
        const auto* end   = address.data() + address.size();
        // from_chars takes no "0x", hence the skip. A bare "0x" or a number too large leaves value
        // at 0, which the base check rejects along with anything that would wrap in the
        // subtraction.
        if (std::from_chars(address.data() + 2, end, value, 16).ptr != end || value < MIRROR_ADDRESS_BASE) return "window not found";
        const auto conId  = static_cast<int64_t>(value - MIRROR_ADDRESS_BASE);
        auto       listed = swayWindows(m_scenario.mirrorSway);
        // The id is looked up in a fresh list first, so an address whose window has gone is
        // refused without a kill.
        if (!listed || std::ranges::none_of(*listed, [&](const SMirroredWindow& w) { return w.conId == conId; })) return "window not found";
        if (auto killed = swayKill(m_scenario.mirrorSway, conId); !killed) {
            fmt::print(stderr, "fake-korvane: {}\n", killed.error());
            return "window not found";
        }
        return "ok";
    }

    // Lists the open windows, then the mirrored ones, then filler. records.size() is read before
    // each push, so focusOrder runs from 0 without gaps across all three.
    std::string CStandIn::clientsReply(const SPlan& plan) const {
        std::vector<std::string> records;
        // Estimates the reply's length: 2 for the brackets, then each record plus 2 for its
        // separator. The last record has no separator, so two records of 100 bytes count as 206
        // while the reply has 204; requestComplete fills any shortfall against padTo with spaces.
        size_t                   size = 2;
        for (const auto& w : m_windows)
            if (w.open && !w.between) {
                records.push_back(clientRecord(w, records.size(), plan.invalidUtf8Titles));
                size += records.back().size() + 2;
            }
        if (!m_scenario.mirrorSway.empty()) {
            auto mirrored = swayWindows(m_scenario.mirrorSway);
            // Not JSON: a broken mirror must not look like a session whose windows all closed.
            if (!mirrored) return "sway mirror: " + mirrored.error();
            for (const auto& w : *mirrored) {
                records.push_back(mirroredRecord(w, records.size()));
                size += records.back().size() + 2;
            }
        }
        // Filler windows have no pid: they only make the reply large.
        for (size_t n = 0; plan.padWithWindows && size < plan.padTo; ++n) {
            records.push_back(
                fmt::format("{{\n    \"address\": \"0xf{:011x}\",\n    \"class\": \"filler\",\n    \"title\": \"filler window {} "
                            "with a title long enough to matter\",\n    \"mapped\": true,\n    \"focusOrder\": {}\n}}",
                            n, n, records.size()));
            size += records.back().size() + 2;
        }
        return fmt::format("[{}]", fmt::join(records, ",\n"));
    }

    // Groups the layers by output and then by level. Each output gets all four levels, 0 to 3,
    // even when they are empty; a layer with any other level appears nowhere.
    std::string CStandIn::layersReply() const {
        std::vector<std::string> outputs = m_scenario.outputs;
        // Adds outputs that only a layer names, after the scenario's own and without duplicates.
        // Closed layers count too, so an output does not disappear when its last layer goes.
        for (const auto& l : m_layers)
            if (std::ranges::find(outputs, l.spec->output) == outputs.end()) outputs.push_back(l.spec->output);
        std::vector<std::string> outParts;
        for (const auto& output : outputs) {
            std::vector<std::string> levels;
            for (int64_t level = 0; level <= 3; ++level) {
                std::vector<std::string> records;
                for (const auto& l : m_layers) {
                    if (!l.open || l.spec->output != output || l.spec->level != level) continue;
                    if (l.spec->raw) {
                        records.push_back(*l.spec->raw);
                        continue;
                    }
                    const std::string pid = pidText(l.spec->pidJson, l.spec->noPid, l.process);
                    // The pid brings its own leading comma, so leaving it out still gives valid
                    // JSON.
                    records.push_back(fmt::format("{{\"address\": {}, \"x\": 0, \"y\": 0, \"w\": 1920, \"h\": 32, \"namespace\": {}{}}}",
                                                  Zorbutils::Text::jsonQuote(l.address), Zorbutils::Text::jsonQuote(l.spec->nameSpace),
                                                  pid.empty() ? "" : fmt::format(", \"pid\": {}", pid)));
                }
                levels.push_back(fmt::format("\"{}\": [{}]", level, fmt::join(records, ", ")));
            }
            outParts.push_back(fmt::format("{}: {{\"levels\": {{{}}}}}", Zorbutils::Text::jsonQuote(output), fmt::join(levels, ", ")));
        }
        return fmt::format("{{{}}}", fmt::join(outParts, ",\n"));
    }
} // namespace FakeKorvane::Internal
