// Text preparation: the text as the model was trained to read it, and its token ids.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "vantrel/platform/utf8.hpp"
#include "vantrel/supertonic/supertonic.hpp"

namespace vantrel::supertonic {

namespace {

// Relies on decode moving `i` past the bytes it read. A code point takes at least one byte, so the
// byte count is room enough.
std::u32string decode_all(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(platform::utf8::decode(s, i));
    return out;
}

std::string encode_all(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) platform::utf8::append(out, c);
    return out;
}

// Compatibility decomposition: "é" becomes "e" plus U+0301, two code points and so two ids. If ICU
// fails, the text goes on undecomposed instead of raising an error.
std::u32string nfkd(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = icu::Normalizer2::getNFKDInstance(status);
    const icu::UnicodeString src = icu::UnicodeString::fromUTF8(platform::utf8::lossy(text));
    if (U_FAILURE(status) || !norm) return decode_all(text);
    const icu::UnicodeString out = norm->normalize(src, status);
    if (U_FAILURE(status)) return decode_all(text);
    std::string utf8;
    out.toUTF8String(utf8);
    return decode_all(utf8);
}

// Every occurrence of `from` becomes `to`, left to right.
void replace_all(std::u32string& s, std::u32string_view from, std::u32string_view to) {
    // An empty pattern would match everywhere without moving `i`, and the loop would never end.
    if (from.empty()) return;
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // compare cuts the range at the end of `s`, so a tail shorter than `from` is simply
        // unequal.
        if (s.compare(i, from.size(), from) == 0) {
            out.append(to);
            i += from.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    s = std::move(out);
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// Commas, colons, quotes and closing brackets count too, so text ending in one of them gets no
// added full stop.
bool ends_sentence(char32_t c) {
    static constexpr char32_t kClosing[] = {U'.',    U'!',    U'?',    U';',    U':',    U',',    U'\'',
                                            U'"',    U')',    U']',    U'}',    U'\u3002', U'\u300D', U'\u300F',
                                            U'\u3011', U'\u3009', U'\u300B', U'\u203A', U'\u00BB'};
    return std::find(std::begin(kClosing), std::end(kClosing), c) != std::end(kClosing);
}

}  // namespace

// The steps build on each other: "  Hello , world " collapses and trims to "Hello , world",
// tightens to "Hello, world", gains a full stop and leaves as "<en>Hello, world.</en>".
std::string preprocess_text(std::string_view text, std::string_view lang) {
    std::u32string s = nfkd(text);

    static constexpr std::pair<std::u32string_view, std::u32string_view> kReplacements[] = {
        {U"\u2013", U"-"}, {U"\u2014", U"-"}, {U"_", U" "},  {U"\u201C", U"\""}, {U"\u201D", U"\""}, {U"\u2018", U"'"},
        {U"\u2019", U"'"}, {U"`", U"'"},      {U"[", U" "},  {U"]", U" "},       {U"|", U" "},       {U"/", U" "},
        {U"#", U" "},      {U"\u2192", U" "}, {U"\u2190", U" "}, {U"@", U" at "},
    };
    // Must come before the white space pass: "a @ b" turns into "a  at  b", whose double spaces
    // are collapsed below. No replacement yields a character that another entry looks for.
    for (const auto& [from, to] : kReplacements) replace_all(s, from, to);
    static constexpr std::u32string_view kRemovals[] = {U"\u2665", U"\u2606", U"\u2661", U"\u00A9", U"\\"};
    for (auto r : kRemovals) replace_all(s, r, U"");

    // Runs of white space become one space, then both ends are trimmed.
    std::u32string collapsed;
    collapsed.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (is_white_space(s[i])) {
            while (i < s.size() && is_white_space(s[i])) ++i;
            collapsed.push_back(U' ');
        } else {
            collapsed.push_back(s[i++]);
        }
    }
    std::size_t b = 0, e = collapsed.size();
    while (b < e && is_white_space(collapsed[b])) ++b;
    while (e > b && is_white_space(collapsed[e - 1])) --e;
    s = collapsed.substr(b, e - b);

    // No space before , . ! ? ; : or an apostrophe.
    std::u32string tight;
    tight.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        static constexpr std::u32string_view kPunct = U",.!?;:'";
        // Looking one character ahead is enough, because runs of spaces are already single.
        if (s[i] == U' ' && i + 1 < s.size() && kPunct.find(s[i + 1]) != std::u32string_view::npos) continue;
        tight.push_back(s[i]);
    }
    s = std::move(tight);

    while (s.find(U"\"\"") != std::u32string::npos) replace_all(s, U"\"\"", U"\"");
    while (s.find(U"''") != std::u32string::npos) replace_all(s, U"''", U"'");

    // Empty text stays empty, so blank input becomes "<en></en>" and back() is not called on an
    // empty string.
    if (!s.empty() && !ends_sentence(s.back())) s.push_back(U'.');

    std::string out;
    // The 5 counts the tag characters around the two copies of `lang`: "<", ">", "</" and ">".
    out.reserve(s.size() + 2 * lang.size() + 5);
    out += '<';
    out += lang;
    out += '>';
    out += encode_all(s);
    out += "</";
    out += lang;
    out += '>';
    return out;
}

// Gives one id per code point, tags included. `indexer` is addressed by code point; one past its
// end gets -1 rather than being dropped, so the id count still equals the character count.
std::vector<std::int64_t> token_ids(std::string_view prepared, const std::vector<std::int64_t>& indexer) {
    std::vector<std::int64_t> ids;
    ids.reserve(prepared.size());
    for (std::size_t i = 0; i < prepared.size();) {
        const char32_t c = platform::utf8::decode(prepared, i);
        ids.push_back(c < indexer.size() ? indexer[c] : -1);
    }
    return ids;
}

}  // namespace vantrel::supertonic
