#include "vantrel/spellcheck/provision.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "vantrel/logging/log.hpp"
#include "vantrel/platform/hash.hpp"
#include "vantrel/platform/version.hpp"
#include "vantrel/spellcheck/error.hpp"

#ifndef VANTREL_DICTIONARY_SOURCE_BASE
#define VANTREL_DICTIONARY_SOURCE_BASE ""
#endif

namespace vantrel::spellcheck {
namespace fs = std::filesystem;

namespace {

const std::string kUserAgent = std::string("Vantrel/") + platform::kAppVersion;

constexpr std::string_view kTarget = "spellcheck";

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        return platform::to_hex(std::span<const std::uint8_t>(md, len));
    }

private:
    EVP_MD_CTX* ctx_;
};

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

struct Transfer {
    CURL* curl = nullptr;
    std::FILE* out = nullptr;
    Sha256 sha;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    bool started = false;
    std::optional<std::string> write_error;
    const std::string* event_name = nullptr;
    const EventFn* emit = nullptr;

    void start() {
        if (started) return;
        started = true;
        curl_off_t len = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
            total = static_cast<std::uint64_t>(len);
        (*emit)(*event_name, status_downloading(0, total));
    }
};

std::size_t on_chunk(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->start();
    t->sha.update(data, n);
    t->downloaded += n;
    if (n && std::fwrite(data, 1, n, t->out) != n) {
        t->write_error = std::error_code(errno, std::generic_category()).message();
        return 0;  // ends the transfer
    }
    (*t->emit)(*t->event_name, status_downloading(t->downloaded, t->total));
    return n;
}

void curl_global() {
    static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)inited;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

fs::path part_path(const fs::path& folder, const std::string& file_name) { return folder / (file_name + ".part"); }

}  // namespace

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

std::string dictionary_source_base() {
    if (const char* env = std::getenv("VANTREL_DICTIONARY_SOURCE"); env && *env) return env;
    return VANTREL_DICTIONARY_SOURCE_BASE;
}

void download_verified(const std::string& base, const std::string& upstream_dir, const std::string& file_name,
                       const std::string& expected_sha256, const fs::path& folder, const std::string& event_name,
                       const EventFn& emit) {
    const std::string url = base + upstream_dir + "/" + file_name;
    const fs::path part = part_path(folder, file_name);
    logging::info(kTarget, "[spellcheck] downloading {} from {}", file_name, url);

    curl_global();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw SpellcheckError::download_failed("could not start an HTTP client");
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(part.c_str(), "wb"));
    if (!out) throw SpellcheckError::io(std::error_code(errno, std::generic_category()).message());

    Transfer t;
    t.curl = curl.get();
    t.out = out.get();
    t.event_name = &event_name;
    t.emit = &emit;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // No overall limit (a large dictionary on a slow line takes its time), but a connection that
    // stalls completely ends the run instead of holding the install forever.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_chunk);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(c);
    if (t.write_error) throw SpellcheckError::io(*t.write_error);
    if (rc != CURLE_OK) throw SpellcheckError::download_failed(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    t.start();  // an empty body still announces its (zero) length
    if (std::fflush(out.get()) != 0) throw SpellcheckError::io(std::error_code(errno, std::generic_category()).message());
    if (std::fclose(out.release()) != 0)
        throw SpellcheckError::io(std::error_code(errno, std::generic_category()).message());

    const std::string actual = t.sha.hex();
    if (actual != expected_sha256) {
        remove_quietly(part);
        logging::warn(kTarget, "[spellcheck] checksum mismatch for {}: expected {} got {}", file_name, expected_sha256,
                      actual);
        throw SpellcheckError::checksum_mismatch(expected_sha256, actual);
    }
    emit(event_name, status_kind("verifying"));
}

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
            logging::info(kTarget, "[spellcheck] verified and installed {}", *name);
        }
        write_installed_meta(folder, InstalledMeta{entry.version, entry.aff, entry.dic, entry.affSha256, entry.dicSha256});
    } catch (const SpellcheckError& e) {
        remove_quietly(part_path(folder, entry.aff));
        remove_quietly(part_path(folder, entry.dic));
        logging::warn(kTarget, "[spellcheck] install of {} failed: {}", code, e.display());
        emit(event_name, status_error(e.display()));
        return;
    }
    emit(event_name, status_kind("installed"));
    logging::info(kTarget, "[spellcheck] installed {} v{}", code, entry.version);
    evict_checker();
    emit(event_name, status_kind("installed"));
}

}  // namespace vantrel::spellcheck
