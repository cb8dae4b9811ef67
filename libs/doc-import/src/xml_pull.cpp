/*
 * A pull reader that walks over XML text and gives one event per call, together with helpers for
 * looking up attributes. XmlPullReader::next gathers character data itself and passes anything
 * starting with '<' to read_markup, which either fills the event or skips the construct. All
 * parsing steps share the position pos_, and the stack of open element names links start tags to
 * end tags. Text arrives with its references decoded, whereas attribute values stay raw until
 * xml_attr decodes them. After the first error, every further call to next returns false.
 */
#include "vantrel/doc_import/xml_pull.hpp"

#include <cstdint>

#include "vantrel/platform/text.hpp"

namespace vantrel::doc_import {

namespace {

bool is_name_start(unsigned char c) {
    // Any byte from 0x80 up is accepted, so names in UTF-8 pass without being decoded.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool is_name_char(unsigned char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

enum class RefResult { Ok, Malformed };

// Reads the reference that starts at in[pos] == '&'. On success appends its character (if any) to
// out and moves pos past the ';'.
RefResult read_reference(std::string_view in, std::size_t& pos, std::string& out, bool xhtml = false) {
    // Works on a copy of the position, so after a malformed reference pos still stands at the '&'
    // and the error names that byte.
    std::size_t p = pos + 1;
    if (p < in.size() && in[p] == '#') {
        ++p;
        bool hex = false;
        // Only a lower-case x starts a hexadecimal number, as XML demands; "&#X41;" is malformed.
        if (p < in.size() && in[p] == 'x') {
            hex = true;
            ++p;
        }
        std::size_t digits_start = p;
        std::uint32_t value = 0;
        bool overflow = false;
        while (p < in.size()) {
            char c = in[p];
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) break;
            // Once the value is out of range it stops growing, so it cannot wrap around to a valid
            // one, but the remaining digits are still consumed to reach the ';'.
            if (value > 0x10FFFF) overflow = true;
            else value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            ++p;
        }
        if (p == digits_start || p >= in.size() || in[p] != ';') return RefResult::Malformed;
        // "&#65;" appends 'A'. Zero, surrogates and values out of range are well-formed references
        // here but contribute no character.
        if (!overflow && value != 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF))
            platform::utf8::append(out, static_cast<char32_t>(value));
        pos = p + 1;
        return RefResult::Ok;
    }
    if (p >= in.size() || !is_name_start(static_cast<unsigned char>(in[p]))) return RefResult::Malformed;
    std::size_t name_start = p;
    while (p < in.size() && is_name_char(static_cast<unsigned char>(in[p]))) ++p;
    if (p >= in.size() || in[p] != ';') return RefResult::Malformed;
    std::string_view name = in.substr(name_start, p - name_start);
    if (name == "amp") out.push_back('&');
    else if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else if (xhtml) {
        if (auto c = xhtml_named_character(name)) platform::utf8::append(out, *c);
    }
    // Any other entity is not expanded: it contributes nothing.
    pos = p + 1;
    return RefResult::Ok;
}

std::string describe_name(std::string_view name) {
    // The cut keeps error messages short. It can split a multi-byte character, so the conversion
    // has to come after it.
    std::string s = platform::utf8::lossy(name.substr(0, 64));
    return s;
}

}  // namespace

// Names and raw attribute values in the events are views into text, so text must outlive both the
// reader and the events. A leading UTF-8 byte order mark is skipped.
XmlPullReader::XmlPullReader(std::string_view text, XmlOptions options) : in_(text), options_(options) {
    if (in_.size() >= 3 && static_cast<unsigned char>(in_[0]) == 0xEF && static_cast<unsigned char>(in_[1]) == 0xBB &&
        static_cast<unsigned char>(in_[2]) == 0xBF)
        pos_ = 3;
}

bool XmlPullReader::fail(std::string message) {
    failed_ = true;
    // The message reports pos_ as it is now, so callers move it to the place to be reported before
    // they call this.
    error_ = std::move(message) + " at byte " + std::to_string(pos_);
    return false;
}

bool XmlPullReader::next(XmlEvent& ev) {
    if (failed_) return false;
    // The caller reuses one event object, so what the previous call left in it must go first.
    ev.attributes.clear();
    ev.text.clear();
    ev.name = {};
    for (;;) {
        if (pos_ >= in_.size()) {
            ev.kind = XmlEventKind::End;
            return true;
        }
        if (in_[pos_] != '<') {
            // Character data up to the next markup.
            while (pos_ < in_.size() && in_[pos_] != '<') {
                char c = in_[pos_];
                if (c == '&') {
                    // This moves pos_ past the ';', and the loop then goes on with the same run of
                    // text: "a&amp;b" becomes the single text "a&b".
                    if (read_reference(in_, pos_, ev.text, options_.xhtml_entities) != RefResult::Ok)
                        return fail("malformed or unterminated reference");
                    continue;
                }
                std::size_t start = pos_;
                while (pos_ < in_.size() && in_[pos_] != '<' && in_[pos_] != '&') ++pos_;
                ev.text.append(in_.data() + start, pos_ - start);
            }
            // A run made only of references without a character, such as "&#0;", leaves no text.
            // It gives no event, and reading goes on with what follows.
            if (!ev.text.empty()) {
                ev.kind = XmlEventKind::Text;
                return true;
            }
            continue;
        }
        // Stays false for skipped markup, so the loop moves on to the next piece. A comment still
        // splits the text around it: "a<!--x-->b" gives two text events.
        bool produced = false;
        if (!read_markup(ev, produced)) return false;
        if (produced) return true;
    }
}

// Expects pos_ to be past the opening mark already, so that the opening's own characters cannot
// serve as the end: "<!-->" does not close a comment.
bool XmlPullReader::skip_until(std::string_view terminator, const char* what) {
    std::size_t end = in_.find(terminator, pos_);
    if (end == std::string_view::npos) {
        pos_ = in_.size();
        return fail(std::string("unterminated ") + what);
    }
    pos_ = end + terminator.size();
    return true;
}

bool XmlPullReader::skip_doctype() {
    // Skips "<!DOCTYPE ...>" including an internal subset in brackets; nothing in it is used.
    int brackets = 0;
    // Holds the open quote character, or zero. Inside quotes, brackets and '>' do not count, so in
    // [<!ENTITY b "]>">]> only the last '>' ends the declaration: the quoted one is ignored, and
    // the one after the quote comes while the bracket is still open.
    char quote = 0;
    while (pos_ < in_.size()) {
        char c = in_[pos_++];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            if (brackets > 0) --brackets;
        } else if (c == '>' && brackets == 0) {
            return true;
        }
    }
    return fail("unterminated document type declaration");
}

// A true result with produced still false means that a comment, CDATA section, processing
// instruction or document type was skipped without an event. The order of tests matters: comments
// and CDATA also begin with "<!", and the general branch for that would reject them.
bool XmlPullReader::read_markup(XmlEvent& ev, bool& produced) {
    std::string_view rest = in_.substr(pos_);
    if (rest.starts_with("<!--")) {
        pos_ += 4;
        return skip_until("-->", "comment");
    }
    if (rest.starts_with("<![CDATA[")) {
        pos_ += 9;
        return skip_until("]]>", "CDATA section");
    }
    if (rest.starts_with("<?")) {
        pos_ += 2;
        return skip_until("?>", "processing instruction");
    }
    if (rest.starts_with("<!")) {
        std::string_view kw = rest.substr(2, 7);
        // Close to the end of the input the keyword can be shorter than seven characters, and then
        // it must not be indexed. Letters are compared without regard to case.
        bool doctype = kw.size() == 7;
        for (std::size_t i = 0; doctype && i < 7; ++i) {
            char c = kw[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != "DOCTYPE"[i]) doctype = false;
        }
        if (!doctype) return fail("unknown markup declaration");
        pos_ += 9;
        return skip_doctype();
    }
    if (rest.starts_with("</")) {
        if (!read_end_tag(ev)) return false;
        produced = true;
        return true;
    }
    if (rest.size() >= 2 && is_name_start(static_cast<unsigned char>(rest[1]))) {
        if (!read_tag(ev)) return false;
        produced = true;
        return true;
    }
    return fail("'<' does not begin markup");
}

// Strict about the end of the tag but lenient about attributes: malformed ones are passed over
// without an error. p runs ahead, and pos_ is set only when the tag is complete or has failed.
bool XmlPullReader::read_tag(XmlEvent& ev) {
    std::size_t p = pos_ + 1;
    std::size_t name_start = p;
    while (p < in_.size() && !platform::is_blank_or_line_end(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '<') ++p;
    ev.name = in_.substr(name_start, p - name_start);
    for (;;) {
        while (p < in_.size() && platform::is_blank_or_line_end(in_[p])) ++p;
        if (p >= in_.size()) {
            pos_ = p;
            return fail("unterminated tag <" + describe_name(ev.name) + ">");
        }
        char c = in_[p];
        if (c == '>') {
            pos_ = p + 1;
            // Only elements that stay open count towards the depth. Self-closed tags are not put
            // on the stack, so they are still accepted at the deepest level.
            if (open_.size() >= options_.max_depth) return fail("elements nested too deeply");
            open_.push_back(ev.name);
            ev.kind = XmlEventKind::StartTag;
            return true;
        }
        if (c == '/') {
            if (p + 1 < in_.size() && in_[p + 1] == '>') {
                pos_ = p + 2;
                ev.kind = XmlEventKind::EmptyTag;
                return true;
            }
            ++p;  // a stray slash is passed over like any malformed attribute
            continue;
        }
        // A '<' here means the tag was never closed. One inside a quoted value does not get this
        // far, since the value is skipped as a whole.
        if (c == '<') {
            pos_ = p;
            return fail("unterminated tag <" + describe_name(ev.name) + ">");
        }
        // An attribute: name, optional white space, '=', optional white space, quoted value.
        std::size_t an_start = p;
        while (p < in_.size() && !platform::is_blank_or_line_end(in_[p]) && in_[p] != '=' && in_[p] != '>' && in_[p] != '/' &&
               in_[p] != '<')
            ++p;
        std::string_view an = in_.substr(an_start, p - an_start);
        // Looks ahead for the '=' while p stays at the end of the name. If there is none, reading
        // resumes from p, and the next word is taken as an attribute of its own.
        std::size_t q = p;
        while (q < in_.size() && platform::is_blank_or_line_end(in_[q])) ++q;
        if (q < in_.size() && in_[q] == '=') {
            ++q;
            while (q < in_.size() && platform::is_blank_or_line_end(in_[q])) ++q;
            if (q < in_.size() && (in_[q] == '"' || in_[q] == '\'')) {
                char quote = in_[q];
                // Only the same kind of quote ends the value, so "x'y" in double quotes is read
                // whole.
                std::size_t close = in_.find(quote, q + 1);
                if (close == std::string_view::npos) {
                    pos_ = in_.size();
                    return fail("unterminated attribute value in <" + describe_name(ev.name) + ">");
                }
                if (!an.empty()) ev.attributes.push_back({an, in_.substr(q + 1, close - q - 1)});
                p = close + 1;
                continue;
            }
            // Unquoted value: malformed, passed over up to the next white space or tag end.
            while (q < in_.size() && !platform::is_blank_or_line_end(in_[q]) && in_[q] != '>' && in_[q] != '<') ++q;
            // For width=5 the name and value are both dropped, and the loop goes on after the 5.
            p = q;
            continue;
        }
        // A name without a value: malformed, passed over.
        if (p == an_start) ++p;
    }
}

bool XmlPullReader::read_end_tag(XmlEvent& ev) {
    std::size_t p = pos_ + 2;
    std::size_t name_start = p;
    while (p < in_.size() && !platform::is_blank_or_line_end(in_[p]) && in_[p] != '>' && in_[p] != '<') ++p;
    std::string_view name = in_.substr(name_start, p - name_start);
    while (p < in_.size() && platform::is_blank_or_line_end(in_[p])) ++p;
    if (p >= in_.size() || in_[p] != '>') {
        pos_ = p;
        return fail("unterminated end tag </" + describe_name(name) + ">");
    }
    if (name.empty()) return fail("end tag without a name");
    // Checked before open_.back() is used below, which needs a stack that is not empty.
    if (open_.empty()) return fail("end tag </" + describe_name(name) + "> with no open element");
    // With the check off, an end tag of whatever name closes the innermost open element.
    if (options_.check_end_names && open_.back() != name)
        return fail("end tag </" + describe_name(name) + "> does not match <" + describe_name(open_.back()) + ">");
    open_.pop_back();
    pos_ = p + 1;
    ev.name = name;
    ev.kind = XmlEventKind::EndTag;
    return true;
}

// "w:val" gives "val", and a name without a colon is returned as it is. Names that differ only in
// their prefix therefore compare equal.
std::string_view local_name(std::string_view name) {
    std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return name;
    return name.substr(colon + 1);
}

// One malformed reference makes the whole result empty. Only numeric references and the five
// predefined names give a character here, because the XHTML names are not switched on; "&nbsp;"
// adds nothing.
std::optional<std::string> decode_references(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t pos = 0;
    while (pos < raw.size()) {
        if (raw[pos] == '&') {
            if (read_reference(raw, pos, out) != RefResult::Ok) return std::nullopt;
            continue;
        }
        std::size_t start = pos;
        while (pos < raw.size() && raw[pos] != '&') ++pos;
        out.append(raw.data() + start, pos - start);
    }
    return out;
}

// Matches the name with its prefix and leaves references in the value undecoded; use xml_attr
// where decoded text is needed.
std::optional<std::string> find_attribute(const XmlEvent& ev, std::string_view full_name) {
    for (const auto& a : ev.attributes)
        if (a.name == full_name) return platform::utf8::lossy(a.raw_value);
    return std::nullopt;
}

std::optional<std::string> xml_attr_value(const XmlEvent& ev, std::string_view full_name) {
    return find_attribute(ev, full_name);
}

std::optional<std::string> xml_attr(const XmlEvent& ev, std::string_view local) {
    for (const auto& a : ev.attributes) {
        if (local_name(a.name) != local) continue;
        auto decoded = decode_references(platform::utf8::lossy(a.raw_value));
        // An attribute whose references are malformed is passed over, and a later one with the
        // same local name can still match. An empty result thus means either absent or not
        // decodable.
        if (decoded) return decoded;
    }
    return std::nullopt;
}

}  // namespace vantrel::doc_import
