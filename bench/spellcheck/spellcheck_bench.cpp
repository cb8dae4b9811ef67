// check_text over a 100,000-word English text through the real command, against `hunspell -l`
// on the same text with the same dictionary; and the time to the first answer for a language
// whose checker is not loaded yet.
//   vantrel-bench-spellcheck <resource folder> <work folder>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "bench_timing.hpp"
#include "dispatch.hpp"
#include "startup.hpp"
#include "vantrel/command_api/spellcheck_state.hpp"

using namespace vantrel;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

namespace {

constexpr std::size_t kWords = 100000;

std::vector<std::string> read_word_list(const fs::path& dic) {
    // The dictionary's own stems (flags cut off), lower-case letters only: prose vocabulary.
    std::ifstream in(dic);
    std::string line;
    std::getline(in, line);  // the count
    std::vector<std::string> words;
    while (std::getline(in, line)) {
        std::string w = line.substr(0, line.find('/'));
        bool plain = w.size() >= 2 && w.size() <= 12;
        for (char c : w) plain = plain && c >= 'a' && c <= 'z';
        if (plain) words.push_back(w);
    }
    return words;
}

// Prose-like text: words drawn with a Zipf-like weight, sentences of 8 to 20 words, about one
// word in fifty with a typing slip.
std::string make_text(const std::vector<std::string>& vocabulary) {
    std::mt19937 rng(17);
    std::vector<double> weights(vocabulary.size());
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 10);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> slip(0, 49), sentence(8, 20), letter(0, 25);
    std::string text;
    int left = sentence(rng);
    bool capital = true;
    for (std::size_t i = 0; i < kWords; ++i) {
        std::string w = vocabulary[pick(rng)];
        if (slip(rng) == 0 && w.size() > 3) w[w.size() / 2] = static_cast<char>('a' + letter(rng));
        if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        text += w;
        capital = --left == 0;
        if (capital) {
            text += ".\n";
            left = sentence(rng);
        } else {
            text += ' ';
        }
    }
    return text;
}

std::size_t hunspell_count(const fs::path& dict, const fs::path& file) {
    std::string cmd = "hunspell -l -d '" + dict.string() + "' < '" + file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 0;
    std::size_t lines = 0;
    int c;
    while ((c = std::fgetc(p)) != EOF) lines += c == '\n';
    ::pclose(p);
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: vantrel-bench-spellcheck <resource folder> <work folder>\n";
        return 2;
    }
    const fs::path resources = argv[1];
    const fs::path work = argv[2];
    fs::create_directories(work);
    const fs::path en = resources / "dictionaries" / "en" / "en_US";
    const std::string text = make_text(read_word_list(en.string() + ".dic"));
    const fs::path text_file = work / "text-100k.txt";
    std::ofstream(text_file) << text;

    auto app = app::make_application(work / "data");
    command_api::configure_spellcheck(app->context->states.spellcheck, work / "data", resources);
    auto call = [&](const std::string& lang, const std::string& t) {
        return app->dispatcher->call("check_text", {{"text", t}, {"lang", lang}});
    };

    // Time to the first answer while the language's checker is not loaded, then the next one.
    for (const char* lang : {"es", "en"}) {
        auto t0 = Clock::now();
        app::Answer a = call(lang, "Una frase corta.");
        double first = seconds_since(t0);
        t0 = Clock::now();
        call(lang, "Una frase corta.");
        double second = seconds_since(t0);
        if (!a.ok) {
            std::cerr << "spellcheck: check_text failed: " << a.value.dump() << "\n";
            return 1;
        }
        std::printf("spellcheck first answer %s (checker not loaded): %.1f ms\n", lang, first * 1000);
        std::printf("spellcheck next answer %s: %.2f ms\n", lang, second * 1000);
    }

    // The whole text through the command (checker loaded), and from cold as hunspell runs it.
    std::vector<double> warm, cold, peer;
    std::size_t ours = 0;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        app::Answer a = call("en", text);
        warm.push_back(seconds_since(t0));
        ours = a.value.size();
    }
    for (int i = 0; i < 3; ++i) {
        auto fresh = app::make_application(work / "data");
        command_api::configure_spellcheck(fresh->context->states.spellcheck, work / "data", resources);
        auto t0 = Clock::now();
        fresh->dispatcher->call("check_text", {{"text", text}, {"lang", "en"}});
        cold.push_back(seconds_since(t0));
        std::string cmd_file = text_file.string();
        double t = bench::run_quiet({"sh", "-c", "hunspell -l -d '" + en.string() + "' < '" + cmd_file + "'"});
        if (t < 0) {
            std::cerr << "spellcheck: hunspell did not run (scripts/deps installs it)\n";
            return 1;
        }
        peer.push_back(t);
    }
    const std::size_t theirs = hunspell_count(en, text_file);
    const double w = bench::median(warm), c = bench::median(cold), h = bench::median(peer);
    std::printf("spellcheck check_text 100k words (checker loaded): %.1f ms\n", w * 1000);
    std::printf("spellcheck check_text 100k words (from cold, load included): %.1f ms\n", c * 1000);
    std::printf("spellcheck hunspell -l 100k words: %.1f ms\n", h * 1000);
    std::printf("spellcheck misspellings found: %zu (hunspell -l: %zu)\n", ours, theirs);
    std::printf("spellcheck ratio vs hunspell -l: %.2f\n", c / h);
    return 0;
}
