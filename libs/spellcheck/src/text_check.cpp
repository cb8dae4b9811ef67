#include "vantrel/spellcheck/text_check.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/locid.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "vantrel/db_index/sqlite.hpp"
#include "vantrel/logging/log.hpp"

namespace vantrel::spellcheck {
namespace {

constexpr std::string_view kTextCheckTarget = "spellcheck";

// The typewriter apostrophe and the typographic one that writers' quotes turn it into.
bool is_apostrophe(UChar32 c) { return c == U'\'' || c == 0x2019; }

bool is_letter(UChar32 c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

bool is_digit(UChar32 c) { return (c >= '0' && c <= '9') || (c >= 0x80 && u_isdigit(c)); }

// A word is a run of letters, digits and apostrophes; one that holds a digit is not checked.
bool is_word_char(UChar32 c) { return is_apostrophe(c) || is_letter(c) || is_digit(c); }

// The code points of UTF-8 text with the byte offset each starts at (one past the end last).
struct Decoded {
    std::vector<UChar32> cps;
    std::vector<std::size_t> offsets;
};

Decoded decode(std::string_view s) {
    Decoded d;
    d.cps.reserve(s.size());
    d.offsets.reserve(s.size() + 1);
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        d.offsets.push_back(static_cast<std::size_t>(i));
        UChar32 c;
        U8_NEXT(p, i, n, c);
        d.cps.push_back(c < 0 ? 0xFFFD : c);
    }
    d.offsets.push_back(static_cast<std::size_t>(n));
    return d;
}

}  // namespace

nlohmann::ordered_json to_json(const Misspelling& m) {
    nlohmann::ordered_json j;
    j["start"] = m.start;
    j["end"] = m.end;
    j["word"] = m.word;
    return j;
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (U_SUCCESS(status) && n->isNormalized(src, status) && U_SUCCESS(status)) {
        std::string out;
        src.toUTF8String(out);  // also turns invalid sequences into U+FFFD, as the slow path does
        return out;
    }
    status = U_ZERO_ERROR;
    icu::UnicodeString dst = n->normalize(src, status);
    std::string out;
    (U_SUCCESS(status) ? dst : src).toUTF8String(out);
    return out;
}

std::string lower(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

namespace {

bool starts_with_ascii_nocase(const std::vector<UChar32>& cps, std::size_t at, std::size_t end, std::string_view what) {
    if (end - at < what.size()) return false;
    for (std::size_t k = 0; k < what.size(); ++k) {
        UChar32 c = cps[at + k];
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != static_cast<unsigned char>(what[k])) return false;
    }
    return true;
}

// Whether the run of text without white space [from, to) is a web or mail address: it holds
// "://", begins with "www." after any opening punctuation, or holds a "@" between a letter or
// digit and a domain with a dot.
bool is_address(const std::vector<UChar32>& cps, std::size_t from, std::size_t to) {
    std::size_t at = from;
    while (at < to && !is_letter(cps[at]) && !is_digit(cps[at])) ++at;
    if (starts_with_ascii_nocase(cps, at, to, "www.")) return true;
    // The last dot that a letter or digit follows: a domain after a "@" needs one.
    std::size_t last_dot = 0;
    for (std::size_t k = from; k + 1 < to; ++k)
        if (cps[k] == '.' && (is_letter(cps[k + 1]) || is_digit(cps[k + 1]))) last_dot = k;
    for (std::size_t k = from; k < to; ++k) {
        if (cps[k] == ':' && k + 2 < to && cps[k + 1] == '/' && cps[k + 2] == '/') return true;
        if (cps[k] == '@' && k > from && (is_letter(cps[k - 1]) || is_digit(cps[k - 1])) && last_dot > k + 1)
            return true;
    }
    return false;
}

bool is_space(UChar32 c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || u_isUWhiteSpace(c); }

}  // namespace

std::vector<Misspelling> scan_words(std::string_view text) {
    std::vector<Misspelling> words;
    const Decoded d = decode(text);
    const std::size_t n = d.cps.size();
    // Web and mail addresses are not prose: the end of the address the scan is in, if any.
    std::size_t address_end = 0;
    std::size_t i = 0;
    while (i < n) {
        if (i >= address_end && !is_space(d.cps[i]) && (i == 0 || is_space(d.cps[i - 1]))) {
            std::size_t end = i;
            while (end < n && !is_space(d.cps[end])) ++end;
            if (is_address(d.cps, i, end)) address_end = end;
        }
        if (i < address_end) {
            i = address_end;
            continue;
        }
        if (!is_word_char(d.cps[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        bool digits = false;
        while (j < n && is_word_char(d.cps[j])) digits |= is_digit(d.cps[j++]);
        std::size_t s = i;
        while (s < j && is_apostrophe(d.cps[s])) ++s;
        std::size_t e = j;
        while (e > s && is_apostrophe(d.cps[e - 1])) --e;
        // Letters joined to digits ("2nd", "mp3", "H2O") are numbers, codes and names, not words.
        if (s < e && !digits)
            words.push_back(Misspelling{s, e, std::string(text.substr(d.offsets[s], d.offsets[e] - d.offsets[s]))});
        i = j;
    }
    return words;
}

std::vector<Misspelling> check_text(SpellcheckData& data, std::string_view text, std::string_view lang) {
    Checker& checker = checker_for(data, lang);
    const std::string normalised = nfc(text);
    std::vector<Misspelling> out;
    // Prose repeats its words: each distinct word asks the checker once per call.
    std::unordered_map<std::string_view, bool> known;
    const bool has_custom = !data.custom_words.empty();
    // Inner apostrophes split words only after the whole word was refused, so the parts it holds
    // must outlive the map that refers to them.
    std::vector<std::unique_ptr<std::string>> parts;
    auto correct = [&](std::string_view word) {
        auto it = known.find(word);
        if (it != known.end()) return it->second;
        const std::string w(word);
        bool ok = has_custom && (data.custom_words.contains(w) || data.custom_words.contains(lower(w)));
        if (!ok) ok = checker.spell(w);
        known.emplace(word, ok);
        return ok;
    };
    std::vector<Misspelling> words = scan_words(normalised);
    for (const Misspelling& w : words) {
        if (correct(w.word)) continue;
        // A word with an inner apostrophe ("O'Higgins", "rock'n'roll", "l'ami") is checked whole
        // first; refused whole, each part between the apostrophes is checked on its own.
        const Decoded d = decode(w.word);
        bool split = false;
        std::size_t from = 0;
        for (std::size_t k = 0; k <= d.cps.size(); ++k) {
            if (k < d.cps.size() && !is_apostrophe(d.cps[k])) continue;
            if (k == d.cps.size() && !split) break;
            split = true;
            if (k > from) {
                parts.push_back(std::make_unique<std::string>(
                    w.word.substr(d.offsets[from], d.offsets[k] - d.offsets[from])));
                if (!correct(*parts.back())) out.push_back(Misspelling{w.start + from, w.start + k, *parts.back()});
            }
            from = k + 1;
        }
        if (!split) out.push_back(w);
    }
    return out;
}

std::vector<std::string> suggest(SpellcheckData& data, std::string_view word, std::string_view lang) {
    Checker& checker = checker_for(data, lang);
    // Hunspell takes NUL-terminated text: a word with a NUL inside has nothing to suggest.
    if (word.find('\0') != std::string_view::npos) return {};
    return checker.suggest(nfc(word));
}

std::vector<Misspelling> thesaurus_crosscheck(const std::filesystem::path& db, std::vector<Misspelling> misspellings) {
    if (misspellings.empty()) return misspellings;
    std::optional<db_index::Connection> conn;
    // Read-only and never created: a pack being removed or re-indexed must not gain an empty file.
    try {
        conn.emplace(db_index::Connection::open_reader(std::filesystem::absolute(db)));
    } catch (const db_index::IndexError& e) {
        logging::debug(kTextCheckTarget, "crosscheck: cannot open {}: {}", db.string(), e.detail());
        return misspellings;
    }
    const char* sql =
        "SELECT EXISTS(SELECT 1 FROM relations WHERE word = ?1 COLLATE NOCASE) OR "
        "EXISTS(SELECT 1 FROM senses WHERE word = ?1 COLLATE NOCASE)";
    std::unordered_set<std::string> found;
    bool failed = false;
    try {
        auto stmt = conn->prepare(sql);
        for (const Misspelling& m : misspellings) {
            stmt.reset();
            if (!stmt.bind(1, m.word).step()) throw db_index::IndexError::sqlite("no row");
            if (stmt.opt_integer(0).value_or(0) != 0) found.insert(m.word);
        }
    } catch (const db_index::IndexError& e) {
        failed = true;
        logging::debug(kTextCheckTarget, "crosscheck: abandoned on {}: {}", db.string(), e.detail());
    }
    if (failed || found.empty()) return misspellings;
    std::vector<Misspelling> kept;
    for (Misspelling& m : misspellings)
        if (!found.contains(m.word)) kept.push_back(std::move(m));
    return kept;
}

}  // namespace vantrel::spellcheck
