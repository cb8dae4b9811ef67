#pragma once
// Reading and replacing one project file, with the one rule for absence: only a path that names
// nothing at all is "not found"; a link whose target is missing is an I/O error like any other.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/project_manager/errors.hpp"

namespace vantrel::project_manager::detail {

/// The whole file, or nothing when no entry of that name exists (ENOENT, or a missing folder on
/// the way). Throws FileError Io for every other failure. With `require_utf8`, bytes that are not
/// valid UTF-8 are an Io failure too.
std::optional<std::string> read_file_if_present(const std::filesystem::path& file, bool require_utf8);

/// Replaces the file through the atomic write. Throws FileError Io carrying the atomic write's text.
void replace_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vantrel::project_manager::detail
