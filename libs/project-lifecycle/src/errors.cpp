/*
 * Builds the two error types through factories that pair a Kind, for code to branch on, with a
 * message for people.
 */
#include "vantrel/project_lifecycle/errors.hpp"

namespace vantrel::project_lifecycle {

RebuildError RebuildError::io(const std::string& text) { return RebuildError(Kind::Io, "I/O error: " + text); }
RebuildError RebuildError::db(const std::string& text) { return RebuildError(Kind::Db, "DB error: " + text); }

ProjectError ProjectError::io(const std::string& text) { return ProjectError(Kind::Io, "I/O error: " + text); }
ProjectError ProjectError::layout(const project_manager::FileError& e) {
    return ProjectError(Kind::Layout, std::string("Layout error: ") + e.what());
}
ProjectError ProjectError::db(const std::string& text) { return ProjectError(Kind::Db, "DB error: " + text); }
// Only the inner error's text is carried over; whether it was Io or Db can no longer be told from
// the kind, which is Rebuild here.
ProjectError ProjectError::rebuild(const RebuildError& e) {
    return ProjectError(Kind::Rebuild, std::string("Rebuild error: ") + e.what());
}
ProjectError ProjectError::already_exists(const std::string& path) {
    return ProjectError(Kind::AlreadyExists, "a project already exists at " + path);
}

}  // namespace vantrel::project_lifecycle
