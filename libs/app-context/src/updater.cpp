/*
 * Finds, downloads, checks and installs a newer release of the application. Updater::check asks
 * the configured endpoints in turn for a JSON manifest and returns it when its version is above
 * the running one. download_verified then fetches the file named there and hands back its bytes
 * once the minisign signature holds, and install writes such bytes over the executable. The steps
 * pass their results through the caller, and detected failures surface as UpdateError, whose kind
 * separates configuration, network, manifest, signature and install problems.
 */
#include "vantrel/app_context/updater.hpp"

#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <sodium.h>
#include <vector>

#include "vantrel/download/download.hpp"
#include "vantrel/logging/log.hpp"
#include "vantrel/platform/http.hpp"
#include "vantrel/platform/text.hpp"
#include "vantrel/platform/version.hpp"
#include "vantrel/util_io/util_io.hpp"
#include "vantrel/platform/json.hpp"

namespace vantrel::app_context {

namespace {

const std::string kUserAgent = std::string("Vantrel/") + platform::kAppVersion;

constexpr const char* kLog = "vantrel_app_lib::updater";

// The static runs sodium_init once, even when threads arrive together, and keeps the outcome, so
// after a failed start later calls throw again without another try. A return of 1 means libsodium
// was already running and counts as success.
void ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw UpdateError(UpdateError::Kind::Config, "the signature library could not start");
}

// Decodes padded standard Base64, skipping CR and LF inside the text so wrapped input works. Empty
// text gives an empty string, not nullopt, which is why callers test the size too. They must also
// have called ensure_sodium.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string t(platform::trim_ascii_space(text));
    std::string out(t.size(), '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), t.data(), t.size(), "\r\n",
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, sodium_base642bin stops at a character it cannot read and still
    // reports success, so an undecoded tail shows up only in this comparison.
    if (end != t.data() + t.size()) return std::nullopt;
    out.resize(len);
    return out;
}

// Splits on LF, drops one trailing CR and leaves out blank lines, so "a\r\n\nb" gives "a" and "b".
// Kept lines are not trimmed further, because the trusted comment is signed data and a lost space
// would make verify_minisign fail.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        std::string line(text.substr(i, j - i));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!platform::trim_ascii_space(line).empty()) out.push_back(line);
        i = j + 1;
    }
    return out;
}

}  // namespace

// Accepts the key file as plain text, that file wrapped in Base64, or the bare key line alone.
MinisignPublicKey parse_minisign_public_key(std::string_view text) {
    ensure_sodium();
    std::string t(platform::trim_ascii_space(text));
    if (t.empty()) throw UpdateError(UpdateError::Kind::Config, "no update-signing public key is configured");
    // The configured form is the Base64 text of the whole public-key file.
    if (t.find('\n') == std::string::npos && t.find("untrusted comment:") == std::string::npos) {
        // A bare key line is valid Base64 as well, so the decoded text replaces t only when it
        // holds the comment marker; otherwise t stays and is read as the key line.
        if (auto file = base64_decode(t); file && file->find("untrusted comment:") != std::string::npos) t = *file;
    }
    auto lines = lines_of(t);
    // The last line that is not a comment wins. With none, the empty string decodes to zero bytes
    // and fails the size check.
    std::string key_line;
    for (const auto& l : lines)
        if (!l.starts_with("untrusted comment:")) key_line = l;
    auto raw = base64_decode(key_line);
    // The 42 bytes are a 2-byte algorithm tag, an 8-byte key id and the 32-byte Ed25519 key, which
    // explains the offsets 2 and 10 in the copies below.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        throw UpdateError(UpdateError::Kind::Config, "the update-signing public key is not a minisign Ed25519 key");
    MinisignPublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return key;
}

// Takes the signature file as plain text or as Base64 of the whole file. Only its shape is checked
// here; the cryptographic check is left to verify_minisign.
MinisignSignature parse_minisign_signature(std::string_view text) {
    ensure_sodium();
    std::string t(platform::trim_ascii_space(text));
    if (t.find("untrusted comment:") == std::string::npos) {
        auto file = base64_decode(t);
        if (!file) throw UpdateError(UpdateError::Kind::Signature, "the update signature is not valid Base64");
        t = *file;
    }
    auto lines = lines_of(t);
    // With blank lines gone, position decides the meaning: untrusted comment, signature, trusted
    // comment, global signature. The third prefix is matched with its trailing space because
    // exactly that length is cut off below.
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        throw UpdateError(UpdateError::Kind::Signature, "the update signature is not a minisign signature");
    auto raw = base64_decode(lines[1]);
    // The 74 bytes are a 2-byte tag, an 8-byte key id and a 64-byte signature. The tag "Ed" means
    // the file itself was signed and "ED" its hash, which picks the branch in verify_minisign.
    if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
        throw UpdateError(UpdateError::Kind::Signature, "the update signature is not a minisign Ed25519 signature");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        throw UpdateError(UpdateError::Kind::Signature, "the update signature has no valid trusted-comment signature");
    MinisignSignature sig;
    sig.prehashed = (*raw)[1] == 'D';
    std::copy(raw->begin() + 2, raw->begin() + 10, sig.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), sig.signature.begin());
    sig.trusted_comment = lines[2].substr(std::string_view("trusted comment: ").size());
    std::copy(global->begin(), global->end(), sig.global_signature.begin());
    return sig;
}

// Requires two valid signatures by the same key, one over the data and one over the trusted
// comment. Returning without a throw is the sign of success.
void verify_minisign(const MinisignPublicKey& key, std::string_view data, const MinisignSignature& sig) {
    ensure_sodium();
    if (key.key_id != sig.key_id)
        throw UpdateError(UpdateError::Kind::Signature, "the update was signed with another key");
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int rc;
    if (sig.prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        // The prehashed form signs an unkeyed BLAKE2b hash of 64 bytes. The output length enters
        // into that hash, so a shorter digest would not be a prefix of this one and verification
        // would fail.
        crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
    }
    if (rc != 0) throw UpdateError(UpdateError::Kind::Signature, "the update's signature does not verify");
    // The global signature covers the 64 signature bytes followed directly by the comment text,
    // which ties the comment to this very signature. Order and bytes must match exactly.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        throw UpdateError(UpdateError::Kind::Signature, "the update's trusted comment does not verify");
}

// Reads either a manifest for a single release or one with a "platforms" map, and throws unless it
// yields a version, a file address and a signature.
UpdateManifest parse_update_manifest(std::string_view json_text, std::string_view target, std::string_view arch) {
    nlohmann::json j;
    try {
        j = platform::parse_json(json_text);
    } catch (const nlohmann::json::exception& e) {
        throw UpdateError(UpdateError::Kind::Manifest, std::string("the update manifest is not JSON: ") + e.what());
    }
    if (!j.is_object()) throw UpdateError(UpdateError::Kind::Manifest, "the update manifest is not an object");
    // A missing key and a value of another type both become an empty string, so the emptiness
    // tests below cover both cases. The notes and the date may stay empty.
    auto text = [](const nlohmann::json& o, const char* k) -> std::string {
        auto it = o.find(k);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    UpdateManifest m;
    m.raw = j;
    m.version = text(j, "version");
    if (m.version.empty()) throw UpdateError(UpdateError::Kind::Manifest, "the update manifest names no version");
    compare_versions(m.version, m.version);  // validates
    m.notes = text(j, "notes");
    m.pub_date = text(j, "pub_date");
    // Once "platforms" exists, address and signature come from its entry alone: target "linux"
    // with arch "x86_64" looks up "linux-x86_64", and a missing entry is an error, not a reason to
    // use the top level.
    const nlohmann::json* entry = &j;
    if (auto p = j.find("platforms"); p != j.end()) {
        std::string key = fmt::format("{}-{}", target, arch);
        if (!p->is_object() || !p->contains(key) || !(*p)[key].is_object())
            throw UpdateError(UpdateError::Kind::Manifest,
                              fmt::format("the update manifest has no release for {}", key));
        entry = &(*p)[key];
    }
    m.url = text(*entry, "url");
    m.signature = text(*entry, "signature");
    if (m.url.empty()) throw UpdateError(UpdateError::Kind::Manifest, "the update manifest names no file");
    if (m.signature.empty()) throw UpdateError(UpdateError::Kind::Signature, "the update is not signed");
    return m;
}

// Returns -1, 0 or 1. The three parts compare as numbers, so 1.10.0 is above 1.9.0, and with equal
// numbers a plain release is above one with a suffix, so 2.0.0 beats 2.0.0-beta. A malformed
// version on either side throws.
int compare_versions(std::string_view a, std::string_view b) {
    struct V {
        std::uint64_t n[3];
        std::string pre;
    };
    auto parse = [](std::string_view s) {
        std::string_view orig = s;
        if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
        // Build metadata is cut before the dash is sought: in 1.2.3+a-b the dash belongs to the
        // metadata and would otherwise turn "b" into a pre-release suffix.
        if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
        V v{};
        if (auto dash = s.find('-'); dash != std::string_view::npos) {
            v.pre = std::string(s.substr(dash + 1));
            s = s.substr(0, dash);
        }
        for (int i = 0; i < 3; ++i) {
            auto dot = s.find('.');
            std::string_view part = i < 2 ? s.substr(0, dot) : s;
            if ((i < 2 && dot == std::string_view::npos) || part.empty())
                throw UpdateError(UpdateError::Kind::Manifest, fmt::format("not a version: {}", orig));
            auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v.n[i]);
            if (ec != std::errc() || ptr != part.data() + part.size())
                throw UpdateError(UpdateError::Kind::Manifest, fmt::format("not a version: {}", orig));
            if (i < 2) s.remove_prefix(dot + 1);
        }
        return v;
    };
    V x = parse(a), y = parse(b);
    for (int i = 0; i < 3; ++i)
        if (x.n[i] != y.n[i]) return x.n[i] < y.n[i] ? -1 : 1;
    if (x.pre == y.pre) return 0;
    if (x.pre.empty()) return 1;
    if (y.pre.empty()) return -1;
    return x.pre < y.pre ? -1 : 1;
}

std::string expand_endpoint(std::string_view templ, std::string_view target, std::string_view arch,
                            std::string_view current_version) {
    std::string out(templ);
    auto replace_all = [&](std::string_view from, std::string_view to) {
        // Continuing after the inserted text keeps a value that contains its own placeholder from
        // being expanded without end.
        for (std::size_t pos = 0; (pos = out.find(from, pos)) != std::string::npos; pos += to.size())
            out.replace(pos, from.size(), to);
    };
    replace_all("{{target}}", target);
    replace_all("{{arch}}", arch);
    replace_all("{{current_version}}", current_version);
    return out;
}

// Plain http passes for loopback hosts alone. The parsed host is compared as a whole, so a name
// that merely starts with "localhost" is refused, as is an address that does not parse.
bool update_url_allowed(std::string_view url) {
    auto u = platform::parse_http_url(std::string(url));
    if (!u) return false;
    const std::string& h = u->host;
    return u->scheme == "https" || (u->scheme == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]"));
}

HttpAnswer http_get(const std::string& url, std::size_t max_bytes, std::chrono::seconds timeout) {
    if (!update_url_allowed(url))
        throw UpdateError(UpdateError::Kind::Network, fmt::format("refusing to fetch {}: not an https address", url));
    platform::HttpRequest req;
    req.url = url;
    // http is listed for the loopback addresses that update_url_allowed admits. Redirects are held
    // to https, so an answer cannot lead on to a plain http address.
    req.protocols = "https,http";
    req.reach = platform::HttpReach::Any;
    req.max_redirects = 5;
    req.redirect_protocols = "https";
    req.connect_timeout = std::chrono::seconds(30);
    req.timeout = timeout;
    req.max_bytes = max_bytes;
    req.user_agent = kUserAgent;
    platform::HttpReply reply;
    try {
        reply = platform::http_call(req);
    } catch (const platform::HttpError& e) {
        if (e.kind() == platform::HttpError::Kind::TooLarge)
            throw UpdateError(UpdateError::Kind::Network, fmt::format("{} is larger than {} bytes", url, max_bytes));
        throw UpdateError(UpdateError::Kind::Network, fmt::format("could not fetch {}: {}", url, e.code_text()));
    }
    if (reply.status != 200 && reply.status != 204)
        throw UpdateError(UpdateError::Kind::Network, fmt::format("could not fetch {}: HTTP status {}", url, reply.status));
    return HttpAnswer{reply.status, std::move(reply.body)};
}

Updater::Updater(UpdaterConfig config, std::string current_version)
    : config_(std::move(config)), current_version_(std::move(current_version)) {}

// The first endpoint with a usable answer decides. Status 204 or a version that is not newer ends
// the search with nullopt, and later endpoints are asked only after an UpdateError.
std::optional<UpdateManifest> Updater::check() const {
    if (config_.endpoints.empty()) throw UpdateError(UpdateError::Kind::Config, "no update address is configured");
    std::optional<UpdateError> last;
    for (const auto& templ : config_.endpoints) {
        std::string url = expand_endpoint(templ, kUpdateTarget, kUpdateArch, current_version_);
        try {
            HttpAnswer a = http_get(url, 1 << 20, std::chrono::seconds(30));
            if (a.status == 204) return std::nullopt;
            UpdateManifest m = parse_update_manifest(a.body, kUpdateTarget, kUpdateArch);
            if (compare_versions(m.version, current_version_) <= 0) return std::nullopt;
            logging::info(kLog, "check: release {} is available", m.version);
            return m;
        } catch (const UpdateError& e) {
            logging::warn(kLog, "check: {}", e.what());
            last = e;
        }
    }
    // Reached only when each endpoint has failed; since the list was not empty, last holds the
    // final error.
    throw *last;
}

// The result exists only if verify_minisign returned, so a caller gets either the complete signed
// file or an exception.
std::string Updater::download_verified(const UpdateManifest& manifest) const {
    // Both parts are read before anything is fetched: without a key nothing can be trusted.
    MinisignPublicKey key = parse_minisign_public_key(config_.pubkey);
    MinisignSignature sig = parse_minisign_signature(manifest.signature);
    if (!update_url_allowed(manifest.url))
        throw UpdateError(UpdateError::Kind::Network,
                          fmt::format("refusing to fetch {}: not an https address", manifest.url));
    // The release streams to a private temporary file (the signature covers the whole file, so
    // there is no digest to check while it arrives) and is read back for the signature check.
    std::error_code tmp_ec;
    // mkdtemp writes the unique name over the six X in place, so the template has to be a
    // modifiable string.
    std::string tmpl = (std::filesystem::temp_directory_path(tmp_ec) / "vantrel-update-XXXXXX").string();
    const char* folder_text = tmp_ec ? nullptr : ::mkdtemp(tmpl.data());
    if (!folder_text)
        throw UpdateError(UpdateError::Kind::Network,
                          fmt::format("could not fetch {}: no temporary folder: {}", manifest.url, std::strerror(errno)));
    const std::filesystem::path folder(folder_text);
    // The destructor removes the folder on return and on a throw alike, which is why the guard
    // stands before the download. The error_code overload keeps a failed removal from throwing out
    // of the destructor.
    struct RemoveFolder {
        std::filesystem::path p;
        ~RemoveFolder() {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
    } cleanup{folder};
    download::Request req;
    req.url = manifest.url;
    req.destination = folder / "release";
    req.max_bytes = std::uint64_t(1) << 30;
    download::Result got;
    try {
        got = download::fetch(req);
    } catch (const download::DownloadError& e) {
        if (e.kind() == download::DownloadError::Kind::TooLarge)
            throw UpdateError(UpdateError::Kind::Network, e.detail());
        throw UpdateError(UpdateError::Kind::Network, fmt::format("could not fetch {}: {}", manifest.url, e.detail()));
    }
    if (got.http_status != 200)
        throw UpdateError(UpdateError::Kind::Network, fmt::format("{} sent no file", manifest.url));
    std::error_code ec;
    std::optional<std::string> bytes = util_io::read_whole_file(got.path, ec);
    if (!bytes)
        throw UpdateError(UpdateError::Kind::Network,
                          fmt::format("could not fetch {}: {}", manifest.url, ec.message()));
    verify_minisign(key, *bytes, sig);
    // The dereferenced optional is not a plain local, so without the move the content, up to 1
    // GiB, would be copied.
    return std::move(*bytes);
}

// Writes the bytes as given and checks no signature, so they have to be the result of
// download_verified. A missing path or a directory is refused rather than filled with a new file.
void Updater::install(const std::string& bytes, const std::filesystem::path& executable) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(executable, ec))
        throw UpdateError(UpdateError::Kind::Install,
                          fmt::format("cannot replace the application file {}: it is not a regular file",
                                      executable.string()));
    try {
        util_io::atomic_write(executable, bytes);
    } catch (const std::exception& e) {
        throw UpdateError(UpdateError::Kind::Install,
                          fmt::format("cannot replace the application file {}: {}", executable.string(), e.what()));
    }
    logging::info(kLog, "install: replaced {}", executable.string());
}

}  // namespace vantrel::app_context
