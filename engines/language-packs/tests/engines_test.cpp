/*
 * Checks the pack engines from outside, through their status, their answers and the files they
 * leave on disk. Each test works in its own temporary folder, and the provisioning tests fetch
 * archives built in memory from a local file server. The usual path is to create an engine, place
 * or download a pack, and then compare the reported statuses with what lookups return. Steps
 * inside a test build on one another, as later ones reuse the folder and the engine state left by
 * earlier ones.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "file_server.hpp"
#include "temp_dir.hpp"
#include "vantrel/language_packs/engines.hpp"
#include "vantrel/language_packs/pack_writer.hpp"
#include "vantrel/language_packs/provision.hpp"
#include "vantrel/platform/hash.hpp"

using namespace vantrel::language_packs;
namespace fs = std::filesystem;
using vantrel::test_support::FileServer;
using vantrel::test_support::TempDir;

namespace {

// Has the length of a SHA-256 digest in hex. The tests that use it only compare it as text and
// never install from a download.
const std::string kSha = std::string(64, 'a');

// Binary mode keeps the bytes exact, which archives and digests need. The stream is a temporary,
// so the file is closed before the function returns.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so comparing with known content also proves that the
// file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The files of a small English lemma pack: running/ran -> run.
std::vector<TarEntry> lemma_pack_entries(const std::string& lang = "en") {
    // The numbers are positions in the JSON list, so both verb forms share entry 0 and "geese"
    // points at entry 1.
    return {{lang + ".lemma.fst", write_fst_map({{"running", 0}, {"ran", 0}, {"geese", 1}})},
            {lang + ".lemmas.json", R"(["run", "goose"])"}};
}

// Puts the files straight into the folder without an archive. The version text comes from the
// caller, so a test can pair good data with a bad version file.
void place_lemma_pack(const fs::path& dir, const std::string& version_json) {
    for (const TarEntry& e : lemma_pack_entries()) write(dir / e.name, e.bytes);
    write(dir / "en.version.json", version_json);
}

// Keeps only the kinds, for checks on the order of statuses that need not know byte counts or
// messages.
std::vector<std::string> kinds(const std::vector<PackStatus>& seen) {
    std::vector<std::string> out;
    for (const PackStatus& s : seen) out.push_back(to_json(s)["kind"]);
    return out;
}

}  // namespace

// Compares the dumped text, so member order counts too. An unknown total must appear as null and
// an empty message must still be written.
TEST(PackStatus, Json) {
    EXPECT_EQ(to_json(PackStatus::downloading(1024, std::nullopt)).dump(), R"({"kind":"downloading","downloaded":1024,"total":null})");
    EXPECT_EQ(to_json(PackStatus::downloading(1, 9)).dump(), R"({"kind":"downloading","downloaded":1,"total":9})");
    EXPECT_EQ(to_json(PackStatus::error("")).dump(), R"({"kind":"error","message":""})");
    EXPECT_EQ(to_json(PackStatus::not_installed()).dump(), R"({"kind":"not_installed"})");
}

// The text is fixed to the byte, spaces and line breaks included. A thesaurus pack has schema 2
// and no fst_format_version, while a lemma pack has schema 1 and needs both.
TEST(VersionFiles, WrittenExactlyAndCheckedStrictly) {
    EXPECT_EQ(version_file_json(PackKind::Lemmatization, "en", kSha),
              "{\n  \"lang\": \"en\",\n  \"source_sha256\": \"" + kSha +
                  "\",\n  \"schema_version\": 1,\n  \"fst_format_version\": 1\n}");
    EXPECT_EQ(version_file_json(PackKind::Thesaurus, "es", kSha),
              "{\n  \"lang\": \"es\",\n  \"source_sha256\": \"" + kSha + "\",\n  \"schema_version\": 2\n}");

    TempDir dir;
    PackConfig cfg{dir.path(), "en", "http://127.0.0.1/x", kSha};
    const std::string upper(64, 'A');
    // Each case changes only the version file; the data files stay good. Member order and extra
    // members do not matter, but a repeated member, a digest in capitals or trailing text does.
    // 4294967297 is 2^32 + 1, which would turn into the valid version 1 if it were cut to 32 bits.
    struct Case {
        const char* what;
        std::string json;
        bool installed;
    } cases[] = {
        {"as written", version_file_json(PackKind::Lemmatization, "en", kSha), true},
        {"other order, extra member",
         R"({"fst_format_version": 1, "extra": [1], "schema_version": 1, "source_sha256": ")" + kSha + R"(", "lang": "en"})", true},
        {"schema 2", R"({"lang": "en", "source_sha256": ")" + kSha + R"(", "schema_version": 2, "fst_format_version": 1})", false},
        {"no format", R"({"lang": "en", "source_sha256": ")" + kSha + R"(", "schema_version": 1})", false},
        {"uppercase digest", R"({"lang": "en", "source_sha256": ")" + upper + R"(", "schema_version": 1, "fst_format_version": 1})", false},
        {"other language", version_file_json(PackKind::Lemmatization, "es", kSha), false},
        {"repeated member",
         R"({"lang": "en", "lang": "en", "source_sha256": ")" + kSha + R"(", "schema_version": 1, "fst_format_version": 1})", false},
        {"beyond u32", R"({"lang": "en", "source_sha256": ")" + kSha + R"(", "schema_version": 4294967297, "fst_format_version": 1})", false},
        {"trailing text", version_file_json(PackKind::Lemmatization, "en", kSha) + " x", false},
    };
    for (const Case& c : cases) {
        place_lemma_pack(dir.path(), c.json);
        EXPECT_EQ(pack_installed(PackKind::Lemmatization, cfg), c.installed) << c.what;
    }
    // Restores a good version file first, so the missing data file is the only reason left for a
    // refusal.
    place_lemma_pack(dir.path(), version_file_json(PackKind::Lemmatization, "en", kSha));
    fs::remove(dir.path() / "en.lemmas.json");
    EXPECT_FALSE(pack_installed(PackKind::Lemmatization, cfg)) << "a data file is missing";
}

TEST(Engines, StartStatesFolderSettersAndLoads) {
    TempDir dir;
    // Spanish rhyme keys come from spelling, so the engine is ready with no files, even in a
    // folder that does not exist.
    auto es_rhyme = new_pack_engine(PackKind::Rhyme, {"__unconfigured__", "es", "", ""});
    EXPECT_EQ(es_rhyme->with([](EngineData& d) { return d.status; }), PackStatus::ready());
    set_data_dir(*es_rhyme, dir.path() / "nowhere");
    EXPECT_EQ(rhyme_key(*es_rhyme, "casa"), (RhymeKey{"asa", "aa"}));

    auto lemma = new_pack_engine(PackKind::Lemmatization, {"__unconfigured__", "en", "http://127.0.0.1/x", kSha});
    EXPECT_EQ(lemma->with([](EngineData& d) { return d.status; }), PackStatus::not_installed());
    EXPECT_EQ(lemmatize_tokens(*lemma, {"Running"}), std::vector<std::string>{"Running"});
    const fs::path folder = dir.path() / "lemmatization" / "en";
    place_lemma_pack(folder, version_file_json(PackKind::Lemmatization, "en", kSha));
    // Setting the folder is enough to reach ready; load_pack is not called here.
    set_data_dir(*lemma, folder);
    EXPECT_EQ(lemma->with([](EngineData& d) { return d.status; }), PackStatus::ready());
    // Known words are matched without regard to case. An unknown word keeps its capital and an
    // empty token stays, so results line up with the input.
    EXPECT_EQ(lemmatize_tokens(*lemma, {"Running", "geese", "Zorbles", ""}),
              (std::vector<std::string>{"run", "goose", "Zorbles", ""}));

    // A damaged reload reports the error and keeps the pack loaded before.
    write(folder / "en.lemmas.json", R"({"not": "a list"})");
    EXPECT_THROW(load_pack(*lemma), PackError);
    PackStatus s = lemma->with([](EngineData& d) { return d.status; });
    EXPECT_EQ(s.kind, PackStatus::Kind::Error);
    // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
    EXPECT_EQ(s.message.rfind("Corrupt map: parse lemmas: invalid type: map", 0), 0u) << s.message;
    EXPECT_EQ(lemma_of(*lemma, "ran"), "run");
    // The lemma list is still damaged here, yet the error names the fst, so problems with the map
    // are reported ahead of those with the list.
    fs::remove(folder / "en.lemma.fst");
    EXPECT_THROW(load_pack(*lemma), PackError);
    EXPECT_EQ(lemma->with([](EngineData& d) { return d.status.message; }).rfind("Corrupt map: read fst: ", 0), 0u);
    write(folder / "en.lemma.fst", "short");
    EXPECT_THROW(load_pack(*lemma), PackError);
    EXPECT_EQ(lemma->with([](EngineData& d) { return d.status.message; }), "Corrupt map: parse fst: FST error");

    remove_pack(*lemma);
    EXPECT_EQ(lemma->with([](EngineData& d) { return d.status; }), PackStatus::not_installed());
    EXPECT_FALSE(fs::exists(folder / "en.version.json"));
    // The pack is gone from memory as well as from disk: "ran" is no longer turned into "run".
    EXPECT_EQ(lemmatize_tokens(*lemma, {"ran"}), std::vector<std::string>{"ran"});

    auto pos = new_pack_engine(PackKind::Pos, {"__unconfigured__", "en", "http://127.0.0.1/x", kSha});
    write(dir.path() / "pos" / "en" / "en.pos.json", R"({"tags": {"the": "DT"}, "weights": {}, "classes": ["NN"]})");
    write(dir.path() / "pos" / "en" / "en.pos.version.json", version_file_json(PackKind::Pos, "en", kSha));
    // The engine does not yet point at the files, so only the suffix rules apply: "Quickly" is
    // taken as an adverb, while "fly" is under the four-byte minimum and gets no tag.
    EXPECT_EQ(tag_batch(*pos, {{"Quickly", "fly"}})[0][0].upos, Upos::ADV);
    EXPECT_EQ(tag_batch(*pos, {{"Quickly", "fly"}})[0][1].upos, std::nullopt);
    set_data_dir(*pos, dir.path() / "pos" / "en");
    // "the" is in the tag list as DT. "Quickly" has no weights to score, so the only class, NN,
    // wins and maps to NOUN. An empty sentence must keep its place in the result.
    auto tagged = tag_batch(*pos, {{"the", "Quickly"}, {}});
    ASSERT_EQ(tagged.size(), 2u);
    EXPECT_EQ(tagged[0][0].upos, Upos::DET);
    EXPECT_EQ(tagged[0][1].upos, Upos::NOUN);  // the model's tag stands; the flag is still set
    EXPECT_TRUE(tagged[0][1].is_adverb_heuristic);
    EXPECT_TRUE(tagged[1].empty());
    auto no_url = new_pack_engine(PackKind::Pos, {"__unconfigured__", "es", "", ""});
    EXPECT_EQ(no_url->with([](EngineData& d) { return d.status; }), PackStatus::ready());

    auto th = new_pack_engine(PackKind::Thesaurus, {"__unconfigured__", "en", "http://127.0.0.1/x", kSha});
    EXPECT_EQ(lookup_word(*th, "happy").senses.size(), 0u);
    // An empty database file next to a matching version file is enough for the ready status.
    write(dir.path() / "thesaurus" / "en" / "en.db", "");
    write(dir.path() / "thesaurus" / "en" / "en.version.json", version_file_json(PackKind::Thesaurus, "en", kSha));
    set_data_dir(*th, dir.path() / "thesaurus" / "en");
    EXPECT_EQ(th->with([](EngineData& d) { return d.status; }), PackStatus::ready());
}

TEST(Provision, FreshInstallThenInstalledThenFailures) {
    TempDir dir;
    FileServer server;
    const std::string archive = write_tar_gz(lemma_pack_entries());
    const std::string sha = vantrel::platform::sha256_hex(archive);
    server.put("/en.tar.gz", archive, true);
    const fs::path folder = dir.path() / "lemmatization" / "en";
    auto engine = new_pack_engine(PackKind::Lemmatization, {"__unconfigured__", "en", server.url("/en.tar.gz"), sha});
    set_data_dir(*engine, folder);

    std::vector<PackStatus> seen;
    auto reporter = [&](const PackStatus& s) { seen.push_back(s); };
    // begin_provision claims the engine, and a second claim fails until the install has ended. The
    // claim further down succeeds, which shows that provision_pack releases it.
    ASSERT_TRUE(begin_provision(*engine));
    EXPECT_FALSE(begin_provision(*engine)) << "a second install while one runs";
    provision_pack(engine, "en", reporter);
    // The five are the first and last downloading, indexing and two ready statuses. The number of
    // downloading reports between them is not fixed, so the later checks count from the end, and
    // this assertion keeps those indexes in range.
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen.front(), PackStatus::downloading(0, std::nullopt));
    EXPECT_EQ(seen[seen.size() - 3], PackStatus::indexing());
    EXPECT_EQ(seen[seen.size() - 4], PackStatus::downloading(archive.size(), std::nullopt));
    EXPECT_EQ(seen.back(), PackStatus::ready());
    EXPECT_EQ(seen[seen.size() - 2], PackStatus::ready());
    EXPECT_EQ(read(folder / "en.version.json"), version_file_json(PackKind::Lemmatization, "en", sha));
    EXPECT_FALSE(fs::exists(folder / "en.tar.gz.part"));
    EXPECT_EQ(lemma_of(*engine, "RAN"), "run");

    // Installed: nothing is downloaded, ready once.
    seen.clear();
    // The version file now holds the pinned digest, so the second run must end without one more
    // request.
    const std::size_t requests = server.requests().size();
    ASSERT_TRUE(begin_provision(*engine));
    provision_pack(engine, "en", reporter);
    EXPECT_EQ(kinds(seen), std::vector<std::string>{"ready"});
    EXPECT_EQ(server.requests().size(), requests);

    // A wrong pin: the error page is taken as the body and fails the digest; the part file goes.
    remove_pack(*engine);
    // Uses the same folder and digest as the first engine. Without the removal above, the pack
    // would count as installed and nothing would be fetched.
    auto wrong = new_pack_engine(PackKind::Lemmatization, {folder, "en", server.url("/missing.tar.gz"), sha});
    seen.clear();
    provision_pack(wrong, "en", reporter);
    ASSERT_EQ(kinds(seen).back(), "error");
    EXPECT_EQ(seen.back().message.rfind("Checksum mismatch: expected " + sha + ", got ", 0), 0u) << seen.back().message;
    // kinds returns a new vector on each call, so begin and end must come from one stored copy.
    const std::vector<std::string> wrong_kinds = kinds(seen);
    EXPECT_EQ(std::count(wrong_kinds.begin(), wrong_kinds.end(), "error"), 1);
    EXPECT_FALSE(fs::exists(folder / "en.tar.gz.part"));
    EXPECT_EQ(wrong->with([](EngineData& d) { return d.status; }), seen.back());

    // An empty pin is refused before any request.
    auto unpinned = new_pack_engine(PackKind::Pos, {dir.path() / "pos" / "en", "en", server.url("/en.pos.tar.gz"), ""});
    seen.clear();
    const std::size_t before = server.requests().size();
    provision_pack(unpinned, "en", reporter);
    EXPECT_EQ(kinds(seen), std::vector<std::string>{"error"});
    EXPECT_EQ(seen[0].message.rfind("HTTP error: no pinned SHA-256 digest is configured", 0), 0u) << seen[0].message;
    EXPECT_EQ(server.requests().size(), before);

    // Spanish rhyme needs no pack: ready twice, nothing touched.
    auto es = new_pack_engine(PackKind::Rhyme, {dir.path() / "rhyme" / "es", "es", "", ""});
    seen.clear();
    provision_pack(es, "es", reporter);
    EXPECT_EQ(kinds(seen), (std::vector<std::string>{"ready", "ready"}));
    EXPECT_FALSE(fs::exists(dir.path() / "rhyme"));
}

TEST(Provision, UnsafeArchiveEntriesStayInsideTheFolder) {
    TempDir dir;
    FileServer server;
    std::vector<TarEntry> entries = lemma_pack_entries();
    entries.push_back({"../escaped.txt", "x"});
    // Must land below the folder. Joining an absolute path with the / operator of std::filesystem
    // would replace the folder, so the leading slash has to go first.
    entries.push_back({"/abs/inside.txt", "kept"});
    entries.push_back({"link", "", TarEntry::Type::Symlink, "/tmp"});
    entries.push_back({"hard", "", TarEntry::Type::Hardlink, "/etc/passwd"});
    entries.push_back({"sub/./deep/../../up.txt", "x"});
    const std::string archive = write_tar_gz(entries);
    server.put("/en.tar.gz", archive);
    const fs::path folder = dir.path() / "data" / "en";
    auto engine = new_pack_engine(PackKind::Lemmatization, {folder, "en", server.url("/en.tar.gz"), vantrel::platform::sha256_hex(archive)});
    std::vector<PackStatus> seen;
    provision_pack(engine, "en", [&](const PackStatus& s) { seen.push_back(s); });
    EXPECT_EQ(seen.back(), PackStatus::ready());
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "escaped.txt"));
    EXPECT_EQ(read(folder / "abs" / "inside.txt"), "kept");
    // symlink_status looks at the link itself, whereas a plain exists would follow it to its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link")));
    EXPECT_FALSE(fs::exists(folder / "hard"));
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "up.txt"));
    EXPECT_EQ(lemma_of(*engine, "geese"), "goose");
}

TEST(Provision, ThesaurusRebuildKeepsTheOldDatabaseOnFailure) {
    TempDir dir;
    FileServer server;
    const std::string good = gzip_compress(R"({"word": "happy", "senses": [{"pos": "adj", "synonyms": ["glad"]}]})");
    // The first record has a word and passes without senses; the second lacks its word, so the
    // failure comes after one good record.
    const std::string bad = gzip_compress("{\"word\": \"sad\"}\n{\"senses\": []}\n");
    server.put("/good.jsonl.gz", good);
    server.put("/bad.jsonl.gz", bad);
    const fs::path folder = dir.path() / "thesaurus" / "en";
    auto engine = new_pack_engine(PackKind::Thesaurus, {folder, "en", server.url("/good.jsonl.gz"), vantrel::platform::sha256_hex(good)});
    std::vector<PackStatus> seen;
    auto reporter = [&](const PackStatus& s) { seen.push_back(s); };
    provision_pack(engine, "en", reporter);
    EXPECT_EQ(kinds(seen).back(), "ready");
    EXPECT_EQ(lookup_word(*engine, "Happy").senses.at(0).synonyms, std::vector<std::string>{"glad"});
    const std::string version = read(folder / "en.version.json");

    // The new digest no longer matches the installed version file, which makes the next run
    // download again.
    engine->with([&](EngineData& d) {
        d.config.url = server.url("/bad.jsonl.gz");
        d.config.sha256 = vantrel::platform::sha256_hex(bad);
    });
    seen.clear();
    provision_pack(engine, "en", reporter);
    EXPECT_EQ(seen.back(), PackStatus::error("JSON parse error on line 2: missing field `word` at line 1 column 14"));
    EXPECT_EQ(read(folder / "en.version.json"), version);
    EXPECT_FALSE(fs::exists(folder / "en.db.tmp"));
    // The failed run left the status at error. It is set back so that the lookup shows whether the
    // old database still answers.
    engine->with([](EngineData& d) { d.status = PackStatus::ready(); });
    EXPECT_EQ(lookup_word(*engine, "happy").senses.at(0).synonyms, std::vector<std::string>{"glad"});
}
