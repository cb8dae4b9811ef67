#pragma once
// The store of sync base copies: per project and per machine, the last agreed bytes of each file
// that is merged three ways (documents, project.json, settings.json, .folder.json files), in the
// folder "sync-base" of the project's cache folder. Reads never create the folder; writes create
// it and replace the copy atomically. Nothing here logs; no lock is taken.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::project_lifecycle {

/// <cache>/sync-base.
std::filesystem::path sync_base_dir(const std::filesystem::path& cache);
/// True for an id that may become a file name here: 1 to 64 of A-Z, a-z, 0-9, '-' and '_'.
bool is_valid_base_id(std::string_view node_ulid);
/// <cache>/sync-base/<ulid>.md; none for an id that is not a plain name (such as "../x"), which
/// therefore never has a base copy.
std::optional<std::filesystem::path> sync_base_document_path(const std::filesystem::path& cache,
                                                            std::string_view node_ulid);
/// The document's base copy, or none (missing, unreadable, or an id that is not a plain name).
std::optional<std::string> read_sync_base_document(const std::filesystem::path& cache, std::string_view node_ulid);
/// Stores the document's base copy. Throws std::system_error (invalid_argument for an id that is
/// not a plain name; the file-system error otherwise).
void write_sync_base_document(const std::filesystem::path& cache, std::string_view node_ulid, std::string_view bytes);

std::filesystem::path sync_base_layout_path(const std::filesystem::path& cache);
std::optional<std::string> read_sync_base_layout(const std::filesystem::path& cache);
/// Stores the layout's base copy (skips the write when the stored copy holds the same bytes).
/// Throws std::system_error.
void write_sync_base_layout(const std::filesystem::path& cache, std::string_view bytes);

std::filesystem::path sync_base_settings_path(const std::filesystem::path& cache);
void write_sync_base_settings(const std::filesystem::path& cache, std::string_view bytes);

/// "%" -> "%25", "/" -> "%2F", "\" -> "%5C"; every other byte unchanged.
std::string encode_base_folder_path(std::string_view folder_path);
/// <cache>/sync-base/__folder__<encoded>.json ("__folder__.json" for the project root).
std::filesystem::path sync_base_folder_path(const std::filesystem::path& cache, std::string_view folder_path);
void write_sync_base_folder(const std::filesystem::path& cache, std::string_view folder_path, std::string_view bytes);

/// The common writer: creates the base folder, then writes `bytes` to `target` atomically.
/// Throws std::system_error; a failed atomic write reads "I/O error writing <path>: <cause>".
void write_sync_base_file(const std::filesystem::path& target, std::string_view bytes,
                          const std::filesystem::path& cache);

}  // namespace vantrel::project_lifecycle
