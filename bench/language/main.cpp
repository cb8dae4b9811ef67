// The thesaurus pack on the real English source (MyThes, as the build packs it):
// - the build of the database from the gzip JSON-lines source (decode, rows, indexes) against
//   sqlite3 importing the same rows from CSV and creating the same indexes;
// - 10,000 lookups as `thesaurus_lookup` makes them (a connection per word, the five statements)
//   against sqlite3 running the same statements for the same words in one session, and against
//   `wn WORD -synsn -synsv -synsa -synsr` (WordNet) on a share of the words when it is installed.
//
// - lemmas of a 100,000-word chapter from a lemma map of realistic size (Debian's word list with
//   the stems `hunspell -s` gives, written with the pack's map writer) against `hunspell -s` on
//   the same words, when hunspell and the word list are installed;
// - part-of-speech tags of the same chapter from a generated model of realistic size (45 Penn
//   classes, 100,000 features) against Debian's Perl tagger (Lingua::EN::Tagger) on the same text,
//   and the model's load against python3's json.load of the same file;
// - the packs the build made: lemmas of the same chapter from the English lemma pack, and the
//   English part-of-speech pack's agreement with the Perl tagger on the sentences of its corpus
//   that training left out (every tenth), with its tag dictionary and on the scored words alone.
//
// usage: language-bench SOURCE.jsonl.gz WORK_DIR [PACKS_DIR]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "vantrel/language_packs/provision.hpp"
#include "vantrel/language_packs/thesaurus.hpp"
#include "vantrel/language_packs/words.hpp"

namespace fs = std::filesystem;
namespace lp = vantrel::language_packs;
using namespace vantrel;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string csv_field(const std::optional<std::string>& v) {
    if (!v) return "";
    std::string out = "\"";
    for (char c : *v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && fs::exists(fs::path(d) / program)) return true;
    return false;
}

// The lemma pack and the part-of-speech pack the build made, on real words and sentences.
void built_packs(const fs::path& packs, const fs::path& work, const std::vector<std::string>& chapter) {
    const fs::path lemma_dir = work / "lemma-en", pos_dir = work / "pos-en";
    lp::unpack_tar_gz(packs / "en.lemma.tar.gz", lemma_dir);
    lp::LemmaData lemmas;
    lemmas.map = lp::open_fst_map(read_file(lemma_dir / "en.lemma.fst"));
    lemmas.lemmas = lp::parse_string_list(read_file(lemma_dir / "en.lemmas.json"));
    std::vector<double> times;
    std::size_t changed = 0;
    for (int i = 0; i < 5; ++i) {
        auto t0 = bench::Clock::now();
        changed = 0;
        for (const auto& w : chapter) changed += lp::lemmatize(lemmas, w) != w;
        times.push_back(bench::seconds_since(t0));
    }
    std::printf("language lemma pack (%llu forms, %zu lemmas): 100,000 words (%zu changed) in %.4f s, %.0f ns a word\n",
                static_cast<unsigned long long>(lemmas.map.key_count), lemmas.lemmas.size(), changed, bench::median(times),
                bench::median(times) / 100000 * 1e9);

    lp::unpack_tar_gz(packs / "en.pos.tar.gz", pos_dir);
    lp::PosModel model = lp::parse_weights_file(read_file(pos_dir / "en.pos.json"));
    model.lang = "en";
    std::ifstream corpus(packs / "cache" / "en.pos.corpus.txt");
    std::size_t line_no = 0, tokens = 0, agree = 0, scored = 0, scored_agree = 0;
    for (std::string line; std::getline(corpus, line); ++line_no) {
        if (line_no % 10 != 9) continue;  // the held-out tenth, as the pack maker leaves it out
        std::vector<std::string> words, truth;
        std::stringstream pairs(line);
        for (std::string pair; std::getline(pairs, pair, ' ');)
            if (const auto tab = pair.find('\t'); tab != std::string::npos && tab > 0)
                words.push_back(pair.substr(0, tab)), truth.push_back(pair.substr(tab + 1));
        std::string prev = "-START-", prev2 = "-START2-";
        for (std::size_t i = 0; i < words.size(); ++i) {
            auto d = model.tags.find(words[i]);
            const bool in_dictionary = d != model.tags.end();
            std::string tag = in_dictionary ? d->second : lp::predict_tag(model, lp::pos_features(words, i, prev, prev2));
            ++tokens;
            agree += tag == truth[i];
            if (!in_dictionary) ++scored, scored_agree += tag == truth[i];
            prev2 = std::move(prev);
            prev = std::move(tag);
        }
    }
    if (tokens == 0) {
        std::printf("language part-of-speech pack: no held-out sentences in %s\n", (packs / "cache").c_str());
        return;
    }
    std::printf("language part-of-speech pack vs Lingua::EN::Tagger on %zu held-out tokens: %.2f%% agree (%.2f%% of the %zu scored)\n",
                tokens, 100.0 * static_cast<double>(agree) / static_cast<double>(tokens),
                100.0 * static_cast<double>(scored_agree) / static_cast<double>(std::max<std::size_t>(scored, 1)), scored);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: language-bench SOURCE.jsonl.gz WORK_DIR [PACKS_DIR]\n");
        return 2;
    }
    const fs::path source = argv[1], work = argv[2];
    const fs::path packs = argc == 4 ? fs::path(argv[3]) : fs::path();
    const std::string compressed = read_file(source);

    // The build: ours from the compressed source, median of three.
    std::vector<double> ours_build;
    std::vector<lp::SourceEntry> entries;
    const fs::path db = work / "en.db";
    for (int i = 0; i < 3; ++i) {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
        auto t0 = bench::Clock::now();
        entries = lp::read_thesaurus_source(compressed);
        lp::build_thesaurus_db(db, entries);
        ours_build.push_back(bench::seconds_since(t0));
    }

    // The peer's build: the same rows as CSV, imported by sqlite3, with the same indexes.
    std::size_t sense_rows = 0, relation_rows = 0;
    {
        std::ofstream senses(work / "senses.csv"), relations(work / "relations.csv");
        for (const auto& e : entries) {
            for (std::size_t i = 0; i < e.senses.size(); ++i) {
                const auto& s = e.senses[i];
                if (s.pos || s.definition) {
                    senses << csv_field(e.word) << ',' << i << ',' << csv_field(s.pos) << ',' << csv_field(s.definition) << '\n';
                    ++sense_rows;
                }
                for (auto [kind, list] : {std::pair{"syn", &s.synonyms}, {"ant", &s.antonyms}})
                    for (const auto& w : *list) {
                        if (w.empty() || w == e.word) continue;
                        relations << csv_field(e.word) << ',' << csv_field(w) << ',' << csv_field(s.pos) << ',' << kind << ','
                                  << i << '\n';
                        ++relation_rows;
                    }
            }
        }
    }
    {
        std::ofstream script(work / "import.sql");
        script << "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = NORMAL;\n"
                  "CREATE TABLE senses (word TEXT NOT NULL, sense_idx INTEGER NOT NULL, pos TEXT, definition TEXT);\n"
                  "CREATE TABLE relations (word TEXT NOT NULL, related TEXT NOT NULL, pos TEXT, kind TEXT NOT NULL,"
                  " sense_idx INTEGER NOT NULL DEFAULT 0);\n"
                  ".mode csv\n"
               << ".import " << (work / "senses.csv").string() << " senses\n"
               << ".import " << (work / "relations.csv").string() << " relations\n"
               << "CREATE INDEX idx_word ON relations(word COLLATE NOCASE);\n"
                  "CREATE INDEX idx_senses_word ON senses(word COLLATE NOCASE);\n";
    }
    std::vector<double> peer_build;
    const fs::path peer_db = work / "peer.db";
    for (int i = 0; i < 3; ++i) {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(peer_db.string() + suffix);
        peer_build.push_back(bench::run_quiet({"sqlite3", peer_db.string(), ".read " + (work / "import.sql").string()}));
    }

    // 10,000 headwords spread over the whole source.
    std::vector<std::string> words;
    const std::size_t want = 10000, step = std::max<std::size_t>(1, entries.size() / want);
    for (std::size_t i = 0; i < entries.size() && words.size() < want; i += step) words.push_back(entries[i].word);

    std::vector<double> ours_lookup;
    ours_lookup.reserve(words.size());
    std::vector<std::size_t> senses_of;
    std::size_t synonyms = 0;
    for (const auto& w : words) {
        auto t0 = bench::Clock::now();
        lp::ThesaurusResult r = lp::lookup_in_db(db, w);
        ours_lookup.push_back(bench::seconds_since(t0));
        senses_of.push_back(r.senses.size());
        for (const auto& s : r.senses) synonyms += s.synonyms.size();
    }

    // sqlite3: the same statements for the same words, in one session.
    {
        std::ofstream script(work / "lookups.sql");
        script << ".output /dev/null\n";
        for (std::size_t n = 0; n < words.size(); ++n) {
            const std::string w = sql_text(words[n]);
            script << "SELECT DISTINCT sense_idx FROM relations WHERE word = " << w
                   << " COLLATE NOCASE UNION SELECT DISTINCT sense_idx FROM senses WHERE word = " << w
                   << " COLLATE NOCASE ORDER BY sense_idx;\n"
                   << "SELECT word FROM relations WHERE word = " << w << " COLLATE NOCASE LIMIT 1;\n";
            for (std::size_t i = 0; i < senses_of[n]; ++i) {
                script << "SELECT pos, definition FROM senses WHERE word = " << w << " COLLATE NOCASE AND sense_idx = " << i
                       << " LIMIT 1;\n";
                for (const char* kind : {"syn", "ant"})
                    script << "SELECT DISTINCT related FROM relations WHERE word = " << w << " COLLATE NOCASE AND kind = '"
                           << kind << "' AND sense_idx = " << i << " AND related <> " << w << ";\n";
            }
        }
    }
    const double peer_session = bench::run_quiet({"sqlite3", db.string(), ".read " + (work / "lookups.sql").string()});

    const double ours_build_s = bench::median(ours_build), peer_build_s = bench::median(peer_build);
    std::printf("language thesaurus build (%zu headwords, %zu sense rows, %zu relation rows): %.3f s\n", entries.size(),
                sense_rows, relation_rows, ours_build_s);
    std::printf("language sqlite3 .import of the same rows and indexes: %.3f s\n", peer_build_s);
    std::printf("language ratio vs sqlite3 .import: %.2f\n", ours_build_s / peer_build_s);

    double ours_total = 0;
    for (double t : ours_lookup) ours_total += t;
    const double ours_mean = ours_total / static_cast<double>(words.size());
    const double peer_mean = peer_session / static_cast<double>(words.size());
    std::printf("language thesaurus_lookup p50 (%zu words, %zu synonyms): %.1f us\n", words.size(), synonyms,
                percentile(ours_lookup, 0.5) * 1e6);
    std::printf("language thesaurus_lookup p95: %.1f us\n", percentile(ours_lookup, 0.95) * 1e6);
    std::printf("language sqlite3 session, same statements, per word: %.1f us\n", peer_mean * 1e6);
    std::printf("language ratio vs sqlite3: %.2f\n", ours_mean / peer_mean);

    // WordNet's own program, one process per word as a writer's tool would run it, on every
    // tenth word (each run reads the dictionary files again).
    if (on_path("wn")) {
        std::vector<double> wn, ours_share;
        for (std::size_t n = 0; n < words.size(); n += 10) {
            wn.push_back(bench::run_quiet({"wn", words[n], "-synsn", "-synsv", "-synsa", "-synsr"}, 255));
            ours_share.push_back(ours_lookup[n]);
        }
        std::printf("language wn -syns per word (%zu words): %.1f us\n", wn.size(), bench::median(wn) * 1e6);
        std::printf("language ratio vs wn: %.3f\n", bench::median(ours_share) / bench::median(wn));
    } else {
        std::printf("language wn: not installed (Debian wordnet)\n");
    }

    const fs::path word_list = "/usr/share/dict/words";
    if (!on_path("hunspell") || !fs::exists(word_list)) {
        std::printf("language lemmas: hunspell or %s is not installed\n", word_list.c_str());
        return 0;
    }
    // The words of the list, lower-case letters only, and their stems as hunspell gives them.
    std::vector<std::string> vocabulary;
    {
        std::ifstream in(word_list);
        std::ofstream out(work / "vocabulary.txt");
        for (std::string w; std::getline(in, w);) {
            bool letters = !w.empty();
            for (char c : w) letters = letters && c >= 'a' && c <= 'z';
            if (!letters) continue;
            vocabulary.push_back(w);
            out << w << '\n';
        }
    }
    const std::string stems_file = (work / "stems.txt").string();
    bench::run_quiet({"sh", "-c", "hunspell -d en_US -s < '" + (work / "vocabulary.txt").string() + "' > '" + stems_file + "'"});
    std::vector<std::pair<std::string, std::uint64_t>> keys;
    lp::LemmaData lemmas;
    {
        std::unordered_map<std::string, std::uint64_t> index;
        std::ifstream in(stems_file);
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            const std::string word = line.substr(0, space), stem = line.substr(space + 1);
            if (word == stem) continue;
            auto [it, added] = index.emplace(stem, lemmas.lemmas.size());
            if (added) lemmas.lemmas.push_back(stem);
            keys.emplace_back(word, it->second);
        }
    }
    const std::size_t key_count = keys.size();
    lemmas.map = lp::open_fst_map(lp::write_fst_map(std::move(keys)));

    // A chapter of 100,000 words from the list, capitalised at sentence starts.
    std::vector<std::string> chapter;
    {
        std::ofstream out(work / "chapter.txt");
        for (std::size_t i = 0; chapter.size() < 100000; ++i) {
            std::string w = vocabulary[(i * 7919) % vocabulary.size()];
            if (i % 12 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            out << w << '\n';
            chapter.push_back(std::move(w));
        }
    }
    std::vector<double> ours_lemmas, peer_lemmas;
    std::size_t changed = 0;
    for (int i = 0; i < 5; ++i) {
        auto t0 = bench::Clock::now();
        changed = 0;
        for (const auto& w : chapter) changed += lp::lemmatize(lemmas, w) != w;
        ours_lemmas.push_back(bench::seconds_since(t0));
        peer_lemmas.push_back(
            bench::run_quiet({"sh", "-c", "hunspell -d en_US -s < '" + (work / "chapter.txt").string() + "'"}));
    }
    const double ours_l = bench::median(ours_lemmas), peer_l = bench::median(peer_lemmas);
    std::printf("language lemmatize 100,000 words (%zu keys, %zu lemmas, %zu words changed): %.4f s\n", key_count,
                lemmas.lemmas.size(), changed, ours_l);
    std::printf("language hunspell -s on the same words: %.4f s\n", peer_l);
    std::printf("language ratio vs hunspell -s: %.4f\n", ours_l / peer_l);

    // A model of realistic size: the features the tagger asks for over the chapter, each with
    // weights for four of the 45 classes, and a tag for the 10,000 first words of the list.
    static const char* kPenn[] = {"CC", "CD", "DT", "EX", "FW", "IN", "JJ", "JJR", "JJS", "LS", "MD", "NN", "NNS", "NNP", "NNPS",
                                  "PDT", "POS", "PRP", "PRP$", "RB", "RBR", "RBS", "RP", "SYM", "TO", "UH", "VB", "VBD", "VBG",
                                  "VBN", "VBP", "VBZ", "WDT", "WP", "WP$", "WRB", "#", "$", "''", "``", "(", ")", ",", ".", ":"};
    const std::size_t classes = sizeof kPenn / sizeof *kPenn;
    std::vector<std::vector<std::string>> sentences;
    for (std::size_t i = 0; i < chapter.size(); i += 15)
        sentences.emplace_back(chapter.begin() + static_cast<std::ptrdiff_t>(i),
                               chapter.begin() + static_cast<std::ptrdiff_t>(std::min(chapter.size(), i + 15)));
    const fs::path model_file = work / "en.pos.json";
    {
        auto quoted = [](const std::string& t) {
            std::string out = "\"";
            for (char c : t) {
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            return out + "\"";
        };
        std::unordered_map<std::string, std::size_t> features;
        for (const auto& s : sentences)
            for (std::size_t i = 0; i < s.size() && features.size() < 100000; ++i)
                for (auto& f : lp::pos_features(s, i, kPenn[i % classes], kPenn[(i + 7) % classes]))
                    features.emplace(std::move(f), features.size());
        std::ofstream out(model_file);
        out << "{\"classes\": [";
        for (std::size_t c = 0; c < classes; ++c) out << (c ? ", " : "") << quoted(kPenn[c]);
        out << "], \"tags\": {";
        for (std::size_t i = 0; i < 10000 && i < vocabulary.size(); ++i)
            out << (i ? ", " : "") << quoted(vocabulary[i * 7 % vocabulary.size()]) << ": " << quoted(kPenn[i % classes]);
        out << "}, \"weights\": {";
        bool first = true;
        for (const auto& [f, n] : features) {
            out << (first ? "" : ", ") << quoted(f) << ": {";
            first = false;
            for (std::size_t k = 0; k < 4; ++k)
                out << (k ? ", " : "") << quoted(kPenn[(n * 31 + k * 11) % classes]) << ": " << (static_cast<double>((n * 7 + k) % 97) - 48) / 16;
            out << "}";
        }
        out << "}}";
    }
    const std::string model_text = read_file(model_file);
    std::vector<double> ours_load, peer_load;
    lp::PosModel model;
    for (int i = 0; i < 5; ++i) {
        auto t0 = bench::Clock::now();
        model = lp::parse_weights_file(model_text);
        ours_load.push_back(bench::seconds_since(t0));
    }
    model.lang = "en";
    if (on_path("python3")) {
        // The interpreter's own start is timed apart and taken off.
        std::vector<double> bare;
        for (int i = 0; i < 5; ++i) {
            bare.push_back(bench::run_quiet({"python3", "-c", "import json"}));
            peer_load.push_back(bench::run_quiet({"python3", "-c", "import json; json.load(open('" + model_file.string() + "'))"}));
        }
        const double load = bench::median(ours_load), peer = bench::median(peer_load) - bench::median(bare);
        std::printf("language part-of-speech model load (%.1f MB, %zu features): %.4f s\n",
                    static_cast<double>(model_text.size()) / 1e6, model.weights.size(), load);
        std::printf("language python3 json.load of the same file: %.4f s\n", peer);
        std::printf("language ratio vs python3 json.load: %.2f\n", load / peer);
    }

    std::vector<double> ours_tags;
    std::size_t tagged = 0;
    for (int i = 0; i < 5; ++i) {
        auto t0 = bench::Clock::now();
        tagged = 0;
        for (const auto& s : sentences)
            for (const auto& t : lp::predict_sentence(&model, s)) tagged += t.has_value();
        ours_tags.push_back(bench::seconds_since(t0));
    }
    std::printf("language pos_tag 100,000 words (%zu tagged): %.4f s\n", tagged, bench::median(ours_tags));
    const bool perl_tagger = bench::run_quiet({"perl", "-MLingua::EN::Tagger", "-e", "1"}) >= 0;
    if (perl_tagger) {
        {
            std::ofstream text(work / "chapter-text.txt");
            for (const auto& s : sentences) {
                for (std::size_t i = 0; i < s.size(); ++i) text << (i ? " " : "") << s[i];
                text << ". ";
            }
        }
        const std::string script = "use Lingua::EN::Tagger; my $p = Lingua::EN::Tagger->new; local $/; open my $f, '<', '" +
                                   (work / "chapter-text.txt").string() + "'; my $t = <$f>; print $p->add_tags($t);";
        std::vector<double> peer_tags;
        for (int i = 0; i < 3; ++i) peer_tags.push_back(bench::run_quiet({"perl", "-e", script}));
        std::printf("language Lingua::EN::Tagger on the same text: %.4f s\n", bench::median(peer_tags));
        std::printf("language ratio vs Lingua::EN::Tagger: %.4f\n", bench::median(ours_tags) / bench::median(peer_tags));
    } else {
        std::printf("language Lingua::EN::Tagger: not installed (Debian liblingua-en-tagger-perl)\n");
    }
    if (!packs.empty()) built_packs(packs, work, chapter);
    return 0;
}
