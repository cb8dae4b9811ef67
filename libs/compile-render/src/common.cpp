/*
 * Turns the assembled blocks of a book into one flat list of paragraphs, and supplies the text
 * escaping, zone cutting, page clamping and zipping used when that list is written out. Markdown
 * blocks are parsed, their notes numbered, and their paragraphs split around pictures; the other
 * blocks give at most one item each. Note numbers and picture ids come from two counters that run
 * through the whole list. The items hold views of picture bytes, so the blocks must outlive the
 * list. The remaining functions keep no state and can be called in any order.
 */
#include "common.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include "vantrel/platform/archive.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::compile_render {

using compile_service::CompileError;
using compile_service::MarkdownElement;
using B = ManuscriptBlock::Kind;

namespace {

// Matches the note marks of one block's elements with its definitions: a matched mark takes its
// note's number (the first mark of a label numbers it), any other mark becomes plain text. Answers
// the definitions' elements in the order of their numbers; one never marked (or a label's second
// definition) comes last, numbered, so that no text is lost.
std::vector<std::pair<int, MarkdownElement*>> number_notes(std::vector<MarkdownElement>& elements, int& last_number) {
    using K = MarkdownElement::Kind;
    // The views and pointers refer into `elements`, which must not grow, shrink or move while the
    // answer is in use.
    std::vector<std::pair<std::string_view, MarkdownElement*>> defs;
    auto def_of = [&](std::string_view label) -> MarkdownElement* {
        for (auto& [l, e] : defs)
            if (l == label) return e;
        return nullptr;
    };
    for (MarkdownElement& e : elements)
        if (e.kind == K::NoteDefinition && !def_of(e.label)) defs.emplace_back(e.label, &e);
    std::vector<std::pair<int, MarkdownElement*>> notes;
    // Gives a definition its number on first use and the same number after that. With marks b, a,
    // b and definitions a, b, c, b becomes 1, a 2 and c 3; the next block goes on at 4 because
    // `last_number` belongs to the caller.
    auto number_of = [&](MarkdownElement* def) {
        for (auto& [n, d] : notes)
            if (d == def) return n;
        notes.emplace_back(++last_number, def);
        return last_number;
    };
    for (MarkdownElement& e : elements) {
        for (InlineRun& r : e.runs) {
            if (r.note.empty()) continue;
            // Marks inside a definition are never matched, so a note cannot refer to another note.
            MarkdownElement* def = e.kind == K::NoteDefinition ? nullptr : def_of(r.note);
            if (!def) {
                r.note.clear();
                continue;
            }
            // Both fields get the number: a non-empty `note` tells a renderer that the run is a
            // mark, and `text` is what it can print.
            r.note = r.text = std::to_string(number_of(def));
        }
    }
    // Runs after all marks are numbered, so definitions without a mark take the highest numbers.
    // For one already numbered the call changes nothing.
    for (MarkdownElement& e : elements)
        if (e.kind == K::NoteDefinition) number_of(&e);
    return notes;
}

// Adds a paragraph, cut around the pictures of the block it shows: each becomes an Image item
// between the parts before and after it. A picture the block could not read stays as its
// alternative text.
void push_with_pictures(std::vector<Para>& out, Para p, const ManuscriptBlock& b, std::size_t& shown) {
    // Most paragraphs have nothing to cut and pass through whole, even when they have no runs.
    if (b.pictures.empty() || std::none_of(p.runs.begin(), p.runs.end(), [](const InlineRun& r) { return !r.image.empty(); })) {
        out.push_back(std::move(p));
        return;
    }
    // The runs are taken out of `p`, which then serves as the template of each part: the parts
    // keep its kind, level, alignment and block.
    std::vector<InlineRun> runs = std::move(p.runs);
    p.runs.clear();
    bool cut = false;
    for (InlineRun& r : runs) {
        auto pic = r.image.empty() ? b.pictures.end()
                                   : std::find_if(b.pictures.begin(), b.pictures.end(), [&](const auto& x) { return x.path == r.image; });
        if (pic == b.pictures.end()) {
            p.runs.push_back(std::move(r));
            continue;
        }
        // `p` is copied, not moved, because the next part still needs its other fields. With no
        // runs before the picture, no empty part is made.
        if (!p.runs.empty()) out.push_back(p);
        p.runs.clear();
        // The run's text without its first and last character, so five characters give the middle
        // three. Texts shorter than two characters give an empty alternative text.
        std::string alt = r.text.size() >= 2 ? r.text.substr(1, r.text.size() - 2) : std::string();
        // The counter makes a new id for each showing, so a picture shown twice becomes two
        // pictures. The bytes are only viewed and stay with the block.
        out.push_back({Para::Kind::Image, 0, 0, {}, {},
                       Picture{"picture" + std::to_string(++shown), pic->bytes, pic->jpeg, pic->width, pic->height, std::move(alt)}, p.block});
        cut = true;
    }
    // A paragraph that ends with a picture leaves no empty part behind it.
    if (!p.runs.empty() || !cut) out.push_back(std::move(p));
}

}  // namespace

// Walks the blocks once. For Markdown the order matters: notes are numbered while the elements
// still hold their runs, then the runs are moved into paragraphs, and the definitions' runs follow
// at the end of the block.
std::vector<Para> paragraphs_of(const std::vector<ManuscriptBlock>& blocks) {
    std::vector<Para> out;
    // Both counters live outside the loop, so note numbers and picture ids stay unique across
    // blocks.
    int notes_numbered = 0;
    std::size_t pictures_shown = 0;
    for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
        const ManuscriptBlock& b = blocks[bi];
        switch (b.kind) {
            case B::Heading: {
                Para p{Para::Kind::Heading};
                // Keeps the level within 1 to 6, the range that renderers have heading styles for;
                // a level of 0 becomes 1 and 9 becomes 6.
                p.level = std::clamp<int>(b.level, 1, 6);
                if (!b.text.empty()) p.runs.push_back({b.text});
                p.block = bi;
                out.push_back(std::move(p));
                break;
            }
            case B::SeparatorText: {
                Para p{Para::Kind::Separator};
                if (!b.text.empty()) p.runs.push_back({b.text});
                p.block = bi;
                out.push_back(std::move(p));
                break;
            }
            case B::PageBreak: out.push_back({Para::Kind::PageBreak, 0, 0, {}, {}, std::nullopt, bi}); break;
            case B::SeparatorImage: {
                const auto* asset = compile_service::separator_asset(b.text);
                if (!asset) {
                    logging::warn("compile_render", "compile: unknown separator image {} left out", b.text);
                    break;
                }
                auto data = std::string_view(reinterpret_cast<const char*>(asset->png.data()), asset->png.size());
                // The id is the asset's own, so a separator used many times keeps one id and a
                // renderer can embed it once.
                out.push_back({Para::Kind::Image, 0, 0, {}, {}, Picture{std::string(asset->id), data, false, asset->width, asset->height, {}}, bi});
                break;
            }
            case B::Markdown: {
                int number = 0;
                std::vector<MarkdownElement> elements = compile_service::parse_inline(b.text);
                const auto notes = number_notes(elements, notes_numbered);
                for (MarkdownElement& e : elements) {
                    using K = MarkdownElement::Kind;
                    // Skipped before the counter is touched, so a definition between two numbered
                    // items does not restart their numbering.
                    if (e.kind == K::NoteDefinition) continue;  // printed with the block's notes
                    Para p;
                    p.block = bi;
                    p.runs = std::move(e.runs);
                    // Any other element ends the run of numbered items: two items, a blank gap and
                    // another item are numbered 1, 2, 1.
                    if (e.kind != K::NumberedItem) number = 0;
                    switch (e.kind) {
                        case K::HeadingLine:
                            p.kind = Para::Kind::Heading;
                            p.level = std::clamp<int>(e.level, 1, 6);
                            break;
                        case K::ParagraphLine:
                            p.kind = Para::Kind::Body;
                            p.align = e.align;
                            break;
                        case K::QuoteLine: p.kind = Para::Kind::Quote; break;
                        case K::BulletItem: p.kind = Para::Kind::Bullet; break;
                        case K::NumberedItem:
                            p.kind = Para::Kind::Numbered;
                            p.number = ++number;
                            break;
                        case K::CodeBlock:
                            // Each line becomes its own paragraph. An empty line gives one without
                            // runs, so the gap in the code stays.
                            for (std::string& line : e.lines) {
                                Para c{Para::Kind::Code};
                                c.block = bi;
                                if (!line.empty()) c.runs.push_back({std::move(line), false, false, false, true});
                                out.push_back(std::move(c));
                            }
                            // Goes on to the next element; `p` is dropped because the lines are
                            // already added.
                            continue;
                        case K::SceneBreak:
                            p.kind = Para::Kind::Separator;
                            p.runs = {{"* * *"}};
                            break;
                        case K::BlankGap: p.kind = Para::Kind::Blank; break;
                        case K::NoteDefinition: continue;
                    }
                    push_with_pictures(out, std::move(p), b, pictures_shown);
                }
                // The pointers still lead into `elements`, whose definitions were skipped above
                // and so still have their runs.
                for (const auto& [n, def] : notes) {
                    Para note{Para::Kind::Note};
                    note.number = n;
                    note.runs = std::move(def->runs);
                    note.block = bi;
                    out.push_back(std::move(note));
                }
                break;
            }
        }
    }
    return out;
}

// ASCII is handled byte by byte; longer sequences are decoded only to be judged, and their
// original bytes are copied.
void xml_append(std::string& out, std::string_view t) {
    std::size_t i = 0;
    while (i < t.size()) {
        auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x80) {
            ++i;
            switch (b) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                default:
                    if (b >= 0x20 || b == '\t' || b == '\n' || b == '\r') out += static_cast<char>(b);
            }
            continue;
        }
        std::size_t start = i;
        char32_t c = platform::utf8::decode(t, i);
        // A real U+FFFD takes three bytes. One answered for a single byte stands for a byte that
        // is not UTF-8, and is dropped.
        bool allowed = (c >= 0x80 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD && !(c == 0xFFFD && i - start == 1)) ||
                       (c >= 0x10000 && c <= 0x10FFFF);
        if (allowed) out.append(t.substr(start, i - start));
    }
}

// The answer holds only letters, digits and hyphens, so it can go into an attribute without
// escaping.
std::string language_tag(const ManuscriptMeta& meta) {
    const std::string& l = meta.language;
    if (l.size() < 2 || l.size() > 35 || !std::isalpha(static_cast<unsigned char>(l[0]))) return "en";
    for (char c : l)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return "en";
    return l;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    xml_append(out, text);
    return out;
}

// Collects text and replaced metadata in one buffer, which is flushed when a page placeholder
// comes. "{title} - {page}" with the title "Sea" gives the text "Sea - " and then a Page piece; an
// empty zone gives no pieces.
std::vector<ZonePiece> zone_pieces(std::string_view zone, const ManuscriptMeta& meta) {
    std::vector<ZonePiece> out;
    std::string text;
    auto flush = [&] {
        if (!text.empty()) out.push_back({ZonePiece::Kind::Text, std::move(text)});
        text.clear();
    };
    const std::pair<std::string_view, const std::string*> names[] = {
        {"{title}", &meta.title},          {"{author}", &meta.author},         {"{date}", &meta.date},
        {"<$projecttitle>", &meta.title},  {"<$author>", &meta.author},        {"<$subtitle>", &meta.subtitle},
        {"<$publisher>", &meta.publisher}, {"<$copyright>", &meta.copyright}, {"<$description>", &meta.description},
    };
    std::size_t i = 0;
    while (i < zone.size()) {
        std::string_view rest = zone.substr(i);
        if (rest.starts_with("<$p>") || rest.starts_with("{page}")) {
            flush();
            out.push_back({ZonePiece::Kind::Page});
            i += rest.starts_with("<$p>") ? 4 : 6;
            continue;
        }
        if (rest.starts_with("<$total>") || rest.starts_with("{total}")) {
            flush();
            out.push_back({ZonePiece::Kind::Total});
            i += rest.starts_with("<$total>") ? 8 : 7;
            continue;
        }
        if (rest.starts_with("<$authorsort>")) {
            text += meta.author_sort.empty() ? meta.author : meta.author_sort;
            i += 13;
            continue;
        }
        bool matched = false;
        for (auto [name, value] : names) {
            if (rest.starts_with(name)) {
                // The value goes straight to the buffer and is not scanned again, so a title that
                // contains "{page}" stays text.
                text += *value;
                i += name.size();
                matched = true;
                break;
            }
        }
        // An unknown placeholder is copied as written, one byte at a time.
        if (!matched) text += zone[i++];
    }
    flush();
    return out;
}

// The steps depend on each other: margins first, then the font size from the text height they
// leave, then the line height from that font size.
PageGeometry page_geometry(const compile_service::PagedProfile& page) {
    PageGeometry g;
    constexpr double cm = 72.0 / 2.54;
    constexpr double min_text = 10.0 * cm / 10.0;  // 10 mm
    auto margin = [](float v) { return std::isfinite(v) && v > 0 ? static_cast<double>(v) * cm : 0.0; };
    g.top = margin(page.margin_top_cm);
    g.bottom = margin(page.margin_bottom_cm);
    g.left = margin(page.margin_left_cm);
    g.right = margin(page.margin_right_cm);
    // Margins that leave less than 10 mm of text shrink in proportion.
    auto fit = [&](double& a, double& b, double extent) {
        double room = extent - min_text;
        // With 12 cm on both sides of the 21 cm page the room is 20 cm, so each margin shrinks by
        // 20/24 to 10 cm.
        if (a + b > room) {
            double k = room / (a + b);
            a *= k;
            b *= k;
        }
    };
    fit(g.left, g.right, g.width);
    fit(g.top, g.bottom, g.height);
    // A line must fit on the page: the size is capped by the text block's height, and so is the
    // distance between baselines.
    const double max_size = std::clamp(g.text_height() / 2.0, 1.0, 1000.0);
    g.font_size = std::isfinite(page.font_size_pt) ? std::clamp(static_cast<double>(page.font_size_pt), 1.0, max_size) : 12.0;
    g.font_size = std::min(g.font_size, max_size);
    // At 12 pt in a text block 10 mm high this is 28.35 / 23.46, about 1.21, so even the default
    // of 1.5 is lowered.
    const double max_line = std::max(0.1, g.text_height() / (g.font_size * 1.15 * 1.7));
    g.line_height = std::isfinite(page.line_height) ? std::clamp(static_cast<double>(page.line_height), 0.1, std::min(20.0, max_line))
                                                    : std::min(1.5, max_line);
    return g;
}

// Turns the archive's error into the CompileError that callers of a renderer handle.
std::string zip_archive(const std::vector<ZipEntry>& entries) {
    try {
        return platform::zip_to_memory(entries);
    } catch (const platform::ArchiveError& e) {
        throw CompileError::write(e.detail());
    }
}

}  // namespace vantrel::compile_render
