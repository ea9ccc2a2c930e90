// SPDX-License-Identifier: MIT
#pragma once

#include <zorbtoolkit/Types.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

// What elements write into a description of their looks: plain bytes, compared whole, never parsed.
namespace Zorbtoolkit::Looks {
    template <typename T>
    requires std::is_arithmetic_v<T>
    void put(std::string& out, T value) {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        out.append(bytes, sizeof(T));
    }

    // Length first: one text can never run into the next.
    inline void put(std::string& out, std::string_view text) {
        put(out, static_cast<uint64_t>(text.size()));
        out.append(text);
    }

    inline void put(std::string& out, const CZorbColor& c) {
        put(out, c.r);
        put(out, c.g);
        put(out, c.b);
        put(out, c.a);
    }
}
