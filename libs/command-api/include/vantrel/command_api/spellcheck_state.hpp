#pragma once
// The managed spellcheck state: the one spellcheck record behind one mutex. Every spellcheck
// command, the install task and project activation lock it; all spell checking is therefore
// serialised and a Hunspell checker is never used by two threads at once.
#include <filesystem>
#include <optional>

#include "vantrel/command_api/state_lock.hpp"
#include "vantrel/spellcheck/state.hpp"

namespace vantrel::command_api {

struct SpellcheckState {
    StateMutex<spellcheck::SpellcheckData> inner;
};

/// The start-up steps: the downloaded-dictionary folder (`dictionaries` of the application data
/// folder, when there is one), then, when the resource folder is known, its `dictionaries` folder
/// and the catalog `dictionary-catalog/catalog.json`. The cache is cleared at each folder step; a
/// catalog that cannot be read or parsed is logged and leaves the catalog as it was. Takes over a
/// poisoned lock. Never throws.
void configure_spellcheck(SpellcheckState& state, const std::optional<std::filesystem::path>& app_data_dir,
                          const std::optional<std::filesystem::path>& resource_dir);

/// Project activation: the project root and its custom words (see spellcheck::activate_project).
/// Takes over a poisoned lock. Never throws.
void activate_spellcheck_project(SpellcheckState& state, const std::filesystem::path& root);

}  // namespace vantrel::command_api
