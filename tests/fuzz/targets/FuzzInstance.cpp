// SPDX-License-Identifier: MIT
// Instance discovery's text rules: the number rule, the signature's middle number and the lock
// file's first two lines. The input is "<directory name>\0<lock file text>"; without a NUL it is all name.

#include "FuzzCheck.hpp"

#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "ipc/KorvaneIPC.hpp"

namespace {
    // Digits only, at least one, value at most 2^64-1: decided by comparing the digits with the
    // largest value as text rather than by arithmetic.
    std::optional<uint64_t> referenceNumber(std::string_view text) {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        std::string_view           significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
        constexpr std::string_view LARGEST     = "18446744073709551615";
        if (significant.size() > LARGEST.size() || (significant.size() == LARGEST.size() && significant > LARGEST)) return std::nullopt;
        uint64_t value = 0;
        if (!significant.empty()) std::from_chars(significant.data(), significant.data() + significant.size(), value);
        return value;
    }

    // The rules as the lock file is read line by line with getline.
    std::optional<KorvaneIPC::SInstance> referenceInstance(std::string_view dirName, std::string_view lockText) {
        KorvaneIPC::SInstance instance;
        instance.signature = dirName;
        size_t underscores = 0, first = 0, last = 0;
        for (size_t i = 0; i < dirName.size(); ++i) {
            if (dirName[i] != '_') continue;
            if (underscores++ == 0) first = i;
            last = i;
        }
        if (underscores < 2) return std::nullopt;
        const auto number = referenceNumber(dirName.substr(first + 1, last - first - 1));
        if (!number) return std::nullopt;
        instance.signatureNumber = *number;

        std::istringstream lines{std::string(lockText)};
        std::string        line;
        if (!std::getline(lines, line)) return std::nullopt;
        // Blanks, tabs and carriage returns around the pid do not count.
        const size_t start = line.find_first_not_of(" \t\r");
        const size_t end   = line.find_last_not_of(" \t\r");
        const auto   pid =
            referenceNumber(start == std::string::npos ? std::string_view{} : std::string_view(line).substr(start, end - start + 1));
        if (!pid) return std::nullopt;
        instance.pid = *pid;
        // The second line is kept where there is one; nothing after it matters.
        std::getline(lines, instance.secondLine);
        return instance;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t           separator = input.find('\0');
    const std::string_view name      = input.substr(0, separator);
    const std::string_view lock      = separator == std::string_view::npos ? std::string_view{} : input.substr(separator + 1);

    FUZZ_CHECK(KorvaneIPC::parseNumber(name) == referenceNumber(name));
    FUZZ_CHECK(KorvaneIPC::parseNumber(lock) == referenceNumber(lock));

    const auto instance = KorvaneIPC::parseInstance(name, lock);
    FUZZ_CHECK(instance == referenceInstance(name, lock));
    return 0;
}
