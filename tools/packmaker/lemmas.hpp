#pragma once
// The lemma packs: every form of a spelling dictionary mapped to its lemma.
//
// English: each form of the dictionary (and each form of WordNet's exception lists) is read by
// WordNet's rules: the exception lists of the four classes, then the detachment rules of each
// class, whose result must be a word of that class's index. A form is not its own reading. When
// several readings remain, the first wins in this fixed order: verb, noun, adjective, adverb;
// within a class the exception list's order, then the rules' order. So "saw" is "see" (the verb
// before the noun saw), "better" is "good", "leaves" is "leave". A detachment that leaves fewer
// than three letters (two for a verb: "does" is "do") is not trusted: it would make "us" the
// letter "u" and "his" "hi". A form
// with no other reading is its own lemma, unless WordNet lacks it and the dictionary made it from
// its entry by an inflection (plural or third person, past, -ing, superlative, possessive): then
// the entry's lemma. Derivations (un-, -ness, -ly, ...) stay their own lemmas.
//
// Spanish: each form maps to the entry that produces it, through inflection only (conjugation,
// enclitic pronouns, plural, gender); a derivation (diminutive, -ción, -dad, any prefix, ...) is a
// lemma of its own whose inflections map to it. A form several entries produce takes, in this
// order: the irregular verb table below; a noun or adjective inflection (plural, feminine: "gatos"
// is "gato" and "niña" "niño", though both are entries too); itself, when it is an entry or a
// derivation ("casa" stays "casa", not the verb "casar"); a verb form ("casas" is "casa" by the
// plural before "casar"); then the shortest lemma, then the first in alphabetical order.
// The dictionary's affixes give enclitic pronouns on infinitives and gerunds but seldom on the tú
// imperative, so its forms with them are made here for every verb whose imperative is regular
// ("cómpralo") and for the irregular imperatives of the table ("dámelo", "ponlo").
#include <map>
#include <string>
#include <vector>

namespace vantrel::packmaker {

struct WordNetMorphology {
    // verb, noun, adj, adv: the exception lists (form -> bases, in file order) and the index words.
    std::map<std::string, std::vector<std::string>> exceptions[4];
    std::vector<std::string> index[4];  // sorted
};

WordNetMorphology read_wordnet(const std::string& dir);

/// The lemma of a lowercase English form by WordNet's rules (the order above), or "" when WordNet
/// gives it no reading but itself.
std::string wordnet_lemma(const WordNetMorphology& wn, const std::string& form);
/// Whether WordNet's index holds the form in any class.
bool wordnet_knows(const WordNetMorphology& wn, const std::string& form);

/// form -> lemma for every English form.
std::map<std::string, std::string> english_lemmas(const std::string& aff, const std::string& dic, const std::string& wordnet_dir);
/// form -> lemma for every Spanish form.
std::map<std::string, std::string> spanish_lemmas(const std::string& aff, const std::string& dic);

struct IrregularVerb {
    const char* infinitive;
    std::vector<const char*> forms;
    const char* imperative = nullptr;  // the tú imperative, which takes enclitic pronouns ("dámelo")
};

/// A tú imperative with an enclitic pronoun or two, with the written accent the longer word needs:
/// "compra" + "lo" is "cómpralo", "da" + "me" is "dame", "da" + "melo" is "dámelo".
std::string with_enclitic(const std::string& imperative, const std::string& clitic);
/// The enclitic pronouns a tú imperative takes, one or two.
const std::vector<std::string>& enclitics();
/// The irregular verbs of Spanish whose forms the affix rules do not give; a form listed under two
/// verbs belongs to the first ("fueron" to "ser", before "ir").
const std::vector<IrregularVerb>& spanish_irregular_verbs();

/// The pack archive: "<lang>.lemma.fst" (form -> position) and "<lang>.lemmas.json" (the sorted lemmas).
std::string lemma_pack(const std::map<std::string, std::string>& lemmas, const std::string& lang);

}  // namespace vantrel::packmaker
