// SPDX-License-Identifier: MIT
#include "core/Pid.hpp"
#include "ipc/KorvaneIPC.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

#include <simdjson.h>
#include <zorbutils/ScopeGuard.hpp>
#include <zorbutils/Utf8.hpp>

namespace KorvaneIPC {

    namespace {
        using simdjson::dom::array;
        using simdjson::dom::element;
        using simdjson::dom::object;

        // One parser for the whole thread: its buffers are reused, so a refresh allocates nothing new.
        simdjson::dom::parser& parser() {
            thread_local simdjson::dom::parser instance;
            return instance;
        }

        // The end of the JSON number that starts at `at`, or `at` when the grammar does not match there:
        // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
        size_t jsonNumberEnd(std::string_view text, size_t at) {
            const auto digits = [&](size_t from) {
                size_t i = from;
                while (i < text.size() && text[i] >= '0' && text[i] <= '9')
                    ++i;
                return i;
            };
            size_t i = at;
            if (i < text.size() && text[i] == '-') ++i;
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return at;
            const size_t intEnd = digits(i);
            if (text[i] == '0' && intEnd != i + 1) return at;
            i = intEnd;
            if (i < text.size() && text[i] == '.') {
                const size_t fracEnd = digits(i + 1);
                if (fracEnd == i + 1) return at;
                i = fracEnd;
            }
            if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
                size_t e = i + 1;
                if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
                const size_t expEnd = digits(e);
                if (expEnd == e) return at;
                i = expEnd;
            }
            return i;
        }

        // The parser refuses integers beyond 64 bits and numbers beyond a double (2^64, 1e400), which
        // the compositor's own reader takes as doubles (1.8e19, infinity). Such a number is written
        // again as that double, the infinities as the largest finite one: the same for every use we
        // have (a pid that large names no process). Every other byte, and so the shape, stays as it was.
        std::string repairHugeNumbers(std::string_view json) {
            std::string out;
            out.reserve(json.size());
            bool inString = false;
            for (size_t i = 0; i < json.size();) {
                const char c = json[i];
                if (inString) {
                    out += c;
                    if (c == '\\' && i + 1 < json.size())
                        out += json[++i];
                    else if (c == '"')
                        inString = false;
                    ++i;
                    continue;
                }
                if (c == '"') inString = true;
                const size_t end = c == '-' || (c >= '0' && c <= '9') ? jsonNumberEnd(json, i) : i;
                if (end == i) {
                    out += c;
                    ++i;
                    continue;
                }
                const std::string token(json.substr(i, end - i));
                const char*       first      = token.data();
                const char*       last       = first + token.size();
                int64_t           asSigned   = 0;
                uint64_t          asUnsigned = 0;
                const double      value      = std::strtod(token.c_str(), nullptr);
                const bool        readable   = token.find_first_of(".eE") == std::string::npos
                                                   ? std::from_chars(first, last, asSigned).ec == std::errc{} ||
                                                std::from_chars(first, last, asUnsigned).ec == std::errc{}
                                                   : std::isfinite(value);
                if (readable)
                    out += token;
                else {
                    // Written so that it can only read as a double.
                    std::string text = fmt::format("{}", std::isfinite(value) ? value : std::copysign(DBL_MAX, value));
                    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
                    out += text;
                }
                i = end;
            }
            return out;
        }

        // simdjson rejects a whole document over one bad byte or one escaped lone surrogate, so such a
        // reply is repaired and parsed again. JSON structure is ASCII, which the repair never touches.
        // The parser copies the text into its own padded buffer, so the repaired copy may die here.
        std::expected<element, eReplyError> parseReply(std::string_view reply) {
            // An empty view may carry no buffer at all, which the parser would copy from.
            if (reply.empty()) return std::unexpected(NOT_JSON);
            element     root;
            std::string repaired;
            auto        error = parser().parse(reply.data(), reply.size(), true).get(root);
            // Each repair at most once, in whatever order the parser meets their faults: a reply may need both.
            bool textRepaired = false, numbersRepaired = false;
            while (error) {
                const std::string_view current = repaired.empty() ? reply : std::string_view{repaired};
                if ((error == simdjson::UTF8_ERROR || error == simdjson::STRING_ERROR) && !textRepaired) {
                    repaired     = repairSurrogateEscapes(Zorbutils::Text::sanitizeUtf8(current));
                    textRepaired = true;
                } else if (error == simdjson::NUMBER_ERROR && !numbersRepaired) {
                    repaired        = repairHugeNumbers(current);
                    numbersRepaired = true;
                } else {
                    return std::unexpected(NOT_JSON);
                }
                error = parser().parse(repaired.data(), repaired.size(), true).get(root);
            }
            return root;
        }

        // What the parser may keep between replies; a larger document's buffers go once it has been read.
        constexpr size_t KEEP_CAPACITY = 64 * 1024;

        void releaseLargeBuffers() {
            if (parser().capacity() > KEEP_CAPACITY) parser() = simdjson::dom::parser{};
        }

        bool isJsonSpace(char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r';
        }

        // Nesting past this inside an element is left to the whole document's parse, which judges depth.
        constexpr size_t MAX_ELEMENT_DEPTH = 64;

        // The elements of a top-level array, as slices of the text, found by following only its strings and
        // brackets: each is then parsed on its own, so that a reply of thousands of windows never holds the
        // parser's buffers for all of it at once (they take some fourteen bytes per byte of text). Empty
        // where the text is not plainly such an array: the whole document is parsed, and judged, instead.
        std::optional<std::vector<std::string_view>> arrayElements(std::string_view text) {
            size_t     i    = 0;
            const auto skip = [&] {
                while (i < text.size() && isJsonSpace(text[i]))
                    ++i;
            };
            skip();
            if (i >= text.size() || text[i] != '[') return std::nullopt;
            ++i;
            skip();
            std::vector<std::string_view> elements;
            if (i < text.size() && text[i] == ']') {
                ++i;
                skip();
                return i == text.size() ? std::optional{elements} : std::nullopt;
            }
            while (true) {
                const size_t start    = i;
                size_t       depth    = 0;
                bool         inString = false;
                for (; i < text.size(); ++i) {
                    const char c = text[i];
                    if (inString) {
                        if (c == '\\')
                            ++i;
                        else if (c == '"')
                            inString = false;
                    } else if (c == '"')
                        inString = true;
                    else if (c == '{' || c == '[') {
                        if (++depth > MAX_ELEMENT_DEPTH) return std::nullopt;
                    } else if (c == '}' || c == ']') {
                        if (depth == 0) break;
                        --depth;
                    } else if (c == ',' && depth == 0)
                        break;
                }
                if (i >= text.size() || text[i] == '}') return std::nullopt;
                size_t end = i;
                while (end > start && isJsonSpace(text[end - 1]))
                    --end;
                if (end == start) return std::nullopt;
                elements.push_back(text.substr(start, end - start));
                if (text[i++] == ']') break;
                skip();
            }
            skip();
            if (i != text.size()) return std::nullopt;
            return elements;
        }

        // Calls `each` with every element of the top-level array every "j/clients" reply is, in order. An
        // element that is not valid JSON makes the whole reply so, whatever `each` made of the others.
        template <typename F> std::expected<void, eReplyError> forEachClient(std::string_view reply, F&& each) {
            const Zorbutils::Utils::CScopeGuard release([] { releaseLargeBuffers(); });
            if (const auto elements = arrayElements(reply)) {
                for (const auto text : *elements) {
                    const auto item = parseReply(text);
                    if (!item) return std::unexpected(item.error());
                    each(*item);
                }
                return {};
            }
            const auto root = parseReply(reply);
            if (!root) return std::unexpected(root.error());
            array clients;
            if (root->get(clients)) return std::unexpected(WRONG_SHAPE);
            for (const element item : clients)
                each(item);
            return {};
        }

        // First occurrence of each member a record uses, gathered in one pass in document order.
        struct SRecordMembers {
            std::optional<element> address, title, appClass, nameSpace, pid;
        };

        SRecordMembers gatherMembers(object record) {
            SRecordMembers members;
            for (const auto& field : record) {
                // A plain chain: the refresh reads a reply only when it changed, so this is not hot.
                std::optional<element>* const slot = field.key == "pid"         ? &members.pid
                                                     : field.key == "title"     ? &members.title
                                                     : field.key == "class"     ? &members.appClass
                                                     : field.key == "address"   ? &members.address
                                                     : field.key == "namespace" ? &members.nameSpace
                                                                                : nullptr;
                if (slot && !*slot) *slot = field.value;
            }
            return members;
        }

        // A member of another type counts as missing: one odd window must not sink the list.
        std::optional<std::string_view> stringOf(const std::optional<element>& value) {
            std::string_view text;
            if (!value || value->get(text)) return std::nullopt;
            return text;
        }

        // Truncated toward zero; only values that name a process are usable, so nothing later narrows
        // a wrapped value into a pid.
        std::optional<int64_t> pidOf(const std::optional<element>& value) {
            double number = 0; // integers of either sign convert too
            if (!value || value->get(number)) return std::nullopt;
            return Pid::usable(number);
        }

        // A workspace is an object with a "name" (and an "id"), or just its name.
        std::string workspaceOf(element value) {
            if (const auto name = stringOf(value)) return std::string(*name);
            object workspace;
            if (value.get(workspace)) return {};
            element member;
            if (!workspace["name"].get(member))
                if (const auto name = stringOf(member)) return std::string(*name);
            int64_t id = 0;
            if (!workspace["id"].get(id)) return std::to_string(id);
            return {};
        }

        // Members in the order address, title, class, namespace, pid: a namespace replaces the class.
        SClientRecord readRecord(object recordObject) {
            const auto    members = gatherMembers(recordObject);
            SClientRecord record;
            if (const auto address = stringOf(members.address)) record.address = *address;
            if (const auto title = stringOf(members.title)) record.title = *title;
            if (const auto appClass = stringOf(members.appClass)) record.appClass = *appClass;
            if (const auto nameSpace = stringOf(members.nameSpace)) {
                record.appClass   = *nameSpace;
                record.signalOnly = true;
            }
            if (const auto pid = pidOf(members.pid)) record.pid = *pid;
            return record;
        }

        bool appendRecords(array elements, std::vector<SClientRecord>& records) {
            for (const element item : elements) {
                object recordObject;
                if (item.get(recordObject)) return false;
                records.push_back(readRecord(recordObject));
            }
            return true;
        }
    } // namespace

    std::expected<std::optional<std::string>, eReplyError> readConfigProvider(std::string_view reply) {
        const Zorbutils::Utils::CScopeGuard release([] { releaseLargeBuffers(); });
        const auto                          root = parseReply(reply);
        if (!root) return std::unexpected(root.error());
        object status;
        if (root->get(status)) return std::unexpected(WRONG_SHAPE);
        std::string_view provider;
        if (status.at_key("configProvider").get(provider)) return std::optional<std::string>{};
        return std::optional<std::string>{provider};
    }

    std::expected<std::vector<SClientRecord>, eReplyError> readClients(std::string_view reply) {
        std::vector<SClientRecord> records;
        bool                       shaped = true;
        const auto                 read   = forEachClient(reply, [&](element item) {
            object recordObject;
            if (!shaped || item.get(recordObject)) {
                shaped = false;
                return;
            }
            records.push_back(readRecord(recordObject));
        });
        if (!read) return std::unexpected(read.error());
        if (!shaped) return std::unexpected(WRONG_SHAPE);
        return records;
    }

    std::expected<std::vector<SClientRecord>, eReplyError> readLayers(std::string_view reply) {
        const Zorbutils::Utils::CScopeGuard release([] { releaseLargeBuffers(); });
        const auto                          root = parseReply(reply);
        if (!root) return std::unexpected(root.error());
        object outputs;
        if (root->get(outputs)) return std::unexpected(WRONG_SHAPE);

        std::vector<SClientRecord> records;
        for (const auto& output : outputs) {
            object outputObject, levels;
            if (output.value.get(outputObject) || outputObject.at_key("levels").get(levels)) return std::unexpected(WRONG_SHAPE);
            for (const auto& level : levels) {
                array layerRecords;
                if (level.value.get(layerRecords) || !appendRecords(layerRecords, records)) return std::unexpected(WRONG_SHAPE);
            }
        }
        return records;
    }

    std::expected<std::vector<SWindowKey>, eReplyError> readWindowKeys(std::string_view reply, const FWantsTitle& wantsTitle) {
        std::vector<SWindowKey> keys;
        const auto              read = forEachClient(reply, [&](element item) {
            object client;
            if (item.get(client)) return;
            const auto members = gatherMembers(client);
            SWindowKey key;
            if (const auto address = stringOf(members.address)) {
                key.address    = *address;
                key.hasAddress = true;
            }
            if (const auto pid = pidOf(members.pid)) {
                key.pid    = *pid;
                key.hasPid = true;
            }
            if (!wantsTitle || wantsTitle(key)) {
                if (const auto title = stringOf(members.title)) {
                    key.title    = *title;
                    key.hasTitle = true;
                }
            }
            keys.push_back(std::move(key));
        });
        if (!read) return std::unexpected(read.error());
        return keys;
    }

    std::expected<std::vector<SWorkspaceOf>, eReplyError> readWorkspaces(std::string_view reply) {
        std::vector<SWorkspaceOf> found;
        const auto                read = forEachClient(reply, [&](element item) {
            object           record;
            std::string_view address;
            element          workspace;
            if (item.get(record) || record["address"].get(address) || record["workspace"].get(workspace)) return;
            if (auto name = workspaceOf(workspace); !name.empty()) found.push_back({std::string(address), std::move(name)});
        });
        if (!read) return std::unexpected(read.error());
        return found;
    }
} // namespace KorvaneIPC
