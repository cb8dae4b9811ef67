/*
 * Turns document text into a Document and back, and builds the errors raised on the way. Reading
 * splits the text at the "---" markers, has the block between them parsed as YAML, then sorts its
 * entries into typed fields, the revision vector and the extra keys. Writing emits the fields in a
 * fixed order, followed by the body. The two halves depend on each other: the writer's quoting
 * answers how the reader types a field, so a change to one side needs a matching look at the
 * other.
 */
#include "vantrel/document_io/format.hpp"

#include <fmt/format.h>

#include <set>

#include "vantrel/platform/ulid.hpp"
#include "yaml_reader.hpp"

namespace vantrel::document_io {

DocumentError DocumentError::conflict(std::string expected, std::string actual) {
    DocumentError e(Kind::Conflict, "expected hash " + expected + ", got " + actual);
    e.expected_ = std::move(expected);
    e.actual_ = std::move(actual);
    return e;
}

DocumentError DocumentError::not_utf8(std::size_t offset, unsigned char byte) {
    DocumentError e(Kind::Io, "stream did not contain valid UTF-8");
    e.invalid_utf8_at_ = offset;
    e.invalid_byte_ = byte;
    return e;
}

namespace {
std::string display(DocumentError::Kind kind, const std::string& detail) {
    switch (kind) {
        case DocumentError::Kind::Io: return "I/O error: " + detail;
        case DocumentError::Kind::Write: return "Write error: " + detail;
        case DocumentError::Kind::Conflict: return "Write conflict: " + detail;
        case DocumentError::Kind::Yaml: return "YAML parse error: " + detail;
        case DocumentError::Kind::InvalidPath: return "Invalid path: " + detail;
        case DocumentError::Kind::Invalid: return "Invalid document: " + detail;
    }
    return detail;
}
}  // namespace

// The base class is initialized first, so display sees the detail before it is moved. what()
// carries the prefix for the kind, detail_ the bare text.
DocumentError::DocumentError(Kind kind, std::string detail)
    : std::runtime_error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

// Reader and writer share this list: keys outside it are collected as extras, and extras that
// carry a name on it are not written.
bool is_known_key(std::string_view key) {
    for (const char* k : kKnownKeys)
        if (key == k) return true;
    return false;
}

std::string normalize_line_endings(std::string_view text) {
    // Copies whole runs between carriage returns; most texts have none and are copied at once.
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', start)) {
        out.append(text.data() + start, cr - start);
        out += '\n';
        start = cr + 1;
        // Skipping the LF after a CR makes CRLF a single break: "a\r\nb\rc" becomes "a\nb\nc".
        if (start < text.size() && text[start] == '\n') ++start;
    }
    out.append(text.data() + start, text.size() - start);
    return out;
}

// Works in one pass, so a backslash added by an escape is not escaped again. The bytes of
// multi-byte UTF-8 characters match no case and are copied.
std::string escape_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

// ---- reading ----------------------------------------------------------------------------------

namespace {

[[noreturn]] void yaml_fail(const std::string& message) { throw DocumentError::yaml(message); }

bool is_collection(const YamlValue& v) {
    auto k = v.untagged().kind();
    return k == YamlValue::Kind::Sequence || k == YamlValue::Kind::Mapping;
}

// Scalars of other types are taken by their literal text, so an unquoted number is a valid title;
// only lists and mappings are refused.
std::string text_field(const YamlValue& v) {
    if (is_collection(v)) yaml_fail(fmt::format("invalid type: {}, expected a string", describe_value(v.untagged())));
    return scalar_literal_text(v);
}

std::optional<std::string> optional_text_field(const YamlValue& v) {
    if (v.untagged().is_null()) return std::nullopt;
    return text_field(v);
}

std::vector<std::string> keywords_field(const YamlValue& v) {
    // "keywords:" with nothing after it means an empty list, whereas a written null such as "~"
    // leaves a source text and is refused as not being a sequence.
    if (v.kind() == YamlValue::Kind::Null && v.source_text().empty()) return {};
    if (v.kind() != YamlValue::Kind::Sequence)
        yaml_fail(fmt::format("invalid type: {}, expected a sequence", describe_value(v)));
    std::vector<std::string> out;
    for (const auto& item : v.items()) out.push_back(text_field(item));
    return out;
}

std::optional<std::uint32_t> target_field(const YamlValue& v) {
    if (v.untagged().is_null()) return std::nullopt;
    if (v.kind() != YamlValue::Kind::Int) yaml_fail(fmt::format("invalid type: {}, expected u32", describe_value(v)));
    // The sign is tested first because as_uint holds the value only when it is not negative.
    // 4294967295 passes, 4294967296 is refused.
    if (v.is_negative() || v.as_uint() > 0xFFFFFFFFull)
        yaml_fail(fmt::format("invalid value: integer `{}`, expected u32", v.number_text()));
    return static_cast<std::uint32_t>(v.as_uint());
}

std::string root_key_text(const YamlValue& k) {
    if (is_collection(k)) yaml_fail(fmt::format("invalid type: {}, expected a string", describe_value(k.untagged())));
    return scalar_literal_text(k);
}

// Lenient where the other fields are strict: a value that is not a mapping reads as an empty
// vector, and entries whose count is not a positive integer are dropped, so {A: 3, B: 0} gives
// only A at 3. Number and boolean keys are turned back into text, and a later entry overwrites an
// earlier one with the same text.
RevVector rev_field(const YamlValue& v) {
    RevVector rev;
    const YamlValue& m = v.untagged();
    if (m.kind() != YamlValue::Kind::Mapping) return rev;
    for (const auto& e : m.entries()) {
        std::string key;
        switch (e.key.kind()) {
            case YamlValue::Kind::String: key = e.key.str(); break;
            case YamlValue::Kind::Int:
            case YamlValue::Kind::Float: key = e.key.number_text(); break;
            case YamlValue::Kind::Bool: key = e.key.as_bool() ? "true" : "false"; break;
            default: continue;
        }
        const YamlValue& n = e.value.untagged();
        if (n.kind() != YamlValue::Kind::Int || n.is_negative() || n.as_uint() == 0) continue;
        rev[key] = n.as_uint();
    }
    return rev;
}

// The whole text becomes the body. The id is made anew on each call, so reading such a file twice
// gives two different ids until one is saved.
Document no_front_matter(std::string_view text, std::string hash) {
    Document doc;
    doc.meta.id = platform::new_ulid();
    doc.body = std::string(text);
    doc.hash = std::move(hash);
    return doc;
}

}  // namespace

Document parse_document(std::string_view text, std::string hash) {
    // The text must already use LF: "---\r\n" is not taken as an opening marker. A missing marker
    // is no error, it makes the whole text body. That includes a closing "---" at the very end of
    // the text without a line break after it.
    if (text.size() < 4 || !text.starts_with("---\n")) return no_front_matter(text, std::move(hash));
    std::string_view rest = text.substr(4);
    std::size_t close = rest.find("\n---\n");
    if (close == std::string_view::npos) return no_front_matter(text, std::move(hash));
    // For "---\nid: A\n---\n\nHi\n", close is 5: the block is "id: A\n", keeping its line break,
    // and the body starts after the five bytes of the closing marker, as "\nHi\n".
    std::string_view block = rest.substr(0, close + 1);
    std::string_view raw_body = rest.substr(close + 5);

    YamlValue root;
    try {
        root = read_single_document(block);
    } catch (const YamlReadError& e) {
        yaml_fail(e.what());
    }
    // An empty block parses as a null without source text and counts as a mapping without keys; a
    // written "~" is refused below.
    if (root.kind() == YamlValue::Kind::Null && root.source_text().empty()) root = YamlValue::mapping();
    if (root.kind() != YamlValue::Kind::Mapping)
        yaml_fail(fmt::format("invalid type: {}, expected struct DocumentMeta", describe_value(root)));

    Document doc;
    DocumentMeta& m = doc.meta;
    // Known fields: each may appear once.
    std::set<std::string> seen;
    // The pointers lead into root, which has to stay alive and unchanged until the extras have
    // been copied out of it.
    std::vector<std::pair<std::string, const YamlValue*>> entries;
    for (const auto& e : root.entries()) entries.emplace_back(root_key_text(e.key), &e.value);
    for (const auto& [key, value] : entries) {
        // "rev" is passed over here, so a repeated one is no error, unlike a repeated "title".
        if (!is_known_key(key) || key == "rev") continue;
        if (!seen.insert(key).second) yaml_fail(fmt::format("duplicate field `{}`", key));
        const YamlValue& v = *value;
        if (key == "id") m.id = text_field(v);
        else if (key == "title") m.title = text_field(v);
        else if (key == "synopsis") m.synopsis = optional_text_field(v);
        else if (key == "language") m.language = optional_text_field(v);
        else if (key == "label") m.label = optional_text_field(v);
        else if (key == "status") m.status = optional_text_field(v);
        else if (key == "notes") m.notes = optional_text_field(v);
        else if (key == "keywords") m.keywords = keywords_field(v);
        else if (key == "target") m.target = target_field(v);
        else if (key == "deadline") m.deadline = optional_text_field(v);
    }
    // Every key, the later of a repeated one winning: the vector and the other keys.
    std::map<std::string, const YamlValue*> all;
    for (const auto& [key, value] : entries) all[key] = value;
    for (const auto& [key, value] : all) {
        if (key == "rev") m.rev = rev_field(*value);
        else if (!is_known_key(key)) m.extra.emplace(key, *value);
    }
    if (m.id.empty()) m.id = platform::new_ulid();
    // Drops only the one blank line that render_front_matter puts before the body; further ones
    // belong to the text.
    if (!raw_body.empty() && raw_body.front() == '\n') raw_body.remove_prefix(1);
    doc.body = std::string(raw_body);
    doc.hash = std::move(hash);
    return doc;
}

DocumentMeta parse_document_meta(std::string_view text) {
    // Everything after the closing marker is body: the metadata comes from what precedes it.
    if (text.starts_with("---\n")) {
        // The same search as in parse_document, so both find the same end. The five bytes kept
        // include the marker's line break, without which the block would count as unclosed.
        std::size_t close = text.find("\n---\n", 4);
        if (close != std::string_view::npos) text = text.substr(0, close + 5);
    }
    return std::move(parse_document(text, {}).meta);
}

// ---- writing ----------------------------------------------------------------------------------

namespace {

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Fields read back as their literal text (id): only the syntax must survive.
std::string literal_form(const std::string& s) { return yaml_plain_safe(s) ? s : yaml_double_quoted(s); }

// Optional fields: a plain null form would read back as absent.
std::string optional_form(const std::string& s) {
    return yaml_plain_safe(s) && !is_null_text(s) ? s : yaml_double_quoted(s);
}

// Revision-vector keys sit inside "{...}" and are typed when read back.
std::string rev_key_form(const std::string& k) {
    // A key such as "12" or "true" is quoted so that it reads back as a string and not as a number
    // or boolean.
    std::string f = yaml_plain_safe(k, true) && yaml_plain_is_string(k) ? k : yaml_double_quoted(k);
    // YAML limits a key written without "? " to 1024 characters. The length is taken after
    // quoting, since escapes make the text grow.
    return f.size() > 1000 ? "? " + f : f;
}

// What follows "key:" for a sequence or mapping: a line break and the writer's lines, indented.
std::string block_value(const YamlValue& v) {
    // The final line breaks are cut off first, or the loop would add an indented empty line;
    // append_head writes the closing one.
    std::string text = emit_yaml(v);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::string out = "\n";
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r' && nl != std::string::npos) line.remove_suffix(1);
        out += "  ";
        out += line;
        if (nl == std::string::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

std::string extra_value_form(const YamlValue& v) {
    using K = YamlValue::Kind;
    switch (v.kind()) {
        case K::Null: return "~";
        case K::Bool: return v.as_bool() ? "true" : "false";
        case K::Int:
        case K::Float: return v.number_text();
        // Quoted in every case, so that a text such as "true" or "12" stays a string.
        case K::String: return yaml_double_quoted(v.str());
        case K::Sequence:
        case K::Mapping: return block_value(v);
        case K::Tagged: {
            // Only the inner value is written, so the tag is gone when the file is read again.
            const YamlValue& inner = v.inner();
            if (inner.kind() == K::Sequence || inner.kind() == K::Mapping) return block_value(inner);
            std::string text = emit_yaml(inner);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            return text;
        }
    }
    return {};
}

// Optional fields are written whenever they are present, even if empty: an empty status becomes ""
// in quotes and reads back as present. An empty title, keyword list or vector gets no line, while
// the id line is written in any case.
void append_head(std::string& out, const DocumentMeta& meta) {
    out += "---\n";
    out += "id: ";
    if (!meta.id.empty()) out += literal_form(meta.id);
    out += '\n';
    if (!meta.rev.empty()) {
        out += "rev: {";
        bool first = true;
        for (const auto& [k, n] : meta.rev) {
            if (!first) out += ", ";
            first = false;
            out += rev_key_form(k);
            out += ": ";
            out += std::to_string(n);
        }
        out += "}\n";
    }
    if (!meta.title.empty()) out += "title: " + yaml_double_quoted(meta.title) + "\n";
    if (meta.synopsis) out += "synopsis: " + yaml_double_quoted(*meta.synopsis) + "\n";
    if (meta.language) out += "language: " + optional_form(*meta.language) + "\n";
    if (meta.label) out += "label: " + optional_form(*meta.label) + "\n";
    if (meta.status) out += "status: " + optional_form(*meta.status) + "\n";
    if (meta.notes) out += "notes: " + yaml_double_quoted(*meta.notes) + "\n";
    if (!meta.keywords.empty()) {
        out += "keywords:\n";
        for (const auto& k : meta.keywords) out += "  - " + yaml_double_quoted(k) + "\n";
    }
    if (meta.target) out += "target: " + std::to_string(*meta.target) + "\n";
    if (meta.deadline) out += "deadline: " + optional_form(*meta.deadline) + "\n";
    for (const auto& [key, value] : meta.extra) {
        // A second "title" (or any known key) would make the file unreadable.
        if (is_known_key(key)) continue;
        std::string k = literal_form(key);
        // The same key length limit as in rev_key_form; here the colon and the value go on the
        // line after the key.
        if (k.size() > 1000) {
            out += "? " + k + "\n:";
        } else {
            out += k + ":";
        }
        out += " ";
        out += extra_value_form(value);
        out += '\n';
    }
    out += "---\n";
}

}  // namespace

std::string render_front_matter_head(const DocumentMeta& meta) {
    std::string out;
    append_head(out, meta);
    return out;
}

std::string render_front_matter(const DocumentMeta& meta, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 256);
    append_head(out, meta);
    // A body without carriage returns is taken as it is, not copied first.
    std::string normalized;
    std::string_view b = body;
    if (body.find('\r') != std::string_view::npos) b = normalized = normalize_line_endings(body);
    // Leading line breaks are replaced by one blank line, so "\n\nHi" and "Hi" both give "\nHi\n"
    // after the head. Reading takes that blank line off again, so repeated saves do not let the
    // gap grow. A body of line breaks alone leaves just the head.
    std::size_t lead = b.find_first_not_of('\n');
    if (lead == std::string_view::npos) return out;
    out += '\n';
    out.append(b.substr(lead));
    if (out.back() != '\n') out += '\n';
    return out;
}

}  // namespace vantrel::document_io
