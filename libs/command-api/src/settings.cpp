/*
 * Keeps JSON settings in memory, one map for each store, with a file behind it. A store fills its
 * map from the file when it is built and answers reads from the map, without touching the disk.
 * Changes go into the map under mu_ and book a delayed write on the runtime's timer; the free
 * functions at the end also save at once. Stores are shared through a table keyed by path, so
 * callers that name the same file work on the same map. Where both locks are needed, save_mu_ is
 * taken before mu_.
 */
#include "vantrel/command_api/settings.hpp"

#include <fstream>
#include <sstream>

#include "vantrel/command_api/app_context.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/platform/runtime.hpp"
#include "vantrel/util_io/util_io.hpp"

namespace vantrel::command_api {
namespace fs = std::filesystem;

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file)) { reload(); }

// Reading and parsing happen before mu_ is taken, so readers see the old map until the finished
// one replaces it. A missing file, broken JSON or a top level that is not an object gives an empty
// map. Changes not yet saved are replaced too.
void SettingsStore::reload() {
    std::map<std::string, nlohmann::json> loaded;
    std::error_code ec;
    if (std::optional<std::string> text = util_io::read_whole_file(file_, ec)) {
        try {
            auto j = platform::parse_json(*text);
            if (j.is_object())
                for (auto& [k, v] : j.items()) loaded[k] = v;
        } catch (...) {
            loaded.clear();  // an unreadable file opens as an empty store
        }
    }
    std::lock_guard lk(mu_);
    map_ = std::move(loaded);
}

std::optional<nlohmann::json> SettingsStore::get(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    // The caller gets a copy, which stays valid after the lock is released and the map changes.
    return it->second;
}

bool SettingsStore::has(const std::string& key) const {
    std::lock_guard lk(mu_);
    return map_.contains(key);
}

std::vector<std::string> SettingsStore::keys() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [k, v] : map_) out.push_back(k);
    return out;
}

nlohmann::json SettingsStore::entries() const {
    std::lock_guard lk(mu_);
    nlohmann::json out = nlohmann::json::object();
    for (auto& [k, v] : map_) out[k] = v;
    return out;
}

void SettingsStore::set(const std::string& key, nlohmann::json value) {
    {
        std::lock_guard lk(mu_);
        map_[key] = std::move(value);
    }
    // schedule_autosave takes mu_ itself, so the block above has to release it first.
    schedule_autosave();
}

bool SettingsStore::remove(const std::string& key) {
    bool had;
    {
        std::lock_guard lk(mu_);
        had = map_.erase(key) > 0;
    }
    // Runs even when the key was not there, so removing an unknown key still books a write.
    schedule_autosave();
    return had;
}

void SettingsStore::clear() {
    {
        std::lock_guard lk(mu_);
        map_.clear();
    }
    schedule_autosave();
}

void SettingsStore::save() {
    // One save at a time: a slower save of an older map can never land after a newer one.
    std::lock_guard save_lock(save_mu_);
    std::string text;
    {
        // The map is turned into text under mu_, but the disk work below runs without it, so a
        // slow write does not hold up get or set.
        std::lock_guard lk(mu_);
        nlohmann::json obj = nlohmann::json::object();
        for (auto& [k, v] : map_) obj[k] = v;
        text = obj.dump(2);
    }
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    util_io::atomic_write(file_, text);
}

// Gathers a burst of changes into one write. The first change sets the pending flag and starts a
// 100 ms timer; later ones return early until it fires. Changes at 0, 40 and 90 ms share the write
// due at about 100 ms, and one at 150 ms books the next.
void SettingsStore::schedule_autosave() {
    {
        std::lock_guard lk(mu_);
        if (autosave_pending_) return;
        autosave_pending_ = true;
    }
    std::weak_ptr<SettingsStore> weak = weak_from_this();
    // A store that no shared_ptr owns cannot be reached from the timer, so nothing is booked. The
    // flag goes back to false, or later calls would return early for good.
    if (weak.expired()) {
        std::lock_guard lk(mu_);
        autosave_pending_ = false;
        return;
    }
    // The timer holds a weak pointer, so a waiting autosave does not keep a dropped store alive.
    platform::Runtime::instance().run_after(std::chrono::milliseconds(100), [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            // Cleared before the save reads the map: a change that comes in later books its own
            // timer instead of relying on a save that may have missed it.
            std::lock_guard lk(self->mu_);
            self->autosave_pending_ = false;
        }
        // The save is file I/O: keep it off the timer threads.
        platform::Runtime::instance().spawn_blocking([self] {
            try {
                self->save();
            } catch (const std::exception& e) {
                logging::warn("vantrel_app_lib::host", "settings: autosave of {} failed: {}",
                              platform::path_to_text(self->file_), e.what());
            }
        });
    });
}

std::shared_ptr<SettingsStore> SettingsStores::open(const std::string& name) {
    fs::path p = fs::path(name).is_absolute() ? fs::path(name) : base_ / name;
    // Makes "a/../settings.json" and "settings.json" the same key. This works on the text of the
    // path, so links on disk are not followed.
    p = p.lexically_normal();
    std::lock_guard lk(mu_);
    auto it = stores_.find(p);
    if (it != stores_.end()) return it->second;
    // Built while the table is locked, so two callers opening the same file at once cannot end up
    // with two maps. The first open therefore reads the file under this lock.
    auto store = std::make_shared<SettingsStore>(p);
    stores_[p] = store;
    return store;
}

std::optional<nlohmann::json> settings_get(AppContext& app, const std::string& key) {
    try {
        return app.settings.open("settings.json")->get(key);
    } catch (...) {
        return std::nullopt;  // no store could be made: the key reads as unset, as the callers expect
    }
}

std::optional<std::string> settings_get_string(AppContext& app, const std::string& key) {
    auto v = settings_get(app, key);
    // A value of another JSON type, such as a number, reads as unset instead of making the
    // conversion throw.
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

void settings_set(AppContext& app, const std::string& key, nlohmann::json value) {
    std::shared_ptr<SettingsStore> store;
    try {
        store = app.settings.open("settings.json");
    } catch (...) {
        return;  // no store could be made: the change is not kept, and the callers go on without it
    }
    // This also books an autosave, so if the direct save below fails, the timer gives the change
    // another try.
    store->set(key, std::move(value));
    try {
        store->save();
    } catch (const std::exception& e) {
        logging::warn("vantrel_app_lib::host", "settings: could not save {}: {}", key, e.what());
    }
}

void settings_remove(AppContext& app, const std::string& key) {
    std::shared_ptr<SettingsStore> store;
    try {
        store = app.settings.open("settings.json");
    } catch (...) {
        return;  // no store could be made: the change is not kept, and the callers go on without it
    }
    store->remove(key);
    try {
        store->save();
    } catch (const std::exception& e) {
        logging::warn("vantrel_app_lib::host", "settings: could not save the removal of {}: {}", key, e.what());
    }
}

}  // namespace vantrel::command_api
