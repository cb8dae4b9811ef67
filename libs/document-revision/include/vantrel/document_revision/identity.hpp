#pragma once
// The installation identity: a short id (8 Crockford base-32 characters, the first a letter)
// that keys this installation's counters in revision vectors. It is stored in
// "installation-identity.json" in the application data folder together with the machine id it
// was minted on, so a data folder copied to another machine gets a fresh id there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::document_revision {

inline constexpr const char* kIdentityFileName = "installation-identity.json";

/// The content of the identity file.
struct StoredIdentity {
    std::string installation_id;
    std::optional<std::string> machine_binding;
};

/// Sets the process-wide id from the identity file in `app_data_dir` (load, adopt or mint; see
/// load_or_mint_identity), once per process: later calls, or any call after installer_id() has
/// already fixed an id, do nothing. Never fails. Thread-safe.
void init_installer_id(const std::filesystem::path& app_data_dir);

/// The process-wide id. When init_installer_id has not run, fixes an ephemeral id for the rest of
/// the process (logging a warning) without touching any file. Thread-safe.
const std::string& installer_id();

/// A fresh id: the last 8 characters of a new ULID, drawn again until the first is a letter.
std::string mint_installer_id();

/// True for 8 characters of the ULID alphabet whose first is an ASCII letter.
bool is_valid_installer_id(std::string_view id);

/// This machine's id: the first of /etc/machine-id and /var/lib/dbus/machine-id that reads to a
/// non-empty text (white space trimmed), else none.
std::optional<std::string> read_machine_binding();
/// The same over the given candidate files, in order.
std::optional<std::string> read_machine_binding_from(const std::vector<std::filesystem::path>& files);

/// The identity file's record, or none when the bytes are not a usable record: not strict JSON,
/// no string "installation_id", a binding that is neither string nor null, or an id that is
/// not a valid installation id. A two-element array [id, binding] is accepted as well.
std::optional<StoredIdentity> parse_stored_identity(std::string_view bytes);

/// The file text: two-space pretty JSON, keys installation_id then machine_binding (null when
/// none), no final line break.
std::string render_stored_identity(const StoredIdentity& identity);

/// The load-or-mint procedure over `app_data_dir` with the given current machine binding:
/// keeps a stored id whose binding matches (adopting this machine when the stored binding is
/// null, keeping it when this machine's is unknown); otherwise mints a fresh id and writes the
/// file (folders created; write failures ignored). A binding mismatch logs a warning. Never fails.
std::string load_or_mint_identity(const std::filesystem::path& app_data_dir,
                                  const std::optional<std::string>& current_binding);

}  // namespace vantrel::document_revision
