// vantrel-packmaker: builds the language packs that ship with the application from packaged data.
//
//   vantrel-packmaker thesaurus <mythes .dat file> <out .jsonl.gz>
//       A thesaurus source from a MyThes file (UTF-8 or ISO-8859-1, as its first line says): one
//       line per headword, one sense per meaning line; the part of speech from "(noun)", "(verb)",
//       "(adj)" or "(adv)"; plain and "(similar term)" items are synonyms, "(antonym)" items
//       antonyms; "(generic term)", "(related term)" and other tagged items are left out.
//   vantrel-packmaker rhyme <cmu-pronouncing-dictionary index.js> <out .rhyme.tar.gz>
//       The English rhyme pack: the first pronunciation of each word, its tail from the last
//       vowel with primary stress (else secondary stress, else the last vowel) to the end.
//   vantrel-packmaker lemma-en <en_US.aff> <en_US.dic> <WordNet dict folder> <out .tar.gz>
//   vantrel-packmaker lemma-es <es.aff> <es.dic> <out .tar.gz>
//       The lemma packs from a spelling dictionary's forms (see lemmas.hpp for the rules).
//   vantrel-packmaker pos-en <tagged corpus> <lexicon> <out .pos.tar.gz>
//       The English part-of-speech pack, trained on the corpus tag_corpus.pl writes (every tenth
//       sentence held out), with the lexicon's single-tag words as its tag dictionary.
//   vantrel-packmaker pins <out header> <name=file>...
//       A header naming each file's SHA-256, for the build to pin the packs it made.
//
// A pack command given "--recipe=FILE" options (before the command) keeps its output when the
// digest of its arguments, its input files and those recipe files (the pack maker's sources) is
// the one it wrote beside the output last time: a rebuild does not make the pack again.
//
// The output is byte for byte reproducible: sorted entries, gzip without name or time, tar
// entries with time 0.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unordered_map>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "affixes.hpp"
#include "lemmas.hpp"
#include "pos_train.hpp"
#include "vantrel/language_packs/fst.hpp"
#include "vantrel/language_packs/pack_writer.hpp"
#include "vantrel/language_packs/text.hpp"
#include "vantrel/platform/hash.hpp"

namespace lp = vantrel::language_packs;
namespace packmaker = vantrel::packmaker;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = s.find(sep, pos);
        out.emplace_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
        if (at == std::string_view::npos) return out;
        pos = at + 1;
    }
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

int make_thesaurus(const std::string& in_path, const std::string& out_path) {
    std::string text = read_file(in_path);
    std::size_t nl = text.find('\n');
    const std::string encoding = trim(text.substr(0, nl));
    if (encoding != "UTF-8") text = latin1_to_utf8(text);
    std::istringstream lines(text.substr(nl + 1));
    std::string out;
    std::string line;
    std::size_t headwords = 0;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty()) continue;
        std::vector<std::string> head = split(line, '|');
        if (head.size() != 2) throw std::runtime_error("unexpected headword line: " + line);
        const std::size_t meanings = std::stoul(head[1]);
        nlohmann::ordered_json entry;
        entry["word"] = head[0];
        entry["senses"] = nlohmann::ordered_json::array();
        for (std::size_t m = 0; m < meanings && std::getline(lines, line); ++m) {
            std::vector<std::string> items = split(trim(line), '|');
            nlohmann::ordered_json sense = nlohmann::ordered_json::object();
            const std::string& pos = items[0];
            if (pos == "(noun)" || pos == "(verb)" || pos == "(adj)" || pos == "(adv)") sense["pos"] = pos.substr(1, pos.size() - 2);
            std::vector<std::string> synonyms, antonyms;
            for (std::size_t i = 1; i < items.size(); ++i) {
                std::string item = trim(items[i]);
                const std::size_t open = item.rfind(" (");
                if (open != std::string::npos && item.back() == ')') {
                    const std::string tag = item.substr(open + 2, item.size() - open - 3);
                    item = item.substr(0, open);
                    if (tag == "similar term") synonyms.push_back(item);
                    else if (tag == "antonym") antonyms.push_back(item);
                    continue;  // generic, related and any other tagged item
                }
                if (!item.empty()) synonyms.push_back(item);
            }
            sense["synonyms"] = synonyms;
            sense["antonyms"] = antonyms;
            entry["senses"].push_back(std::move(sense));
        }
        out += entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        out += '\n';
        ++headwords;
    }
    write_file(out_path, lp::gzip_compress(out));
    std::cerr << "thesaurus: " << headwords << " headwords\n";
    return 0;
}

// The tail of a pronunciation, or empty when it has no vowel.
std::string rhyme_tail(const std::string& phones_text) {
    std::vector<std::string> phones;
    for (std::string& p : split(phones_text, ' '))
        if (!p.empty()) phones.push_back(std::move(p));
    auto last_with = [&](char stress) -> long {
        for (std::size_t i = phones.size(); i-- > 0;)
            if (!phones[i].empty() && (stress ? phones[i].back() == stress : std::isdigit(static_cast<unsigned char>(phones[i].back()))))
                return static_cast<long>(i);
        return -1;
    };
    long start = last_with('1');
    if (start < 0) start = last_with('2');
    if (start < 0) start = last_with(0);
    if (start < 0) return {};
    std::string tail;
    for (std::size_t i = static_cast<std::size_t>(start); i < phones.size(); ++i) {
        if (!tail.empty()) tail += ' ';
        tail += phones[i];
    }
    return tail;
}

int make_rhyme(const std::string& in_path, const std::string& out_path) {
    const std::string js = read_file(in_path);
    // The module is `export const dictionary = {...}`: the object after the "=" is JSON.
    const std::size_t eq = js.find("dictionary = {");
    const std::size_t open = eq == std::string::npos ? eq : eq + 13, close = js.rfind('}');
    if (open == std::string::npos || close == std::string::npos) throw std::runtime_error("no dictionary object in " + in_path);
    const nlohmann::json dict = nlohmann::json::parse(js.substr(open, close - open + 1));
    std::map<std::string, std::string> tails_of;  // lowercase word -> tail
    for (auto it = dict.begin(); it != dict.end(); ++it) {
        const std::string& word = it.key();
        if (word.find('(') != std::string::npos) continue;  // later pronunciations
        std::string tail = rhyme_tail(it.value().get<std::string>());
        if (!tail.empty()) tails_of.emplace(lp::lowercase(word), std::move(tail));
    }
    std::set<std::string> unique;
    for (const auto& [w, t] : tails_of) unique.insert(t);
    const std::vector<std::string> tails(unique.begin(), unique.end());
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    entries.reserve(tails_of.size());
    for (const auto& [w, t] : tails_of)
        entries.emplace_back(w, static_cast<std::uint64_t>(std::lower_bound(tails.begin(), tails.end(), t) - tails.begin()));
    const std::string list = nlohmann::json(tails).dump();
    write_file(out_path, lp::write_tar_gz({{"en.rhyme.fst", lp::write_fst_map(std::move(entries))}, {"en.rhyme.json", list}}));
    std::cerr << "rhyme: " << tails_of.size() << " words, " << tails.size() << " tails\n";
    return 0;
}

int make_pins(const std::string& out_path, const std::vector<std::string>& pairs) {
    std::string out = "// Made by vantrel-packmaker: the SHA-256 of each pack the build made.\n#pragma once\n";
    for (const std::string& pair : pairs) {
        const std::size_t eq = pair.find('=');
        if (eq == std::string::npos) throw std::runtime_error("expected name=file: " + pair);
        out += "#define " + pair.substr(0, eq) + " \"" + vantrel::platform::sha256_file_hex(pair.substr(eq + 1)) + "\"\n";
    }
    // Rewrite only on change, so the users of the header rebuild only when a pack changed.
    std::string old;
    try {
        old = read_file(out_path);
    } catch (const std::exception&) {
    }
    if (old != out) write_file(out_path, out);
    return 0;
}

int make_pos_en(const std::string& corpus_path, const std::string& lexicon_path, const std::string& out_path) {
    const std::vector<packmaker::TaggedSentence> all = packmaker::read_tagged_corpus(corpus_path);
    std::vector<packmaker::TaggedSentence> training;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (!packmaker::held_out(i)) training.push_back(all[i]);
    std::unordered_map<std::string, std::string> dictionary;
    std::istringstream lexicon(read_file(lexicon_path));
    for (std::string line; std::getline(lexicon, line);)
        if (const std::size_t tab = line.find('\t'); tab != std::string::npos) dictionary[line.substr(0, tab)] = line.substr(tab + 1);
    const lp::PosModel model = packmaker::train_perceptron(training, std::move(dictionary), 5);
    write_file(out_path, lp::write_tar_gz({{"en.pos.json", packmaker::weights_file_json(model)}}));
    std::cerr << "pos: " << training.size() << " sentences, " << model.weights.size() << " features, " << model.tags.size()
              << " dictionary words\n";
    return 0;
}

int make_lemmas(const std::map<std::string, std::string>& lemmas, const std::string& lang, const std::string& out_path) {
    write_file(out_path, packmaker::lemma_pack(lemmas, lang));
    std::cerr << "lemma " << lang << ": " << lemmas.size() << " forms\n";
    return 0;
}

// The digest of what a pack is made from: the command line, every input file or folder it names
// (the output, its last argument, aside) and the recipe files.
std::string cache_key(const std::vector<std::string>& args, const std::vector<std::string>& recipe) {
    namespace fs = std::filesystem;
    std::string all;
    auto add_path = [&](const fs::path& p) {
        if (fs::is_regular_file(p)) {
            all += p.string() + '=' + vantrel::platform::sha256_file_hex(p) + '\n';
        } else if (fs::is_directory(p)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const fs::path& f : files) all += f.string() + '=' + vantrel::platform::sha256_file_hex(f) + '\n';
        }
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        all += args[i];
        all += '\0';
        if (i + 1 < args.size()) add_path(args[i]);
    }
    for (const std::string& r : recipe) add_path(r);
    return vantrel::platform::sha256_hex(all);
}

int run(const std::vector<std::string>& args) {
    if (args.size() == 3 && args[0] == "thesaurus") return make_thesaurus(args[1], args[2]);
    if (args.size() == 3 && args[0] == "rhyme") return make_rhyme(args[1], args[2]);
    if (args.size() == 5 && args[0] == "lemma-en") return make_lemmas(packmaker::english_lemmas(args[1], args[2], args[3]), "en", args[4]);
    if (args.size() == 4 && args[0] == "lemma-es") return make_lemmas(packmaker::spanish_lemmas(args[1], args[2]), "es", args[3]);
    if (args.size() == 4 && args[0] == "pos-en") return make_pos_en(args[1], args[2], args[3]);
    if (args.size() >= 2 && args[0] == "pins") return make_pins(args[1], {args.begin() + 2, args.end()});
    std::cerr << "usage: vantrel-packmaker [--recipe=FILE...] thesaurus <mythes.dat> <out.jsonl.gz>\n"
                 "       vantrel-packmaker [--recipe=FILE...] rhyme <index.js> <out.rhyme.tar.gz>\n"
                 "       vantrel-packmaker [--recipe=FILE...] lemma-en <aff> <dic> <wordnet dir> <out.tar.gz>\n"
                 "       vantrel-packmaker [--recipe=FILE...] lemma-es <aff> <dic> <out.tar.gz>\n"
                 "       vantrel-packmaker [--recipe=FILE...] pos-en <corpus> <lexicon> <out.pos.tar.gz>\n"
                 "       vantrel-packmaker pins <out.hpp> <NAME=file>...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        namespace fs = std::filesystem;
        std::vector<std::string> args(argv + 1, argv + argc);
        std::vector<std::string> recipe;
        while (!args.empty() && args[0].starts_with("--recipe=")) {
            recipe.push_back(args[0].substr(9));
            args.erase(args.begin());
        }
        if (recipe.empty() || args.size() < 2) return run(args);
        const fs::path out = args.back();
        const fs::path key_file = out.string() + ".key";
        const std::string key = cache_key(args, recipe);
        std::string old;
        try {
            old = read_file(key_file);
        } catch (const std::exception&) {
        }
        if (old == key && fs::exists(out)) {
            // Made from the same inputs before: kept, and marked newer than the pack maker.
            fs::last_write_time(out, fs::file_time_type::clock::now());
            std::cerr << out.filename().string() << ": unchanged inputs, kept\n";
            return 0;
        }
        const int rc = run(args);
        if (rc == 0) write_file(key_file, key);
        return rc;
    } catch (const std::exception& e) {
        std::cerr << "vantrel-packmaker: " << e.what() << "\n";
        return 1;
    }
}
