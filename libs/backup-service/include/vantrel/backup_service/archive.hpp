#pragma once
// Project archives (".vanl"): a plain ZIP of every file of the project folder, exported through a
// temporary file beside the destination and imported into a new or empty folder.
#include <cstdint>
#include <filesystem>

#include "vantrel/backup_service/error.hpp"
#include "vantrel/backup_service/zip.hpp"

namespace vantrel::backup_service {

namespace fs = std::filesystem;

/// The export's temporary file: the destination with the extension after its last dot (a leading
/// dot does not count) replaced by "vanl.tmp", or ".vanl.tmp" appended when it has none.
fs::path export_temp_path(const fs::path& dest);

/// Writes every regular file below `root` (links not followed) into `dest` as a ZIP archive and
/// answers the content bytes written. The destination changes only when the archive is complete.
/// Logs "project archive exported". Throws BackupError (Io, Zip). Blocking.
std::uint64_t export_archive(const fs::path& root, const fs::path& dest);

/// Unpacks `archive` with extract_zip into a hidden folder beside `dest` (".~<name>.import-..."),
/// then renames that folder to `dest`, which must be missing or an empty folder; logs "project
/// archive imported". On failure the hidden folder is removed and `dest` is as it was. Throws
/// BackupError (Io, Zip). Blocking.
fs::path import_archive(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits = {});

/// Unpacks `archive` into `dest`, creating it when missing: the archive's files replace those of
/// the same path and the other files stay. A destination that holds a project (settings.json or
/// project.json) or nothing at all changes in one step: the archive is unpacked into a hidden
/// folder beside it (".~<name>.restore-..."), completed with the files it lacks, and swapped in,
/// so a failure or a kill leaves it wholly as it was or wholly restored; such folders left by a
/// restore whose process died are removed first. Any other folder is unpacked into in place.
/// Throws BackupError (Io, Zip). Blocking.
void restore_archive(const fs::path& archive, const fs::path& dest, const ExtractLimits& limits = {});

}  // namespace vantrel::backup_service
