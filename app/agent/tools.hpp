#pragma once
// The arms of the agent tools that act on the open project, the helpers they share (item
// resolution, passages, text edits, documents held by an editor window) and the change gate every
// call passes. Every arm calls the same operations the window's own commands use.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/agent_host/host.hpp"
#include "vantrel/command_api/app_context.hpp"
#include "vantrel/mcp_server/agent_error.hpp"
#include "vantrel/mcp_server/server.hpp"

namespace vantrel::app::agent {

using mcp_server::AgentError;
using mcp_server::ToolOutcome;

/// A binder item found from the text an agent gave.
struct ResolvedItem {
    std::string ulid;
    /// Project-relative, "/"-separated, documents with their ".md".
    std::string disk_path;
    std::string kind;
    std::string title;
    std::string scope;
};

/// The "item" member of an object as sent (an empty text accepted), else invalid_input "item is
/// required".
std::expected<std::string, AgentError> require_item_arg(const nlohmann::json& args);

/// Finds a binder item by id, then by exact path, then by path + ".md", after trimming, turning
/// backslashes into "/" and dropping one leading "./". A text starting with "/", holding ":" or a
/// ".." piece, or naming an item whose file or a folder on its way is a link leading out of the
/// project, is refused as not inside the project; no match is not_found.
std::expected<ResolvedItem, AgentError> resolve_item(command_api::AppContext& app, const std::string& text);

/// The byte offset of the passage's only occurrence (occurrences counted without overlap):
/// invalid_input for an empty passage, not_found {"matches":0}, ambiguous {"matches":n}.
std::expected<std::size_t, AgentError> find_unique_passage(std::string_view text, std::string_view passage);

/// The new text of write_document, replace_text or insert_text applied to `current`.
std::expected<std::string, AgentError> apply_text_edit(const std::string& tool, const std::string& current,
                                                       const nlohmann::json& args);

/// The label of the window holding the document in an editor ("main" first), or nothing.
std::optional<std::string> is_open_in_editor(command_api::AppContext& app, const std::string& path);

/// Called by a change tool's arm once its own checks have passed, right before it writes: takes
/// the snapshot of the document the gate asked for (once per call; nothing for another kind of
/// item), so a call refused by its checks leaves no snapshot behind. Its error stops the change.
std::expected<void, AgentError> before_writing(agent_host::GatedCall& call, const ResolvedItem& item);

/// Runs the tool's arm once the gate let the call through.
ToolOutcome execute_tool(agent_host::GatedCall& call);

/// The change gate: reads and interface actions run; changes are refused at read only, asked of
/// the writer at ask (the document's text before and after shown for text edits) and run at allow
/// edits, after a snapshot of the document they change. A library failure a tool lets through
/// answers the command error it maps to (command_error_of).
ToolOutcome run_gated_tool(agent_host::GatedCall& call);

/// Installs run_gated_tool as the pipeline's gate.
void install_agent_tools();

}  // namespace vantrel::app::agent
