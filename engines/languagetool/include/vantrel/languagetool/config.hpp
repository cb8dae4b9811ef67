#pragma once
// What the engine installs and where: the LanguageTool version and archive with its pinned digest,
// the optional Java runtime archive, the data folder and the server's start-up time-out; the
// install record version.json and the check that decides whether LanguageTool is installed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::languagetool {

struct LtConfig {
    /// Everything the engine installs lives here; relative until start-up sets the real folder.
    std::filesystem::path dir = std::filesystem::path("__unconfigured__") / "languagetool";
    std::string lt_version = "6.6";
    std::string zip_url;
    /// 64 lowercase hexadecimal characters; empty refuses to install.
    std::string zip_sha256;
    /// A Java runtime archive (.tar.gz) fetched when the machine has no Java 17 or later; none
    /// means no runtime can be fetched.
    std::optional<std::string> jre_url;
    std::optional<std::string> jre_sha256;
    std::chrono::seconds startup_timeout{30};
};

/// The configuration compiled into this build: LanguageTool 6.6 from the build's download base
/// with its pinned digest, the build's Java runtime archive when it names one, 30 s start-up.
LtConfig pinned_config();

/// Applies the members "languagetool" ({"url", "sha256", "startup_timeout_secs"}) and "jre"
/// ({"url", "sha256"}) of an engine-descriptor object; absent members and fields change nothing,
/// a "jre" url of "" removes the runtime download. Members of the wrong type are ignored.
void apply_descriptor_overrides(LtConfig& config, const nlohmann::json& descriptors);

/// <dir>/dist/LanguageTool-<version>/languagetool-server.jar
std::filesystem::path server_jar_path(const std::filesystem::path& dir, std::string_view version);

/// The install record <dir>/version.json.
struct VersionJson {
    std::string lt_version;
    std::string lt_sha256;
    std::string java_path;
    bool using_system_java = false;
};
/// Pretty JSON (two-space indent) with the four keys in order, no final newline.
std::string version_json_text(const VersionJson& record);
/// Parses an install record: all four keys required with their types, a repeated key refused,
/// other keys ignored. Throws LtError::json.
VersionJson parse_version_json(const std::string& text);
/// Reads and parses <dir>/version.json. Throws LtError (Io, Json).
VersionJson read_version_json(const std::filesystem::path& dir);

/// True when the server jar exists and version.json records exactly the configured version and
/// archive digest. Never throws.
bool is_lt_installed(const LtConfig& config);

}  // namespace vantrel::languagetool
