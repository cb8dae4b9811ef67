// The PDF renderer: cairo's PDF surface with Pango (HarfBuzz shaping, fontconfig fonts, subset
// embedding with ToUnicode maps). Lines are broken greedily at spaces, measured with the faces'
// glyph advances (text_width_mm), and over-long words are split; pages are laid out first, so the
// page count is known when the header and footer zones are drawn.
#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <hb.h>
#include <pango/pangocairo.h>
#include <woff2/decode.h>
#include <woff2/output.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/compile_render/renderers.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::compile_render {

using compile_service::CompileError;

// Sums the advances in font units, then scales: units over units per em give ems, times the size
// gives points, times 0.352778 (25.4 / 72) gives millimetres. Ten characters of 500 in a face of
// 1000 units are 5 em, at 12 pt 60 pt or about 21.2 mm. Decoding moves `i` on, so the loop counts
// characters and not bytes.
float text_width_mm(FontMetrics& face, std::string_view text, float size_pt) {
    if (text.empty()) return 0.0f;
    const std::uint32_t upem = std::max<std::uint32_t>(face.units_per_em(), 1);
    double sum = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t a = face.advance(platform::utf8::decode(text, i));
        // HbMetrics reports 0 for a character the face lacks. Half an em stands in for it, because
        // Pango then draws a glyph from another font or a box, which takes room as well.
        // break_lines uses the same rule.
        sum += a == 0 ? upem * 0.5 : a;
    }
    return static_cast<float>(sum / upem * size_pt * 0.352778);
}

namespace {

constexpr const char* kTarget = "compile_render";
constexpr double kPtPerMm = 72.0 / 25.4;

// ---------------------------------------------------------------------------------------------
// Fonts

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The installed families, lower-cased. Read once, and again after add_font_folder brought more.
std::mutex families_mutex;
// Guarded by `families_mutex`. The set is const and handed out by shared pointer, so a caller can
// go on reading it without the lock even when the cache is dropped meanwhile.
std::shared_ptr<const std::set<std::string>> families_cache;

// The lock is held while fontconfig is asked, so two first callers do not both build the list. The
// empty pattern matches every font. One font can carry several family names, such as a localised
// one beside the English one, so the inner loop asks for name 0, 1, 2 and so on until there is
// none.
std::shared_ptr<const std::set<std::string>> installed_families() {
    std::lock_guard lock(families_mutex);
    if (families_cache) return families_cache;
    auto out = std::make_shared<std::set<std::string>>();
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, os);
    if (set) {
        for (int i = 0; i < set->nfont; ++i) {
            FcChar8* family = nullptr;
            for (int k = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, k, &family) == FcResultMatch; ++k)
                out->insert(lower(reinterpret_cast<const char*>(family)));
        }
        FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(os);
    FcPatternDestroy(pattern);
    families_cache = std::move(out);
    return families_cache;
}

// Families the project's formats name that Debian carries under metric-compatible names.
std::string metric_alias(const std::string& family) {
    static const std::pair<const char*, const char*> aliases[] = {
        {"times new roman", "Liberation Serif"}, {"times", "Liberation Serif"},  {"courier new", "Liberation Mono"},
        {"courier", "Liberation Mono"},          {"arial", "Liberation Sans"},   {"helvetica", "Liberation Sans"}};
    for (auto [from, to] : aliases)
        if (lower(family) == from) return to;
    return {};
}

// Spaces and quotes of both kinds are stripped from the ends in whatever order they come. A piece
// made of nothing else ends as an empty name, which resolve_family skips.
std::string trim_family(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return std::string(s);
}

// The family to set the text in: the named one (or for a stack, the first installed one), its
// metric-compatible stand-in, or fontconfig's serif with a log line.
std::string resolve_family(const compile_service::PagedProfile& page) {
    // The shared pointer has to stay in a local: it keeps the set alive for the whole function,
    // even when add_font_folder resets the cache meanwhile.
    const auto families = installed_families();
    const std::set<std::string>& installed = *families;
    if (installed.empty()) throw CompileError::exporter_unavailable("no fonts are installed");
    std::vector<std::string> candidates;
    // A stack is cut at its commas, so "A, B, serif" gives three candidates. For the last piece
    // find returns npos, with which substr takes the rest, and the loop ends.
    if (page.font_source == compile_service::FontSource::Stack) {
        std::string_view s = page.font_family;
        while (!s.empty()) {
            auto comma = s.find(',');
            candidates.push_back(trim_family(s.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            s.remove_prefix(comma + 1);
        }
    } else {
        candidates.push_back(trim_family(page.font_family));
    }
    // Order decides: a candidate's installed name wins over its alias, and both win over the next
    // candidate. Generic names pass without being in the list, since fontconfig maps them to a
    // real font itself. The name is returned in the spelling it came in.
    for (const std::string& c : candidates) {
        if (c.empty()) continue;
        static const std::set<std::string> generic = {"serif", "sans-serif", "sans", "monospace"};
        if (installed.contains(lower(c)) || generic.contains(lower(c))) return c;
        std::string alias = metric_alias(c);
        if (!alias.empty() && installed.contains(lower(alias))) return alias;
    }
    logging::warn(kTarget, "compile: font family {} not found, using serif", page.font_family);
    return "serif";
}

// Advances of one Pango font's face, in font units, cached per character.
class HbMetrics final : public FontMetrics {
public:
    // Scaling a separate HarfBuzz font to the units per em makes advances come back in font units
    // whatever size the Pango font has, so one object serves different text sizes. hb_font_create
    // takes its own reference on the face, so the Pango font may be released afterwards.
    explicit HbMetrics(PangoFont* font) {
        hb_font_t* pango_hb = pango_font_get_hb_font(font);
        hb_face_t* face = pango_hb ? hb_font_get_face(pango_hb) : hb_face_get_empty();
        upem_ = hb_face_get_upem(face);
        font_ = hb_font_create(face);
        hb_font_set_scale(font_, static_cast<int>(upem_), static_cast<int>(upem_));
        latin_.fill(kUnknown);
    }
    ~HbMetrics() override { hb_font_destroy(font_); }
    HbMetrics(const HbMetrics&) = delete;
    HbMetrics& operator=(const HbMetrics&) = delete;

    std::uint32_t units_per_em() const override { return upem_; }
    // Characters below U+0250 sit in a flat array and the rest in a map, since this runs for each
    // character that is measured. `kUnknown` cannot collide with a real value, as lookup returns 0
    // or a positive signed 32-bit number. A call can fill the caches, so threads must not share an
    // object without a lock.
    std::uint32_t advance(char32_t c) override {
        if (c < latin_.size()) {
            if (latin_[c] == kUnknown) latin_[c] = lookup(c);
            return latin_[c];
        }
        auto it = other_.find(c);
        if (it != other_.end()) return it->second;
        return other_[c] = lookup(c);
    }

private:
    static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
    // Gives 0 for a missing glyph and also for one whose advance is zero or negative; callers
    // cannot tell these apart. Kerning and ligatures play no part, so a sum of these advances can
    // differ from the shaped width.
    std::uint32_t lookup(char32_t c) const {
        hb_codepoint_t glyph = 0;
        if (!hb_font_get_nominal_glyph(font_, c, &glyph)) return 0;
        hb_position_t adv = hb_font_get_glyph_h_advance(font_, glyph);
        return adv > 0 ? static_cast<std::uint32_t>(adv) : 0;
    }
    hb_font_t* font_ = nullptr;
    std::uint32_t upem_ = 1000;
    std::array<std::uint32_t, 0x250> latin_{};
    std::unordered_map<char32_t, std::uint32_t> other_;
};

// ---------------------------------------------------------------------------------------------
// Layout

struct TextStyle {
    std::string family;
    double size = 12;
    bool bold = false, italic = false;
    double line = 12 * 1.15 * 1.5;  // baseline distance
    double before = 0, after = 0;   // space around the paragraph
    double first_indent = 0, left_indent = 0;
    ParagraphAlign align = ParagraphAlign::Left;
};

// `end` is exclusive. Offsets count from the start of the line's text with its list marker
// included, in bytes, which is also how Pango's attributes count.
struct Span {
    std::uint32_t start, end;  // bytes in the line's text
    bool bold, italic, strike, code;
};

// Holds either text or a picture: with `image` set the text stays empty, and `x` and `image_top`
// place the picture. `page` counts from 0, and heights are measured downwards from the top of the
// page.
struct Line {
    std::size_t page = 0;
    double x = 0, baseline = 0, width = 0, avail = 0;
    const TextStyle* style = nullptr;
    ParagraphAlign align = ParagraphAlign::Left;
    bool justify = false;
    std::string text;
    std::vector<Span> spans;
    // A picture instead of text.
    const Picture* image = nullptr;
    double image_w = 0, image_h = 0, image_top = 0;
};

// The digits of `number` as superscript figures.
std::string superscript_figures(std::string_view number) {
    // Indexed by the digit, so 12 gives the figures for 1 and 2 in that order; characters other
    // than digits are dropped.
    static constexpr const char* kFigures[] = {"\u2070", "\u00B9", "\u00B2", "\u00B3", "\u2074",
                                               "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
    std::string out;
    for (char c : number)
        if (c >= '0' && c <= '9') out += kFigures[c - '0'];
    return out;
}

// Whether a character is drawn: not a control character (tabs become spaces), not a surrogate,
// not a non-character (cairo refuses those in the text it maps back to Unicode).
bool drawable(char32_t c) {
    if (c < 0x20) return c == '\t';
    if (c >= 0x7F && c < 0xA0) return false;
    // The mask catches the last two code points of each plane, so U+1FFFE and U+1FFFF are refused
    // as well as U+FFFE and U+FFFF.
    if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || c > 0x10FFFF) return false;
    return true;
}

// Zone text reduced to what can be drawn.
std::string drawable_text(std::string_view t) {
    std::string out;
    std::size_t i = 0;
    while (i < t.size()) {
        std::size_t start = i;
        char32_t c = platform::utf8::decode(t, i);
        // What cannot be drawn becomes a space here, whereas break_lines leaves it out. A U+FFFD
        // that took one byte stands for a byte that was not UTF-8, so the proper replacement bytes
        // are written; a U+FFFD really present in the text takes three bytes and is copied.
        if (!drawable(c) || c == '\t') out += ' ';
        else if (c == 0xFFFD && i - start == 1) out += "\uFFFD";
        else out.append(t.substr(start, i - start));
    }
    return out;
}

// Unowned Pango objects released on scope exit.
template <class T>
struct GObj {
    T* p = nullptr;
    ~GObj() {
        if (p) g_object_unref(p);
    }
};

// Keeps a cursor: the page, the height `y_` reached on it and whether the page is still empty.
// Paragraphs take two calls, break_lines for the line ends and place for the pages, so that a
// heading can look at the lines after it before it is placed. `lines` grows in page order, which
// the drawing pass relies on. The context and the geometry are borrowed and must outlive the
// object.
class Layouter {
public:
    Layouter(PangoContext* context, const PageGeometry& g) : context_(context), g_(g) {}

    // Finds or loads the face for a family with its weight and slant; code takes the monospace
    // family instead of the style's own. The size given to Pango does not matter, because
    // HbMetrics measures in font units. The reference stays valid while the Layouter lives, as
    // entries are not removed.
    HbMetrics& metrics(const TextStyle& s, bool bold, bool italic, bool code) {
        std::string key = (code ? std::string("monospace") : s.family) + (bold ? "|b" : "|") + (italic ? "i" : "");
        auto it = metrics_.find(key);
        if (it != metrics_.end()) return *it->second;
        PangoFontDescription* d = pango_font_description_new();
        pango_font_description_set_family(d, code ? "monospace" : s.family.c_str());
        pango_font_description_set_weight(d, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        pango_font_description_set_style(d, italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
        pango_font_description_set_absolute_size(d, 12 * PANGO_SCALE);
        PangoFont* font = pango_context_load_font(context_, d);
        pango_font_description_free(d);
        auto m = std::make_unique<HbMetrics>(font);
        if (font) g_object_unref(font);
        return *(metrics_[key] = std::move(m));
    }

    void new_page() {
        ++page_;
        y_ = g_.top;
        page_empty_ = true;
    }
    std::size_t pages() const { return page_ + 1; }

    // Moves to a new page unless `height` still fits (an empty page always takes it).
    void need(double height) {
        // The 0.01 forgives rounding in the sums, so a line that fits exactly is not pushed over.
        if (!page_empty_ && y_ + height > g_.top + g_.text_height() + 0.01) new_page();
    }

    // A paragraph cut into lines, not yet given a page.
    struct Broken {
        std::vector<Line> lines;
        const TextStyle* style = nullptr;
        // The lines that must stay on one page when the paragraph opens: all of a paragraph of up
        // to three lines (two on each side of a break would need four), else the first two.
        std::size_t opening_lines() const { return lines.size() <= 3 ? lines.size() : 2; }
        // With 12 pt before, a line distance of 20 and five lines, two lines open the paragraph
        // and the height is 12 + 2 * 20 = 52.
        double opening_height() const { return style->before + static_cast<double>(opening_lines()) * style->line; }
    };

    // Joins the runs into one text with an advance for each drawn character, fills the lines
    // greedily, and cuts each one out with `emit`. The result keeps the address of `style`.
    // `marker` is put in front of the first line's text.
    Broken break_lines(const std::vector<InlineRun>& runs, const TextStyle& style, ParagraphAlign align, bool justify,
                       std::string_view marker) {
        Broken broken;
        broken.style = &style;
        // One drawn character: the byte where it starts in `text`, the run whose marks it carries,
        // and its width in points.
        struct Ch {
            std::uint32_t byte;
            std::uint16_t run;
            bool space;
            double adv;
        };
        std::string text;
        std::vector<Ch> chars;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const InlineRun& run = runs[r];
            HbMetrics& m = metrics(style, style.bold || run.bold, style.italic || run.italic, run.code);
            const double scale = style.size / std::max<std::uint32_t>(m.units_per_em(), 1);
            std::size_t i = 0;
            while (i < run.text.size()) {
                std::size_t start = i;
                char32_t c = platform::utf8::decode(run.text, i);
                // The character is passed over before it is measured or copied, so `chars` and
                // `text` stay in step: one character ends where the next entry begins.
                if (!drawable(c)) continue;  // control characters and non-characters are not drawn
                if (c == '\t') c = ' ';
                std::uint32_t a = m.advance(c);
                // Font units times `scale` are points: 500 of 1000 units at 12 pt make 6. The run
                // index is capped to fit its 16 bits.
                chars.push_back({static_cast<std::uint32_t>(text.size()), static_cast<std::uint16_t>(std::min<std::size_t>(r, 65535)),
                                 c == ' ', (a == 0 ? m.units_per_em() * 0.5 : a) * scale});
                if (c == ' ' && run.text[start] == '\t')
                    text += ' ';
                else if (c == 0xFFFD && i - start == 1)
                    text += "\uFFFD";  // a byte that is not UTF-8
                else
                    text.append(run.text, start, i - start);
            }
        }
        const double indent_first = style.left_indent + style.first_indent;
        const double full = g_.text_width();
        // Makes a line of the characters from `from` up to but not including `to`. The last line
        // of a paragraph is not stretched, even in a justified one. The free width is kept at 1 or
        // more, so that indents wider than a narrow page do not make it zero or negative.
        auto emit = [&](std::size_t from, std::size_t to, bool first, bool last) {
            double indent = first ? indent_first : style.left_indent;
            double avail = std::max(full - indent, 1.0);
            Line line;
            line.style = &style;
            line.align = align;
            line.justify = justify && !last;
            line.x = g_.left + indent;
            line.avail = avail;
            std::uint32_t b0 = from < chars.size() ? chars[from].byte : static_cast<std::uint32_t>(text.size());
            std::uint32_t b1 = to < chars.size() ? chars[to].byte : static_cast<std::uint32_t>(text.size());
            line.text = text.substr(b0, b1 - b0);
            if (first && !marker.empty()) line.text = std::string(marker) + line.text;
            // The marker pushes the text along, so span offsets move by its bytes. The bullet
            // takes three bytes and its two spaces two, so the first span starts at 5.
            std::uint32_t shift = first ? static_cast<std::uint32_t>(marker.size()) : 0;
            // Neighbouring characters of one run make one span. A group ends where the next
            // character starts, or at the end of the text when there is none.
            for (std::size_t k = from; k < to;) {
                std::size_t e = k;
                while (e < to && chars[e].run == chars[k].run) ++e;
                const InlineRun& run = runs[chars[k].run];
                std::uint32_t s0 = chars[k].byte - b0 + shift;
                std::uint32_t s1 = (e < chars.size() ? chars[e].byte : static_cast<std::uint32_t>(text.size())) - b0 + shift;
                if (e == to) s1 = b1 - b0 + shift;
                line.spans.push_back({s0, s1, run.bold, run.italic, run.strike, run.code});
                k = e;
            }
            for (std::size_t k = from; k < to; ++k) line.width += chars[k].adv;
            broken.lines.push_back(std::move(line));
        };
        // A paragraph with nothing to draw still gets one empty line, so it keeps its height on
        // the page and an empty list item keeps its marker.
        if (chars.empty()) {
            emit(0, 0, true, true);
        } else {
            std::size_t i = 0;
            bool first = true;
            while (i < chars.size()) {
                const double avail = std::max(full - (first ? indent_first : style.left_indent), 1.0);
                std::size_t j = i;
                double width = 0;
                std::size_t last_break = SIZE_MAX;
                std::size_t end = chars.size(), next = chars.size();
                while (j < chars.size()) {
                    if (chars[j].space) last_break = j;
                    // A space does not end a line; a visible character that no longer fits does.
                    // With 100 pt free and 10 pt a character, "hello world" reaches 100 after the
                    // last l; the d would make 110, so the line ends at the space at index 5 and
                    // the next starts at 6. `j > i` lets the first character in however narrow the
                    // line is, so the loop moves on.
                    if (!chars[j].space && j > i && width + chars[j].adv > avail) {
                        // A space at the very start of the line is no use as a break, since
                        // cutting there would leave an empty line.
                        if (last_break != SIZE_MAX && last_break > i) {
                            end = last_break;
                            next = last_break + 1;
                        } else {
                            end = next = j;  // a word longer than the line is split
                        }
                        break;
                    }
                    width += chars[j].adv;
                    ++j;
                }
                while (end > i && chars[end - 1].space) --end;
                // `next` lies past the end just for the line with the paragraph's last visible
                // characters, which marks it as the last. Trailing spaces have been cut off by
                // now, so they do not shift centred or right-aligned text.
                emit(i, end, first, next >= chars.size());
                first = false;
                // More spaces may follow the one at the break; they are skipped so that a
                // continued line begins with a visible character.
                i = next;
                while (i < chars.size() && chars[i].space) ++i;
            }
        }
        return broken;
    }

    // Puts a broken paragraph on the pages. At least two of its lines stay on each side of a page
    // break: a paragraph whose first line would be left alone at a page's foot starts on the next
    // page, and a page ends early rather than send a single last line over. A heading (`keep_with`
    // above 0) goes whole, and only onto a page that also holds `keep_with` (the opening of what
    // follows it). A `closing` paragraph (the last before a page break, or of the book) of one
    // line that has to go over takes the previous paragraph's last two lines with it, where that
    // leaves two behind, so that no page holds a single line.
    void place(Broken broken, double keep_with, bool closing) {
        const TextStyle& s = *broken.style;
        std::vector<Line>& ls = broken.lines;
        const std::size_t n = ls.size();
        // The space above is added before the room is worked out, so it counts. If the paragraph
        // then goes to a new page, new_page resets `y_` and the space is gone, as at the top of a
        // page.
        y_ += page_empty_ ? 0 : s.before;
        // Moves the line out of `ls`, so an entry may be put once. The check for room is repeated
        // here because a heading taller than a page has to be split line by line.
        auto put = [&](Line& line) {
            need(s.line);
            line.page = page_;
            line.baseline = y_ + s.size;  // first baseline one em below the line's top
            lines.push_back(std::move(line));
            y_ += s.line;
            page_empty_ = false;
        };
        if (keep_with > 0) {
            // The whole block is asked for at once: one line of 20, 6 after it and an opening of
            // 40 ask for 66. If that is more than a page holds, the empty page takes the heading
            // anyway.
            need(static_cast<double>(n) * s.line + s.after + keep_with);
            for (Line& line : ls) put(line);
            y_ += s.after;
            last_ = {};
            return;
        }
        const double bottom = g_.top + g_.text_height() + 0.01;
        std::size_t i = 0, on_page = 0;
        while (i < n) {
            const std::size_t left = n - i;
            // The number of lines that still fit. An empty page counts as having room for one, or
            // a line taller than the page would make the loop open pages forever.
            std::size_t room = static_cast<std::size_t>(std::max(0.0, std::floor((bottom - y_) / s.line)));
            if (page_empty_) room = std::max<std::size_t>(room, 1);
            if (left <= room) {
                for (; i < n; ++i, ++on_page) put(ls[i]);
                break;
            }
            // Five lines with room for four: min(4, 3) = 3 stay and two go over. Three lines with
            // room for two: min(2, 1) = 1 is under two, so 0 are taken and the paragraph starts on
            // the next page. On an empty page moving on would gain nothing, so it takes what fits.
            std::size_t take = left >= 2 ? std::min(room, left - 2) : 0;
            if (take < 2) take = page_empty_ ? room : 0;
            if (take == 0) {
                // With four lines on this page, two remain after two leave. The tests on
                // `last_.page` and `last_.end` make sure that the last two entries of `lines`
                // belong to that paragraph and stand on the page being left.
                const bool pull = closing && n == 1 && last_.style && last_.page == page_ && last_.on_page >= 4 &&
                                  last_.end == lines.size();
                new_page();
                if (pull) {
                    const TextStyle& ps = *last_.style;
                    // The two lines just get a new page and height. Their place in `lines` is
                    // right already, since the closing line is appended after them, so page order
                    // holds.
                    for (std::size_t k = lines.size() - 2; k < lines.size(); ++k) {
                        lines[k].page = page_;
                        lines[k].baseline = y_ + ps.size;
                        y_ += ps.line;
                    }
                    y_ += ps.after + s.before;
                    page_empty_ = false;
                }
                continue;
            }
            // Counting starts again, so that after the loop `on_page` is the number of lines on
            // the paragraph's last page and not in the whole paragraph.
            on_page = 0;
            for (std::size_t end = i + take; i < end; ++i) put(ls[i]);
            new_page();
        }
        y_ += s.after;
        last_ = {&s, page_, lines.size(), on_page};
    }

    // Takes height but adds no Line, so there is nothing to draw. Clearing `last_` stops a later
    // closing line from pulling lines across the gap.
    void blank(const TextStyle& style) {
        last_ = {};
        need(style.line);
        y_ += style.line;
        page_empty_ = false;
    }

    // Width is limited first, then height, with the proportions kept: 800 by 600 pixels are 600 pt
    // wide by themselves, and in a column of 450 they become 450 by 337.5. Room is asked for with
    // the scaled height, so the picture goes on one page whole.
    void image(const Picture& asset, double space) {
        double w = std::min(g_.text_width(), asset.width * 0.75);  // its own size at 96 dpi at most
        double h = w * asset.height / std::max<std::uint32_t>(asset.width, 1);
        if (h > g_.text_height()) {
            w *= g_.text_height() / h;
            h = g_.text_height();
        }
        last_ = {};
        y_ += page_empty_ ? 0 : space;
        need(h);
        Line line;
        line.page = page_;
        line.image = &asset;
        line.image_w = w;
        line.image_h = h;
        line.image_top = y_;
        line.x = g_.left + (g_.text_width() - w) / 2;
        lines.push_back(std::move(line));
        y_ += h + space;
        page_empty_ = false;
    }

    // On an empty page nothing happens, so several breaks in a row do not make blank pages.
    void page_break() {
        last_ = {};
        if (!page_empty_) new_page();
    }

    std::vector<Line> lines;

private:
    PangoContext* context_;
    const PageGeometry& g_;
    std::unordered_map<std::string, std::unique_ptr<HbMetrics>> metrics_;
    std::size_t page_ = 0;
    double y_ = 0;
    bool page_empty_ = true;
    // The paragraph placed last, while nothing else followed it: its style, its last page, the
    // end of its lines and how many of them that page holds.
    struct Placed {
        const TextStyle* style = nullptr;
        std::size_t page = 0, end = 0, on_page = 0;
    } last_;

public:
    // Has to be called before the first paragraph: `y_` starts at 0, and new_page sets the top
    // margin just for the pages after the first.
    void start() { y_ = g_.top; }
};

// Cairo hands over the PDF in pieces as it produces them. `closure` is the output string, which
// must outlive the surface's writing.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

struct PngReader {
    std::span<const unsigned char> bytes;
    std::size_t pos = 0;
};

// Cairo wants exactly `length` bytes or an error, so a file that ends early fails here, and the
// picture's surface then carries the error status.
cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    if (r->pos + length > r->bytes.size()) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->bytes.data() + r->pos, length, data);
    r->pos += length;
    return CAIRO_STATUS_SUCCESS;
}

// A style's size in points: the sheet's size when the page settings are sound (the sheet is
// derived from the same settings), the clamped body size times the style's factor otherwise, and
// never more than a line of the page can hold.
double style_pt(const CompileStyle* s, double derived, const PageGeometry& g) {
    double size = derived;
    // For a derived 12 pt, a sheet size of 25 half points (12.5) is taken, while 28 (14) is too
    // far off and 12 stays.
    if (s && s->size_half_points && std::fabs(*s->size_half_points / 2.0 - derived) < 1.0) size = *s->size_half_points / 2.0;
    // With 690 pt of text height and a line spacing of 1.5 the limit is 690 / 1.725 = 400 pt. The
    // inner max keeps the upper bound from falling below 1, which std::clamp requires.
    return std::clamp(size, 1.0, std::max(1.0, std::min(1000.0, g.text_height() / (1.15 * g.line_height))));
}

class PdfRenderer final : public ManuscriptRenderer {
public:
    OutputKind kind() const override { return OutputKind::Pdf; }

    // Resolves geometry and family, builds the styles, lays the paragraphs out and then draws the
    // finished lines page by page. The lines point to styles and pictures, so the styles and
    // `paras` have to stay unchanged in place until the last page is drawn.
    std::string render(const std::vector<ManuscriptBlock>& blocks, const CompileFormat& format, const ManuscriptMeta& meta,
                       const std::vector<CompileStyle>& sheet, const ProgressFn& progress) const override {
        const PageGeometry g = page_geometry(format.page_settings);
        const std::string family = resolve_family(format.page_settings);
        std::vector<Para> paras = paragraphs_of(blocks);
        // A note's mark is its number in superscript figures; the notes follow their document.
        for (Para& p : paras)
            for (InlineRun& r : p.runs)
                if (!r.note.empty()) r.text = superscript_figures(r.note);

        // Paragraph styles from the style sheet, with the page's clamps.
        const double body = g.font_size;
        // Spaces and indents are in points. The line distance follows from the size after style_pt
        // has adjusted it: 12 pt at a spacing of 1.5 gives 12 * 1.15 * 1.5 = 20.7.
        auto make = [&](const char* id, double size, bool bold, bool italic, double before, double after, double first,
                        double left, ParagraphAlign align) {
            TextStyle s;
            s.family = family;
            s.size = style_pt(compile_service::find_style(sheet, id), size, g);
            s.bold = bold;
            s.italic = italic;
            s.line = s.size * 1.15 * g.line_height;
            s.before = before;
            s.after = after;
            s.first_indent = first;
            s.left_indent = left;
            s.align = align;
            return s;
        };
        const TextStyle normal = make("Normal", body, false, false, 0, 0, 36, 0, ParagraphAlign::Left);
        TextStyle headings[6] = {
            make("Heading1", body * 1.7, true, false, 12, 6, 0, 0, ParagraphAlign::Left),
            make("Heading2", body * 1.4, true, false, 10, 6, 0, 0, ParagraphAlign::Left),
            make("Heading3", body * 1.2, true, false, 8, 4, 0, 0, ParagraphAlign::Left),
            make("Heading4", body, true, false, 6, 0, 0, 0, ParagraphAlign::Left),
            make("Heading5", body, true, false, 6, 0, 0, 0, ParagraphAlign::Left),
            make("Heading6", body, true, false, 6, 0, 0, 0, ParagraphAlign::Left)};
        // Headings are set tight: their line distance leaves out the page's line spacing, as it
        // does for code and notes below.
        for (auto& h : headings) h.line = h.size * 1.15;
        const TextStyle quote = make("Quote", body, false, true, 0, 0, 0, 36, ParagraphAlign::Left);
        // The first line starts at 36 - 18 = 18 pt, where the marker stands, and the following
        // lines at 36.
        const TextStyle list = make("Normal", body, false, false, 0, 0, -18, 36, ParagraphAlign::Left);
        TextStyle code = make("Normal", body * 0.9, false, false, 0, 0, 0, 0, ParagraphAlign::Left);
        code.line = code.size * 1.15;
        TextStyle note = make("Normal", body * 0.85, false, false, 0, 0, -18, 18, ParagraphAlign::Left);
        note.line = note.size * 1.15 * 1.2;
        const TextStyle separator = make("VantrelsSceneSeparator", body, false, false, body * 0.5, body * 0.5, 0, 0,
                                         ParagraphAlign::Center);

        // These are released in reverse order of declaration, so the context goes before its font
        // map.
        GObj<PangoFontMap> fontmap{pango_cairo_font_map_new()};
        GObj<PangoContext> context{pango_font_map_create_context(fontmap.p)};
        cairo_font_options_t* options = cairo_font_options_create();
        // Hinted metrics would round glyph widths. With hinting off the drawn widths follow the
        // face's plain advances, with which the lines were measured.
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context.p, options);
        cairo_font_options_destroy(options);

        // Pass 1: lines and pages. A heading looks at the opening lines of what follows it, so the
        // paragraph after a heading is broken once, ahead of its turn.
        Layouter lay(context.p, g);
        lay.start();
        using K = Para::Kind;
        // Returns nothing for the kinds without lines, which the loop below then handles itself. A
        // heading's level indexes `headings`, so it must be 1 to 6.
        auto break_para = [&](const Para& p) -> std::optional<Layouter::Broken> {
            switch (p.kind) {
                case K::Heading: return lay.break_lines(p.runs, headings[p.level - 1], ParagraphAlign::Left, false, {});
                case K::Body: {
                    ParagraphAlign a = p.align.value_or(ParagraphAlign::Left);
                    return lay.break_lines(p.runs, normal, a, a == ParagraphAlign::Justify, {});
                }
                case K::Quote: return lay.break_lines(p.runs, quote, ParagraphAlign::Left, false, {});
                case K::Bullet: return lay.break_lines(p.runs, list, ParagraphAlign::Left, false, "\u2022  ");
                case K::Numbered: return lay.break_lines(p.runs, list, ParagraphAlign::Left, false, std::to_string(p.number) + ".  ");
                case K::Code: return lay.break_lines(p.runs, code, ParagraphAlign::Left, false, {});
                case K::Separator: return lay.break_lines(p.runs, separator, ParagraphAlign::Center, false, {});
                case K::Note: return lay.break_lines(p.runs, note, ParagraphAlign::Left, false, std::to_string(p.number) + ".  ");
                case K::Blank:
                case K::PageBreak:
                case K::Image: break;
            }
            return std::nullopt;
        };
        std::optional<Layouter::Broken> ahead;
        for (std::size_t i = 0; i < paras.size(); ++i) {
            const Para& p = paras[i];
            std::optional<Layouter::Broken> broken = ahead ? std::move(ahead) : break_para(p);
            // A moved-from optional still counts as filled; without the reset the next paragraph
            // would take the emptied one.
            ahead.reset();
            if (broken) {
                double keep_with = 0;
                if (p.kind == K::Heading) {
                    keep_with = 0.01;  // a heading at the very end still never sits at a page's foot alone
                    // The result stays in `ahead` for the next turn. A blank, a break or a picture
                    // gives nothing and leaves the small value. A following body paragraph of five
                    // lines at 20.7 pt asks for its first two, 41.4 pt.
                    if (i + 1 < paras.size() && (ahead = break_para(paras[i + 1])) && !ahead->lines.empty())
                        keep_with = std::max(keep_with, ahead->opening_height());
                }
                const bool closing = i + 1 == paras.size() || paras[i + 1].kind == K::PageBreak;
                lay.place(std::move(*broken), keep_with, closing);
            } else if (p.kind == K::Blank) {
                lay.blank(normal);
            } else if (p.kind == K::PageBreak) {
                lay.page_break();
            } else if (p.kind == K::Image) {
                lay.image(*p.image, body * 0.5);
            }
            if (progress && i % 1024 == 0) progress({"layout", i, paras.size()});
        }
        // Read after the last paragraph has been placed; the zones print it and the drawing loop
        // runs up to it.
        const std::size_t total = lay.pages();

        // Pass 2: draw.
        std::string out;
        // The surface goes on writing into `out` until it is finished, so the string is complete
        // just after that call. Width and height are in points.
        cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_bytes, &out, g.width, g.height);
        cairo_pdf_surface_restrict_to_version(surface, CAIRO_PDF_VERSION_1_5);
        if (!meta.title.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, drawable_text(meta.title).c_str());
        if (!meta.author.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, drawable_text(meta.author).c_str());
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "Vantrel");
        cairo_t* cr = cairo_create(surface);
        pango_cairo_update_context(cr, context.p);
        GObj<PangoLayout> layout{pango_layout_new(context.p)};
        // Decoded pictures by id, one surface per use within a page: the PDF surface names a
        // picture in the page's resources once per paint, so painting one surface twice on a page
        // writes its resource key twice. The n-th use of a picture on any page takes the n-th
        // surface, so every page lists each surface once and each is embedded once in the file.
        std::unordered_map<std::string_view, std::vector<cairo_surface_t*>> pictures;

        std::unordered_map<const TextStyle*, PangoFontDescription*> descs;
        // Descriptions are keyed by the style's address, so lines of one style share one. They are
        // made when a style is first drawn and freed after the last page.
        auto desc_of = [&](const TextStyle* s) {
            auto it = descs.find(s);
            if (it != descs.end()) return it->second;
            PangoFontDescription* d = pango_font_description_new();
            pango_font_description_set_family(d, s->family.c_str());
            pango_font_description_set_weight(d, s->bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
            pango_font_description_set_style(d, s->italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
            pango_font_description_set_absolute_size(d, s->size * PANGO_SCALE);
            return descs[s] = d;
        };

        // Draws one finished line. The layout object is shared by the calls, so font, text,
        // attributes, width and justification are set anew each time; otherwise a justified line
        // would leave its width to the next one.
        auto draw_text = [&](const std::string& text, const std::vector<Span>& spans, PangoFontDescription* d, double x,
                             double baseline, double width, ParagraphAlign align, bool justify) {
            pango_layout_set_font_description(layout.p, d);
            pango_layout_set_text(layout.p, text.data(), static_cast<int>(text.size()));
            PangoAttrList* attrs = pango_attr_list_new();
            for (const Span& s : spans) {
                // Inserting hands the attribute over to the list, and the layout takes its own
                // reference on the list, so the list alone has to be released here.
                auto add = [&](PangoAttribute* a) {
                    a->start_index = s.start;
                    a->end_index = s.end;
                    pango_attr_list_insert(attrs, a);
                };
                if (s.bold) add(pango_attr_weight_new(PANGO_WEIGHT_BOLD));
                if (s.italic) add(pango_attr_style_new(PANGO_STYLE_ITALIC));
                if (s.strike) add(pango_attr_strikethrough_new(TRUE));
                if (s.code) add(pango_attr_family_new("monospace"));
            }
            pango_layout_set_attributes(layout.p, attrs);
            pango_attr_list_unref(attrs);
            pango_layout_set_width(layout.p, -1);
            pango_layout_set_justify(layout.p, FALSE);
            double offset = 0;
            if (justify) {
                // Pango leaves the last line of a paragraph unstretched. Each line is a layout of
                // its own here and so also a last line, which is why stretching that one has to be
                // asked for.
                pango_layout_set_width(layout.p, static_cast<int>(width * PANGO_SCALE));
                pango_layout_set_justify(layout.p, TRUE);
                pango_layout_set_justify_last_line(layout.p, TRUE);
                if (pango_layout_get_line_count(layout.p) > 1) {  // shaping made it wider than measured
                    pango_layout_set_width(layout.p, -1);
                    pango_layout_set_justify(layout.p, FALSE);
                }
            }
            if (align != ParagraphAlign::Left && align != ParagraphAlign::Justify) {
                PangoRectangle logical;
                // The offset comes from the shaped width and not from the measured one. With 400
                // pt free and a text of 100, centred text starts 150 further right and
                // right-aligned text 300.
                pango_layout_get_extents(layout.p, nullptr, &logical);
                double w = static_cast<double>(logical.width) / PANGO_SCALE;
                offset = align == ParagraphAlign::Center ? (width - w) / 2 : width - w;
            }
            // A layout is positioned by its top left corner, so its own baseline is taken off. The
            // text then sits on `baseline` even when a fallback font makes the layout taller.
            double base = static_cast<double>(pango_layout_get_baseline(layout.p)) / PANGO_SCALE;
            cairo_move_to(cr, x + offset, baseline - base);
            pango_cairo_show_layout(cr, layout.p);
        };

        PangoFontDescription* zone_desc = pango_font_description_new();
        pango_font_description_set_family(zone_desc, family.c_str());
        pango_font_description_set_absolute_size(zone_desc, std::max(1.0, body * 0.9) * PANGO_SCALE);
        // The three zones share one baseline and the full text width, and their alignment sets
        // them apart. Page number and total are filled in for each page; other text goes through
        // drawable_text because it has not passed break_lines.
        auto draw_zones = [&](const compile_service::HeaderFooterZones& z, double baseline, std::size_t page) {
            const std::string* texts[] = {&z.left, &z.center, &z.right};
            const ParagraphAlign aligns[] = {ParagraphAlign::Left, ParagraphAlign::Center, ParagraphAlign::Right};
            for (int k = 0; k < 3; ++k) {
                if (texts[k]->empty()) continue;
                std::string text;
                for (const ZonePiece& piece : zone_pieces(*texts[k], meta)) {
                    if (piece.kind == ZonePiece::Kind::Page) text += std::to_string(page);
                    else if (piece.kind == ZonePiece::Kind::Total) text += std::to_string(total);
                    else
                        text += drawable_text(piece.text);
                }
                draw_text(text, {}, zone_desc, g.left, baseline, g.text_width(), aligns[k], false);
            }
        };

        // Runs on from page to page without a reset, which works because the lines are stored in
        // page order.
        std::size_t li = 0;
        for (std::size_t page = 0; page < total; ++page) {
            std::unordered_map<std::string_view, std::size_t> uses_on_page;
            cairo_set_source_rgb(cr, 0, 0, 0);
            // The header's baseline is halfway into the margin but at least one body size below
            // the edge: a top margin of 72 gives 36, one of 10 with a 12 pt body gives 12. Pages
            // count from 0 inside and from 1 in print.
            draw_zones(format.page_settings.header, std::max(g.top * 0.5, body), page + 1);
            draw_zones(format.page_settings.footer, g.height - std::max(g.bottom * 0.5, body * 0.5), page + 1);
            for (; li < lay.lines.size() && lay.lines[li].page == page; ++li) {
                const Line& line = lay.lines[li];
                if (line.image) {
                    std::vector<cairo_surface_t*>& surfaces = pictures[line.image->id];
                    const std::size_t use = uses_on_page[line.image->id]++;
                    // Uses count from 0, so this holds just when the picture appears more often on
                    // this page than on an earlier one.
                    if (use == surfaces.size()) {
                        if (line.image->jpeg) {
                            // The JPEG goes into the file as it is; the surface only gives its size.
                            cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(line.image->width),
                                                                            static_cast<int>(line.image->height));
                            // Without a destroy callback cairo borrows the bytes, so the picture's
                            // data must stay in place until the PDF is finished.
                            cairo_surface_set_mime_data(s, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(line.image->data.data()),
                                                        line.image->data.size(), nullptr, nullptr);
                            surfaces.push_back(s);
                        } else {
                            // The reader can live on the stack, since cairo reads the PNG within
                            // this call and does not keep the pointer.
                            PngReader reader{{reinterpret_cast<const unsigned char*>(line.image->data.data()), line.image->data.size()}};
                            surfaces.push_back(cairo_image_surface_create_from_png_stream(read_png, &reader));
                        }
                    }
                    cairo_surface_t* pic = surfaces[use];
                    // A picture that cannot be decoded leaves its space empty and the rest of the
                    // book is still drawn. The test has to come before the scaling, which divides
                    // by the surface's width and height.
                    if (cairo_surface_status(pic) != CAIRO_STATUS_SUCCESS) continue;
                    cairo_save(cr);
                    cairo_translate(cr, line.x, line.image_top);
                    // Maps the picture's pixels to its size on the page: 800 pixels laid out 450
                    // pt wide give a factor of 0.5625. Moving to the place comes before scaling,
                    // so the position stays in points.
                    cairo_scale(cr, line.image_w / cairo_image_surface_get_width(pic), line.image_h / cairo_image_surface_get_height(pic));
                    cairo_set_source_surface(cr, pic, 0, 0);
                    cairo_paint(cr);
                    cairo_restore(cr);
                    cairo_set_source_rgb(cr, 0, 0, 0);
                    continue;
                }
                // An empty paragraph's line holds its height on the page and has nothing to draw.
                if (line.text.empty()) continue;
                draw_text(line.text, line.spans, desc_of(line.style), line.x, line.baseline, line.avail, line.align, line.justify);
            }
            // Pages without lines are shown too, so the number of pages agrees with the printed
            // total.
            cairo_show_page(cr);
            if (progress && (page % 16 == 0)) progress({"render", page, total});
        }
        pango_font_description_free(zone_desc);
        for (auto& [s, d] : descs) pango_font_description_free(d);
        for (auto& [id, surfaces] : pictures)
            for (cairo_surface_t* pic : surfaces) cairo_surface_destroy(pic);
        // The order matters: the context's error is read before it is destroyed, finishing writes
        // the rest of the PDF into `out`, and as that can fail too, the surface's status is asked
        // afterwards. The exception comes last, when the cairo objects have been released.
        cairo_status_t status = cairo_status(cr);
        cairo_destroy(cr);
        cairo_surface_finish(surface);
        if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) throw CompileError::write(std::string("pdf: ") + cairo_status_to_string(status));
        if (progress) progress({"render", total, total});
        return out;
    }
};

}  // namespace

// Like the EPUB renderer, one instance without fields is made on first use and kept until the
// program ends.
const ManuscriptRenderer& render_pdf() {
    static const PdfRenderer instance;
    return instance;
}

// Docx leaves the switch and reaches the return at the end, so the function has a result for a
// value outside the enum as well. With no default label, a compiler can warn when a new kind is
// not handled.
const ManuscriptRenderer& renderer_for(OutputKind kind) {
    switch (kind) {
        case OutputKind::Pdf: return render_pdf();
        case OutputKind::Epub: return render_epub();
        case OutputKind::Docx: break;
    }
    return render_docx();
}

std::optional<std::string> woff2_to_truetype(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t size = woff2::ComputeWOFF2FinalSize(data, bytes.size());
    // The size is read from the font's own header, so it is bounded before memory is reserved for
    // it; 0 means that the header could not be read.
    if (size == 0 || size > woff2::kDefaultMaxSize) return std::nullopt;
    std::string out;
    out.reserve(size);
    woff2::WOFF2StringOut sink(&out);
    if (!woff2::ConvertWOFF2ToTTF(data, bytes.size(), &sink)) return std::nullopt;
    // The header's size served for the reservation; the length that counts is what the converter
    // wrote.
    out.resize(sink.Size());
    return out;
}

// A null config means fontconfig's current one, which is also the one installed_families lists.
// The cache is dropped even after a failure, which costs one more reading of the list. A caller
// that holds the old list keeps it, and the next call to installed_families sees the new fonts.
bool add_font_folder(const std::filesystem::path& dir) {
    const std::string text = dir.string();
    const bool ok = FcConfigAppFontAddDir(nullptr, reinterpret_cast<const FcChar8*>(text.c_str())) == FcTrue;
    if (!ok) logging::warn(kTarget, "compile: the font folder {} could not be added", text);
    std::lock_guard lock(families_mutex);
    families_cache.reset();
    return ok;
}

}  // namespace vantrel::compile_render
