/*
 * Carries document metadata between JSON, the YAML value model and the document types, and turns a
 * path named by a caller into one inside the project folder. Arguments go through json_to_yaml
 * into a DocumentMeta; a parsed Document goes through yaml_to_json into a transfer object and from
 * there into JSON with a fixed key order. The two directions are not exact inverses: tags,
 * non-string keys and non-finite numbers do not survive the way out. Path resolution is separate
 * and checks a path twice, first as text, then with symbolic links followed.
 */
#include "vantrel/document_io/document_args.hpp"

#include "vantrel/platform/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <algorithm>
#include <map>

#include "vantrel/platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace vantrel::document_io {

using nlohmann::json;
using nlohmann::ordered_json;

// Recurses into arrays and objects. Unsigned and signed integers stay apart because YamlValue
// holds them in different fields, so 18446744073709551615 arrives whole. An object's entries come
// out in key order, as json keeps its keys sorted.
YamlValue json_to_yaml(const json& j) {
    switch (j.type()) {
        case json::value_t::boolean: return YamlValue::boolean(j.get<bool>());
        case json::value_t::number_unsigned: return YamlValue::integer(j.get<std::uint64_t>());
        case json::value_t::number_integer: return YamlValue::integer(j.get<std::int64_t>());
        case json::value_t::number_float: return YamlValue::floating(j.get<double>());
        case json::value_t::string: return YamlValue::string(j.get<std::string>());
        case json::value_t::array: {
            std::vector<YamlValue> items;
            for (const auto& x : j) items.push_back(json_to_yaml(x));
            return YamlValue::sequence(std::move(items));
        }
        case json::value_t::object: {
            std::vector<YamlValue::Entry> entries;
            for (auto it = j.begin(); it != j.end(); ++it)
                entries.push_back({YamlValue::string(it.key()), json_to_yaml(it.value())});
            return YamlValue::mapping(std::move(entries));
        }
        default: return YamlValue::null();
    }
}

ordered_json yaml_to_json(const YamlValue& value) {
    // Tags are followed first, so a tagged 5 goes out as a plain 5 and the Tagged case below only
    // completes the switch.
    const YamlValue& v = value.untagged();
    using K = YamlValue::Kind;
    switch (v.kind()) {
        case K::Null: return nullptr;
        case K::Bool: return v.as_bool();
        case K::Int:
            if (v.is_negative()) return v.as_int();
            // Integers above 9223372036854775807 become the nearest double, so their last digits
            // may be lost.
            if (v.as_uint() > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(v.as_uint());
            return v.as_uint();
        case K::Float:
            if (!std::isfinite(v.as_double())) return nullptr;
            return v.as_double();
        case K::String: return v.str();
        case K::Sequence: {
            ordered_json arr = ordered_json::array();
            for (const auto& item : v.items()) arr.push_back(yaml_to_json(item));
            return arr;
        }
        case K::Mapping: {
            // The map sorts the keys by bytes, whatever their order in the file. emplace keeps the
            // first of two equal keys, and entries whose key is not a string are left out.
            std::map<std::string, const YamlValue*> sorted;
            for (const auto& e : v.entries()) {
                if (e.key.kind() == K::String) sorted.emplace(e.key.str(), &e.value);
            }
            ordered_json obj = ordered_json::object();
            for (const auto& [k, x] : sorted) obj[k] = yaml_to_json(*x);
            return obj;
        }
        case K::Tagged: break;
    }
    return nullptr;
}

ordered_json extra_to_json(const ExtraMap& extra) {
    ordered_json obj = ordered_json::object();
    for (const auto& [k, v] : extra) obj[k] = yaml_to_json(v);
    return obj;
}

DocumentMeta document_meta_from_args(const MetaArgs& a) {
    DocumentMeta m;
    m.id = a.id;
    m.title = a.title;
    m.synopsis = a.synopsis;
    m.language = a.language;
    m.label = a.label;
    m.status = a.status;
    m.notes = a.notes;
    m.keywords = a.keywords;
    m.target = a.target;
    m.deadline = a.deadline;
    // Anything but an object means no extra keys. A known name such as "title" used as an extra
    // key is accepted here, but the front-matter writer skips it.
    if (a.extra.is_object()) {
        for (auto it = a.extra.begin(); it != a.extra.end(); ++it) m.extra.emplace(it.key(), json_to_yaml(it.value()));
    }
    return m;
}

// A single string is one keyword and is not split: "a, b" stays "a, b". In a list, empty strings
// and items that are not strings, such as the number 2024, are skipped without an error.
std::vector<std::string> keywords_from_tags(const ExtraMap& extra) {
    auto it = extra.find("tags");
    if (it == extra.end()) return {};
    const YamlValue& v = it->second.untagged();
    if (v.kind() == YamlValue::Kind::String) {
        if (v.str().empty()) return {};
        return {v.str()};
    }
    std::vector<std::string> out;
    if (v.kind() != YamlValue::Kind::Sequence) return out;
    for (const auto& item : v.items()) {
        const YamlValue& s = item.untagged();
        if (s.kind() == YamlValue::Kind::String && !s.str().empty()) out.push_back(s.str());
    }
    return out;
}

DocumentDto document_dto_from(const Document& doc) {
    DocumentDto d;
    const DocumentMeta& m = doc.meta;
    d.ulid = m.id;
    d.title = m.title;
    d.synopsis = m.synopsis;
    d.language = m.language;
    d.label = m.label;
    d.status = m.status;
    d.notes = m.notes;
    d.keywords = m.keywords;
    d.target = m.target;
    d.deadline = m.deadline;
    d.extra = extra_to_json(m.extra);
    d.body = doc.body;
    d.content_hash = doc.hash;
    return d;
}

// Absent optional fields are written as null, so their keys are still there, while "extra" is left
// out altogether when it has no entries.
ordered_json to_json(const DocumentDto& d) {
    auto opt = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
    ordered_json j = ordered_json::object();
    j["ulid"] = d.ulid;
    j["title"] = d.title;
    j["synopsis"] = opt(d.synopsis);
    j["language"] = opt(d.language);
    j["label"] = opt(d.label);
    j["status"] = opt(d.status);
    j["notes"] = opt(d.notes);
    j["keywords"] = d.keywords;
    j["target"] = d.target ? ordered_json(*d.target) : ordered_json(nullptr);
    j["deadline"] = opt(d.deadline);
    if (d.extra.is_object() && !d.extra.empty()) j["extra"] = d.extra;
    j["body"] = d.body;
    j["content_hash"] = d.content_hash;
    return j;
}

namespace {

// lexically_normal keeps a final slash, which leaves the file name empty; parent_path then turns
// "/a/b/" into "/a/b". The root "/" has no relative part and stays.
std::filesystem::path without_trailing_separator(std::filesystem::path p) {
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// Where a path really leads: every symbolic link on the way followed, also when its target or the
// rest of the path does not exist yet. `cur` is where the walk starts (a real path: "/" for an
// absolute one) and `p` the components to walk from there; `hops` counts the links followed, none
// for a loop of links. Works on plain strings with one lstat per component.
std::optional<std::filesystem::path> resolve_links(std::string cur, std::string_view p, int& hops) {
    // The components still to walk, next one last.
    std::vector<std::string> rest;
    // Pushes in reverse so that the first component ends on top; empty parts, as in "a//b", are
    // dropped. For a link's target this puts its components ahead of what is left of the path.
    auto push_components = [&rest](std::string_view text) {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t slash = text.find('/', start);
            if (slash == std::string_view::npos) slash = text.size();
            if (slash > start) parts.push_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.emplace_back(*it);
    };
    push_components(p);
    char target[4096];
    while (!rest.empty()) {
        std::string comp = std::move(rest.back());
        rest.pop_back();
        if (comp == ".") continue;
        if (comp == "..") {
            // Going up works on the resolved path: after a link to /b/c it leads to /b, not to the
            // folder holding the link. From "/a", slash is 0 and one character is kept, so the
            // walk never rises above "/".
            std::size_t slash = cur.rfind('/');
            cur.resize(slash == 0 ? 1 : slash);
            continue;
        }
        std::string cand = cur.size() == 1 ? "/" + comp : cur + "/" + comp;
        struct stat st{};
        if (::lstat(cand.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++hops > 40) return std::nullopt;
            ssize_t n = ::readlink(cand.c_str(), target, sizeof target);
            // readlink neither terminates the text nor reports truncation, so a result that fills
            // the buffer counts as a failure.
            if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
            std::string_view link(target, static_cast<std::size_t>(n));
            if (link.starts_with('/')) cur.resize(1);  // back to "/"
            push_components(link);
            continue;
        }
        cur = std::move(cand);
    }
    return std::filesystem::path(cur);
}

}  // namespace

ProjectPath resolve_project_path(const std::filesystem::path& root, const std::string& path) {
    if (path.empty()) throw DocumentError::invalid_path("the document path is empty");
    // System calls stop at a NUL, so the path checked and the path opened could differ.
    if (path.find('\0') != std::string::npos) throw DocumentError::invalid_path("the document path holds a NUL character");
    std::string text = path;
    for (char& c : text)
        if (c == '\\') c = '/';
    std::filesystem::path given(text);
    std::filesystem::path base = without_trailing_separator(root);
    // With the root /p, "ch/../a.md" becomes /p/a.md and passes, while "../q/a.md" becomes /q/a.md
    // and is refused. An absolute path is accepted only when it lies under the root.
    std::filesystem::path abs = (given.is_absolute() ? given : base / given).lexically_normal();
    if (!platform::is_within(abs, base, platform::RootItself::Outside))
        throw DocumentError::invalid_path(fmt::format("{} is not inside the project folder", path));
    const std::filesystem::path rel = abs.lexically_relative(base);

    // A link inside the project (dangling ones included) must not lead out of it either. When the
    // document's path is the root's followed by more, its walk goes on from where the root's ended.
    int hops = 0;
    auto real_root = resolve_links("/", base.native(), hops);
    std::optional<std::filesystem::path> real;
    if (real_root && base == base.lexically_normal())
        real = resolve_links(real_root->native(), rel.native(), hops);
    else if (int own = 0; real_root)
        real = resolve_links("/", abs.native(), own);
    // Both sides are compared with their links followed, so a project folder that is itself
    // reached through a link still works. A walk that gave no result, as after too many links, is
    // refused as well.
    if (!real_root || !real || !platform::is_within(*real, *real_root, platform::RootItself::Outside))
        throw DocumentError::invalid_path(fmt::format("{} leads outside the project folder", path));

    std::string relative = platform::path_to_text(rel);
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    return {abs, relative, *real == abs};
}

}  // namespace vantrel::document_io
