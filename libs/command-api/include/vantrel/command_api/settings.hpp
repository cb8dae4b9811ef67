#pragma once
// The application settings store: one in-memory key-value store per file, shared by the native
// side and the front-end, saved through the atomic write.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vantrel::command_api {

struct AppContext;

class SettingsStore : public std::enable_shared_from_this<SettingsStore> {
public:
    explicit SettingsStore(std::filesystem::path file);
    const std::filesystem::path& file() const { return file_; }
    std::optional<nlohmann::json> get(const std::string& key) const;
    /// Puts the value and schedules the automatic save 100 ms later.
    void set(const std::string& key, nlohmann::json value);
    /// Removes the key (true when it was present) and schedules the automatic save.
    bool remove(const std::string& key);
    bool has(const std::string& key) const;
    std::vector<std::string> keys() const;
    nlohmann::json entries() const;
    void clear();
    /// Re-reads the file; a missing or unreadable file gives an empty store.
    void reload();
    /// Writes every key to the file now. Saves are serialised, so the file always ends up holding
    /// the map as of the last save. Throws util_io::AtomicWriteError (or std::runtime_error).
    void save();

private:
    /// The automatic save runs only for stores owned by a shared_ptr (SettingsStores::open), and
    /// keeps the store alive while it runs.
    void schedule_autosave();
    std::filesystem::path file_;
    mutable std::mutex mu_;
    std::mutex save_mu_;
    std::map<std::string, nlohmann::json> map_;
    bool autosave_pending_ = false;
};

/// One store per resolved file within the process.
class SettingsStores {
public:
    explicit SettingsStores(std::filesystem::path base_dir) : base_(std::move(base_dir)) {}
    /// Opens (or answers the already open) store for `name`, resolved against the application
    /// data folder. The first opening reads the file; a missing or unreadable file gives an empty store.
    std::shared_ptr<SettingsStore> open(const std::string& name);
    const std::filesystem::path& base_dir() const { return base_; }

private:
    std::filesystem::path base_;
    std::mutex mu_;
    std::map<std::filesystem::path, std::shared_ptr<SettingsStore>> stores_;
};

/// Helpers over the application's "settings.json".
std::optional<nlohmann::json> settings_get(AppContext& app, const std::string& key);
std::optional<std::string> settings_get_string(AppContext& app, const std::string& key);
void settings_set(AppContext& app, const std::string& key, nlohmann::json value);
void settings_remove(AppContext& app, const std::string& key);

}  // namespace vantrel::command_api
