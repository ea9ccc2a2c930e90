// SPDX-License-Identifier: MIT
// Text from outside the program (titles, classes, questions, the heading) is shown as it is, tags included;
// and a heading of any length leaves the list and the buttons where they are.
#include "OverlayTree.hpp"
#include "PaintHelpers.hpp"

#include <zorbtoolkit/Layout.hpp>

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <ostream>
#include <string>
#include <tuple>

using namespace Zorbtoolkit;
using namespace ToolkitTest;
using Zorbutils::Math::Vector2D;

namespace {
    // The width pango gives `text` taken as plain characters, in the toolkit's font: what a literal text measures.
    double plainWidth(const std::string& text, double pixels, bool italic) {
        // The expected width is worked out with pango directly, apart from the toolkit, so the two
        // sides of each comparison do not share code. With metric hinting off, glyph advances are
        // not rounded to whole pixels, and a long text does not gather rounding errors.
        PangoContext*         ctx     = pango_font_map_create_context(pango_cairo_font_map_get_default());
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(ctx, options);
        // The context has taken its own copy of the options, so they can go at once.
        cairo_font_options_destroy(options);
        PangoLayout*          layout = pango_layout_new(ctx);
        PangoFontDescription* font   = pango_font_description_from_string("Sans");
        // An absolute size is in device units times PANGO_SCALE, free of any screen resolution: 12
        // pixels are passed as 12 * 1024 = 12288.
        pango_font_description_set_absolute_size(font, pixels * PANGO_SCALE);
        if (italic) pango_font_description_set_style(font, PANGO_STYLE_ITALIC);
        pango_layout_set_font_description(layout, font);
        // Set as text and not as markup, so "<", "&" and whole tags count as characters. The
        // length is in bytes.
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        PangoRectangle logical{};
        // The logical width, advances included, is what a layout reserves for a text; the ink
        // rectangle is not asked for. The result is in pango units and is scaled back to pixels on
        // return.
        pango_layout_get_extents(layout, nullptr, &logical);
        pango_font_description_free(font);
        g_object_unref(layout);
        g_object_unref(ctx);
        return static_cast<double>(logical.width) / PANGO_SCALE;
    }

    // One text element at the FONT_TEXT size. `literal` decides whether tags in the text are
    // characters or styling, so a test can build both readings of one string.
    CSharedPointer<CTextElement> textElement(const std::string& text, bool literal, bool italic = false) {
        return CTextBuilder::begin()->text(text)->literal(literal)->italic(italic)->fontSize({FONT_TEXT, 1.F})->commence();
    }

    // Texts that look like our markup, and one whose tags would hide it entirely.
    const std::string MARKUP_LOOKING[] = {"<i></i>", "Report <i>draft</i> v2 </i> end", "<i>Bye</i>", "a < b & <c>", "x</i><i>y"};

    // The place in the overlay or the bar that receives the text under test; the other places get
    // harmless fixed text.
    enum eField { HEADING, CLASS, TITLE, QUESTION, BAR_LINE };

    // A field with the look its tree gives it. Font and italic feed the expected width, so they
    // have to be changed here whenever the tree styles that field differently.
    struct SField {
        const char* name;
        eField      field;
        eSizingBase font;
        bool        italic;
    };

    // The title is the one field in italics; its expected width is measured with an italic font
    // too.
    const SField FIELDS[] = {{"Heading", HEADING, FONT_H1, false},
                             {"Class", CLASS, FONT_H3, false},
                             {"Title", TITLE, FONT_TEXT, true},
                             {"Question", QUESTION, FONT_SMALL, false},
                             {"BarLine", BAR_LINE, FONT_TEXT, false}};

    // gtest finds this by the argument's namespace and prints the name in failure messages instead
    // of the struct's bytes.
    void PrintTo(const SField& f, std::ostream* os) {
        *os << f.name;
    }

    class CLiteralField : public ::testing::TestWithParam<std::tuple<SField, std::string>> {};
} // namespace

// Through the program's own trees: whatever field the text lands in, it measures as its plain characters do.
TEST_P(CLiteralField, MeasuresAsItsPlainCharacters) {
    // Nothing here is attached to an element tree: the builders create the text elements, and each
    // can be measured on its own without a layout.
    const auto& [field, text] = GetParam();
    auto overlay              = buildOverlayTree({.topLabel    = field.field == HEADING ? text : "Shutting down...",
                                                  .palette     = CPalette::defaultPalette,
                                                  .onCancel    = {},
                                                  .onForceQuit = {}});
    // The row's state and the bar's line quote the question as the program writes them.
    const std::string    state = "asks: " + text, line = "ed asks: " + text;
    // A question reaches the row inside its state text, so that case tests the prefix and the
    // foreign text together.
    std::vector<SAppRow> rows{{.appClass  = field.field == CLASS ? text : "ed",
                               .title     = field.field == TITLE ? text : "notes",
                               .stateText = field.field == QUESTION ? state : "closing"}};
    overlay.setRows(std::move(rows));
    auto bar = buildBarTree({.line = line, .palette = CPalette::defaultPalette, .onShowList = {}, .onForceQuit = {}, .onCancel = {}});

    // This choice and the one of the element below follow the same field and must stay in step.
    // For the text "x</i><i>y", the question case expects "asks: x</i><i>y" and the bar "ed asks:
    // x</i><i>y".
    const std::string shown   = field.field == QUESTION ? state : field.field == BAR_LINE ? line : text;
    CTextElement*     element = field.field == HEADING    ? overlay.topLabelText.get()
                                : field.field == CLASS    ? overlay.row(0)->classText.get()
                                : field.field == TITLE    ? overlay.row(0)->titleText.get()
                                : field.field == QUESTION ? overlay.row(0)->stateText.get()
                                                          : bar.lineText.get();
    // An infinite width limit keeps the text from wrapping, so the whole string is measured as one
    // line. Half a pixel of slack covers rounding but is far less than a swallowed tag would take
    // away.
    EXPECT_NEAR(element->intrinsicSize(INFINITY).x, plainWidth(shown, CFontSize(field.font, 1.F).pixels(), field.italic), 0.5);
}

// Five fields times five texts give 25 cases. The texts hold characters a test name may not have,
// so the index stands in for them; the last generator runs fastest, so Class_7 is the class field
// with "<i>Bye</i>".
INSTANTIATE_TEST_SUITE_P(Table, CLiteralField, ::testing::Combine(::testing::ValuesIn(FIELDS), ::testing::ValuesIn(MARKUP_LOOKING)),
                         [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::to_string(info.index); });

// The same characters as markup and as literal text, measured one after the other: neither takes the other's size.
TEST(LiteralText, MarkupAndLiteralOfTheSameTextMeasureApart) {
    for (const auto& text : MARKUP_LOOKING) {
        SCOPED_TRACE(text);
        const double markup  = textElement(text, false)->intrinsicSize(INFINITY).x;
        const double literal = textElement(text, true)->intrinsicSize(INFINITY).x;
        EXPECT_NEAR(literal, plainWidth(text, CFontSize(FONT_TEXT, 1.F).pixels(), false), 0.5);
        // This text has no <i> tag, so no gap is demanded. The others each lose at least "<i>" and
        // "</i>", seven characters, when read as markup, and must come out more than 10 pixels
        // narrower.
        if (text != "a < b & <c>") {
            EXPECT_LT(markup, literal - 10);
        }
    }
    // A literal text stays literal when it is changed.
    auto element = textElement("a", true);
    // The first text has no tags, the second has two: if the change dropped the literal setting,
    // the width would shrink to that of "Bye".
    element->setText("<i>Bye</i>");
    EXPECT_NEAR(element->intrinsicSize(INFINITY).x, plainWidth("<i>Bye</i>", CFontSize(FONT_TEXT, 1.F).pixels(), false), 0.5);
}

// A row's title keeps the italic look it had when it was our markup: painted exactly as "<i>title</i>" was.
TEST(LiteralText, RowTitlePaintsAsTheItalicMarkupDid) {
    CTestHost host;
    // Each call paints one text in a tree of its own on the shared host. The tree ends with the
    // call; the pixels remain in the caller's image.
    auto      paintTitle = [&](const CSharedPointer<CTextElement>& text, CImage& img) {
        // Placed as the row places its title, left and centred vertically.
        text->setPlacementMode(PLACEMENT_BY_FLAGS);
        text->setPlacementFlag(PLACE_LEFT, true);
        text->setPlacementFlag(PLACE_CENTER_V, true);
        CElementTree tree(&host);
        tree.root()->addChild(text);
        tree.setSize({300, 40});
        img.paint(tree);
    };
    auto overlay = buildOverlayTree({.topLabel = "x", .palette = CPalette::defaultPalette, .onCancel = {}, .onForceQuit = {}});
    const std::vector<SAppRow> rows{{.appClass = "ed", .title = "Document 1 - Editor"}};
    overlay.setRows(rows);
    // The element the row itself uses, so its italics come from the program's code and not from
    // this test.
    const auto title = overlay.row(0)->titleText;
    CImage     row(300, 40), markup(300, 40), upright(300, 40);
    paintTitle(title, row);
    // Same words, colour and size as the row's title, leaving the source of the italics as the
    // difference under test.
    paintTitle(CTextBuilder::begin()->text("<i>Document 1 - Editor</i>")->color(overlay.textColor)->fontSize({FONT_TEXT, 1.F})->commence(),
               markup);
    // The control: the same title without tags, drawn upright.
    paintTitle(CTextBuilder::begin()->text("Document 1 - Editor")->color(overlay.textColor)->fontSize({FONT_TEXT, 1.F})->commence(),
               upright);
    // Two blank images would also be equal, so the title must first be seen to have left ink.
    EXPECT_GT(row.countDiffering(0, 0, 300, 40, 0), 100);
    int differing = 0, fromUpright = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 300; ++x) {
            differing += row.pixel(x, y) != markup.pixel(x, y);
            fromUpright += row.pixel(x, y) != upright.pixel(x, y);
        }
    // No tolerance: every one of the 300 * 40 pixels has to match. The check below then shows that
    // the match is in italics, since three upright texts would pass this one as well.
    EXPECT_EQ(differing, 0);
    EXPECT_GT(fromUpright, 100);
}

namespace {
    // Repeats a phrase of 22 characters until there are enough, then cuts to the exact length: for
    // 400 that is 19 copies, 418 characters, less the last 18. The cut may fall inside a word.
    std::string words(size_t chars) {
        std::string s;
        while (s.size() < chars)
            s += "Goodbye and thank you ";
        return s.substr(0, chars);
    }

    // A heading to try and the window to try it in. The name becomes part of the test's name, so
    // it must be unique and made of letters, digits or underscores.
    struct SHeadingCase {
        const char* name;
        std::string heading;
        Vector2D    window;
    };

    void PrintTo(const SHeadingCase& c, std::ostream* os) {
        *os << c.name;
    }

    class CLongHeading : public ::testing::TestWithParam<SHeadingCase> {};

    struct SPlaces {
        SBox heading, list, buttons, cancel, forceQuit;
    };

    // Builds a fresh overlay with three rows for each call, so two results for the same window
    // differ by the heading alone. The boxes are returned by value because the tree they come from
    // ends here.
    SPlaces placesWith(const std::string& heading, Vector2D window) {
        CTestHost    host;
        CElementTree tree(&host);
        auto overlay = buildOverlayTree({.topLabel = heading, .palette = CPalette::defaultPalette, .onCancel = {}, .onForceQuit = {}});
        overlay.attachTo(tree.root());
        setRows(overlay, sampleApps(3));
        tree.setSize(window);
        // Reads straight through the entry found, so an element asked for here has to be part of
        // the layout.
        const auto at = [&](const auto& e) { return tree.layout().find(e.get())->box; };
        return {at(overlay.topLabelText), at(overlay.listHolder), at(overlay.buttonRow), at(overlay.cancelButton),
                at(overlay.forceQuitButton)};
    }
} // namespace

// The heading takes two lines at most; the list loses no more than the second line, and the buttons stay exactly
// where they are under the default heading, flush with the panel's bottom.
TEST_P(CLongHeading, KeepsTheListAndTheButtonsInPlace) {
    const auto&   c         = GetParam();
    const SPlaces usual     = placesWith("Shutting down...", c.window);
    const SPlaces long_     = placesWith(c.heading, c.window);
    // The default heading fits on one line, so its height serves as the unit for the limits below.
    const double  oneLine   = usual.heading.h;
    // The panel takes the middle half of the window: from 320 to 960 in a window 1280 wide.
    const double  panelLeft = c.window.x / 4, panelRight = c.window.x * 3 / 4;

    // Together with the next check this means two lines: more than one and a half, and at most two
    // with a pixel for rounding.
    EXPECT_GT(long_.heading.h, 1.5 * oneLine);
    EXPECT_LE(long_.heading.h, 2 * oneLine + 1);
    EXPECT_GE(long_.heading.x, panelLeft);
    EXPECT_LE(long_.heading.x + long_.heading.w, panelRight + 0.5);
    EXPECT_GE(long_.list.h, usual.list.h - oneLine - 1);
    // Compared exactly, position and size alike: a button that moved with the heading's length
    // could slip away from under the pointer.
    EXPECT_EQ(long_.buttons, usual.buttons);
    EXPECT_EQ(long_.cancel, usual.cancel);
    EXPECT_EQ(long_.forceQuit, usual.forceQuit);
    EXPECT_LE(long_.forceQuit.y + long_.forceQuit.h, c.window.y);
}

// The cases reach the limit in different ways: by many words, by a single word with no place to
// break, and by line breaks in a text that is short in every line.
INSTANTIATE_TEST_SUITE_P(Table, CLongHeading,
                         ::testing::Values(SHeadingCase{"Words400", words(400), {1280, 720}},
                                           SHeadingCase{"Words3000", words(3000), {1280, 720}},
                                           SHeadingCase{"Words3000FullHd", words(3000), {1920, 1080}},
                                           SHeadingCase{"OneWord3000", std::string(3000, 'W'), {1280, 720}},
                                           SHeadingCase{"ManyLineBreaks", "one\ntwo\nthree\nfour\nfive\nsix", {1280, 720}},
                                           SHeadingCase{"MarkupLooking3000",
                                                        [] {
                                                            // The 11 characters are added 273 times, 3003 in
                                                            // all, and not cut, so that the last tag stays
                                                            // whole.
                                                            std::string s;
                                                            while (s.size() < 3000)
                                                                s += "<i>Bye</i> ";
                                                            return s;
                                                        }(),
                                                        {1280, 720}}),
                         [](const auto& info) { return std::string(info.param.name); });
