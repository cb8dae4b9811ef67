#pragma once
// Writing an imported tree into a project folder: folders as folders, documents as Markdown files
// with front matter, every name made safe and unique among its siblings regardless of case.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "vantrel/project_import/project_import.hpp"
#include "vantrel/project_manager/layout.hpp"

namespace vantrel::project_import {

/// The names given out in one import: "<parent path>/<name in lower case>".
using TakenNames = std::set<std::string>;

/// Writes `node` (and, for a folder, its children depth first) under `parent_rel` (empty for the
/// top level) in `root`, and answers its binder entry with a new ULID. Throws ImportError: Io when
/// a folder cannot be created, Assemble with the document error's text when a document cannot be
/// written. What was written before a failure stays.
project_manager::ProjectNode write_import_tree(const std::filesystem::path& root, const std::string& parent_rel,
                                               const ImportNode& node, TakenNames& taken);

/// A title made safe as a file or folder name: reserved characters and control characters become
/// spaces, white space and dots are trimmed at both ends; a name over 200 bytes is cut at a
/// character boundary (and trimmed again); "Untitled" when nothing is left.
std::string sanitize_file_name(std::string_view title);

/// `name`, or `name` followed by " 2" ... " 9999", whichever is first free under `parent_rel`
/// (compared in lower case); recorded in `taken`. Past 9999: `name`, a space and a new ULID (not
/// recorded).
std::string unique_sibling_name(const std::string& name, const std::string& parent_rel, TakenNames& taken);

/// `name` alone when `parent_rel` is empty, else `parent_rel` + "/" + `name`.
std::string join_rel_path(const std::string& parent_rel, const std::string& name);

}  // namespace vantrel::project_import
