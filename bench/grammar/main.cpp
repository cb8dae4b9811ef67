// Times check_grammar's road (form encoding, the POST, reading the answer, the character ranges)
// on a 200 KB chapter that draws 2,000 matches from the test stand-in server, against curl posting
// the same form to the same server. Median of seven runs each, after one warm-up.
//
// usage: grammar-bench DATA_DIR STANDIN_JAR
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bench_timing.hpp"
#include "vantrel/languagetool/engine.hpp"

namespace fs = std::filesystem;
using namespace vantrel;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: grammar-bench DATA_DIR STANDIN_JAR\n");
        return 2;
    }
    const fs::path data = argv[1], jar = argv[2];
    languagetool::LtConfig cfg = languagetool::pinned_config();
    cfg.dir = data / "languagetool";
    cfg.zip_sha256 = std::string(64, '0');
    fs::create_directories(languagetool::server_jar_path(cfg.dir, cfg.lt_version).parent_path());
    fs::copy_file(jar, languagetool::server_jar_path(cfg.dir, cfg.lt_version), fs::copy_options::overwrite_existing);
    std::ofstream(cfg.dir / "version.json") << languagetool::version_json_text({cfg.lt_version, cfg.zip_sha256, "java", true});

    // 200 KB of prose in which every 16th word is written twice: 2,000 matches.
    std::string text;
    const char* words[] = {"the", "river", "ran", "quietly", "past", "old", "houses", "where", "nobody", "lived"};
    for (int i = 0; text.size() < 200 * 1024; ++i) {
        text += words[i % 10];
        text += (i % 16 == 15 && i / 16 < 2000) ? std::string(" ") + words[i % 10] + " " : std::string(" ");
    }
    const std::string form = languagetool::check_form(text, "en", {}, {});
    std::ofstream(data / "form.txt", std::ios::binary) << form;

    languagetool::LanguageToolEngine engine(cfg);
    try {
        engine.start();
        std::size_t matches = engine.check(text, "en").size();
        std::vector<double> ours, peer;
        const std::string url = "http://127.0.0.1:" + std::to_string(*engine.server_port()) + "/v2/check";
        const std::vector<std::string> curl{"curl", "-s", "-o", "/dev/null", "--fail", "-H",
                                            "Content-Type: application/x-www-form-urlencoded", "--data-binary",
                                            "@" + (data / "form.txt").string(), url};
        bench::run_quiet(curl);
        for (int i = 0; i < 7; ++i) {
            auto t0 = bench::Clock::now();
            matches = languagetool::grammar_issues(engine.check(text, "en"), text).size();
            ours.push_back(bench::seconds_since(t0));
            peer.push_back(bench::run_quiet(curl));
        }
        engine.stop();
        const double a = bench::median(ours), b = bench::median(peer);
        std::printf("grammar check 200 KB (%zu matches): %.4f s\n", matches, a);
        std::printf("grammar curl post of the same form: %.4f s\n", b);
        std::printf("grammar ratio vs curl: %.2f\n", b > 0 ? a / b : 0.0);
    } catch (const languagetool::LtError& e) {
        std::fprintf(stderr, "grammar-bench: %s\n", e.what());
        engine.stop();
        return 1;
    }
    return 0;
}
