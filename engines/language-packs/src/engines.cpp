/*
 * Manages language packs on disk and in memory: works out which files a pack needs, decides from a
 * small JSON version file whether it is installed, loads it into a PackEngine and answers word
 * queries from the result. The shared state is the EngineData inside an engine, reached here
 * through with callbacks. new_pack_engine and set_data_dir test pack_installed inside such a
 * callback and start the load after it. load_pack reads the files outside a callback, then stores
 * data and ready status together in one. The word operations copy what they need, shared pointers
 * included, and do their work outside the callback.
 */
#include "vantrel/language_packs/engines.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vantrel/language_packs/json_reader.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/utf8.hpp"

namespace vantrel::language_packs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "language_packs";

// Decides both whether version_file_json writes fst_format_version and whether pack_installed has
// parse_version_file demand it, so writer and reader agree for each kind.
bool uses_fst(PackKind k) { return k == PackKind::Lemmatization || k == PackKind::Rhyme; }
// pack_installed compares this for equality, so raising a number makes packs whose version file
// holds the old one count as not installed.
std::uint32_t schema_of(PackKind k) { return k == PackKind::Thesaurus ? 2 : 1; }

// Reads a whole file; false with the system's text on failure.
bool read_file(const fs::path& p, std::string& out, std::string& error) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // The state of ss is not tested: inserting an empty buffer sets its failbit, which would turn
    // an empty file into an error. As written, an empty file succeeds with an empty out.
    if (in.bad()) {
        error = std::strerror(errno);
        return false;
    }
    out = std::move(ss).str();
    return true;
}

}  // namespace

// The order is a contract with load_pack, which opens files[0] as the map (or the Pos weights) and
// files[1] as the JSON string list. For lang "en", Lemmatization gives en.lemma.fst, then
// en.lemmas.json. pack_installed needs the whole list to exist and remove_pack deletes it, so a
// file added here is covered by both.
std::vector<fs::path> pack_files(PackKind kind, const PackConfig& c) {
    const fs::path& d = c.data_dir;
    switch (kind) {
        case PackKind::Thesaurus: return {d / (c.lang + ".db")};
        case PackKind::Lemmatization: return {d / (c.lang + ".lemma.fst"), d / (c.lang + ".lemmas.json")};
        case PackKind::Rhyme: return {d / (c.lang + ".rhyme.fst"), d / (c.lang + ".rhyme.json")};
        case PackKind::Pos: return {d / (c.lang + ".pos.json")};
    }
    return {};
}

fs::path version_path(PackKind kind, const PackConfig& c) {
    switch (kind) {
        case PackKind::Rhyme: return c.data_dir / (c.lang + ".rhyme.version.json");
        case PackKind::Pos: return c.data_dir / (c.lang + ".pos.version.json");
        // Thesaurus and Lemmatization both land here; for "en" the name is en.version.json.
        default: return c.data_dir / (c.lang + ".version.json");
    }
}

// Counterpart of parse_version_file: a key renamed here must be renamed there too, or
// pack_installed refuses what was written.
std::string version_file_json(PackKind kind, const std::string& lang, const std::string& sha256) {
    nlohmann::ordered_json j;
    j["lang"] = lang;
    j["source_sha256"] = sha256;
    j["schema_version"] = schema_of(kind);
    if (uses_fst(kind)) j["fst_format_version"] = 1;
    return j.dump(2);
}

// Strict about the keys it knows and lenient about the rest: a known key that is repeated,
// mistyped or absent gives nullopt, while an unknown key is skipped. Without with_fst,
// fst_format_version counts as unknown and its value is not looked at.
std::optional<VersionFile> parse_version_file(std::string_view text, bool with_fst) {
    JsonValue v;
    try {
        v = read_json(text);
    } catch (const JsonReadError&) {
        return std::nullopt;
    }
    if (v.type != JsonValue::Type::Object) return std::nullopt;
    VersionFile f;
    bool lang = false, sha = false, schema = false, fst = false;
    auto u32 = [](const JsonValue& n) -> std::optional<std::uint32_t> {
        if (n.type != JsonValue::Type::Number) return std::nullopt;
        // Works on the number's source text, so 1.0, 1e0 and -1 are refused instead of being
        // rounded or wrapped. Ten characters is the length of UINT32_MAX, 4294967295, and the cap
        // keeps stoull from overflowing; 4294967296 passes the cap and falls at the range test.
        const std::string& r = n.raw_number;
        if (r.empty() || r.find_first_of(".eE-") != std::string::npos) return std::nullopt;
        if (r.size() > 10) return std::nullopt;
        unsigned long long x = std::stoull(r);
        if (x > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(x);
    };
    for (const auto& [key, val] : v.members) {
        if (key == "lang" || key == "source_sha256") {
            bool& seen = key == "lang" ? lang : sha;
            if (seen || val.type != JsonValue::Type::String) return std::nullopt;
            seen = true;
            (key == "lang" ? f.lang : f.source_sha256) = val.string;
        } else if (key == "schema_version" || (with_fst && key == "fst_format_version")) {
            bool& seen = key == "schema_version" ? schema : fst;
            auto n = u32(val);
            if (seen || !n) return std::nullopt;
            seen = true;
            if (key == "schema_version") f.schema_version = *n;
            else f.fst_format_version = *n;
        }
    }
    if (!lang || !sha || !schema || (with_fst && !fst)) return std::nullopt;
    return f;
}

// Installed means that the data files exist and the version file agrees with the config on
// language, digest and schema, plus format 1 for the map kinds. The contents of the data files are
// left to load_pack. A new sha256 in the config therefore makes the pack on disk count as not
// installed. A version file that can't be read or parsed gives false, not an exception.
bool pack_installed(PackKind kind, const PackConfig& c) {
    // Without a url a Pos engine has no pack to install; new_pack_engine and set_data_dir mark it
    // ready without loading a model.
    if (kind == PackKind::Pos && c.url.empty()) return false;
    std::error_code ec;
    for (const fs::path& p : pack_files(kind, c)) {
        const fs::file_status st = fs::status(p, ec);
        if (ec || !fs::exists(st)) return false;
    }
    std::string text, error;
    if (!read_file(version_path(kind, c), text, error)) return false;
    if (!platform::utf8::valid(text)) return false;
    std::optional<VersionFile> f = parse_version_file(text, uses_fst(kind));
    if (!f) return false;
    if (f->lang != c.lang || f->source_sha256 != c.sha256 || f->schema_version != schema_of(kind)) return false;
    if (uses_fst(kind) && f->fst_format_version != 1u) return false;
    return true;
}

// ---- loaders ----

namespace {

// Serves both map-backed kinds. Read and parse failures leave as a CorruptMap PackError whose text
// names the step, such as "Corrupt map: read lemmas: ...". The engine isn't touched here: the
// caller gets a finished object or an exception.
template <class Data>
std::shared_ptr<Data> load_map_pack(const fs::path& fst_path, const fs::path& list_path, const char* list_name) {
    auto corrupt = [](const std::string& text) { return PackError(PackError::Kind::CorruptMap, "Corrupt map: " + text); };
    std::string bytes, error;
    if (!read_file(fst_path, bytes, error)) throw corrupt("read fst: " + error);
    auto data = std::make_shared<Data>();
    try {
        data->map = open_fst_map(std::move(bytes));
    } catch (const std::exception& e) {
        throw corrupt(std::string("parse fst: ") + e.what());
    }
    std::string text;
    if (!read_file(list_path, text, error)) throw corrupt(std::string("read ") + list_name + ": " + error);
    if (!platform::utf8::valid(text)) throw corrupt(std::string("read ") + list_name + ": stream did not contain valid UTF-8");
    std::vector<std::string> list;
    try {
        list = parse_string_list(text);
    } catch (const JsonReadError& e) {
        throw corrupt(std::string("parse ") + list_name + ": " + e.what());
    }
    // if constexpr is needed because the branch not taken isn't instantiated; Data then has to
    // offer only the member for its own list.
    if constexpr (std::is_same_v<Data, LemmaData>) data->lemmas = std::move(list);
    else data->tails = std::move(list);
    return data;
}

}  // namespace

// Reads the pack's files and publishes the result in the engine. A PackError is recorded as the
// error status and then rethrown. A Thesaurus engine passes through unchanged, since its database
// is opened per lookup by path.
void load_pack(PackEngine& engine) {
    const PackKind kind = engine.kind();
    // Copies the paths and language out, so the slow file reading below runs outside the callback
    // and doesn't refer to a config that set_data_dir may change meanwhile.
    auto [files, lang] = engine.with([&](EngineData& d) { return std::pair{pack_files(kind, d.config), d.config.lang}; });
    const char* tag = pack_name(kind);
    try {
        if (kind == PackKind::Lemmatization || kind == PackKind::Rhyme) {
            if (kind == PackKind::Lemmatization) {
                auto data = load_map_pack<LemmaData>(files[0], files[1], "lemmas");
                // Data and status are set in one callback, so ready is not announced before the
                // data is in place.
                engine.with([&](EngineData& d) {
                    d.lemma = std::move(data);
                    d.status = PackStatus::ready();
                });
            } else {
                auto data = load_map_pack<RhymeData>(files[0], files[1], "tails");
                engine.with([&](EngineData& d) {
                    d.rhyme = std::move(data);
                    d.status = PackStatus::ready();
                });
            }
            logging::info(kTarget, "[{}] map loaded for {}", tag, lang);
        } else if (kind == PackKind::Pos) {
            std::string text, error;
            if (!read_file(files[0], text, error)) throw PackError::io(kind, error);
            if (!platform::utf8::valid(text)) throw PackError::io(kind, "stream did not contain valid UTF-8");
            auto model = std::make_shared<PosModel>();
            try {
                *model = parse_weights_file(text);
            } catch (const JsonReadError& e) {
                throw PackError(PackError::Kind::Json, std::string("JSON error: ") + e.what());
            }
            model->lang = lang;
            engine.with([&](EngineData& d) {
                d.pos = std::move(model);
                d.status = PackStatus::ready();
            });
            logging::info(kTarget, "[pos] model loaded for {}", lang);
        }
    } catch (const PackError& e) {
        // Data from an earlier load isn't dropped here; only the status changes.
        engine.with([&](EngineData& d) { d.status = PackStatus::error(e.what()); });
        throw;
    }
}

namespace {

// Other exception types pass through, as they do in load_pack, and leave the status as it was.
void load_quietly(PackEngine& engine) {
    try {
        load_pack(engine);
    } catch (const PackError&) {
        // The status carries the failure.
    }
}

}  // namespace

EngineHandle new_pack_engine(PackKind kind, PackConfig config) {
    auto e = std::make_shared<PackEngine>(kind, std::move(config));
    bool load = false;
    e->with([&](EngineData& d) {
        switch (kind) {
            case PackKind::Thesaurus:
                d.status = pack_installed(kind, d.config) ? PackStatus::ready() : PackStatus::not_installed();
                break;
            // A Pos engine with a url starts as not_installed whether or not its files are
            // present; unlike set_data_dir, this function does not load it.
            case PackKind::Pos: d.status = d.config.url.empty() ? PackStatus::ready() : PackStatus::not_installed(); break;
            case PackKind::Rhyme:
                // Spanish rhymes are computed by spanish_rhyme_key without a map, so the engine is
                // ready with no files.
                if (d.config.lang == "es") {
                    d.status = PackStatus::ready();
                    break;
                }
                [[fallthrough]];
            case PackKind::Lemmatization: load = pack_installed(kind, d.config); break;
        }
    });
    // Must stay outside the callback above, because load_pack enters with on its own.
    if (load) load_quietly(*e);
    return e;
}

void set_data_dir(PackEngine& engine, const fs::path& folder) {
    const PackKind kind = engine.kind();
    bool load = engine.with([&](EngineData& d) {
        d.config.data_dir = folder;
        switch (kind) {
            case PackKind::Thesaurus:
                d.status = pack_installed(kind, d.config) ? PackStatus::ready() : PackStatus::not_installed();
                return false;
            case PackKind::Pos:
                if (d.config.url.empty()) {
                    d.status = PackStatus::ready();
                    return false;
                }
                return pack_installed(kind, d.config);
            case PackKind::Rhyme:
                // The old map belongs to the previous folder, so it goes first; until a load
                // succeeds, queries find no data and the status says not_installed.
                d.rhyme.reset();
                if (d.config.lang == "es") {
                    d.status = PackStatus::ready();
                    return false;
                }
                d.status = PackStatus::not_installed();
                return pack_installed(kind, d.config);
            case PackKind::Lemmatization:
                d.lemma.reset();
                d.status = PackStatus::not_installed();
                return pack_installed(kind, d.config);
        }
        return false;
    });
    if (load) load_quietly(engine);
}

// Deletes the data files and the version file, then drops the loaded data. If a delete fails, the
// exception leaves the in-memory data and status as they were, though files earlier in the list
// may already be gone.
void remove_pack(PackEngine& engine) {
    const PackKind kind = engine.kind();
    engine.with([&](EngineData& d) {
        std::vector<fs::path> files = pack_files(kind, d.config);
        files.push_back(version_path(kind, d.config));
        for (const fs::path& p : files) {
            std::error_code ec;
            // symlink_status looks at the link itself, so a link whose target is missing is still
            // removed instead of being skipped as absent.
            const fs::file_status st = fs::symlink_status(p, ec);
            if (ec || !fs::exists(st)) continue;
            // remove also answers false, without an error, when the file vanished after the check;
            // that is not a failure.
            if (!fs::remove(p, ec) && ec) throw PackError::io(kind, ec.message());
        }
        d.lemma.reset();
        d.rhyme.reset();
        d.pos.reset();
        d.status = PackStatus::not_installed();
    });
}

// Tests and claims in a single callback. True means the caller now holds the provisioning claim; a
// further call while the flag is set gets false.
bool begin_provision(PackEngine& engine) {
    return engine.with([](EngineData& d) {
        if (d.provisioning || d.status.in_flight()) return false;
        d.provisioning = true;
        return true;
    });
}

// ---- word operations ----

std::vector<std::string> lemmatize_tokens(PackEngine& engine, const std::vector<std::string>& tokens) {
    // The copied shared_ptr keeps the map alive for the whole batch, even if remove_pack or
    // set_data_dir resets the engine's own pointer. With no map loaded, the tokens come back
    // unchanged.
    auto [lang, data] = engine.with([](EngineData& d) { return std::pair{d.config.lang, d.lemma}; });
    if (!data) return tokens;
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const std::string& t : tokens) out.push_back(lang == "es" ? lemmatize_es(*data, t) : lemmatize(*data, t));
    return out;
}

// front() is valid because lemmatize_tokens returns one entry per token on both of its paths.
std::string lemma_of(PackEngine& engine, const std::string& word) { return lemmatize_tokens(engine, {word}).front(); }

RhymeKey rhyme_key(PackEngine& engine, const std::string& word) {
    auto [lang, data] = engine.with([](EngineData& d) { return std::pair{d.config.lang, d.rhyme}; });
    // Has to come before the null test: a Spanish engine has no map, and would otherwise get the
    // empty key.
    if (lang == "es") return spanish_rhyme_key(word);
    if (!data) return {};
    return english_rhyme_key(*data, word);
}

std::vector<std::vector<TaggedWord>> tag_batch(PackEngine& engine, const std::vector<std::vector<std::string>>& sentences) {
    const std::string lang = engine.with([](EngineData& d) { return d.config.lang; });
    std::vector<std::vector<TaggedWord>> out;
    out.reserve(sentences.size());
    for (const auto& words : sentences) {
        // Fetched anew for each sentence, so a model loaded or removed during a long batch takes
        // effect at the next sentence, while one sentence is tagged with a single model
        // throughout.
        std::shared_ptr<const PosModel> model = engine.with([](EngineData& d) { return d.pos; });
        std::vector<std::optional<Upos>> tags = predict_sentence(model.get(), words);
        std::vector<TaggedWord> tokens;
        tokens.reserve(words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            TaggedWord t;
            t.word = words[i];
            suffix_flags(lang, words[i], t.is_adverb_heuristic, t.is_gerund);
            // A loaded model has the last word, even when it gives no tag. Without one, the suffix
            // heuristic can yield ADV and other words stay untagged.
            t.upos = model ? tags[i] : (t.is_adverb_heuristic ? std::optional<Upos>(Upos::ADV) : std::nullopt);
            tokens.push_back(std::move(t));
        }
        out.push_back(std::move(tokens));
    }
    return out;
}

// Builds the same path as the Thesaurus case of pack_files; change both together.
std::optional<fs::path> ready_thesaurus_db(PackEngine& engine) {
    return engine.with([](EngineData& d) -> std::optional<fs::path> {
        if (d.status.kind != PackStatus::Kind::Ready) return std::nullopt;
        return d.config.data_dir / (d.config.lang + ".db");
    });
}

ThesaurusResult lookup_word(PackEngine& engine, const std::string& word) {
    std::optional<fs::path> db = ready_thesaurus_db(engine);
    // An engine that isn't ready gives the word with an empty result, not an error.
    if (!db) return ThesaurusResult{word, {}};
    return lookup_in_db(*db, word);
}

}  // namespace vantrel::language_packs
