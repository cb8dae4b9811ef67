// The story-bible commands of the front-end: entry types, entries (reading, listing, creating,
// saving, changing the type), typed relationships, tags, methodologies, backlinks, craft links,
// canvases, image assets, folders and duplication. This file reads the arguments and writes the
// answers; the changes are the command layer's story-bible operations, the reads the library's.
#include "commands/story_bible.hpp"

#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/document_ops.hpp"
#include "vantrel/command_api/story_bible_ops.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/index_error.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/story_bible/craft.hpp"
#include "vantrel/story_bible/entry_types.hpp"
#include "vantrel/story_bible/files.hpp"
#include "vantrel/story_bible/methodologies.hpp"
#include "vantrel/story_bible/paths.hpp"
#include "vantrel/story_bible/relationships.hpp"
#include "vantrel/story_bible/tags.hpp"

namespace vantrel::app::commands {
namespace fs = std::filesystem;
namespace sb = story_bible;
namespace dio = document_io;
using command_api::Invocation;
using command_api::bible_project_root;
using command_api::ManagedStates;
using command_api::methodology_or_error;
using command_api::with_open_index;
using command_api::RecordArg;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- argument records: an object (other keys ignored) or an array of the fields in order ----

struct CreateStoryEntryArgs {
    // The strings are taken as sent: an empty title or an unknown entry type passes this reader
    // and is left to create_story_entry_op.
    std::string entry_type, title;
    std::optional<std::string> parent_path;
};
// The list of names is also the positional order, so moving a name changes what an array argument
// means. ["character", "Ann", null] gives entry_type "character", title "Ann" and no parent path,
// the same as the object with those three keys.
void from_json(const json& j, CreateStoryEntryArgs& a) {
    RecordArg r(j, "CreateStoryEntryArgs", {"entryType", "title", "parentPath"});
    a.entry_type = r.get<std::string>("entryType");
    a.title = r.get<std::string>("title");
    a.parent_path = r.get<std::optional<std::string>>("parentPath");
}

// The fields are split the way save_story_entry_op takes them: the ULID that picks the entry, the
// edit with its metadata, and the body text.
struct SaveStoryEntryArgs {
    std::string ulid;
    sb::EntryEdit edit;
    std::string content;
};
void from_json(const json& j, SaveStoryEntryArgs& a) {
    // All ten names stay listed even though parentPath is thrown away: in the array form each
    // later field is found by its place, so dropping one name would shift synopsis and all that
    // follows it.
    RecordArg r(j, "SaveStoryEntryArgs",
                {"ulid", "title", "entryType", "parentPath", "synopsis", "cover", "content", "tags", "relationships",
                 "customFields"});
    a.ulid = r.get<std::string>("ulid");
    a.edit.title = r.get<std::string>("title");
    a.edit.entry_type = r.get<std::string>("entryType");
    (void)r.get<std::optional<std::string>>("parentPath");  // accepted; a save never moves the file
    // No value and an empty text become the same "" here, so a save without a synopsis, cover or
    // content hands the operation an empty one rather than a request to keep the old text.
    a.edit.synopsis = r.get<std::optional<std::string>>("synopsis").value_or("");
    a.edit.cover = r.get<std::optional<std::string>>("cover").value_or("");
    a.content = r.get<std::optional<std::string>>("content").value_or("");
    // Lists left out are empty.
    a.edit.tags = r.get_or<std::vector<json>>("tags", {});
    // The elements stay raw JSON; this reader checks that each list is a list, not what its items
    // look like.
    a.edit.relationships = r.get_or<std::vector<json>>("relationships", {});
    a.edit.custom_fields = r.get_or<std::vector<json>>("customFields", {});
}

// dry_run travels with the request down to set_entry_type_op; nothing in this layer acts on it.
struct SetEntryTypeArgs {
    std::string path, entry_type;
    bool dry_run = false;
};
void from_json(const json& j, SetEntryTypeArgs& a) {
    RecordArg r(j, "SetEntryTypeArgs", {"path", "entryType", "dryRun"});
    a.path = r.get<std::string>("path");
    a.entry_type = r.get<std::string>("entryType");
    // Left out, the flag is false, so a caller who wants a mere preview has to send true.
    a.dry_run = r.get_or<bool>("dryRun", false);
}

// Holds the single argument of get_relationships_cmd, which is why the record below is named after
// that command.
struct UlidArgs {
    std::string ulid;
};
void from_json(const json& j, UlidArgs& a) { a.ulid = RecordArg(j, "GetRelationshipsArgs", {"ulid"}).get<std::string>("ulid"); }

}  // namespace
}  // namespace vantrel::app::commands

namespace vantrel::story_bible {
// A relationship as the front-end sends it: {"toUlid", "relType", "forwardLabel", "reverseLabel"}.
void from_json(const nlohmann::json& j, RelationshipInput& in) {
    // nlohmann::json finds from_json by argument-dependent lookup, so this overload has to stand
    // in RelationshipInput's own namespace and not in the unnamed one above. It is declared ahead
    // of SetRelationshipsArgs, whose reader converts a whole vector of these.
    command_api::RecordArg r(j, "RelationshipInput", {"toUlid", "relType", "forwardLabel", "reverseLabel"}, 2);
    in.to_ulid = r.get<std::string>("toUlid");
    in.rel_type = r.get<std::string>("relType");
    // The labels stay optional instead of falling back to "", so the operation can still tell a
    // label that was not given from an empty one.
    in.forward_label = r.get<std::optional<std::string>>("forwardLabel");
    in.reverse_label = r.get<std::optional<std::string>>("reverseLabel");
}
}  // namespace vantrel::story_bible

namespace vantrel::app::commands {
namespace {

// One source entry and the list of its relationships; the source is named once here and not in
// each item.
struct SetRelationshipsArgs {
    std::string from;
    std::vector<sb::RelationshipInput> relationships;
};
void from_json(const json& j, SetRelationshipsArgs& a) {
    RecordArg r(j, "SetRelationshipsArgs", {"fromUlid", "relationships"});
    a.from = r.get<std::string>("fromUlid");
    // Read with get and not get_or, so no empty list is filled in here, unlike the lists of a
    // saved entry. Each element goes through the RelationshipInput reader above.
    a.relationships = r.get<std::vector<sb::RelationshipInput>>("relationships");
}

// from, to and old_type together say which relationship is meant; new_type and label are what it
// is to carry afterwards.
struct UpdateRelationshipArgs {
    std::string from, to, old_type, new_type;
    std::optional<std::string> label;
};
void from_json(const json& j, UpdateRelationshipArgs& a) {
    RecordArg r(j, "UpdateRelationshipArgs", {"fromUlid", "toUlid", "oldRelType", "relType", "label"});
    a.from = r.get<std::string>("fromUlid");
    a.to = r.get<std::string>("toUlid");
    // Two keys speak of types: oldRelType names the present one and plain relType the new one.
    // Swapping them would look for a relationship under the type it is meant to receive.
    a.old_type = r.get<std::string>("oldRelType");
    a.new_type = r.get<std::string>("relType");
    a.label = r.get<std::optional<std::string>>("label");
}

// A relationship is named by its two ends and its type, since the same two entries may be linked
// under more than one type.
struct DeleteRelationshipArgs {
    std::string from, to, type;
};
void from_json(const json& j, DeleteRelationshipArgs& a) {
    RecordArg r(j, "DeleteRelationshipArgs", {"fromUlid", "toUlid", "relType"});
    a.from = r.get<std::string>("fromUlid");
    a.to = r.get<std::string>("toUlid");
    a.type = r.get<std::string>("relType");
}

struct UlidsArgs {
    std::vector<std::string> ulids;
};
// The temporary RecordArg lives until the end of the full expression, and the vector it yields is
// a value, so nothing refers to the record afterwards.
void from_json(const json& j, UlidsArgs& a) {
    a.ulids = RecordArg(j, "ListTagsForEntriesArgs", {"ulids"}).get<std::vector<std::string>>("ulids");
}

struct TagsArgs {
    std::vector<std::string> tags;
};
// Same one-field pattern as the readers above; an empty list is accepted and passed on to
// entries_with_tags.
void from_json(const json& j, TagsArgs& a) {
    a.tags = RecordArg(j, "ListEntriesWithTagsArgs", {"tags"}).get<std::vector<std::string>>("tags");
}

struct RenameTagArgs {
    std::string from, to;
};
// Both names are taken as sent, with no trimming or comparing here; rename_bible_tag_op reports
// back the names it worked with.
void from_json(const json& j, RenameTagArgs& a) {
    RecordArg r(j, "RenameBibleTagArgs", {"from", "to"});
    a.from = r.get<std::string>("from");
    a.to = r.get<std::string>("to");
}

struct ApplyMethodologyArgs {
    std::string id;
    std::optional<std::string> parent_path;
    bool confirm_replace = false;
    std::string locale;
};
// Two fields have defaults: confirmReplace is false unless sent, so replacing has to be asked for,
// and a locale without a value becomes "en". The other methodology commands read their locale as a
// plain string and have no such fallback.
void from_json(const json& j, ApplyMethodologyArgs& a) {
    RecordArg r(j, "ApplyMethodologyArgs", {"methodologyId", "parentPath", "confirmReplace", "locale"});
    a.id = r.get<std::string>("methodologyId");
    a.parent_path = r.get<std::optional<std::string>>("parentPath");
    a.confirm_replace = r.get_or<bool>("confirmReplace", false);
    a.locale = r.get<std::optional<std::string>>("locale").value_or("en");
}

struct TargetArgs {
    std::string target;
};
// The key is targetUlid, the entry being linked to, as opposed to the srcUlid that the answer
// gives for each link.
void from_json(const json& j, TargetArgs& a) {
    a.target = RecordArg(j, "GetBacklinksArgs", {"targetUlid"}).get<std::string>("targetUlid");
}

// A canvas is found by its id and, when given, a path on disk; sb::resolve_canvas_file weighs the
// two.
struct LoadCanvasArgs {
    std::string id;
    std::optional<std::string> disk_path;
};
void from_json(const json& j, LoadCanvasArgs& a) {
    RecordArg r(j, "LoadCanvasArgs", {"canvasId", "diskPath"});
    a.id = r.get<std::string>("canvasId");
    a.disk_path = r.get<std::optional<std::string>>("diskPath");
}

// text holds the canvas as one string. Although its key is "json", it is read as a string and not
// parsed here, so the operation receives the very text the page sent.
struct SaveCanvasArgs {
    std::string id, text;
    std::optional<std::string> disk_path;
};
void from_json(const json& j, SaveCanvasArgs& a) {
    RecordArg r(j, "SaveCanvasArgs", {"canvasId", "json", "diskPath"});
    a.id = r.get<std::string>("canvasId");
    a.text = r.get<std::string>("json");
    a.disk_path = r.get<std::optional<std::string>>("diskPath");
}

struct SaveAssetArgs {
    std::string bytes, ext;
};
// The bytes come as a JSON value and leave as a std::string used as a raw byte buffer, so they may
// hold zero bytes and need not be text.
void from_json(const json& j, SaveAssetArgs& a) {
    RecordArg r(j, "SaveAssetArgs", {"bytes", "ext"});
    // A local, changeable copy, because take_byte_array works on a JSON value it is handed by
    // name.
    json bytes = r.get<json>("bytes");
    // The limit is the largest 64-bit number, which no size can exceed, so the too-large callback
    // has nothing to do and this layer sets no bound on an asset. The background command in
    // window_commands.cpp passes a real limit and a callback that throws.
    a.bytes = command_api::take_byte_array(bytes, std::numeric_limits<std::uint64_t>::max(), [](std::uint64_t) {});
    a.ext = r.get<std::string>("ext");
}

struct ImageNodeArgs {
    std::string rel_path;
    std::optional<std::string> title;
};
// relPath is the key under which storybible_save_asset_cmd answers, so the result of saving an
// image can be passed on here. The title may be left out.
void from_json(const json& j, ImageNodeArgs& a) {
    RecordArg r(j, "CreateBibleImageNodeArgs", {"relPath", "title"});
    a.rel_path = r.get<std::string>("relPath");
    a.title = r.get<std::optional<std::string>>("title");
}

struct BibleFolderArgs {
    std::string title;
    std::optional<std::string> parent_path;
};
// Here the title comes first and the parent second, which matters to callers using the array form.
void from_json(const json& j, BibleFolderArgs& a) {
    RecordArg r(j, "CreateBibleFolderArgs", {"title", "parentPath"});
    a.title = r.get<std::string>("title");
    a.parent_path = r.get<std::optional<std::string>>("parentPath");
}

// ---- reads ----

// An index failure is answered "io" (map_story_bible_errors); the libraries' own errors go on to
// the dispatch, which answers the record their type maps to.
template <class F>
Handler guarded(F body) {
    // body is captured by value because the handler outlives this call; a reference would dangle.
    // The inner lambda may capture by reference, as it runs before the handler returns.
    return [body](Invocation& inv) -> ordered_json {
        return command_api::map_story_bible_errors([&] { return body(inv); });
    };
}

// Returns a reference into the application context, so the handlers work on the shared state
// itself and not on a copy of it.
ManagedStates& states(Invocation& inv) { return inv.ctx().states; }

// An absent value becomes an explicit null, so the key is still present in the answer. Both arms
// are spelled as ordered_json because the conditional needs one common type.
ordered_json opt_json(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// Shared by the two tag listings. The order of the counts is kept as the index gave it, and no
// counts give [] rather than null, for example [{"tag": "magic", "count": 3}].
ordered_json tag_counts_json(const std::vector<db_index::KeywordCount>& counts) {
    ordered_json out = ordered_json::array();
    for (const auto& [tag, count] : counts) out.push_back(ordered_json{{"tag", tag}, {"count", count}});
    return out;
}

// One shape for a newly made entry, used alike for a single creation and for each node of an
// applied methodology.
ordered_json created_json(const sb::CreatedEntry& e) { return ordered_json{{"ulid", e.ulid}, {"relPath", e.rel_path}}; }

// ---- entry types and entries ----

ordered_json get_entry_type_schemas_cmd(Invocation&) { return sb::entry_type_schemas_json(); }

// The path is resolved against the project root before anything is read, and the read uses the
// absolute path that comes back, not the caller's text.
ordered_json read_story_entry_cmd(Invocation& inv) {
    auto path = inv.arg<std::string>("path");
    sb::ConfinedPath p = sb::confine_path(bible_project_root(states(inv)), path, true);
    return dio::to_json(dio::document_dto_from(dio::read_document(p.absolute)));
}

// Without entryType an empty optional reaches the library, so whether that means all types is
// decided there and not by a filter here.
ordered_json list_story_entries_cmd(Invocation& inv) {
    auto type = inv.opt<std::string>("entryType");
    ordered_json out = ordered_json::array();
    for (const auto& row : sb::list_story_entries(bible_project_root(states(inv)), type)) out.push_back(sb::to_json(row));
    return out;
}

ordered_json create_story_entry_cmd(Invocation& inv) {
    auto a = inv.arg<CreateStoryEntryArgs>("args");
    // The last two parameters of the operation get empty values, since this command has no
    // arguments for them; a new entry's content is added by a later save.
    return created_json(command_api::create_story_entry_op(states(inv), a.entry_type, a.title, a.parent_path, {}, ""));
}

// Answers null on success. A failure leaves as an exception through guarded, so a null reaching
// the page means that the operation returned normally.
ordered_json save_story_entry_cmd(Invocation& inv) {
    auto a = inv.arg<SaveStoryEntryArgs>("args");
    command_api::save_story_entry_op(states(inv), a.ulid, a.edit, a.content);
    return nullptr;
}

// A dry run and a real change answer in the same shape, which lets the page show the fields that
// would be dropped and then repeat the call with dryRun false. Nothing in the answer tells the two
// apart; the caller knows what it asked for.
ordered_json set_entry_type_cmd(Invocation& inv) {
    auto a = inv.arg<SetEntryTypeArgs>("args");
    command_api::EntryTypeChange change = command_api::set_entry_type_op(states(inv), a.path, a.entry_type, a.dry_run);
    ordered_json list = ordered_json::array();
    for (const auto& d : change.dropped) list.push_back(ordered_json{{"key", d.key}, {"label", d.label}});
    return ordered_json{{"entryType", change.entry_type}, {"dropped", std::move(list)}};
}

// ---- relationships ----

ordered_json get_relationships_cmd(Invocation& inv) {
    // Read before the index is opened, so a malformed argument fails without touching it. The ULID
    // is copied out of the temporary record, which is gone after this line.
    const std::string ulid = inv.arg<UlidArgs>("args").ulid;
    return with_open_index(states(inv), [&](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        for (const auto& v : sb::relationship_views(conn, ulid)) out.push_back(sb::to_json(v));
        return out;
    });
}

// The source entry is given separately from the list, so an empty list still says whose
// relationships are meant.
ordered_json set_relationships_cmd(Invocation& inv) {
    auto a = inv.arg<SetRelationshipsArgs>("args");
    command_api::set_relationships_op(states(inv), a.from, a.relationships);
    return nullptr;
}

// label is passed on as an optional, so the operation can distinguish no label from an empty one.
ordered_json update_relationship_cmd(Invocation& inv) {
    auto a = inv.arg<UpdateRelationshipArgs>("args");
    command_api::update_relationship_op(states(inv), a.from, a.to, a.old_type, a.new_type, a.label);
    return nullptr;
}

// All three parts go to the operation; the type is needed because the two ends alone may not
// single out one relationship.
ordered_json delete_relationship_cmd(Invocation& inv) {
    auto a = inv.arg<DeleteRelationshipArgs>("args");
    command_api::delete_relationship_op(states(inv), a.from, a.to, a.type);
    return nullptr;
}

// ---- tags ----

ordered_json list_bible_tags_cmd(Invocation& inv) {
    // Counts by the "bible" argument, where the command below counts for a list of ULIDs; both
    // answers go through tag_counts_json and look alike.
    return with_open_index(states(inv),
                      [](db_index::Connection& conn) { return tag_counts_json(db_index::keyword_counts(conn, "bible")); });
}

ordered_json list_bible_tags_for_entries_cmd(Invocation& inv) {
    // The lambda below captures this list by reference, which holds because with_open_index hands
    // back the lambda's result and so has run it by then.
    const auto ulids = inv.arg<UlidsArgs>("args").ulids;
    return with_open_index(states(inv), [&](db_index::Connection& conn) {
        return tag_counts_json(db_index::keyword_counts_for_nodes(conn, ulids));
    });
}

// Answers bare ULID strings, not objects, for example ["01A", "01B"]; a page that needs titles has
// to get them from another command. Whether an entry must carry one or all of the tags is settled
// in entries_with_tags.
ordered_json list_entries_with_tags_cmd(Invocation& inv) {
    const auto tags = inv.arg<TagsArgs>("args").tags;
    return with_open_index(states(inv), [&](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        for (const auto& u : sb::entries_with_tags(conn, tags)) out.push_back(u);
        return out;
    });
}

ordered_json rename_bible_tag_cmd(Invocation& inv) {
    auto a = inv.arg<RenameTagArgs>("args");
    command_api::TagRename r = command_api::rename_bible_tag_op(states(inv), a.from, a.to);
    // from and to are those the operation reports, not the request's, so the page should go on
    // with the answered names.
    return ordered_json{{"from", r.from}, {"to", r.to}, {"changed", r.changed}};
}

// ---- methodologies ----

ordered_json list_methodologies_cmd(Invocation& inv) {
    // The locale is required here and goes straight to the library; no project state is touched,
    // so the list can be read with no project open.
    return sb::methodology_summaries_json(inv.arg<std::string>("locale"));
}


// Both arguments are read before the id is looked up, so a bad locale argument is reported ahead
// of an unknown methodology.
ordered_json get_methodology_cmd(Invocation& inv) {
    auto id = inv.arg<std::string>("id");
    auto locale = inv.arg<std::string>("locale");
    return sb::methodology_detail_json(methodology_or_error(id), locale);
}

ordered_json apply_methodology_cmd(Invocation& inv) {
    auto a = inv.arg<ApplyMethodologyArgs>("args");
    command_api::MethodologyApplied applied =
        command_api::apply_methodology_op(states(inv), a.id, a.parent_path, a.confirm_replace, a.locale);
    // Built in the order the operation lists the entries, which keeps the sequence of the
    // methodology's nodes as it was reported.
    ordered_json created = ordered_json::array();
    for (const auto& e : applied.created) created.push_back(created_json(e));
    return ordered_json{{"createdNodes", std::move(created)}, {"primaryUlid", opt_json(applied.primary)}};
}

ordered_json get_applied_methodologies_cmd(Invocation& inv) {
    // Takes the index lock itself instead of using with_open_index, because an index that is not
    // open is an ordinary case here and answers an empty list. The guard has to live to the end of
    // the function: the connection read below belongs to what it protects.
    auto guard = lock_index(states(inv).search);
    ordered_json out = ordered_json::array();
    if (!*guard) return out;
    for (const auto& [family, id] : sb::applied_methodologies(**guard))
        out.push_back(ordered_json{{"family", family}, {"methodologyId", id}});
    return out;
}

// ---- backlinks, autocomplete, craft links ----

ordered_json get_backlinks_cmd(Invocation& inv) {
    // The links are stored by their source, and this command asks the reverse question: which
    // documents point at this ULID.
    const std::string target = inv.arg<TargetArgs>("args").target;
    return with_open_index(states(inv), [&](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        for (const auto& row : db_index::story_links_to(conn, target)) {
            // Declared outside the try so that it survives as "" when the lookup throws. The try
            // sits inside the loop, so one failing lookup costs that row its title and leaves the
            // other rows alone.
            std::string title;
            try {
                title = db_index::get_node(conn, row.src_ulid).title;
            } catch (const std::exception&) {
                // A link from a document no longer indexed is still listed, without a title.
            }
            // An unknown title is an empty string while an unknown location is null; the page has
            // to test for them differently.
            out.push_back(ordered_json{{"srcUlid", row.src_ulid}, {"srcTitle", title}, {"location", opt_json(row.location)}});
        }
        return out;
    });
}

ordered_json list_entries_for_autocomplete_cmd(Invocation& inv) {
    return with_open_index(states(inv), [](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        // Nodes without an entry type are passed over, and that test is also what makes the
        // dereference of entry_type below valid.
        for (const auto& n : db_index::list_entry_nodes(conn))
            if (n.entry_type)
                out.push_back(ordered_json{{"ulid", n.ulid}, {"title", n.title}, {"entryType", *n.entry_type}});
        return out;
    });
}

// The first of two mirrored reads: from a scene to its themes. The links carry the target's id and
// the meaning but no title, unlike the reverse read, which also yields the scene's title.
ordered_json get_themes_for_scene_cmd(Invocation& inv) {
    auto scene = inv.arg<std::string>("sceneUlid");
    return with_open_index(states(inv), [&](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        for (const auto& [target, meaning] : db_index::theme_links_for_scene(conn, scene))
            out.push_back(ordered_json{{"targetId", target}, {"meaning", opt_json(meaning)}});
        return out;
    });
}

// The other direction: from a theme to the scenes that refer to it. The bindings follow the field
// order of the library's row, so a change of that order would silently swap source and title, both
// being texts.
ordered_json get_scenes_for_theme_cmd(Invocation& inv) {
    auto theme = inv.arg<std::string>("themeUlid");
    return with_open_index(states(inv), [&](db_index::Connection& conn) {
        ordered_json out = ordered_json::array();
        for (const auto& [source, title, meaning] : db_index::scenes_for_theme(conn, theme))
            out.push_back(ordered_json{{"sourceUlid", source}, {"sourceTitle", title}, {"meaning", opt_json(meaning)}});
        return out;
    });
}

// ---- canvases and assets ----

ordered_json storybible_load_canvas_cmd(Invocation& inv) {
    // The file is worked out from the project root, the id and the optional disk path before
    // anything is loaded.
    auto a = inv.arg<LoadCanvasArgs>("args");
    auto [file, rel] = sb::resolve_canvas_file(bible_project_root(states(inv)), a.id, a.disk_path);
    std::optional<std::string> text = sb::load_canvas(file);
    // Null means that no text was loaded, and an empty string that the text is empty. The canvas
    // goes back as a string, as it was sent to the save command, and not as a JSON object.
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Saving goes through the command layer's operation, while loading calls the library directly,
// following the split between changes and reads.
ordered_json storybible_save_canvas_cmd(Invocation& inv) {
    auto a = inv.arg<SaveCanvasArgs>("args");
    command_api::save_canvas_op(states(inv), a.id, a.text, a.disk_path);
    return nullptr;
}

ordered_json storybible_save_asset_cmd(Invocation& inv) {
    auto a = inv.arg<SaveAssetArgs>("args");
    // The asset is stored under the open project's root and answered as a relative path. No node
    // is made for it here; create_bible_image_node_cmd does that.
    return ordered_json{{"relPath", sb::save_asset(bible_project_root(states(inv)), a.bytes, a.ext)}};
}

ordered_json create_bible_image_node_cmd(Invocation& inv) {
    // Both fields pass straight to the operation, and its result is already the JSON answer.
    auto a = inv.arg<ImageNodeArgs>("args");
    return command_api::create_bible_image_node_op(states(inv), a.rel_path, a.title);
}

// ---- folders, sync, duplication ----

ordered_json ensure_story_bible_cmd(Invocation& inv) {
    const fs::path root = bible_project_root(states(inv));
    // Has to come before the folder is created: the next line writes to disk, and a StoryBible
    // folder that leads elsewhere must be refused before that.
    sb::check_bible_folder(root, sb::kBibleFolder, "the StoryBible folder leads outside the project");
    sb::ensure_folder_with_meta(root / sb::kBibleFolder, sb::kBibleFolder);
    // The answer is the project's root, not the StoryBible folder inside it.
    return platform::path_to_text(root);
}

ordered_json sync_bible_assets_cmd(Invocation& inv) { return command_api::sync_bible_assets_op(states(inv)); }

// Unlike most changes here, the arguments are named one by one instead of in an "args" record.
// With no targetParentPath an empty optional goes to the operation, which picks the place.
ordered_json duplicate_bible_node_cmd(Invocation& inv) {
    const auto src = inv.arg<std::string>("srcUlid");
    const auto target = inv.opt<std::string>("targetParentPath");
    const auto locale = inv.arg<std::string>("locale");
    return command_api::duplicate_story_bible_node_op(states(inv), src, target, locale);
}

ordered_json create_bible_folder_cmd(Invocation& inv) {
    auto a = inv.arg<BibleFolderArgs>("args");
    return command_api::create_bible_folder_op(states(inv), a.title, a.parent_path);
}

}  // namespace

// Each name is the text by which the page calls the command, so renaming one breaks its callers.
void register_story_bible_commands(CommandTable& t) {
    // Registering through this helper is what wraps a handler in guarded; one added with t.add
    // directly would let index failures out unmapped. The auto parameter turns each function into
    // a pointer, which the handler then keeps by value.
    auto add = [&t](const char* name, auto body) { t.add(name, Arm::Spawned, guarded(body)); };
    add("ensure_story_bible_cmd", ensure_story_bible_cmd);
    add("duplicate_bible_node_cmd", duplicate_bible_node_cmd);
    add("get_entry_type_schemas_cmd", get_entry_type_schemas_cmd);
    add("create_story_entry_cmd", create_story_entry_cmd);
    add("save_story_entry_cmd", save_story_entry_cmd);
    add("create_bible_folder_cmd", create_bible_folder_cmd);
    add("read_story_entry_cmd", read_story_entry_cmd);
    add("list_story_entries_cmd", list_story_entries_cmd);
    add("set_entry_type_cmd", set_entry_type_cmd);
    add("storybible_save_asset_cmd", storybible_save_asset_cmd);
    add("create_bible_image_node_cmd", create_bible_image_node_cmd);
    add("sync_bible_assets_cmd", sync_bible_assets_cmd);
    add("list_entries_for_autocomplete_cmd", list_entries_for_autocomplete_cmd);
    add("get_backlinks_cmd", get_backlinks_cmd);
    add("get_relationships_cmd", get_relationships_cmd);
    add("set_relationships_cmd", set_relationships_cmd);
    add("delete_relationship_cmd", delete_relationship_cmd);
    add("update_relationship_cmd", update_relationship_cmd);
    add("list_bible_tags_cmd", list_bible_tags_cmd);
    add("list_entries_with_tags_cmd", list_entries_with_tags_cmd);
    add("list_bible_tags_for_entries_cmd", list_bible_tags_for_entries_cmd);
    add("rename_bible_tag_cmd", rename_bible_tag_cmd);
    add("list_methodologies_cmd", list_methodologies_cmd);
    add("get_methodology_cmd", get_methodology_cmd);
    add("apply_methodology_cmd", apply_methodology_cmd);
    add("get_applied_methodologies_cmd", get_applied_methodologies_cmd);
    add("get_scenes_for_theme_cmd", get_scenes_for_theme_cmd);
    add("get_themes_for_scene_cmd", get_themes_for_scene_cmd);
    add("storybible_save_canvas_cmd", storybible_save_canvas_cmd);
    add("storybible_load_canvas_cmd", storybible_load_canvas_cmd);
}

}  // namespace vantrel::app::commands
