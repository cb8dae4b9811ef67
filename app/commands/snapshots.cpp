// Snapshot commands: take, list, read, compare, restore and delete snapshots of the open
// project's documents.
#include "commands/commands.hpp"
#include "commands/snapshot_ops.hpp"
#include "vantrel/command_api/snapshot_index.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/snapshot_service/diff.hpp"

namespace vantrel::app::commands {

namespace fs = std::filesystem;
using command_api::Invocation;
using nlohmann::ordered_json;
namespace ss = snapshot_service;

namespace {

ordered_json create_snapshot_cmd(Invocation& inv) {
    auto ulid = inv.arg<std::string>("ulid");
    auto label = inv.opt<std::string>("label");
    return create_snapshot_inner(inv.ctx(), ulid, std::move(label));
}

// Lists from the store under the project root, not from the index mirror. The ulid is not looked
// up in the binder, so this command raises no "Node not found" of its own. A node without
// snapshots answers [].
ordered_json list_snapshots_cmd(Invocation& inv) {
    auto ulid = inv.arg<std::string>("ulid");
    fs::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    ordered_json out = ordered_json::array();
    for (const auto& e : ss::list_node_snapshots(root, ulid)) out.push_back(ss::snapshot_meta_json(e));
    return out;
}

// Answers the body as a bare JSON string, without the snapshot's metadata.
ordered_json get_snapshot_cmd(Invocation& inv) {
    auto id = inv.arg<std::string>("snapshotId");
    fs::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    return ss::read_snapshot_body(root, id);
}

ordered_json diff_snapshots_cmd(Invocation& inv) {
    auto a = inv.arg<std::string>("snapshotIdA");
    auto b = inv.arg<std::string>("snapshotIdB");
    fs::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    // Snapshot A is the old side and B the new one, whatever their dates. Swapping the two ids
    // turns insertions into deletions and the reverse.
    std::string old_text = ss::read_snapshot_body(root, a);
    std::string new_text = ss::read_snapshot_body(root, b);
    return ss::snapshot_diff_json(ss::diff_words(old_text, new_text));
}

// Here the snapshot is the old side and the document's file the new one, so the difference reads
// as what has changed since the snapshot.
ordered_json compare_snapshot_to_current_cmd(Invocation& inv) {
    auto id = inv.arg<std::string>("snapshotId");
    auto ulid = inv.arg<std::string>("ulid");
    fs::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    std::string old_text = ss::read_snapshot_body(root, id);
    // The path is asked of the binder at each call, so the comparison uses the file the node has
    // now. Text that an editor has not yet saved to that file takes no part.
    fs::path file = snapshot_node_path(inv.ctx(), root, ulid);
    std::string current;
    try {
        current = ss::read_body_file(file);
    } catch (const ss::SnapshotError& e) {
        // Reports an unreadable document in the same form as create_snapshot_inner does.
        throw command_api::command_error_io(e.detail());
    }
    return ss::snapshot_diff_json(ss::diff_words(old_text, current));
}

ordered_json restore_snapshot_cmd(Invocation& inv) {
    auto id = inv.arg<std::string>("snapshotId");
    auto ulid = inv.arg<std::string>("ulid");
    // Only the new content hash goes back to the page; the root and document path in the result
    // serve callers inside the application.
    return restore_snapshot(inv.ctx(), id, ulid).hash;
}

ordered_json delete_snapshot_cmd(Invocation& inv) {
    auto id = inv.arg<std::string>("snapshotId");
    fs::path root = command_api::current_project_root(inv.ctx().states.snapshot);
    // The stored snapshot goes first and its mirror row second. If the deletion throws, the row
    // stays and still matches a snapshot that exists; in the reverse order a failure would leave a
    // stored snapshot without its row.
    ss::delete_snapshot(root, id);
    command_api::remove_snapshot_mirror(inv.ctx(), id);
    return nullptr;
}

}  // namespace

void register_snapshot_commands(CommandTable& t) {
    // Comparisons of long texts can take a while: every body runs on the blocking pool.
    t.add("create_snapshot_cmd", Arm::Spawned, create_snapshot_cmd);
    t.add("list_snapshots_cmd", Arm::Spawned, list_snapshots_cmd);
    t.add("get_snapshot_cmd", Arm::Spawned, get_snapshot_cmd);
    t.add("diff_snapshots_cmd", Arm::Spawned, diff_snapshots_cmd);
    t.add("compare_snapshot_to_current_cmd", Arm::Spawned, compare_snapshot_to_current_cmd);
    t.add("restore_snapshot_cmd", Arm::Spawned, restore_snapshot_cmd);
    t.add("delete_snapshot_cmd", Arm::Spawned, delete_snapshot_cmd);
}

}  // namespace vantrel::app::commands
