#include <algorithm>
#include <climits>
#include <map>

#include "vantrel/doc_import/readers.hpp"
#include "vantrel/doc_import/text.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::doc_import {

void flush_rtf_run(std::string& run, std::string& paragraph, bool bold, bool italic, bool strike) {
    if (run.empty()) return;
    std::string text = std::move(run);
    run.clear();
    append_marked_markdown(paragraph, escape_markdown_text(text), bold, italic, strike);
}

namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Word {
    std::string_view name;
    std::optional<std::int64_t> param;  // absent when missing or out of range
};

// Reads a control word at in[pos] (the first letter, after the backslash): the letters, an
// optional parameter (a minus sign or a digit starts it), and one space after it. A parameter
// outside [min, max] counts as absent.
Word read_word(std::string_view in, std::size_t& pos, std::int64_t min, std::int64_t max) {
    Word w;
    std::size_t start = pos;
    while (pos < in.size() && is_letter(static_cast<unsigned char>(in[pos]))) ++pos;
    w.name = in.substr(start, pos - start);
    if (pos < in.size() && (in[pos] == '-' || is_digit(static_cast<unsigned char>(in[pos])))) {
        bool neg = false;
        if (in[pos] == '-') {
            neg = true;
            ++pos;
        }
        std::size_t ds = pos;
        bool overflow = false;
        std::int64_t v = 0;
        while (pos < in.size() && is_digit(static_cast<unsigned char>(in[pos]))) {
            const int d = in[pos] - '0';
            if (!overflow) {
                if (v > (INT64_MAX - d) / 10) overflow = true;
                else v = v * 10 + d;
            }
            ++pos;
        }
        if (pos > ds && !overflow) {
            if (neg) v = -v;
            if (v >= min && v <= max) w.param = v;
        }
    }
    if (pos < in.size() && in[pos] == ' ') ++pos;
    return w;
}

enum class PictKind { Unsupported, Png, Jpeg };

struct Picture {
    bool ended = false;  // the picture group was closed (else the input ended inside it)
    PictKind kind = PictKind::Unsupported;
    std::string data;
};

// Reads a picture from just after "\pict" and its parameter; stops before the closing brace of
// the picture group.
Picture read_picture(std::string_view in, std::size_t& pos) {
    Picture p;
    std::string hex;
    int nesting = 0;
    bool raw = false;
    while (pos < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[pos]);
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
            ++pos;
        } else if (c == '{') {
            ++nesting;
            ++pos;
        } else if (c == '}') {
            if (nesting == 0) {
                p.ended = true;
                break;
            }
            --nesting;
            ++pos;
        } else if (c == '\\') {
            if (pos + 1 < in.size() && is_letter(static_cast<unsigned char>(in[pos + 1]))) {
                ++pos;
                Word w = read_word(in, pos, 0, INT64_MAX);
                std::int64_t n = w.param.value_or(0);
                // The words of nested groups (picture properties, the blip's id) describe the
                // picture; only the picture group's own words and data make it.
                if (nesting > 0) continue;
                if (w.name == "pngblip") p.kind = PictKind::Png;
                else if (w.name == "jpegblip") p.kind = PictKind::Jpeg;
                else if (w.name == "emfblip" || w.name == "wmetafile" || w.name == "wbitmap" || w.name == "dibitmap")
                    p.kind = PictKind::Unsupported;
                else if (w.name == "bin") {
                    // Raw bytes follow; they end early at the brace closing the picture group.
                    raw = true;
                    hex.clear();
                    p.data.clear();
                    std::uint64_t left = static_cast<std::uint64_t>(n);
                    while (left > 0 && pos < in.size()) {
                        char b = in[pos];
                        if (b == '{') ++nesting;
                        else if (b == '}') {
                            if (nesting == 0) break;
                            --nesting;
                        }
                        p.data.push_back(b);
                        ++pos;
                        --left;
                    }
                    // Skip to the closing brace of the picture group.
                    while (pos < in.size()) {
                        char b = in[pos];
                        if (b == '{') ++nesting;
                        else if (b == '}') {
                            if (nesting == 0) break;
                            --nesting;
                        }
                        ++pos;
                    }
                    if (pos < in.size()) p.ended = true;
                    break;
                }
            } else {
                pos += 2;  // backslash and a non-letter (or the last byte)
            }
        } else if (nesting == 0 && hex_value(c) >= 0) {
            hex.push_back(static_cast<char>(c));
            ++pos;
        } else {
            ++pos;
        }
    }
    if (pos > in.size()) pos = in.size();
    if (!raw) {
        p.data.reserve(hex.size() / 2);
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            p.data.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(hex[i])) * 16 +
                                               hex_value(static_cast<unsigned char>(hex[i + 1]))));
    }
    return p;
}

// The heading levels of a style sheet's paragraph styles ("\sN" entries named "heading N" or
// "Title"), read from just inside the "\stylesheet" group up to its closing brace. Nothing moves.
std::map<std::int64_t, std::uint8_t> read_heading_styles(std::string_view in, std::size_t pos) {
    std::map<std::int64_t, std::uint8_t> out;
    int depth = 0;  // 1 inside an entry's own group
    std::optional<std::int64_t> number;
    std::string name;
    while (pos < in.size()) {
        const char c = in[pos];
        if (c == '{') {
            if (++depth == 1) {
                number.reset();
                name.clear();
            }
            ++pos;
        } else if (c == '}') {
            if (depth == 0) break;
            if (depth-- == 1 && number) {
                std::string_view n = platform::utf8::trim(name);
                if (n.ends_with(';')) n.remove_suffix(1);
                if (auto level = heading_level_of_style(platform::utf8::trim(n))) out[*number] = *level;
            }
            ++pos;
        } else if (c == '\\' && pos + 1 < in.size() && is_letter(static_cast<unsigned char>(in[pos + 1]))) {
            ++pos;
            Word w = read_word(in, pos, 0, INT32_MAX);
            if (depth == 1 && w.name == "s" && w.param) number = *w.param;
        } else if (c == '\\') {
            pos += 2;
        } else {
            if (depth == 1 && c != '\n' && c != '\r') name += c;
            ++pos;
        }
    }
    return out;
}

// The position after the character that the two bytes before `pos` split, or `pos`. `s` is
// well-formed UTF-8 throughout, so a character that starts there ends inside `s`.
std::size_t end_of_split_character(std::string_view s, std::size_t pos) {
    for (std::size_t k = pos - 2; k < pos; ++k)
        if (const std::size_t len = platform::utf8::char_length(s, k); k + len > pos) return k + len;
    return pos;
}

struct RtfReader {
    std::string_view in;
    std::size_t pos = 0;
    bool whole = true;  // RtfReading::Document
    bool utf8 = false;  // the input is valid UTF-8 throughout
    MarkdownRunJoiner out;
    std::string paragraph;
    std::vector<std::string> paragraphs;
    bool bold = false, italic = false;
    // The open paragraph's heading level (0 for none): from its style ("\sN") or its outline level.
    std::uint8_t level = 0;
    std::map<std::int64_t, std::uint8_t> heading_styles;
    std::vector<std::pair<bool, bool>> groups;
    std::size_t depth = 0;
    bool skipping = false;
    std::size_t skip_depth = 0;
    std::int64_t fallback = 1;
    std::vector<ImageAsset> images;
    std::uint64_t placeholder_counter = 0;
    std::vector<std::string> dropped;  // in document order
    // The depth of the group holding "\nonshppict" while it is read: the copy of a picture for
    // readers that do not know the picture before it, which is passed over (none outside one).
    std::optional<std::size_t> fallback_group;

    void drop(DroppedKind kind) { dropped.emplace_back(dropped_kind_label(kind)); }
    void start_skip() {
        if (!skipping) skip_depth = depth;
        skipping = true;
    }
    void flush() { out.flush(paragraph); }
    // Text of the current formatting goes on the run. A heading's weight is the heading's own:
    // its text goes in without bold marks.
    std::string& run() {
        out.begin(paragraph, bold && level == 0, italic);
        return out.run;
    }
    void set_level(std::uint8_t to) { level = to; }
    void end_paragraph() {
        flush();
        const std::string_view text = platform::utf8::trim(paragraph);
        if (level > 0 && !text.empty()) paragraphs.push_back(std::string(level, '#') + " " + std::string(text));
        else paragraphs.push_back(finish_markdown_paragraph(text));
        paragraph.clear();
    }
    void close_group() {
        if (skipping && depth == skip_depth) skipping = false;
        if (fallback_group && depth == *fallback_group) fallback_group.reset();
        if (!groups.empty()) {
            bold = groups.back().first;
            italic = groups.back().second;
            groups.pop_back();
        }
        if (depth > 0) --depth;
    }
    void append_char(char32_t c) { platform::utf8::append(run(), c); }

    void skip_fallback() {
        for (std::int64_t k = 0; k < fallback; ++k) {
            if (pos >= in.size() || in[pos] == '{' || in[pos] == '}') return;
            if (in[pos] == '\\') {
                if (pos + 1 >= in.size()) pos += 1;
                else if (in[pos + 1] == '\'') pos = std::min(in.size(), pos + 4);
                else pos += 2;
            } else {
                ++pos;
            }
        }
    }

    void picture(std::size_t after_word) {
        std::size_t p = after_word;
        Picture pic = read_picture(in, p);
        if (!pic.ended) {
            if (!fallback_group) drop(DroppedKind::UnsupportedImage);
            start_skip();
            pos = after_word;
            return;
        }
        pos = p;  // at the closing brace, handled by the main scan
        if (fallback_group) return;
        if (pic.kind == PictKind::Unsupported) {
            drop(DroppedKind::UnsupportedImage);
            return;
        }
        std::string ph = image_placeholder(placeholder_counter++);
        flush();
        append_marked_markdown(paragraph, "![](" + ph + ")", bold, italic, false);
        images.push_back({std::move(pic.data), pic.kind == PictKind::Png ? "png" : "jpg", std::move(ph)});
    }

    void control_word() {
        ++pos;  // the backslash
        Word w = read_word(in, pos, INT32_MIN, INT32_MAX);
        const std::string_view n = w.name;
        if (n == "pict") {
            if (whole) picture(pos);
            else start_skip();
            return;
        }
        if (n == "stylesheet" && !skipping && whole) heading_styles = read_heading_styles(in, pos);
        if (n == "info" || n == "fonttbl" || n == "colortbl" || n == "stylesheet" || n == "rsidtbl" ||
            n == "generator" || n == "datastore" || n == "themedata") {
            start_skip();
            return;
        }
        if (n == "nonshppict") {
            if (!skipping) fallback_group = depth;
            start_skip();
            return;
        }
        if (n == "footnote" && whole) {
            // A footnote's text is left out of the body and reported. One that begins its own
            // skipped group ("{\*\footnote") counts too; one inside another skipped group does not.
            if (!skipping || skip_depth == depth) drop(DroppedKind::Footnote);
            start_skip();
            return;
        }
        if (skipping) return;
        if (n == "par" || n == "line") {
            end_paragraph();
        } else if (n == "plain") {
            // The character formatting goes back to the defaults.
            bold = italic = false;
        } else if (n == "pard") {
            // The paragraph formatting goes back to the defaults.
            set_level(0);
        } else if (n == "s") {
            auto it = w.param ? heading_styles.find(*w.param) : heading_styles.end();
            set_level(it == heading_styles.end() ? 0 : it->second);
        } else if (n == "outlinelevel" && whole) {
            // Levels 0 to 8 are headings 1 to 9 (the deepest ones as 6); 9 is body text.
            if (w.param && *w.param >= 0 && *w.param <= 8) set_level(static_cast<std::uint8_t>(std::min<std::int64_t>(*w.param + 1, 6)));
        } else if (n == "tab") {
            run().push_back('\t');
        } else if (n == "b") {
            bold = !w.param || *w.param != 0;
        } else if (n == "i") {
            italic = !w.param || *w.param != 0;
        } else if (n == "u") {
            if (w.param) {
                std::int64_t code = *w.param;
                if (code < 0) code += 65536;
                if (code >= 0 && code < 0x110000 && !(code >= 0xD800 && code <= 0xDFFF))
                    append_char(static_cast<char32_t>(code));
            }
            skip_fallback();
        } else if (n == "uc") {
            if (w.param) fallback = *w.param < 0 ? 0 : *w.param;
        }
    }

    void run_scan() {
        while (pos < in.size()) {
            unsigned char c = static_cast<unsigned char>(in[pos]);
            if (c == '\\') {
                if (pos + 1 >= in.size()) break;
                unsigned char nx = static_cast<unsigned char>(in[pos + 1]);
                if (nx == '\\' || nx == '{' || nx == '}') {
                    if (!skipping) run().push_back(static_cast<char>(nx));
                    pos += 2;
                } else if (nx == '\'') {
                    if (pos + 4 > in.size()) {
                        pos += 2;
                        continue;
                    }
                    int hi = hex_value(static_cast<unsigned char>(in[pos + 2]));
                    int lo = hex_value(static_cast<unsigned char>(in[pos + 3]));
                    if (hi >= 0 && lo >= 0 && !skipping)
                        append_char(windows1252_char(static_cast<unsigned char>(hi * 16 + lo)));
                    pos += 4;
                    // Bytes that are no number and end inside a multi-byte character of UTF-8
                    // text take the rest of that character with them.
                    if ((hi < 0 || lo < 0) && utf8) pos = end_of_split_character(in, pos);
                } else if (nx == '*') {
                    start_skip();
                    pos += 2;
                } else if (is_letter(nx)) {
                    control_word();
                } else {
                    // A non-breaking space and a non-breaking hyphen stay between their words;
                    // the other control symbols (an optional hyphen, "\|", "\:") give nothing.
                    if (!skipping && nx == '~') append_char(U'\u00A0');
                    else if (!skipping && nx == '_') run().push_back('-');
                    pos += 2;
                }
            } else if (c == '{') {
                groups.emplace_back(bold, italic);
                ++depth;
                ++pos;
            } else if (c == '}') {
                close_group();
                ++pos;
            } else if (c == '\n' || c == '\r') {
                ++pos;
            } else {
                if (!skipping) append_char(windows1252_char(c));
                ++pos;
            }
        }
    }
};

}  // namespace

std::optional<RtfDocument> read_rtf_document(std::string_view bytes, RtfReading reading) {
    RtfReader r;
    r.in = bytes;
    r.whole = reading == RtfReading::Document;
    r.utf8 = platform::utf8::valid(bytes);
    r.run_scan();
    r.flush();
    if (!is_blank(r.paragraph)) r.paragraphs.push_back(finish_markdown_paragraph(platform::utf8::trim(r.paragraph)));

    RtfDocument doc;
    bool first = true;
    for (const std::string& p : r.paragraphs) {
        if (p.empty()) continue;
        if (!first) doc.body += "\n\n";
        doc.body += p;
        first = false;
    }
    if (is_blank(doc.body) && r.images.empty()) return std::nullopt;
    std::size_t start = 0;
    for (;;) {
        std::size_t sep = doc.body.find("\n\n", start);
        std::string_view piece = std::string_view(doc.body).substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        if (!is_blank(piece)) ++doc.paragraphs;
        if (sep == std::string::npos) break;
        start = sep + 2;
    }
    doc.images = std::move(r.images);
    doc.dropped = std::move(r.dropped);
    return doc;
}

}  // namespace vantrel::doc_import
