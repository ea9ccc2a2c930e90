// SPDX-License-Identifier: MIT
// The toolkit's tiny markup. Compared with a plain model: "<i>" always opens, "</i>" closes only
// when one is open, and every other byte is text, repaired as UTF-8 by the IPC's own repair (an
// independent implementation of the same rule). So no character outside a tag is ever lost.

#include "FuzzCheck.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pango/pango.h>
#include <zorbtoolkit/Markup.hpp>

#include <zorbutils/Utf8.hpp>

using Zorbtoolkit::SItalicRun;
using Zorbtoolkit::SMarkupText;

namespace {
    // Runs the markup parser without a limit and compares its text and italic runs with those of a
    // byte-by-byte model, then uses that verified result as the reference for shortened parses.
    // model() records italics per byte and runsOf() turns them into the ranges the parser reports.
    // Literal text goes through the same steps with a model that knows no tags. checkCut() relies
    // on its uncut argument being valid UTF-8, so the full results are checked first.
    constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    constexpr std::string_view ELLIPSIS    = "\xE2\x80\xA6";

    struct SModel {
        std::string       text;
        std::vector<bool> italic; // per byte of text
    };

    // For "a<i>b</i>c" the text is "abc" and only byte 1 is italic. Tags nest by depth, and an
    // unclosed one stays in force to the end.
    SModel model(std::string_view markup) {
        SModel      out;
        size_t      depth = 0;
        std::string pending;
        // Has to run before depth changes, since pending text takes the style in force when it was
        // read. It also means that a sequence split by a tag is repaired as two pieces and never
        // joined across it.
        auto        flush = [&] {
            for (const char c : Zorbutils::Text::sanitizeUtf8(pending)) {
                // NUL is valid UTF-8 and can survive the repair, so it is replaced here. The
                // replacement is three bytes long, and italic grows by the same number to stay in
                // step with text.
                const std::string_view piece = c == '\0' ? REPLACEMENT : std::string_view(&c, 1);
                out.text += piece;
                out.italic.insert(out.italic.end(), piece.size(), depth > 0);
            }
            pending.clear();
        };
        for (size_t i = 0; i < markup.size(); ++i) {
            const std::string_view rest = markup.substr(i);
            if (rest.starts_with("<i>")) {
                flush();
                ++depth;
                // The loop's own increment skips the tag's last byte.
                i += 2;
            } else if (depth > 0 && rest.starts_with("</i>")) {
                flush();
                --depth;
                i += 3;
            } else
                pending += markup[i];
        }
        flush();
        return out;
    }

    // Literal text: every byte is text, tags included, repaired in the same way.
    std::string literalModel(std::string_view text) {
        std::string out;
        for (const char c : Zorbutils::Text::sanitizeUtf8(text))
            out += c == '\0' ? REPLACEMENT : std::string_view(&c, 1);
        return out;
    }

    // Touching italic bytes merge into one half-open range, so "<i>a</i><i>b</i>" gives the single
    // run 0 to 2, and an empty "<i></i>" gives none.
    std::vector<SItalicRun> runsOf(const std::vector<bool>& italic) {
        std::vector<SItalicRun> runs;
        for (size_t i = 0; i < italic.size(); ++i) {
            if (!italic[i]) continue;
            if (!runs.empty() && runs.back().end == i)
                runs.back().end = i + 1;
            else
                runs.push_back({i, i + 1});
        }
        return runs;
    }

    // Meaningful only for the first byte of a valid sequence; a continuation byte would be counted
    // as a lead.
    size_t sequenceLength(unsigned char lead) {
        return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }

    void checkAttributes(const SMarkupText& parsed) {
        PangoAttrList* list       = Zorbtoolkit::makeAttributes(parsed);
        GSList*        attributes = pango_attr_list_get_attributes(list);
        FUZZ_CHECK(g_slist_length(attributes) == parsed.italics.size());
        // Pango hands back a new list of copied attributes, so both are freed here, apart from the
        // attribute list itself.
        g_slist_free_full(attributes, reinterpret_cast<GDestroyNotify>(pango_attribute_destroy));
        pango_attr_list_unref(list);
    }

    // A cut text is a whole-character prefix of the uncut one that fills the limit, then an ellipsis.
    void checkCut(const SMarkupText& cut, const SMarkupText& whole, size_t maxBytes) {
        FUZZ_CHECK(FuzzSupport::isValidUtf8(cut.text));
        if (whole.text.size() <= maxBytes) {
            FUZZ_CHECK(cut.text == whole.text);
            FUZZ_CHECK(cut.italics == whole.italics);
            return;
        }
        FUZZ_CHECK(cut.text.ends_with(ELLIPSIS));
        const std::string_view kept = std::string_view(cut.text).substr(0, cut.text.size() - ELLIPSIS.size());
        // The limit covers the kept text only; the ellipsis comes on top, so a cut text may be up
        // to three bytes longer than maxBytes.
        FUZZ_CHECK(kept.size() <= maxBytes);
        FUZZ_CHECK(std::string_view(whole.text).starts_with(kept));
        // The next character must not have fitted. With a limit of 4 and "abc" followed by a
        // two-byte character, 3 + 2 = 5 exceeds 4, so keeping 3 bytes is right. The index is in
        // range because kept is shorter than the whole text.
        FUZZ_CHECK(kept.size() + sequenceLength(static_cast<unsigned char>(whole.text[kept.size()])) > maxBytes);
        for (const auto& run : cut.italics)
            FUZZ_CHECK(run.start < run.end && run.end <= cut.text.size());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view markup(reinterpret_cast<const char*>(data), size);

    const SMarkupText whole    = Zorbtoolkit::parseMarkup(markup, SIZE_MAX);
    const SModel      expected = model(markup);
    FUZZ_CHECK(FuzzSupport::isValidUtf8(whole.text));
    FUZZ_CHECK(whole.text == expected.text);
    FUZZ_CHECK(whole.italics == runsOf(expected.italic));
    checkAttributes(whole);

    // Limits of 0 to 63 make cuts common even for short inputs; at 0, any non-empty text shrinks
    // to the ellipsis alone.
    const size_t maxBytes = size > 0 ? data[0] % 64 : 0;
    checkCut(Zorbtoolkit::parseMarkup(markup, maxBytes), whole, maxBytes);
    // Without an argument the parser's limit is expected to be 4096 bytes.
    checkCut(Zorbtoolkit::parseMarkup(markup), whole, 4096);

    const SMarkupText literal = Zorbtoolkit::literalText(markup, SIZE_MAX);
    FUZZ_CHECK(literal.text == literalModel(markup));
    FUZZ_CHECK(literal.italics.empty());
    checkCut(Zorbtoolkit::literalText(markup, maxBytes), literal, maxBytes);
    return 0;
}
