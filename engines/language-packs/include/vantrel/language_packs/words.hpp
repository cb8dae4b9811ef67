#pragma once
// The word operations of the packs: lemmas (with Spanish enclitic stripping), rhyme keys
// (English from a pronunciation pack, Spanish by rule) and part-of-speech tagging with its suffix
// heuristics. Every operation here is pure over loaded, read-only data and safe from any thread;
// none fails: an unknown word comes back as given, with absent keys, or without a tag.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vantrel/language_packs/fst.hpp"

namespace vantrel::language_packs {

/// Reads a JSON array of strings (the lemma and rhyme-tail lists). Throws JsonReadError.
std::vector<std::string> parse_string_list(std::string_view text);

// ---- lemmas ----

struct LemmaData {
    FstMap map;
    std::vector<std::string> lemmas;
    /// Every lemma, built on the first Spanish lookup that needs it.
    const std::unordered_set<std::string>& lemma_set() const;

private:
    mutable std::once_flag set_once_;
    mutable std::unordered_set<std::string> set_;
};

/// The lemma of a token: the list entry its lowercase form maps to, else the token as given.
std::string lemmatize(const LemmaData& data, std::string_view token);
/// Spanish: the token itself, then its stems without enclitic pronouns (with accent variants);
/// the first stem that is a key or a lemma decides; else the token as given.
std::string lemmatize_es(const LemmaData& data, std::string_view token);
/// The stem itself, then one copy per accented vowel (á é í ó ú, in that order) with only its
/// first occurrence made plain.
std::vector<std::string> accent_variants(const std::string& stem);
/// The Spanish candidate stems of a lowercase word, in trial order, without repeats.
std::vector<std::string> spanish_candidates(const std::string& lower);

// ---- rhyme keys ----

struct RhymeData {
    FstMap map;
    std::vector<std::string> tails;  // ARPAbet phones, e.g. "EY1 SH AH0 N"
};

struct RhymeKey {
    std::optional<std::string> consonant;
    std::optional<std::string> assonant;
    bool operator==(const RhymeKey&) const = default;
};

/// English: the stored tail as consonant key, the vowels from the last stressed one as assonant
/// key ("" when there is none); both absent for a word the pack lacks.
RhymeKey english_rhyme_key(const RhymeData& data, std::string_view word);
/// Spanish, by rule from the spelling.
RhymeKey spanish_rhyme_key(std::string_view word);
/// The position of the stressed vowel of a lowercase Spanish word, or none.
std::optional<std::size_t> find_stressed_vowel(std::u32string_view w);

// ---- part of speech ----

enum class Upos : std::uint8_t { ADJ, ADV, NOUN, VERB, PRON, DET, ADP, AUX, CCONJ, SCONJ, NUM, PART, INTJ, PUNCT, SYM, X, GERUND };
const char* upos_name(Upos u);

struct PosModel {
    std::vector<std::string> classes;
    std::string lang;
    std::unordered_map<std::string, std::string> tags;
    std::unordered_map<std::string, std::unordered_map<std::string, double>> weights;
};

/// Reads a model file: an object with "tags", "weights" and "classes" (any order, others
/// skipped, none twice at the top) or the array [tags, weights, classes]. Throws JsonReadError
/// with a reader message ("missing field `tags`", "duplicate field `weights`", ...).
PosModel parse_weights_file(std::string_view text);

struct TaggedWord {
    std::string word;
    std::optional<Upos> upos;
    bool is_adverb_heuristic = false;
    bool is_gerund = false;
};

/// The model's tags of one sentence (empty optional per word when `model` is null), mapped
/// through the Penn table for an "en" model and the universal table otherwise.
std::vector<std::optional<Upos>> predict_sentence(const PosModel* model, const std::vector<std::string>& words);
/// The suffix flags of one word for a language ("es" or any other code: English rules).
void suffix_flags(const std::string& lang, std::string_view word, bool& adverb, bool& gerund);
/// The model tag scored by the perceptron for one set of features ("NN" with no classes).
std::string predict_tag(const PosModel& model, const std::vector<std::string>& features);
/// The fourteen features of position i.
std::vector<std::string> pos_features(const std::vector<std::string>& words, std::size_t i, const std::string& prev,
                                      const std::string& prev2);

}  // namespace vantrel::language_packs
