// SPDX-License-Identifier: MIT
// The compositor's JSON replies: status, clients, layers and the refresh's window keys, plus the
// dispatch reply test. Every reader sees the same text, so their verdicts must agree.

#include "FuzzCheck.hpp"

#include <climits>
#include <string_view>

#include "ipc/KorvaneIPC.hpp"
#include <zorbutils/Utf8.hpp>

using namespace KorvaneIPC;

namespace {
    void checkRecord(const SClientRecord& record) {
        FUZZ_CHECK(FuzzSupport::isValidUtf8(record.address));
        FUZZ_CHECK(FuzzSupport::isValidUtf8(record.title));
        FUZZ_CHECK(FuzzSupport::isValidUtf8(record.appClass));
        // A pid is either unknown or one kill() can be given safely.
        FUZZ_CHECK(record.pid == -1 || (record.pid >= 1 && record.pid <= INT_MAX));
    }

    // Repairing the text first must not change what any reader makes of it.
    void checkRepairIsInvisible(std::string_view reply) {
        const std::string repaired = Zorbutils::Text::sanitizeUtf8(reply);
        FUZZ_CHECK(readConfigProvider(repaired) == readConfigProvider(reply));
        FUZZ_CHECK(readClients(repaired) == readClients(reply));
        FUZZ_CHECK(readLayers(repaired) == readLayers(reply));
        FUZZ_CHECK(readWindowKeys(repaired) == readWindowKeys(reply));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);

    FUZZ_CHECK(isDispatchOk(reply) == (reply == "ok"));

    const auto provider = readConfigProvider(reply);
    const auto clients  = readClients(reply);
    const auto layers   = readLayers(reply);
    const auto keys     = readWindowKeys(reply);

    // One parser decides validity for all of them; only the expected shape differs.
    const bool notJson = !provider && provider.error() == NOT_JSON;
    FUZZ_CHECK(notJson == (!clients && clients.error() == NOT_JSON));
    FUZZ_CHECK(notJson == (!layers && layers.error() == NOT_JSON));
    FUZZ_CHECK(notJson == (!keys && keys.error() == NOT_JSON));
    FUZZ_CHECK(!reply.empty() || notJson);

    if (provider && *provider) FUZZ_CHECK(FuzzSupport::isValidUtf8(**provider));

    if (clients) {
        // Every element was an object, so the refresh sees the same windows in the same order.
        FUZZ_CHECK(keys.has_value());
        FUZZ_CHECK(keys->size() == clients->size());
        for (size_t i = 0; i < clients->size(); ++i) {
            const auto& record = (*clients)[i];
            const auto& key    = (*keys)[i];
            checkRecord(record);
            FUZZ_CHECK(key.address == record.address);
            FUZZ_CHECK(key.hasAddress || key.address.empty());
            FUZZ_CHECK(key.pid == record.pid);
            FUZZ_CHECK(key.hasPid == (record.pid != -1));
            FUZZ_CHECK(key.title == record.title);
            FUZZ_CHECK(key.hasTitle || key.title.empty());
        }
    }

    if (layers)
        for (const auto& record : *layers)
            checkRecord(record);

    checkRepairIsInvisible(reply);
    return 0;
}
