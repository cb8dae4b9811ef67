/*
 * Translates exceptions that command bodies let escape into the CommandError a command is answered
 * with. The mapping goes by exception type: the captured failure is rethrown and the matching
 * catch clause builds the record, either through a module's own converter or from the exception's
 * text. run_body relies on the result twice, because a mapped failure is answered and settles the
 * state locks as expected, while an empty result makes it treat the failure as a fault. Cloud
 * failures take a longer path that also writes a log line.
 */
#include "error_map.hpp"

#include "commands/comment_ops.hpp"
#include "commands/snapshot_ops.hpp"
#include "vantrel/ambient_sounds/error.hpp"
#include "vantrel/app_context/windows.hpp"
#include "vantrel/backup_service/error.hpp"
#include "vantrel/binder_model/tree.hpp"
#include "vantrel/cloud_sync/faults.hpp"
#include "vantrel/cloud_sync/host.hpp"
#include "vantrel/command_api/binder_ops.hpp"
#include "vantrel/command_api/document_ops.hpp"
#include "vantrel/comments/store.hpp"
#include "vantrel/compile_service/store.hpp"
#include "vantrel/document_io/error.hpp"
#include "vantrel/espeak/espeak.hpp"
#include "vantrel/language_packs/pack_status.hpp"
#include "vantrel/languagetool/error.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/ollama/error.hpp"
#include "vantrel/command_api/project_ops.hpp"
#include "vantrel/command_api/story_bible_ops.hpp"
#include "vantrel/project_lifecycle/errors.hpp"
#include "vantrel/project_manager/errors.hpp"
#include "vantrel/rclone/error.hpp"
#include "vantrel/snapshot_service/store.hpp"
#include "vantrel/spellcheck/error.hpp"
#include "vantrel/story_bible/error.hpp"
#include "vantrel/supertonic/supertonic.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/wav/wav.hpp"

namespace vantrel::app {
using command_api::CommandError;

// The fault derived from `raw` supplies the message and details of the answer, and `raw` itself is
// passed on only to the log, next to the fault's reason.
CommandError cloud_error(const std::string& raw) {
    const cloud_sync::CloudFault fault = cloud_sync::describe_cloud_failure(raw);
    logging::warn(cloud_sync::kLogTarget, "cloud-sync: command failed ({}): {}", fault.reason, raw);
    return CommandError(command_api::ErrorKind::Internal, fault.message, cloud_sync::fault_details(fault));
}

// Clauses are tried from top to bottom, so a type derived from another listed one must stand above
// its base. A new library error type needs its own clause here, or run_body poisons the locks and
// logs it as an unexpected failure.
std::optional<CommandError> command_error_of(std::exception_ptr failure) {
    // std::rethrow_exception requires a non-null pointer.
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const CommandError& e) {
        // A body's own CommandError passes through unchanged, keeping the kind it was thrown with.
        return e;
    } catch (const binder_model::TreeError& e) {
        return command_api::tree_error_to_command_error(e);
    } catch (const document_io::DocumentError& e) {
        return command_api::document_error_to_command_error(e);
    } catch (const project_lifecycle::ProjectError& e) {
        return command_api::project_error_to_command_error(e);
    } catch (const story_bible::StoryBibleError& e) {
        return command_api::story_bible_error_to_command_error(e);
    } catch (const snapshot_service::SnapshotError& e) {
        return commands::snapshot_command_error(e);
    } catch (const backup_service::BackupError& e) {
        return command_api::command_error_io(e.what());
    } catch (const comments::CommentError& e) {
        return commands::comment_error_to_command_error(e);
    } catch (const rclone::RcloneError& e) {
        // Each mapping of an RcloneError logs a warning, so call this once per failure.
        return cloud_error(e.what());
    } catch (const wav::WavError& e) {
        if (e.kind() == wav::WavError::Kind::Io) return command_api::command_error_io(e.what());
        return command_api::internal_error(e.what());
    } catch (const project_manager::FileError& e) {
        return command_api::command_error_io(e.what());
    } catch (const app_context::WindowsError& e) {
        // Kinds other than InvalidInput fall back to an io error here, whereas WavError and
        // FormatStoreError fall back to internal.
        if (e.kind() == app_context::WindowsError::Kind::InvalidInput) return command_api::invalid_input_error(e.what());
        return command_api::command_error_io(e.what());
    } catch (const util_io::AtomicWriteError& e) {
        return command_api::command_error_io(e.what());
    } catch (const compile_service::FormatStoreError& e) {
        if (e.kind == compile_service::FormatStoreError::Kind::InvalidId)
            return command_api::invalid_input_error(e.what());
        return command_api::internal_error(e.what());
    } catch (const languagetool::LtError& e) {
        return command_api::internal_error(e.what());
    } catch (const language_packs::PackError& e) {
        return command_api::internal_error(e.what());
    } catch (const spellcheck::SpellcheckError& e) {
        // The answer carries the text of display(), not what() as in the neighbouring clauses.
        return command_api::internal_error(e.display());
    } catch (const supertonic::SupertonicError& e) {
        return command_api::internal_error(e.what());
    } catch (const espeak::SpeechError& e) {
        return command_api::internal_error(e.what());
    } catch (const ollama::AssistantError& e) {
        return command_api::internal_error(e.what());
    } catch (const ambient_sounds::FocusNoiseError& e) {
        return command_api::internal_error(e.what());
    } catch (...) {
        // A plain std::runtime_error or std::bad_alloc ends here, and so does a thrown
        // non-exception value such as an int; run_body rethrows it to find its text.
        return std::nullopt;
    }
}

}  // namespace vantrel::app
