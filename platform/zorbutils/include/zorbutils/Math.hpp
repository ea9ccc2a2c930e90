// SPDX-License-Identifier: MIT
#pragma once

namespace Zorbutils::Math {
    // Holds a pair of double coordinates whose sums, differences and multiples are new values,
    // usable in constant expressions.
    struct Vector2D {
        double x = 0;
        double y = 0;

        constexpr Vector2D() = default;
        constexpr Vector2D(double x_, double y_) : x(x_), y(y_) {}

        constexpr Vector2D operator+(const Vector2D& o) const { return {x + o.x, y + o.y}; }
        constexpr Vector2D operator-(const Vector2D& o) const { return {x - o.x, y - o.y}; }
        constexpr Vector2D operator*(double s) const { return {x * s, y * s}; }
        // Compares both doubles exactly, so 0.1 + 0.2 does not equal 0.3.
        constexpr bool     operator==(const Vector2D&) const = default;
    };
}
