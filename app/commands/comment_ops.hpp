#pragma once
// The comment operations shared by the editor's comment commands and the agents' comment tools:
// each checks the node id, takes the open project's root and works on that document's comments
// file (libs/comments).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/comments/store.hpp"

namespace vantrel::app::commands {

/// NotFound -> not_found "Comment not found: <id>"; Io -> io "I/O error: ..."; Json -> io
/// "JSON error: ...". No details.
command_api::CommandError comment_error_to_command_error(const comments::CommentError& e);

/// The open project's root for work on `node_ulid`'s comments. Throws CommandError: invalid_input
/// for a node id that is not a bare file name (checked first), then the poisoned-lock error or
/// "No project open".
std::filesystem::path comment_project_root(command_api::AppContext& app, const std::string& node_ulid);

/// The document's comments in file order. Throws CommandError.
std::vector<comments::Comment> list_comments_op(command_api::AppContext& app, const std::string& node_ulid);

/// Appends a reply to the first comment with `comment_id` and answers the changed comment.
/// Throws CommandError (not_found when no comment has the id; nothing is written then).
comments::Comment add_comment_reply(command_api::AppContext& app, const std::string& node_ulid,
                                    const std::string& comment_id, const std::string& text,
                                    const std::string& author, const std::string& at);

}  // namespace vantrel::app::commands
