/*
 * Works out where each language pack comes from and which digest it is pinned to, then creates one
 * engine per pack kind and language. A source is chosen from the packs shipped in the resource
 * folder or else the release location, and engine descriptors can override the result. Engines
 * take their source at construction; their data folders are set afterwards by a separate
 * configuration call. English and Spanish are the only languages served.
 */
#include "vantrel/command_api/language_pack_state.hpp"

#include <cctype>
#include <cstdlib>

#include "vantrel/command_api/engine_descriptors.hpp"
#include "vantrel/download/download.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/spellcheck/resources.hpp"
#include "vantrel_pack_pins.hpp"

#ifndef VANTREL_PACK_RELEASE_BASE
#define VANTREL_PACK_RELEASE_BASE ""
#endif
#ifndef VANTREL_PACK_PINS
#define VANTREL_PACK_PINS ""
#endif

namespace vantrel::command_api {

namespace lp = language_packs;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "language_packs";

// The file name a pack is published under in the release folder.
std::string release_file(lp::PackKind kind, const std::string& lang) {
    // These names differ from the shipped ones for some kinds: English lemmatization is
    // "en.tar.gz" here but "en.lemma.tar.gz" in the resource folder.
    switch (kind) {
        case lp::PackKind::Thesaurus: return lang + "_dict.jsonl.gz";
        case lp::PackKind::Lemmatization: return lang + ".tar.gz";
        case lp::PackKind::Rhyme: return lang + ".rhyme.tar.gz";
        case lp::PackKind::Pos: return lang + ".pos.tar.gz";
    }
    return {};
}

// The pins the build was given: "<pack>.<lang>=<sha256>" pairs separated by ';'.
std::string built_in_pin(lp::PackKind kind, const std::string& lang) {
    // The trailing "=" makes the prefix test cover the whole key, so a pin for a longer language
    // code that begins with the same letters does not match.
    const std::string wanted = std::string(lp::pack_name(kind)) + "." + lang + "=";
    std::string_view pins = VANTREL_PACK_PINS;
    std::size_t pos = 0;
    while (pos < pins.size()) {
        std::size_t end = pins.find(';', pos);
        // The last pair needs no closing ';': with no separator left, the item runs to the end and
        // the loop stops after checking it. Spaces are not trimmed, so a pair written after "; "
        // would not match.
        std::string_view item = pins.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (item.substr(0, wanted.size()) == wanted) return std::string(item.substr(wanted.size()));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    // An empty string tells the caller that no pin was listed for this pack.
    return {};
}


// The packs the build made from packaged data ship in the resource folder, pinned to the digests
// the build computed; they install offline through the same verified provisioning.
bool shipped_pack(lp::PackKind kind, const std::string& lang, lp::PackConfig& c) {
    struct Shipped {
        lp::PackKind kind;
        const char* lang;
        const char* file;
        const char* pin;
    };
    static constexpr Shipped kShipped[] = {
        {lp::PackKind::Thesaurus, "en", "en_dict.jsonl.gz", VANTREL_PIN_THESAURUS_EN},
        {lp::PackKind::Thesaurus, "es", "es_dict.jsonl.gz", VANTREL_PIN_THESAURUS_ES},
        {lp::PackKind::Rhyme, "en", "en.rhyme.tar.gz", VANTREL_PIN_RHYME_EN},
        {lp::PackKind::Lemmatization, "en", "en.lemma.tar.gz", VANTREL_PIN_LEMMA_EN},
        {lp::PackKind::Lemmatization, "es", "es.lemma.tar.gz", VANTREL_PIN_LEMMA_ES},
        {lp::PackKind::Pos, "en", "en.pos.tar.gz", VANTREL_PIN_POS_EN},
    };
    const char* file = nullptr;
    const char* pin = nullptr;
    for (const Shipped& s : kShipped)
        if (s.kind == kind && lang == s.lang) file = s.file, pin = s.pin;
    // Failing here or at the missing resource folder below leaves the config untouched, so the
    // caller can fill in the release location instead.
    if (!file) return false;
    std::optional<fs::path> resources = spellcheck::application_resource_dir();
    if (!resources) return false;
    c.url = download::file_url(*resources / "packs" / file);
    c.sha256 = pin;
    return true;
}

}  // namespace

lp::PackConfig pack_descriptor(lp::PackKind kind, const std::string& lang) {
    lp::PackConfig c;
    c.lang = lang;
    // Spanish rhyme gets neither a shipped nor a release source, so its url and digest keep their
    // defaults unless a descriptor sets them. Spanish pos is not in the shipped table, so it takes
    // the release route with the file "es.pos.tar.gz".
    if (!(kind == lp::PackKind::Rhyme && lang == "es") && !shipped_pack(kind, lang, c)) {
        c.url = VANTREL_PACK_RELEASE_BASE;
        c.url += '/';
        c.url += release_file(kind, lang);
        c.sha256 = built_in_pin(kind, lang);
    }
    // Descriptors are applied last and therefore win over both sources. The expected shape is pack
    // name, then language, then "url" and "sha256" strings; anything of another type is skipped.
    const nlohmann::json& o = engine_descriptors();
    auto pack = o.find(lp::pack_name(kind));
    if (pack != o.end() && pack->is_object()) {
        auto d = pack->find(lang);
        if (d != pack->end() && d->is_object()) {
            if (auto u = d->find("url"); u != d->end() && u->is_string()) c.url = u->get<std::string>();
            // Each field is replaced on its own: a descriptor giving only "url" keeps the digest
            // chosen above, so a different archive needs its "sha256" given as well.
            if (auto s = d->find("sha256"); s != d->end() && s->is_string()) c.sha256 = s->get<std::string>();
        }
    }
    return c;
}

// Descriptors are consulted while the members are built, so the environment variable must be set
// before the first state is constructed.
LanguagePackState::LanguagePackState()
    : thesaurus_en(lp::new_pack_engine(lp::PackKind::Thesaurus, pack_descriptor(lp::PackKind::Thesaurus, "en"))),
      thesaurus_es(lp::new_pack_engine(lp::PackKind::Thesaurus, pack_descriptor(lp::PackKind::Thesaurus, "es"))),
      lemmatization_en(lp::new_pack_engine(lp::PackKind::Lemmatization, pack_descriptor(lp::PackKind::Lemmatization, "en"))),
      lemmatization_es(lp::new_pack_engine(lp::PackKind::Lemmatization, pack_descriptor(lp::PackKind::Lemmatization, "es"))),
      rhyme_en(lp::new_pack_engine(lp::PackKind::Rhyme, pack_descriptor(lp::PackKind::Rhyme, "en"))),
      rhyme_es(lp::new_pack_engine(lp::PackKind::Rhyme, pack_descriptor(lp::PackKind::Rhyme, "es"))),
      pos_en(lp::new_pack_engine(lp::PackKind::Pos, pack_descriptor(lp::PackKind::Pos, "en"))),
      pos_es(lp::new_pack_engine(lp::PackKind::Pos, pack_descriptor(lp::PackKind::Pos, "es"))) {}

lp::EngineHandle LanguagePackState::engine(lp::PackKind kind, const std::string& lang) const {
    const bool en = lang == "en";
    // Without this check any other language would fall through to the Spanish engines in the
    // switch below.
    if (!en && lang != "es") return nullptr;
    switch (kind) {
        case lp::PackKind::Thesaurus: return en ? thesaurus_en : thesaurus_es;
        case lp::PackKind::Lemmatization: return en ? lemmatization_en : lemmatization_es;
        case lp::PackKind::Rhyme: return en ? rhyme_en : rhyme_es;
        case lp::PackKind::Pos: return en ? pos_en : pos_es;
    }
    return nullptr;
}

void configure_language_packs(LanguagePackState& state, const std::optional<fs::path>& app_data_dir) {
    // Without a data folder no engine receives a path; the engines still exist and engine() keeps
    // returning them.
    if (!app_data_dir) {
        logging::warn(kTarget, "languagetool/thesaurus: could not resolve app_data_dir: no data folder — engines unconfigured");
        return;
    }
    for (lp::PackKind kind : {lp::PackKind::Thesaurus, lp::PackKind::Lemmatization, lp::PackKind::Rhyme, lp::PackKind::Pos})
        for (const char* lang : {"en", "es"})
            lp::set_data_dir(*state.engine(kind, lang), *app_data_dir / lp::pack_name(kind) / lang);
}

}  // namespace vantrel::command_api
