/*
 * Brings the index in line with snapshots and restored documents. The index work goes through one
 * helper, which passes the step to the app's search state and ignores the error it is told of,
 * because the index can be derived again. A restore takes two steps more: the write is registered
 * under its hash, and the document's facts are derived from the file as it now stands on disk.
 */
#include "vantrel/command_api/snapshot_index.hpp"

#include "vantrel/command_api/hash_registry_state.hpp"
#include "vantrel/command_api/search_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/fs_watcher/own_write_registry.hpp"
#include "vantrel/index_facts/document_facts.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/snapshot_service/mirror.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::command_api {
namespace fs = std::filesystem;

namespace {

template <class Step>
void with_index(AppContext& app, Step&& step) {
    best_effort_index_step(app.states.search, std::forward<Step>(step), [](const std::exception&) {
        // The snapshot files stay the record; the index is derived from them.
    });
}

}  // namespace

void mirror_snapshot_entry(AppContext& app, const snapshot_service::SnapshotEntry& entry) {
    with_index(app, [&](db_index::Connection& conn) { snapshot_service::insert_snapshot_row(conn, entry); });
}

void remove_snapshot_mirror(AppContext& app, const std::string& id) {
    with_index(app, [&](db_index::Connection& conn) { snapshot_service::delete_snapshot_row(conn, id); });
}

void note_restored_document(AppContext& app, const fs::path& root, const fs::path& doc, const std::string& ulid,
                            const std::string& hash) {
    // Comes before the file is read back, so the restore is registered even when the read fails
    // and the function returns early.
    fs_watcher::record_own_write(*app.states.hash_registry.registry, doc, hash);
    const std::string rel = fs::relative(doc, root).generic_string();
    std::error_code ec;
    std::optional<std::string> bytes = util_io::read_whole_file(doc, ec);
    if (!bytes) {
        logging::warn("snapshot_service", "index not updated after restoring {}: {}", rel, ec.message());
        return;
    }
    // The facts are worked out first, so the index step has nothing left to do but apply them
    // under the document's ulid.
    const index_facts::DocumentFacts facts = index_facts::derive_document_facts(rel, *bytes);
    with_index(app, [&](db_index::Connection& conn) { index_facts::apply_document_facts(conn, ulid, facts); });
}

}  // namespace vantrel::command_api
