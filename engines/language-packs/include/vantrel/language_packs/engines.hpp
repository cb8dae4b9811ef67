#pragma once
// The eight pack engines (thesaurus, lemmatization, rhyme, part of speech; English and Spanish)
// share one frame: a record of configuration, install status and loaded data behind one lock,
// the installed check that trusts a pack only when its version file names this engine's language
// and pinned digest, the loaders, and the word operations over whatever is loaded.
//
// Locking: every function here takes the engine's lock only to copy or replace fields; pack
// files are read and words are worked on without it, on a shared handle to the loaded data, so a
// reload or removal never disturbs a lookup that already holds the old data.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/language_packs/pack_status.hpp"
#include "vantrel/language_packs/thesaurus.hpp"
#include "vantrel/language_packs/words.hpp"

namespace vantrel::language_packs {

struct PackConfig {
    /// The relative placeholder until start-up gives the engine its folder.
    std::filesystem::path data_dir = "__unconfigured__";
    std::string lang;     // "en" or "es"
    std::string url;      // where the pack is downloaded from; empty: the language needs no pack
    std::string sha256;   // the pinned digest of the downloaded file, 64 lowercase hex
};

struct EngineData {
    PackStatus status;
    PackConfig config;
    std::shared_ptr<const LemmaData> lemma;
    std::shared_ptr<const RhymeData> rhyme;
    std::shared_ptr<const PosModel> pos;
    /// An install task is running (set by the command that starts it, cleared by the task).
    bool provisioning = false;
};

class PackEngine {
public:
    PackEngine(PackKind kind, PackConfig config) : kind_(kind) { data_.config = std::move(config); }
    PackKind kind() const { return kind_; }
    /// Runs `f` on the record under the engine lock.
    template <class F>
    auto with(F f) {
        std::lock_guard lk(mu_);
        return f(data_);
    }

private:
    PackKind kind_;
    std::mutex mu_;
    EngineData data_;
};

using EngineHandle = std::shared_ptr<PackEngine>;

/// A new engine: lemmatization and English rhyme load an installed pack at once; Spanish rhyme
/// and a part-of-speech engine without a URL start ready; a thesaurus starts ready when its
/// database is installed. Never throws.
EngineHandle new_pack_engine(PackKind kind, PackConfig config);

/// Gives the engine its data folder and loads (or, for the thesaurus, recognises) an installed
/// pack there. Never throws; a failed load shows in the status.
void set_data_dir(PackEngine& engine, const std::filesystem::path& folder);

/// The pack's data files, in check order, and its version file.
std::vector<std::filesystem::path> pack_files(PackKind kind, const PackConfig& config);
std::filesystem::path version_path(PackKind kind, const PackConfig& config);

/// True when every data file exists and the version file names the engine's language, its
/// digest (byte for byte), the kind's schema version and (lemma, rhyme) map format 1. Reads only
/// the version file; answers false for every failure.
bool pack_installed(PackKind kind, const PackConfig& config);

/// The version file text: pretty-printed, keys lang, source_sha256, schema_version and (lemma,
/// rhyme) fst_format_version, no final newline.
std::string version_file_json(PackKind kind, const std::string& lang, const std::string& sha256);

struct VersionFile {
    std::string lang;
    std::string source_sha256;
    std::uint32_t schema_version = 0;
    std::optional<std::uint32_t> fst_format_version;
};
/// Reads a version file (members in any order, unknown ones skipped); none when a member is
/// repeated, missing (fst_format_version only where `with_fst`), of the wrong type or outside
/// the unsigned 32-bit range, or when anything but white space follows.
std::optional<VersionFile> parse_version_file(std::string_view text, bool with_fst);

/// Loads the pack of a lemmatization, rhyme or part-of-speech engine from its folder. Success
/// installs the data and sets ready; failure sets status error with the failure's text, keeps
/// the data loaded before, and throws that PackError.
void load_pack(PackEngine& engine);

/// Deletes the pack's data files and version file (those that exist), then drops the loaded data
/// and sets not_installed, all under the engine lock. Throws PackError (IO) at the first file that
/// cannot be deleted, leaving the data and status as they were.
void remove_pack(PackEngine& engine);

/// Marks an install as started unless one is running (flag set, or status downloading or
/// indexing); false when one is.
bool begin_provision(PackEngine& engine);

// ---- word operations ----

/// One lemma per token; the tokens unchanged while no pack is loaded.
std::vector<std::string> lemmatize_tokens(PackEngine& engine, const std::vector<std::string>& tokens);
/// The lemma of one word, or the word itself while no pack is loaded.
std::string lemma_of(PackEngine& engine, const std::string& word);
/// The rhyme keys of a word: Spanish by rule, English from the loaded pack (both absent without).
RhymeKey rhyme_key(PackEngine& engine, const std::string& word);
/// Tags sentences; the model is taken per sentence, so a load between two sentences serves the
/// later ones.
std::vector<std::vector<TaggedWord>> tag_batch(PackEngine& engine, const std::vector<std::vector<std::string>>& sentences);
/// The thesaurus answer for a word: empty while the engine is not ready. Throws PackError (SQLite).
ThesaurusResult lookup_word(PackEngine& engine, const std::string& word);
/// The database of a ready thesaurus engine, else none.
std::optional<std::filesystem::path> ready_thesaurus_db(PackEngine& engine);

}  // namespace vantrel::language_packs
