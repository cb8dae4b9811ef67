/*
 * Turns an affix file and a word list into concrete word forms. read_affix_file builds the class
 * map keyed by flag, read_dic_file yields words with their flags, and expand_entry joins the two,
 * looking up each flag and letting apply_affix test and build each form. Parsed text is held as
 * UTF-32, so one index is one code point in flags, conditions and strip lengths alike. Results go
 * to a callback instead of a list, and the same spelling can arrive more than once with different
 * steps, so the caller settles duplicates.
 */
#include "affixes.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vantrel/language_packs/text.hpp"

namespace vantrel::packmaker {

namespace lp = language_packs;

namespace {

// Splits on whitespace of any kind, so runs of blanks between columns give no empty fields and the
// carriage return of a CRLF line is dropped too.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

// One flag per code point. The text has to be UTF-32 by now, or a flag beyond ASCII would fall
// apart into several.
std::vector<std::u32string> flags_of(std::u32string_view text) {
    std::vector<std::u32string> out;
    for (char32_t c : text) out.emplace_back(1, c);
    return out;
}

// Builds one test per letter position: "[^aeiou]y" becomes {true, "aeiou"} and {false, "y"}, so
// the size of the result is also the number of letters the word must have. A bracketed set is one
// position, which is why i jumps to its closing bracket.
std::vector<std::pair<bool, std::u32string>> parse_condition(const std::u32string& text) {
    std::vector<std::pair<bool, std::u32string>> out;
    // A lone dot gives an empty list, which fits a word of any length.
    if (text == U".") return out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == U'[') {
            const std::size_t close = text.find(U']', i);
            if (close == std::u32string::npos) throw std::runtime_error("unclosed condition: " + lp::to_utf8(text));
            std::u32string set = text.substr(i + 1, close - i - 1);
            const bool negated = !set.empty() && set[0] == U'^';
            if (negated) set.erase(0, 1);
            out.emplace_back(negated, std::move(set));
            i = close;
        } else if (text[i] == U'.') {
            out.emplace_back(true, std::u32string());  // nothing excluded: any letter
        } else {
            out.emplace_back(false, std::u32string(1, text[i]));
        }
    }
    return out;
}

// The part must be at least as long as the condition, since part[i] is not checked. A position
// fails when its negation equals membership: for {true, "aeiou"} the letter "a" is in the set and
// is refused, while "t" passes.
bool matches(const std::vector<std::pair<bool, std::u32string>>& cond, std::u32string_view part) {
    for (std::size_t i = 0; i < cond.size(); ++i) {
        const bool in = cond[i].second.find(part[i]) != std::u32string::npos;
        if (cond[i].first == in) return false;
    }
    return true;
}

}  // namespace

AffixFile read_affix_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    AffixFile aff;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = fields_of(line);
        if (f.size() < 4 || (f[0] != "PFX" && f[0] != "SFX")) continue;
        const std::u32string flag = lp::to_u32(f[1]);
        // The first line met with a flag is its header and later ones are its rules, so the order
        // in the file matters: "SFX S Y 1" opens the class, then "SFX S y ies [^aeiou]y" adds a
        // rule to it.
        auto it = aff.classes.find(flag);
        if (it == aff.classes.end()) {  // the header: flag, cross product, rule count
            AffixClass cls;
            cls.flag = flag;
            cls.prefix = f[0] == "PFX";
            cls.cross = f[2] == "Y";
            aff.classes.emplace(flag, std::move(cls));
            continue;
        }
        if (f.size() < 5) continue;
        AffixRule rule;
        rule.strip = f[2] == "0" ? std::u32string() : lp::to_u32(f[2]);
        std::u32string add = lp::to_u32(f[3]);
        // The continuation flags are cut off before the "0" test below, so "0/S" still adds
        // nothing while allowing S next. They are copied out before erase removes them.
        if (const std::size_t slash = add.find(U'/'); slash != std::u32string::npos) {
            rule.next = flags_of(std::u32string_view(add).substr(slash + 1));
            add.erase(slash);
        }
        rule.add = add == U"0" ? std::u32string() : add;
        rule.condition = parse_condition(lp::to_u32(f[4]));
        it->second.rules.push_back(std::move(rule));
    }
    return aff;
}

std::vector<DicEntry> read_dic_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<DicEntry> out;
    std::string line;
    std::getline(in, line);  // the count
    while (std::getline(in, line)) {
        // Cutting at the carriage return as well keeps it from becoming an extra flag or the
        // word's last letter.
        if (const std::size_t cut = line.find_first_of(" \t\r"); cut != std::string::npos) line.erase(cut);
        if (line.empty()) continue;
        DicEntry e;
        const std::size_t slash = line.find('/');
        e.word = lp::to_u32(line.substr(0, slash));
        if (slash != std::string::npos) e.flags = flags_of(lp::to_u32(line.substr(slash + 1)));
        if (!e.word.empty()) out.push_back(std::move(e));
    }
    return out;
}

bool apply_affix(const AffixClass& cls, const AffixRule& rule, const std::u32string& word, std::u32string& out) {
    // Both lengths are checked first because the subtractions below would wrap around for a word
    // shorter than the condition or the strip.
    if (word.size() < rule.condition.size() || word.size() < rule.strip.size()) return false;
    // Stripping the whole word and adding nothing would give an empty form.
    if (word.size() == rule.strip.size() && rule.add.empty()) return false;
    if (cls.prefix) {
        if (!matches(rule.condition, std::u32string_view(word).substr(0, rule.condition.size()))) return false;
        if (word.compare(0, rule.strip.size(), rule.strip) != 0) return false;
        out = rule.add + word.substr(rule.strip.size());
    } else {
        // The condition looks at the word before stripping: with strip "y", add "ies" and
        // condition "[^aeiou]y", "city" gives "cities" but "day" fails on its "a".
        if (!matches(rule.condition, std::u32string_view(word).substr(word.size() - rule.condition.size()))) return false;
        if (word.compare(word.size() - rule.strip.size(), rule.strip.size(), rule.strip) != 0) return false;
        out = word.substr(0, word.size() - rule.strip.size()) + rule.add;
    }
    return true;
}

void expand_entry(const AffixFile& aff, const DicEntry& entry,
                  const std::function<void(const std::u32string& form, const std::vector<AffixStep>& steps)>& out) {
    out(entry.word, {});
    auto class_of = [&](const std::u32string& flag) -> const AffixClass* {
        auto it = aff.classes.find(flag);
        return it == aff.classes.end() ? nullptr : &it->second;
    };
    // Suffixed forms first (with the suffixes each allows after it), remembered for the prefixes.
    std::vector<std::vector<AffixStep>> suffixed;
    for (const std::u32string& flag : entry.flags) {
        const AffixClass* cls = class_of(flag);
        if (!cls || cls->prefix) continue;
        for (const AffixRule& rule : cls->rules) {
            std::u32string form;
            if (!apply_affix(*cls, rule, entry.word, form)) continue;
            std::vector<AffixStep> steps{{flag, false, form}};
            out(form, steps);
            if (cls->cross) suffixed.push_back(steps);
            for (const std::u32string& next_flag : rule.next) {
                const AffixClass* next = class_of(next_flag);
                if (!next || next->prefix) continue;
                for (const AffixRule& r2 : next->rules) {
                    std::u32string form2;
                    if (!apply_affix(*next, r2, form, form2)) continue;
                    std::vector<AffixStep> two = steps;
                    two.push_back({next_flag, false, form2});
                    out(form2, two);
                    if (cls->cross) suffixed.push_back(std::move(two));
                }
            }
        }
    }
    for (const std::u32string& flag : entry.flags) {
        const AffixClass* cls = class_of(flag);
        if (!cls || !cls->prefix) continue;
        for (const AffixRule& rule : cls->rules) {
            std::u32string form;
            // A prefix that does not fit the bare entry is not tried on the suffixed forms either.
            if (!apply_affix(*cls, rule, entry.word, form)) continue;
            out(form, {{flag, true, form}});
            if (!cls->cross) continue;
            for (const std::vector<AffixStep>& s : suffixed) {
                std::u32string both;
                if (!apply_affix(*cls, rule, s.back().result, both)) continue;
                // The steps read as if the prefix came first: "un" on "do" and its form "doing"
                // gives "undo", then "undoing". The stored suffix results are prefixed again for
                // this. spanish_lemmas relies on the order to take the prefixed word as the lemma
                // of what follows.
                std::vector<AffixStep> steps{{flag, true, form}};
                for (const AffixStep& step : s) {
                    std::u32string r;
                    apply_affix(*cls, rule, step.result, r);
                    steps.push_back({step.flag, false, r});
                }
                out(both, steps);
            }
        }
    }
}

}  // namespace vantrel::packmaker
