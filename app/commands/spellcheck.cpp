// Commands of spell checking: checking text and suggesting words, the project's custom
// dictionary, and the dictionaries (listing, install, update and delete). Every command works on
// the one spellcheck record under its lock; an install runs in the background and reports through
// its "dictionary_progress_<code>" events.
#include <system_error>

#include "commands/commands.hpp"
#include "vantrel/command_api/language_pack_state.hpp"
#include "vantrel/command_api/spellcheck_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/spellcheck/custom_dictionary.hpp"
#include "vantrel/spellcheck/error.hpp"
#include "vantrel/spellcheck/listing.hpp"
#include "vantrel/spellcheck/provision.hpp"
#include "vantrel/spellcheck/text_check.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace sc = spellcheck;

namespace {

constexpr std::string_view kSpellcheckTarget = "spellcheck";

command_api::StateMutex<sc::SpellcheckData>& state_of(Invocation& inv) { return inv.ctx().states.spellcheck.inner; }

// Runs `body` on the locked record.
template <class F>
auto locked(Invocation& inv, F body) {
    auto g = command_api::lock_state(state_of(inv));
    return body(*g);
}

template <class T>
ordered_json array_of(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const T& item : items) out.push_back(sc::to_json(item));
    return out;
}

// The thesaurus database of a language whose thesaurus pack is ready; none otherwise, and the
// cross-check is passed over.
std::optional<fs::path> ready_thesaurus_db(Invocation& inv, const std::string& lang) {
    language_packs::EngineHandle e = inv.ctx().states.language_packs.engine(language_packs::PackKind::Thesaurus, lang);
    if (!e) return std::nullopt;
    return language_packs::ready_thesaurus_db(*e);
}

ordered_json check_text(Invocation& inv) {
    const auto text = inv.arg<std::string>("text");
    const auto lang = inv.arg<std::string>("lang");
    const bool crosscheck = inv.opt<bool>("thesaurusCrosscheck").value_or(false);
    std::vector<sc::Misspelling> found = locked(inv, [&](sc::SpellcheckData& d) { return sc::check_text(d, text, lang); });
    // The cross-check runs without the spellcheck lock, on a read-only connection of its own.
    if (crosscheck && !found.empty() && (lang == "en" || lang == "es")) {
        if (std::optional<fs::path> db = ready_thesaurus_db(inv, lang))
            found = sc::thesaurus_crosscheck(*db, std::move(found));
    }
    return array_of(found);
}

ordered_json suggest(Invocation& inv) {
    const auto word = inv.arg<std::string>("word");
    const auto lang = inv.arg<std::string>("lang");
    std::vector<std::string> words = locked(inv, [&](sc::SpellcheckData& d) { return sc::suggest(d, word, lang); });
    return ordered_json(words);
}

ordered_json add_to_dictionary(Invocation& inv) {
    const auto word = inv.arg<std::string>("word");
    locked(inv, [&](sc::SpellcheckData& d) { sc::add_word(d, word); });
    return nullptr;
}

ordered_json list_dictionary(Invocation& inv) {
    return ordered_json(locked(inv, [](sc::SpellcheckData& d) { return sc::list_words(d); }));
}

ordered_json available_languages(Invocation& inv) {
    return array_of(locked(inv, [](sc::SpellcheckData& d) { return sc::language_list(d); }));
}

ordered_json spellcheck_catalog(Invocation& inv) {
    return array_of(locked(inv, [](sc::SpellcheckData& d) { return sc::catalog_rows(d); }));
}

ordered_json spellcheck_dictionary_status(Invocation& inv) {
    const auto code = inv.arg<std::string>("code");
    std::optional<sc::DictionaryStatus> s = locked(inv, [&](sc::SpellcheckData& d) { return sc::dictionary_status(d, code); });
    return s ? sc::to_json(*s) : ordered_json(nullptr);
}

// Checks the request and starts the install task. One run per code: a request while the code's
// run is going starts nothing and answers null; the running install's events report the outcome.
void start_dictionary_provision(command_api::AppContext& app, const std::string& code) {
    auto& state = app.states.spellcheck.inner;
    sc::CatalogEntry entry;
    fs::path downloads;
    {
        auto g = command_api::lock_state(state);
        const sc::CatalogEntry* e = sc::find_entry(g->catalog, code);
        // The code and the file names become path components: an entry that would lead
        // elsewhere is not installable.
        if (!e || !sc::is_valid_code(code) || !sc::is_plain_file_name(e->aff) || !sc::is_plain_file_name(e->dic))
            throw command_api::invalid_input_error("unknown dictionary code: " + code);
        if (!g->downloads_dir) throw command_api::internal_error("spellcheck data directory not configured");
        if (g->installing.contains(code)) return;
        g->installing.insert(code);
        entry = *e;
        downloads = *g->downloads_dir;
    }
    auto emitter = std::make_shared<command_api::StatusEmitter>(app);
    command_api::host_spawn([&state, emitter, code, downloads, entry] {
        try {
            sc::provision_dictionary(
                code, downloads, entry,
                [&](const std::string& name, const ordered_json& payload) { emitter->emit_event(name, payload); },
                [&] {
                    auto g = state.lock_ignoring_poison();
                    sc::evict(*g, code);
                });
        } catch (const std::exception& e) {
            logging::error(kSpellcheckTarget, "[spellcheck] install of {} ended unexpectedly: {}", code, e.what());
        }
        auto g = state.lock_ignoring_poison();
        g->installing.erase(code);
    });
}

ordered_json spellcheck_install_dictionary(Invocation& inv) {
    start_dictionary_provision(inv.ctx(), inv.arg<std::string>("code"));
    return nullptr;
}

ordered_json spellcheck_update_dictionary(Invocation& inv) {
    start_dictionary_provision(inv.ctx(), inv.arg<std::string>("code"));
    return nullptr;
}

ordered_json spellcheck_delete_dictionary(Invocation& inv) {
    const auto code = inv.arg<std::string>("code");
    locked(inv, [&](sc::SpellcheckData& d) {
        // Removing the folder under a running download would leave its part files and a record
        // written after the removal. Only plain codes with a downloads folder are ever installing.
        if (d.installing.contains(code))
            throw command_api::internal_error("The dictionary for language '" + code + "' is still being installed");
        sc::delete_downloaded_dictionary(d, code);
    });
    return nullptr;
}

}  // namespace

void register_spellcheck_commands(CommandTable& t) {
    t.add("check_text", Arm::Spawned, check_text);
    t.add("suggest", Arm::Spawned, suggest);
    t.add("add_to_dictionary", Arm::Spawned, add_to_dictionary);
    t.add("list_dictionary", Arm::Spawned, list_dictionary);
    t.add("available_languages", Arm::Spawned, available_languages);
    t.add("spellcheck_catalog", Arm::Spawned, spellcheck_catalog);
    t.add("spellcheck_dictionary_status", Arm::Spawned, spellcheck_dictionary_status);
    t.add("spellcheck_install_dictionary", Arm::Spawned, spellcheck_install_dictionary);
    t.add("spellcheck_update_dictionary", Arm::Spawned, spellcheck_update_dictionary);
    t.add("spellcheck_delete_dictionary", Arm::Spawned, spellcheck_delete_dictionary);
}

}  // namespace vantrel::app::commands
