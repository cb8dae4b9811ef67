/*
 * Exercises the word-level functions on data built in memory: lemmas, rhyme keys, the
 * part-of-speech model reader and the tagger. Lemmas and English rhymes share one layout, an FST
 * map from a word to an index into a list of strings, so a stored index must be checked against
 * the list before use. Spanish rhyme keys and the suffix flags need no such data and work from the
 * spelling alone. The tagger tests fill a PosModel by hand, apart from the tests of its JSON
 * reader.
 */
#include <gtest/gtest.h>

#include "vantrel/language_packs/json_reader.hpp"
#include "vantrel/language_packs/words.hpp"

using namespace vantrel::language_packs;

namespace {

// Gives each distinct lemma the next index and maps every form to it, so "running" and "ran" both
// store 0 for "run". Forms may come in any order. The extra lemmas are in the list without a form
// pointing at them, and out_of_range_key stores a raw value that bypasses the list.
void fill(LemmaData& d, const std::vector<std::pair<std::string, std::string>>& forms, std::vector<std::string> extra = {},
          std::uint64_t out_of_range_key_value = 0, const char* out_of_range_key = nullptr) {
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    for (const auto& [form, lemma] : forms) {
        auto it = std::find(d.lemmas.begin(), d.lemmas.end(), lemma);
        if (it == d.lemmas.end()) {
            d.lemmas.push_back(lemma);
            // push_back may reallocate and invalidate the iterator, so it is taken again before
            // the index is computed from it.
            it = d.lemmas.end() - 1;
        }
        entries.emplace_back(form, static_cast<std::uint64_t>(it - d.lemmas.begin()));
    }
    for (auto& e : extra) d.lemmas.push_back(std::move(e));
    if (out_of_range_key) entries.emplace_back(out_of_range_key, out_of_range_key_value);
    d.map = open_fst_map(write_fst_map(entries));
}

}  // namespace

TEST(Lemmas, EnglishKeepsUnknownTokensAsGiven) {
    LemmaData d;
    // Both forms share index 0, so the list holds one lemma and the stored value 2 lies past its
    // end.
    fill(d, {{"running", "run"}, {"ran", "run"}}, {}, 2, "broken");
    EXPECT_EQ(lemmatize(d, "running"), "run");
    EXPECT_EQ(lemmatize(d, "Running"), "run");
    // Matching ignores case, but an unknown token is returned with its own capitals.
    EXPECT_EQ(lemmatize(d, "Zorbles"), "Zorbles");
    // A value equal to the number of lemmas counts as not found.
    EXPECT_EQ(lemmatize(d, "BROKEN"), "BROKEN");
}

TEST(Lemmas, SpanishCliticsAndAccentVariants) {
    // The word comes first, then variants that each lose a single accent, ordered by letter (á, é,
    // ó) and not by position.
    EXPECT_EQ(accent_variants("árbólé"), (std::vector<std::string>{"árbólé", "arbólé", "árbóle", "árbolé"}));
    // Only the first occurrence of a letter is changed, so two á give one variant.
    EXPECT_EQ(accent_variants("sálá"), (std::vector<std::string>{"sálá", "salá"}));
    // Removing "nos" gives "vámo", and adding back the "s" that Spanish drops before it gives
    // "vámos"; the shorter ending "os" then gives "vámon". Each stem is followed by its accent
    // variants.
    EXPECT_EQ(spanish_candidates("vámonos"),
              (std::vector<std::string>{"vámo", "vamo", "vámos", "vamos", "vámon", "vamon"}));
    EXPECT_EQ(spanish_candidates("cómpralo"), (std::vector<std::string>{"cómpra", "compra"}));
    // "nos" is longer than the ending "os": its one candidate is "n".
    EXPECT_EQ(spanish_candidates("nos"), std::vector<std::string>{"n"});
    // "sos" less "os" is "s": one byte, not shortened again.
    EXPECT_EQ(spanish_candidates("sos"), (std::vector<std::string>{"s"}));

    LemmaData d;
    // "dar" is a lemma with no form of its own, so "darle" can be resolved only by looking for the
    // stem in the lemma list.
    fill(d, {{"compra", "comprar"}, {"vamos", "ir"}, {"dime", "decir"}}, {"dar"});
    struct Case {
        const char* token;
        const char* lemma;
    } cases[] = {
        {"cómpralo", "comprar"}, {"Cómpralo", "comprar"}, {"vámonos", "ir"},
        {"dime", "decir"},                 // a key itself: no ending is tried
        {"darle", "dar"},                  // the stem is a lemma of the list
        {"nos", "nos"},       {"Xyzlo", "Xyzlo"},
    };
    // "vámonos" is found through its fourth candidate, "vamos". When no candidate is known, as for
    // "Xyzlo", the token comes back unchanged.
    for (const Case& c : cases) EXPECT_EQ(lemmatize_es(d, c.token), c.lemma) << c.token;
}

// The consonant key runs from the stressed vowel to the end, with written accents removed and soft
// c and z spelled as s: "hace" gives "ase". A word that would leave just one vowel, such as "tú",
// has no consonant key, and one without a vowel has neither key.
TEST(RhymeKeys, SpanishRules) {
    struct Case {
        const char* word;
        std::optional<std::string> consonant;
        std::optional<std::string> assonant;
    } cases[] = {
        {"casa", "asa", "aa"},      {"canción", "on", "o"},     {"árboles", "arboles", "ae"}, {"ciudad", "ad", "a"},
        {"queso", "eso", "eo"},     {"guerra", "erra", "ea"},   {"hace", "ase", "ae"},        {"vez", "es", "e"},
        {"agua", "agua", "aa"},     {"marea", "ea", "e"},       {"tú", std::nullopt, "u"},    {"pie", std::nullopt, "e"},
        {"y", std::nullopt, std::nullopt}, {"pst", std::nullopt, std::nullopt}, {"CASA", "asa", "aa"},
    };
    for (const Case& c : cases) {
        RhymeKey k = spanish_rhyme_key(c.word);
        EXPECT_EQ(k.consonant, c.consonant) << c.word;
        EXPECT_EQ(k.assonant, c.assonant) << c.word;
    }
}

TEST(RhymeKeys, EnglishTails) {
    RhymeData d;
    d.tails = {"EY1 SH AH0 N", "AH0 B AW2 T", "M IY1 T IH2 NG Z", "HH M"};
    d.map = open_fst_map(write_fst_map({{"nation", 0}, {"about", 1}, {"meetings", 2}, {"hmm", 3}, {"beyond", 9}}));
    // The assonant key keeps only vowels, without their stress digits: EY1 and AH0 become "EY AH".
    EXPECT_EQ(english_rhyme_key(d, "Nation"), (RhymeKey{"EY1 SH AH0 N", "EY AH"}));
    // AH0 is unstressed and comes before the stressed AW2, so it is left out.
    EXPECT_EQ(english_rhyme_key(d, "about"), (RhymeKey{"AH0 B AW2 T", "AW"}));
    // A secondary stress after the primary one starts the assonant key.
    EXPECT_EQ(english_rhyme_key(d, "meetings"), (RhymeKey{"M IY1 T IH2 NG Z", "IH"}));
    // A tail without vowels gives an empty assonant key, not an absent one.
    EXPECT_EQ(english_rhyme_key(d, "hmm"), (RhymeKey{"HH M", ""}));
    // Index 9 is past the four tails and gives the same empty result as an unknown word.
    EXPECT_EQ(english_rhyme_key(d, "beyond"), RhymeKey{});
    EXPECT_EQ(english_rhyme_key(d, "zebra"), RhymeKey{});
}

TEST(PosModelFile, ReaderRules) {
    // Unknown fields are skipped. A key repeated inside a map keeps its last value, so NN ends as
    // 3, whereas a repeated top-level field is an error.
    PosModel m = parse_weights_file(
        R"({"classes": ["NN", "VB"], "extra": {"any": [1, 2]}, "tags": {"the": "DT"},
            "weights": {"bias": {"NN": 1, "NN": 3, "VB": -0.5e1}}})");
    EXPECT_EQ(m.classes, (std::vector<std::string>{"NN", "VB"}));
    EXPECT_EQ(m.tags.at("the"), "DT");
    EXPECT_DOUBLE_EQ(m.weights.at("bias").at("NN"), 3.0);
    EXPECT_DOUBLE_EQ(m.weights.at("bias").at("VB"), -5.0);
    // The model may also be an array, read by position as tags, weights and classes.
    PosModel empty = parse_weights_file(" [{}, {}, []] \n");
    EXPECT_TRUE(empty.classes.empty() && empty.tags.empty() && empty.weights.empty());

    struct Bad {
        const char* text;
        const char* message_start;
    } bad[] = {
        {R"({"tags": {}, "weights": {}})", "missing field `classes`"},
        {"{}", "missing field `tags`"},
        {R"({"tags": {}, "weights": {}, "weights": {}, "classes": []})", "duplicate field `weights`"},
        {"[{}, {}]", "invalid length 2, expected struct WeightsFile with 3 elements"},
        {"[{}, {}, [], 1]", "trailing characters"},
        {"\"model\"", "invalid type: string \"model\", expected struct WeightsFile"},
        {R"({"tags": {}, "weights": {"f": {"NN": "2"}}, "classes": []})", "invalid type: string \"2\""},
        {R"({"tags": {}, "weights": {}, "classes": []} x)", "trailing characters"},
    };
    for (const Bad& b : bad) {
        try {
            parse_weights_file(b.text);
            ADD_FAILURE() << b.text << " was read";
        } catch (const JsonReadError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(b.message_start, 0), 0u) << e.what();
            // The wording after the prefix is free, but it must include a position.
            EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos) << e.what();
        }
    }
}

TEST(PosTagger, DictionaryScoresTiesAndMapping) {
    PosModel m;
    m.lang = "en";
    m.classes = {"NN", "JJ", "VB"};
    m.tags = {{"the", "DT"}};
    // The dictionary tag DT feeds the next word's features: "quick" scores 2 for NN and 1 + 5 = 6
    // for JJ.
    m.weights = {{"i-1 tag DT", {{"NN", 2.0}, {"JJ", 1.0}}}, {"i word quick", {{"JJ", 5.0}}}};
    // "the" from the dictionary; "quick" scored (JJ), "The" is not the dictionary's word.
    auto tags = predict_sentence(&m, {"the", "quick", "dog"});
    EXPECT_EQ(tags, (std::vector<std::optional<Upos>>{Upos::DET, Upos::ADJ, Upos::VERB}));
    // "dog": no feature scores, all three tie at 0: the last class wins.
    auto first = predict_sentence(&m, {"The"});
    EXPECT_EQ(first[0], Upos::VERB);

    // With no classes or weights the tagger falls back to "NN", and the model's language decides
    // how that tag is mapped.
    PosModel none;
    none.lang = "es";
    EXPECT_EQ(predict_sentence(&none, {"hola"})[0], Upos::X);  // "NN" is not a universal tag
    none.lang = "en";
    EXPECT_EQ(predict_sentence(&none, {"hello"})[0], Upos::NOUN);

    // A one-word sentence has no neighbours, so markers stand in for them and are cut like words:
    // the suffix of "-END-" is "ND-".
    auto f = pos_features({"solo"}, 0, "-START-", "-START2-");
    EXPECT_EQ(f[8], "i-1 word -START-");
    EXPECT_EQ(f[10], "i-2 word -START2-");
    EXPECT_EQ(f[11], "i+1 word -END-");
    EXPECT_EQ(f[12], "i+1 suffix ND-");
    EXPECT_EQ(f[13], "i+2 word -END-");
    // An empty word must give empty affixes instead of reading past its ends.
    auto e = pos_features({""}, 0, "-START-", "-START2-");
    EXPECT_EQ(e[1], "i suffix ");
    EXPECT_EQ(e[2], "i pref1 ");
    auto u = pos_features({"canción"}, 0, "-START-", "-START2-");
    // The suffix is three characters, not bytes; "ión" takes four bytes in UTF-8.
    EXPECT_EQ(u[1], "i suffix ión");
}

// Many of the false rows carry the ending without being an adverb or gerund, such as "fly",
// "clemente" and "Orlando". The "fr" row shows that the English "ly" ending also applies to a
// language other than Spanish.
TEST(PosTagger, SuffixHeuristics) {
    struct Case {
        const char* lang;
        const char* word;
        bool adverb;
        bool gerund;
    } cases[] = {
        {"en", "Quickly", true, false}, {"en", "only", false, false}, {"en", "fly", false, false},
        {"en", "walking", false, true}, {"en", "nothing", false, false}, {"en", "sing", false, false},
        {"en", "", false, false},       {"es", "rápidamente", true, false}, {"es", "mente", false, false},
        {"es", "clemente", false, false}, {"es", "cantando", false, true}, {"es", "comiendo", false, true},
        {"es", "leyendo", false, true}, {"es", "cuando", false, false}, {"es", "Orlando", false, false},
        {"fr", "slowly", true, false},
    };
    for (const Case& c : cases) {
        // The results come back through references, so both flags start false for every case and
        // nothing carries over from the one before.
        bool adverb = false, gerund = false;
        suffix_flags(c.lang, c.word, adverb, gerund);
        EXPECT_EQ(adverb, c.adverb) << c.lang << " " << c.word;
        EXPECT_EQ(gerund, c.gerund) << c.lang << " " << c.word;
    }
}
