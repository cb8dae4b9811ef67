// The language pack commands through the test driver: packs made here are served from 127.0.0.1
// with their real digests, named to the driver through VANTREL_ENGINE_DESCRIPTORS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "file_server.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "vantrel/language_packs/fst.hpp"
#include "vantrel/language_packs/pack_writer.hpp"
#include "vantrel/platform/hash.hpp"

// Runs the command driver as a child process and checks its replies, status events and files on
// disk for installing, using and removing language packs. Packs serves small archives and collects
// their descriptors, and a test writes those to a file before starting a Driver, which hands the
// path over in the environment. Commands go out as one JSON line each, and the reply is the next
// line that is not an event. Installs answer at once and report their outcome through events, so a
// test waits for those before it checks results or files.
extern char** environ;

using namespace vantrel;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace lp = language_packs;

namespace {

// VANTREL_BUILD_DIR wins when it is set. Otherwise the build folder is taken to be two levels
// above the running test binary: /b/tests/pack_test gives /b/bin/vantrel-invoke. The test binary
// must therefore sit in a direct subfolder of the build folder.
fs::path driver_path() {
    if (const char* build = std::getenv("VANTREL_BUILD_DIR")) return fs::path(build) / "bin" / "vantrel-invoke";
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vantrel-invoke";
}

// One driver process spoken to line by line; event lines are kept as they arrive.
class Driver {
public:
    // Starts the driver with its stdin and stdout on two pipes and its stderr discarded. Both
    // paths are read by the child, so the descriptor file must be complete before this runs;
    // changing the descriptors in the test afterwards does not alter that file.
    Driver(const fs::path& data_home, const fs::path& descriptors) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // The child must not keep the parent's ends. If it held in[1], its own stdin would still
        // have a writer after finish() closes to_, and it would never see the end of its input.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> env;
        // Copies the environment without the two variables set below. A variable inherited from
        // the shell would otherwise appear twice, and a lookup could pick the old value.
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("XDG_DATA_HOME=") && !v.starts_with("VANTREL_ENGINE_DESCRIPTORS=")) env.emplace_back(v);
        }
        env.push_back("XDG_DATA_HOME=" + data_home.string());
        env.push_back("VANTREL_ENGINE_DESCRIPTORS=" + descriptors.string());
        // envp points into the strings of env, so it is built only after the last push_back:
        // growing the vector could move the strings and leave the pointers dangling. The list must
        // end with a null pointer.
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = driver_path().string();
        char* argv[] = {exe.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // With the child's ends closed above, the driver alone holds the writing end of its
        // output, so a read returns 0 as soon as it exits. A copy of out[1] left open here would
        // make next() wait out its full timeout instead.
        to_ = in[1];
        from_ = out[0];
    }
    ~Driver() { finish(); }

    // Sends one command and reads until a line without an "event" key arrives; next() has stored
    // the events passed on the way. Replies carry no id and are matched by order alone, so one
    // command must be answered before the next is sent. A driver that ends early yields an "err"
    // value, which makes the caller's comparison fail.
    json cmd(const std::string& name, json args = json::object()) {
        std::string line = json{{"cmd", name}, {"args", std::move(args)}}.dump() + "\n";
        EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        for (;;) {
            std::optional<json> j = next();
            if (!j) return json{{"err", "driver ended"}};
            if (!j->contains("event")) return *j;
        }
    }
    // The payloads of `event` from now on (and kept from before), until `done` holds for them.
    template <class Done>
    std::vector<json> events_until(const std::string& event, Done done) {
        // The condition is tested on what is already stored before anything is read, because
        // events often arrive while cmd() waits for its reply. Nothing is consumed: a later call
        // for the same event sees the old payloads again, so clear `events` before waiting for a
        // second install of the same pack. A reply line read here is dropped, which is why
        // commands go through cmd() first.
        for (;;) {
            std::vector<json> got;
            for (const json& e : events)
                if (e["event"] == event) got.push_back(e["payload"]);
            if (done(got)) return got;
            if (!next()) {
                ADD_FAILURE() << "the driver ended before " << event << " finished";
                return got;
            }
        }
    }
    // Closing to_ is what tells the driver to stop. Its output is then drained before waitpid,
    // since a driver blocked on a full pipe could not exit. Repeated calls return the stored code,
    // so a test can check it and the destructor can still call this. A driver killed by a signal
    // gives -1.
    int finish() {
        if (pid_ <= 0) return exit_code_;
        ::close(to_);
        while (next()) {
        }
        ::close(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }
    std::vector<json> events;

private:
    // The next line (events are also kept), or none when the driver ended or stayed silent 60 s.
    std::optional<json> next() {
        for (;;) {
            // Looks in the buffer before reading, since one read can bring several lines or part
            // of one. After a chunk such as {"ok":1}\n{"ev the first line is returned and {"ev
            // stays in buf_ until the rest arrives.
            std::size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                json j = json::parse(buf_.substr(0, nl));
                buf_.erase(0, nl + 1);
                if (j.contains("event")) events.push_back(j);
                return j;
            }
            pollfd p{from_, POLLIN, 0};
            // Zero means the time ran out and a negative value that poll failed; both end the
            // wait, so a silent driver fails the test instead of hanging it.
            if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            // Zero is the end of the output. Text left in buf_ without a closing newline is not
            // returned as a line.
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1, exit_code_ = -1;
    std::string buf_;
};

// Ends when the last status is an error or the second "ready" came.
bool finished(const std::vector<json>& got) {
    // With no status yet there is no last element to look at, and back() on an empty vector is
    // undefined.
    if (got.empty()) return false;
    if (got.back()["kind"] == "error") return true;
    // An install from scratch is waited for until its second "ready". Stopping at the first would
    // leave the other one in the pipe, where it could be mistaken for the status of a later
    // install of the same pack.
    return std::count_if(got.begin(), got.end(), [](const json& s) { return s["kind"] == "ready"; }) >= 2;
}
// For installs that report "ready" a single time because the pack is already there, for those
// expected to fail, and where a second "ready" would disturb no later check. Only the last status
// counts.
bool finished_once(const std::vector<json>& got) { return !got.empty() && (got.back()["kind"] == "ready" || got.back()["kind"] == "error"); }

json kind(const char* k) { return json{{"kind", k}}; }

// The refusal repeats the code exactly as it was sent, so "EN" gives "unsupported language: EN".
json unsupported(const std::string& code) { return json{{"err", {{"kind", "invalid_input"}, {"message", "unsupported language: " + code}}}}; }

// The driver's data goes under home, while work holds the descriptor file, so neither touches the
// user's own data. Changes to `descriptors` take effect only if they are made before
// descriptor_file() is called for a new Driver.
struct Packs : ::testing::Test {
    test_support::TempDir home;
    test_support::TempDir work;
    test_support::FileServer server;
    json descriptors = json::object();
    std::map<std::string, std::string> digest;

    void serve(const std::string& pack, const std::string& lang, const std::string& name, const std::string& bytes) {
        // The lemmatization archive is sent in chunks, which states no length, while the others
        // state theirs. This covers both forms of the download status: "total" is null for the
        // first kind and a number for the second.
        server.put("/" + name, bytes, /*chunked=*/pack == "lemmatization");
        // Digests are keyed by pack and language, as in "pos.en", and computed from the very bytes
        // served, so an install passes its check unless a test overwrites the descriptor.
        digest[pack + "." + lang] = platform::sha256_hex(bytes);
        descriptors[pack][lang] = {{"url", server.url("/" + name)}, {"sha256", digest[pack + "." + lang]}};
    }
    fs::path descriptor_file() {
        fs::path p = work.path() / "descriptors.json";
        test_support::write_file(p, descriptors.dump());
        return p;
    }
    fs::path data(const std::string& rest) { return home.path() / "com.vantrel.app" / rest; }

    void SetUp() override {
        // The number stored for a word form is an index into the JSON list beside it: "running"
        // maps to 0, which is "run", and "happier" to 1, which is "happy". The rhyme pack below is
        // built the same way, with "cat" at 1 for "AE1 T".
        serve("lemmatization", "en", "en.tar.gz",
              lp::write_tar_gz({{"en.lemma.fst", lp::write_fst_map({{"ran", 0}, {"running", 0}, {"happier", 1}})},
                                {"en.lemmas.json", R"(["run", "happy"])"}}));
        serve("rhyme", "en", "en.rhyme.tar.gz",
              lp::write_tar_gz({{"en.rhyme.fst", lp::write_fst_map({{"nation", 0}, {"station", 0}, {"cat", 1}})},
                                {"en.rhyme.json", R"(["EY1 SH AH0 N", "AE1 T"])"}}));
        // A minimal tagger: "the" has a fixed tag, and a single weight favours NN for a word that
        // follows a DT. That is enough to make the word after "the" a noun.
        serve("pos", "en", "en.pos.tar.gz",
              lp::write_tar_gz({{"en.pos.json", R"({"tags": {"the": "DT"}, "weights": {"i-1 tag DT": {"NN": 1}}, "classes": ["VB", "NN"]})"}}));
        // Entries chosen for the lookup paths: "run" and "happy" have synonyms, "ran" has a sense
        // without any, and "happier" has no entry at all. The last two must be answered through
        // the lemma.
        serve("thesaurus", "en", "en_dict.jsonl.gz",
              lp::gzip_compress(R"({"word": "run", "senses": [{"pos": "verb", "synonyms": ["sprint", "dash"], "antonyms": ["walk"]}]}
{"word": "happy", "senses": [{"pos": "adj", "definition": "glad", "synonyms": ["glad"]}, {"synonyms": ["felicitous"]}]}
{"word": "ran", "senses": [{"definition": "past of run"}]}
)"));
    }
};

}  // namespace

TEST_F(Packs, StatusesAndLanguageChoiceBeforeAnyInstall) {
    Driver d(home.path(), descriptor_file());
    for (const char* cmd : {"thesaurus_get_status", "lemmatization_get_status", "rhyme_get_status", "pos_get_status"}) {
        EXPECT_EQ(d.cmd(cmd, {{"lang", "en"}}), (json{{"ok", {{"kind", "not_installed"}}}})) << cmd;
        // Codes are matched exactly: another case, a region suffix and an empty string are refused
        // just like a language that is not supported.
        for (const char* code : {"fr", "EN", "en-US", ""}) EXPECT_EQ(d.cmd(cmd, {{"lang", code}}), unsupported(code)) << cmd;
    }
    EXPECT_EQ(d.cmd("rhyme_get_status", {{"lang", "es"}}), (json{{"ok", {{"kind", "ready"}}}}));
    // A missing argument is a different failure from an unsupported language: the error is a plain
    // string naming the key and the command, not an object with a kind.
    EXPECT_EQ(d.cmd("thesaurus_get_status", json::object()),
              (json{{"err", "invalid args `lang` for command `thesaurus_get_status`: command thesaurus_get_status missing required key lang"}}));
    for (const char* cmd : {"lemmatization_install", "lemmatization_delete", "rhyme_install", "rhyme_uninstall", "pos_install",
                            "pos_uninstall", "thesaurus_install"})
        EXPECT_EQ(d.cmd(cmd, {{"lang", "de"}}), unsupported("de")) << cmd;
    // The language is checked even when there are no sentences to tag.
    EXPECT_EQ(d.cmd("pos_tag_batch", {{"lang", "EN"}, {"sentences", json::array()}}), unsupported("EN"));

    // Without packs: tokens back unchanged, Spanish rhymes by rule, suffix flags only.
    EXPECT_EQ(d.cmd("lemmatize_batch", {{"lang", "fr"}, {"tokens", {"Running", ""}}}), (json{{"ok", {"Running", ""}}}));
    EXPECT_EQ(d.cmd("lemmatize_batch", {{"lang", "en"}, {"tokens", json::array()}}), (json{{"ok", json::array()}}));
    // A token may be an object or a [word, lang] pair. "canción" rhymes from its stressed vowel
    // on, with the accent removed: "on", and "o" for the vowels alone. English without its pack
    // and the unknown code "ES" give null keys, not an error, so one bad token does not spoil the
    // batch.
    EXPECT_EQ(d.cmd("rhyme_keys_batch", {{"tokens", json::array({json{{"word", "canción"}, {"lang", "es"}}, json::array({"cat", "en"}), json{{"word", "casa"}, {"lang", "ES"}}})}}),
              json::parse(R"({"ok": [{"consonant": "on", "assonant": "o"}, {"consonant": null, "assonant": null},
                                     {"consonant": null, "assonant": null}]})"));
    EXPECT_EQ(d.cmd("rhyme_keys_batch", {{"tokens", json::array({json::array({"cat"})})}})["err"],
              "invalid args `tokens` for command `rhyme_keys_batch`: invalid length 1, expected struct RhymeToken with 2 elements");
    // Comparing the dumped text also pins the order of the keys. "Quickly" is taken for an adverb
    // by its ending, but "fly" is not although it ends in "ly" too. An empty sentence keeps its
    // place as an empty list.
    EXPECT_EQ(d.cmd("pos_tag_batch", {{"lang", "en"}, {"sentences", json::array({json::array({"Quickly", "fly"}), json::array()})}}).dump(),
              R"({"ok":[[{"word":"Quickly","upos":"ADV","is_adverb_heuristic":true,"is_gerund":false},)"
              R"({"word":"fly","upos":null,"is_adverb_heuristic":false,"is_gerund":false}],[]]})");
    // Without a thesaurus the lookup still succeeds, with no senses and the word as typed. The
    // hint is true for English, whose word forms could be installed, and false for French, which
    // has none to offer.
    EXPECT_EQ(d.cmd("thesaurus_lookup", {{"word", "Run"}, {"lang", "en"}}).dump(),
              R"({"ok":{"word":"Run","lemma_hint_available":true,"senses":[]}})");
    EXPECT_EQ(d.cmd("thesaurus_lookup", {{"word", "Run"}, {"lang", "fr"}}).dump(),
              R"({"ok":{"word":"Run","lemma_hint_available":false,"senses":[]}})");
    EXPECT_TRUE(d.events.empty());
    EXPECT_EQ(d.finish(), 0);
}

TEST_F(Packs, APackWithoutAPinnedDigestIsNotOfferedForInstall) {
    // Spanish word forms and parts of speech: an archive to download but no digest to check it by.
    descriptors["lemmatization"]["es"] = {{"url", server.url("/es.tar.gz")}, {"sha256", ""}};
    descriptors["pos"]["es"] = {{"url", server.url("/es.pos.tar.gz")}, {"sha256", ""}};
    serve("thesaurus", "es", "es_dict.jsonl.gz", lp::gzip_compress(R"({"word": "casa", "senses": [{"synonyms": ["hogar"]}]}
)"));
    Driver d(home.path(), descriptor_file());
    for (const char* cmd : {"lemmatization_get_status", "pos_get_status"}) {
        // The "installable" key appears here only where an install is ruled out; English, with its
        // digest in place, has a status without it.
        EXPECT_EQ(d.cmd(cmd, {{"lang", "es"}}), (json{{"ok", {{"kind", "not_installed"}, {"installable", false}}}})) << cmd;
        EXPECT_EQ(d.cmd(cmd, {{"lang", "en"}}), (json{{"ok", {{"kind", "not_installed"}}}})) << cmd;
    }
    // Spanish rhymes need no pack: ready, nothing to offer.
    EXPECT_EQ(d.cmd("rhyme_get_status", {{"lang", "es"}}), (json{{"ok", {{"kind", "ready"}}}}));
    // A word without synonyms offers to install word forms only where that install can succeed.
    d.cmd("thesaurus_install", {{"lang", "es"}});
    d.cmd("thesaurus_install", {{"lang", "en"}});
    // The two installs run side by side and may finish in either order. Events for English that
    // arrive during this wait are stored, so the next line finds them.
    EXPECT_EQ(d.events_until("thesaurus_status_es", finished_once).back(), kind("ready"));
    EXPECT_EQ(d.events_until("thesaurus_status_en", finished_once).back(), kind("ready"));
    EXPECT_EQ(d.cmd("thesaurus_lookup", {{"word", "casas"}, {"lang", "es"}})["ok"]["lemma_hint_available"], false);
    EXPECT_EQ(d.cmd("thesaurus_lookup", {{"word", "ran"}, {"lang", "en"}})["ok"]["lemma_hint_available"], true);
    // Asked anyway, the install refuses and says why.
    d.cmd("lemmatization_install", {{"lang", "es"}});
    EXPECT_EQ(d.events_until("lemmatization_status_es", finished_once).back()["kind"], "error");
    // The failure remains the pack's status after its event, still marked as not installable.
    json failed = d.cmd("lemmatization_get_status", {{"lang", "es"}})["ok"];
    EXPECT_EQ(failed["kind"], "error");
    EXPECT_EQ(failed["installable"], false);
    EXPECT_NE(failed["message"].get<std::string>().find("no pinned SHA-256 digest"), std::string::npos);
    EXPECT_EQ(d.finish(), 0);
}

TEST_F(Packs, InstallUseRemoveAndReloadAtStart) {
    {
        Driver d(home.path(), descriptor_file());
        for (const char* pack : {"lemmatization", "rhyme", "pos", "thesaurus"})
            EXPECT_EQ(d.cmd(std::string(pack) + "_install", {{"lang", "en"}}), (json{{"ok", nullptr}})) << pack;
        // The installs were all started before this first wait, so events of the other packs are
        // stored meanwhile and picked up by the waits further down.
        auto lemma = d.events_until("lemmatization_status_en", finished);
        ASSERT_GE(lemma.size(), 5u);
        EXPECT_EQ(lemma.front(), json::parse(R"({"kind": "downloading", "downloaded": 0, "total": null})"));
        // The number of download reports varies, so "indexing" is located from the end, ahead of
        // the last two statuses. In a list of five it is the element at index 2.
        EXPECT_EQ(lemma[lemma.size() - 3], kind("indexing"));
        EXPECT_EQ(lemma.back(), kind("ready"));
        auto thesaurus = d.events_until("thesaurus_status_en", finished);
        EXPECT_EQ(thesaurus.back(), kind("ready"));
        EXPECT_TRUE(thesaurus.front()["total"].is_number()) << "a stated length is reported";
        EXPECT_EQ(d.events_until("rhyme_status_en", finished).back(), kind("ready"));
        EXPECT_EQ(d.events_until("pos_status_en", finished).back(), kind("ready"));

        // The version file is compared byte for byte, including its indentation and the absence of
        // a final newline. It records the digest of the downloaded archive; of the three files
        // compared here, the lemmatization one alone also states an FST format version, and the
        // thesaurus has schema version 2.
        EXPECT_EQ(test_support::read_file(data("lemmatization/en/en.version.json")),
                  "{\n  \"lang\": \"en\",\n  \"source_sha256\": \"" + digest["lemmatization.en"] +
                      "\",\n  \"schema_version\": 1,\n  \"fst_format_version\": 1\n}");
        EXPECT_EQ(test_support::read_file(data("thesaurus/en/en.version.json")),
                  "{\n  \"lang\": \"en\",\n  \"source_sha256\": \"" + digest["thesaurus.en"] + "\",\n  \"schema_version\": 2\n}");
        EXPECT_EQ(test_support::read_file(data("pos/en/en.pos.version.json")),
                  "{\n  \"lang\": \"en\",\n  \"source_sha256\": \"" + digest["pos.en"] + "\",\n  \"schema_version\": 1\n}");
        for (const char* part : {"lemmatization/en/en.tar.gz.part", "thesaurus/en/en.jsonl.gz.part", "rhyme/en/en.rhyme.tar.gz.part"})
            EXPECT_FALSE(fs::exists(data(part))) << part;

        // Forms are looked up without regard to case, unknown words come back as typed, and a
        // repeated token gets its answer at each position.
        EXPECT_EQ(d.cmd("lemmatize_batch", {{"lang", "en"}, {"tokens", {"Running", "Zorbles", "ran", "ran"}}}),
                  (json{{"ok", {"run", "Zorbles", "run", "run"}}}));
        // Found under its own entry; through the lemma when the word has no relations; the hint.
        EXPECT_EQ(d.cmd("thesaurus_lookup", {{"word", "RUN"}, {"lang", "en"}}).dump(),
                  R"({"ok":{"word":"run","lemma_hint_available":false,"senses":[{"pos":"verb","synonyms":["sprint","dash"],"antonyms":["walk"]}]}})");
        // "ran" has an entry, but no synonyms or antonyms in it, so the senses of its lemma "run"
        // are returned. The reply then keeps the typed "Ran" and names the lemma, whereas "RUN"
        // above matched its own entry and came back in that entry's spelling.
        EXPECT_EQ(d.cmd("thesaurus_lookup", {{"word", "Ran"}, {"lang", "en"}}).dump(),
                  R"({"ok":{"word":"Ran","lemma":"run","lemma_hint_available":false,"senses":[{"pos":"verb","synonyms":["sprint","dash"],"antonyms":["walk"]}]}})");
        EXPECT_EQ(d.cmd("thesaurus_lookup", {{"word", "happier"}, {"lang", "en"}}).dump(),
                  R"({"ok":{"word":"happier","lemma":"happy","lemma_hint_available":false,"senses":[{"pos":"adj","definition":"glad","synonyms":["glad"],"antonyms":[]},{"synonyms":["felicitous"],"antonyms":[]}]}})");
        // The assonant key keeps the vowels of the consonant key and drops their stress digits:
        // "EY1 SH AH0 N" leaves "EY AH", and "AE1 T" leaves "AE".
        EXPECT_EQ(d.cmd("rhyme_keys_batch", {{"tokens", json::array({json::array({"Nation", "en"}), json::array({"cat", "en"}), json::array({"dog", "en"})})}}),
                  json::parse(R"({"ok": [{"consonant": "EY1 SH AH0 N", "assonant": "EY AH"}, {"consonant": "AE1 T", "assonant": "AE"},
                                         {"consonant": null, "assonant": null}]})"));
        // "the" has its tag from the fixed list; "walking" follows a DT, so the pack's one weight
        // makes it NN, shown as NOUN. The gerund flag looks at the word's ending and is set
        // independently of that tag.
        EXPECT_EQ(d.cmd("pos_tag_batch", {{"lang", "en"}, {"sentences", json::array({json::array({"the", "walking"})})}}).dump(),
                  R"({"ok":[[{"word":"the","upos":"DET","is_adverb_heuristic":false,"is_gerund":false},)"
                  R"({"word":"walking","upos":"NOUN","is_adverb_heuristic":false,"is_gerund":true}]]})");

        // Installed already: ready once, nothing downloaded.
        const std::size_t requests = server.requests().size();
        // The "ready" events of the first install are still stored and would satisfy the wait
        // below at once, so they are removed first.
        d.events.clear();
        EXPECT_EQ(d.cmd("lemmatization_install", {{"lang", "en"}}), (json{{"ok", nullptr}}));
        EXPECT_EQ(d.events_until("lemmatization_status_en", finished_once), std::vector<json>{kind("ready")});
        EXPECT_EQ(server.requests().size(), requests);
        // finish() returns only after the process has exited, so the next driver can know of the
        // packs only through what is on disk.
        EXPECT_EQ(d.finish(), 0);
    }
    {
        // A new start loads what is installed.
        Driver d(home.path(), descriptor_file());
        for (const char* cmd : {"thesaurus_get_status", "lemmatization_get_status", "rhyme_get_status", "pos_get_status"})
            EXPECT_EQ(d.cmd(cmd, {{"lang", "en"}}), (json{{"ok", {{"kind", "ready"}}}})) << cmd;
        EXPECT_EQ(d.cmd("lemmatize_batch", {{"lang", "en"}, {"tokens", {"ran"}}}), (json{{"ok", {"run"}}}));

        EXPECT_EQ(d.cmd("lemmatization_delete", {{"lang", "en"}}), (json{{"ok", nullptr}}));
        EXPECT_EQ(d.cmd("rhyme_uninstall", {{"lang", "en"}}), (json{{"ok", nullptr}}));
        // Removing Spanish rhymes succeeds although no pack exists for them, and the status
        // checked below stays "ready".
        EXPECT_EQ(d.cmd("rhyme_uninstall", {{"lang", "es"}}), (json{{"ok", nullptr}}));
        EXPECT_EQ(d.cmd("pos_uninstall", {{"lang", "en"}}), (json{{"ok", nullptr}}));
        EXPECT_EQ(d.cmd("lemmatization_get_status", {{"lang", "en"}}), (json{{"ok", {{"kind", "not_installed"}}}}));
        EXPECT_EQ(d.cmd("rhyme_get_status", {{"lang", "es"}}), (json{{"ok", {{"kind", "ready"}}}}));
        EXPECT_EQ(d.cmd("lemmatize_batch", {{"lang", "en"}, {"tokens", {"ran"}}}), (json{{"ok", {"ran"}}}));
        EXPECT_EQ(d.cmd("rhyme_keys_batch", {{"tokens", json::array({json::array({"cat", "en"})})}}), json::parse(R"({"ok": [{"consonant": null, "assonant": null}]})"));
        EXPECT_EQ(d.cmd("pos_tag_batch", {{"lang", "en"}, {"sentences", json::array({json::array({"the"})})}})["ok"][0][0]["upos"], nullptr);
        for (const char* gone : {"lemmatization/en/en.lemma.fst", "lemmatization/en/en.version.json", "rhyme/en/en.rhyme.json",
                                 "pos/en/en.pos.json", "pos/en/en.pos.version.json"})
            EXPECT_FALSE(fs::exists(data(gone))) << gone;
        // The thesaurus still answers, and now hints at the lemma pack.
        EXPECT_EQ(d.cmd("thesaurus_lookup", {{"word", "ran"}, {"lang", "en"}}).dump(),
                  R"({"ok":{"word":"ran","lemma_hint_available":true,"senses":[{"definition":"past of run","synonyms":[],"antonyms":[]}]}})");
        // Loading packs at start and removing them send no status events; in this test those come
        // from installs.
        EXPECT_TRUE(d.events.empty());
        EXPECT_EQ(d.finish(), 0);
    }
}

TEST_F(Packs, FailedInstallsReportOneErrorAndLeaveNothingHalfDone) {
    // A digest that does not match, an unpinned pack and a source that does not decode.
    descriptors["lemmatization"]["en"]["sha256"] = std::string(64, '0');
    descriptors["pos"]["en"]["sha256"] = "";
    // The first line is a valid entry, the second is empty and the third is an array instead of an
    // object. The digest registered for it is correct, so the install gets past the checksum and
    // fails while decoding.
    const std::string broken = lp::gzip_compress("{\"word\": \"a\"}\n\n[1]\n");
    server.put("/broken.jsonl.gz", broken);
    descriptors["thesaurus"]["en"] = {{"url", server.url("/broken.jsonl.gz")}, {"sha256", platform::sha256_hex(broken)}};
    Driver d(home.path(), descriptor_file());
    // The request count is taken before the unpinned install and compared after it, to show that
    // the refusal comes before any download.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(d.cmd("pos_install", {{"lang", "en"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(d.events_until("pos_status_en", finished_once),
              std::vector<json>{json::object({{"kind", "error"},
                                              {"message", "HTTP error: no pinned SHA-256 digest is configured for the en part-of-speech "
                                                          "pack; refusing to install an archive that cannot be verified"}})});
    EXPECT_EQ(server.requests().size(), before);

    EXPECT_EQ(d.cmd("lemmatization_install", {{"lang", "en"}}), (json{{"ok", nullptr}}));
    auto lemma = d.events_until("lemmatization_status_en", finished_once);
    // The replaced digest has the right length but the wrong value, so the archive is downloaded
    // in full before it is rejected. The message gives both digests.
    EXPECT_EQ(lemma.back(), (json{{"kind", "error"},
                                  {"message", "Checksum mismatch: expected " + std::string(64, '0') + ", got " + digest["lemmatization.en"]}}));
    EXPECT_EQ(std::count_if(lemma.begin(), lemma.end(), [](const json& s) { return s["kind"] == "error"; }), 1);
    EXPECT_EQ(d.cmd("lemmatization_get_status", {{"lang", "en"}})["ok"], lemma.back());
    EXPECT_FALSE(fs::exists(data("lemmatization/en/en.tar.gz.part")));

    EXPECT_EQ(d.cmd("thesaurus_install", {{"lang", "en"}}), (json{{"ok", nullptr}}));
    auto th = d.events_until("thesaurus_status_en", finished_once);
    EXPECT_EQ(th.back()["message"], "JSON parse error on line 3: invalid type: sequence, expected struct JsonlEntry at line 1 column 1");
    // Neither the database nor the version file may remain, or a later start could take the failed
    // install for a finished one.
    EXPECT_FALSE(fs::exists(data("thesaurus/en/en.db")));
    EXPECT_FALSE(fs::exists(data("thesaurus/en/en.version.json")));
    EXPECT_EQ(d.cmd("thesaurus_get_status", {{"lang", "en"}})["ok"]["kind"], "error");
    EXPECT_EQ(d.finish(), 0);
}

// The packs the build made from packaged data install offline from the resource folder.
TEST(BuiltPacks, InstallOfflineAndAnswerRealWords) {
    test_support::TempDir home;
    test_support::TempDir work;
    const fs::path none = work.path() / "descriptors.json";
    // An empty descriptor object names no download address, so these installs have to be served by
    // the packs from the build.
    test_support::write_file(none, "{}");
    Driver d(home.path(), none);
    for (const char* lang : {"en", "es"}) EXPECT_EQ(d.cmd("thesaurus_install", {{"lang", lang}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(d.cmd("rhyme_install", {{"lang", "en"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(d.events_until("rhyme_status_en", finished).back(), kind("ready"));
    EXPECT_EQ(d.events_until("thesaurus_status_en", finished).back(), kind("ready"));
    EXPECT_EQ(d.events_until("thesaurus_status_es", finished).back(), kind("ready"));

    // Collects the synonyms of all senses into one set, so the checks do not depend on which sense
    // a word is listed under or on the order of the data.
    auto synonyms_of = [&](const std::string& word, const std::string& lang) {
        std::set<std::string> all;
        json r = d.cmd("thesaurus_lookup", {{"word", word}, {"lang", lang}});
        for (const json& s : r["ok"]["senses"])
            for (const json& w : s["synonyms"]) all.insert(w.get<std::string>());
        return all;
    };
    EXPECT_TRUE(synonyms_of("happy", "en").contains("glad"));
    EXPECT_FALSE(synonyms_of("feliz", "es").empty());
    json happy = d.cmd("thesaurus_lookup", {{"word", "happy"}, {"lang", "en"}})["ok"];
    EXPECT_EQ(happy["senses"][0]["pos"], "adj");
    bool has_antonym = false;
    for (const json& s : happy["senses"]) has_antonym |= !s["antonyms"].empty();
    EXPECT_TRUE(has_antonym) << happy.dump();
    // The two words get identical keys, which is what makes them rhyme, and the capital in
    // "Station" makes no difference.
    EXPECT_EQ(d.cmd("rhyme_keys_batch", {{"tokens", json::array({json::array({"nation", "en"}), json::array({"Station", "en"})})}}),
              json::parse(R"({"ok": [{"consonant": "EY1 SH AH0 N", "assonant": "EY AH"}, {"consonant": "EY1 SH AH0 N", "assonant": "EY AH"}]})"));
    EXPECT_EQ(d.finish(), 0);
}

// The word-form and part-of-speech packs the build made install offline too, and answer as their
// rules say: irregular and regular English forms, the one choice for forms of several classes,
// derivations kept, Spanish inflection, each verb of the irregular table, enclitics, Penn tags.
TEST(BuiltPacks, WordFormsAndTagsInstallOfflineAndAnswer) {
    test_support::TempDir home;
    test_support::TempDir work;
    const fs::path none = work.path() / "descriptors.json";
    test_support::write_file(none, "{}");
    Driver d(home.path(), none);
    for (const char* lang : {"en", "es"}) EXPECT_EQ(d.cmd("lemmatization_install", {{"lang", lang}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(d.cmd("pos_install", {{"lang", "en"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(d.cmd("thesaurus_install", {{"lang", "en"}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(d.events_until("lemmatization_status_en", finished).back(), kind("ready"));
    EXPECT_EQ(d.events_until("lemmatization_status_es", finished).back(), kind("ready"));
    EXPECT_EQ(d.events_until("pos_status_en", finished).back(), kind("ready"));
    EXPECT_EQ(d.events_until("thesaurus_status_en", finished).back(), kind("ready"));
    EXPECT_TRUE(fs::exists(home.path() / "com.vantrel.app/lemmatization/en/en.version.json"));
    EXPECT_TRUE(fs::exists(home.path() / "com.vantrel.app/pos/en/en.pos.version.json"));
    // No Spanish part-of-speech pack is made: its card says so instead of offering an install.
    EXPECT_EQ(d.cmd("pos_get_status", {{"lang", "es"}})["ok"], (json{{"kind", "not_installed"}, {"installable", false}}));

    const std::vector<std::pair<const char*, const char*>> english = {
        {"ran", "run"},          {"running", "run"},     {"Runs", "run"},           {"went", "go"},
        {"mice", "mouse"},       {"better", "good"},     {"studies", "study"},      {"sprinted", "sprint"},
        {"was", "be"},           {"does", "do"},         {"children's", "child"},   {"happier", "happy"},
        // A verb reading before a noun, an adjective or an adverb one.
        {"saw", "see"},          {"leaves", "leave"},    {"axes", "axe"},
        // Derivations are words of their own; short detachments are not trusted.
        {"unhappy", "unhappy"},  {"happiness", "happiness"}, {"walkers", "walker"}, {"us", "us"},
        {"his", "his"},          {"Zorbles", "Zorbles"},
    };
    const std::vector<std::pair<const char*, const char*>> spanish = {
        {"casa", "casa"},        {"casas", "casa"},      {"gatos", "gato"},        {"niña", "niño"},
        {"felices", "feliz"},    {"hablaba", "hablar"},  {"compraron", "comprar"}, {"cantando", "cantar"},
        {"creaciones", "creación"}, {"casita", "casita"},
        {"cómpralo", "comprar"}, {"dámelo", "dar"},      {"vámonos", "ir"},        {"cómelo", "comer"},
        // One form of each verb of the irregular table.
        {"fueron", "ser"},       {"vamos", "ir"},        {"estuve", "estar"},      {"hubo", "haber"},
        {"tuve", "tener"},       {"hizo", "hacer"},      {"pudo", "poder"},        {"dijo", "decir"},
        {"puso", "poner"},       {"vine", "venir"},      {"quiso", "querer"},      {"supe", "saber"},
        {"dio", "dar"},          {"vio", "ver"},         {"salgo", "salir"},       {"trajo", "traer"},
        {"oyó", "oír"},          {"cayó", "caer"},       {"anduvo", "andar"},      {"cupo", "caber"},
        {"condujo", "conducir"},
    };
    // The tables are passed by pointer because an initializer list would copy the vectors. Each
    // table goes out as one batch and is compared as a whole, which also checks that lemmas come
    // back in the order of their tokens.
    for (const auto& [lang, table] : {std::pair{"en", &english}, std::pair{"es", &spanish}}) {
        json tokens = json::array(), want = json::array();
        for (const auto& [form, lemma] : *table) tokens.push_back(form), want.push_back(lemma);
        EXPECT_EQ(d.cmd("lemmatize_batch", {{"lang", lang}, {"tokens", tokens}})["ok"], want) << lang;
    }

    // The thesaurus finds a form it has no entry for through its lemma.
    json sprinted = d.cmd("thesaurus_lookup", {{"word", "sprinted"}, {"lang", "en"}})["ok"];
    EXPECT_EQ(sprinted["lemma"], "sprint") << sprinted.dump();
    EXPECT_FALSE(sprinted["senses"].empty());

    json tagged = d.cmd("pos_tag_batch", {{"lang", "en"}, {"sentences", json::array({json::array({"The", "old", "man", "walked",
                                                                                                    "slowly", "to", "the", "red", "house", "."})})}});
    std::vector<std::string> upos;
    // A token without a tag has a null "upos", and reading that as a string would throw. Writing
    // "null" instead lets the comparison below fail and show the whole sentence.
    for (const json& t : tagged["ok"][0]) upos.push_back(t["upos"].is_null() ? "null" : t["upos"].get<std::string>());
    // "to" is expected as PART even before "the", where it is a preposition: the Penn tag set has
    // a single TO tag for both uses.
    EXPECT_EQ(upos, (std::vector<std::string>{"DET", "ADJ", "NOUN", "VERB", "ADV", "PART", "DET", "ADJ", "NOUN", "PUNCT"}))
        << tagged.dump();
    EXPECT_EQ(d.finish(), 0);
}
