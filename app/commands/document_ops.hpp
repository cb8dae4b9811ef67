#pragma once
// The document read and save operations behind the editor's document commands (and, later, the
// agents' document tools): path confinement to the open project, the document store, the error
// mapping and the save events.
#include <nlohmann/json.hpp>
#include <string>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/command_api/error.hpp"
#include "vantrel/document_io/document_args.hpp"
#include "vantrel/document_io/error.hpp"

namespace vantrel::app::commands {

/// The command error record of a document error: Io and Write -> "io" with the OS error text
/// (Write: "I/O error writing <path>: <error>"); Conflict -> "conflict", "Document was modified
/// externally since last read", details {"actual", "expected"}; Yaml -> "project_format" with the
/// reader's message; InvalidPath -> "invalid_input".
command_api::CommandError document_error_to_command_error(const document_io::DocumentError& e);

/// The open project's path for `path`. Throws CommandError: the poisoned-lock error, "No project
/// open", or kind "invalid_input" for a path that is not inside the project.
document_io::ProjectPath resolve_document_path(command_api::AppContext& app, const std::string& path);

/// Reads a document of the open project and answers its ReadDocumentResult object. Sends no
/// event, changes nothing. Throws CommandError.
nlohmann::ordered_json read_document_op(command_api::AppContext& app, const std::string& path);

/// Saves metadata and body under the expected-hash check and answers the new content hash. After
/// the save: records the hash as an own write, updates the document's index row (a new row, or
/// title, synopsis, language, label and status of the existing one), its searchable body, its
/// wiki links and, under StoryBible/, its keywords from "tags" (index failures are logged, not
/// answered); then sends "autosave_done" (the hash) and "document-changed" {"path", "new_hash"},
/// where path is the project-relative text. A changed save starts an automatic snapshot at most
/// every 600 seconds per document. A conflict sends nothing and answers the conflict error, after
/// an automatic merge against the sync base where one is possible (resolve_save_conflict). Throws
/// CommandError.
std::string write_document_op(command_api::AppContext& app, const document_io::WriteDocumentArgs& args);

}  // namespace vantrel::app::commands
