// SPDX-License-Identifier: MIT
#include <zorbtoolkit/Markup.hpp>

#include <zorbutils/Utf8.hpp>

#include <climits>

namespace Zorbtoolkit {
    namespace {
        // Converts markup or literal text into clean UTF-8 with a list of italic byte ranges, and
        // those ranges into pango attributes. One parser serves both kinds of text; for literal
        // text it leaves tags as ordinary characters. It walks the input once, taking a tag, a NUL
        // or one UTF-8 sequence per step, until the input ends or the byte limit is hit. The
        // ranges count bytes of the output, not of the input.
        constexpr std::string_view ELLIPSIS  = "\xE2\x80\xA6";
        constexpr std::string_view OPEN_TAG  = "<i>";
        constexpr std::string_view CLOSE_TAG = "</i>";

        class CMarkupParser {
        public:
            CMarkupParser(std::string_view in, size_t maxBytes, bool tags) : m_in(in), m_max(maxBytes), m_tags(tags) {}

            SMarkupText run() {
                size_t i = 0;
                while (i < m_in.size() && !m_full) {
                    if (m_tags && m_in.substr(i).starts_with(OPEN_TAG)) {
                        openItalic();
                        i += OPEN_TAG.size();
                    } else if (m_depth > 0 && m_in.substr(i).starts_with(CLOSE_TAG)) {
                        closeItalic();
                        i += CLOSE_TAG.size();
                    } else if (m_in[i] == '\0') {
                        append(Zorbutils::Text::UTF8_REPLACEMENT);
                        ++i;
                    } else {
                        const auto sequence = Zorbutils::Text::utf8SequenceAt(m_in.substr(i));
                        // An invalid sequence turns into one replacement character. Its length
                        // must be at least 1, or the loop would not advance.
                        append(sequence.valid ? m_in.substr(i, sequence.length) : Zorbutils::Text::UTF8_REPLACEMENT);
                        i += sequence.length;
                    }
                }
                if (m_depth > 0) {
                    // One close then ends all tags still open, whether the input left them
                    // unclosed or the limit cut it short.
                    m_depth = 1;
                    closeItalic();
                }
                return std::move(m_out);
            }

        private:
            void openItalic() {
                // Only the outermost tag records a start; nested ones just raise the depth.
                if (m_depth++ == 0) m_runStart = m_out.text.size();
            }

            void closeItalic() {
                if (--m_depth > 0) return;
                const size_t end = m_out.text.size();
                // Tags with nothing between them leave no range.
                if (end == m_runStart) return;
                // Touching ranges are merged: 0 to 3 followed by 3 to 5 becomes 0 to 5.
                if (!m_out.italics.empty() && m_out.italics.back().end == m_runStart)
                    m_out.italics.back().end = end;
                else
                    m_out.italics.push_back({m_runStart, end});
            }

            void append(std::string_view piece) {
                // Pieces are added whole, so the cut never splits a character. The ellipsis comes
                // on top of the limit: with a limit of 4, three bytes and a two-byte piece end as
                // 3 + 3 = 6 bytes.
                if (m_out.text.size() + piece.size() > m_max) {
                    m_out.text += ELLIPSIS;
                    m_full = true;
                    return;
                }
                m_out.text += piece;
            }

            std::string_view m_in;
            size_t           m_max;
            bool             m_tags;
            SMarkupText      m_out;
            size_t           m_depth    = 0;
            size_t           m_runStart = 0;
            bool             m_full     = false;
        };
    } // namespace

    SMarkupText parseMarkup(std::string_view markup, size_t maxBytes) {
        return CMarkupParser(markup, maxBytes, true).run();
    }

    SMarkupText literalText(std::string_view text, size_t maxBytes) {
        return CMarkupParser(text, maxBytes, false).run();
    }

    PangoAttrList* makeAttributes(const SMarkupText& markup) {
        PangoAttrList* list = pango_attr_list_new();
        for (const auto& run : markup.italics) {
            // Pango's indexes are unsigned ints. The ranges are in ascending order, so once one is
            // too large the later ones are too.
            if (run.end > UINT_MAX) break;
            PangoAttribute* attr = pango_attr_style_new(PANGO_STYLE_ITALIC);
            attr->start_index    = static_cast<guint>(run.start);
            attr->end_index      = static_cast<guint>(run.end);
            // The list takes ownership of the attribute; the caller must release the returned
            // list.
            pango_attr_list_insert(list, attr);
        }
        return list;
    }
} // namespace Zorbtoolkit
