/*
 * Lists the story-bible entries found on disk, creates new ones and edits their metadata. Listing
 * walks the folders and picks single values out of the raw front matter without parsing YAML, so a
 * file with broken metadata can still be shown. Creating goes from the checked folder to a free
 * file name, then the written document, then the node in the binder tree. The edit and type-change
 * functions work on a DocumentMeta in memory and leave the saving to their caller.
 */
#include "vantrel/story_bible/entries.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <system_error>

#include "text.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/platform/utf8.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/ulid.hpp"
#include "vantrel/story_bible/entry_types.hpp"
#include "vantrel/story_bible/error.hpp"
#include "vantrel/story_bible/paths.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::story_bible {
namespace fs = std::filesystem;
namespace dio = document_io;
using dio::YamlValue;

// ---- reading ----

std::optional<std::string> front_matter_value(std::string_view bytes, std::string_view key) {
    // "---" and the key are ASCII, so lines are compared on the raw bytes; only a value found is
    // decoded (invalid sequences as U+FFFD).
    bool inside = false;
    // Lines before the first "---" are skipped, so the block need not open the file; the second
    // "---" ends the search. `pos` moves to one past the line end, which takes it beyond the size
    // after the last line and stops the loop.
    std::size_t pos = 0;
    while (pos <= bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        if (line == "---") {
            if (inside) return std::nullopt;
            inside = true;
            continue;
        }
        // The size test comes first because it guards the index into the line. The key must start
        // the line and be followed at once by a colon: with the key "title", neither "titles: x"
        // nor an indented "  title: x" matches.
        if (!inside || line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
        std::string value = std::string(platform::utf8::trim(platform::lossy_utf8(line.substr(key.size() + 1))));
        std::size_t first = value.find_first_not_of('"');
        // A value that is empty or made of quotes alone counts as absent, and the search goes on
        // to later lines.
        if (first == std::string::npos) continue;
        // All quotes at both ends go, while those inside stay: `"The "Red" Door"` becomes `The
        // "Red" Door`. Escapes are not interpreted.
        std::size_t last = value.find_last_not_of('"');
        return value.substr(first, last - first + 1);
    }
    return std::nullopt;
}

// A missing synopsis or cover is written as null, so both keys are present in each object.
nlohmann::ordered_json to_json(const StoryEntrySummary& s) {
    nlohmann::ordered_json j;
    j["ulid"] = s.ulid;
    j["entryType"] = s.entry_type;
    j["title"] = s.title;
    j["synopsis"] = s.synopsis ? nlohmann::ordered_json(*s.synopsis) : nlohmann::ordered_json(nullptr);
    j["diskPath"] = s.disk_path;
    j["cover"] = s.cover ? nlohmann::ordered_json(*s.cover) : nlohmann::ordered_json(nullptr);
    return j;
}

namespace {

// Recurses through the folders and adds a row for each Markdown file that has a type. A folder
// that cannot be read ends the whole listing with an Io error.
void collect_story_entries(const fs::path& folder, const std::string& rel_folder,
                           const std::optional<std::string>& filter, std::vector<StoryEntrySummary>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw StoryBibleError::io(detail::os_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& e = *it;
        // Links are not followed: the walk stays inside the project's own folders.
        fs::file_status st = e.symlink_status(ec);
        if (ec) throw StoryBibleError::io(detail::os_text(ec));
        const std::string name = e.path().filename().string();
        // The relative path is built by hand with "/" so that it has the same form on each
        // platform.
        const std::string rel = rel_folder + "/" + name;
        if (fs::is_directory(st)) {
            collect_story_entries(e.path(), rel, filter, out);
            continue;
        }
        if (!fs::is_regular_file(st) || e.path().extension() != ".md") continue;
        std::error_code read_ec;
        // A file that cannot be read becomes empty text, has no type and is left out, so one bad
        // file does not fail the listing.
        std::string bytes = util_io::read_whole_file(e.path(), read_ec).value_or("");
        std::optional<std::string> type = front_matter_value(bytes, "type");
        if (!type) continue;
        if (filter && !detail::ascii_iequals(*type, *filter)) continue;
        StoryEntrySummary row;
        row.entry_type = std::move(*type);
        row.disk_path = platform::lossy_utf8(rel);
        // Without a title in the front matter the file name less its extension stands in; a
        // missing id leaves the ULID empty.
        row.title = front_matter_value(bytes, "title").value_or(platform::lossy_utf8(e.path().stem().string()));
        row.ulid = front_matter_value(bytes, "id").value_or("");
        row.synopsis = front_matter_value(bytes, "synopsis");
        row.cover = front_matter_value(bytes, "cover");
        out.push_back(std::move(row));
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be looked at here or a partial list would pass for a full one.
    if (ec) throw StoryBibleError::io(detail::os_text(ec));
}

}  // namespace

std::vector<StoryEntrySummary> list_story_entries(const fs::path& root, const std::optional<std::string>& entry_type) {
    std::vector<StoryEntrySummary> out;
    const fs::path bible = root / kBibleFolder;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(bible, ec);
    // A project with no bible folder gives an empty list, not an error; so does one whose bible
    // folder is a link.
    if (ec || !fs::is_directory(st)) return out;
    collect_story_entries(bible, kBibleFolder, entry_type, out);
    return out;
}

// ---- creating ----

std::string slugify_title(std::string_view title) {
    // Builds the name character by character: ASCII capitals are lowered, other letters and digits
    // are copied as they are, and any run of other characters becomes one dash. "The Red  Door!"
    // grows to "the-red-door-" and is trimmed to "the-red-door"; "É" keeps its case.
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(title.data());
    int32_t i = 0, n = static_cast<int32_t>(title.size());
    auto dash = [&] {
        if (!out.empty() && out.back() != '-') out += '-';
        if (out.empty()) out += '-';
    };
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT gives a negative value for malformed UTF-8 and has already moved `i` on, so the
        // bad bytes become a dash and the loop still advances.
        if (c < 0) {
            dash();
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
            continue;
        }
        int8_t type = u_charType(c);
        bool keep = c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                    type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (!keep || c == '-') {
            dash();
            continue;
        }
        out.append(title.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    std::size_t first = out.find_first_not_of('-');
    // A title of punctuation alone, or an empty one, leaves nothing but dashes or nothing at all;
    // the file still needs a name.
    if (first == std::string::npos) return "entry";
    std::size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

// Tries the plain name, then "-2", "-3" and so on: with "ash.md" and "ash-2.md" present the answer
// is "ash-3.md". After 9999 a ULID settles it. `ext` carries its own dot and is empty for folders.
std::string free_name(const fs::path& folder, const std::string& stem, std::string_view ext) {
    auto taken = [&](const std::string& name) {
        std::error_code ec;
        // The link itself is examined, so a dangling link counts as taken. So does a name whose
        // status cannot be read, since only a definite "not found" frees it.
        return fs::symlink_status(folder / name, ec).type() != fs::file_type::not_found;
    };
    std::string name = stem + std::string(ext);
    if (!taken(name)) return name;
    for (int k = 2; k <= 9999; ++k) {
        name = stem + "-" + std::to_string(k) + std::string(ext);
        if (!taken(name)) return name;
    }
    return stem + "-" + platform::new_ulid() + std::string(ext);
}

// Walks the path from the top level down, reusing the live folder node whose file name equals the
// segment and adding a node where there is none. Returns the ULID of the last folder, or none for
// a path without segments. Only the tree is changed; the folders on disk are the caller's concern.
std::optional<std::string> ensure_folder_path(binder_model::BinderTree& tree, std::string_view folder_path) {
    std::optional<std::string> parent;
    for (const std::string& segment : relative_components(folder_path)) {
        std::optional<std::string> found;
        if (const auto children = binder_model::children_of(tree, parent)) {
            for (const auto& u : *children) {
                const binder_model::BinderNode* n = tree.find(u);
                if (n && !n->trashed && n->kind == binder_model::NodeKind::Folder &&
                    binder_model::node_file_name(*n) == segment) {
                    found = u;
                    break;
                }
            }
        }
        if (!found) {
            binder_model::BinderNode folder;
            folder.ulid = platform::new_ulid();
            folder.title = segment;
            folder.disk_name = segment;
            folder.parent_ulid = parent;
            folder.kind = binder_model::NodeKind::Folder;
            // The ULID has to be copied out before `folder` is moved into the tree.
            found = folder.ulid;
            try {
                binder_model::insert_node(tree, std::move(folder));
            } catch (const binder_model::TreeError&) {
                // The record is in the tree even when its path cannot be built; the chain goes on.
            }
        }
        parent = found;
    }
    return parent;
}

CreatedEntry create_entry_in_tree(binder_model::BinderTree& tree, const std::string& entry_type,
                                  const std::string& title, const std::optional<std::string>& parent_path,
                                  const dio::ExtraMap& initial, const std::string& body) {
    const fs::path& root = tree.root;
    std::string folder = resolve_entry_folder(root, parent_path);
    // This check comes before create_directories, so a refused path leaves no folders behind.
    check_bible_folder(root, folder, kEntryOutsideBible);
    std::string folder_text;
    fs::path target = root;
    // Rebuilding the path from its components gives the disk path and the tree path the same
    // segments, joined by single slashes.
    for (const auto& part : relative_components(folder)) {
        target /= part;
        folder_text += folder_text.empty() ? part : "/" + part;
    }
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) throw StoryBibleError::io(detail::os_text(ec));

    CreatedEntry out;
    out.ulid = platform::new_ulid();
    const std::string name = free_name(target, slugify_title(title), ".md");
    out.rel_path = folder_text + "/" + name;

    dio::DocumentMeta meta;
    meta.id = out.ulid;
    meta.title = title;
    meta.extra["type"] = YamlValue::string(entry_type);
    // The initial values go in after the type, so a "type" among them replaces the one passed as
    // `entry_type`.
    for (const auto& [k, v] : initial) meta.extra[k] = v;
    // The document is written before the tree is touched: when the write throws, no node is left
    // pointing at a file that does not exist.
    dio::write_document(target / name, meta, body, "");

    binder_model::BinderNode node;
    node.ulid = out.ulid;
    node.title = title;
    node.parent_ulid = story_bible::ensure_folder_path(tree, folder_text);
    // The node's name leaves out the three characters of ".md", so "ash-2.md" is held as "ash-2".
    node.disk_name = name.substr(0, name.size() - 3);
    node.kind = binder_model::NodeKind::Document;
    binder_model::insert_node(tree, std::move(node));
    return out;
}

// ---- saving and changing the type ----

std::optional<YamlValue> remove_extra_key(dio::ExtraMap& extra, std::string_view key) {
    auto it = extra.find(std::string(key));
    if (it == extra.end()) return std::nullopt;
    // The value is moved out first because erasing destroys it.
    YamlValue v = std::move(it->second);
    extra.erase(it);
    return v;
}

// Anything that is not an array gives an empty sequence, so the keys written from it hold a list
// in all cases.
YamlValue json_list_to_yaml(const nlohmann::json& list) {
    std::vector<YamlValue> items;
    if (list.is_array())
        for (const auto& v : list) items.push_back(dio::json_to_yaml(v));
    return YamlValue::sequence(std::move(items));
}

// Overwrites the fields an edit covers and leaves other extra keys alone. An empty synopsis or
// cover means "none" and is removed, whereas the three lists are written even when empty.
void apply_entry_edit(dio::DocumentMeta& meta, const EntryEdit& edit) {
    meta.title = edit.title;
    meta.synopsis = edit.synopsis.empty() ? std::nullopt : std::optional<std::string>(edit.synopsis);
    meta.extra["type"] = YamlValue::string(edit.entry_type);
    if (edit.cover.empty()) {
        remove_extra_key(meta.extra, "cover");
    } else {
        meta.extra["cover"] = YamlValue::string(edit.cover);
    }
    meta.extra["tags"] = json_list_to_yaml(edit.tags);
    meta.extra["relationships"] = json_list_to_yaml(edit.relationships);
    meta.extra["custom_fields"] = json_list_to_yaml(edit.custom_fields);
}

namespace {

// Keys that belong to entries in general, not to one type. change_entry_type leaves them in place
// even where a schema names them as fields.
bool is_reserved_key(std::string_view key) {
    return key == "type" || key == "cover" || key == "tags" || key == "relationships" || key == "custom_fields";
}

// Whether a removed value held nothing worth reporting.
bool is_empty_value(const YamlValue& v) {
    switch (v.kind()) {
        case YamlValue::Kind::Null: return true;
        // A flag set to false counts as empty, so its removal goes unreported. Kinds without a
        // case of their own are reported.
        case YamlValue::Kind::Bool: return !v.as_bool();
        case YamlValue::Kind::String: return detail::is_blank(v.str());
        case YamlValue::Kind::Sequence: return v.items().empty();
        case YamlValue::Kind::Mapping: return v.entries().empty();
        default: return false;
    }
}

// Whether the new type's field keeps the value an old field holds.
bool counterpart_keeps(const FieldSchema& field, const FieldSchema& candidate, const YamlValue& value) {
    if (candidate.key != field.key || candidate.kind != field.kind) return false;
    // Beyond the same key and kind, a select must also offer the value held: "draft" is lost when
    // the new options are "open" and "done". An empty or non-text value has nothing to check and
    // stays.
    if (field.kind != "select") return true;
    const YamlValue& v = value.untagged();
    if (v.kind() != YamlValue::Kind::String || v.str().empty()) return true;
    return std::find(candidate.options.begin(), candidate.options.end(), v.str()) != candidate.options.end();
}

}  // namespace

// Removes the fields of the old type that the new one cannot hold, sets the new type, and returns
// those removed fields that held something. Keys outside the old schema are never removed.
std::vector<DroppedField> change_entry_type(dio::DocumentMeta& meta, const std::string& new_type) {
    std::vector<DroppedField> dropped;
    std::string current;
    if (auto it = meta.extra.find("type"); it != meta.extra.end()) {
        const YamlValue& v = it->second.untagged();
        if (v.kind() == YamlValue::Kind::String) current = v.str();
    }
    const std::vector<EntryTypeSchema> schemas = builtin_entry_templates();
    auto find = [&](const std::string& name) -> const EntryTypeSchema* {
        for (const auto& s : schemas)
            if (s.entry_type == name) return &s;
        return nullptr;
    };
    // The leaf lists below point into `schemas`, so that copy has to live until the end of the
    // function.
    const EntryTypeSchema* old_schema = find(current);
    const EntryTypeSchema* new_schema = find(new_type);
    // With an unknown old type there is no telling which keys were its fields, so nothing is
    // removed. An unknown new type has no leaves, so all the old type's fields that are not
    // reserved go.
    if (old_schema) {
        std::vector<const FieldSchema*> new_leaves;
        if (new_schema) new_leaves = schema_leaf_fields(*new_schema);
        for (const FieldSchema* field : schema_leaf_fields(*old_schema)) {
            if (is_reserved_key(field->key)) continue;
            auto it = meta.extra.find(field->key);
            if (it == meta.extra.end()) continue;
            bool kept = std::any_of(new_leaves.begin(), new_leaves.end(),
                                    [&](const FieldSchema* c) { return counterpart_keeps(*field, *c, it->second); });
            if (kept) continue;
            std::optional<YamlValue> removed = remove_extra_key(meta.extra, field->key);
            if (removed && !is_empty_value(*removed)) dropped.push_back({field->key, field->label});
        }
    }
    meta.extra["type"] = YamlValue::string(new_type);
    return dropped;
}

// Stricter than front_matter_value: the marker line must be the very first bytes and end in a line
// break, so a leading blank line or byte-order mark gives false.
bool has_front_matter(std::string_view bytes) { return bytes.starts_with("---\n") || bytes.starts_with("---\r\n"); }

}  // namespace vantrel::story_bible
