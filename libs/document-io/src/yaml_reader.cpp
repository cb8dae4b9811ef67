/*
 * Turns libyaml's event stream into a single YamlValue tree. Parser::run pulls events one by one;
 * open collections wait on a stack of frames, and each finished value goes through add, which puts
 * it into the innermost frame or, with none open, makes it the root. Anchored values are kept with
 * their size and height, so an alias can be checked against the limits before its copy goes in.
 * Failures, whether from libyaml or from the rules here, leave as YamlReadError.
 */
#include "yaml_reader.hpp"

#include <yaml.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>

namespace vantrel::document_io {

namespace {

// libyaml reports a shorthand such as "!!int" in its expanded form, which starts with this text.
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// A finished value with its measurements, so that an alias can be weighed without walking the
// tree.
struct Anchored {
    YamlValue value;
    // Counts the value itself as well as its contents: [1, 2] has three nodes.
    std::size_t nodes = 1;
    std::size_t height = 0;  // collection levels inside the value
};

struct Frame {
    YamlValue value;  // a Sequence or Mapping being filled
    // A key still waiting for its value. When this is empty, the next node to arrive in a mapping
    // is a key.
    std::optional<YamlValue> pending_key;
    // The anchor and tag come only with the start event, so they are held here until the
    // collection ends.
    std::string anchor;
    std::string tag;
    std::size_t nodes = 1;
    std::size_t height = 1;
};

// Serves for one run over one text. It owns the libyaml parser state that its destructor frees,
// hence no copying.
class Parser {
public:
    explicit Parser(std::string_view text) {
        if (!yaml_parser_initialize(&p_)) throw YamlReadError("could not initialise the YAML reader");
        // libyaml reads from this buffer without copying it, so the text must stay alive until run
        // returns.
        yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() { yaml_parser_delete(&p_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    YamlValue run();

private:
    struct Event {
        yaml_event_t e;
        // Frees what libyaml allocated for the event, so text needed later must be copied out
        // before the next event replaces this one.
        ~Event() { yaml_event_delete(&e); }
    };
    std::unique_ptr<Event> next();
    [[noreturn]] void fail_parser();
    void add(YamlValue v, std::size_t nodes, std::size_t height);
    YamlValue scalar(const yaml_event_t& e);
    // A null pointer becomes an empty string, so an absent anchor or tag is tested with empty().
    static std::string text_of(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : ""; }

    yaml_parser_t p_{};
    std::vector<Frame> stack_;
    std::map<std::string, Anchored> anchors_;
    // Adds up over the whole document and is not reset between aliases.
    std::size_t alias_nodes_ = 0;
    std::optional<YamlValue> root_;
};

void Parser::fail_parser() {
    std::string problem = p_.problem ? p_.problem : "invalid YAML";
    if (p_.context)
        problem = fmt::format("{} {}", p_.context, problem);
    // libyaml counts lines and columns from zero, while the message counts from one.
    throw YamlReadError(fmt::format("{} at line {} column {}", problem, p_.problem_mark.line + 1,
                                    p_.problem_mark.column + 1));
}

std::unique_ptr<Parser::Event> Parser::next() {
    auto ev = std::make_unique<Event>();
    if (!yaml_parser_parse(&p_, &ev->e)) {
        ev.reset();
        fail_parser();
    }
    return ev;
}

YamlValue Parser::scalar(const yaml_event_t& e) {
    // The length is passed explicitly because a quoted scalar may contain a NUL character.
    std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    std::string tag = text_of(e.data.scalar.tag);
    bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    auto as_string = [&] { return YamlValue::string(text); };
    // Only unquoted text gets a type from its spelling: 12 is an integer and "12" in quotes is a
    // string.
    if (tag.empty()) return plain ? resolve_plain_scalar(text) : as_string();
    if (tag == "!") return as_string();
    if (tag.starts_with(kCoreTag)) {
        std::string_view kind = std::string_view(tag).substr(kCoreTag.size());
        // Under a core tag the quoting no longer matters, so !!int "12" gives the integer 12.
        YamlValue resolved = resolve_plain_scalar(text);
        auto typed = [&](bool ok) -> YamlValue {
            if (!ok) throw YamlReadError(fmt::format("invalid value {:?} for tag !!{}", text, kind));
            // Needed after the float conversion below, which builds a new value: !!float 1 keeps
            // "1" as its source text instead of "1.0".
            resolved.set_source_text(text);
            return resolved;
        };
        using K = YamlValue::Kind;
        if (kind == "str") return as_string();
        if (kind == "null") return typed(resolved.kind() == K::Null);
        if (kind == "bool") return typed(resolved.kind() == K::Bool);
        if (kind == "int") return typed(resolved.kind() == K::Int);
        if (kind == "float") {
            if (resolved.kind() == K::Int)
                resolved = YamlValue::floating(resolved.is_negative() ? static_cast<double>(resolved.as_int())
                                                                      : static_cast<double>(resolved.as_uint()));
            return typed(resolved.kind() == K::Float);
        }
    }
    // Reached by custom tags and by core tags not handled above, such as !!binary. The tag is kept
    // around the value.
    YamlValue inner = plain ? resolve_plain_scalar(text) : as_string();
    return YamlValue::tagged(tag, std::move(inner));
}

// Takes the node count and height along with the value so that the enclosing frame can sum them
// up.
void Parser::add(YamlValue v, std::size_t nodes, std::size_t height) {
    if (stack_.empty()) {
        root_ = std::move(v);
        return;
    }
    Frame& f = stack_.back();
    f.nodes += nodes;
    // A scalar has height 0 and leaves the frame at 1; a list of scalars has height 1 and raises
    // it to 2.
    f.height = std::max(f.height, height + 1);
    if (f.value.kind() == YamlValue::Kind::Sequence) {
        f.value.items().push_back(std::move(v));
        return;
    }
    if (!f.pending_key) {
        f.pending_key = std::move(v);
        return;
    }
    // The root mapping keeps repeated keys for the caller; every other mapping refuses them.
    if (stack_.size() > 1) {
        // Keys are compared by value, not spelling, so 16 and 0x10 in one nested mapping are a
        // repeat.
        for (const auto& e : f.value.entries()) {
            if (e.key == *f.pending_key)
                throw YamlReadError(fmt::format("duplicate entry with key {}", describe_value(*f.pending_key)));
        }
    }
    f.value.entries().push_back({std::move(*f.pending_key), std::move(v)});
    // Moving out of an optional does not empty it. Without the reset, the next key would be taken
    // as a value.
    f.pending_key.reset();
}

YamlValue Parser::run() {
    auto ev = next();  // stream start
    bool seen_document = false;
    for (;;) {
        ev = next();
        yaml_event_t& e = ev->e;
        switch (e.type) {
            case YAML_STREAM_END_EVENT:
                if (!seen_document) throw YamlReadError("EOF while parsing a value");
                // A document always yields a root node, a null scalar if it is empty, so root_ is
                // set once a document was seen.
                return std::move(*root_);
            case YAML_DOCUMENT_START_EVENT:
                if (seen_document)
                    throw YamlReadError("deserializing from YAML containing more than one document is not supported");
                seen_document = true;
                break;
            case YAML_DOCUMENT_END_EVENT:
                break;
            case YAML_SCALAR_EVENT: {
                YamlValue v = scalar(e);
                // The anchor stores its own copy before v is moved into the tree. Reusing a name
                // replaces the earlier value for later aliases.
                if (e.data.scalar.anchor) anchors_[text_of(e.data.scalar.anchor)] = Anchored{v, 1, 0};
                add(std::move(v), 1, 0);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // Checked before the push: with 128 collections open, one more is refused.
                if (stack_.size() + 1 > kYamlMaxDepth) throw YamlReadError("recursion limit exceeded");
                bool seq = e.type == YAML_SEQUENCE_START_EVENT;
                Frame f;
                f.value = seq ? YamlValue::sequence() : YamlValue::mapping();
                f.anchor = text_of(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
                f.tag = text_of(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
                stack_.push_back(std::move(f));
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                // The frame comes off the stack before add runs, so that the value lands in its
                // parent.
                Frame f = std::move(stack_.back());
                stack_.pop_back();
                YamlValue v = std::move(f.value);
                bool core = f.tag.empty() || f.tag == "!" || f.tag == std::string(kCoreTag) + "seq" ||
                            f.tag == std::string(kCoreTag) + "map";
                if (!core) v = YamlValue::tagged(f.tag, std::move(v));
                // The anchor is registered only once the collection is complete, so an alias
                // cannot bring in the collection that is still being built around it.
                if (!f.anchor.empty()) anchors_[f.anchor] = Anchored{v, f.nodes, f.height};
                add(std::move(v), f.nodes, f.height);
                break;
            }
            case YAML_ALIAS_EVENT: {
                std::string name = text_of(e.data.alias.anchor);
                auto it = anchors_.find(name);
                if (it == anchors_.end()) throw YamlReadError(fmt::format("unknown anchor {}", name));
                const Anchored& a = it->second;
                // Contents brought in by earlier aliases count too. If a is [1, 2] with 3 nodes,
                // then b as [*a, *a] has 7, and each *b adds 7.
                alias_nodes_ += a.nodes;
                if (alias_nodes_ > kYamlAliasNodeLimit) throw YamlReadError("repetition limit exceeded");
                // The copied levels sit below those already open: 127 open collections and an
                // alias of height 2 would make 129, which is refused.
                if (stack_.size() + a.height > kYamlMaxDepth) throw YamlReadError("recursion limit exceeded");
                add(a.value, a.nodes, a.height);
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

YamlValue read_single_document(std::string_view text) {
    Parser p(text);
    return p.run();
}

// Keeps the spelling, so a field read as text from 007 gets "007" and not "7".
std::string scalar_literal_text(const YamlValue& v) { return v.source_text(); }

std::string describe_value(const YamlValue& v) {
    using K = YamlValue::Kind;
    switch (v.kind()) {
        case K::Null: return "unit value";
        case K::Bool: return fmt::format("boolean `{}`", v.as_bool());
        case K::Int: return fmt::format("integer `{}`", v.number_text());
        case K::Float: return fmt::format("floating point `{}`", v.number_text());
        // The debug format adds quotes and escapes, which keeps line breaks in the string out of
        // the message.
        case K::String: return fmt::format("string {:?}", v.str());
        case K::Sequence: return "sequence";
        case K::Mapping: return "map";
        case K::Tagged: return fmt::format("tagged value {}", v.tag());
    }
    return "value";
}

}  // namespace vantrel::document_io
