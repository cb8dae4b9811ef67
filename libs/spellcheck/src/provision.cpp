/*
 * Downloads a dictionary's two files, has their digests checked and installs them, reporting each
 * stage as a JSON event. Each file first lands under a part name; once both have passed they are
 * renamed into place, meta.json is written and the cached checker is dropped. A SpellcheckError on
 * the way becomes an error event and is not thrown, so callers learn the outcome through `emit`.
 */
#include "vantrel/spellcheck/provision.hpp"

#include <cstdlib>
#include <system_error>

#include "vantrel/download/download.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/spellcheck/error.hpp"

#ifndef VANTREL_DICTIONARY_SOURCE_BASE
#define VANTREL_DICTIONARY_SOURCE_BASE ""
#endif

namespace vantrel::spellcheck {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProvisionTarget = "spellcheck";

// Used for cleaning up, where a file that was never created or has already been renamed is no
// problem, so the error code is ignored.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Takes the name from the download library, so that the rename and the cleanup look for the same
// file that fetch wrote.
fs::path part_path(const fs::path& folder, const std::string& file_name) {
    return download::part_path(folder / file_name);
}

}  // namespace

// `total` is null when the size of the download is not known.
nlohmann::ordered_json status_downloading(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    nlohmann::ordered_json j;
    j["kind"] = "downloading";
    j["downloaded"] = downloaded;
    j["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json status_kind(const char* kind) {
    nlohmann::ordered_json j;
    j["kind"] = kind;
    return j;
}

nlohmann::ordered_json status_error(const std::string& message) {
    nlohmann::ordered_json j;
    j["kind"] = "error";
    j["message"] = message;
    return j;
}

// A non-empty environment variable wins over the value built in; an empty one counts as unset. It
// is read again on each call.
std::string dictionary_source_base() {
    if (const char* env = std::getenv("VANTREL_DICTIONARY_SOURCE"); env && *env) return env;
    return VANTREL_DICTIONARY_SOURCE_BASE;
}

// Leaves the checked file under its part name; the caller has to rename it. Failures of the
// download are turned into SpellcheckError.
void download_verified(const std::string& base, const std::string& upstream_dir, const std::string& file_name,
                       const std::string& expected_sha256, const fs::path& folder, const std::string& event_name,
                       const EventFn& emit) {
    download::Request req;
    // No separator is added between the first two parts, so "B/" with "en" and "en.aff" gives
    // "B/en/en.aff". The slash has to come from the base or from the directory.
    req.url = base + upstream_dir + "/" + file_name;
    req.destination = folder / file_name;
    req.expected_sha256 = expected_sha256;
    // Both files of a pair are put in place together by the caller, once both have passed.
    req.rename_into_place = false;
    // An error page is hashed like any answer and fails the digest check.
    req.fail_on_http_error = false;
    req.redirect_protocols = "https,http";
    // The lambda captures by reference, so it must not be called after this function has returned.
    req.on_progress = [&](const download::Progress& p) { emit(event_name, status_downloading(p.downloaded, p.total)); };
    logging::info(kProvisionTarget, "[spellcheck] downloading {} from {}", file_name, req.url);
    try {
        download::fetch(req);
    } catch (const download::DownloadError& e) {
        // Digest and disk errors keep their own kind; any other download error is reported as
        // download_failed.
        switch (e.kind()) {
            case download::DownloadError::Kind::ChecksumMismatch:
                logging::warn(kProvisionTarget, "[spellcheck] checksum mismatch for {}: expected {} got {}", file_name,
                              e.expected(), e.actual());
                throw SpellcheckError::checksum_mismatch(e.expected(), e.actual());
            case download::DownloadError::Kind::Io: throw SpellcheckError::io(e.detail());
            default: throw SpellcheckError::download_failed(e.detail());
        }
    }
    // Sent after fetch has returned without an error, so a file that failed does not send it.
    emit(event_name, status_kind("verifying"));
}

// Both downloads finish before the first rename, so a failure in either leaves the installed pair
// as it was. Listeners follow one language through its own event name, such as
// "dictionary_progress_en".
void provision_dictionary(const std::string& code, const fs::path& downloads_dir, const CatalogEntry& entry,
                          const EventFn& emit, const std::function<void()>& evict_checker) {
    const std::string event_name = "dictionary_progress_" + code;
    const fs::path folder = downloads_dir / code;
    const std::string base = dictionary_source_base();
    try {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw SpellcheckError::io(ec.message());
        download_verified(base, entry.upstreamDir, entry.aff, entry.affSha256, folder, event_name, emit);
        download_verified(base, entry.upstreamDir, entry.dic, entry.dicSha256, folder, event_name, emit);
        // Both files passed their check: only now do they replace the installed pair.
        for (const std::string* name : {&entry.aff, &entry.dic}) {
            fs::rename(part_path(folder, *name), folder / *name, ec);
            if (ec) throw SpellcheckError::io(ec.message());
            logging::info(kProvisionTarget, "[spellcheck] verified and installed {}", *name);
        }
        // Written last, so the record names the new version only after both files are in place.
        write_installed_meta(folder, InstalledMeta{entry.version, entry.aff, entry.dic, entry.affSha256, entry.dicSha256});
    } catch (const SpellcheckError& e) {
        // Part files that were already renamed no longer exist under these names, so removing them
        // has no effect on the installed files.
        remove_quietly(part_path(folder, entry.aff));
        remove_quietly(part_path(folder, entry.dic));
        logging::warn(kProvisionTarget, "[spellcheck] install of {} failed: {}", code, e.display());
        emit(event_name, status_error(e.display()));
        return;
    }
    emit(event_name, status_kind("installed"));
    logging::info(kProvisionTarget, "[spellcheck] installed {} v{}", code, entry.version);
    // Without this dictionary_for would go on returning the checker loaded from the previous
    // files. The state is not passed in here, so the caller supplies the eviction.
    evict_checker();
    emit(event_name, status_kind("installed"));
}

}  // namespace vantrel::spellcheck
