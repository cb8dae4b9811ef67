/*
 * Puts a UTF-8 interface around one Hunspell handle. Words are converted to the dictionary's own
 * encoding on the way in and suggestions back to UTF-8 on the way out; UTF-8 dictionaries, and
 * those whose encoding has no converter, skip that step. A word that cannot be converted counts as
 * not known and gets no suggestions. The converters keep state between calls, so calls on one
 * Checker must not overlap.
 */
#include "vantrel/spellcheck/checker.hpp"

#include <hunspell.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/paths.hpp"
#include "vantrel/spellcheck/error.hpp"

namespace vantrel::spellcheck {
namespace {

constexpr std::string_view kTarget = "spellcheck";

// Case and dashes are ignored, so "utf-8", "UTF-8" and "UTF8" all match. An empty name counts as
// UTF-8 as well.
bool is_utf8_name(std::string enc) {
    // The lambda takes unsigned char because toupper is undefined for negative char values.
    std::transform(enc.begin(), enc.end(), enc.begin(), [](unsigned char c) { return std::toupper(c); });
    enc.erase(std::remove(enc.begin(), enc.end(), '-'), enc.end());
    return enc.empty() || enc == "UTF8";
}

// Hunspell's names as the system's converter knows them: "microsoft-cp1251" is "CP1251",
// "ISCII-DEVANAGARI" has no converter and stays as it is (the open then fails and words go through
// unchanged).
std::string iconv_name(std::string enc) {
    // The lowered copy is used only to compare the prefix; the result is cut from the original, so
    // the rest keeps its case. 10 is the length of "microsoft-".
    std::string lower = enc;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.rfind("microsoft-", 0) == 0) return enc.substr(10);
    return enc;
}

// Owns one iconv descriptor for one direction. Copying is disabled because two owners would close
// the same descriptor twice.
class Converter {
public:
    Converter(const std::string& to, const std::string& from) : cd_(::iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) ::iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    // iconv_open signals failure with the value -1, not with a null pointer. Check this before
    // calling convert.
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    /// The converted text, or nothing when some character has no counterpart.
    std::optional<std::string> convert(std::string_view in) {
        ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out;
        // A first guess that rarely needs to grow: a 3-byte word gets 3 * 4 + 8 = 20 bytes. The
        // loop doubles it when it is still too small.
        out.resize(in.size() * 4 + 8);
        // iconv wants a non-const pointer although it does not change the input bytes.
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        char* dst = out.data();
        std::size_t dst_left = out.size();
        while (src_left > 0) {
            if (::iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
                // iconv has already moved src and dst past what it converted, so the loop resumes
                // from there. Resizing may move the buffer, which is why dst is rebuilt from the
                // number of bytes used.
                if (errno == E2BIG) {
                    std::size_t used = out.size() - dst_left;
                    out.resize(out.size() * 2);
                    dst = out.data() + used;
                    dst_left = out.size() - used;
                    continue;
                }
                return std::nullopt;
            }
        }
        // A call without input writes the closing shift sequence that stateful encodings need at
        // the end of the text.
        if (::iconv(cd_, nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1)) return std::nullopt;
        out.resize(out.size() - dst_left);
        return out;
    }

private:
    iconv_t cd_;
};

// Refuses a path that is not valid UTF-8 with a load_failed error before Hunspell is asked to open
// it.
std::string path_text(const std::filesystem::path& p) {
    const std::string& s = p.native();
    if (!platform::is_valid_utf8(s)) throw SpellcheckError::load_failed("invalid path");
    return s;
}

}  // namespace

// Holds the C handle and the converter pair. A null handle is a lasting state: spell then answers
// false and suggest answers nothing.
struct Checker::Impl {
    Hunhandle* handle = nullptr;
    // Both set only for a dictionary whose encoding is not UTF-8 and that the converter knows.
    std::unique_ptr<Converter> to_dict;
    std::unique_ptr<Converter> from_dict;

    std::optional<std::string> in(std::string_view word) {
        if (!to_dict) return std::string(word);
        return to_dict->convert(word);
    }
    // Without a converter the bytes are checked instead, because a dictionary in an unconverted
    // encoding may hand back text that is not UTF-8.
    std::optional<std::string> out(const char* text) {
        if (!from_dict) {
            std::string_view s(text);
            if (!platform::is_valid_utf8(s)) return std::nullopt;
            return std::string(s);
        }
        return from_dict->convert(text);
    }
};

// Both paths are checked before the handle exists, so a refused path leaves nothing to release;
// the destructor does not run for an object whose constructor threw.
Checker::Checker(const std::filesystem::path& aff, const std::filesystem::path& dic) : impl_(std::make_unique<Impl>()) {
    const std::string aff_text = path_text(aff);
    const std::string dic_text = path_text(dic);
    impl_->handle = Hunspell_create(aff_text.c_str(), dic_text.c_str());
    const char* enc = impl_->handle ? Hunspell_get_dic_encoding(impl_->handle) : nullptr;
    encoding_ = enc ? enc : "UTF-8";
    if (!is_utf8_name(encoding_)) {
        const std::string name = iconv_name(encoding_);
        auto to = std::make_unique<Converter>(name, "UTF-8");
        auto from = std::make_unique<Converter>("UTF-8", name);
        // Both directions are needed together: with only one, words and suggestions would be in
        // different encodings.
        if (to->ok() && from->ok()) {
            impl_->to_dict = std::move(to);
            impl_->from_dict = std::move(from);
        } else {
            logging::warn(kTarget, "checker: no converter for the dictionary encoding {} of {}; words pass unconverted",
                          encoding_, aff_text);
        }
    }
}

// The handle is a plain C pointer, so destroying Impl alone would not release it.
Checker::~Checker() {
    if (impl_ && impl_->handle) Hunspell_destroy(impl_->handle);
}

// False does not only mean a spelling mistake: it is also the answer without a handle, and for a
// word with a character the dictionary's encoding lacks, such as a Cyrillic word against a Latin-1
// dictionary.
bool Checker::spell(std::string_view word) {
    if (!impl_->handle) return false;
    std::optional<std::string> w = impl_->in(word);
    if (!w) return false;
    return Hunspell_spell(impl_->handle, w->c_str()) != 0;
}

// Keeps Hunspell's order. A missing or unconvertible suggestion is logged and skipped, so the
// others still reach the caller.
std::vector<std::string> Checker::suggest(std::string_view word) {
    std::vector<std::string> out;
    if (!impl_->handle) return out;
    std::optional<std::string> w = impl_->in(word);
    if (!w) return out;
    char** list = nullptr;
    int n = Hunspell_suggest(impl_->handle, &list, w->c_str());
    if (n <= 0 || !list) return out;
    for (int i = 0; i < n; ++i) {
        if (!list[i]) {
            logging::warn(kTarget, "suggest: suggestion {} is missing", i);
            continue;
        }
        std::optional<std::string> s = impl_->out(list[i]);
        if (!s) {
            logging::warn(kTarget, "suggest: skipping suggestion {}: not valid text in the dictionary's encoding", i);
            continue;
        }
        out.push_back(std::move(*s));
    }
    // Hunspell allocated the list and must free it; `out` holds its own copies by now.
    Hunspell_free_list(impl_->handle, &list, n);
    return out;
}

}  // namespace vantrel::spellcheck
