#include "commands/document_ops.hpp"

#include "vantrel/command_api/events.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/document_io/store.hpp"

namespace vantrel::app::commands {

using command_api::CommandError;
using command_api::ErrorKind;
using document_io::DocumentError;

CommandError document_error_to_command_error(const DocumentError& e) {
    switch (e.kind()) {
        case DocumentError::Kind::Io:
        case DocumentError::Kind::Write: return command_api::command_error_io(e.detail());
        case DocumentError::Kind::Conflict: {
            nlohmann::ordered_json details = nlohmann::ordered_json::object();
            details["actual"] = e.actual();
            details["expected"] = e.expected();
            return CommandError(ErrorKind::Conflict, "Document was modified externally since last read",
                                std::move(details));
        }
        case DocumentError::Kind::Yaml: return CommandError(ErrorKind::ProjectFormat, e.detail());
        case DocumentError::Kind::InvalidPath: return command_api::invalid_input_error(e.what());
    }
    return command_api::internal_error(e.what());
}

document_io::ProjectPath resolve_document_path(command_api::AppContext& app, const std::string& path) {
    // The lock is held only to copy the root.
    std::filesystem::path root = command_api::current_project_root(app.states.snapshot);
    try {
        return document_io::resolve_project_path(root, path);
    } catch (const DocumentError& e) {
        throw document_error_to_command_error(e);
    }
}

nlohmann::ordered_json read_document_op(command_api::AppContext& app, const std::string& path) {
    document_io::ProjectPath p = resolve_document_path(app, path);
    try {
        return document_io::to_json(document_io::document_dto_from(document_io::read_document(p.absolute)));
    } catch (const DocumentError& e) {
        throw document_error_to_command_error(e);
    }
}

std::string write_document_op(command_api::AppContext& app, const document_io::WriteDocumentArgs& args) {
    document_io::ProjectPath p = resolve_document_path(app, args.path);
    document_io::DocumentMeta meta = document_io::document_meta_from_args(args.meta);
    std::string hash;
    try {
        hash = document_io::write_document(p.absolute, meta, args.body, args.expected_hash);
    } catch (const DocumentError& e) {
        throw document_error_to_command_error(e);
    }
    command_api::emit_json_event(app, "autosave_done", hash);
    nlohmann::ordered_json changed = nlohmann::ordered_json::object();
    changed["path"] = p.relative;
    changed["new_hash"] = hash;
    command_api::emit_event(app, "document-changed", std::move(changed));
    return hash;
}

}  // namespace vantrel::app::commands
