// SPDX-License-Identifier: MIT
// Windows showing the same picture share one buffer when their trees describe alike. Trees that describe
// alike must therefore paint alike, and every change a user can see must change the description.
#include "TestHost.hpp"
#include <zorbtoolkit/ElementTree.hpp>
#include <zorbtoolkit/Picture.hpp>

#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Zorbtoolkit;
using namespace Zorbutils;

namespace {
    // A panel of the overlay's kind: a heading, a scrolled list of rows with an icon each, a button.
    struct STree {
        // The tree keeps a pointer to this host, so the host is declared first: members are
        // destroyed in reverse order, and the tree goes before what it points to.
        ToolkitTest::CTestHost                     host;
        CElementTree                               tree{&host};
        Memory::CSharedPointer<CTextElement>       heading;
        Memory::CSharedPointer<CScrollAreaElement> scroll;
        Memory::CSharedPointer<CButtonElement>     button;
        // Read through a callback by every row, so assigning it changes all six without touching
        // an element.
        CZorbColor                                 rowColour{0.3, 0.3, 0.35, 1};

        explicit STree(const Memory::CSharedPointer<CPicture>& icon) {
            auto column = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_FRACTION, {1, 1}})->gap(4)->commence();
            heading     = CTextBuilder::begin()->text("Shutting down")->fontSize({FONT_H2, 1.F})->commence();
            // The area is 90 high while six rows of 30 make 180, so there is content to scroll and
            // an offset of 20 lies within range.
            scroll      = CScrollAreaBuilder::begin()->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 90}})->commence();
            auto rows   = CColumnLayoutBuilder::begin()->size({SIZING_FRACTION, SIZING_AUTO, {1, 0}})->commence();
            for (int i = 0; i < 6; ++i) {
                // The callback captures this, so a tree must stay where it was built; a copy's
                // rows would still read the first one's colour.
                auto row = CRectangleBuilder::begin()
                               ->color([this] { return rowColour; })
                               ->size({SIZING_FRACTION, SIZING_ABSOLUTE, {1, 30}})
                               ->commence();
                row->addChild(CImageBuilder::begin()->picture(icon)->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {16, 16}})->commence());
                rows->addChild(row);
            }
            scroll->addChild(rows);
            button = CButtonBuilder::begin()->label("Cancel")->size({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {90, 36}})->commence();
            column->addChild(heading);
            column->addChild(scroll);
            column->addChild(button);
            tree.root()->addChild(column);
            tree.setSize({300, 200});
        }

        // Takes the place from the computed layout, so it holds only after the constructor has
        // attached the button and set the size. For a 90 by 36 button it is 45 right of and 18
        // below the box's corner.
        Math::Vector2D buttonCentre() {
            const SBox b = tree.layout().find(button.get())->box;
            return {b.x + b.w / 2, b.y + b.h / 2};
        }

        // The expectation does not stop the test: if describing fails, whatever text was gathered
        // so far is still returned and compared.
        std::string describe() {
            std::string out;
            EXPECT_TRUE(tree.describe(out, nullptr));
            return out;
        }

        // Paints onto a new, fully transparent surface of the tree's own size, so two results
        // differ only by what was painted. The bytes are copied out, stride times 200 rows,
        // because the surface owns them and is destroyed here.
        std::vector<uint8_t> pixels() {
            cairo_surface_t* s  = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 200);
            cairo_t*         cr = cairo_create(s);
            tree.paint(cr);
            cairo_destroy(cr);
            cairo_surface_flush(s);
            const auto*          data = cairo_image_surface_get_data(s);
            std::vector<uint8_t> out(data, data + static_cast<ptrdiff_t>(cairo_image_surface_get_stride(s)) * 200);
            cairo_surface_destroy(s);
            return out;
        }
    };

    // Each call makes a new picture, even for a colour used before.
    Memory::CSharedPointer<CPicture> square(uint32_t argb) {
        return CPicture::fromPixels(16, std::vector<uint32_t>(16 * 16, argb));
    }

    TEST(Describe, AlikeExactlyWhenNothingVisibleDiffers) {
        const auto icon = square(0xFF2080C0);
        struct SCase {
            const char*                 name;
            std::function<void(STree&)> change;
            bool                        alike;
        };
        const SCase cases[] = {
            {"built the same", [](STree&) {}, true},
            {"a pointer over nothing",
             [](STree& t) {
                 // The tree has a pointer position now, but nothing under it reacts: the position
                 // alone must not enter the description.
                 t.tree.pointerMotion({290, 5});
             },
             true},
            {"heading text", [](STree& t) { t.heading->setText("Shutting down."); }, false},
            {"button hovered", [](STree& t) { t.tree.pointerMotion(t.buttonCentre()); }, false},
            {"button pressed",
             [](STree& t) {
                 // A button press carries no position of its own, so the pointer has to be moved
                 // onto the button first.
                 t.tree.pointerMotion(t.buttonCentre());
                 t.tree.pointerButton(POINTER_BUTTON_LEFT, true);
             },
             false},
            {"keyboard focus", [](STree& t) { t.tree.keyPress({.keysym = KEYSYM_TAB}); }, false},
            {"list scrolled",
             [](STree& t) {
                 t.scroll->setScrollOffset({0, 20});
             },
             false},
            {"row colour",
             [](STree& t) {
                 // One step of 0.01 in blue, about 89 to 92 of 255: small, yet enough to alter
                 // pixels.
                 t.rowColour = {0.3, 0.3, 0.36, 1};
             },
             false},
            {"palette", [](STree& t) { t.host.currentPalette.colors[PALETTE_TEXT] = CZorbColor(0xFFFF0000); }, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Both trees are new for each case, so no change leaks into the next, and they share
            // one icon, without which no case could be alike.
            STree base(icon), other(icon);
            c.change(other);
            EXPECT_EQ(base.describe() == other.describe(), c.alike);
            if (c.alike) {
                // Only alike cases compare pixels: a differing description merely costs a shared
                // buffer, while a wrongly equal one would show the wrong picture.
                EXPECT_EQ(base.pixels(), other.pixels());
            }
        }
        // Another picture, even one of the same pixels: pictures are told apart by who they are.
        STree a(icon), b(square(0xFF2080C0));
        EXPECT_NE(a.describe(), b.describe());
    }

    // An element that paints but cannot say what: no window shows another's picture of a tree holding it.
    class CUntold : public IElement {
    public:
        // It overrides nothing, so describing it falls to what IElement does by default.
        CUntold() : IElement({SIZING_ABSOLUTE, SIZING_ABSOLUTE, {10, 10}}) {}
    };

    TEST(Describe, AnElementThatCannotTellMakesTheTreeUntold) {
        ToolkitTest::CTestHost host;
        CElementTree           tree{&host};
        tree.root()->addChild(std::make_shared<CUntold>());
        tree.setSize({50, 50});
        std::string out;
        // One such child under the root is enough to fail the whole tree; the text left in out is
        // not looked at.
        EXPECT_FALSE(tree.describe(out, nullptr));
    }
}
