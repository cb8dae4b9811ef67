#pragma once
// Self-update: the release manifest, its minisign (Ed25519) signature check against the
// configured public key, and the atomic replacement of the executable. Nothing unsigned or
// mis-signed is ever written.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vantrel/app_context/config.hpp"

namespace vantrel::app_context {

class UpdateError : public std::runtime_error {
public:
    enum class Kind { Config, Network, Manifest, Signature, Install };
    UpdateError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

/// Reads a public key given as the Base64 text of a minisign public-key file, as the file's text,
/// or as its bare key line. Throws UpdateError (Config).
MinisignPublicKey parse_minisign_public_key(std::string_view text);

/// Reads a signature given as a minisign signature file's text or as the Base64 text of it.
/// Throws UpdateError (Signature).
MinisignSignature parse_minisign_signature(std::string_view text);

/// Checks the signature of `data` and of the trusted comment. Throws UpdateError (Signature) when
/// the key ids differ or either signature does not verify.
void verify_minisign(const MinisignPublicKey& key, std::string_view data, const MinisignSignature& sig);

struct UpdateManifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;
    nlohmann::json raw;
};

/// Reads a release manifest: either with a "platforms" object keyed "<target>-<arch>" holding
/// "url" and "signature", or with "url" and "signature" at the top. Throws UpdateError
/// (Manifest) on bad JSON, a missing version, or no entry for the platform.
UpdateManifest parse_update_manifest(std::string_view json_text, std::string_view target, std::string_view arch);

/// Compares two semantic versions (an optional leading 'v'; pre-release sorts before release).
/// Negative, zero or positive. Throws UpdateError (Manifest) for text that is not a version.
int compare_versions(std::string_view a, std::string_view b);

/// Fills "{{target}}", "{{arch}}" and "{{current_version}}" into a manifest address template.
std::string expand_endpoint(std::string_view templ, std::string_view target, std::string_view arch,
                            std::string_view current_version);

/// Whether the updater may fetch from `url`: https, or plain http to the loopback interface only.
bool update_url_allowed(std::string_view url);

/// Fetches `url` (see update_url_allowed) with a size cap. Answers the body and the HTTP status.
/// Throws UpdateError (Network) on a refused address, a transport failure, a status other than
/// 200 or 204, or a body over `max_bytes`.
struct HttpAnswer {
    long status = 0;
    std::string body;
};
HttpAnswer http_get(const std::string& url, std::size_t max_bytes, std::chrono::seconds timeout);

class Updater {
public:
    Updater(UpdaterConfig config, std::string current_version);

    /// Asks each endpoint in turn for the manifest of this platform. Nothing when the newest
    /// release is not newer than the running one (or the server answers 204). Throws UpdateError.
    std::optional<UpdateManifest> check() const;

    /// Downloads the release file (streamed to a private temporary file, at most 1 GiB, given up
    /// when it stalls) and verifies its signature against the configured key; answers the
    /// verified bytes. Throws UpdateError (Config without a key, Network, Signature).
    std::string download_verified(const UpdateManifest& manifest) const;

    /// Replaces `executable` with `bytes` atomically (the file's mode kept). Throws UpdateError
    /// (Install) naming the file when it cannot be written.
    static void install(const std::string& bytes, const std::filesystem::path& executable);

private:
    UpdaterConfig config_;
    std::string current_version_;
};

}  // namespace vantrel::app_context
