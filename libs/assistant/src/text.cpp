/*
 * Unicode helpers built on ICU: case mapping, code point positions, word splitting and a cue-based
 * choice between Spanish and English. The last two lower their input first, so upper-case text
 * gives the same result. Text goes in and out as UTF-8, and sizes and offsets count bytes.
 */
#include "vantrel/assistant/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>

namespace vantrel::assistant {

// The root locale keeps the result independent of the user's system, for example no Turkish
// dotless i. The byte length may change, so offsets into the input don't carry over.
std::string to_lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string to_upper(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// The end offset is added as well, so "aé" gives 0, 1, 3 and code point k spans offsets[k] to
// offsets[k + 1]. Empty text gives just 0.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    offsets.reserve(text.size() + 1);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
        offsets.push_back(static_cast<std::size_t>(i));
        UChar32 c;
        U8_NEXT(s, i, n, c);
        (void)c;
    }
    offsets.push_back(text.size());
    return offsets;
}

std::vector<std::string> tokenize(std::string_view text) {
    const std::string lower = to_lower(text);
    std::vector<std::string> tokens;
    const auto* s = reinterpret_cast<const uint8_t*>(lower.data());
    const int32_t n = static_cast<int32_t>(lower.size());
    int32_t piece = -1;
    auto flush = [&](int32_t end) {
        // The minimum is two bytes, not two characters: "a" is dropped while "é" is kept.
        if (piece >= 0 && end - piece > 1) tokens.emplace_back(lower.substr(static_cast<std::size_t>(piece), static_cast<std::size_t>(end - piece)));
        piece = -1;
    };
    for (int32_t i = 0; i < n;) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        bool word = false;
        // U8_NEXT gives a negative value for malformed bytes, which then separate words.
        if (c >= 0) {
            const int8_t type = u_charType(c);
            word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                   type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        }
        if (word) {
            if (piece < 0) piece = at;
        } else {
            flush(at);
        }
    }
    // A word that runs to the end of the text has no separator to close it.
    flush(n);
    return tokens;
}

std::string detect_language(std::string_view message) {
    static const std::array<const char*, 27> cues = {
        "cómo", "como", "qué", "que", "cuál", "cual", "dónde", "donde", "puedo", "quiero", "necesito", "tengo", "hacer",
        "crear", "abrir", "guardar", "compilar", "exportar", "instalar", "activar", "¿", "á", "é", "í", "ó", "ú", "ñ"};
    const std::string lower = to_lower(message);
    for (const char* cue : cues)
        if (lower.find(cue) != std::string::npos) return "es";
    return "en";
}

}  // namespace vantrel::assistant
