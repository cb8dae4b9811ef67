/*
 * Declares the tools and their argument records, and uses each record twice: to generate the JSON
 * schema shown for a tool and to check the arguments of a call. tool_catalog joins the table rows
 * with their records on first use, builds the schemas and keeps a pointer to each record, which
 * read_args can then walk. Types, fields and records refer to one another by address, so they live
 * in constants and function-local statics that are not changed after construction. The functions
 * depend on those constants, so they must not be called from another file's static initialiser,
 * which may run earlier.
 */
#include "vantrel/mcp_server/catalog.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "vantrel/platform/json.hpp"
#include "vantrel/platform/json_read.hpp"

using nlohmann::json;

namespace vantrel::mcp_server {

namespace {

// Shared by item() and by the optional item of CompareSnapshotArgs, so both describe the argument
// alike.
const std::string kItemDescription =
    "Binder id (ULID) or project-relative path of the item, e.g. \"Manuscript/Chapter 1.md\".";

// Fields and list types store the address of these objects rather than a copy, so they have to
// outlive every record that mentions them.
const ArgType kText{ValueKind::text};
const ArgType kFlag{ValueKind::flag};
const ArgType kCount{ValueKind::count};
const ArgType kU32{ValueKind::u32};
const ArgType kTextList{ValueKind::list, &kText};
const ArgType kMapAny{ValueKind::map_any};

// The words serve both as the enum in the schema and as the list read_value accepts, so adding one
// here changes both. The null record pointer marks a choice of words; a nested record sets that
// pointer and leaves the words empty.
const NamedType kPanel{"Panel", {"inspector", "search", "statistics", "compile", "snapshots"}, nullptr};
const NamedType kInsertAt{"InsertAt", {"start", "end"}, nullptr};
const ArgType kPanelType{ValueKind::choice, nullptr, &kPanel};
const ArgType kInsertAtType{ValueKind::choice, nullptr, &kInsertAt};

// Keeps the address of `t`, so pass one of the named constants; a temporary would leave the field
// pointing at a destroyed object.
ArgField req(const char* key, const ArgType& t, std::string d = "") { return {key, &t, Presence::required, std::move(d)}; }
ArgField opt(const char* key, const ArgType& t, std::string d = "") { return {key, &t, Presence::optional, std::move(d)}; }
ArgField item() { return req("item", kText, kItemDescription); }

const ArgRecord kRelationshipArg{
    "RelationshipArg",
    {req("target", kText, "The other entry (binder id or path)."),
     req("rel_type", kText, "Relationship type, e.g. \"family\", \"friendship\", \"rivalry\"."),
     opt("forward_label", kText, "How this entry relates to the target, e.g. \"mother of\"."),
     opt("reverse_label", kText, "How the target relates back, e.g. \"daughter of\".")}};
// The chain for a nested record runs from list to type to name to record, each link by address.
// The name here is the key its schema gets under $defs.
const NamedType kRelationshipNamed{"RelationshipArg", {}, &kRelationshipArg};
const ArgType kRelationshipType{ValueKind::record, nullptr, &kRelationshipNamed};
const ArgType kRelationshipList{ValueKind::list, &kRelationshipType};

const std::vector<ArgRecord>& records() {
    // Built once and never changed, so pointers to its elements stay valid. In each record the
    // required fields come first, because read_record_value passes on the position of the last
    // required one as the required count. Names must be unique, since find_record returns the
    // first match.
    static const std::vector<ArgRecord> all = {
        {"NoArgs", {}},
        {"ItemArgs", {item()}},
        {"OpenProjectArgs", {req("path", kText, "Project folder exactly as returned by `list_recent_projects`.")}},
        {"CompilePreviewArgs", {opt("limit", kCount, "Maximum characters to return. Default 40000.")}},
        {"ListBinderArgs",
         {{"include_trashed", &kFlag, Presence::defaulted, "Include items in the Trash. Default false."}}},
        {"ReadDocumentArgs",
         {item(), opt("offset", kCount, "Character offset to start reading from. Default 0."),
          opt("limit", kCount, "Maximum characters to return. Default 40000.")}},
        {"SearchArgs",
         {req("query", kText, "Words or a quoted phrase to search for."), opt("label", kText, "Only documents with this label."),
          opt("status", kText, "Only documents with this status."),
          opt("folder", kText, "Only items inside this folder (binder id or path)."),
          opt("limit", kCount, "Maximum results. Default 50.")}},
        {"ListBibleEntriesArgs",
         {opt("entry_type", kText, "Only entries of this type, e.g. \"Character\", \"Location\", \"Scene\".")}},
        {"SnapshotArgs", {req("snapshot_id", kText, "Snapshot id from `list_snapshots`.")}},
        {"CompareSnapshotArgs",
         {req("snapshot_id", kText, "Snapshot id from `list_snapshots`."),
          opt("other_snapshot_id", kText,
              "Compare against this other snapshot. When absent, compares against the\ndocument's current text."),
          opt("item", kText, kItemDescription)}},
        {"RevealTextArgs",
         {item(), opt("text", kText, "Exact passage to select in the editor. When absent, just opens the item.")}},
        {"ShowPanelArgs", {req("panel", kPanelType), opt("visible", kFlag, "Show (true, default) or hide (false).")}},
        {"RunCommandArgs", {req("command", kText, "Command id from `list_commands`, e.g. \"view.toggleInspector\".")}},
        {"CreateItemArgs",
         {req("title", kText), opt("parent", kText, "Folder to create it in (binder id or path). Default: the manuscript root."),
          {"folder", &kFlag, Presence::defaulted, "Create a folder instead of a document. Default false."},
          opt("text", kText, "Initial Markdown body for a document.")}},
        {"RenameItemArgs", {item(), req("title", kText)}},
        {"MoveItemArgs",
         {item(), opt("parent", kText, "New parent folder (binder id or path); absent means the top level."),
          opt("position", kCount, "Position among the new parent's children, 0-based. Default: last.")}},
        {"WriteDocumentArgs",
         {item(), req("text", kText, "New Markdown body, replacing the whole body."),
          opt("expected_hash", kText,
              "`hash` from the `read_document` result this edit is based on. Required\nfor documents not open in an "
              "editor; a mismatch is refused as stale.")}},
        {"ReplaceTextArgs",
         {item(), req("find", kText, "Exact passage to replace; must occur exactly once."),
          req("replace", kText, "Markdown to put in its place.")}},
        {"InsertTextArgs",
         {item(), req("text", kText, "Markdown to insert."),
          opt("after", kText, "Insert right after this exact passage (must occur exactly once)."),
          opt("at", kInsertAtType,
              "Insert at the start or end of the document. Used when `after` is absent;\ndefault end.")}},
        {"SetMetadataArgs",
         {item(), opt("synopsis", kText), opt("label", kText), opt("status", kText),
          opt("target", kU32, "Word-count target.")}},
        {"CreateSnapshotArgs", {item(), opt("label", kText)}},
        {"CreateBibleEntryArgs",
         {req("entry_type", kText,
              "Entry type, e.g. \"Character\", \"Location\", \"Scene\" (see `list_bible_entry_types`)."),
          req("title", kText),
          opt("parent", kText, "Story Bible folder path, e.g. \"StoryBible/Characters\". Default: the type's folder.")}},
        {"UpdateBibleEntryArgs",
         {item(), opt("title", kText, "New title."), opt("synopsis", kText),
          opt("tags", kTextList, "Replaces the entry's tags."),
          opt("fields", kMapAny, "Field values to set, by field key (see `list_bible_entry_types`)."),
          opt("body", kText, "New Markdown body.")}},
        {"SetRelationshipsArgs",
         {item(), req("relationships", kRelationshipList, "Replaces all of this entry's relationships.")}},
        {"AddCommentArgs", {item(), req("quote", kText, "The passage the comment refers to."), req("text", kText)}},
        {"ReplyCommentArgs", {item(), req("comment_id", kText), req("text", kText)}},
    };
    return all;
}

// ---- schemas ----

json type_schema(const ArgType& t, json& defs);

// Adds the definition of a named type to `defs` unless the name is already there, so a type used
// by several fields is described once. Two different types must not share a name, as the second
// would be dropped. Nested records must not contain themselves: each inner schema starts with
// definitions of its own, so the recursion would not end.
void add_named(const NamedType& n, json& defs) {
    if (defs.contains(n.name)) return;
    json s;
    if (n.record) {
        // A nested record is built like a top-level one, without a title.
        json inner = record_schema(*n.record);
        inner.erase("title");
        if (inner.contains("$defs")) {
            // Inner definitions move up to the caller's object, because references have the form
            // "#/$defs/Name" and are resolved from the root of the schema.
            for (auto& [k, v] : inner["$defs"].items()) defs[k] = v;
            inner.erase("$defs");
        }
        s = std::move(inner);
    } else {
        s = {{"type", "string"}, {"enum", n.words}};
    }
    defs[n.name] = std::move(s);
}

// Answers the schema of one type and adds to `defs` whatever named types it meets. Lists hand the
// same `defs` on, so the definition of an element type such as RelationshipArg ends up beside
// those of the other fields.
json type_schema(const ArgType& t, json& defs) {
    switch (t.kind) {
        case ValueKind::text: return {{"type", "string"}};
        case ValueKind::flag: return {{"type", "boolean"}};
        case ValueKind::count: return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
        case ValueKind::u32: return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}};
        case ValueKind::list: return {{"type", "array"}, {"items", type_schema(*t.element, defs)}};
        case ValueKind::map_any: return {{"type", "object"}, {"additionalProperties", true}};
        case ValueKind::choice:
        // The definition goes into `defs` and the field itself only gets a reference: a Panel
        // field becomes {"$ref":"#/$defs/Panel"}.
        case ValueKind::record: add_named(*t.named, defs); return {{"$ref", "#/$defs/" + t.named->name}};
    }
    return json::object();
}

// Widens a schema so that null is accepted as well. A plain type gets a second type name: "string"
// becomes ["string","null"].
json make_optional(json s) {
    // A reference has no type of its own to extend, so it is wrapped. The optional InsertAt field
    // becomes an anyOf of {"$ref":"#/$defs/InsertAt"} and {"type":"null"}.
    for (const char* k : {"if", "allOf", "anyOf", "oneOf", "$ref"})
        if (s.contains(k)) return {{"anyOf", json::array({std::move(s), {{"type", "null"}}})}};
    if (s.contains("type")) {
        json& ty = s["type"];
        if (ty.is_string()) {
            if (ty != "null") ty = json::array({ty, "null"});
        } else if (ty.is_array() && std::find(ty.begin(), ty.end(), json("null")) == ty.end()) {
            ty.push_back("null");
        }
    }
    return s;
}

// ---- reading ----
// The readers throw platform::JsonReadError with the cause; read_args answers it.

std::uint64_t read_unsigned(const json& v, std::uint64_t max, const char* expected) {
    // The JSON parser stores whole numbers without a minus sign as unsigned. So 3 is read here, -3
    // falls to the next check and is refused for its value, and 1.5 is refused for its type.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) platform::refuse_json_value(v, expected);
        return n;
    }
    if (v.is_number_integer()) platform::refuse_json_value(v, expected);
    platform::refuse_json_type(v, expected);
}

json read_record_value(const ArgRecord& r, const json& v, bool top_level);

// Checks one value against its type and answers it in the form the tools receive, throwing at the
// first mismatch. Lists and nested records recurse, so a wrong element deep inside refuses the
// whole argument.
json read_value(const ArgType& t, const json& v) {
    switch (t.kind) {
        case ValueKind::text:
            if (!v.is_string()) platform::refuse_json_type(v, "a string");
            return v;
        case ValueKind::flag:
            if (!v.is_boolean()) platform::refuse_json_type(v, "a boolean");
            return v;
        // The bound is the largest 64-bit value, so only sign and type can fail here; u32 also
        // refuses 4294967296 and above.
        case ValueKind::count: return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
        case ValueKind::u32: return read_unsigned(v, 4294967295ULL, "u32");
        case ValueKind::list: {
            if (!v.is_array()) platform::refuse_json_type(v, "a sequence");
            json out = json::array();
            for (const auto& e : v) out.push_back(read_value(*t.element, e));
            return out;
        }
        // Only the outer shape is checked: keys and values pass through unchanged, to be judged by
        // whoever uses them.
        case ValueKind::map_any:
            if (!v.is_object()) platform::refuse_json_type(v, "a map");
            return v;
        case ValueKind::choice: {
            std::string word;
            if (v.is_string()) {
                word = v.get<std::string>();
            } else if (v.is_object()) {
                // A choice may also be written as an object with the word as its only key and null
                // as its value. {"search":null} reads as "search"; an empty object or one with two
                // keys is refused.
                if (v.size() != 1) throw platform::JsonReadError("invalid value: map, expected map with a single key");
                if (!v.begin().value().is_null()) platform::refuse_json_type(v.begin().value(), "unit");
                word = v.begin().key();
            } else {
                platform::refuse_json_type(v, "string or map");
            }
            const auto& words = t.named->words;
            if (std::find(words.begin(), words.end(), word) == words.end()) {
                const std::vector<std::string_view> allowed(words.begin(), words.end());
                platform::refuse_unknown_variant(word, allowed);
            }
            // Both spellings leave as a plain string, so later code has one form to handle.
            return json(word);
        }
        // A nested record is not top level, so a null in its place is not turned into an empty
        // record.
        case ValueKind::record: return read_record_value(*t.named->record, v, false);
    }
    throw platform::JsonReadError("unreadable value");
}

// A record's members by key: an optional member given as null is left out, a defaulted one left
// out reads false. At the top level a null is a record with no members.
json read_record_value(const ArgRecord& r, const json& v, bool top_level) {
    std::vector<std::string_view> keys;
    std::size_t required = 0;
    for (const auto& f : r.fields) {
        keys.push_back(f.key);
        // Ends as the position of the last required field: for SearchArgs, where only the first of
        // five fields is required, it is 1.
        if (f.presence == Presence::required) required = keys.size();
    }
    // Named rather than written inline so that the call below can refer to either object without
    // copying the arguments.
    const json empty = json::object();
    json out = json::object();
    platform::read_json_record(top_level && v.is_null() ? empty : v, {r.name, keys, required},
                               [&](std::size_t i, const json& x) {
                                   const ArgField& f = r.fields[i];
                                   // Given {"item":"a","limit":null}, the result is {"item":"a"},
                                   // so later code need not tell null from absent. A null for a
                                   // required or defaulted field is not skipped; it goes to
                                   // read_value and is refused there unless the type takes it.
                                   if (f.presence == Presence::optional && x.is_null()) return;
                                   out[f.key] = read_value(*f.type, x);
                               });
    // Runs after reading so that a given value wins. Empty arguments for ListBinderArgs give
    // {"include_trashed":false}. The default is fixed to false here and in record_schema, so
    // `defaulted` suits flags only.
    for (const auto& f : r.fields)
        if (f.presence == Presence::defaulted && !out.contains(f.key)) out[f.key] = false;
    return out;
}

struct ToolRow {
    const char* name;
    ToolAccess access;
    const char* record;
    const char* description;
};

constexpr ToolAccess R = ToolAccess::read, U = ToolAccess::ui, W = ToolAccess::write;

// Row order is the order of the catalogue. The third column must name an entry of records(),
// because tool_catalog uses the record it finds without a further check; a tool with a new
// argument shape therefore needs its record added first.
const ToolRow kRows[] = {
    {"vantrel_status", R, "NoArgs",
     "Whether a project is open, its name, your permission level on it (off, read_only, ask, allow_edits) and whether "
     "the writer paused agent access."},
    {"list_recent_projects", R, "NoArgs", "The writer's recent projects (name and folder)."},
    {"open_project", W, "OpenProjectArgs", "Open one of the recent projects in Vantrel's main window."},
    {"get_project_metadata", R, "NoArgs", "Project name, author, labels, statuses and targets."},
    {"list_binder", R, "ListBinderArgs",
     "The binder tree: every document and folder with id, title, kind, parent, order, path, synopsis, label, status and "
     "word count."},
    {"read_document", R, "ReadDocumentArgs",
     "A document's Markdown body and metadata, plus its `hash` (pass it to write_document). Returns the text currently "
     "in the editor when the document is open, including unsaved edits."},
    {"search", R, "SearchArgs", "Full-text search across the project. Returns matching items with excerpts."},
    {"get_statistics", R, "NoArgs", "Word, sentence and document counts for the manuscript."},
    {"compile_preview", R, "CompilePreviewArgs", "The compiled manuscript as plain text, in reading order."},
    {"list_bible_entry_types", R, "NoArgs", "Story Bible entry types and the fields each one has."},
    {"list_bible_entries", R, "ListBibleEntriesArgs",
     "Story Bible entries (characters, locations, scenes\u2026) with id, type, title and path."},
    {"read_bible_entry", R, "ItemArgs", "A Story Bible entry: type, fields, tags, relationships and body."},
    {"get_backlinks", R, "ItemArgs", "Documents and entries that link to this item."},
    {"list_snapshots", R, "ItemArgs", "A document's snapshots (id, time, kind, label, word count)."},
    {"read_snapshot", R, "SnapshotArgs", "The text of one snapshot."},
    {"compare_snapshot", R, "CompareSnapshotArgs", "Differences between a snapshot and another snapshot or the current text."},
    {"list_comments", R, "ItemArgs", "A document's comments with their quotes, replies and resolved state."},
    {"get_ui_state", R, "NoArgs",
     "What the writer is looking at: open project, the focused document, the selected text and its position, open tabs "
     "and the current view."},
    {"list_commands", R, "NoArgs",
     "Vantrel commands you can run with run_command, with what each does and whether it changes content."},
    {"open_document", U, "ItemArgs", "Open a document or entry in the editor."},
    {"reveal_text", U, "RevealTextArgs", "Open a document and select a passage so the writer sees it."},
    {"show_panel", U, "ShowPanelArgs",
     "Show or hide a panel: inspector, search (show only), statistics, compile, snapshots."},
    {"run_command", U, "RunCommandArgs",
     "Run a Vantrel command by id (see list_commands). Commands that change content need edit permission."},
    {"create_item", W, "CreateItemArgs", "Create a document (optionally with text) or a folder in the binder."},
    {"rename_item", W, "RenameItemArgs", "Rename a document or folder."},
    {"move_item", W, "MoveItemArgs", "Move a document or folder to another folder or position."},
    {"trash_item", W, "ItemArgs", "Move an item to the Trash (it can be restored)."},
    {"restore_item", W, "ItemArgs", "Restore an item from the Trash."},
    {"write_document", W, "WriteDocumentArgs",
     "Replace a document's whole body. Prefer replace_text or insert_text for local edits."},
    {"replace_text", W, "ReplaceTextArgs",
     "Replace one exact passage in a document. Fails if the passage is missing or occurs more than once."},
    {"insert_text", W, "InsertTextArgs",
     "Insert Markdown after an exact passage, or at the start or end of a document."},
    {"set_document_metadata", W, "SetMetadataArgs", "Set a document's synopsis, label, status or word-count target."},
    {"create_bible_entry", W, "CreateBibleEntryArgs", "Create a Story Bible entry of a given type."},
    {"update_bible_entry", W, "UpdateBibleEntryArgs", "Change a Story Bible entry's title, synopsis, tags, fields or body."},
    {"set_relationships", W, "SetRelationshipsArgs", "Replace a Story Bible entry's relationships."},
    {"add_comment", W, "AddCommentArgs", "Add a comment on a passage of a document."},
    {"reply_comment", W, "ReplyCommentArgs", "Reply to a comment."},
    {"create_snapshot", W, "CreateSnapshotArgs", "Take a snapshot of a document."},
};

}  // namespace

// Builds the object schema for a record, collecting the named types of its fields under $defs.
// Parts that would be empty are left out: NoArgs gives just a type and a title, with no
// properties, required or $defs. add_named calls this for nested records too and then strips the
// title and lifts the definitions.
json record_schema(const ArgRecord& record) {
    json s = {{"type", "object"}};
    json defs = json::object();
    for (const auto& f : record.fields) {
        json p = type_schema(*f.type, defs);
        // The null form is made before description and default are added, so that these stay
        // beside an anyOf instead of inside its first branch. The optional limit of SearchArgs
        // ends with type ["integer","null"], minimum 0 and default null.
        if (f.presence == Presence::optional) p = make_optional(std::move(p));
        if (!f.description.empty()) p["description"] = f.description;
        if (f.presence == Presence::optional) p["default"] = nullptr;
        // A defaulted field may be left out but does not accept null, so its type stays a plain
        // boolean.
        if (f.presence == Presence::defaulted) p["default"] = false;
        s["properties"][f.key] = std::move(p);
        if (f.presence == Presence::required) s["required"].push_back(f.key);
    }
    s["title"] = record.name;
    if (!defs.empty()) s["$defs"] = std::move(defs);
    return s;
}

// Answers null for an unknown name. The pointer leads into the static list, so callers may keep it
// without owning it.
const ArgRecord* find_record(std::string_view name) {
    for (const auto& r : records())
        if (r.name == name) return &r;
    return nullptr;
}

const std::vector<McpTool>& tool_catalog() {
    // The lambda runs once, on the first call, and C++ makes concurrent first callers wait for it.
    // Later calls share the finished vector, which is why find_tool can hand out pointers into it.
    static const std::vector<McpTool> catalog = [] {
        std::vector<McpTool> out;
        out.reserve(std::size(kRows));
        for (const auto& row : kRows) {
            const ArgRecord* r = find_record(row.record);
            // The schema and the pointer come from the same record, so what a tool advertises and
            // what read_args enforces change together.
            out.push_back(McpTool{row.name, row.description, record_schema(*r), row.access, r});
        }
        return out;
    }();
    return catalog;
}

// Compares the exact name, case included, in table order and answers null when there is no such
// tool.
const McpTool* find_tool(std::string_view name) {
    for (const auto& t : tool_catalog())
        if (t.name.size() == name.size() && t.name == name) return &t;
    return nullptr;
}

// Answers the cleaned arguments, or an invalid_input error carrying the reader's cause. Null
// arguments count as an empty record at this level. Only JsonReadError is turned into an error
// value; other exceptions, such as a failed allocation, pass through to the caller.
std::expected<json, AgentError> read_args(const ArgRecord& record, const json& args) {
    try {
        return read_record_value(record, args, true);
    } catch (const platform::JsonReadError& e) {
        return std::unexpected(AgentError(AgentErrorKind::invalid_input, std::string("invalid arguments: ") + e.what()));
    }
}

// Has three outcomes: null succeeds with an empty optional, a number up to 4294967295 succeeds
// with its value, and the rest fails with the bare cause, without the prefix read_args adds.
std::expected<std::optional<std::uint32_t>, std::string> read_opt_u32(const json& value) {
    if (value.is_null()) return std::optional<std::uint32_t>();
    try {
        // The cast cannot lose digits, as read_unsigned has already refused anything above the
        // 32-bit maximum.
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(read_unsigned(value, 4294967295ULL, "u32")));
    } catch (const platform::JsonReadError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace vantrel::mcp_server
