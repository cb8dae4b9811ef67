/*
 * Turns the content.xml of a zip package into document blocks. That text is gone through several
 * times: list styles and run styles are collected first, because the body loop decides numbering
 * and formatting as soon as a tag opens. In the body loop, text gathers in one buffer that is
 * flushed as a formatted inline before the formatting or the link changes. A finished paragraph,
 * heading or list goes to the innermost open list, or to the top level when none is open.
 */
#include <map>

#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/styles.hpp"

namespace vantrel::doc_import {

namespace {

struct Flags {
    bool bold = false, italic = false, strike = false;
    // These flags with what a style sets in their place.
    Flags with(const RunFlags& f) const {
        // A field the style leaves unset keeps the value in force, while one set to false turns it
        // off: bold text under a style that sets only italic becomes bold and italic.
        return {f.bold.value_or(bold), f.italic.value_or(italic), f.strike.value_or(strike)};
    }
};
using LevelTable = std::map<std::uint8_t, bool>;  // list level -> numbered

// An unsigned 8-bit number: an optional "+", then digits only, at most 255.
std::optional<std::uint8_t> level_number(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string_view s = *v;
    if (s.starts_with('+')) s.remove_prefix(1);
    // Catches both an empty value and a lone "+".
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps the sum at 2559 or less, so a long digit string cannot
        // wrap around: "255" passes, "256" stops here.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// One open list. Each entry of items is the block sequence of one list item, and style is kept so
// that a nested list without a style name can take it over.
struct ListFrame {
    std::vector<std::vector<DocBlock>> items;
    std::optional<std::string> style;
    bool numbered = false;
};

// runs is filled from styles.xml and then content.xml, lists from content.xml alone. Both must be
// complete before the body is read.
struct Styles {
    OdfStyles runs;
    std::map<std::string, LevelTable, std::less<>> lists;
};

// Collects the list styles of the whole text into out.lists. Levels gather in a local table that
// is stored at the closing tag, so a later style of the same name replaces the earlier one. On
// malformed XML it returns false with error set, and styles already stored stay in out.
bool read_styles(std::string_view content, Styles& out, std::string& error) {
    std::optional<std::string> list_name;
    LevelTable levels;
    bool in_list_style = false;

    XmlPullReader r(content);
    XmlEvent ev;
    for (;;) {
        if (!r.next(ev)) {
            error = r.error();
            return false;
        }
        if (ev.kind == XmlEventKind::End) return true;
        if (ev.kind == XmlEventKind::Text) continue;
        const std::string_view name = local_name(ev.name);
        const bool start = ev.kind == XmlEventKind::StartTag, empty = ev.kind == XmlEventKind::EmptyTag;
        if (name == "list-style") {
            if (start || empty) {
                // A style without a name still has its levels read, but they are never stored.
                list_name = xml_attr(ev, "name");
                levels.clear();
                if (empty) {
                    if (list_name) out.lists[*list_name] = LevelTable{};
                    in_list_style = false;
                } else {
                    in_list_style = true;
                }
            } else {
                if (list_name) out.lists[*list_name] = levels;
                levels.clear();
                in_list_style = false;
            }
        } else if ((name == "list-level-style-number" || name == "list-level-style-bullet") && (start || empty)) {
            // Level definitions count only between the opening and closing tag of a list style.
            if (!in_list_style) continue;
            // A missing or unreadable level counts as 1, the level that the body loop falls back
            // to.
            std::uint8_t level = level_number(xml_attr(ev, "level")).value_or(1);
            levels[level] = name == "list-level-style-number";
        }
    }
}

}  // namespace

DocReadResult read_odt_document(std::string_view bytes) {
    DocReadResult result;
    ZipError zerr;
    auto zip = ZipArchive::open_memory(bytes, zerr);
    if (!zip) {
        result.error = DocImportError::invalid("odt", zerr.message);
        return result;
    }
    if (!zip->has_entry("content.xml")) {
        result.error = DocImportError::invalid("odt", "missing content.xml");
        return result;
    }
    auto content = zip->read_text("content.xml", zerr);
    if (!content) {
        // A missing entry and an exceeded limit are reported as an invalid document; other read
        // failures are reported as I/O errors.
        if (zerr.kind == ZipErrorKind::Missing) result.error = DocImportError::invalid("odt", "missing content.xml");
        else if (zerr.kind == ZipErrorKind::Limit) result.error = DocImportError::invalid("odt", zerr.message);
        else result.error = DocImportError::io(zerr.message);
        return result;
    }

    Styles styles;
    std::string xml_error;
    // Named styles first (styles.xml), so that the automatic styles of the text can name them as
    // parents. A styles part that cannot be read leaves the text's own styles.
    if (auto named = zip->read_text("styles.xml", zerr)) read_odf_styles(*named, styles.runs, xml_error);
    // The text's own styles are read after styles.xml, whose named styles they may refer to. A
    // failure here ends the import, unlike one in styles.xml.
    if (!read_styles(*content, styles, xml_error) || !read_odf_styles(*content, styles.runs, xml_error)) {
        result.error = DocImportError::invalid("odt", "styles xml: " + xml_error);
        return result;
    }

    // Number of start tags still open, counted even before the body and while skipping, so that
    // the end of a skipped element can be recognised.
    std::size_t depth = 0;
    bool in_body = false, skipping = false, in_paragraph = false, heading = false;
    std::size_t skip_depth = 0;
    std::uint8_t level = 1;
    // Text not yet turned into an inline. It takes the flags and link state in force when it is
    // flushed, so flush before changing either.
    std::string pending;
    Flags flags;
    std::vector<Flags> flag_stack;
    std::optional<std::string> link_target;
    std::vector<DocInline> link_inlines, para_inlines;
    std::vector<ListFrame> lists;
    std::vector<DocBlock> blocks;
    std::vector<DroppedKind> dropped;
    std::vector<ImageAsset> images;
    std::uint64_t next_picture = 0;

    // Wraps from the inside out, strike then italic then bold: bold struck text becomes Bold
    // holding Strike holding the text. Empty text adds nothing.
    auto flush_into = [&](std::vector<DocInline>& dst) {
        if (pending.empty()) return;
        DocInline in = DocInline::make_text(std::move(pending));
        pending.clear();
        if (flags.strike) in = DocInline::wrap(DocInline::Kind::Strike, {std::move(in)});
        if (flags.italic) in = DocInline::wrap(DocInline::Kind::Italic, {std::move(in)});
        if (flags.bold) in = DocInline::wrap(DocInline::Kind::Bold, {std::move(in)});
        dst.push_back(std::move(in));
    };
    auto flush = [&] { flush_into(link_target ? link_inlines : para_inlines); };
    auto push_block = [&](DocBlock b) {
        if (lists.empty()) {
            blocks.push_back(std::move(b));
            return;
        }
        ListFrame& f = lists.back();
        // A block that comes before any list-item gets an item made for it, so back() below has
        // something to refer to.
        if (f.items.empty()) f.items.emplace_back();
        f.items.back().push_back(std::move(b));
    };

    XmlPullReader r(*content);
    XmlEvent ev;
    for (;;) {
        if (!r.next(ev)) {
            // Malformed XML fails the whole import; blocks gathered so far are not returned.
            result.error = DocImportError::invalid("odt", "content xml: " + r.error());
            return result;
        }
        if (ev.kind == XmlEventKind::End) break;
        const std::string_view name = local_name(ev.name);
        switch (ev.kind) {
            case XmlEventKind::StartTag: {
                const std::size_t before = depth++;
                if (skipping) break;
                if (!in_body) {
                    // Everything ahead of this element is ignored. The flag is never cleared
                    // again.
                    if (name == "text") in_body = true;
                    break;
                }
                if (name == "p" || name == "h") {
                    heading = false;
                    if (name == "h") {
                        // A heading without a usable outline level becomes an ordinary paragraph.
                        // Usable levels are clamped to 1 to 6, so 0 gives 1 and 9 gives 6.
                        if (auto n = level_number(xml_attr(ev, "outline-level"))) {
                            heading = true;
                            level = *n == 0 ? 1 : (*n > 6 ? 6 : *n);
                        }
                    }
                    para_inlines.clear();
                    in_paragraph = true;
                    // A paragraph's style gives its text a weight or slant of its own; a
                    // heading's weight is the heading's.
                    if (flag_stack.empty()) {
                        flags = {};
                        if (name == "p")
                            if (auto sn = xml_attr(ev, "style-name"))
                                if (auto it = styles.runs.paragraph.find(*sn); it != styles.runs.paragraph.end())
                                    flags = flags.with(it->second);
                    }
                } else if (name == "a") {
                    // Text before the link must reach the paragraph first; once link_target is
                    // set, a flush goes to link_inlines.
                    flush();
                    // Without an href this stays empty, and the link's text runs on as plain
                    // paragraph text.
                    link_target = xml_attr(ev, "href");
                    link_inlines.clear();
                } else if (name == "span") {
                    flush();
                    // Pushed even when the span has no known style, because each closing span pops
                    // one entry.
                    flag_stack.push_back(flags);
                    if (auto sn = xml_attr(ev, "style-name")) {
                        auto it = styles.runs.text.find(*sn);
                        if (it != styles.runs.text.end()) flags = flags.with(it->second);
                    }
                } else if (name == "list") {
                    ListFrame f;
                    f.style = xml_attr(ev, "style-name");
                    if (!f.style && !lists.empty()) f.style = lists.back().style;
                    // The new frame is not on the stack yet, hence the 1: a list inside one open
                    // list looks up level 2.
                    const std::size_t nesting = lists.size() + 1;
                    if (f.style) {
                        auto it = styles.lists.find(*f.style);
                        if (it != styles.lists.end()) {
                            const LevelTable& t = it->second;
                            // The limit keeps the cast from wrapping, as 256 would become 0. A
                            // level the style does not define uses level 1, and without that the
                            // list is unnumbered. With 1 numbered and 2 bulleted, a third-level
                            // list is numbered.
                            auto lv = nesting <= 255 ? t.find(static_cast<std::uint8_t>(nesting)) : t.end();
                            if (lv != t.end()) f.numbered = lv->second;
                            else if (auto one = t.find(1); one != t.end()) f.numbered = one->second;
                        }
                    }
                    lists.push_back(std::move(f));
                } else if (name == "list-item") {
                    if (!lists.empty()) lists.back().items.emplace_back();
                } else if (name == "table") {
                    dropped.push_back(DroppedKind::Table);
                    skipping = true;
                    // The depth outside the table. With 5 tags open, before is 5 and depth becomes
                    // 6; skipping stops when an end tag brings depth back to 5. Tables nested
                    // inside are not reported separately.
                    skip_depth = before;
                } else if (name == "note") {
                    // A footnote or endnote: its citation and body are left out whole, so the
                    // paragraphs of its body never open inside the paragraph that cites it,
                    // which goes on after the note with its text and inlines intact.
                    dropped.push_back(DroppedKind::Footnote);
                    skipping = true;
                    skip_depth = before;
                }
                break;
            }
            case XmlEventKind::EndTag: {
                // Must come before the skip test, which compares the depth outside the element
                // being closed.
                if (depth > 0) --depth;
                if (skipping) {
                    if (depth == skip_depth) skipping = false;
                    break;
                }
                if (!in_body) break;
                if (name == "p" || name == "h") {
                    flush();
                    if (heading) push_block(DocBlock::heading(level, std::move(para_inlines)));
                    else push_block(DocBlock::paragraph(std::move(para_inlines)));
                    para_inlines.clear();
                    heading = in_paragraph = false;
                    if (flag_stack.empty()) flags = {};
                } else if (name == "a") {
                    // Flushed while link_target is still set, so the last text lands inside the
                    // link.
                    flush();
                    if (link_target) {
                        para_inlines.push_back(DocInline::link(*link_target, std::move(link_inlines)));
                        link_inlines.clear();
                    }
                    link_target.reset();
                } else if (name == "span") {
                    // The span's text is flushed under its own flags before the outer ones return.
                    flush();
                    if (flag_stack.empty()) {
                        flags = {};
                    } else {
                        flags = flag_stack.back();
                        flag_stack.pop_back();
                    }
                } else if (name == "list") {
                    if (!lists.empty()) {
                        ListFrame f = std::move(lists.back());
                        // Popped before push_block, so the finished list goes into the enclosing
                        // list's current item and not into itself.
                        lists.pop_back();
                        push_block(DocBlock::list(f.numbered, std::move(f.items)));
                    }
                }
                break;
            }
            case XmlEventKind::EmptyTag: {
                if (!in_body || skipping) break;
                if (name == "line-break") {
                    pending.push_back('\n');
                } else if (name == "image") {
                    auto href = xml_attr(ev, "href");
                    if (!href) break;
                    std::string_view h = *href;
                    while (h.starts_with("./")) h.remove_prefix(2);
                    auto img = extract_zip_image(*zip, std::string(h), next_picture, images);
                    // A picture that cannot be read is left out without an entry in dropped.
                    if (img) {
                        auto& dst = link_target ? link_inlines : para_inlines;
                        // Text before the picture is flushed first to keep their order.
                        flush_into(dst);
                        dst.push_back(std::move(*img));
                    }
                }
                break;
            }
            case XmlEventKind::Text:
                // Text between paragraphs, such as indentation, is ignored.
                if (in_body && in_paragraph && !skipping) pending += ev.text;
                break;
            case XmlEventKind::End: break;
        }
    }
    return finish_document(std::move(blocks), std::move(images), std::move(dropped));
}

}  // namespace vantrel::doc_import
