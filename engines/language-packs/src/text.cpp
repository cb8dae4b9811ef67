/*
 * Converts text for the packs: lowercasing, and UTF-8 to code points and back.
 */
#include "vantrel/language_packs/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vantrel/platform/utf8.hpp"

namespace vantrel::language_packs {

std::string lowercase(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    // The byte count is an upper bound, since a code point takes at least one byte.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) out.push_back(platform::utf8::decode(text, i));
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) platform::utf8::append(out, c);
    return out;
}

}  // namespace vantrel::language_packs
