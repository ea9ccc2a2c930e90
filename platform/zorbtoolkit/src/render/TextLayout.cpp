// SPDX-License-Identifier: MIT
#include "TextLayout.hpp"

#include <zorbtoolkit/Backend.hpp>

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <unordered_map>

namespace Zorbtoolkit {
    namespace {
        // One context for every layout of the thread. Metrics are not hinted, so that a text measures the same
        // at every output scale and the layout computed in logical px holds when painting at 2x.
        PangoContext* sharedContext() {
            static PangoContext* context = [] {
                PangoContext*         ctx     = pango_font_map_create_context(pango_cairo_font_map_get_default());
                cairo_font_options_t* options = cairo_font_options_create();
                cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
                cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
                cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
                pango_cairo_context_set_font_options(ctx, options);
                cairo_font_options_destroy(options);
                return ctx;
            }();
            return context;
        }

        // Layout widths in pango units are ints; anything wider than this is "do not wrap".
        constexpr double MAX_WRAP_WIDTH = 1e6;
        constexpr double NOT_SET        = -2;

        // Breaking at words and, for a word wider than the line, between characters reads best, but pango takes
        // quadratic time over a long run without a break opportunity; such text breaks between characters.
        constexpr size_t MAX_WORD_BYTES = 256;

        // Line breaks become U+2028 LINE SEPARATOR: pango breaks the line there, but the text stays one
        // paragraph, so that a line limit (which pango applies per paragraph) holds for the whole text.
        void foldParagraphs(SMarkupText& markup) {
            static constexpr std::string_view LINE_SEPARATOR = "\u2028";
            if (markup.text.find_first_of("\r\n") == std::string::npos) return;
            std::string         folded;
            std::vector<size_t> shiftAt; // byte offsets of the original text where one more byte was added
            folded.reserve(markup.text.size() + 32);
            for (size_t i = 0; i < markup.text.size(); ++i) {
                const char c = markup.text[i];
                if (c != '\r' && c != '\n') {
                    folded += c;
                    continue;
                }
                // "\r\n" is one break.
                if (c == '\r' && i + 1 < markup.text.size() && markup.text[i + 1] == '\n') {
                    folded += LINE_SEPARATOR;
                    shiftAt.push_back(i + 1);
                    ++i;
                    continue;
                }
                folded += LINE_SEPARATOR;
                shiftAt.push_back(i + 1);
                shiftAt.push_back(i + 1);
            }
            const auto moved = [&](size_t offset) {
                return offset + static_cast<size_t>(std::upper_bound(shiftAt.begin(), shiftAt.end(), offset) - shiftAt.begin());
            };
            for (auto& run : markup.italics) {
                run.start = moved(run.start);
                run.end   = moved(run.end);
            }
            markup.text = std::move(folded);
        }

        bool hasRightToLeftLine(PangoLayout* layout) {
            for (GSList* l = pango_layout_get_lines_readonly(layout); l; l = l->next)
                if (static_cast<PangoLayoutLine*>(l->data)->resolved_dir == PANGO_DIRECTION_RTL) return true;
            return false;
        }

        PangoWrapMode wrapModeFor(std::string_view text) {
            size_t run = 0;
            for (const char c : text) {
                run = (c == ' ' || c == '\t' || c == '\n') ? 0 : run + 1;
                if (run > MAX_WORD_BYTES) return PANGO_WRAP_CHAR;
            }
            return PANGO_WRAP_WORD_CHAR;
        }

        // Unwrapped sizes of texts measured lately, by font size, style and text. The program drops and rebuilds
        // every row of its list whenever anything changes; with this, the rows that did not change cost no
        // pango work until they scroll into view. Two generations keep it bounded without bookkeeping per entry:
        // a full current generation becomes the previous one, and whatever is found there moves back.
        class CMeasureCache {
        public:
            static CMeasureCache& get() {
                static CMeasureCache cache;
                return cache;
            }

            // The same characters measure differently as markup and as literal text, upright and in italics.
            static std::string keyOf(std::string_view text, double pixels, const STextStyle& style) {
                std::string key(sizeof(double) + sizeof(int), '\0');
                std::memcpy(key.data(), &pixels, sizeof(double));
                std::memcpy(key.data() + sizeof(double), &style.maxLines, sizeof(int));
                key += style.literal ? 'L' : 'M';
                key += style.italic ? 'I' : 'U';
                key += text;
                return key;
            }

            std::optional<Zorbutils::Math::Vector2D> find(const std::string& key) {
                if (const auto it = m_current.find(key); it != m_current.end()) return it->second;
                const auto it = m_previous.find(key);
                if (it == m_previous.end()) return std::nullopt;
                const auto size = it->second;
                insert(key, size);
                return size;
            }

            void insert(const std::string& key, Zorbutils::Math::Vector2D size) {
                if (m_current.size() >= GENERATION_SIZE) {
                    m_previous = std::move(m_current);
                    m_current.clear();
                }
                m_current.insert_or_assign(key, size);
            }

            void clear() {
                m_current.clear();
                m_previous.clear();
            }

        private:
            static constexpr size_t GENERATION_SIZE = 8192;

            std::unordered_map<std::string, Zorbutils::Math::Vector2D> m_current, m_previous;
        };

        constexpr std::string_view DEFAULT_FAMILY = "Sans";

        std::string& fontFamily() {
            static std::string family(DEFAULT_FAMILY);
            return family;
        }
    } // namespace

    const std::string& currentFontFamily() {
        return fontFamily();
    }

    CTextLayout::CTextLayout(std::string_view text, double pixels, const STextStyle& style) : m_pixels(pixels), m_style(style) {
        m_style.maxLines = std::max(m_style.maxLines, 0);
        parse(text);
    }

    CTextLayout::~CTextLayout() {
        if (m_layout) g_object_unref(m_layout);
    }

    void CTextLayout::parse(std::string_view text) {
        m_markup = m_style.literal ? literalText(text) : parseMarkup(text);
        if (m_style.maxLines > 0) foldParagraphs(m_markup);
        m_cacheKey = CMeasureCache::keyOf(text, m_pixels, m_style);
    }

    void CTextLayout::setText(std::string_view text) {
        parse(text);
        m_haveNatural  = false;
        m_wrappedWidth = -1;
        if (m_layout) {
            g_object_unref(m_layout);
            m_layout = nullptr;
        }
    }

    PangoLayout* CTextLayout::layoutAt(double width) {
        if (!m_layout) {
            m_layout                   = pango_layout_new(sharedContext());
            PangoFontDescription* font = pango_font_description_new();
            pango_font_description_set_family(font, fontFamily().c_str());
            pango_font_description_set_absolute_size(font, m_pixels * PANGO_SCALE);
            if (m_style.italic) pango_font_description_set_style(font, PANGO_STYLE_ITALIC);
            pango_layout_set_font_description(m_layout, font);
            pango_font_description_free(font);
            pango_layout_set_wrap(m_layout, wrapModeFor(m_markup.text));
            pango_layout_set_text(m_layout, m_markup.text.data(), static_cast<int>(m_markup.text.size()));
            PangoAttrList* attrs = makeAttributes(m_markup);
            pango_layout_set_attributes(m_layout, attrs);
            pango_attr_list_unref(attrs);
            if (m_style.maxLines > 0) {
                // A line count limits each paragraph; the text is one (see foldParagraphs).
                pango_layout_set_ellipsize(m_layout, PANGO_ELLIPSIZE_END);
                pango_layout_set_height(m_layout, -m_style.maxLines);
            }
            // A new layout does not wrap; a limited one needs a width even so.
            m_layoutWidth = m_style.maxLines > 0 ? NOT_SET : -1;
        }
        const double wanted = (std::isfinite(width) && width >= 0 && width < MAX_WRAP_WIDTH) ? width : -1;
        if (wanted != m_layoutWidth) {
            // Pango ellipsizes only text that has a width: a limited text that need not wrap gets the widest one.
            const double set = wanted < 0 && m_style.maxLines > 0 ? MAX_WRAP_WIDTH : wanted;
            pango_layout_set_width(m_layout, set < 0 ? -1 : static_cast<int>(std::ceil(set * PANGO_SCALE)));
            m_layoutWidth = wanted;
        }
        return m_layout;
    }

    Zorbutils::Math::Vector2D CTextLayout::extents(PangoLayout* layout) const {
        PangoRectangle logical{};
        pango_layout_get_extents(layout, nullptr, &logical);
        return {std::max(0.0, static_cast<double>(logical.width) / PANGO_SCALE),
                std::max(0.0, static_cast<double>(logical.height) / PANGO_SCALE)};
    }

    Zorbutils::Math::Vector2D CTextLayout::measure(double maxWidth) {
        if (!m_haveNatural) {
            auto& cache = CMeasureCache::get();
            if (const auto known = cache.find(m_cacheKey))
                m_natural = *known;
            else {
                m_natural = extents(layoutAt(-1));
                cache.insert(m_cacheKey, m_natural);
            }
            m_haveNatural = true;
        }
        if (!std::isfinite(maxWidth) || maxWidth >= m_natural.x) return m_natural;
        maxWidth = std::max(0.0, maxWidth);
        if (maxWidth != m_wrappedWidth) {
            m_wrapped      = extents(layoutAt(maxWidth));
            m_wrapped.x    = std::min(m_wrapped.x, maxWidth);
            m_wrappedWidth = maxWidth;
        }
        return m_wrapped;
    }

    void CTextLayout::draw(cairo_t* cr, double x, double y, double width, const CZorbColor& color) {
        // Pango aligns each paragraph by the direction of its first strong letter, within the layout's width. A
        // text that fits keeps the layout it was measured with, unless a line of it reads right to left: that one is
        // laid out at the box's width, so that it ends at the box's right edge rather than at a far-off one (a
        // limited text measures at the widest width).
        const auto natural = measure(INFINITY);
        double     at      = std::isfinite(width) ? std::max(width, 0.0) : -1;
        if (at < 0 || (at >= natural.x && !hasRightToLeftLine(layoutAt(-1)))) at = -1;
        PangoLayout* layout = layoutAt(at);
        setSourceColor(cr, color);
        cairo_move_to(cr, x, y);
        pango_cairo_show_layout(cr, layout);
    }

    void prepareFonts() {
        (void)sharedContext();
    }

    void setFont(std::string_view description) {
        PangoFontDescription* font   = pango_font_description_from_string(std::string(description).c_str());
        const char*           family = pango_font_description_get_family(font);
        const std::string     wanted(family && *family ? family : DEFAULT_FAMILY);
        fontScale() = 1;
        if ((pango_font_description_get_set_fields(font) & PANGO_FONT_MASK_SIZE) && pango_font_description_get_size(font) > 0) {
            // Points at the 96 dpi pango-cairo lays out at, unless given in pixels ("12px").
            const double size   = static_cast<double>(pango_font_description_get_size(font)) / PANGO_SCALE;
            const double pixels = pango_font_description_get_size_is_absolute(font) ? size : size * 96.0 / 72.0;
            fontScale()         = pixels / CFontSize(FONT_TEXT, 1.F).pixels();
        }
        pango_font_description_free(font);
        if (wanted == fontFamily()) return;
        fontFamily() = wanted;
        // Sizes measured in another family no longer hold.
        CMeasureCache::get().clear();
    }

    void roundedRectanglePath(cairo_t* cr, double x, double y, double w, double h, double radius) {
        const double r = std::clamp(radius, 0.0, std::min(w, h) / 2);
        if (r <= 0) {
            cairo_rectangle(cr, x, y, w, h);
            return;
        }
        constexpr double PI = std::numbers::pi;
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + w - r, y + r, r, -PI / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, PI / 2);
        cairo_arc(cr, x + r, y + h - r, r, PI / 2, PI);
        cairo_arc(cr, x + r, y + r, r, PI, 3 * PI / 2);
        cairo_close_path(cr);
    }

    void setSourceColor(cairo_t* cr, const CZorbColor& color) {
        const auto channel = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
        cairo_set_source_rgba(cr, channel(color.r), channel(color.g), channel(color.b), channel(color.a));
    }
} // namespace Zorbtoolkit
