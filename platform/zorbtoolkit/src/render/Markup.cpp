#include <zorbtoolkit/Markup.hpp>

#include <climits>

namespace Zorbtoolkit {
    namespace {
        constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
        constexpr std::string_view ELLIPSIS    = "\xE2\x80\xA6";
        constexpr std::string_view OPEN_TAG    = "<i>";
        constexpr std::string_view CLOSE_TAG   = "</i>";

        // Length of the well-formed UTF-8 sequence at `s[i]`, or, negated, how many bytes form the maximal
        // ill-formed subpart to replace by one U+FFFD (the usual recommendation, so "\xE2\x82" + "A" is one
        // replacement followed by "A").
        int sequenceLength(std::string_view s, size_t i) {
            const auto lead = static_cast<unsigned char>(s[i]);
            if (lead < 0x80) return 1;
            int           len = 0;
            unsigned char lo = 0x80, hi = 0xBF;
            if (lead >= 0xC2 && lead <= 0xDF)
                len = 2;
            else if (lead >= 0xE0 && lead <= 0xEF) {
                len = 3;
                if (lead == 0xE0) lo = 0xA0; // overlong
                if (lead == 0xED) hi = 0x9F; // surrogates
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                len = 4;
                if (lead == 0xF0) lo = 0x90; // overlong
                if (lead == 0xF4) hi = 0x8F; // above U+10FFFF
            } else
                return -1;

            for (int k = 1; k < len; ++k) {
                if (i + k >= s.size()) return -k;
                const auto c  = static_cast<unsigned char>(s[i + k]);
                const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
                if (!ok) return -k;
            }
            return len;
        }

        class CMarkupParser {
        public:
            CMarkupParser(std::string_view in, size_t maxBytes) : m_in(in), m_max(maxBytes) {}

            SMarkupText run() {
                size_t i = 0;
                while (i < m_in.size() && !m_full) {
                    if (m_in.substr(i).starts_with(OPEN_TAG)) {
                        openItalic();
                        i += OPEN_TAG.size();
                    } else if (m_depth > 0 && m_in.substr(i).starts_with(CLOSE_TAG)) {
                        closeItalic();
                        i += CLOSE_TAG.size();
                    } else if (m_in[i] == '\0') {
                        append(REPLACEMENT);
                        ++i;
                    } else {
                        const int len = sequenceLength(m_in, i);
                        if (len > 0)
                            append(m_in.substr(i, len));
                        else
                            append(REPLACEMENT);
                        i += len > 0 ? len : -len;
                    }
                }
                if (m_depth > 0) {
                    m_depth = 1;
                    closeItalic();
                }
                return std::move(m_out);
            }

        private:
            void openItalic() {
                if (m_depth++ == 0) m_runStart = m_out.text.size();
            }

            void closeItalic() {
                if (--m_depth > 0) return;
                const size_t end = m_out.text.size();
                if (end == m_runStart) return;
                if (!m_out.italics.empty() && m_out.italics.back().end == m_runStart)
                    m_out.italics.back().end = end;
                else
                    m_out.italics.push_back({m_runStart, end});
            }

            void append(std::string_view piece) {
                if (m_out.text.size() + piece.size() > m_max) {
                    m_out.text += ELLIPSIS;
                    m_full = true;
                    return;
                }
                m_out.text += piece;
            }

            std::string_view m_in;
            size_t           m_max;
            SMarkupText      m_out;
            size_t           m_depth    = 0;
            size_t           m_runStart = 0;
            bool             m_full     = false;
        };
    } // namespace

    SMarkupText parseMarkup(std::string_view markup, size_t maxBytes) {
        return CMarkupParser(markup, maxBytes).run();
    }

    PangoAttrList* makeAttributes(const SMarkupText& markup) {
        PangoAttrList* list = pango_attr_list_new();
        for (const auto& run : markup.italics) {
            if (run.end > UINT_MAX) break;
            PangoAttribute* attr = pango_attr_style_new(PANGO_STYLE_ITALIC);
            attr->start_index    = static_cast<guint>(run.start);
            attr->end_index      = static_cast<guint>(run.end);
            pango_attr_list_insert(list, attr);
        }
        return list;
    }
} // namespace Zorbtoolkit
