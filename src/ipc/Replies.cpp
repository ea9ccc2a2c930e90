#include "ipc/KorvaneIPC.hpp"

#include <climits>
#include <cmath>

#include <simdjson.h>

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

        // simdjson rejects a whole document over one bad byte or one escaped lone surrogate, so such a
        // reply is repaired and parsed again. JSON structure is ASCII, which the repair never touches.
        // The parser copies the text into its own padded buffer, so the repaired copy may die here.
        std::expected<element, eReplyError> parseReply(std::string_view reply) {
            // An empty view may carry no buffer at all, which the parser would copy from.
            if (reply.empty()) return std::unexpected(NOT_JSON);
            element root;
            auto    error = parser().parse(reply.data(), reply.size(), true).get(root);
            if (error == simdjson::UTF8_ERROR || error == simdjson::STRING_ERROR) {
                const std::string repaired = repairSurrogateEscapes(sanitizeUtf8(reply));
                error                      = parser().parse(repaired.data(), repaired.size(), true).get(root);
            }
            if (error) return std::unexpected(NOT_JSON);
            return root;
        }

        // First occurrence of each member a record uses, gathered in one pass in document order.
        struct SRecordMembers {
            std::optional<element> address, title, appClass, nameSpace, pid;
        };

        SRecordMembers gatherMembers(object record) {
            SRecordMembers members;
            for (const auto& field : record) {
                std::optional<element>* slot = nullptr;
                // The length picks the one name a key could be; most members of a window match none.
                switch (field.key.size()) {
                case 3:
                    slot = field.key == "pid" ? &members.pid : nullptr;
                    break;
                case 5:
                    slot = field.key == "title" ? &members.title : field.key == "class" ? &members.appClass : nullptr;
                    break;
                case 7:
                    slot = field.key == "address" ? &members.address : nullptr;
                    break;
                case 9:
                    slot = field.key == "namespace" ? &members.nameSpace : nullptr;
                    break;
                default:
                    break;
                }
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

        // Truncated toward zero; only values that name a process (1..INT_MAX, pid_t's range) are usable,
        // so nothing later narrows a wrapped value into a pid.
        std::optional<int64_t> pidOf(const std::optional<element>& value) {
            double number = 0; // integers of either sign convert too
            if (!value || value->get(number)) return std::nullopt;
            number = std::trunc(number);
            if (!(number >= 1 && number <= INT_MAX)) return std::nullopt;
            return static_cast<int64_t>(number);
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
        const auto root = parseReply(reply);
        if (!root) return std::unexpected(root.error());
        object status;
        if (root->get(status)) return std::unexpected(WRONG_SHAPE);
        std::string_view provider;
        if (status.at_key("configProvider").get(provider)) return std::optional<std::string>{};
        return std::optional<std::string>{provider};
    }

    std::expected<std::vector<SClientRecord>, eReplyError> readClients(std::string_view reply) {
        const auto root = parseReply(reply);
        if (!root) return std::unexpected(root.error());
        array clients;
        if (root->get(clients)) return std::unexpected(WRONG_SHAPE);
        std::vector<SClientRecord> records;
        records.reserve(clients.size());
        if (!appendRecords(clients, records)) return std::unexpected(WRONG_SHAPE);
        return records;
    }

    std::expected<std::vector<SClientRecord>, eReplyError> readLayers(std::string_view reply) {
        const auto root = parseReply(reply);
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

    std::expected<std::vector<SWindowKey>, eReplyError> readWindowKeys(std::string_view reply) {
        const auto root = parseReply(reply);
        if (!root) return std::unexpected(root.error());
        array clients;
        if (root->get(clients)) return std::unexpected(WRONG_SHAPE);

        std::vector<SWindowKey> keys;
        keys.reserve(clients.size());
        for (const element item : clients) {
            object client;
            if (item.get(client)) continue;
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
            keys.push_back(std::move(key));
        }
        return keys;
    }

    std::expected<std::vector<SWorkspaceOf>, eReplyError> readWorkspaces(std::string_view reply) {
        const auto root = parseReply(reply);
        if (!root) return std::unexpected(root.error());
        array clients;
        if (root->get(clients)) return std::unexpected(WRONG_SHAPE);
        std::vector<SWorkspaceOf> found;
        for (const auto item : clients) {
            object           record;
            std::string_view address;
            element          workspace;
            if (item.get(record) || record["address"].get(address) || record["workspace"].get(workspace)) continue;
            if (auto name = workspaceOf(workspace); !name.empty()) found.push_back({std::string(address), std::move(name)});
        }
        return found;
    }
} // namespace KorvaneIPC
