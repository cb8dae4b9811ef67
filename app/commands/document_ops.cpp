/*
 * Reads and saves documents of the open project for the command layer, turning document store
 * errors into command errors. A save resolves the path, writes the file under the expected hash,
 * and only then records the own write, updates the index, considers a snapshot and sends two
 * events, in that order. A hash conflict detours through resolve_save_conflict, which either
 * supplies a hash to carry on with or throws and so skips all the later steps. The index sits
 * behind a shared connection that stays locked for the whole index step, and a failure there
 * leaves the saved file as it is.
 */
#include "commands/document_ops.hpp"

#include "commands/document_save.hpp"
#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/db_index/derived_facts.hpp"
#include "vantrel/db_index/index_error.hpp"
#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/document_io/extras.hpp"
#include "vantrel/document_io/store.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::app::commands {

using command_api::CommandError;
using command_api::ErrorKind;
using document_io::DocumentError;

CommandError document_error_to_command_error(const DocumentError& e) {
    switch (e.kind()) {
        case DocumentError::Kind::Io:
        case DocumentError::Kind::Write: return command_api::command_error_io(e.detail());
        case DocumentError::Kind::Conflict: {
            // resolve_save_conflict may add "mergedBody" to these details and does so only if they
            // are an object, so keep this an object.
            nlohmann::ordered_json details = nlohmann::ordered_json::object();
            details["actual"] = e.actual();
            details["expected"] = e.expected();
            return CommandError(ErrorKind::Conflict, "Document was modified externally since last read",
                                std::move(details));
        }
        case DocumentError::Kind::Yaml: return CommandError(ErrorKind::ProjectFormat, e.detail());
        case DocumentError::Kind::InvalidPath: return command_api::invalid_input_error(e.what());
    }
    // Reached only by a kind outside the cases above. Leaving out a default lets the compiler warn
    // when a new enumerator has no case.
    return command_api::internal_error(e.what());
}

document_io::ProjectPath resolve_document_path(command_api::AppContext& app, const std::string& path) {
    // The lock is held only to copy the root.
    std::filesystem::path root = command_api::current_project_root(app.states.snapshot);
    try {
        // Reading and saving both come through here, so a path the resolver refuses never reaches
        // the store's read or write.
        return document_io::resolve_project_path(root, path);
    } catch (const DocumentError& e) {
        throw document_error_to_command_error(e);
    }
}

nlohmann::ordered_json read_document_op(command_api::AppContext& app, const std::string& path) {
    document_io::ProjectPath p = resolve_document_path(app, path);
    try {
        return document_io::to_json(document_io::document_dto_from(document_io::read_document(p.absolute)));
    } catch (const DocumentError& e) {
        throw document_error_to_command_error(e);
    }
}

namespace {

constexpr const char* kLogTarget = "document_ops";

// Keeps the saved document's index row, searchable body, links and (story-bible) keywords in
// step. Index failures are logged or dropped, never answered: the file is already saved.
void index_saved_document(command_api::AppContext& app, const document_io::ProjectPath& p,
                          const document_io::DocumentMeta& meta, const std::string& body, const std::string& hash) {
    using Guard = decltype(app.states.search.connection)::Guard;
    // Optional so that it can be filled inside the try block yet live to the end of the function:
    // every index step below runs under this one lock.
    std::optional<Guard> guard;
    try {
        guard.emplace(command_api::lock_state(app.states.search.connection));
    } catch (const command_api::CommandError&) {
        return;  // poisoned: the index step is skipped
    }
    // The guarded connection is itself optional; when it is empty there is no index to update.
    if (!**guard) return;
    db_index::Connection& conn = ***guard;
    const std::string& ulid = meta.id;

    db_index::NodeRow row;
    try {
        row = db_index::get_node(conn, ulid);
    } catch (const std::exception&) {
        // Not indexed yet (or unreadable): a new document row. A found row keeps its stored
        // kind, place, hash and word count.
        row = db_index::NodeRow{};
        row.ulid = ulid;
        row.kind = "document";
        row.disk_path = p.relative;
        row.content_hash = hash;
        // Decided by an exact prefix for new rows only: "StoryBible/a.md" gives "bible", while
        // "Drafts/StoryBible/a.md" gives "manuscript".
        row.scope = p.relative.starts_with("StoryBible/") ? "bible" : "manuscript";
    }
    // From here on new and found rows are treated alike: these five fields follow the saved
    // metadata.
    row.title = meta.title;
    row.synopsis = meta.synopsis;
    row.language = meta.language;
    row.label = meta.label;
    row.status = meta.status;
    // Each index step has its own try block, so one that fails does not keep the following ones
    // from running.
    try {
        db_index::upsert_node(conn, row);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "index write failed for {}: {}", ulid, e.what());
    }
    try {
        db_index::update_fts_body(conn, ulid, body);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "index body write failed for {}: {}", ulid, e.what());
    }
    try {
        std::vector<std::pair<std::string, std::optional<std::string>>> links;
        // The list is handed over even when it is empty, so links taken out of the text can leave
        // the index too.
        for (auto& target : document_io::wiki_link_targets(body)) links.emplace_back(std::move(target), std::nullopt);
        db_index::replace_story_links(conn, ulid, links);
    } catch (const std::exception&) {
    }
    // For a found row this is the stored scope, so the index, not the current path, decides
    // whether keywords and craft links are updated.
    if (row.scope == "bible") {
        try {
            db_index::replace_keywords(conn, ulid, document_io::keywords_from_tags(meta.extra));
        } catch (const std::exception&) {
        }
        sync_craft_links(conn, ulid, meta.extra);
    }
}

}  // namespace

std::string write_document_op(command_api::AppContext& app, const document_io::WriteDocumentArgs& args) {
    document_io::ProjectPath p = resolve_document_path(app, args.path);
    document_io::DocumentMeta meta = document_io::document_meta_from_args(args.meta);
    std::string hash;
    try {
        hash = document_io::write_document(p.absolute, meta, args.body, args.expected_hash);
    } catch (const DocumentError& e) {
        // Only a conflict gets a second chance; any other store error ends the save before the
        // index or the events are touched.
        if (e.kind() != DocumentError::Kind::Conflict) throw document_error_to_command_error(e);
        // Answers the hash on disk when both versions are the same; otherwise throws the conflict.
        hash = resolve_save_conflict(app, p, meta, args.body, e);
    }
    // The watcher will see this change: mark it as our own.
    fs_watcher::record_own_write(*app.states.hash_registry.registry, p.absolute, hash);
    // Runs before the events, so a listener that queries the index on "document-changed" meets the
    // updated row.
    index_saved_document(app, p, meta, args.body, hash);
    // The two hashes tell whether the save changed anything. After a conflict that turned out to
    // be no difference, hash is the one on disk, not the expected one, so the save counts as
    // changed.
    maybe_start_autosave_snapshot(app, p.absolute, meta.id, hash, args.expected_hash);
    command_api::emit_json_event(app, "autosave_done", hash);
    nlohmann::ordered_json changed = nlohmann::ordered_json::object();
    changed["path"] = p.relative;
    changed["new_hash"] = hash;
    command_api::emit_event(app, "document-changed", std::move(changed));
    return hash;
}

}  // namespace vantrel::app::commands
