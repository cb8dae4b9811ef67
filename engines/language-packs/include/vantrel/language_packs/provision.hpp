#pragma once
// Installing a pack: the download (verified against the pinned SHA-256), then for the thesaurus
// the database built from the JSON-lines source, for the other packs the tar.gz unpacked into the
// engine's folder; the version file last, then the load. Progress and outcome are reported as
// statuses through the caller's reporter, which names the event ("<pack>_status_<lang>").
#include <filesystem>
#include <functional>
#include <string>

#include "vantrel/language_packs/engines.hpp"

namespace vantrel::language_packs {

/// Receives each status the task reports, in order.
using StatusReporter = std::function<void(const PackStatus&)>;

/// Whether `config` names an archive that can be installed: one to download and the digest it must
/// have. Without a pinned digest an install refuses, so nothing should offer it.
bool pack_installable(const PackConfig& config);

/// Runs one install task to its end on the calling thread: reports every status change and
/// finally the outcome (ready or error, the error also stored in the engine). Clears the engine's
/// provisioning mark when done. Never throws.
void provision_pack(const EngineHandle& engine, const std::string& lang, const StatusReporter& report);

/// Unpacks a gzip-compressed tar into `folder`: only regular files and folders are written; a
/// leading "/" is dropped, names with a ".." step, links, devices and FIFOs are skipped, so
/// nothing lands outside the folder. Throws std::runtime_error with the reader's or system's text.
void unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace vantrel::language_packs
