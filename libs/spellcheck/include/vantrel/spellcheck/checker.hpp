#pragma once
// One Hunspell checker, made from an affix file and a word-list file. Words go in and suggestions
// come out as UTF-8 whatever encoding the dictionary declares (`SET ISO8859-1` and the like are
// converted both ways). A checker is not safe from several threads at once: its owner serialises
// the calls (the spellcheck state's lock).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::spellcheck {

class Checker {
public:
    /// Creates the checker from the two files (Hunspell reads them now). Hunspell reports no
    /// failure: files it could not read give a checker that knows no word. Throws
    /// SpellcheckError(LoadFailed, "invalid path") when a path is not valid UTF-8.
    Checker(const std::filesystem::path& aff, const std::filesystem::path& dic);
    ~Checker();
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;

    /// True when the dictionary knows the UTF-8 word. A word the dictionary's encoding cannot
    /// represent is not known.
    bool spell(std::string_view word);
    /// Hunspell's suggestions for the UTF-8 word, in its order; entries that cannot be turned
    /// into UTF-8 are skipped (with a warning in the log).
    std::vector<std::string> suggest(std::string_view word);
    /// The encoding the dictionary declares ("UTF-8", "ISO8859-1", ...).
    const std::string& encoding() const { return encoding_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string encoding_;
};

}  // namespace vantrel::spellcheck
