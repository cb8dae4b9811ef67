#pragma once
// Registration of each feature's commands into the table.
#include "command_table.hpp"

namespace vantrel::app::commands {

/// Registers every feature's commands, in the order below.
void register_all(CommandTable& t);

void register_app_commands(CommandTable& t);  // get_app_version, log_event, reveal_log_dir, app_ready
void register_snapshot_commands(CommandTable& t);  // create/list/get/diff/compare/restore/delete snapshots
void register_backup_commands(CommandTable& t);  // backups, backups folder and schedule, project archives
void register_document_commands(CommandTable& t);  // read_document_cmd, read_document_reencoded_cmd, write_document_cmd
void register_binder_commands(CommandTable& t);  // list/create/rename/move/trash/restore/delete/duplicate nodes, section types
void register_project_commands(CommandTable& t);  // open/create/list projects, pending archive, tour demo
void register_project_meta_commands(CommandTable& t);  // get_project_meta, set_project_meta
void register_search_commands(CommandTable& t);  // search_documents
void register_comment_commands(CommandTable& t);  // create/list/reply/resolve/orphan/delete comments
void register_statistics_commands(CommandTable& t);  // project_statistics_cmd, home_project_quick_stats_cmd
void register_compile_commands(CommandTable& t);  // compile, preview, compile formats, separator pictures
void register_spellcheck_commands(CommandTable& t);  // check_text, suggest, custom dictionary, dictionaries
void register_cloud_sync_commands(CommandTable& t);  // rclone engine, connection, transfers, two-way sync, conflicts
void register_import_commands(CommandTable& t);      // import_detect_cmd, import_project_cmd
void register_doc_import_commands(CommandTable& t);  // import_document_cmd
void register_grammar_commands(CommandTable& t);     // check_grammar, LanguageTool status, install, start, stop
void register_agent_commands(CommandTable& t);  // agent state, pause, reports, permission
void register_mcp_commands(CommandTable& t);    // agent module status, switch, token
void register_language_pack_commands(CommandTable& t);  // thesaurus, lemma, rhyme and part-of-speech packs
void register_assistant_commands(CommandTable& t);   // assistant status, models, install, indexing, chat
void register_ambient_sounds_commands(CommandTable& t);  // ambient bundle, catalog, presets, mixes
void register_read_aloud_commands(CommandTable& t);     // read-aloud exports, their cancel, the WAV join
void register_supertonic_commands(CommandTable& t);     // neural voices: status, install, uninstall, speak, export

}  // namespace vantrel::app::commands
