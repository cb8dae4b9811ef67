#include "vantrel/index_facts/placement.hpp"

#include "vantrel/db_index/node_registry.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::index_facts {

db_index::NodeRow folder_row(const std::string& ulid, const std::string& disk_path, const std::string& title,
                             const std::optional<std::string>& section_type) {
    db_index::NodeRow row;
    row.ulid = ulid;
    row.kind = "folder";
    row.disk_path = disk_path;
    row.title = title;
    row.content_hash = "";
    row.scope = project_manager::scope_of(disk_path);
    row.section_type = section_type;
    return row;
}

void place_in_index(db_index::Connection& conn, const std::vector<BinderPlace>& places) {
    for (const auto& p : places) {
        if (p.folder) {
            bool known = false;
            try {
                db_index::get_node(conn, p.ulid);
                known = true;
            } catch (const db_index::IndexError&) {
                // Not indexed under its id.
            }
            // A row at the folder's path under another id is the alignment's to re-key on the next
            // open; it is not replaced here.
            if (!known && !db_index::get_node_by_path(conn, p.disk_path))
                db_index::upsert_node(conn, folder_row(p.ulid, p.disk_path, p.title, p.section_type));
        }
        db_index::set_node_parent(conn, p.ulid, p.parent_ulid);
    }
}

}  // namespace vantrel::index_facts
