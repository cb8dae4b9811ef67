#pragma once
// The one place where the libraries' error types become the command error record. Command bodies
// and agent tools let a library's failure through; the dispatch and the agent tools' runner answer
// it with the record its type maps to here.
#include <exception>
#include <optional>
#include <string>

#include "vantrel/command_api/error.hpp"

namespace vantrel::app {

/// The command error `failure` answers: a CommandError as it is, a library error as its type maps
/// it (below); nullopt for anything else, which is a fault of the command rather than a failure it
/// expects. Never throws.
///   binder_model::TreeError           command_api::tree_error_to_command_error
///   document_io::DocumentError        command_api::document_error_to_command_error
///   project_lifecycle::ProjectError   command_api::project_error_to_command_error
///   story_bible::StoryBibleError      command_api::story_bible_error_to_command_error
///   snapshot_service::SnapshotError   {io, what()}
///   backup_service::BackupError       {io, what()}
///   comments::CommentError            {not_found, what()} for NotFound, else {io, what()}
///   rclone::RcloneError               cloud_error(what())
///   wav::WavError                     {io, what()} for Io, else {internal, what()}
///   project_manager::FileError        {io, what()}
///   util_io::AtomicWriteError         {io, what()}
///   app_context::WindowsError         {invalid_input, what()} for InvalidInput, else {io, what()}
///   compile_service::FormatStoreError {invalid_input, what()} for InvalidId, else {internal, what()}
///   the engines' and services' own errors (LanguageTool, language packs, spelling, neural and
///   eSpeak voices, the assistant, the focus noise)   {internal, what()}
std::optional<command_api::CommandError> command_error_of(std::exception_ptr failure);

/// A cloud failure as the writer reads it: {internal, the plain message, details naming the
/// reason}; rclone's own text goes to the details and the log.
command_api::CommandError cloud_error(const std::string& raw);

}  // namespace vantrel::app
