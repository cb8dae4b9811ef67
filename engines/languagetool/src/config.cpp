/*
 * Assembles the engine's configuration and decides whether an installation on disk belongs to it.
 * pinned_config supplies the values chosen at build time, and apply_descriptor_overrides then
 * replaces single fields of them. The install record is written as JSON text and read back
 * strictly. is_lt_installed compares that record with the configuration, so changing the version
 * or digest makes an existing installation count as absent.
 */
#include "vantrel/languagetool/config.hpp"

#include <nlohmann/json.hpp>

#include "vantrel/languagetool/error.hpp"
#include "vantrel/platform/error.hpp"
#include "vantrel/platform/json.hpp"
#include "vantrel/util_io/util_io.hpp"

#ifndef VANTREL_LT_DOWNLOAD_BASE
// Each of these defaults applies only when the build has not already defined the macro.
#define VANTREL_LT_DOWNLOAD_BASE "https://languagetool.org/download"
#endif
#ifndef VANTREL_LT_SHA256
#define VANTREL_LT_SHA256 ""
#endif
#ifndef VANTREL_JRE_URL
#define VANTREL_JRE_URL ""
#endif
#ifndef VANTREL_JRE_SHA256
#define VANTREL_JRE_SHA256 ""
#endif

namespace fs = std::filesystem;

namespace vantrel::languagetool {

LtConfig pinned_config() {
    LtConfig c;
    // Trailing slashes are removed so that a base given with or without one yields a single slash
    // before the archive name.
    std::string base = VANTREL_LT_DOWNLOAD_BASE;
    while (!base.empty() && base.back() == '/') base.pop_back();
    c.zip_url = base + "/LanguageTool-" + c.lt_version + ".zip";
    c.zip_sha256 = VANTREL_LT_SHA256;
    // The runtime's address and digest are set or cleared together, so a digest never stands
    // without an address.
    if (std::string(VANTREL_JRE_URL).empty()) {
        c.jre_url.reset();
        c.jre_sha256.reset();
    } else {
        c.jre_url = VANTREL_JRE_URL;
        c.jre_sha256 = VANTREL_JRE_SHA256;
    }
    return c;
}

void apply_descriptor_overrides(LtConfig& config, const nlohmann::json& d) {
    if (!d.is_object()) return;
    if (auto lt = d.find("languagetool"); lt != d.end() && lt->is_object()) {
        if (auto u = lt->find("url"); u != lt->end() && u->is_string()) config.zip_url = u->get<std::string>();
        if (auto s = lt->find("sha256"); s != lt->end() && s->is_string()) config.zip_sha256 = s->get<std::string>();
        // Negative and fractional numbers are not unsigned in the JSON library and leave the
        // time-out as it was.
        if (auto t = lt->find("startup_timeout_secs"); t != lt->end() && t->is_number_unsigned())
            config.startup_timeout = std::chrono::seconds(t->get<std::uint64_t>());
    }
    if (auto jre = d.find("jre"); jre != d.end() && jre->is_object()) {
        if (auto u = jre->find("url"); u != jre->end() && u->is_string()) {
            const std::string url = u->get<std::string>();
            if (url.empty()) {
                config.jre_url.reset();
                config.jre_sha256.reset();
            } else {
                config.jre_url = url;
                // Gives the digest a value whenever there is an address. A digest already present
                // stays unless "sha256" below replaces it.
                if (!config.jre_sha256) config.jre_sha256 = "";
            }
        }
        // This must follow the address: a digest is taken only while an address is set, so an
        // object with an empty "url" and a "sha256" leaves both unset.
        if (auto s = jre->find("sha256"); s != jre->end() && s->is_string() && config.jre_url)
            config.jre_sha256 = s->get<std::string>();
    }
}

// Only builds the path. is_lt_installed and start() both use it, so the jar that is looked for is
// the jar that is run.
fs::path server_jar_path(const fs::path& dir, std::string_view version) {
    return dir / "dist" / ("LanguageTool-" + std::string(version)) / "languagetool-server.jar";
}

std::string version_json_text(const VersionJson& r) {
    // The ordered type keeps the keys as inserted; the plain JSON type would sort them by name.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["lt_version"] = r.lt_version;
    j["lt_sha256"] = r.lt_sha256;
    j["java_path"] = r.java_path;
    j["using_system_java"] = r.using_system_java;
    return j.dump(2);
}

VersionJson parse_version_json(const std::string& text) {
    // A repeated key anywhere makes the record unreadable.
    nlohmann::json j;
    try {
        j = platform::parse_json_strict(text);
    } catch (const platform::PlatformError& e) {
        throw LtError::json(e.detail());
    }
    if (!j.is_object()) throw LtError::json("invalid type: expected struct VersionJson");
    auto str = [&](const char* key) {
        auto it = j.find(key);
        if (it == j.end()) throw LtError::json(std::string("missing field `") + key + "`");
        if (!it->is_string()) throw LtError::json(std::string("invalid type for `") + key + "`, expected a string");
        return it->get<std::string>();
    };
    VersionJson r;
    r.lt_version = str("lt_version");
    r.lt_sha256 = str("lt_sha256");
    r.java_path = str("java_path");
    auto it = j.find("using_system_java");
    if (it == j.end()) throw LtError::json("missing field `using_system_java`");
    if (!it->is_boolean()) throw LtError::json("invalid type for `using_system_java`, expected a boolean");
    r.using_system_java = it->get<bool>();
    return r;
}

VersionJson read_version_json(const fs::path& dir) {
    std::string text;
    try {
        text = util_io::read_whole_file(dir / "version.json");
    } catch (const std::exception& e) {
        throw LtError::io(e.what());
    }
    // Parsing stays outside the try block: LtError is itself a std::exception, so a Json error
    // thrown inside would be turned into an Io error.
    return parse_version_json(text);
}

bool is_lt_installed(const LtConfig& config) {
    std::error_code ec;
    if (!fs::exists(server_jar_path(config.dir, config.lt_version), ec)) return false;
    try {
        const VersionJson r = read_version_json(config.dir);
        // Plain text comparison, so the digests must agree in letter case too. The jar itself is
        // not hashed.
        return r.lt_version == config.lt_version && r.lt_sha256 == config.zip_sha256;
    } catch (const LtError&) {
        return false;
    }
}

}  // namespace vantrel::languagetool
