#pragma once
// The story-bible commands, and the entry creation that other commands (the document import, the
// agents' tools) share with them.
#include <optional>
#include <string>

#include "command_table.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/document_io/format.hpp"
#include "vantrel/story_bible/entries.hpp"

namespace vantrel::app::commands {

void register_story_bible_commands(CommandTable& t);

/// Creates a story-bible entry: its file, its binder node (project.json saved) and its index row.
/// Holds the binder lock for the file and the tree, then the index lock for the row; an index
/// failure is reported on standard error and the creation still succeeds. Throws CommandError
/// ("No project open", "Cannot create a bible entry outside StoryBible/", the mapped document,
/// tree and I/O errors).
story_bible::CreatedEntry create_entry_inner(command_api::ManagedStates& states, const std::string& entry_type,
                                             const std::string& title, const std::optional<std::string>& parent_path,
                                             const document_io::ExtraMap& initial, const std::string& body);

}  // namespace vantrel::app::commands
