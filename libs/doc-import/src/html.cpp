/*
 * Turns HTML bytes into document blocks, inlines and image assets. The text is first thinned of
 * tags nested too deep, then parsed by Gumbo, and the tree is walked: block handling calls itself
 * for containers and list items and hands phrase content to the inline functions, which recurse in
 * turn. A depth count travels through both, and at the limit the walk falls back to text gathered
 * without recursion. One context collects decoded pictures and dropped constructs along the way.
 * The parser's nodes must outlive the walk, since it reads their strings in place.
 */
#include <gumbo.h>

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/text.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::doc_import {

namespace {

// The parser's memory is tracked here and released in one sweep: freeing a deep tree through the
// parser would recurse once per level of nesting.
struct ParserMemory {
    // Holds the allocations not yet freed: tracked_alloc adds, tracked_free removes, and the
    // destructor releases what is left. Nodes and their strings are dead once this object goes out
    // of scope.
    std::unordered_set<void*> blocks;
    ~ParserMemory() {
        for (void* p : blocks) std::free(p);
    }
};

void* tracked_alloc(void* userdata, size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (p) static_cast<ParserMemory*>(userdata)->blocks.insert(p);
    return p;
}

void tracked_free(void* userdata, void* p) {
    if (!p) return;
    if (static_cast<ParserMemory*>(userdata)->blocks.erase(p)) std::free(p);
}

// State shared by the whole walk of one document. `next_picture` numbers the placeholders and goes
// up only when a picture is stored, so the numbers follow the order in which pictures are decoded.
struct Context {
    std::vector<ImageAsset> pictures;
    std::vector<DroppedKind> dropped;
    std::uint64_t next_picture = 0;
};

bool is_text_node(const GumboNode* n) {
    return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}
bool is_element(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

std::string_view element_name(const GumboNode* n) {
    GumboTag tag = n->v.element.tag;
    // Tags Gumbo doesn't know yield an empty name, which matches none of the names compared below:
    // read_block then notes them as unsupported, and the inline code treats them as plain
    // wrappers.
    if (tag == GUMBO_TAG_UNKNOWN || tag == GUMBO_TAG_LAST) return {};
    return gumbo_normalized_tagname(tag);
}

std::optional<std::string> attribute(const GumboNode* n, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    if (!a) return std::nullopt;
    // An attribute present without a value gives an empty string, distinct from nullopt: an `a`
    // with an empty href is still a link, one with no href is not.
    return std::string(a->value ? a->value : "");
}

// The node must be a document, element or template; on a text node this would read the wrong
// member of the union.
const GumboVector& children_of(const GumboNode* n) {
    return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

// Every text below a node, in document order, without recursion (scripts and style sheets left
// out). Used where the nesting is deeper than the walk follows.
std::string flat_text(const GumboNode* root) {
    std::string out;
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (is_text_node(n)) {
            out += n->v.text.text ? n->v.text.text : "";
            continue;
        }
        if (!is_element(n) && n->type != GUMBO_NODE_DOCUMENT) continue;
        if (is_element(n)) {
            std::string_view name = element_name(n);
            if (name == "script" || name == "style") continue;
        }
        const GumboVector& ch = children_of(n);
        // Pushed last to first, so the first child is on top of the stack and the text comes out
        // in document order.
        for (unsigned i = ch.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(ch.data[i - 1]));
    }
    return out;
}

}  // namespace

// Strict decoding: the length must be a multiple of four, whitespace and other foreign characters
// are refused, and padding may stand only at the end. For example, "TWE=" gives the values 19, 22,
// 4 and 0, hence the bits 0x4D6100; one pad drops the last byte and "Ma" remains. Empty input
// succeeds with empty output. After a false return `out` may still hold the bytes of earlier
// groups.
bool decode_base64(std::string_view in, std::string& out) {
    if (in.size() % 4 != 0) return false;
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out.clear();
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + k];
            if (c == '=') {
                if (!last || k < 2) return false;
                v[k] = 0;
                ++pad;
            } else {
                if (pad) return false;  // data after padding
                v[k] = val(c);
                if (v[k] < 0) return false;
            }
        }
        std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                             (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        // With two pads only 8 of the first 12 bits are used, so the low 4 of `v[1]` are spare;
        // with one pad 16 of 18 are used, leaving the low 2 of `v[2]`. "TWF=" is refused here: F
        // is 5, and 5 & 3 is 1.
        if (pad == 2 && (v[1] & 0x0F)) return false;  // leftover bits must be zero
        if (pad == 1 && (v[2] & 0x03)) return false;
        out.push_back(static_cast<char>((bits >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return true;
}

namespace {

// Gives nullopt, and so no image, when there is no src, when a data URI has no comma or when its
// base64 is malformed. Other sources are passed on unchanged as references; only a base64 data URI
// is decoded into an asset.
std::optional<DocInline> read_html_image(const GumboNode* n, Context& ctx) {
    auto src = attribute(n, "src");
    if (!src) return std::nullopt;
    std::string alt = attribute(n, "alt").value_or("");
    std::string_view s = *src;
    if (s.starts_with("data:")) {
        std::size_t comma = s.find(',', 5);
        if (comma == std::string_view::npos) return std::nullopt;
        std::string_view header = s.substr(5, comma - 5);
        if (!header.ends_with(";base64")) return DocInline::image(*src, alt);
        // Drops the 7 characters of ";base64", so "image/gif;base64" leaves "image/gif". The
        // extension stays png for media types not listed.
        std::string_view media = header.substr(0, header.size() - 7);
        std::string ext = "png";
        if (media == "image/jpeg" || media == "image/jpg") ext = "jpg";
        else if (media == "image/gif") ext = "gif";
        else if (media == "image/webp") ext = "webp";
        std::string bytes;
        if (!decode_base64(s.substr(comma + 1), bytes)) return std::nullopt;
        ImageAsset asset{std::move(bytes), std::move(ext), image_placeholder(ctx.next_picture++)};
        // The inline is made before the asset is moved away, because it takes the placeholder from
        // it.
        DocInline in = DocInline::image(asset.placeholder, alt);
        ctx.pictures.push_back(std::move(asset));
        return in;
    }
    return DocInline::image(*src, alt);
}

std::string plain_text(const DocInline& in) {
    switch (in.kind) {
        case DocInline::Kind::Text: return in.text;
        case DocInline::Kind::Image: return in.alt;
        default: break;
    }
    std::string out;
    for (const auto& c : in.children) out += plain_text(c);
    return out;
}

// Declared ahead since elements and their children call each other; each element entered adds one
// to `depth`, and the limit on it ends the recursion.
std::vector<DocInline> html_inline_children(const GumboNode* n, Context& ctx, std::size_t depth);

DocInline html_inline_element(const GumboNode* n, Context& ctx, std::size_t depth) {
    if (depth >= kHtmlWalkDepth) return DocInline::make_text(flat_text(n));
    std::vector<DocInline> children = html_inline_children(n, ctx, depth + 1);
    std::string_view name = element_name(n);
    if (name == "a") return DocInline::link(attribute(n, "href").value_or(""), std::move(children));
    if (name == "b" || name == "strong") return DocInline::wrap(DocInline::Kind::Bold, std::move(children));
    if (name == "i" || name == "em") return DocInline::wrap(DocInline::Kind::Italic, std::move(children));
    if (name == "s" || name == "del" || name == "strike")
        return DocInline::wrap(DocInline::Kind::Strike, std::move(children));
    // Elements without an inline form of their own, such as span: a single child takes the
    // element's place with its formatting intact, several are joined into one unformatted text,
    // and no children give an empty text.
    if (children.size() == 1) return std::move(children[0]);
    std::string joined;
    for (const auto& c : children) joined += plain_text(c);
    return DocInline::make_text(std::move(joined));
}

void html_inline_nodes(const GumboNode* n, Context& ctx, std::size_t depth, std::vector<DocInline>& out) {
    if (is_text_node(n)) {
        // Whitespace is kept here, unlike in read_block, because a space between two inline
        // elements separates words.
        if (n->v.text.text && *n->v.text.text) out.push_back(DocInline::make_text(n->v.text.text));
        return;
    }
    if (!is_element(n)) return;
    std::string_view name = element_name(n);
    if (name == "br") {
        out.push_back(DocInline::make_text("\n"));
    } else if (name == "img") {
        if (auto img = read_html_image(n, ctx)) out.push_back(std::move(*img));
    } else if (name == "style" || name == "script") {
        return;
    } else if (name == "a" && !attribute(n, "href") && depth < kHtmlWalkDepth) {
        // An anchor without a target ("<a id=...>") marks a place and is no link: its content
        // stands in the text as it is (the parser lets a self-closed one run to the end of the
        // paragraph).
        const GumboVector& ch = children_of(n);
        // The children go straight into the caller's list, with no wrapper. The depth still goes
        // up by one per anchor, so nested anchors stay bounded too; at the limit the last branch
        // flattens them.
        for (unsigned i = 0; i < ch.length; ++i) html_inline_nodes(static_cast<const GumboNode*>(ch.data[i]), ctx, depth + 1, out);
    } else {
        out.push_back(html_inline_element(n, ctx, depth));
    }
}

std::vector<DocInline> html_inline_children(const GumboNode* n, Context& ctx, std::size_t depth) {
    std::vector<DocInline> out;
    const GumboVector& ch = children_of(n);
    for (unsigned i = 0; i < ch.length; ++i) html_inline_nodes(static_cast<const GumboNode*>(ch.data[i]), ctx, depth, out);
    return out;
}

void read_block(const GumboNode* n, Context& ctx, std::vector<DocBlock>& out, std::size_t depth);

// Each `li` gives one item, even an empty one; other children of the list are passed over. Within
// an item, inline content collects in `pending` and is closed into a paragraph whenever a block
// child begins.
std::vector<std::vector<DocBlock>> html_list_items(const GumboNode* list, Context& ctx, std::size_t depth) {
    std::vector<std::vector<DocBlock>> items;
    const GumboVector& ch = children_of(list);
    for (unsigned i = 0; i < ch.length; ++i) {
        const GumboNode* li = static_cast<const GumboNode*>(ch.data[i]);
        if (!is_element(li) || element_name(li) != "li") continue;
        std::vector<DocBlock> item;
        std::vector<DocInline> pending;
        const GumboVector& lc = children_of(li);
        for (unsigned k = 0; k < lc.length; ++k) {
            const GumboNode* c = static_cast<const GumboNode*>(lc.data[k]);
            std::string_view cn = is_element(c) ? element_name(c) : std::string_view{};
            if (cn == "p" || cn == "ul" || cn == "ol" || cn == "pre") {
                // Flushed before the block child is read so that the order of the source holds:
                // "one", a nested list, then "two" become paragraph, list, paragraph.
                if (!pending.empty()) item.push_back(DocBlock::paragraph(std::move(pending)));
                pending.clear();
                read_block(c, ctx, item, depth + 1);
            } else {
                html_inline_nodes(c, ctx, depth + 1, pending);
            }
        }
        if (!pending.empty()) item.push_back(DocBlock::paragraph(std::move(pending)));
        items.push_back(std::move(item));
    }
    return items;
}

void read_children(const GumboNode* n, Context& ctx, std::vector<DocBlock>& out, std::size_t depth) {
    const GumboVector& ch = children_of(n);
    for (unsigned i = 0; i < ch.length; ++i) read_block(static_cast<const GumboNode*>(ch.data[i]), ctx, out, depth + 1);
}

void read_block(const GumboNode* n, Context& ctx, std::vector<DocBlock>& out, std::size_t depth) {
    if (is_text_node(n)) {
        // Trimmed, so the line breaks and indentation between block tags make no paragraphs.
        std::string_view t = platform::utf8::trim(n->v.text.text ? n->v.text.text : "");
        if (!t.empty()) out.push_back(DocBlock::paragraph({DocInline::make_text(std::string(t))}));
        return;
    }
    if (!is_element(n)) return;
    if (depth >= kHtmlWalkDepth) {
        // Nested deeper than the walk follows: the text is kept, the structure is not.
        std::string text = flat_text(n);
        std::string_view t = platform::utf8::trim(text);
        if (!t.empty()) out.push_back(DocBlock::paragraph({DocInline::make_text(std::string(t))}));
        return;
    }
    std::string_view name = element_name(n);
    if (name == "p") {
        auto in = html_inline_children(n, ctx, depth + 1);
        if (!in.empty()) out.push_back(DocBlock::paragraph(std::move(in)));
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        auto in = html_inline_children(n, ctx, depth + 1);
        if (!in.empty()) out.push_back(DocBlock::heading(static_cast<std::uint8_t>(name[1] - '0'), std::move(in)));
    } else if (name == "ul" || name == "ol") {
        auto items = html_list_items(n, ctx, depth);
        if (!items.empty()) out.push_back(DocBlock::list(name == "ol", std::move(items)));
    } else if (name == "blockquote") {
        std::vector<DocBlock> inner;
        read_children(n, ctx, inner, depth);
        if (!inner.empty()) out.push_back(DocBlock::quote(std::move(inner)));
    } else if (name == "pre") {
        // Preformatted text keeps its lines: a code block (the line feed after the start tag is
        // the parser's to drop; trailing line ends go).
        std::string text = flat_text(n);
        // Carriage returns go first, so that the loop below finds a plain run of line feeds at the
        // end even when the source has CRLF line ends.
        for (std::size_t at; (at = text.find('\r')) != std::string::npos;) text.erase(at, 1);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (!is_blank(text)) out.push_back(DocBlock::code_block(std::move(text)));
    } else if (name == "hr") {
        out.push_back(DocBlock::rule());
    } else if (name == "img") {
        if (auto img = read_html_image(n, ctx)) out.push_back(DocBlock::image(img->text, img->alt));
    } else if (name == "a" && !attribute(n, "href")) {
        auto in = html_inline_children(n, ctx, depth + 1);
        if (!in.empty()) out.push_back(DocBlock::paragraph(std::move(in)));
    } else if (name == "a" || name == "b" || name == "i" || name == "s" || name == "em" || name == "span" ||
               name == "del" || name == "strong" || name == "strike") {
        out.push_back(DocBlock::paragraph({html_inline_element(n, ctx, depth)}));
    } else if (name == "html" || name == "body" || name == "main" || name == "div" || name == "section" ||
               name == "article") {
        read_children(n, ctx, out, depth);
    } else if (name == "head" || name == "meta" || name == "link" || name == "style" || name == "title" ||
               name == "script" || name == "br") {
        return;
    } else {
        // The element is noted as dropped but its content is still read, so a table gives up its
        // structure and keeps its text. Nested unsupported elements are noted one by one.
        ctx.dropped.push_back(DroppedKind::UnsupportedConstruct);
        read_children(n, ctx, out, depth);
    }
}

// The tag names the nesting bound passes through as they are: elements that never hold others
// (void elements) and elements whose end the parser supplies itself when a sibling starts (a new
// paragraph or list item closes the open one), which therefore never pile up.
bool is_void_or_self_ending(std::string_view name) {
    static const std::unordered_set<std::string_view> kNames = {
        "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input", "keygen",
        "link", "meta", "param", "source", "track", "wbr", "p", "li", "dt", "dd", "option", "optgroup", "tr",
        "td", "th", "thead", "tbody", "tfoot", "colgroup", "caption", "rb", "rt", "rtc", "rp", "html", "head", "body"};
    return kNames.contains(name);
}

// Elements whose content is text up to their own end tag, never markup.
bool is_raw_text(std::string_view name) {
    return name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp" ||
           name == "iframe" || name == "noembed" || name == "noframes" || name == "plaintext";
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Finds the '>' that ends a tag starting at `from`, past quoted attribute values; npos if none.
std::size_t tag_end(std::string_view text, std::size_t from) {
    // Holds the quote character while inside a quoted value and 0 outside. The '>' in title="a>b"
    // is therefore not taken for the end of the tag, and an apostrophe inside double quotes closes
    // nothing.
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// Returns nullopt when no tag had to be taken out, so the caller can keep its own string. With
// `max_depth` 1 and an `i` around "x" inside a `b`, the `b` is counted, both `i` tags are taken
// out and "x" stays inside the `b`.
std::optional<std::string> bound_html_nesting(std::string_view text, std::size_t max_depth) {
    // The parser looks down its stack of open elements for every tag it reads, so a document
    // nested ever deeper costs time that grows with the square of its length. Start tags that
    // would open more than `max_depth` elements, and the end tags that would close them, are taken
    // out here in one pass; their text stays. The walk reads text that deep flat in any case.
    std::vector<std::string> open;
    // Tells without a search whether a name is open. A count above zero means the name is in
    // `open`, and the popping loop below relies on that to stop before the stack runs empty, so
    // the two must change together.
    std::unordered_map<std::string, std::size_t> open_count;  // how many of each name `open` holds
    std::string out;
    bool changed = false;
    std::size_t copied = 0;  // text[copied, i) is still to be copied to `out`
    // Copies the text kept since the last cut, then moves `copied` past the tag. For cuts of [3,
    // 6) and [7, 11) it appends [0, 3) and [6, 7), and the final append adds the text from 11 on.
    // Cuts must come in rising order.
    auto drop = [&](std::size_t from, std::size_t to) {
        if (!changed) out.reserve(text.size());
        changed = true;
        out.append(text.substr(copied, from - copied));
        copied = to;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            const std::size_t next = text.find('<', i);
            i = next == std::string_view::npos ? text.size() : next;
            continue;
        }
        // Comments are passed over whole, so tags written in them aren't counted; an unclosed one
        // runs to the end of the text.
        if (text.substr(i, 4) == "<!--") {
            const std::size_t end = text.find("-->", i + 4);
            i = end == std::string_view::npos ? text.size() : end + 3;
            continue;
        }
        const bool closing = i + 1 < text.size() && text[i + 1] == '/';
        const std::size_t name_at = i + (closing ? 2 : 1);
        if (name_at >= text.size() || !is_ascii_alpha(text[name_at])) {
            // "<!DOCTYPE", "<?xml", a lone "<": nothing that opens an element.
            if (name_at < text.size() && (text[name_at] == '!' || text[name_at] == '?')) {
                const std::size_t end = text.find('>', name_at);
                i = end == std::string_view::npos ? text.size() : end + 1;
            } else {
                ++i;
            }
            continue;
        }
        std::size_t name_end = name_at;
        while (name_end < text.size() && !std::isspace(static_cast<unsigned char>(text[name_end])) &&
               text[name_end] != '/' && text[name_end] != '>')
            ++name_end;
        const std::size_t end = tag_end(text, name_end);
        // A tag that never ends stops the scan; the rest of the text is kept as it is, by the
        // final append or by the nullopt return.
        if (end == std::string_view::npos) break;
        const std::string name = ascii_lower(text.substr(name_at, name_end - name_at));
        const std::size_t after = end + 1;
        if (closing) {
            if (!is_void_or_self_ending(name)) {
                // An end tag closes the innermost open element of its name and all inside it; one
                // whose element was never counted (taken out, or never opened) is taken out.
                if (auto it = open_count.find(name); it != open_count.end() && it->second > 0) {
                    // With `div`, `b` and `i` open, an end tag for `b` pops `i` and `b` and leaves
                    // `div`. Each round removes an entry that was pushed once, so the popping over
                    // the whole document stays linear in its length.
                    for (;;) {
                        const std::string top = std::move(open.back());
                        open.pop_back();
                        --open_count[top];
                        if (top == name) break;
                    }
                } else if (open.size() >= max_depth) {
                    drop(i, after);
                }
            }
        } else if (is_raw_text(name)) {
            // The content is searched only for the element's own end tag, in upper or lower case,
            // so text in a script that looks like markup isn't counted.
            const std::string close = "</" + name;
            std::size_t at = after;
            for (;;) {
                at = text.find("</", at);
                if (at == std::string_view::npos || ascii_lower(text.substr(at, close.size())) == close) break;
                at += 2;
            }
            // Its end tag goes with it: the element was never counted.
            const std::size_t close_end = at == std::string_view::npos ? at : tag_end(text, at);
            i = close_end == std::string_view::npos ? text.size() : close_end + 1;
            continue;
        } else if (!is_void_or_self_ending(name) && text[end - 1] != '/') {
            // A start tag met at the limit is cut and not pushed, so `open` never holds more than
            // `max_depth` names.
            if (open.size() >= max_depth) {
                drop(i, after);
            } else {
                ++open_count[name];
                open.push_back(name);
            }
        }
        i = after;
    }
    if (!changed) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

DocReadResult read_html_document(std::string_view bytes) {
    std::string text = platform::utf8::lossy(bytes);
    if (auto bounded = bound_html_nesting(text, kHtmlParseDepth)) text = std::move(*bounded);
    // Declared ahead of the parse and alive until the return, because the tree lies in it and the
    // walk reads names, attributes and text from there. What goes into blocks and pictures is
    // copied into strings of their own.
    ParserMemory memory;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = tracked_alloc;
    options.deallocator = tracked_free;
    options.userdata = &memory;
    options.max_errors = 0;
    GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
    Context ctx;
    std::vector<DocBlock> blocks;
    if (output && output->document) {
        const GumboVector& ch = output->document->v.document.children;
        for (unsigned i = 0; i < ch.length; ++i) read_block(static_cast<const GumboNode*>(ch.data[i]), ctx, blocks, 0);
    }
    // The parser's memory goes with `memory`; no tree walk to free it.
    return finish_document(std::move(blocks), std::move(ctx.pictures), std::move(ctx.dropped));
}

}  // namespace vantrel::doc_import
