/*
 * Maps word forms to lemmas for English and Spanish and packs the result. english_lemmas expands
 * the dictionary with expand_entry, asks the WordNet data for a reading and falls back on the
 * dictionary entry. spanish_lemmas instead ranks the entries that produce a form, then lets a
 * table of irregular verbs overwrite the outcome. Both return an ordered map from form to lemma,
 * which lemma_pack turns into positions in a sorted lemma list. Dictionary forms and entries are
 * lowercased before they meet in the maps, so spellings that differ by case compete for one place.
 */
#include "lemmas.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "affixes.hpp"
#include "vantrel/language_packs/fst.hpp"
#include "vantrel/language_packs/pack_writer.hpp"
#include "vantrel/language_packs/text.hpp"
#include "vantrel/language_packs/words.hpp"

namespace vantrel::packmaker {

namespace lp = language_packs;

namespace {

// The position here is the class number used below: it selects the exception map, the index, the
// rules and the shortest base. It is also the order of preference, since wordnet_lemma returns the
// first reading it meets, so reordering the names means reordering kRules and changes lemmas.
constexpr const char* kClassFiles[4] = {"verb", "noun", "adj", "adv"};

// An ending to cut and the letters to put back: {"ies", "y"} makes "cry" of "cries". The result is
// a guess until the index of the class confirms it.
struct Detachment {
    const char* ending;
    const char* replacement;
};
// WordNet's detachment rules per class, in its order.
const std::vector<Detachment> kRules[4] = {
    {{"s", ""}, {"ies", "y"}, {"es", "e"}, {"es", ""}, {"ed", "e"}, {"ed", ""}, {"ing", "e"}, {"ing", ""}},
    {{"s", ""}, {"ses", "s"}, {"xes", "x"}, {"zes", "z"}, {"ches", "ch"}, {"shes", "sh"}, {"men", "man"}, {"ies", "y"}},
    {{"er", ""}, {"est", ""}, {"er", "e"}, {"est", "e"}},
    {},
};

// The length test comes first so that the subtraction cannot wrap for a word shorter than the
// ending.
bool ends_with(const std::string& s, std::string_view e) { return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0; }

// The shortest base a detachment may leave: two letters for a verb ("does" is "do"), three for the
// others, where two letters are abbreviations and letters ("us" is not "u", "his" not "hi").
std::size_t min_stem(int cls) { return cls == 0 ? 2 : 3; }

// Needs the index sorted in std::string order, as read_wordnet leaves it.
bool in_index(const WordNetMorphology& wn, int cls, const std::string& word) {
    return std::binary_search(wn.index[cls].begin(), wn.index[cls].end(), word);
}

std::string lower_utf8(const std::u32string& s) { return lp::lowercase(lp::to_utf8(s)); }

}  // namespace

// Throws at the first file it cannot open, so a missing file is not mistaken for a class without
// words.
WordNetMorphology read_wordnet(const std::string& dir) {
    WordNetMorphology wn;
    for (int c = 0; c < 4; ++c) {
        std::ifstream exc(dir + "/" + kClassFiles[c] + ".exc");
        if (!exc) throw std::runtime_error("cannot read " + dir + "/" + kClassFiles[c] + ".exc");
        for (std::string line; std::getline(exc, line);) {
            std::istringstream in(line);
            std::string form;
            in >> form;
            // The map entry is made when a base is read, so a line with a form alone leaves no
            // exception. Several lines for one form add up in file order.
            for (std::string base; in >> base;) wn.exceptions[c][form].push_back(base);
        }
        std::ifstream index(dir + "/index." + kClassFiles[c]);
        if (!index) throw std::runtime_error("cannot read " + dir + "/index." + kClassFiles[c]);
        for (std::string line; std::getline(index, line);) {
            if (line.empty() || line[0] == ' ') continue;  // the licence at the top
            wn.index[c].push_back(line.substr(0, line.find(' ')));
        }
        // Sorted here whatever order the file has, because binary_search must see the same byte
        // order that std::string compares by.
        std::sort(wn.index[c].begin(), wn.index[c].end());
    }
    return wn;
}

bool wordnet_knows(const WordNetMorphology& wn, const std::string& form) {
    for (int c = 0; c < 4; ++c)
        if (in_index(wn, c, form)) return true;
    return false;
}

// Returns the first base that differs from the form. Bases from an exception list are taken as
// they stand, while a detached base must be long enough and stand in the index of the same class.
// For "boxes" as a verb, {"s", ""} gives "boxe"; if the index lacks it, {"es", "e"} repeats that
// miss and {"es", ""} gives "box", which is returned if the index has it.
std::string wordnet_lemma(const WordNetMorphology& wn, const std::string& form) {
    for (int c = 0; c < 4; ++c) {
        if (auto it = wn.exceptions[c].find(form); it != wn.exceptions[c].end()) {
            for (const std::string& base : it->second)
                if (base != form) return base;
            // An exception entry settles the class even when its bases are just the form itself:
            // the detachment rules of this class are skipped and the next class is tried.
            continue;
        }
        for (const Detachment& r : kRules[c]) {
            if (!ends_with(form, r.ending)) continue;
            std::string base = form.substr(0, form.size() - std::string_view(r.ending).size()) + r.replacement;
            // The length includes the replacement: {"ies", "y"} turns "ties" into "ty", two
            // letters, enough for a verb but not for a noun.
            if (base.size() >= min_stem(c) && base != form && in_index(wn, c, base)) return base;
        }
    }
    return {};
}

// Works in two passes: the first gathers the forms and the entry each one inflects, the second
// picks the lemmas. This way an inflection found late in the word list still counts for a form met
// earlier.
std::map<std::string, std::string> english_lemmas(const std::string& aff_path, const std::string& dic_path, const std::string& wordnet_dir) {
    const WordNetMorphology wn = read_wordnet(wordnet_dir);
    const AffixFile aff = read_affix_file(aff_path);
    // Plural or third person, past, -ing, superlative, possessive: the inflections of the
    // dictionary's suffix classes (the others make new words: -er agents, -ness, -ly, -able, ...).
    const std::set<std::u32string> inflection = {U"S", U"D", U"G", U"T", U"M"};
    std::map<std::string, std::string> entry_of;  // form -> the entry it inflects (first one met)
    for (const DicEntry& e : read_dic_file(dic_path)) {
        expand_entry(aff, e, [&](const std::u32string& form, const std::vector<AffixStep>& steps) {
            const std::string f = lower_utf8(form);
            // Exactly one suffix step counts. A plural of a derived or prefixed word has two steps
            // or more and is recorded without an entry.
            const bool inflected = steps.size() == 1 && !steps[0].prefix && inflection.contains(steps[0].flag);
            // An empty value marks a form that is known but inflects nothing so far. A later entry
            // may fill it, but a filled value stays, so the order of the word list decides between
            // two entries that inflect to the same form.
            auto [it, added] = entry_of.try_emplace(f, inflected ? lower_utf8(e.word) : std::string());
            if (!added && it->second.empty() && inflected) it->second = lower_utf8(e.word);
        });
    }
    // Irregular forms the dictionary lacks get a lemma too; try_emplace leaves forms already
    // gathered with the entry they have.
    for (const auto& list : wn.exceptions)
        for (const auto& [form, bases] : list) entry_of.try_emplace(form, std::string());
    std::map<std::string, std::string> out;
    for (const auto& [form, entry] : entry_of) {
        std::string lemma = wordnet_lemma(wn, form);
        // A form without an entry fails the length test as well, its entry being empty. Take
        // "selfies" from "selfie" when WordNet lacks both: no detached base is in an index, the
        // entry is long enough and has no other reading, so the lemma is "selfie". With a
        // two-letter entry the form would stay its own lemma.
        if (lemma.empty() && entry.size() >= min_stem(1) && !wordnet_knows(wn, form)) {
            // The entry is reduced in turn, since the dictionary may list an inflected word as an
            // entry.
            lemma = wordnet_lemma(wn, entry);
            if (lemma.empty()) lemma = entry;
        }
        out.emplace(form, lemma.empty() ? form : lemma);
    }
    return out;
}

// Built on the first call and kept until the program ends, so the reference stays valid. The
// imperative field serves to build forms with pronouns and does not list the bare imperative: "ve"
// stands among the forms of "ver" but is the imperative of "ir", so "ve" maps to "ver" and "vete"
// to "ir". Likewise "sal" is not among the forms of "salir", which leaves the bare word to the
// dictionary.
const std::vector<IrregularVerb>& spanish_irregular_verbs() {
    static const std::vector<IrregularVerb> table = {
        {"ser", {"soy", "eres", "es", "somos", "sois", "son", "era", "eras", "éramos", "erais", "eran", "fui", "fuiste", "fue",
                 "fuimos", "fuisteis", "fueron", "sea", "seas", "seamos", "seáis", "sean", "fuera", "fueras", "fuéramos",
                 "fuerais", "fueran", "fuese", "fueses", "fuésemos", "fueseis", "fuesen", "sido", "siendo"}},
        {"ir", {"voy", "vas", "va", "vamos", "vais", "van", "iba", "ibas", "íbamos", "ibais", "iban", "vaya", "vayas",
                "vayamos", "vayáis", "vayan", "ido", "yendo", "iré", "irás", "irá", "iremos", "iréis", "irán", "iría", "irías",
                "iríamos", "iríais", "irían"}, "ve"},
        {"estar", {"estoy", "estás", "está", "estamos", "estáis", "están", "estuve", "estuviste", "estuvo", "estuvimos",
                   "estuvisteis", "estuvieron", "esté", "estés", "estemos", "estéis", "estén", "estuviera", "estuvieras",
                   "estuviéramos", "estuvierais", "estuvieran", "estuviese", "estuviesen", "estaba", "estabas", "estábamos",
                   "estabais", "estaban", "estado", "estando"}, "está"},
        {"haber", {"he", "has", "ha", "hemos", "habéis", "han", "hay", "hube", "hubiste", "hubo", "hubimos", "hubisteis",
                   "hubieron", "haya", "hayas", "hayamos", "hayáis", "hayan", "hubiera", "hubieras", "hubiéramos",
                   "hubierais", "hubieran", "hubiese", "hubiesen", "había", "habías", "habíamos", "habíais", "habían",
                   "habré", "habrás", "habrá", "habremos", "habréis", "habrán", "habría", "habrías", "habríamos",
                   "habríais", "habrían", "habido", "habiendo"}},
        {"tener", {"tengo", "tienes", "tiene", "tenemos", "tenéis", "tienen", "tuve", "tuviste", "tuvo", "tuvimos",
                   "tuvisteis", "tuvieron", "tenga", "tengas", "tengamos", "tengáis", "tengan", "tuviera", "tuvieras",
                   "tuviéramos", "tuvieran", "tuviese", "tendré", "tendrás", "tendrá", "tendremos", "tendréis", "tendrán",
                   "tendría", "tendrías", "tendrían", "ten", "tenido", "teniendo"}, "ten"},
        {"hacer", {"hago", "haces", "hace", "hacemos", "hacéis", "hacen", "hice", "hiciste", "hizo", "hicimos", "hicisteis",
                   "hicieron", "haga", "hagas", "hagamos", "hagáis", "hagan", "hiciera", "hicieras", "hicieran", "hiciese",
                   "haré", "harás", "hará", "haremos", "haréis", "harán", "haría", "harías", "harían", "haz", "hecho",
                   "haciendo"}, "haz"},
        {"poder", {"puedo", "puedes", "puede", "podemos", "podéis", "pueden", "pude", "pudiste", "pudo", "pudimos",
                   "pudisteis", "pudieron", "pueda", "puedas", "podamos", "podáis", "puedan", "pudiera", "pudieras",
                   "pudieran", "pudiese", "podré", "podrás", "podrá", "podremos", "podréis", "podrán", "podría", "podrías",
                   "podríamos", "podríais", "podrían", "pudiendo", "podido"}},
        {"decir", {"digo", "dices", "dice", "decimos", "decís", "dicen", "dije", "dijiste", "dijo", "dijimos", "dijisteis",
                   "dijeron", "diga", "digas", "digamos", "digáis", "digan", "dijera", "dijeras", "dijeran", "dijese", "diré",
                   "dirás", "dirá", "diremos", "diréis", "dirán", "diría", "dirías", "dirían", "di", "dicho", "diciendo"}, "di"},
        {"poner", {"pongo", "pones", "pone", "ponemos", "ponéis", "ponen", "puse", "pusiste", "puso", "pusimos", "pusisteis",
                   "pusieron", "ponga", "pongas", "pongamos", "pongan", "pusiera", "pusieras", "pusieran", "pondré",
                   "pondrás", "pondrá", "pondremos", "pondrán", "pondría", "pondrían", "pon", "puesto", "poniendo"}, "pon"},
        {"venir", {"vengo", "vienes", "viene", "venimos", "venís", "vienen", "vine", "viniste", "vino", "vinimos",
                   "vinisteis", "vinieron", "venga", "vengas", "vengamos", "vengan", "viniera", "vinieras", "vinieran",
                   "vendré", "vendrás", "vendrá", "vendremos", "vendrán", "vendría", "vendrían", "ven", "venido", "viniendo"}, "ven"},
        {"querer", {"quiero", "quieres", "quiere", "queremos", "queréis", "quieren", "quise", "quisiste", "quiso", "quisimos",
                    "quisisteis", "quisieron", "quiera", "quieras", "queramos", "quieran", "quisiera", "quisieras",
                    "quisieran", "querré", "querrás", "querrá", "querremos", "querrán", "querría", "querrían", "queriendo"}, "quiere"},
        {"saber", {"sé", "sabes", "sabe", "sabemos", "sabéis", "saben", "supe", "supiste", "supo", "supimos", "supisteis",
                   "supieron", "sepa", "sepas", "sepamos", "sepáis", "sepan", "supiera", "supieras", "supieran", "sabré",
                   "sabrás", "sabrá", "sabremos", "sabrán", "sabría", "sabrían", "sabido", "sabiendo"}},
        {"dar", {"doy", "das", "da", "damos", "dais", "dan", "diste", "dio", "dimos", "disteis", "dieron", "dé", "des",
                 "demos", "deis", "den", "diera", "dieras", "diéramos", "dieran", "diese", "daba", "dabas", "dábamos",
                 "daban", "daré", "darás", "dará", "daremos", "darán", "daría", "darían", "dado", "dando"}, "da"},
        {"ver", {"veo", "ves", "ve", "vemos", "veis", "vi", "viste", "vio", "vimos", "visteis", "vieron", "vea", "veas",
                 "veamos", "vean", "viera", "vieras", "vieran", "veía", "veías", "veíamos", "veían", "visto", "viendo"}},
        {"salir", {"salgo", "sales", "sale", "salimos", "salís", "salen", "salga", "salgas", "salgan", "saldré", "saldrás",
                   "saldrá", "saldrán", "saldría", "saldrían", "salí", "salió", "salieron", "salido", "saliendo"}, "sal"},
        {"traer", {"traigo", "traes", "trae", "traemos", "traen", "trajo", "trajiste", "trajimos", "trajeron", "traiga",
                   "traigan", "trajera", "trajeran", "trayendo", "traído"}, "trae"},
        {"oír", {"oigo", "oyes", "oye", "oímos", "oís", "oyen", "oí", "oíste", "oyó", "oyeron", "oiga", "oigan", "oyera",
                 "oyeran", "oyendo"}, "oye"},
        {"caer", {"caigo", "caes", "cae", "caemos", "caen", "caí", "caíste", "cayó", "caímos", "cayeron", "caiga", "caigan",
                  "cayera", "cayeran", "cayendo", "caído"}},
        {"andar", {"anduve", "anduviste", "anduvo", "anduvimos", "anduvisteis", "anduvieron", "anduviera", "anduvieran"}},
        {"caber", {"quepo", "cupe", "cupiste", "cupo", "cupimos", "cupieron", "quepa", "quepan", "cabré", "cabrá", "cabría"}},
        {"conducir", {"conduzco", "conduje", "condujiste", "condujo", "condujimos", "condujeron", "conduzca", "conduzcan",
                      "condujera"}},
    };
    return table;
}

namespace {

// Knows lowercase letters only, so words are lowered before they get here.
bool spanish_vowel(char32_t c) { return std::u32string_view(U"aeiouáéíóúü").find(c) != std::u32string_view::npos; }

// Approximates syllables by counting runs of neighbouring vowels: "melo" has two, "io" one. A
// hiatus such as "ía" counts as one as well.
std::size_t vowel_groups(std::u32string_view w) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (spanish_vowel(w[i]) && (i == 0 || !spanish_vowel(w[i - 1]))) ++n;
    return n;
}

}  // namespace

// Regular and irregular imperatives both draw on this list in spanish_lemmas, so a pronoun added
// here reaches both.
const std::vector<std::string>& enclitics() {
    static const std::vector<std::string> list = {
        "me",   "te",   "se",    "lo",    "la",    "le",    "nos",   "los",   "las",   "les",   "melo",  "mela",
        "melos", "melas", "telo", "tela", "telos", "telas", "selo", "sela", "selos", "selas", "noslo", "nosla", "noslos", "noslas"};
    return list;
}

// The accent depends on the vowel groups after the stressed vowel. In "compra" + "lo", stressed on
// "o", "mpra" has one and "lo" one, two in all, so the "o" becomes "ó". The tail starts right
// after the stressed vowel, so a vowel touching it counts as a group: "trae" + "lo", stressed on
// "a", also has two and gives "tráelo". Without a stressed vowel the parts are joined unchanged.
std::string with_enclitic(const std::string& imperative, const std::string& clitic) {
    static const std::u32string plain = U"aeiou", accented = U"áéíóú";
    std::u32string w = lp::to_u32(imperative);
    const std::optional<std::size_t> stressed = lp::find_stressed_vowel(w);
    if (stressed) {
        // Two syllables or more after the stressed one want the written accent; one wants none.
        const std::size_t after = vowel_groups(std::u32string_view(w).substr(*stressed + 1)) + vowel_groups(lp::to_u32(clitic));
        char32_t& c = w[*stressed];
        // plain and accented run in parallel, so a position in one names the letter in the other.
        // A vowel that has its accent already is not found in plain and keeps it: "está" + "telo"
        // gives "estátelo", while "está" + "te", with one group after the stress, loses it and
        // gives "estate".
        if (after >= 2) {
            if (const std::size_t k = plain.find(c); k != std::u32string::npos) c = accented[k];
        } else if (const std::size_t k = accented.find(c); k != std::u32string::npos) {
            c = plain[k];
        }
    }
    return lp::to_utf8(w) + clitic;
}

// Gathers candidates from the entries, keeps the best one per form, then writes the irregular
// verbs over them. The table has to come last, because its forms win whatever rank the dictionary
// gave them.
std::map<std::string, std::string> spanish_lemmas(const std::string& aff_path, const std::string& dic_path) {
    const AffixFile aff = read_affix_file(aff_path);
    // Conjugation, participles, gender and plural; every class with a letter beyond ASCII attaches
    // enclitic pronouns to a verb form. The other classes are derivations, and so is every prefix.
    const std::set<std::u32string> inflection = {U"R", U"E", U"I", U"X", U"D", U"G", U"S"};
    // Reading flag[0] needs a flag that is not empty, which holds because flags_of makes each one
    // a single character.
    auto inflects = [&](const AffixStep& s) { return !s.prefix && (inflection.contains(s.flag) || s.flag[0] > 0x7F); };
    // The best lemma of each form so far, with its rank: 0 a noun or adjective inflection (an
    // entry that is the plural or feminine of another, "gatos", "niña", goes to that one), 1 the
    // form itself, 2 a verb form.
    std::unordered_map<std::string, std::tuple<int, std::size_t, std::string>> best;
    // Room for a large dictionary up front spares repeated rehashing; it is not a limit.
    best.reserve(4'000'000);
    // Tuples compare from left to right: rank, lemma length, then spelling. The smallest wins, so
    // the order of the word list does not matter: for "casas", {0, 4, "casa"} beats {2, 5,
    // "casar"}. try_emplace is given a copy, which leaves candidate whole for the comparison.
    auto offer = [&](const std::string& form, std::tuple<int, std::size_t, std::string> candidate) {
        auto [it, added] = best.try_emplace(form, candidate);
        if (!added && candidate < it->second) it->second = std::move(candidate);
    };
    for (const DicEntry& e : read_dic_file(dic_path)) {
        // The regular tú imperative: the infinitive without its "r" ("compra", "come"), "-ir"
        // verbs with "e" ("vive"); taken only when the entry's own conjugation gives it.
        std::u32string imperative;
        // The length test keeps out "ir", which would otherwise yield a bare "e".
        if (e.word.size() > 2 && e.word.back() == U'r') {
            const char32_t v = e.word[e.word.size() - 2];
            if (v == U'a' || v == U'e') imperative = e.word.substr(0, e.word.size() - 1);
            else if (v == U'i') imperative = e.word.substr(0, e.word.size() - 2) + U"e";
        }
        bool imperative_found = false;
        expand_entry(aff, e, [&](const std::u32string& form, const std::vector<AffixStep>& steps) {
            // A word that merely ends in "r", or a verb whose stem changes, fails here: "contar"
            // suggests "conta", and unless a conjugation class really gives that form, no pronouns
            // are attached. S and G are left out because a feminine or plural is no proof of a
            // verb.
            if (!imperative.empty() && form == imperative && steps.size() == 1 && inflects(steps[0]) && steps[0].flag != U"S" &&
                steps[0].flag != U"G")
                imperative_found = true;
            std::u32string lemma = e.word;
            std::u32string last_inflection;
            // An inflection keeps the current lemma; a derivation or prefix becomes the new lemma
            // and forgets the inflections before it. "gato" to "gatito" to "gatitos" by S ends
            // with lemma "gatito" and last inflection S. For "desmontado", the prefix step
            // "desmontar" comes first and so remains the lemma.
            for (const AffixStep& s : steps) {
                if (inflects(s)) last_inflection = s.flag;
                else lemma = s.result, last_inflection.clear();
            }
            // The comparison with the form keeps an S or G rule that changes nothing out of rank
            // 0. With no inflection after the last derivation, lemma and form are the same word,
            // so the rank is 1.
            const int rank = (last_inflection == U"S" || last_inflection == U"G") && lemma != form ? 0 : lemma == form ? 1 : 2;
            offer(lower_utf8(form), {rank, lemma.size(), lower_utf8(lemma)});
        });
        // Waits until the expansion is over, since the imperative may turn up at any point in it.
        // Rank 2 lets an entry or a noun inflection of the same spelling keep its place.
        if (imperative_found) {
            const std::string imp = lower_utf8(imperative), lemma = lower_utf8(e.word);
            for (const std::string& clitic : enclitics()) offer(with_enclitic(imp, clitic), {2, e.word.size(), lemma});
        }
    }
    std::map<std::string, std::string> out;
    // The lemma strings are moved out, so best must not be read after this loop.
    for (auto& [form, c] : best) out.emplace(form, std::move(std::get<2>(c)));
    // Remembers which forms the table has claimed. The out map cannot tell, as it already holds
    // dictionary lemmas that the table must replace: "viste" becomes "ver" whatever "vestir"
    // offered, yet a later verb cannot take it again.
    std::set<std::string> listed;
    for (const IrregularVerb& v : spanish_irregular_verbs()) {
        out[v.infinitive] = v.infinitive;
        for (const char* f : v.forms)
            if (listed.insert(f).second) out[f] = v.infinitive;
        // The field is null for verbs such as "ser", and a std::string cannot be made from a null
        // pointer.
        if (v.imperative)
            for (const std::string& clitic : enclitics())
                if (const std::string f = with_enclitic(v.imperative, clitic); listed.insert(f).second) out[f] = v.infinitive;
    }
    return out;
}

// Stores each lemma once and lets forms refer to it by position: with the lemmas "casa" and
// "gato", "gatos" carries the number 1. The set both removes duplicates and gives the sorted order
// that the search below needs.
std::string lemma_pack(const std::map<std::string, std::string>& lemmas, const std::string& lang) {
    std::set<std::string> unique;
    for (const auto& [form, lemma] : lemmas) unique.insert(lemma);
    const std::vector<std::string> list(unique.begin(), unique.end());
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    entries.reserve(lemmas.size());
    // Each lemma searched for was put in the list above, so lower_bound lands on it exactly and
    // the distance is its index. The entries follow the map, sorted by form and without
    // duplicates.
    for (const auto& [form, lemma] : lemmas)
        entries.emplace_back(form, static_cast<std::uint64_t>(std::lower_bound(list.begin(), list.end(), lemma) - list.begin()));
    // The numbers in the first file mean nothing without this exact list, so both go into one
    // archive and must come from the same run.
    return lp::write_tar_gz({{lang + ".lemma.fst", lp::write_fst_map(std::move(entries))},
                             {lang + ".lemmas.json", nlohmann::json(list).dump()}});
}

}  // namespace vantrel::packmaker
