// The editor's comment commands: create, list, reply, resolve, mark orphaned and delete comments
// of one document. They change only the document's comments file: no event, no index row.
#include "commands/comment_ops.hpp"
#include "commands/commands.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/comments/ops.hpp"

namespace vantrel::app::commands {

using command_api::CommandError;
using command_api::ErrorKind;
using command_api::Invocation;
using nlohmann::ordered_json;

// NotFound alone keeps a kind of its own. Anything else falls through to Io, so a kind added to
// CommentError later would also be answered as Io until it gets its own branch.
CommandError comment_error_to_command_error(const comments::CommentError& e) {
    if (e.kind() == comments::CommentError::Kind::NotFound) return CommandError(ErrorKind::NotFound, e.what());
    return CommandError(ErrorKind::Io, e.what());
}

// Since the id is checked before the project is looked up, a malformed id is answered as invalid
// input even when no project is open.
std::filesystem::path comment_project_root(command_api::AppContext& app, const std::string& node_ulid) {
    // The id becomes a file name: nothing but letters, digits, '-' and '_' may reach it.
    if (!comments::is_bare_file_name(node_ulid))
        throw command_api::invalid_input_error("invalid node id for comments: " + nlohmann::json(node_ulid).dump());
    return command_api::current_project_root(app.states.snapshot);
}

namespace {

// Runs a comments operation on the open project.
template <class F>
auto on_comments(command_api::AppContext& app, const std::string& node_ulid, F f) {
    // The root is resolved before f is called, so an id that is refused or a project that is not
    // open means f never runs. Going through here is what gives each operation in this file both
    // checks.
    return f(comment_project_root(app, node_ulid));
}

}  // namespace

std::vector<comments::Comment> list_comments_op(command_api::AppContext& app, const std::string& node_ulid) {
    // The lambda may capture by reference because on_comments calls it before returning and does
    // not keep it.
    return on_comments(app, node_ulid, [&](const auto& root) { return comments::list_comments(root, node_ulid); });
}

comments::Comment add_comment_reply(command_api::AppContext& app, const std::string& node_ulid,
                                    const std::string& comment_id, const std::string& text,
                                    const std::string& author, const std::string& at) {
    return on_comments(app, node_ulid, [&](const auto& root) {
        return comments::add_reply(root, node_ulid, comment_id, text, author, at);
    });
}

namespace {

// The comment's id, author and time all come from the request: nothing here makes an id or reads
// the clock. All arguments are read before the node id is checked and the root is taken.
ordered_json create_comment_cmd(Invocation& inv) {
    auto node = inv.arg<std::string>("nodeUlid");
    auto id = inv.arg<std::string>("commentId");
    auto quote = inv.arg<std::string>("quote");
    auto text = inv.arg<std::string>("text");
    auto author = inv.arg<std::string>("author");
    auto at = inv.arg<std::string>("at");
    return comments::comment_to_json(on_comments(inv.ctx(), node, [&](const auto& root) {
        return comments::create_comment(root, node, id, quote, text, author, at);
    }));
}

ordered_json list_comments_cmd(Invocation& inv) {
    auto node = inv.arg<std::string>("nodeUlid");
    // Starting from array() makes a document without comments answer [] instead of the null that a
    // default-constructed JSON value would give.
    ordered_json out = ordered_json::array();
    for (const auto& c : list_comments_op(inv.ctx(), node)) out.push_back(comments::comment_to_json(c));
    return out;
}

ordered_json add_comment_reply_cmd(Invocation& inv) {
    auto node = inv.arg<std::string>("nodeUlid");
    auto id = inv.arg<std::string>("commentId");
    auto text = inv.arg<std::string>("text");
    auto author = inv.arg<std::string>("author");
    auto at = inv.arg<std::string>("at");
    // Goes through the shared operation instead of on_comments directly, so an editor reply takes
    // the same path as one from any other caller of add_comment_reply.
    return comments::comment_to_json(add_comment_reply(inv.ctx(), node, id, text, author, at));
}

ordered_json resolve_comment_cmd(Invocation& inv) {
    auto node = inv.arg<std::string>("nodeUlid");
    auto id = inv.arg<std::string>("commentId");
    // The wanted state is sent, not a toggle: true resolves, false reopens, and repeating the
    // command asks for the same state again.
    auto resolved = inv.arg<bool>("resolved");
    return comments::comment_to_json(on_comments(
        inv.ctx(), node, [&](const auto& root) { return comments::set_resolved(root, node, id, resolved); }));
}

ordered_json set_comment_orphaned_cmd(Invocation& inv) {
    auto node = inv.arg<std::string>("nodeUlid");
    auto id = inv.arg<std::string>("commentId");
    auto orphaned = inv.arg<bool>("orphaned");
    on_comments(inv.ctx(), node, [&](const auto& root) {
        comments::set_orphaned(root, node, id, orphaned);
        return 0;
    });
    // Answers JSON null, not the changed comment, so a caller that shows the comment must update
    // its own copy or list again.
    return nullptr;
}

ordered_json delete_comment_cmd(Invocation& inv) {
    auto node = inv.arg<std::string>("nodeUlid");
    auto id = inv.arg<std::string>("commentId");
    on_comments(inv.ctx(), node, [&](const auto& root) {
        comments::delete_comment(root, node, id);
        return 0;
    });
    return nullptr;
}

}  // namespace

// The strings are the names callers use, so renaming one here means changing its callers too.
void register_comment_commands(CommandTable& t) {
    t.add("create_comment_cmd", Arm::Spawned, create_comment_cmd);
    t.add("list_comments_cmd", Arm::Spawned, list_comments_cmd);
    t.add("add_comment_reply_cmd", Arm::Spawned, add_comment_reply_cmd);
    t.add("resolve_comment_cmd", Arm::Spawned, resolve_comment_cmd);
    t.add("set_comment_orphaned_cmd", Arm::Spawned, set_comment_orphaned_cmd);
    t.add("delete_comment_cmd", Arm::Spawned, delete_comment_cmd);
}

}  // namespace vantrel::app::commands
