#pragma once
// Installing one catalog dictionary: both files are downloaded next to their final names as
// `<name>.part`, each hashed with SHA-256 while it streams and checked against the catalog's
// digest; only when both match are they renamed into place, and `meta.json` is written last, so a
// failure never leaves a new affix file beside an older word list. Progress and the outcome are
// reported as "dictionary_progress_<code>" events.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vantrel/spellcheck/catalog.hpp"

namespace vantrel::spellcheck {

/// Sends one event (name, payload); failures to send are the sender's business.
using EventFn = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;

/// The progress payloads, `kind` first: {"kind":"downloading","downloaded":N,"total":N|null},
/// {"kind":"verifying"}, {"kind":"installed"}, {"kind":"error","message":text}.
nlohmann::ordered_json status_downloading(std::uint64_t downloaded, std::optional<std::uint64_t> total);
nlohmann::ordered_json status_kind(const char* kind);
nlohmann::ordered_json status_error(const std::string& message);

/// The base every dictionary file is fetched under (ends with a slash): the environment variable
/// VANTREL_DICTIONARY_SOURCE when set, else the build's pinned source.
std::string dictionary_source_base();

/// Fetches `<base><upstream_dir>/<file_name>` into `<folder>/<file_name>.part`, hashing as it
/// streams and sending "downloading" when the response starts, at most once per 64 KiB or 100 ms
/// while it arrives, and once at the end. On a
/// digest match sends "verifying" and leaves the part file in place; on a mismatch deletes it.
/// Throws SpellcheckError: DownloadFailed (transport), ChecksumMismatch, Io (part file).
void download_verified(const std::string& base, const std::string& upstream_dir, const std::string& file_name,
                       const std::string& expected_sha256, const std::filesystem::path& folder,
                       const std::string& event_name, const EventFn& emit);

/// The whole install of `entry` into `downloads_dir/<code>`: folder, both verified downloads, the
/// renames, `meta.json`, then "installed", `evict_checker()` and "installed" again. Any failure
/// sends one "error" event, removes the part files of this run and leaves the installed files as
/// they were. Never throws.
void provision_dictionary(const std::string& code, const std::filesystem::path& downloads_dir, const CatalogEntry& entry,
                          const EventFn& emit, const std::function<void()>& evict_checker);

}  // namespace vantrel::spellcheck
