#pragma once
// The managed state of the language pack engines: one engine per pack and language, created at
// start-up from the download descriptors and given their folders once the application data
// folder is known. Each engine guards itself with its own lock.
#include <filesystem>
#include <optional>
#include <string>

#include "vantrel/language_packs/engines.hpp"

namespace vantrel::command_api {

struct LanguagePackState {
    LanguagePackState();
    language_packs::EngineHandle thesaurus_en, thesaurus_es;
    language_packs::EngineHandle lemmatization_en, lemmatization_es;
    language_packs::EngineHandle rhyme_en, rhyme_es;
    language_packs::EngineHandle pos_en, pos_es;

    /// The engine of a pack for exactly "en" or "es"; none for any other code.
    language_packs::EngineHandle engine(language_packs::PackKind kind, const std::string& lang) const;
};

/// The descriptor (location and pinned digest) a pack starts with: the build's, replaced by the
/// members of the JSON file named by VANTREL_ENGINE_DESCRIPTORS when it has them
/// ({"thesaurus": {"en": {"url", "sha256"}}, "lemmatization": ..., "rhyme": ..., "pos": ...}).
/// An unreadable file is logged and ignored.
language_packs::PackConfig pack_descriptor(language_packs::PackKind kind, const std::string& lang);

/// Start-up: gives every engine its folder under the application data folder (thesaurus en,
/// es; lemmatization en, es; rhyme en, es; part of speech en, es), loading installed packs.
/// Without a data folder the engines keep their placeholder. Never throws.
void configure_language_packs(LanguagePackState& state, const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace vantrel::command_api
