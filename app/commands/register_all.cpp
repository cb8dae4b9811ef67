/*
 * Fills one command table by passing it to the register function of each command group in turn; a
 * group that is not called here adds nothing to the table through this route.
 */
#include "commands/commands.hpp"
#include "commands/story_bible.hpp"
#include "commands/window_host.hpp"

namespace vantrel::app::commands {

// The table is taken by reference, so all groups add to the same one. A new group needs its
// register function declared in an included header and a call here.
void register_all(CommandTable& t) {
    register_app_commands(t);
    register_snapshot_commands(t);
    register_backup_commands(t);
    register_document_commands(t);
    register_binder_commands(t);
    register_project_commands(t);
    register_project_meta_commands(t);
    register_search_commands(t);
    register_comment_commands(t);
    register_statistics_commands(t);
    register_compile_commands(t);
    register_spellcheck_commands(t);
    register_cloud_sync_commands(t);
    register_story_bible_commands(t);
    register_window_commands(t);
    register_import_commands(t);
    register_doc_import_commands(t);
    register_grammar_commands(t);
    register_agent_commands(t);
    register_mcp_commands(t);
    register_language_pack_commands(t);
    register_assistant_commands(t);
    register_ambient_sounds_commands(t);
    register_read_aloud_commands(t);
    register_supertonic_commands(t);
}

}  // namespace vantrel::app::commands
