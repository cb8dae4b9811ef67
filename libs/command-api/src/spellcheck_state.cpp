/*
 * Sets the spellchecker's dictionary folders, loads its catalog and activates it for a project.
 * The state is changed under its lock, and a missing resource folder or a caught failure ends in a
 * logged warning, so the caller can go on.
 */
#include "vantrel/command_api/spellcheck_state.hpp"

#include "vantrel/logging/log.hpp"
#include "vantrel/spellcheck/custom_dictionary.hpp"
#include "vantrel/spellcheck/error.hpp"

namespace vantrel::command_api {
namespace fs = std::filesystem;

void configure_spellcheck(SpellcheckState& state, const std::optional<fs::path>& app_data_dir,
                          const std::optional<fs::path>& resource_dir) {
    if (app_data_dir) {
        auto g = state.inner.lock_ignoring_poison();
        g->downloads_dir = *app_data_dir / "dictionaries";
        spellcheck::clear_dictionary_cache(*g);
    }
    if (!resource_dir) {
        logging::warn("vantrel_app_lib", "spellcheck: could not resolve resource directory");
        return;
    }
    auto g = state.inner.lock_ignoring_poison();
    g->resource_dir = *resource_dir / "dictionaries";
    // Emptied after the folder changes, so dictionaries cached from the former folder are not used
    // again.
    spellcheck::clear_dictionary_cache(*g);
    const fs::path catalog = *resource_dir / "dictionary-catalog" / "catalog.json";
    try {
        // If loading throws, neither assignment happens, so the former catalog and its path stay
        // together.
        g->catalog = spellcheck::load_catalog(catalog);
        g->catalog_path = catalog;
    } catch (const spellcheck::SpellcheckError& e) {
        logging::warn("spellcheck", "[spellcheck] failed to load catalog: {}", e.display());
    }
}

void activate_spellcheck_project(SpellcheckState& state, const fs::path& root) {
    try {
        auto g = state.inner.lock_ignoring_poison();
        spellcheck::activate_project(*g, root);
    } catch (const std::exception& e) {
        logging::warn("command_api::project_open", "spellcheck: activation failed: {}", e.what());
    }
}

}  // namespace vantrel::command_api
