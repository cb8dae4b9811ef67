/*
 * Turns single words into lemmas, rhyme keys and part-of-speech tags, using data the caller has
 * already loaded. The two parsers turn JSON text into that data and check types before they move
 * strings out of the parsed tree. English lemmas and rhymes come from a map whose value is a
 * position in a list; Spanish also strips attached pronouns for lemmas and works out rhymes from
 * spelling alone. Tagging runs left to right, because the tag of each word is a feature for the
 * next two.
 */
#include <algorithm>
#include <array>

#include "vantrel/language_packs/text.hpp"
#include "vantrel/language_packs/json_reader.hpp"
#include "vantrel/language_packs/words.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::language_packs {

// One item of another type rejects the whole list. Order is kept, because positions in such a list
// are what lemma_of looks up.
std::vector<std::string> parse_string_list(std::string_view text) {
    JsonValue v = read_json(text);
    if (v.type != JsonValue::Type::Array) type_error(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.items.size());
    for (JsonValue& item : v.items) {
        if (item.type != JsonValue::Type::String) type_error(item, "a string");
        out.push_back(std::move(item.string));
    }
    return out;
}

// ---- lemmas ----

const std::unordered_set<std::string>& LemmaData::lemma_set() const {
    // Filled on the first call only; call_once makes other threads wait until it is done. Later
    // changes to lemmas would not reach the set, so lemmas must be complete by then.
    std::call_once(set_once_, [this] { set_.insert(lemmas.begin(), lemmas.end()); });
    return set_;
}

namespace {

// The map holds a position in lemmas, not the lemma itself. A position past the end counts as a
// miss, so a map and list that do not match never cause a read out of bounds.
const std::string* lemma_of(const LemmaData& data, std::string_view key) {
    std::optional<std::uint64_t> v = fst_get(data.map, key);
    if (v && *v < data.lemmas.size()) return &data.lemmas[*v];
    return nullptr;
}

// The size test must come first: with a shorter s the unsigned subtraction would wrap and substr
// would throw.
bool ends_with(std::string_view s, std::string_view end) { return s.size() >= end.size() && s.substr(s.size() - end.size()) == end; }

// The stem of `word` without `ending`, when the word is longer than the ending and ends with it.
std::optional<std::string> strip_clitic(const std::string& word, std::string_view ending) {
    // Strictly longer, so the stem is never empty: "las" does not lose the ending "las".
    if (word.size() > ending.size() && ends_with(word, ending)) return word.substr(0, word.size() - ending.size());
    return std::nullopt;
}

}  // namespace

std::string lemmatize(const LemmaData& data, std::string_view token) {
    if (const std::string* l = lemma_of(data, lowercase(token))) return *l;
    return std::string(token);
}

// Gives the stem first, then one copy for each kind of accented vowel in it. Spanish verbs can
// gain a written accent when pronouns are attached, so "dá" from "dámelo" must also be tried as
// "da".
std::vector<std::string> accent_variants(const std::string& stem) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPairs{
        {{"á", "a"}, {"é", "e"}, {"í", "i"}, {"ó", "o"}, {"ú", "u"}}};
    std::vector<std::string> out{stem};
    for (auto [accented, plain] : kPairs) {
        std::size_t at = stem.find(accented);
        if (at == std::string::npos) continue;
        // Each copy starts from the stem and changes one vowel, so a stem with two different
        // accents never loses both in one variant.
        std::string v = stem;
        v.replace(at, accented.size(), plain);
        out.push_back(std::move(v));
    }
    return out;
}

// Lists possible stems in order of priority, since lemmatize_es takes the first one it knows.
// "dámelo" loses "melo" to give "dá" and "da", then "lo" to give "dáme" and "dame". Trying goes on
// after an ending has matched.
std::vector<std::string> spanish_candidates(const std::string& w) {
    static constexpr std::array<std::string_view, 14> kDouble{"selas", "selos", "melas", "melos", "telas", "telos", "sela",
                                                              "selo",  "mela",  "melo",  "tela",  "telo",  "nosla", "noslo"};
    static constexpr std::array<std::string_view, 11> kSingle{"nos", "las", "los", "les", "me", "te", "se", "lo", "la", "le", "os"};
    std::vector<std::string> candidates;
    auto add = [&](const std::string& stem) {
        for (std::string& v : accent_variants(stem)) candidates.push_back(std::move(v));
    };
    for (std::string_view ending : kDouble)
        if (auto stem = strip_clitic(w, ending)) add(*stem);
    for (std::string_view ending : kSingle) {
        auto stem = strip_clitic(w, ending);
        if (!stem) continue;
        add(*stem);
        // The s of a first person plural is dropped before "nos": "vámonos" leaves "vámo", and
        // putting the s back gives "vámos" and "vamos".
        if (ending == "nos") add(*stem + "s");
        // "veslo" gives "ves" and then "ve". The size test keeps the shorter stem from being
        // empty.
        if (stem->size() > 1 && stem->back() == 's') add(stem->substr(0, stem->size() - 1));
    }
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (std::string& c : candidates)
        if (seen.insert(c).second) unique.push_back(std::move(c));
    return unique;
}

std::string lemmatize_es(const LemmaData& data, std::string_view token) {
    const std::string w = lowercase(token);
    if (const std::string* l = lemma_of(data, w)) return *l;
    for (const std::string& c : spanish_candidates(w)) {
        // The lemma list catches a stem that is itself a lemma but has no entry in the map. Both
        // tests are made for one candidate before the next, so an earlier candidate wins either
        // way.
        if (const std::string* l = lemma_of(data, c)) return *l;
        if (data.lemma_set().contains(c)) return c;
    }
    return std::string(token);
}

// ---- rhyme keys ----

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string strip_digits(std::string_view phone) {
    std::string out;
    for (char c : phone)
        if (!is_ascii_digit(c)) out += c;
    return out;
}

bool is_vowel_phone(std::string_view phone) {
    static constexpr std::array<std::string_view, 15> kVowels{"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER",
                                                              "EY", "IH", "IY", "OW", "OY", "UH", "UW"};
    const std::string bare = strip_digits(phone);
    return std::find(kVowels.begin(), kVowels.end(), bare) != kVowels.end();
}

std::optional<char> stress_digit(std::string_view phone) {
    for (std::size_t i = phone.size(); i-- > 0;)
        if (is_ascii_digit(phone[i])) return phone[i];
    return std::nullopt;
}

bool es_vowel(char32_t c) {
    switch (c) {
        case U'a': case U'e': case U'i': case U'o': case U'u':
        case U'á': case U'é': case U'í': case U'ó': case U'ú': case U'ü': return true;
        default: return false;
    }
}
bool es_accented(char32_t c) { return c == U'á' || c == U'é' || c == U'í' || c == U'ó' || c == U'ú'; }
bool es_weak(char32_t c) { return c == U'i' || c == U'u'; }
bool es_strong(char32_t c) { return c == U'a' || c == U'e' || c == U'o'; }
char32_t strip_accent(char32_t c) {
    switch (c) {
        case U'á': return U'a';
        case U'é': return U'e';
        case U'í': return U'i';
        case U'ó': return U'o';
        case U'ú': case U'ü': return U'u';
        default: return c;
    }
}
// True for the u in "que" or "guerra", which is written but not spoken; in "agua" it counts,
// because an a follows. p must be a valid index; its neighbours are range-checked here.
bool is_silent_u(std::u32string_view w, std::size_t p) {
    return w[p] == U'u' && p > 0 && (w[p - 1] == U'q' || w[p - 1] == U'g') && p + 1 < w.size() &&
           (w[p + 1] == U'e' || w[p + 1] == U'i');
}

}  // namespace

// The stored tail is used unchanged as the consonant key, and the assonant key is drawn from it:
// "AE1 P IY0" gives "AE IY". An unknown word or a position past the list gives an empty key.
RhymeKey english_rhyme_key(const RhymeData& data, std::string_view word) {
    std::optional<std::uint64_t> v = fst_get(data.map, lowercase(word));
    if (!v || *v >= data.tails.size()) return {};
    const std::string& tail = data.tails[*v];
    RhymeKey key;
    key.consonant = tail;
    std::vector<std::string> phones;
    {
        const std::u32string u = to_u32(tail);
        std::u32string cur;
        for (char32_t c : u) {
            if (platform::utf8::is_white_space(c)) {
                if (!cur.empty()) phones.push_back(to_utf8(cur));
                cur.clear();
            } else {
                cur += c;
            }
        }
        if (!cur.empty()) phones.push_back(to_utf8(cur));
    }
    std::optional<std::size_t> s;
    // There is no break, so s ends at the last vowel marked 1 or 2. Without one the assonant key
    // stays empty.
    for (std::size_t i = 0; i < phones.size(); ++i) {
        auto d = stress_digit(phones[i]);
        if (is_vowel_phone(phones[i]) && d && (*d == '1' || *d == '2')) s = i;
    }
    std::string assonant;
    if (s) {
        for (std::size_t i = *s; i < phones.size(); ++i) {
            if (!is_vowel_phone(phones[i])) continue;
            if (!assonant.empty()) assonant += ' ';
            assonant += strip_digits(phones[i]);
        }
    }
    key.assonant = std::move(assonant);
    return key;
}

// Expects lowercase text and returns the index of the stressed vowel, or nullopt when no vowel
// counts. A written accent decides at once. Otherwise a word ending in a vowel, n or s is stressed
// on the last syllable but one, and others on the last: "casa" gives 1, "ciudad" gives 4.
std::optional<std::size_t> find_stressed_vowel(std::u32string_view w) {
    for (std::size_t i = 0; i < w.size(); ++i)
        if (es_accented(w[i])) return i;
    std::vector<std::size_t> pos;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (es_vowel(w[i]) && !is_silent_u(w, i)) pos.push_back(i);
    if (pos.empty()) return std::nullopt;
    std::vector<std::size_t> nuclei;
    for (std::size_t k = 0; k < pos.size(); ++k) {
        const std::size_t p = pos[k];
        // Neighbouring vowels share a syllable when one is a plain i or u; two strong ones, as in
        // "caer", stay apart.
        if (k + 1 < pos.size() && pos[k + 1] == p + 1 && !es_accented(w[p]) && !es_accented(w[p + 1]) &&
            (es_weak(w[p]) || es_weak(w[p + 1]))) {
            // If the first vowel is weak the second carries the syllable, otherwise the first
            // does: "ciudad" takes the u at 2, "causa" the a at 1. The extra step keeps the
            // partner from being counted again.
            nuclei.push_back(es_weak(w[p]) ? p + 1 : p);
            ++k;
        } else {
            nuclei.push_back(p);
        }
    }
    // pos is not empty here, so w has a last character and nuclei has an entry for back() to
    // return.
    const char32_t last = w.back();
    if ((es_vowel(last) || last == U'n' || last == U's') && nuclei.size() >= 2) return nuclei[nuclei.size() - 2];
    return nuclei.back();
}

// Both keys start at the stressed vowel. "voces" gives "oses" and "oe"; a word without a vowel
// gives an empty key.
RhymeKey spanish_rhyme_key(std::string_view word) {
    const std::u32string w = to_u32(lowercase(word));
    std::optional<std::size_t> p = find_stressed_vowel(w);
    if (!p) return {};
    const std::u32string tail = w.substr(*p);
    std::u32string base = tail;
    for (char32_t& c : base) c = strip_accent(c);

    RhymeKey key;
    // Letters treated as sounding alike are written alike, so "voces" and "poses" share a key: c
    // before e or i and z become s, v becomes b, and h is dropped.
    std::u32string cons;
    for (std::size_t i = 0; i < base.size(); ++i) {
        const char32_t c = base[i];
        const char32_t next = i + 1 < base.size() ? base[i + 1] : 0;
        switch (c) {
            case U'c': cons += (next == U'e' || next == U'i') ? U's' : U'c'; break;
            case U'g':
            case U'q':
                cons += c;
                // Steps over the silent u, so the tail of "sigue" becomes "ige".
                if (next == U'u' && i + 2 < base.size() && (base[i + 2] == U'e' || base[i + 2] == U'i')) ++i;
                break;
            case U'h': break;
            case U'v': cons += U'b'; break;
            case U'z': cons += U's'; break;
            default: cons += c;
        }
    }
    std::string consonant = to_utf8(cons);
    // The tail starts with a vowel that is one byte long without its accent, so a shorter result
    // than two bytes is a lone vowel: "café" gets only the assonant key "e".
    if (consonant.size() >= 2) key.consonant = std::move(consonant);

    struct Entry {
        std::size_t j;
        char32_t written;
        char32_t plain;
    };
    std::vector<Entry> entries;
    for (std::size_t j = 0; j < tail.size(); ++j)
        if (es_vowel(base[j]) && !is_silent_u(base, j)) entries.push_back({j, tail[j], base[j]});
    std::vector<std::vector<Entry>> groups;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // A written accent on either vowel splits them, so "María" gives "ia". Unlike in
        // find_stressed_vowel, two strong vowels are joined too, and a group can hold more than
        // two. base and tail share indexes because strip_accent maps one character to one.
        if (k > 0 && entries[k].j == entries[k - 1].j + 1 && !es_accented(entries[k].written) &&
            !es_accented(entries[k - 1].written)) {
            groups.back().push_back(entries[k]);
        } else {
            groups.push_back({entries[k]});
        }
    }
    std::u32string vowels;
    for (const auto& g : groups) {
        if (g.size() == 1) {
            vowels += g[0].plain;
            continue;
        }
        // The first a, e or o stands for the group; without one, the last vowel does. In "causa"
        // the group a, u gives a, and the key is "aa".
        char32_t pick = g.back().plain;
        for (const Entry& e : g) {
            if (es_strong(e.plain)) {
                pick = e.plain;
                break;
            }
        }
        vowels += pick;
    }
    // Only the outer vowels count in a longer ending: "pájaro" has a, a, o and gives "ao".
    if (vowels.size() >= 3) vowels = std::u32string{vowels.front(), vowels.back()};
    key.assonant = to_utf8(vowels);
    return key;
}

// ---- part of speech ----

const char* upos_name(Upos u) {
    // Indexed by the enumerator's value, so the names must follow the order of Upos, and a new
    // enumerator needs its name in the same place.
    static constexpr std::array<const char*, 17> kNames{"ADJ",   "ADV",   "NOUN", "VERB", "PRON", "DET", "ADP", "AUX",   "CCONJ",
                                                        "SCONJ", "NUM",   "PART", "INTJ", "PUNCT", "SYM", "X",   "GERUND"};
    return kNames[static_cast<std::size_t>(u)];
}

namespace {

// The members of the model file: each must be given once.
void need_object(const JsonValue& v) {
    if (v.type != JsonValue::Type::Object) type_error(v, "a map");
}

std::unordered_map<std::string, std::string> read_tags(JsonValue& v) {
    need_object(v);
    std::unordered_map<std::string, std::string> out;
    out.reserve(v.members.size());
    for (auto& [k, val] : v.members) {
        if (val.type != JsonValue::Type::String) type_error(val, "a string");
        out[k] = std::move(val.string);
    }
    return out;
}

std::unordered_map<std::string, std::unordered_map<std::string, double>> read_weights(JsonValue& v) {
    need_object(v);
    std::unordered_map<std::string, std::unordered_map<std::string, double>> out;
    out.reserve(v.members.size());
    for (auto& [feature, classes] : v.members) {
        need_object(classes);
        auto& inner = out[feature];
        // A feature given twice starts afresh, so the later weights replace the earlier ones
        // instead of mixing with them.
        inner.clear();
        for (auto& [cls, w] : classes.members) {
            if (w.type != JsonValue::Type::Number) type_error(w, "f64");
            inner[cls] = w.number;
        }
    }
    return out;
}

// Order must be kept, since predict_tag settles ties by position.
std::vector<std::string> read_classes(JsonValue& v) {
    if (v.type != JsonValue::Type::Array) type_error(v, "a sequence");
    std::vector<std::string> out;
    for (JsonValue& item : v.items) {
        if (item.type != JsonValue::Type::String) type_error(item, "a string");
        out.push_back(std::move(item.string));
    }
    return out;
}

}  // namespace

// Accepts an array of exactly three elements in the order tags, weights, classes, or an object
// with those names in any order. lang is not set here, yet predict_sentence chooses its tag table
// by it, so that is left to the caller.
PosModel parse_weights_file(std::string_view text) {
    JsonValue top = read_json(text);
    PosModel m;
    if (top.type == JsonValue::Type::Array) {
        if (top.items.size() < 3)
            throw JsonReadError("invalid length " + std::to_string(top.items.size()) +
                                ", expected struct WeightsFile with 3 elements" + at(top.end));
        if (top.items.size() > 3) throw JsonReadError("trailing characters" + at(top.items[3].begin));
        m.tags = read_tags(top.items[0]);
        m.weights = read_weights(top.items[1]);
        m.classes = read_classes(top.items[2]);
        return m;
    }
    if (top.type != JsonValue::Type::Object) type_error(top, "struct WeightsFile");
    bool has_tags = false, has_weights = false, has_classes = false;
    for (auto& [key, val] : top.members) {
        bool* seen = key == "tags" ? &has_tags : key == "weights" ? &has_weights : key == "classes" ? &has_classes : nullptr;
        // Unknown members are ignored, even when repeated; only the three known ones are checked
        // for duplicates.
        if (!seen) continue;
        if (*seen) throw JsonReadError("duplicate field `" + key + "`" + at(val.begin));
        *seen = true;
        if (key == "tags") m.tags = read_tags(val);
        else if (key == "weights") m.weights = read_weights(val);
        else m.classes = read_classes(val);
    }
    for (auto [name, seen] : {std::pair{"tags", has_tags}, {"weights", has_weights}, {"classes", has_classes}})
        if (!seen) throw JsonReadError(std::string("missing field `") + name + "`" + at(top.end));
    return m;
}

namespace {

// The last three characters (Unicode scalars) of a word, or all of a shorter one.
std::string last3(const std::string& s) {
    // Steps back over continuation bytes so that no character is cut: "niños" gives "ños", which
    // is four bytes.
    std::size_t start = s.size();
    int chars = 0;
    while (start > 0 && chars < 3) {
        --start;
        while (start > 0 && platform::utf8::is_continuation(s[start])) --start;
        ++chars;
    }
    return s.substr(start);
}

std::string first1(const std::string& s) {
    if (s.empty()) return {};
    std::size_t i = 0;
    platform::utf8::decode(s, i);
    return s.substr(0, i);
}

// j is signed so that places before the sentence can be asked for. The negative tests must precede
// the cast, or -1 would become a huge index and give the end marker. The markers are static
// because a reference to them is returned.
const std::string& context_word(const std::vector<std::string>& words, long j) {
    static const std::string kStart = "-START-", kStart2 = "-START2-", kEnd = "-END-";
    if (j == -1) return kStart;
    if (j < -1) return kStart2;
    if (static_cast<std::size_t>(j) >= words.size()) return kEnd;
    return words[static_cast<std::size_t>(j)];
}

// A tag outside the table gives X. "IN" becomes ADP, so SCONJ never comes out of this table.
Upos map_penn(const std::string& t) {
    static const std::unordered_map<std::string, Upos> kMap{
        {"JJ", Upos::ADJ},    {"JJR", Upos::ADJ},   {"JJS", Upos::ADJ},   {"RB", Upos::ADV},   {"RBR", Upos::ADV},
        {"RBS", Upos::ADV},   {"WRB", Upos::ADV},   {"NN", Upos::NOUN},   {"NNS", Upos::NOUN}, {"NNP", Upos::NOUN},
        {"NNPS", Upos::NOUN}, {"VB", Upos::VERB},   {"VBD", Upos::VERB},  {"VBG", Upos::VERB}, {"VBN", Upos::VERB},
        {"VBP", Upos::VERB},  {"VBZ", Upos::VERB},  {"PRP", Upos::PRON},  {"PRP$", Upos::PRON}, {"WP", Upos::PRON},
        {"WP$", Upos::PRON},  {"DT", Upos::DET},    {"PDT", Upos::DET},   {"WDT", Upos::DET},  {"IN", Upos::ADP},
        {"MD", Upos::AUX},    {"CC", Upos::CCONJ},  {"CD", Upos::NUM},    {"RP", Upos::PART},  {"TO", Upos::PART},
        {"UH", Upos::INTJ},   {",", Upos::PUNCT},   {".", Upos::PUNCT},   {":", Upos::PUNCT},  {"``", Upos::PUNCT},
        {"''", Upos::PUNCT},  {"-LRB-", Upos::PUNCT}, {"-RRB-", Upos::PUNCT}, {"$", Upos::SYM}, {"SYM", Upos::SYM}};
    auto it = kMap.find(t);
    return it == kMap.end() ? Upos::X : it->second;
}

Upos map_universal(const std::string& t) {
    static const std::unordered_map<std::string, Upos> kMap{
        {"ADJ", Upos::ADJ},     {"ADV", Upos::ADV},   {"NOUN", Upos::NOUN}, {"PROPN", Upos::NOUN}, {"VERB", Upos::VERB},
        {"PRON", Upos::PRON},   {"DET", Upos::DET},   {"ADP", Upos::ADP},   {"AUX", Upos::AUX},    {"CCONJ", Upos::CCONJ},
        {"SCONJ", Upos::SCONJ}, {"NUM", Upos::NUM},   {"PART", Upos::PART}, {"INTJ", Upos::INTJ},  {"PUNCT", Upos::PUNCT},
        {"SYM", Upos::SYM}};
    auto it = kMap.find(t);
    return it == kMap.end() ? Upos::X : it->second;
}

}  // namespace

// These texts are the keys of the model's weights and must match them byte for byte, or
// predict_tag silently skips the feature. For "dog" in "the dog", after the tag DT, they include
// "i-1 tag DT", "i-2 word -START-" and "i+1 word -END-".
std::vector<std::string> pos_features(const std::vector<std::string>& words, std::size_t i, const std::string& prev,
                                      const std::string& prev2) {
    const std::string& w = words[i];
    const long li = static_cast<long>(i);
    return {"bias",
            "i suffix " + last3(w),
            "i pref1 " + first1(w),
            "i-1 tag " + prev,
            "i-2 tag " + prev2,
            "i tag+i-2 tag " + prev + " " + prev2,
            "i word " + w,
            "i-1 tag+i word " + prev + " " + w,
            "i-1 word " + context_word(words, li - 1),
            "i-1 suffix " + last3(context_word(words, li - 1)),
            "i-2 word " + context_word(words, li - 2),
            "i+1 word " + context_word(words, li + 1),
            "i+1 suffix " + last3(context_word(words, li + 1)),
            "i+2 word " + context_word(words, li + 2)};
}

// Sums the weights of the known features for each class and returns the class with the highest
// sum. A class that no feature mentions scores 0 and so beats a negative sum; one missing from
// classes cannot win.
std::string predict_tag(const PosModel& model, const std::vector<std::string>& features) {
    std::unordered_map<std::string, double> scores;
    if (!model.weights.empty()) {
        for (const std::string& f : features) {
            auto it = model.weights.find(f);
            if (it == model.weights.end()) continue;
            for (const auto& [cls, w] : it->second) scores[cls] += w;
        }
    }
    if (model.classes.empty()) return "NN";
    auto score = [&](const std::string& c) {
        auto it = scores.find(c);
        return it == scores.end() ? 0.0 : it->second;
    };
    // When no feature is known every score is 0, and the last class wins: "NN", "VB" gives "VB".
    std::size_t best = 0;
    double best_score = score(model.classes[0]);
    for (std::size_t k = 1; k < model.classes.size(); ++k) {
        const double s = score(model.classes[k]);
        // Ties (and unordered comparisons) go to the later class.
        if (!(best_score > s)) {
            best = k;
            best_score = s;
        }
    }
    return model.classes[best];
}

// The result has one entry per word, all of them empty when there is no model.
std::vector<std::optional<Upos>> predict_sentence(const PosModel* model, const std::vector<std::string>& words) {
    std::vector<std::optional<Upos>> out(words.size());
    if (!model) return out;
    const bool penn = model->lang == "en";
    std::string prev = "-START-", prev2 = "-START2-";
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string tag;
        auto hit = model->tags.empty() ? model->tags.end() : model->tags.find(words[i]);
        if (hit != model->tags.end()) tag = hit->second;
        else tag = predict_tag(*model, pos_features(words, i, prev, prev2));
        // The mapped tag is for the caller only. prev and prev2 carry the model's own tag, because
        // the features are built from that.
        out[i] = penn ? map_penn(tag) : map_universal(tag);
        // prev must be passed on before the next line overwrites it.
        prev2 = std::move(prev);
        prev = std::move(tag);
    }
    return out;
}

// Judges by spelling alone and sets both flags on every call. Any language other than "es" gets
// the English rules. Sizes count bytes: "quickly" has seven and passes the minimum of four, while
// "fly" has three and is not flagged.
void suffix_flags(const std::string& lang, std::string_view word, bool& adverb, bool& gerund) {
    // Words in these four sets never raise the matching flag. They must be lowercase, because the
    // word is lowercased before the lookup.
    static const std::unordered_set<std::string> kEnAdverbs{
        "only",  "family", "friendly", "early", "likely", "lonely", "lively", "lovely", "ugly",   "silly",  "holy",   "belly",
        "bully", "curly",  "burly",    "gnarly", "surly", "twirly", "pearly", "barely", "fairly", "nearly", "really", "yearly",
        "nelly", "molly",  "polly",    "holly", "lily",   "emily",  "rally",  "bally",  "dally",  "tally",  "sally",  "valley"};
    static const std::unordered_set<std::string> kEnGerunds{
        "thing",     "king",      "ring",      "sing",      "wing",       "spring",    "string",     "bring",    "during",
        "ceiling",   "evening",   "morning",   "nothing",   "something",  "anything",  "everything", "viking",   "sibling",
        "pudding",   "wedding",   "offspring", "icing",     "banking",    "clothing",  "funding",    "housing",  "farming",
        "booking",   "camping",   "coding",    "cycling",   "duckling",   "ducking",   "sting",      "swing",    "cling",
        "fling",     "sling",     "ding",      "ping",      "fitting",    "heading",   "shipping",   "shopping", "sitting",
        "standing",  "bearing",   "building",  "clearing",  "coating",    "covering",  "crossing",   "drawing",  "finding",
        "flooring",  "following", "gathering", "greeting",  "handling",   "hearing",   "holding",    "keeping",  "landing",
        "leading",   "learning",  "leaving",   "listing",   "meaning",    "meeting",   "opening",    "painting", "parking",
        "passing",   "planning",  "playing",   "printing",  "reading",    "recording", "remaining",  "roofing",  "saving",
        "saying",    "serving",   "setting",   "sharing",   "siding",     "skiing",    "spelling",   "storing",  "stuffing",
        "surrounding", "training", "understanding", "warning", "washing",  "welding",   "wiring",     "working",  "writing"};
    static const std::unordered_set<std::string> kEsAdverbs{"umente", "lamente", "clemente", "elemento"};
    static const std::unordered_set<std::string> kEsGerunds{"bando",   "blando", "comando", "mando",    "cuando",
                                                            "segundo", "mundo",  "fondo",   "redondo",  "profundo",
                                                            "rotundo", "orlando", "fernando", "alejandro", "cliente"};
    const std::string w = lowercase(word);
    if (lang == "es") {
        adverb = w.size() >= 7 && ends_with(w, "mente") && !kEsAdverbs.contains(w);
        gerund = w.size() >= 5 && (ends_with(w, "ando") || ends_with(w, "iendo") || ends_with(w, "yendo")) &&
                 !kEsGerunds.contains(w);
    } else {
        adverb = w.size() >= 4 && ends_with(w, "ly") && !kEnAdverbs.contains(w);
        gerund = w.size() >= 5 && ends_with(w, "ing") && !kEnGerunds.contains(w);
    }
}

}  // namespace vantrel::language_packs
