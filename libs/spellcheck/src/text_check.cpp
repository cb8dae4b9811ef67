#include "vantrel/spellcheck/text_check.hpp"

#include <sqlite3.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/locid.h>

#include <unordered_map>
#include <unordered_set>

#include "vantrel/logging/log.hpp"

namespace vantrel::spellcheck {
namespace {

constexpr std::string_view kTarget = "spellcheck";

bool is_word_char(UChar32 c) {
    if (c == U'\'') return true;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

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

std::vector<Misspelling> scan_words(std::string_view text) {
    std::vector<Misspelling> words;
    const Decoded d = decode(text);
    const std::size_t n = d.cps.size();
    std::size_t i = 0;
    while (i < n) {
        if (!is_word_char(d.cps[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && is_word_char(d.cps[j])) ++j;
        std::size_t s = i;
        while (s < j && d.cps[s] == U'\'') ++s;
        std::size_t e = j;
        while (e > s && d.cps[e - 1] == U'\'') --e;
        if (s < e) words.push_back(Misspelling{s, e, std::string(text.substr(d.offsets[s], d.offsets[e] - d.offsets[s]))});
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
    std::vector<Misspelling> words = scan_words(normalised);
    for (const Misspelling& w : words) {
        auto it = known.find(w.word);
        bool ok;
        if (it != known.end()) {
            ok = it->second;
        } else {
            ok = has_custom && (data.custom_words.contains(w.word) || data.custom_words.contains(lower(w.word)));
            if (!ok) ok = checker.spell(w.word);
            known.emplace(w.word, ok);
        }
        if (!ok) out.push_back(w);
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
    sqlite3* conn = nullptr;
    // Read-only and never created: a pack being removed or re-indexed must not gain an empty file.
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        logging::debug(kTarget, "crosscheck: cannot open {}: {}", db.string(), conn ? sqlite3_errmsg(conn) : "out of memory");
        sqlite3_close(conn);
        return misspellings;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT EXISTS(SELECT 1 FROM relations WHERE word = ?1 COLLATE NOCASE) OR "
        "EXISTS(SELECT 1 FROM senses WHERE word = ?1 COLLATE NOCASE)";
    std::unordered_set<std::string> found;
    bool failed = sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) != SQLITE_OK;
    for (std::size_t i = 0; !failed && i < misspellings.size(); ++i) {
        const std::string& w = misspellings[i].word;
        sqlite3_reset(stmt);
        if (sqlite3_bind_text(stmt, 1, w.data(), static_cast<int>(w.size()), SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_step(stmt) != SQLITE_ROW) {
            failed = true;
            break;
        }
        if (sqlite3_column_int64(stmt, 0) != 0) found.insert(w);
    }
    if (failed) logging::debug(kTarget, "crosscheck: abandoned on {}: {}", db.string(), sqlite3_errmsg(conn));
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    if (failed || found.empty()) return misspellings;
    std::vector<Misspelling> kept;
    for (Misspelling& m : misspellings)
        if (!found.contains(m.word)) kept.push_back(std::move(m));
    return kept;
}

}  // namespace vantrel::spellcheck
