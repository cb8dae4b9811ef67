#pragma once
// The folder metadata file .folder.json inside a binder or story-bible folder: the folder's
// node id, title and synopsis.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/project_manager/errors.hpp"

namespace vantrel::project_manager {

inline constexpr const char* kFolderMetaFileName = ".folder.json";

struct FolderMeta {
    /// The folder's binder node id (its form is not checked).
    std::string ulid;
    std::string title;
    /// Nothing when the key is missing or null; "" is a value.
    std::optional<std::string> synopsis;

    bool operator==(const FolderMeta&) const = default;
};

/// Field 0, 1 or 2 for "ulid", "title", "synopsis" (exact bytes); nothing for any other key.
std::optional<int> folder_meta_field(std::string_view key);

/// Reads a record from .folder.json text. Throws JsonError.
FolderMeta deserialize_folder_meta(std::string_view text);
/// The exact pretty text .folder.json gets (all three keys, a missing synopsis as null).
std::string write_folder_meta_json(const FolderMeta& meta);

/// Reads <folder>/.folder.json: nothing when the file does not exist (or the folder is gone);
/// FileError Io for any other failure to examine or read it (a dangling link included) and for
/// bytes that are not UTF-8; FileError Json for bad content.
std::optional<FolderMeta> read_folder_meta(const std::filesystem::path& folder);
/// Replaces <folder>/.folder.json through the atomic write; the folder must exist.
/// Throws FileError Io.
void write_folder_meta(const std::filesystem::path& folder, const FolderMeta& meta);

}  // namespace vantrel::project_manager
