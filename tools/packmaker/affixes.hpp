#pragma once
// Spelling dictionaries in the affix-file form (a ".dic" word list whose entries carry flags, and
// an ".aff" file whose prefix and suffix classes those flags name): reading both and expanding an
// entry into every word form its flags produce, with the affixes that produced each form.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vantrel::packmaker {

/// One rule of an affix class: strip `strip` from the word's start (prefix) or end (suffix), add
/// `add`, when the word's start or end matches the condition. `next` holds the flags of the
/// classes that may follow this affix (a suffix on a suffixed word).
struct AffixRule {
    std::u32string strip;
    std::u32string add;
    std::vector<std::u32string> next;
    std::vector<std::pair<bool, std::u32string>> condition;  // per position: negated, letters ("" any)
};

struct AffixClass {
    std::u32string flag;
    bool prefix = false;
    bool cross = false;  // combines with the classes of the other kind
    std::vector<AffixRule> rules;
};

struct AffixFile {
    std::map<std::u32string, AffixClass> classes;
};

struct DicEntry {
    std::u32string word;
    std::vector<std::u32string> flags;
};

/// Reads an affix file in UTF-8 ("SET UTF-8"); flags are single characters, as "FLAG UTF-8" or the
/// default single-letter flags give them.
AffixFile read_affix_file(const std::string& path);
/// Reads a word list: a count line, then "word" or "word/FLAGS" per line (anything after a blank
/// or tab is morphology and ignored).
std::vector<DicEntry> read_dic_file(const std::string& path);

/// One step of a form's making: the class applied and the form it gave.
struct AffixStep {
    std::u32string flag;
    bool prefix = false;
    std::u32string result;
};

/// Every form of an entry: the entry itself (no steps), each suffix with the suffixes it allows
/// after it, each prefix, and each prefix on each suffixed form where both classes combine.
void expand_entry(const AffixFile& aff, const DicEntry& entry,
                  const std::function<void(const std::u32string& form, const std::vector<AffixStep>& steps)>& out);

/// One affix rule on a word, or false when its condition or strip does not fit.
bool apply_affix(const AffixClass& cls, const AffixRule& rule, const std::u32string& word, std::u32string& out);

}  // namespace vantrel::packmaker
