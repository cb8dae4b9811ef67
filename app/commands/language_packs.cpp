// Commands of the language packs: status, install and removal of the thesaurus, lemma, rhyme and
// part-of-speech packs for English and Spanish, and the batch questions the editor asks them
// (lemmas, thesaurus senses, rhyme keys, part-of-speech tags). An install runs in the background
// and reports through the "<pack>_status_<lang>" events.
#include "commands/commands.hpp"
#include "vantrel/command_api/language_pack_state.hpp"
#include "vantrel/command_api/states.hpp"
#include "vantrel/language_packs/provision.hpp"
#include "vantrel/language_packs/text.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::app::commands {
using command_api::Invocation;
using nlohmann::ordered_json;
namespace lp = language_packs;

namespace {

constexpr std::string_view kTarget = "language_packs";

// The handle can come back empty. lemmatize_batch, thesaurus_lookup and rhyme_keys_batch then give
// a neutral answer in place of an error, while status, install, removal and part-of-speech tagging
// go through required_engine and fail.
lp::EngineHandle engine_for(Invocation& inv, lp::PackKind kind, const std::string& lang) {
    return inv.ctx().states.language_packs.engine(kind, lang);
}

// The engine of `lang`, or the unsupported-language answer.
lp::EngineHandle required_engine(Invocation& inv, lp::PackKind kind, const std::string& lang) {
    lp::EngineHandle e = engine_for(inv, kind, lang);
    if (!e) throw command_api::invalid_input_error("unsupported language: " + lang);
    return e;
}

// The status and the installable test are read inside one with() call, so both describe the same
// EngineData.
ordered_json get_status(Invocation& inv, lp::PackKind kind) {
    const auto lang = inv.arg<std::string>("lang");
    lp::EngineHandle e = required_engine(inv, kind, lang);
    // A pack that is not there and that this build cannot install (an archive without a pinned
    // digest is refused) says so, so the window offers no install of it.
    return e->with([](lp::EngineData& d) {
        ordered_json j = lp::to_json(d.status);
        // Error is treated like NotInstalled, because in both cases the window would offer an
        // install. The key is only ever written as false: when it is absent, nothing here speaks
        // against an install.
        const bool missing = d.status.kind == lp::PackStatus::Kind::NotInstalled || d.status.kind == lp::PackStatus::Kind::Error;
        if (missing && !lp::pack_installable(d.config)) j["installable"] = false;
        return j;
    });
}

// Starts the install task unless one is running for the engine; answers null either way.
ordered_json install(Invocation& inv, lp::PackKind kind) {
    const auto lang = inv.arg<std::string>("lang");
    lp::EngineHandle e = required_engine(inv, kind, lang);
    // A part-of-speech pack without a url has nothing to download. The command ends here, before
    // begin_provision, so no task starts and no status event follows.
    if (kind == lp::PackKind::Pos && e->with([](lp::EngineData& d) { return d.config.url.empty(); })) return nullptr;
    // This claims the engine for one install, and a second request gets false and starts nothing.
    // It comes after the other early returns, so a claimed engine goes straight on to its task.
    if (!lp::begin_provision(*e)) return nullptr;
    // The task goes on after this command has answered, so it must not refer to inv. Its closure
    // owns copies of the engine handle, the language and the event name, and shares the emitter.
    auto emitter = std::make_shared<command_api::StatusEmitter>(inv.ctx());
    const std::string event = lp::status_event_name(kind, lang);
    command_api::host_spawn([e, lang, emitter, event] {
        lp::provision_pack(e, lang, [&](const lp::PackStatus& s) { emitter->emit_event(event, lp::to_json(s)); });
    });
    // Null means only that the request was taken. Progress and failure arrive through the status
    // events.
    return nullptr;
}

// An unsupported language is an error, but a supported one that has no pack of this kind answers
// null, just as a finished removal does.
ordered_json remove(Invocation& inv, lp::PackKind kind) {
    const auto lang = inv.arg<std::string>("lang");
    lp::EngineHandle e = required_engine(inv, kind, lang);
    // Packs the language does not need are left alone.
    const bool no_pack = e->with([&](lp::EngineData& d) {
        // The two cases are told apart differently: rhyme by the configured language, part of
        // speech by an empty url. For Rhyme and "es" the result is true and remove_pack is not
        // reached.
        return (kind == lp::PackKind::Rhyme && d.config.lang == "es") || (kind == lp::PackKind::Pos && d.config.url.empty());
    });
    if (no_pack) return nullptr;
    lp::remove_pack(*e);
    return nullptr;
}

ordered_json lemmatize_batch(Invocation& inv) {
    const auto lang = inv.arg<std::string>("lang");
    const auto tokens = inv.arg<std::vector<std::string>>("tokens");
    lp::EngineHandle e = engine_for(inv, lp::PackKind::Lemmatization, lang);
    // Without an engine each token stands as its own lemma, so the input list goes back unchanged,
    // in the same order and length.
    if (!e) return ordered_json(tokens);
    return ordered_json(lp::lemmatize_tokens(*e, tokens));
}

// "pos" and "definition" are left out when unset, while "synonyms" and "antonyms" are written even
// when empty, so a reader can loop over them without a check.
ordered_json senses_json(const std::vector<lp::ThesaurusSense>& senses) {
    ordered_json out = ordered_json::array();
    for (const lp::ThesaurusSense& s : senses) {
        ordered_json j = ordered_json::object();
        if (s.pos) j["pos"] = *s.pos;
        if (s.definition) j["definition"] = *s.definition;
        j["synonyms"] = s.synonyms;
        j["antonyms"] = s.antonyms;
        out.push_back(std::move(j));
    }
    return out;
}

// "lemma" appears only when the senses were found under the lemma and not under the word itself;
// the other three keys are present in every answer.
ordered_json lookup_answer(const std::string& word, const std::optional<std::string>& lemma, bool hint,
                           const std::vector<lp::ThesaurusSense>& senses) {
    ordered_json j;
    j["word"] = word;
    if (lemma) j["lemma"] = *lemma;
    j["lemma_hint_available"] = hint;
    j["senses"] = senses_json(senses);
    return j;
}

// Looks the word up as typed and, if that brings no relations, once more under its lemma. If
// "running" has none and its lemma is "run", the senses of "run" are returned with word "running"
// and lemma "run".
ordered_json thesaurus_lookup(Invocation& inv) {
    const auto word = inv.arg<std::string>("word");
    const auto lang = inv.arg<std::string>("lang");
    lp::EngineHandle th = engine_for(inv, lp::PackKind::Thesaurus, lang);
    if (!th) return lookup_answer(word, std::nullopt, false, {});
    lp::ThesaurusResult first = lp::lookup_word(*th, word);
    // The test is for relations, not for senses. A result without relations is kept, because its
    // senses still fill the answers below when the lemma brings nothing better.
    if (first.has_relations()) return lookup_answer(first.word, std::nullopt, false, first.senses);
    lp::EngineHandle lemmas = engine_for(inv, lp::PackKind::Lemmatization, lang);
    // Status and installability are copied out together, so the decisions below and the call to
    // lemma_of run after with() has returned.
    const auto [status, installable] = lemmas->with([](lp::EngineData& d) {
        return std::pair{d.status, lp::pack_installable(d.config)};
    });
    // The hint offers an install only when one could succeed.
    if (status.kind != lp::PackStatus::Kind::Ready)
        return lookup_answer(first.word, std::nullopt,
                             status.kind == lp::PackStatus::Kind::NotInstalled && installable, first.senses);
    // Reached only when the lemma pack is Ready.
    const std::string lemma = lp::lemma_of(*lemmas, word);
    // Case is ignored: for "Run" with the lemma "run" a second lookup is skipped as the same word.
    if (lp::lowercase(lemma) != lp::lowercase(word)) {
        lp::ThesaurusResult second = lp::lookup_word(*th, lemma);
        if (second.has_relations()) return lookup_answer(word, lemma, false, second.senses);
    }
    // The lemma was the word itself or had no relations either, so the first result stands,
    // without a hint because the lemma pack is already there.
    return lookup_answer(first.word, std::nullopt, false, first.senses);
}

// A rhyme token: {"word", "lang"} (other keys ignored) or ["word", "lang"].
struct RhymeToken {
    std::string word;
    std::string lang;
};

// nlohmann::json finds this function by its name and signature through argument-dependent lookup,
// which is why nothing here calls it directly. Renaming it or moving it out of the type's
// namespace would break the conversion.
void from_json(const nlohmann::json& j, RhymeToken& t) {
    if (j.is_array()) {
        // The array form must have exactly two elements: ["luna"] is refused with "invalid length
        // 1".
        if (j.size() != 2) throw command_api::ArgError("invalid length " + std::to_string(j.size()) + ", expected struct RhymeToken with 2 elements");
        t.word = command_api::read_arg_value<std::string>(j[0]);
        t.lang = command_api::read_arg_value<std::string>(j[1]);
        return;
    }
    if (!j.is_object()) command_api::refuse_wrong_type(j, "struct RhymeToken");
    // Both keys must be present before either value is read. {"word": 5} is therefore refused for
    // the missing "lang", not for the number.
    auto w = j.find("word");
    if (w == j.end()) command_api::refuse_missing_field("word");
    auto l = j.find("lang");
    if (l == j.end()) command_api::refuse_missing_field("lang");
    t.word = command_api::read_arg_value<std::string>(*w);
    t.lang = command_api::read_arg_value<std::string>(*l);
}

// The engine is chosen per token, so one batch may mix languages.
ordered_json rhyme_keys_batch(Invocation& inv) {
    const auto tokens = inv.arg<std::vector<RhymeToken>>("tokens");
    ordered_json out = ordered_json::array();
    for (const RhymeToken& t : tokens) {
        lp::RhymeKey k;
        // A token whose language has no engine keeps the default key and still gets an entry, so
        // the answer at index i belongs to the token at index i.
        if (lp::EngineHandle e = engine_for(inv, lp::PackKind::Rhyme, t.lang)) k = lp::rhyme_key(*e, t.word);
        ordered_json j;
        // A missing key is written as null, not left out, so each entry has the same two fields.
        j["consonant"] = k.consonant ? ordered_json(*k.consonant) : ordered_json(nullptr);
        j["assonant"] = k.assonant ? ordered_json(*k.assonant) : ordered_json(nullptr);
        out.push_back(std::move(j));
    }
    return out;
}

ordered_json pos_tag_batch(Invocation& inv) {
    const auto lang = inv.arg<std::string>("lang");
    const auto sentences = inv.arg<std::vector<std::vector<std::string>>>("sentences");
    // Unlike the other batch questions, an unsupported language fails the whole call.
    lp::EngineHandle e = required_engine(inv, lp::PackKind::Pos, lang);
    ordered_json out = ordered_json::array();
    for (const auto& sentence : lp::tag_batch(*e, sentences)) {
        ordered_json tokens = ordered_json::array();
        for (const lp::TaggedWord& t : sentence) {
            ordered_json j;
            j["word"] = t.word;
            // A word without a tag gets null here, and its two flags are still written.
            j["upos"] = t.upos ? ordered_json(lp::upos_name(*t.upos)) : ordered_json(nullptr);
            j["is_adverb_heuristic"] = t.is_adverb_heuristic;
            j["is_gerund"] = t.is_gerund;
            tokens.push_back(std::move(j));
        }
        out.push_back(std::move(tokens));
    }
    return out;
}

}  // namespace

// get_status, install and remove take a pack kind, which the lambdas fix so that one body serves
// several packs. Handlers that need only the invocation are added directly. The strings are the
// names callers use, so renaming one breaks its callers.
void register_language_pack_commands(CommandTable& t) {
    using K = lp::PackKind;
    t.add("thesaurus_get_status", Arm::Spawned, [](Invocation& inv) { return get_status(inv, K::Thesaurus); });
    t.add("thesaurus_install", Arm::Spawned, [](Invocation& inv) { return install(inv, K::Thesaurus); });
    t.add("thesaurus_lookup", Arm::Spawned, thesaurus_lookup);
    t.add("lemmatization_get_status", Arm::Spawned, [](Invocation& inv) { return get_status(inv, K::Lemmatization); });
    t.add("lemmatization_install", Arm::Spawned, [](Invocation& inv) { return install(inv, K::Lemmatization); });
    t.add("lemmatize_batch", Arm::Spawned, lemmatize_batch);
    // Named "delete" where the rhyme and part-of-speech commands say "uninstall"; all three run
    // remove().
    t.add("lemmatization_delete", Arm::Spawned, [](Invocation& inv) { return remove(inv, K::Lemmatization); });
    t.add("rhyme_get_status", Arm::Spawned, [](Invocation& inv) { return get_status(inv, K::Rhyme); });
    t.add("rhyme_install", Arm::Spawned, [](Invocation& inv) { return install(inv, K::Rhyme); });
    t.add("rhyme_uninstall", Arm::Spawned, [](Invocation& inv) { return remove(inv, K::Rhyme); });
    t.add("rhyme_keys_batch", Arm::Spawned, rhyme_keys_batch);
    t.add("pos_get_status", Arm::Spawned, [](Invocation& inv) { return get_status(inv, K::Pos); });
    t.add("pos_install", Arm::Spawned, [](Invocation& inv) { return install(inv, K::Pos); });
    t.add("pos_uninstall", Arm::Spawned, [](Invocation& inv) { return remove(inv, K::Pos); });
    t.add("pos_tag_batch", Arm::Spawned, pos_tag_batch);
}

}  // namespace vantrel::app::commands
