#pragma once
// Errors of the project lifecycle: ProjectError for opening, merging and creating a project, and
// RebuildError for file indexing, the index rebuild and the alignment with the layout.
#include <stdexcept>
#include <string>

#include "vantrel/project_manager/errors.hpp"

namespace vantrel::project_lifecycle {

/// The error of file indexing and of the index rebuild.
class RebuildError : public std::runtime_error {
public:
    enum class Kind { Io, Db };
    /// "I/O error: <text>" (a file-system failure).
    static RebuildError io(const std::string& text);
    /// "DB error: <text>" (an index failure; the text is the index error's).
    static RebuildError db(const std::string& text);
    Kind kind() const noexcept { return kind_; }

private:
    RebuildError(Kind kind, const std::string& display) : std::runtime_error(display), kind_(kind) {}
    Kind kind_;
};

/// The error of the lifecycle operations (open, merge, create). The open, import and create
/// commands answer it as a command error of kind "io" with what() as the message, except
/// AlreadyExists, which they answer with kind "conflict".
class ProjectError : public std::runtime_error {
public:
    enum class Kind { Io, Layout, Db, Rebuild, AlreadyExists };
    /// "I/O error: <system text>".
    static ProjectError io(const std::string& text);
    /// "Layout error: <file error text>".
    static ProjectError layout(const project_manager::FileError& e);
    /// "DB error: <index error text>".
    static ProjectError db(const std::string& text);
    /// "Rebuild error: <rebuild error text>".
    static ProjectError rebuild(const RebuildError& e);
    /// "a project already exists at <path>": creation refused over an existing project.
    static ProjectError already_exists(const std::string& path);
    Kind kind() const noexcept { return kind_; }

private:
    ProjectError(Kind kind, const std::string& display) : std::runtime_error(display), kind_(kind) {}
    Kind kind_;
};

}  // namespace vantrel::project_lifecycle
