// The binder commands of the front-end: listing, creation, rename, move, trash, restore,
// permanent delete, duplication and section types. The bodies are the shared binder operations.
#include <fmt/format.h>

#include <stdexcept>

#include "commands/commands.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/hash_registry_state.hpp"
#include "vantrel/command_api/states.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;

namespace {

command_api::BinderState& binder_state(Invocation& inv) { return inv.ctx().states.binder; }
command_api::SearchState& search_state(Invocation& inv) { return inv.ctx().states.search; }
// A borrowed pointer: the registry stays owned by the application state, so callers must not
// delete it, and it is null when the state holds no registry.
fs_watcher::OwnWriteRegistry* own_writes(Invocation& inv) { return inv.ctx().states.hash_registry.registry.get(); }

// The row type picks the binder_model::to_json overload, so one helper serves both listings.
// Starting from an explicit array makes an empty listing [] rather than null.
template <class T>
ordered_json json_list(const std::vector<T>& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& r : rows) out.push_back(binder_model::to_json(r));
    return out;
}

ordered_json list_binder(Invocation& inv) { return json_list(command_api::list_binder_op(binder_state(inv))); }

ordered_json list_binder_meta(Invocation& inv) {
    return json_list(command_api::list_binder_meta_op(binder_state(inv), search_state(inv)));
}

ordered_json create_node(Invocation& inv) {
    // Taken as raw JSON and decoded in a second step, so that a malformed record is reported
    // against the "args" argument with the decoder's own message.
    auto raw = inv.arg<nlohmann::json>("args");
    command_api::CreateNodeArgs args;
    try {
        args = command_api::decode_create_node_args(raw);
    } catch (const std::invalid_argument& e) {
        // This call is relied on not to return: carrying on would create a node from
        // default-constructed arguments.
        inv.fail("args", e.what());
    }
    auto node = command_api::create_node_inner(args, binder_state(inv), own_writes(inv));
    // create_node_inner is not given the search state, so indexing is a separate step here and
    // needs the finished node. Rename, move, trash and restore pass the search state into their
    // operation instead.
    command_api::index_created_node(binder_state(inv), search_state(inv), node);
    return binder_model::to_json(node);
}

ordered_json rename_node(Invocation& inv) {
    auto ulid = inv.arg<std::string>("ulid");
    auto title = inv.arg<std::string>("newTitle");
    return binder_model::to_json(
        command_api::rename_node_op(ulid, title, binder_state(inv), search_state(inv), own_writes(inv)));
}

ordered_json move_node(Invocation& inv) {
    auto ulid = inv.arg<std::string>("ulid");
    // A missing newParentUlid is passed on as an empty optional, so the operation can tell "no
    // parent given" from any real ulid.
    auto parent = inv.opt<std::string>("newParentUlid");
    auto order = inv.arg<std::uint64_t>("newOrder");
    return binder_model::to_json(
        command_api::move_node_inner(ulid, parent, order, binder_state(inv), search_state(inv)));
}

ordered_json trash_node(Invocation& inv) {
    auto ulid = inv.arg<std::string>("ulid");
    return binder_model::to_json(command_api::trash_node_inner(ulid, binder_state(inv), search_state(inv)));
}

ordered_json restore_node(Invocation& inv) {
    auto ulid = inv.arg<std::string>("ulid");
    return binder_model::to_json(command_api::restore_node_inner(ulid, binder_state(inv), search_state(inv)));
}

// Answers null because no node is left to describe, unlike trash_node and restore_node, which
// answer the node they changed.
ordered_json delete_node_permanent(Invocation& inv) {
    auto ulid = inv.arg<std::string>("ulid");
    command_api::delete_node_permanent_op(ulid, binder_state(inv), search_state(inv));
    return nullptr;
}

ordered_json duplicate_node_cmd(Invocation& inv) {
    auto src = inv.arg<std::string>("srcUlid");
    auto target = inv.opt<std::string>("targetParentUlid");
    auto locale = inv.arg<std::string>("locale");
    // The operation already answers JSON, so the result goes out as it is, without to_json.
    return command_api::duplicate_node_op(src, target, locale, binder_state(inv), search_state(inv));
}

ordered_json set_section_type_cmd(Invocation& inv) {
    auto ulid = inv.arg<std::string>("ulid");
    // A missing sectionType reaches the operation as an empty optional, not as an empty string.
    auto section_type = inv.opt<std::string>("sectionType");
    command_api::set_section_type_op(ulid, section_type, binder_state(inv), search_state(inv));
    return nullptr;
}

}  // namespace

// The handlers above have internal linkage, so this table is the only way to reach them from
// outside; a new handler does nothing until it is added here.
void register_binder_commands(CommandTable& t) {
    t.add("list_binder", Arm::Spawned, list_binder);
    t.add("list_binder_meta", Arm::Spawned, list_binder_meta);
    t.add("create_node", Arm::Spawned, create_node);
    t.add("rename_node", Arm::Spawned, rename_node);
    t.add("move_node", Arm::Spawned, move_node);
    t.add("trash_node", Arm::Spawned, trash_node);
    t.add("restore_node", Arm::Spawned, restore_node);
    t.add("delete_node_permanent", Arm::Spawned, delete_node_permanent);
    t.add("duplicate_node_cmd", Arm::Spawned, duplicate_node_cmd);
    t.add("set_section_type_cmd", Arm::Spawned, set_section_type_cmd);
}

}  // namespace vantrel::app::commands
