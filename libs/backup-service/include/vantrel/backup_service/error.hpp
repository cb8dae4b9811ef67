#pragma once
// The one error type of the backup service. Its display texts:
//   Io       "I/O error: <cause>"       (an operating-system error: "<message> (os error <n>)")
//   Zip      "ZIP error: <description>" ("invalid Zip archive: ...", "unsupported Zip archive: ...")
//   Json     "JSON error: <reader message>"
//   Manifest "Manifest error: <the manifest error's own text>"
// Reading or writing a backups manifest fails with Io or Json; writing a backup with Io, Zip or
// Manifest; the project walk, archive export and import and zip extraction with Io or Zip.
#include <stdexcept>
#include <string>

namespace vantrel::backup_service {

class BackupError : public std::runtime_error {
public:
    enum class Kind { Io, Zip, Json, Manifest };
    BackupError(Kind kind, const std::string& detail);
    Kind kind() const noexcept { return kind_; }
    /// The text after the kind's prefix.
    const std::string& detail() const noexcept { return detail_; }

    static BackupError io(const std::string& detail) { return {Kind::Io, detail}; }
    static BackupError io_errno(int err);
    static BackupError zip(const std::string& detail) { return {Kind::Zip, detail}; }

private:
    Kind kind_;
    std::string detail_;
};

/// The names under which the callers know the same error.
using BackupManifestError = BackupError;
using ArchiveError = BackupError;
using RestoreError = BackupError;

/// "<message> (os error <n>)".
std::string os_error_text(int err);

}  // namespace vantrel::backup_service
